; The editor's main module: its entry point and the key table. The other
; modules of the command set (one per topic) are compiled beside it; the
; build then lets this module load them all and write the state file:
;     torve -q -x torve.ex -wstate <path of torve.sta> torve.hlp <module> ...

universal auto_indent = 'on', tab_key = 'tab', save_options = '', fkey_row = 'on'

defmain
  parse value arg(1) with first path helpfile modules
  if first == '-wstate' then
    if strip(modules) /== '' then
      load modules
      if rc then
        say 'torve: loading ' || modules || ' failed: ' || rc
        exit 1
      endif
    endif
    if number_help_texts(helpfile) then
      say 'torve: reading ' || helpfile || ' failed'
      exit 1
    endif
    write_state path
    if rc then
      say 'torve: writing ' || path || ' failed: ' || rc
      exit 1
    endif
    exit 0
  endif
  /* The empty buffer that start-up gives the first window holds no file:
     hidden, it never counts as one (the buffer list, the last close). */
  b = buf_match('', 1, 'V')
  if b /== '' then
    parse value b with id modified flags name
    if strip(name) == '' then
      load_files '+BI ' || id
      .buf_flags = 1
    endif
  endif
  loaded = open_arguments(arg(1))
  if buf_match('', 1) == '' then
    /* No file: an empty unnamed buffer, ready for typing. */
    load_files '+TU'
  endif
  /* Button releases and moves with a button held come as keys too, so that
     a drag selects. */
  mouse_moves = mou_mode(1)
  profile_failed = run_profile()
  apply_buffer_defaults()
  show_fkey_row()
  /* A failed profile keeps its message, and so does a file that could not
     be opened (the loader named it); a new file says so. */
  if not profile_failed then
    if loaded == -2016 then
      message 'New file'
    elseif loaded == 0 then
      message get_message(-2000) || '   F1: help'
    endif
  endif

; The files named on the command line, with their per-file options; a
; directory opens as its listing.
defproc open_arguments(args)
  if strip(args) == '' then
    return 0
  endif
  dirs = 0
  rest = args
  loop
    parse value rest with w rest
    if w == '' then
      leave
    endif
    if is_directory(w) then
      dirs = 1
    endif
  endloop
  if not dirs then
    load_args '+U'
    return rc
  endif
  /* A directory among them: word by word (the line holds every name whole */
  /* when it fits a value, which a directory argument makes likely). */
  rest = args
  opts = '+U'
  r = 0
  loop
    parse value rest with w rest
    if w == '' then
      leave
    endif
    if substr(w, 1, 1) == '+' or substr(w, 1, 1) == '-' then
      opts = opts w
    elseif is_directory(w) then
      list_directory(w)
    else
      load_files opts quoted(w)
      /* The first file that cannot be opened is named; the rest still open. */
      if rc == -2016 then
        if r == 0 then
          r = rc
        endif
      elseif rc then
        if r == 0 or r == -2016 then
          message get_message(rc) || ': ' || w
          r = rc
        endif
      endif
    endif
  endloop
  return r

; ~/.torve/profile.e, the user's own macros: compiled when it is newer than
; its module, then loaded, so that its key bindings join the key table and
; its definit runs (the place for "set" and "bind" commands).
defproc run_profile()
  homedir = get_env('HOME')
  if homedir == '' then
    return 0
  endif
  p = homedir || '/.torve/profile.e'
  if file_match(p, 1) == '' then
    return 0
  endif
  make p
  if rc then
    /* A positive rc is the translator's exit status: it has shown the
       error itself. */
    if rc > 0 then
      why = 'trvc found an error'
    else
      why = get_message(rc)
    endif
    sticky_message 'Profile ' || p || ' not compiled: ' || why
    return 1
  endif
  load p
  if rc then
    sticky_message 'Profile ' || p || ' not loaded: ' || get_message(rc)
    return 1
  endif
  return 0

; Gives every command named in the help file the number of its line there,
; the help number that F1 uses to find its text (the build runs this).
defproc number_help_texts(helpfile)
  if helpfile == '' then
    return 0
  endif
  load_files '+TU'
  load_files '+U ' || helpfile
  if rc then
    return rc
  endif
  for i = 1 to .noflines
    .line = i
    get_line l
    parse value l with name .
    if name /== '' and substr(name, 1, 1) /== ';' then
      n = find_index(name)
      if n then
        set_name_help n, i
      endif
    endif
  endfor
  return 0

defc key_not_defined
  message 'Key not defined'

; The key table: every binding of the shipped command set. F1 lists them
; with their help texts (torve.hlp).
def f1 = help
def c_s = save
def f2 = save
def s_f2 = saveas
def c_o = edit
def c_q = quit
def a_dot = next_file
def a_comma = prev_file
def f4 = buffers
def c_f = find_prompt
def f3 = find_next
def s_f3 = find_previous
def a_r = replace
def c_g = goto
def c_z = undo_step
def c_y = redo_step
def esc = toggle_command
def c_r = record_start
def c_t = record_end
def f12 = play_recording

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
def c_left = word_back
def c_right = word_forward
def c_right_bracket = match_bracket
def c_up = scroll_back
def c_down = scroll_forward

def s_left = select_left
def s_right = select_right
def s_up = select_up
def s_down = select_down
def s_home = select_home
def s_end = select_end_of_line
def s_pgup = select_page_back
def s_pgdn = select_page_forward
def 'S-C-HOME' = select_file_start
def 'S-C-END' = select_file_end
def 'S-C-LEFT' = select_word_back
def 'S-C-RIGHT' = select_word_forward

def c_c = copy
def c_ins = copy
def c_x = cut
def 'S-DEL' = cut
def c_v = paste
def 'S-INS' = paste

def c_w 's' = window_split
def c_w 'S' = window_split
def c_w 'w' = window_next
def c_w 'W' = window_next
def c_w 'c' = window_close
def c_w 'C' = window_close
def c_w 'z' = window_zoom
def c_w 'Z' = window_zoom
def c_w c_w = window_next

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

def tab = tab_forward
def s_tab = tab_back
def ins = toggle_insert
def del = delete_forward
def backspace = delete_back
def enter = split_line

def lbutton_down = mouse_click
def mouse_move = mouse_drag
def lbutton_up = mouse_release
def lbutton_double_click = mouse_word
def lbutton_triple_click = mouse_line
def on_mark = on_mark_key
