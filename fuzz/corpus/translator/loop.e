defmain
  n = 0
  while n < 10 do
    insert_line 'x' || n
    n = n + 1
  endwhile
