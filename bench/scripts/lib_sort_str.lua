-- table.sort of strings with a script comparator, on fresh copies of one list.
local N = 36 -- size (test: 1)
local M = 10000
local keys = {}
local x = 777
for i = 1, M do
  x = (x * 1103515245 + 12345) % 2147483648
  keys[i] = "key" .. x
end
local ordered, ends = true, 0
for _ = 1, N do
  local t = {}
  for i = 1, M do t[i] = keys[i] end
  table.sort(t, function(a, b) return a < b end)
  for i = 2, M do
    if t[i - 1] > t[i] then ordered = false end
  end
  ends = ends + #t[1] + #t[M]
end
print(ordered, ends, #keys)
