; Marks, the selection, the clipboard and the mouse.
;
; Alt-L marks lines, Alt-Z characters, Alt-B a block (a second press
; extends the mark to the cursor); Alt-C copies the marked text to the
; cursor, Alt-M moves it there, Alt-D deletes it, Alt-O writes a block over
; the text at the cursor, Alt-U unmarks; Alt-Y and Alt-E go to the mark's
; begin and end. These marks stay until Alt-U and are never replaced by
; typing.
;
; The selection is a character mark made by Shift with a motion key, or by
; the mouse. Typing, Delete, Backspace and paste replace it; any motion
; without Shift drops it.

; 1 while the shown mark is a selection made by Shift or the mouse.
universal shift_mark
; The kind of text in the clipboard: LINE, CHAR or BLOCK ("" when empty).
universal clip_type

defproc alt_mark_begin()
  if shift_mark then
    unmark
    shift_mark = 0
  endif

defc mark_lines
  alt_mark_begin()
  mark_line

defc mark_chars
  alt_mark_begin()
  mark_char

defc mark_rect
  alt_mark_begin()
  mark_block

defc copy_marked = copy_mark
defc move_marked = move_mark

defc delete_marked
  delete_mark
  shift_mark = 0

defc overlay_marked = overlay_block_mark

; The marked lines in order (a block mark: by the text in its columns):
; "sort" ascending, "sort D" descending, "sort I" ignoring case.
defc sort, sort_marked
  sort_mark strip(arg(1))

defc unmark_all
  unmark
  shift_mark = 0

defc mark_start = begin_mark
defc mark_end = end_mark

; Starts a selection at the cursor unless one is being extended.
defproc select_begin()
  if shift_mark and mark_type() /== '' then
    return ''
  endif
  unmark
  if .line < 1 then
    .line = 1
  endif
  mark_char
  shift_mark = 1

; A selection of whole lines (a triple click) grows by lines.
defproc select_end()
  if shift_mark and .line >= 1 then
    if mark_type() == 'LINE' then
      mark_line
    else
      mark_char
    endif
  endif

; Drops a selection (never an Alt mark).
defproc drop_selection()
  if shift_mark then
    unmark
    shift_mark = 0
  endif

; 1 when a selection lies in the current buffer.
defproc selection_here()
  if not shift_mark or mark_type() == '' then
    return 0
  endif
  get_mark first, last, buf
  return buf == .buf_id

; Deletes the selection when there is one here; returns 1 when it did.
defproc delete_selection()
  if not selection_here() then
    return 0
  endif
  begin_mark
  delete_mark
  shift_mark = 0
  return 1

; While a mark is shown in the current buffer every key comes here first:
; typing, Delete and Backspace replace a selection; everything else, and
; every key while an Alt mark is shown, does what it always does.
defc on_mark_key
  k = lastkey()
  if shift_mark then
    if k == name2key('DEL') or k == backspace then
      delete_selection()
      return ''
    endif
    if is_text_key(k) and is_unbound(k) then
      delete_selection()
    endif
  endif
  call_key k, '', 'N'

; 1 when the key types itself (nothing is bound to it).
defproc is_unbound(k)
  t = find_index('default-keys')
  return keytab_index(t, t, key2index(k)) == 0

; The clipboard: a hidden buffer shared by all files.
defproc clipboard_id()
  here = .buf_id
  b = buf_match('.clipboard', 1, 'HEV')
  if b /== '' then
    parse value b with id .
    return id
  endif
  load_files '+TU'
  .buf_name = '.clipboard'
  .buf_flags = 1
  id = .buf_id
  load_files '+BI ' || here
  return id

; Copies the shown mark into the clipboard; the mark itself stays.
defproc clip_copy()
  if mark_type() == '' then
    message 'Nothing selected'
    return 1
  endif
  here = .buf_id
  t = mark_type()
  m = duplicate_mark()
  clip = clipboard_id()
  load_files '+BI ' || clip
  /* Empty the clipboard (its lines go as one marked deletion); a line copy */
  /* goes below the top line, other text into the one empty line left. */
  if .noflines > 0 then
    old = alloc_mark()
    .line = 1
    mark_line old
    bottom
    mark_line old
    delete_mark old
    free_mark old
  endif
  if t == 'LINE' then
    top
  else
    if .noflines == 0 then
      insert_line ''
    endif
    .line = 1
    begin_line
  endif
  copy_mark m
  r = rc
  free_mark m
  .modify = 0
  load_files '+BI ' || here
  if r then
    message 'Not copied: ' || get_message(r)
    clip_type = ''
    return r
  endif
  clip_type = t
  return 0

; Ctrl-C, Ctrl-Ins: copy.
defc copy
  if clip_copy() == 0 then
    message 'Copied'
  endif

; Ctrl-X, Shift-Del: cut.
defc cut
  if clip_copy() == 0 then
    begin_mark
    delete_mark
    shift_mark = 0
  endif

; Ctrl-V, Shift-Ins: paste at the cursor, over the selection when there is
; one; the cursor goes after the pasted text. Lines are pasted above the
; cursor line.
defc paste
  if clip_type == '' then
    message 'The clipboard is empty'
    return ''
  endif
  deleted = delete_selection()
  if mark_type() /== '' and not shift_mark then
    /* An Alt mark stays where it is. */
    keep = duplicate_mark()
  else
    keep = ''
  endif
  here = .buf_id
  m = alloc_mark()
  load_files '+BI ' || clipboard_id()
  .line = 1
  begin_line
  if clip_type == 'LINE' then
    mark_line m
    bottom
    mark_line m
  elseif clip_type == 'BLOCK' then
    mark_block m
    bottom
    end_line
    left
    mark_block m
  else
    mark_char m
    bottom
    end_line
    mark_char m
  endif
  load_files '+BI ' || here
  if .line < 1 then
    .line = 1
  endif
  if clip_type == 'LINE' then
    up
  endif
  copy_mark m
  r = rc
  if r == 0 then
    end_mark m
    if clip_type == 'LINE' then
      down
      begin_line
    endif
  endif
  free_mark m
  if keep /== '' then
    show_mark keep
  endif
  if r then
    if deleted then
      /* A paste that could not be made (it was taken back whole) gives
         back the selection it was to replace. */
      undo 'S'
      undo 'U'
    endif
    message 'Not pasted: ' || get_message(r)
  endif

; The mouse: a click places the cursor (in any window), a drag selects, a
; double click selects a word, a triple click the line.
defproc mouse_to_cursor()
  x = mou_last_x()
  y = mou_last_y()
  first = .window_id
  while not (x >= .window_x and x < .window_x + .window_width and y >= .window_y and y < .window_y + .window_height) do
    next_window
    if .window_id == first then
      /* Not on any window's text (a frame, the command row): no move. */
      return 0
    endif
  endwhile
  if command_state() then
    leave_command_line()
  endif
  .cursor_y = y - .window_y
  .cursor_x = x - .window_x
  if .line < 1 then
    .line = 1
  endif
  /* A click on the second cell of a wide character puts the cursor on its
     first: the cursor never rests inside a character (inside a tab it may). */
  get_line l
  p = text_col(l, .col, 'T')
  if p < 0 then
    if substr(l, -p, 1) /== chr(9) then
      .col = text_col(l, -p, 'I')
    endif
  endif
  return 1

defc mouse_click
  drop_selection()
  if mouse_to_cursor() then
    select_begin()
  endif

defc mouse_drag
  if mouse_to_cursor() then
    select_begin()
    select_end()
  endif

defc mouse_release
  if shift_mark and mark_type() == 'CHAR' then
    get_mark first, last, buf
    /* A click without a drag leaves no selection. */
    if begin_mark_compare() == 0 and end_mark_compare() == 0 and first == last then
      drop_selection()
    endif
  endif

defc mouse_word
  if not mouse_to_cursor() then
    return ''
  endif
  drop_selection()
  p = line_pos()
  if not is_word_char(char_at(p)) then
    return ''
  endif
  b = p
  while b > 1 and is_word_char(char_at(b - 1)) do
    b = b - 1
  endwhile
  e = p
  n = line_length()
  while e <= n and is_word_char(char_at(e)) do
    e = e + 1
  endwhile
  .col = line_col(b)
  select_begin()
  .col = line_col(e)
  select_end()

; The line under a triple click is selected whole, its end with it: a cut
; takes the line out and a paste puts it back as a line.
defc mouse_line
  if not mouse_to_cursor() then
    return ''
  endif
  drop_selection()
  unmark
  begin_line
  mark_line
  shift_mark = 1
