local a = 'single \'quoted\' \65\066 \n\t\\'
local b = "double \"quoted\" caf\195\169 é"
local c = [[long
bracket]] .. [==[with ]] inside]==]
-- a comment
--[[ a long
comment ]]
--[==[ another ]==]
return a .. b .. c, #a
