-- Every permutation of an array by swaps (Heap's algorithm), each one
-- folded into a checksum.
local N = 9 -- size (test: 5)

local a = {}
for i = 1, N do a[i] = i end

local count, check = 0, 0
local function visit()
  count = count + 1
  local h = 0
  for i = 1, N do h = (h * 31 + a[i] * i) % 1000003 end
  check = (check + h) % 1000000007
end

local function generate(k)
  if k == 1 then
    visit()
    return
  end
  generate(k - 1)
  for i = 1, k - 1 do
    if k % 2 == 0 then
      a[i], a[k] = a[k], a[i]
    else
      a[1], a[k] = a[k], a[1]
    end
    generate(k - 1)
  end
end

for _ = 1, 3 do generate(N) end
print(count, check)
