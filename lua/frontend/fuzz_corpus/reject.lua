for k, v in next, t do break end
local pairs = 1
for k in pairs(t) do end
