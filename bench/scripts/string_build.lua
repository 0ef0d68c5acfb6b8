-- String building: short concatenations with .. and long joins with table.concat.
local N = 4000 -- size (test: 10)

local total = 0
for round = 1, N do
  local parts = {}
  for i = 1, 200 do
    local piece = "item" .. i .. ":" .. (round + i) .. ";"
    parts[#parts + 1] = piece
  end
  local joined = table.concat(parts, ",")
  local s = ""
  for i = 1, 50 do s = s .. parts[i] end
  total = total + #joined + #s
end
print(total)
