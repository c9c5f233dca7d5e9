const k = 1 + 2
universal u = 'x'
defproc add(a, var b)
   b = a + k
   return a * 2
defc hello, hi ('help')
   x = 'a' 'b' \n'c'
   if x = 'a b' and not (x == 'q' or 0x1F) then
      message 'yes'
   elseif x then
      say 'no'
   else
      z = add(3, x)
   endif
   for i = 1 to 10 by 2
      if i > 5 then leave endif
      do j = 1 to 2; iterate; end
   endfor
   parse value 'a b c' with w1 w2 . 3 w3 'x', 'c' w4 +2 w5 -1 (x)
   rc = search('x', 'e', 1, w6)
   .line = .col + 1
   do while x <> ''; x = substr(x, 2); end
   loop; leave; endloop
   return call_index(1, 2, nls('x'))
