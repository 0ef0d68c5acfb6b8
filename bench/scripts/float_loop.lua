-- Float loops: a Leibniz series, midpoint integration and a damped spring.
local N = 4000000 -- size (test: 1000)

local pi, sign = 0.0, 1.0
for k = 0, N - 1 do
  pi = pi + sign / (2 * k + 1)
  sign = -sign
end

local area, h = 0.0, 1.0 / N
for i = 1, N do
  local x = (i - 0.5) * h
  area = area + 4.0 / (1.0 + x * x)
end
area = area * h

local pos, vel, dt = 1.0, 0.0, 0.00001
for _ = 1, N do
  local acc = -4.0 * pos - 0.1 * vel
  vel = vel + acc * dt
  pos = pos + vel * dt
end
print(math.floor(pi * 1e6), math.floor(area * 1e6), math.floor(pos * 1e9))
