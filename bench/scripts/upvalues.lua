-- Closures and upvalues: generators that keep state, composed functions,
-- accumulators shared between closures.
local N = 300000 -- size (test: 1000)

local function range_gen(limit)
  local i = 0
  return function()
    i = i + 1
    if i <= limit then return i end
    return nil
  end
end

local function compose(f, g) return function(x) return f(g(x)) end end
local function adder(k) return function(x) return x + k end end
local function scaler(k) return function(x) return x * k end end

local function account()
  local balance = 0
  local function deposit(v) balance = balance + v end
  local function withdraw(v) balance = balance - v end
  local function get() return balance end
  return deposit, withdraw, get
end

local total = 0
local deposit, withdraw, get = account()
for i = 1, N do
  local f = compose(adder(i % 10), scaler(3))
  local gen = range_gen(i % 8)
  local v = gen()
  while v do
    deposit(f(v))
    if v % 3 == 0 then withdraw(v) end
    v = gen()
  end
  total = (total + get()) % 1000000007
end
print(total)
