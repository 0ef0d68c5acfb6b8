-- Strings built with .. alone: keys from parts, growing lines cut back,
-- lengths and comparisons of the results.
local N = 200000 -- size (test: 500)

local seen, distinct, total = {}, 0, 0
local line = ""
for i = 1, N do
  local key = "k" .. (i % 5000) .. "-" .. (i % 7)
  if not seen[key] then
    seen[key] = true
    distinct = distinct + 1
  end
  line = line .. key .. ";"
  if #line > 200 then
    total = total + #line
    if line > key then total = total + 1 end
    line = ""
  end
end
print(distinct, total + #line)
