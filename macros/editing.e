; Cursor motion, typing, lines, undo and the command line's own editing keys.

universal prompt_ok

; Settings ("set autoindent on|off", "set tabkey tab|blanks").
universal auto_indent, tab_key

; Every motion key moves the cursor; with Shift it extends the selection
; (a character mark made by Shift), without Shift it drops such a
; selection. No motion ends on the top line (line 0), where typing would
; not reach the text.

const word_chars = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_'

defproc motion(how, selecting)
  if selecting then
    select_begin()
  else
    drop_selection()
  endif
  if how == 'left' then
    left
  elseif how == 'right' then
    right
  elseif how == 'up' then
    up
  elseif how == 'down' then
    down
  elseif how == 'home' then
    smart_home()
  elseif how == 'end' then
    end_line
  elseif how == 'pgup' then
    page_up
  elseif how == 'pgdn' then
    page_down
  elseif how == 'top' then
    top
  elseif how == 'bottom' then
    bottom
    end_line
  elseif how == 'wordleft' then
    word_left()
  elseif how == 'wordright' then
    word_right()
  endif
  if .line < 1 then
    .line = 1
    if how == 'top' or how == 'pgup' or how == 'up' then
      begin_line
    endif
  endif
  if selecting then
    select_end()
  endif

; The cursor line is read in pieces (line_piece), never whole through a
; value, so every command here works on lines of any length.

; The byte at position p of the cursor line ('' outside it).
defproc char_at(p)
  if p < 1 then
    return ''
  endif
  return line_piece(p, 1)

; The position of the first byte of the cursor line that is not a blank or
; a tab, 0 when there is none.
defproc first_nonblank()
  n = line_length()
  p = 1
  while p <= n do
    i = verify(line_piece(p), ' ' || chr(9))
    if i then
      return p + i - 1
    endif
    p = p + 255
  endwhile
  return 0

; Home goes to the first non-blank character of the line, and from there
; to column 1.
defproc smart_home()
  i = first_nonblank()
  if i == 0 then
    begin_line
    return ''
  endif
  c = line_col(i)
  if .col == c then
    begin_line
  else
    .col = c
  endif

defproc is_word_char(ch)
  if ch == '' then
    return 0
  endif
  return verify(ch, word_chars) == 0 or asc(ch) >= 128

; Ctrl-Right: to the start of the next word; at a line end, to the next line.
defproc word_right()
  p = line_pos()
  n = line_length()
  if p > n then
    if .line < .noflines then
      down
      begin_line
    endif
    return ''
  endif
  while p <= n and is_word_char(char_at(p)) do
    p = p + 1
  endwhile
  while p <= n and not is_word_char(char_at(p)) do
    p = p + 1
  endwhile
  .col = line_col(p)

; Ctrl-Left: to the start of this or the previous word; at a line start, to
; the end of the line before.
defproc word_left()
  p = line_pos() - 1
  n = line_length()
  if p > n then
    p = n
  endif
  if p < 1 then
    if .line > 1 then
      up
      end_line
    endif
    return ''
  endif
  while p >= 1 and not is_word_char(char_at(p)) do
    p = p - 1
  endwhile
  while p > 1 and is_word_char(char_at(p - 1)) do
    p = p - 1
  endwhile
  if p < 1 then
    p = 1
  endif
  .col = line_col(p)

defc cursor_left
  if command_state() then
    command_left
  else
    motion('left', 0)
  endif

defc cursor_right
  if command_state() then
    command_right
  else
    motion('right', 0)
  endif

defc cursor_up
  if command_state() then
    retrieve_prev
  else
    motion('up', 0)
  endif

defc cursor_down
  if command_state() then
    retrieve_next
  else
    motion('down', 0)
  endif

defc line_start
  if command_state() then
    get_command t
    set_command t, 1
  else
    motion('home', 0)
  endif

defc line_end
  if command_state() then
    get_command t
    set_command t, length(t) + 1
  else
    motion('end', 0)
  endif

defc page_back = motion('pgup', 0)
defc page_forward = motion('pgdn', 0)
defc file_start = motion('top', 0)
defc file_end = motion('bottom', 0)
defc word_back = motion('wordleft', 0)
defc word_forward = motion('wordright', 0)

defc select_left = motion('left', 1)
defc select_right = motion('right', 1)
defc select_up = motion('up', 1)
defc select_down = motion('down', 1)
defc select_home = motion('home', 1)
defc select_end_of_line = motion('end', 1)
defc select_page_back = motion('pgup', 1)
defc select_page_forward = motion('pgdn', 1)
defc select_file_start = motion('top', 1)
defc select_file_end = motion('bottom', 1)
defc select_word_back = motion('wordleft', 1)
defc select_word_forward = motion('wordright', 1)

; Ctrl-G and "goto N" (a bare number on the command line too): go to line N.
defc goto, goto_line
  n = strip(arg(1))
  if n == '' then
    n = strip(ask('Go to line: ', '', 0))
    if not prompt_ok or n == '' then
      return ''
    endif
  endif
  if verify(n, '0123456789') then
    message 'Not a line number: ' || n
    return ''
  endif
  drop_selection()
  if n < 1 then
    n = 1
  endif
  if n > .noflines then
    n = .noflines
  endif
  .line = n
  begin_line

; Ctrl-]: to the bracket that matches the one under the cursor, nesting
; counted. find_bracket walks the stored text without moving the cursor,
; so a Ctrl-C that stops a long walk leaves it where it was.
defc match_bracket
  p = line_pos()
  ch = char_at(p)
  i = pos(ch, '([{)]}')
  if ch == '' or i == 0 then
    message 'Not on a bracket'
    return ''
  endif
  if i <= 3 then
    r = find_bracket(p, substr(')]}', i, 1), 1)
  else
    r = find_bracket(p, substr('([{', i - 3, 1), -1)
  endif
  if r == '' then
    message 'No matching bracket'
    return ''
  endif
  parse value r with l q
  drop_selection()
  .line = l
  .col = line_col(q)

; Ctrl-Up and Ctrl-Down move three lines; a notch of the mouse wheel
; arrives as one of these keys, so rebinding them rebinds the wheel too.
defc scroll_back
  drop_selection()
  for i = 1 to 3
    up
  endfor
  if .line < 1 then
    .line = 1
  endif

defc scroll_forward
  drop_selection()
  for i = 1 to 3
    down
  endfor

defc tab_back = backtab
defc toggle_insert = insert_toggle

; Delete at the end of a line joins the next line to it.
defc delete_forward
  if command_state() then
    command_delete_char
    return ''
  endif
  c = .col
  end_line
  e = .col
  .col = c
  if c >= e then
    join_line
  else
    delete_char
  endif

; Backspace at the start of a line joins it to the line before.
defc delete_back
  if command_state() then
    command_rubout
    return ''
  endif
  if .col > 1 then
    rubout
    return ''
  endif
  if .line <= 1 then
    return ''
  endif
  up
  end_line
  join_line

; Enter splits the line at the cursor; the new line takes the indent of
; the line before when auto-indent is on ("set autoindent off" turns it
; off). On the command line it runs the command; in a list (a directory
; or the buffer list) it opens the entry under the cursor.
defc split_line
  if command_state() then
    run_command_line()
    return ''
  endif
  if pick_from_list() then
    return ''
  endif
  drop_selection()
  /* k: the length of the indent, which is what stands before the cursor,
     no more. */
  k = 0
  if auto_indent /== 'off' and .line >= 1 then
    k = first_nonblank() - 1
    if k < 0 then
      k = line_length()
    endif
    p = line_pos()
    if k > p - 1 then
      k = p - 1
    endif
  endif
  break_line
  /* Copied from the line above a piece at a time: an indent may be longer
     than a value. It is inserted also in replace mode, where typing it
     would write over the text carried to the new line. */
  replacing = k > 0 and not insert_state()
  if replacing then
    insert_toggle
  endif
  q = 1
  while q <= k do
    up
    piece = line_piece(q, k - q + 1)
    down
    keyin piece
    q = q + 255
  endwhile
  if replacing then
    insert_toggle
  endif

; Tab inserts a tab character, or blanks up to the next tab stop when the
; setting says so ("set tabkey blanks"); on the command line it is typed.
defc tab_forward
  if command_state() then
    keyin chr(9)
    return ''
  endif
  if tab_key == 'blanks' then
    c = .col
    tab
    t = .col
    .col = c
    if t <= c then
      t = c + 1
    endif
    keyin substr('', 1, t - c)
  else
    keyin chr(9)
  endif

; Undo: Ctrl-Z takes back the last step, Ctrl-Y does it again.
defc undo_step
  undo 'U'

defc redo_step
  undo 'R'

; The command line: Esc moves the cursor between the text and the command
; line; there Enter runs the line, Up and Down bring back earlier lines and
; the editing keys work on the line. While the cursor is there the line
; shows the prompt "> ", so that keys are not taken for text.
defc toggle_command
  if command_state() then
    leave_command_line()
  else
    enter_command_line()
  endif

