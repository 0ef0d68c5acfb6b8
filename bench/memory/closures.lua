-- A long chain of closures, each capturing the one before it.
local N = 300000
local f = function() return 0 end
for i = 1, N do
  local g = f
  f = function() return g() + 1 end
end
return f
