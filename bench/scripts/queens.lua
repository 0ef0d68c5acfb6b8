-- The N queens by backtracking: column and diagonal occupancy in arrays.
local N = 11 -- size (test: 6)

local cols, up, down = {}, {}, {}
for i = 1, 2 * N do cols[i], up[i], down[i] = false, false, false end

local solutions = 0
local function place(row)
  if row > N then
    solutions = solutions + 1
    return
  end
  for c = 1, N do
    local u, d = row + c, row - c + N
    if not cols[c] and not up[u] and not down[d] then
      cols[c], up[u], down[d] = true, true, true
      place(row + 1)
      cols[c], up[u], down[d] = false, false, false
    end
  end
end

for _ = 1, 2 do place(1) end
print(solutions)
