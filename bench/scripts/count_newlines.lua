-- The newlines of the file arg[1], read whole and then looked at byte by byte with string.byte,
-- as count_newlines.dare does.
local file = assert(io.open(arg[1], "rb"))
local data = file:read("a")
file:close()
local count = 0
for i = 1, #data do
  if string.byte(data, i) == 10 then count = count + 1 end
end
print(count)
