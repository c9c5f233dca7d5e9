; The editor's main module: its entry point and the key table. The other
; modules of the command set (one per topic) are compiled beside it; the
; build then lets this module load them all and write the state file:
;     torve -q -x torve.ex -wstate <path of torve.sta> <module> ...

defmain
  parse value arg(1) with first path modules
  if first == '-wstate' then
    if strip(modules) /== '' then
      load modules
      if rc then
        say 'torve: loading ' || modules || ' failed: ' || rc
        exit 1
      endif
    endif
    write_state path
    if rc then
      say 'torve: writing ' || path || ' failed: ' || rc
      exit 1
    endif
    exit 0
  endif
  /* The files named on the command line, with their per-file options. */
  load_args '+U'

defc key_not_defined
  message 'Key not defined'

; The key table: every binding of the shipped command set.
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
