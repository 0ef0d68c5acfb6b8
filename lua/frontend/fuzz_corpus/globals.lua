a, b, c = 1
a.b.c = function(self, ...) return ... end
print(a, b, c, type, export)
type = 1
export = 2
eof = 3
return
