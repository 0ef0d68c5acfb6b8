-- Recursive calls: the cost of call set-up and return.
local N = 35 -- size (test: 15)

local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end

print(fib(N))
