-- table.sort of pseudo-random integers with the default order.
local N = 100000 -- size (test: 100)
local t = {}
local x = 12345
for i = 1, N do
  x = (x * 1103515245 + 12345) % 2147483648
  t[i] = x
end
table.sort(t)
local ordered = true
for i = 2, N do
  if t[i - 1] > t[i] then ordered = false end
end
print(ordered, #t)
