local n = {0, 7, 007, 0x10, 0XfF, 3.25, .5, 5., 1e10, 2.5E-3, 1e400,
  9223372036854775807, 0x7FFFFFFFFFFFFFFF}
return n[1] // 2, n[2] % 3, 2 ^ 3 ^ 2, -n[3], not n, 3..4
