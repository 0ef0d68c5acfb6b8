return f(x)
