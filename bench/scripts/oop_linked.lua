-- Linked structures behind classes: a stack and a queue of node tables,
-- filled and drained through method calls.
local N = 400 -- size (test: 3)

local Stack = {}
Stack.__index = Stack

function Stack.new() return setmetatable({ top = nil, size = 0 }, Stack) end
function Stack:push(v)
  self.top = { value = v, next = self.top }
  self.size = self.size + 1
end
function Stack:pop()
  local node = self.top
  self.top = node.next
  self.size = self.size - 1
  return node.value
end
function Stack:empty() return self.top == nil end

local Queue = {}
Queue.__index = Queue

function Queue.new() return setmetatable({ first = nil, last = nil, size = 0 }, Queue) end
function Queue:put(v)
  local node = { value = v }
  if self.last then self.last.next = node else self.first = node end
  self.last = node
  self.size = self.size + 1
end
function Queue:take()
  local node = self.first
  self.first = node.next
  if not self.first then self.last = nil end
  self.size = self.size - 1
  return node.value
end
function Queue:empty() return self.first == nil end

local sum = 0
for round = 1, N do
  local s, q = Stack.new(), Queue.new()
  for i = 1, 1000 do
    s:push(i + round)
    if i % 3 == 0 then q:put(s:pop()) end
  end
  while not s:empty() do q:put(s:pop()) end
  while not q:empty() do sum = (sum + q:take() * q.size) % 1000000007 end
end
print(sum)
