-- Nothing held: the interpreter's own baseline.
return 0
