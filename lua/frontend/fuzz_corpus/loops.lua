local total = 0
for i = 1, 10, 2 do
  if i % 3 == 0 then break end
  total = total + i
end
for k, v in pairs({a = 1, b = 2}) do total = total .. k end
for i, v in ipairs({1, 2, 3}) do end
while total < 100 do total = total * 2 end
repeat local done = total > 5 until done
return total
