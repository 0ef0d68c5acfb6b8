local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end
local counter = function(...)
  local count = select('#', ...)
  return function() count = count + 1; return count end
end
function obj.method:call(a, b) return self, a, b end
local ok, err = pcall(fib, 10)
return fib(10), counter(1, 2)()
