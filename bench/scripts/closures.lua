-- Closures created in a loop, sharing and updating upvalues.
local N = 1000000 -- size (test: 2000)

local function counter(start)
  local n = start
  return function(step)
    n = n + step
    return n
  end
end

local total = 0
for i = 1, N do
  local c = counter(i)
  local add = function(x) return c(x) + c(1) end
  total = (total + add(i % 7)) % 1000000007
  for _ = 1, 5 do total = (total + c(1)) % 1000000007 end
end
print(total)
