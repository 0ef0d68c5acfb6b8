-- Many empty tables: 10 arrays of 50,000 (a table holds at most 100,000 entries).
local t = {}
for g = 1, 10 do
  local group = {}
  for i = 1, 50000 do group[i] = {} end
  t[g] = group
end
return t
