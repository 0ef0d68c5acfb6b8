type Point = {x: number, y: number}
export type Id = string | number
local p: Point = {x = 1, y = 2}
local s: string? = nil
local f: (number, string) -> (boolean, string?) = nil
local m: {[string]: {number}} = {}
local k: 'on' | 'off' = 'on'
function area(p: Point, scale: number?): (number, string)
  return p.x * p.y :: number, 'ok'
end
return area(p) :: any
