-- table.sort of pseudo-random integers with the default order, on fresh
-- copies of one list.
local N = 24 -- size (test: 1)
local M = 50000
local values = {}
local x = 12345
for i = 1, M do
  x = (x * 1103515245 + 12345) % 2147483648
  values[i] = x
end
local ordered, ends = true, 0
for _ = 1, N do
  local t = {}
  for i = 1, M do t[i] = values[i] end
  table.sort(t)
  for i = 2, M do
    if t[i - 1] > t[i] then ordered = false end
  end
  ends = ends + t[1] + t[M]
end
print(ordered, ends, #values)
