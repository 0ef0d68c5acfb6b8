-- Heapsort of pseudo-random integers in a table.
local N = 90000 -- size (test: 500)

local seed = 42
local function random()
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed
end

local function heapsort(a, n)
  local function sift(start, last)
    local root = start
    while true do
      local child = root * 2
      if child > last then return end
      if child < last and a[child] < a[child + 1] then child = child + 1 end
      if a[root] < a[child] then
        a[root], a[child] = a[child], a[root]
        root = child
      else
        return
      end
    end
  end
  for start = n // 2, 1, -1 do sift(start, n) end
  for last = n, 2, -1 do
    a[1], a[last] = a[last], a[1]
    sift(1, last - 1)
  end
end

local checksum = 0
for _ = 1, 4 do
  local a = {}
  for i = 1, N do a[i] = random() end
  heapsort(a, N)
  for i = 1, N - 1 do
    if a[i] > a[i + 1] then error("not sorted") end
    checksum = (checksum + a[i] * (i % 1000)) % 1000000007
  end
end
print(checksum)
