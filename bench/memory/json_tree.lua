-- JSON trees of small objects decoded by the json library, 20 documents of
-- 3,000 objects (built by hand under an interpreter without a json library).
local tree = {}
for d = 1, 20 do
  local doc
  if json then
    local parts = {}
    for i = 1, 3000 do
      parts[i] = '{"id":' .. i .. ',"name":"item' .. d .. '_' .. i .. '","tags":["a","b"],"value":' .. (i * 0.5) .. '}'
    end
    doc = json.decode("[" .. table.concat(parts, ",") .. "]")
  else
    doc = {}
    for i = 1, 3000 do
      doc[i] = {id = i, name = "item" .. d .. "_" .. i, tags = {"a", "b"}, value = i * 0.5}
    end
  end
  tree[d] = doc
end
return tree
