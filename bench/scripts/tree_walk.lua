-- A binary search tree of pseudo-random keys: inserts by walking down,
-- then recursive walks for the sum, the height and a range count.
local N = 60000 -- size (test: 200)

local function insert(node, key)
  if not node then return { key = key } end
  local cur = node
  while true do
    if key < cur.key then
      if cur.left then cur = cur.left else cur.left = { key = key } return node end
    elseif key > cur.key then
      if cur.right then cur = cur.right else cur.right = { key = key } return node end
    else
      cur.count = (cur.count or 1) + 1
      return node
    end
  end
end

local function sum(node)
  if not node then return 0 end
  return node.key * (node.count or 1) + sum(node.left) + sum(node.right)
end

local function height(node)
  if not node then return 0 end
  local l, r = height(node.left), height(node.right)
  if l > r then return l + 1 end
  return r + 1
end

local function count_range(node, lo, hi)
  if not node then return 0 end
  local c = 0
  if node.key >= lo and node.key <= hi then c = 1 end
  if node.key > lo then c = c + count_range(node.left, lo, hi) end
  if node.key < hi then c = c + count_range(node.right, lo, hi) end
  return c
end

local root, x = nil, 12345
for _ = 1, N do
  x = (x * 1103515245 + 12345) % 2147483648
  root = insert(root, x % 1000000)
end
local total = 0
for i = 1, 10 do
  total = total + sum(root) % 1000 + height(root) + count_range(root, i * 50000, i * 50000 + 200000)
end
print(total)
