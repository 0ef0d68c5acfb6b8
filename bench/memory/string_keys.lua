-- Many distinct string keys: 8 tables of 50,000 keys each.
local t = {}
for g = 1, 8 do
  local group = {}
  for i = 1, 50000 do group["key" .. g .. "_" .. i] = i end
  t[g] = group
end
return t
