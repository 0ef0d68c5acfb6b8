-- table.sort of strings with a script comparator.
local N = 10000 -- size (test: 100)
local t = {}
local x = 777
for i = 1, N do
  x = (x * 1103515245 + 12345) % 2147483648
  t[i] = "key" .. x
end
table.sort(t, function(a, b) return a < b end)
local ordered = true
for i = 2, N do
  if t[i - 1] > t[i] then ordered = false end
end
print(ordered, #t)
