; Files and buffers: opening, saving, closing, the buffer list and the
; directory listing.

universal prompt_ok

; Save options: "" keeps a backup of the file as it was before the session,
; "+O" keeps none (set backup on|off).
universal save_options
; The directory a listing buffer shows ("" in a file buffer), and the kind
; of list a buffer is ("dir", "buffers" or "").
buffer listing_dir, list_kind

; The name to show for the current buffer.
defproc buffer_title()
  n = strip(.buf_name)
  if n == '' then
    return '(unnamed)'
  endif
  return n

; Quotes a name for load_files when it holds blanks.
defproc quoted(name)
  if pos(' ', name) then
    return '"' || name || '"'
  endif
  return name

; Saves the current buffer; an unnamed one asks for a name. Returns 0, or
; the error (shown) when it was not saved.
defproc save_buffer(name)
  name = strip(name)
  if name == '' and strip(.buf_name) == '' then
    name = strip(ask('Save as: ', '', 1))
    if not prompt_ok or name == '' then
      message 'Not saved'
      return -1
    endif
  endif
  if list_kind /== '' then
    message 'A list is not saved'
    return -1
  endif
  named_now = 0
  if name /== '' and strip(.buf_name) == '' then
    .buf_name = name
    name = ''
    named_now = 1
  endif
  write_file strip(save_options name)
  r = rc
  if r then
    if named_now then
      /* A name that could not be written is not kept. */
      .buf_name = ''
    endif
    message 'Not saved: ' || get_message(r)
  elseif name /== '' then
    message 'Saved ' || written_name(name)
  else
    message 'Saved ' || buffer_title()
  endif
  return r

; The file a "save NAME" wrote: NAME without the save options before it.
defproc written_name(name)
  w = strip(name)
  while substr(w, 1, 1) == '+' or substr(w, 1, 1) == '-' do
    parse value w with . w
    w = strip(w)
  endwhile
  if w == '' then
    return buffer_title()
  endif
  return w

; "save" writes the buffer to its file; "save NAME" writes it to NAME (an
; unnamed buffer takes that name). Save options such as +D may come first.
defc save
  save_buffer(arg(1))

; "saveas NAME" renames the buffer and writes it under the new name.
defc saveas, save_as
  name = strip(arg(1))
  if name == '' then
    name = strip(ask('Save as: ', strip(.buf_name), 1))
    if not prompt_ok or name == '' then
      return ''
    endif
  endif
  old = .buf_name
  .buf_name = name
  if save_buffer('') then
    .buf_name = old
  endif

; Closes the current buffer; the last one ends the editor. A modified
; buffer asks first unless `force` is set. Returns 0 when it was closed.
defproc close_buffer(force)
  if .modify and not force and list_kind == '' then
    a = ask_key('Save changes to ' || buffer_title() || '? (Y/N/Esc)', 'YN')
    if a == 'E' then
      message 'Not closed'
      return 1
    endif
    if a == 'Y' then
      if save_buffer('') then
        return 1
      endif
    endif
  endif
  if other_buffers() == 0 then
    exit 0
  endif
  delete_buffer
  return 0

; The number of shown buffers other than the current one.
defproc other_buffers()
  me = .buf_id
  n = 0
  b = buf_match('', 1, 'V')
  while b /== '' do
    parse value b with id .
    if id /== me then
      n = n + 1
    endif
    b = buf_match('', 0, 'V')
  endwhile
  return n

; Ctrl-Q and "quit": close the file, asking when it is modified.
defc quit, close
  close_buffer(0)

; "quit!": close without a question.
defc quit_now
  close_buffer(1)

; "file": save and close.
defc file
  if save_buffer(arg(1)) == 0 then
    close_buffer(1)
  endif

; "exit": close every buffer, each asking when modified.
defc exit_all
  loop
    if close_buffer(0) then
      leave
    endif
  endloop

; "edit NAME": opens a file (a new one when it does not exist), or lists a
; directory. Without a name it asks.
defc edit, e, open
  name = strip(arg(1))
  if name == '' then
    name = strip(ask('Open: ', '', 1))
    if not prompt_ok or name == '' then
      return ''
    endif
  endif
  open_name(name)

defproc open_name(name)
  if is_directory(name) then
    list_directory(name)
    return 0
  endif
  load_files '+U ' || quoted(name)
  r = rc
  if r == 0 or r == -2016 then
    apply_defaults_here()
  endif
  if r == -2016 then
    message 'New file'
  elseif r then
    message get_message(r) || ': ' || name
  endif
  return r

; "dir [PATH]": a listing of the directory; Enter on a name opens it.
defc dir
  path = strip(arg(1))
  if path == '' then
    path = '.'
  endif
  if not is_directory(path) then
    message 'Not a directory: ' || path
    return ''
  endif
  list_directory(path)

; "cd [DIR]": the editor's directory, where names without a path are
; opened and programs run (open files keep their own full names). "cd"
; alone goes to the home directory, "~/" at the start stands for it, and
; "cd -" goes back to the directory before; the new one is shown. "pwd"
; shows it.
universal previous_dir

defc cd
  path = strip(arg(1))
  if length(path) >= 2 and substr(path, 1, 1) == '"' and substr(path, length(path), 1) == '"' then
    path = substr(path, 2, length(path) - 2)
  endif
  home_dir = get_env('HOME')
  if path == '' or path == '~' then
    path = home_dir
  elseif substr(path, 1, 2) == '~/' then
    path = home_dir || substr(path, 2)
  elseif path == '-' then
    if previous_dir == '' then
      message 'cd: no directory before this one'
      return ''
    endif
    path = previous_dir
  endif
  if path == '' then
    message 'cd: no home directory'
    return ''
  endif
  was = getcwd()
  if not names_made_full() then
    message 'cd: a file name here is too long to make full; close that file first'
    return ''
  endif
  chdir path
  r = rc
  if r then
    message 'cd: ' || get_message(r) || ': ' || path
    return ''
  endif
  previous_dir = was
  message 'Directory ' || getcwd()

; A buffer keeps the name its file was opened by; before the directory
; changes, every name relative to it becomes the full name, so that saving
; still writes the file that was read. Returns 0 when a relative name is
; longer than a value holds (it cannot be read whole to be made full).
defproc names_made_full()
  start = .buf_id
  ok = 1
  for i = 1 to 10000
    n = .buf_name
    if n /== '' and substr(n, 1, 1) /== '/' and list_kind == '' then
      if length(n) >= 255 then
        ok = 0
      else
        full = absolute(n)
        if full /== '' and length(full) < 255 then
          .buf_name = full
        else
          ok = 0
        endif
      endif
    endif
    next_buffer
    if .buf_id == start then
      leave
    endif
  endfor
  if .buf_id /== start then
    load_files '+BI ' || start
  endif
  return ok

defc pwd
  message 'Directory ' || getcwd()

defproc list_directory(path)
  list_directory_here(path, 0)

; With `here`, the current listing buffer is emptied and shows the path.
defproc list_directory_here(path, here)
  full = strip(absolute(path), 'T', '/') || '/'
  if full == '//' then
    full = '/'
  endif
  if here then
    .line = 1
    while .noflines > 1 do
      delete_line
    endwhile
  else
    load_files '+TU'
  endif
  .buf_name = full
  list_kind = 'dir'
  listing_dir = full
  replace_line 'Directory ' || full || '   (Enter opens, Ctrl-Q closes)'
  insert_line '   <DIR>                             ..'
  insert_file_list '+D +H ' || full || '*'
  .line = 2
  .col = 38
  .modify = 0

; Enter in a list buffer picks the entry under the cursor. Returns 1 when
; the buffer is a list (the key is used up), 0 otherwise.
defproc pick_from_list()
  if list_kind == '' then
    return 0
  endif
  get_line l
  if list_kind == 'help' then
    return 1
  endif
  if list_kind == 'buffers' then
    parse value l with id .
    if .line == 1 or id == '' then
      return 1
    endif
    close_buffer(1)
    load_files '+BI ' || id
    return 1
  endif
  if .line == 1 or length(l) < 38 then
    return 1
  endif
  /* A name may reach past what a value of the whole line holds. */
  name = line_piece(38)
  dir = listing_dir
  if name == '..' then
    p = lastpos('/', strip(dir, 'T', '/'))
    if p <= 1 then
      target = '/'
    else
      target = substr(dir, 1, p)
    endif
  else
    target = dir || name
  endif
  if name == '..' or is_directory(target) then
    /* The listing shows the other directory in place: closing it first
       would end the editor when it is the only buffer. */
    list_directory_here(target, 1)
  else
    open_name(target)
  endif
  return 1

; Alt-. and Alt-,: the next and previous buffer.
defc next_file
  next_buffer
  show_buffer_name()

defc prev_file
  prev_buffer
  show_buffer_name()

defproc show_buffer_name()
  if .modify then
    message buffer_title() || ' (modified)'
  else
    message buffer_title()
  endif

; F4 and "buffers": a list of the open buffers; Enter shows the one under
; the cursor, Ctrl-Q closes the list.
defc buffers, buffer_list
  load_files '+TU'
  .buf_name = '.buffers'
  .buf_flags = 1
  list_kind = 'buffers'
  me = .buf_id
  replace_line 'Buffers   (Enter shows one, Ctrl-Q closes the list)'
  b = buf_match('', 1, 'V')
  while b /== '' do
    parse value b with id modified flags name
    if id /== me then
      if strip(name) == '' then
        name = '(unnamed)'
      endif
      if modified then
        name = name '*'
      endif
      insert_line '  ' || substr(id, 1, 4) || name
    endif
    b = buf_match('', 0, 'V')
  endwhile
  .line = 2
  begin_line
  .modify = 0
