-- gsub and a find loop over a text of almost 1 MiB.
local N = 25 -- size (test: 1)
local text = string.rep("the quick brown fox jumps over the lazy dog ", 23831)
local replaced, found = 0, 0
for _ = 1, N do
  local _, n = string.gsub(text, "fox", "cat")
  replaced = replaced + n
  local pos = 1
  while true do
    local s, e = string.find(text, "la%a+", pos)
    if not s then break end
    found = found + 1
    pos = e + 1
  end
end
print(#text, replaced, found)
