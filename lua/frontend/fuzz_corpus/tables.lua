local t = {1, 2, 3; x = 1, ["y"] = 2, [3 + 1] = {nested = {}}, f()}
t.x, t[1] = t[1], t.x
t.a.b.c = #t
print(t:concat(", "), t["y"], {1, 2}[1], ("s"):upper())
return {...}
