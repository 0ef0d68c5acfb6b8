-- Short library calls in a loop: the cost of calling a host function, next
-- to the little work each call does.
local N = 300000 -- size (test: 1000)
local type, sub, insert, max, tostring = type, string.sub, table.insert, math.max, tostring
local s, n, t = "hello world", 0, {}
for i = 1, N do
  if type(i) == "number" then n = n + 1 end
  n = n + #sub(s, 1, 3) + #tostring(i % 10)
  insert(t, i)
  if #t >= 1000 then t = {} end
  n = n + max(i, 3)
end
print(n, #t)
