; Cursor motion, typing, lines, undo and the command line's own editing keys.

defc cursor_left
  if command_state() then
    command_left
  else
    left
  endif

defc cursor_right
  if command_state() then
    command_right
  else
    right
  endif

defc cursor_up
  if command_state() then
    retrieve_prev
  else
    up
  endif

defc cursor_down
  if command_state() then
    retrieve_next
  else
    down
  endif
defc line_start = begin_line
defc line_end = end_line
defc page_back = page_up
defc page_forward = page_down
defc file_start = top
defc file_end = bottom
defc tab_forward = tab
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

; Enter splits the line at the cursor.
defc split_line
  if command_state() then
    execute
    return ''
  endif
  break_line

; Undo: Ctrl-Z takes back the last step, Ctrl-Y does it again.
defc undo_step
  undo 'U'

defc redo_step
  undo 'R'

; The command line: Esc moves the cursor between the text and the command
; line; there Enter runs the line, Up and Down bring back earlier lines and
; the editing keys work on the line.
defc toggle_command = command_toggle

