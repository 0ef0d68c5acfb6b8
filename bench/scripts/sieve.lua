-- Sieve of Eratosthenes, repeated: boolean array writes and reads.
local N = 90000 -- size (test: 500)

local count = 0
for _ = 1, 100 do
  local composite = {}
  for i = 2, N do composite[i] = false end
  for i = 2, N do
    if not composite[i] then
      count = count + 1
      for j = i * i, N, i do composite[j] = true end
    end
  end
end
print(count)
