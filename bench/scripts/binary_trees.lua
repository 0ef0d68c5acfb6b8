-- Allocation-heavy: build and walk many short-lived trees of small tables.
local N = 14 -- size (test: 6)

local function make(depth)
  if depth == 0 then return {} end
  depth = depth - 1
  return { make(depth), make(depth) }
end

local function check(tree)
  if tree[1] then return 1 + check(tree[1]) + check(tree[2]) end
  return 1
end

local sum = check(make(N + 1))
local long_lived = make(N)
for depth = 4, N, 2 do
  local iterations = 1
  for _ = 1, N - depth + 4 do iterations = iterations * 2 end
  local c = 0
  for _ = 1, iterations do c = c + check(make(depth)) end
  sum = sum + c
end
sum = sum + check(long_lived)
print(sum)
