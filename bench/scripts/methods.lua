-- Method calls resolved through a metatable's __index chain.
local N = 5000000 -- size (test: 5000)

local Base = {}
Base.__index = Base

function Base.new(x)
  return setmetatable({ x = x, hits = 0 }, Base)
end

function Base:value() return self.x end

function Base:touch()
  self.hits = self.hits + 1
end

local Derived = setmetatable({}, { __index = Base })
Derived.__index = Derived

function Derived.new(x, y)
  local o = Base.new(x)
  o.y = y
  return setmetatable(o, Derived)
end

function Derived:value() return self.x + self.y end

local objects = {}
for i = 1, 10 do
  if i % 2 == 0 then objects[i] = Base.new(i) else objects[i] = Derived.new(i, 2 * i) end
end

local sum = 0
for i = 1, N do
  local o = objects[i % 10 + 1]
  o:touch()
  sum = sum + o:value()
end
local hits = 0
for i = 1, 10 do hits = hits + objects[i].hits end
print(sum + hits)
