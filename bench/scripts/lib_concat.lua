-- table.concat of 10,000 short strings, repeated.
local N = 1500 -- size (test: 2)
local t = {}
for i = 1, 10000 do t[i] = "item" .. i end
local total = 0
for _ = 1, N do total = total + #table.concat(t, ",") end
print(total)
