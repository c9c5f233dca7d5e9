; The editor's own macro module: its entry points and a small key set.
; The build compiles it and lets it write the state file:
;     torve -q -x torve.ex -wstate <path of torve.sta>

defmain
  parse value arg(1) with first path .
  if first == '-wstate' then
    write_state path
    if rc then
      say 'torve: writing ' || path || ' failed: ' || rc
      exit 1
    endif
    exit 0
  endif
  /* The files named on the command line, with their per-file options. */
  if strip(arg(1)) /== '' then
    load_files '+U ' || arg(1)
  endif

defc key_not_defined
  message 'Key not defined'

; Cursor motion and editing.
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
defc delete_forward
  if command_state() then
    command_delete_char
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
  get_line tail
  delete_line
  if rc == 0 then
    up
  endif
  end_line
  get_line head
  replace_line head || tail
  if length(head || tail) > 255 then
    message 'Lines truncated'
  endif

; Enter splits the line at the cursor.
defc split_line
  if command_state() then
    execute
    return ''
  endif
  get_line l
  if .line == 0 then
    insert_line ''
    begin_line
    return ''
  endif
  p = text_col(l, .col, 'P')
  if p > length(l) then
    insert_line ''
  else
    replace_line substr(l, 1, p - 1)
    insert_line substr(l, p)
  endif
  begin_line

; Saves the buffer: "save" with save options and a name, or the key.
defc save
  write_file arg(1)
  if rc then
    message 'Not saved: ' || get_message(rc)
  else
    message 'Saved'
  endif

defc quit
  exit 0

; Undo: Ctrl-Z takes back the last step, Ctrl-Y does it again.
defc undo_step
  undo 'U'

defc redo_step
  undo 'R'

; Searching, from the command line: "find text" looks for the text from the
; cursor on, "find" alone (or F3) looks again; "change /old/new/" replaces
; every later match (any delimiter; options after the last one, e.g. "I").
defc find
  if arg(1) == '' then
    repeat_search
  else
    search arg(1), ''
  endif

defc find_next
  repeat_search

defc change
  text = strip(arg(1))
  d = substr(text, 1, 1)
  parse value substr(text, 2) with old (d) new (d) opts
  if old == '' then
    message 'Usage: change /old/new/[options]'
    return ''
  endif
  search old, opts, new, n
  if rc == 0 then
    message n 'changed'
  endif

; The command line: Esc moves the cursor between the text and the command
; line; there Enter runs the line, Up and Down bring back earlier lines and
; the editing keys work on the line.
defc toggle_command = command_toggle

; Keyboard macros: Ctrl-R starts recording, Ctrl-T ends it and binds the
; recording to F12.
defc record_start
  start_kbd_macro
  message 'Recording'

defc record_end
  end_kbd_macro
  text = get_macro()
  if rc then
    message 'Recording too long'
    return ''
  endif
  name_macro 'last-recording', text
  set_keytab_index find_index('default-keys'), key2index(f12), rc
  message 'Recorded on F12'

; Marks: Alt-L marks lines, Alt-Z characters, Alt-B a block (a second
; press extends the mark to the cursor); Alt-C copies the marked text to
; the cursor, Alt-M moves it there, Alt-D deletes it, Alt-O writes a block
; over the text at the cursor, Alt-U unmarks; Alt-Y and Alt-E go to the
; mark's begin and end.
defc mark_lines = mark_line
defc mark_chars = mark_char
defc mark_rect = mark_block
defc copy_marked = copy_mark
defc move_marked = move_mark
defc delete_marked = delete_mark
defc overlay_marked = overlay_block_mark
defc unmark_all = unmark
defc mark_start = begin_mark
defc mark_end = end_mark

def a_l = mark_lines
def a_z = mark_chars
def a_b = mark_rect
def a_c = copy_marked
def a_m = move_marked
def a_d = delete_marked
def a_o = overlay_marked
def a_u = unmark_all
def a_y = mark_start
def a_e = mark_end
def c_q = quit
def c_z = undo_step
def c_y = redo_step
def f3 = find_next
def esc = toggle_command
def f2 = save
def c_s = save
def left = cursor_left
def right = cursor_right
def up = cursor_up
def down = cursor_down
def home = line_start
def end = line_end
def pgup = page_back
def pgdn = page_forward
def c_home = file_start
def c_end = file_end
def tab = tab_forward
def s_tab = tab_back
def ins = toggle_insert
def del = delete_forward
def backspace = delete_back
def enter = split_line
def c_r = record_start
def c_t = record_end
