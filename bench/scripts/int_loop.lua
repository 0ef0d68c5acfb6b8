-- Plain integer arithmetic: Collatz chains and Euclid's algorithm.
local N = 150000 -- size (test: 1000)

local steps = 0
for i = 1, N do
  local n = i
  while n ~= 1 do
    if n % 2 == 0 then n = n // 2 else n = 3 * n + 1 end
    steps = steps + 1
  end
end

local g = 0
for i = 1, N do
  local a, b = i * 7 + 3, i % 1000 + 1
  while b ~= 0 do a, b = b, a % b end
  g = g + a
end
print(steps, g)
