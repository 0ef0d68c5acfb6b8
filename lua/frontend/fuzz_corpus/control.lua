local x = ...
if x == 1 then y = 1
elseif x == 2 then y = 2
elseif x and not y or z then y = 3
else y = 4 end
do local x = x; x = x + 1 end
return x ~= y, x <= y, x >= y, x < y, x > y
