-- Word frequency: string keys in a hash table, counted and walked with pairs.
local N = 2000000 -- size (test: 3000)

local syllables = { "ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "we", "zu", "ba", "de" }
local seed = 7
local function random(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed % n + 1
end

local counts = {}
for _ = 1, N do
  local word = syllables[random(12)] .. syllables[random(12)]
  if random(3) == 1 then word = word .. syllables[random(12)] end
  counts[word] = (counts[word] or 0) + 1
end

local distinct, sum, weighted = 0, 0, 0
for word, n in pairs(counts) do
  distinct = distinct + 1
  sum = sum + n
  weighted = weighted + n * #word
end
print(distinct * 1000000000 + sum + weighted)
