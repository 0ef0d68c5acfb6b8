-- Classes on metatables: a three-level hierarchy, overridden and inherited
-- methods, calls up to the parent class, objects made and dropped in a loop.
local N = 150000 -- size (test: 500)

local Shape = {}
Shape.__index = Shape

function Shape.new(name)
  return setmetatable({ name = name, moves = 0 }, Shape)
end

function Shape:area() return 0 end
function Shape:perimeter() return 0 end
function Shape:move(dx, dy)
  self.x = self.x + dx
  self.y = self.y + dy
  self.moves = self.moves + 1
end
function Shape:score() return self:area() * 2 + self:perimeter() end

local Rect = setmetatable({}, { __index = Shape })
Rect.__index = Rect

function Rect.new(x, y, w, h)
  local r = setmetatable(Shape.new("rect"), Rect)
  r.x, r.y, r.w, r.h = x, y, w, h
  return r
end

function Rect:area() return self.w * self.h end
function Rect:perimeter() return 2 * (self.w + self.h) end

local Square = setmetatable({}, { __index = Rect })
Square.__index = Square

function Square.new(x, y, side)
  return setmetatable(Rect.new(x, y, side, side), Square)
end

function Square:score() return Rect.score(self) + 1 end

local Circle = setmetatable({}, { __index = Shape })
Circle.__index = Circle

function Circle.new(x, y, r)
  local c = setmetatable(Shape.new("circle"), Circle)
  c.x, c.y, c.r = x, y, r
  return c
end

function Circle:area() return 3 * self.r * self.r end
function Circle:perimeter() return 6 * self.r end

local total = 0
for i = 1, N do
  local shapes = {
    Rect.new(i, 0, i % 7 + 1, i % 5 + 1),
    Square.new(0, i, i % 9 + 1),
    Circle.new(i, i, i % 4 + 1),
  }
  for k = 1, 3 do
    local s = shapes[k]
    s:move(1, -1)
    total = total + s:score() + s.moves + s.x - s.y
  end
end
print(total)
