-- string.format with integer, text, float and hexadecimal directives.
local N = 600000 -- size (test: 100)
local total = 0
for i = 1, N do
  local s = string.format("%d:%s:%5.2f|%x", i, "item", i / 3, i)
  total = total + #s
end
print(total)
