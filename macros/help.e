; F1 and "help": a buffer that lists every key binding with its command and
; a line of help, then every command. The texts live in the help file
; (torve.hlp, beside the state file or in the installation's share/torve):
; line N holds a command's name and its text, and the build gives each
; command the number of its line (name_help), so the list is made from the
; bindings themselves and never written twice.

buffer list_kind

; Where the help file is: beside the state file, beside the program, or in
; the installation's share/torve.
defproc help_file()
  s = editor_name('S')
  if s /== '' then
    f = substr(s, 1, pathlen(s)) || 'torve.hlp'
    if file_match(f, 1) /== '' then
      return f
    endif
  endif
  e = editor_name('E')
  d = substr(e, 1, pathlen(e))
  if d == '' then
    e = path_search(e, '', 'P')
    d = substr(e, 1, pathlen(e))
  endif
  if d /== '' then
    if file_match(d || 'torve.hlp', 1) /== '' then
      return d || 'torve.hlp'
    endif
    if file_match(d || '../share/torve/torve.hlp', 1) /== '' then
      return d || '../share/torve/torve.hlp'
    endif
  endif
  return ''

; The help text of a name number, read from the help file's buffer.
defproc help_text(n, texts, back)
  h = name_help(n)
  if h < 1 or texts == '' then
    return ''
  endif
  load_files '+BI ' || texts
  if h > .noflines then
    load_files '+BI ' || back
    return ''
  endif
  .line = h
  get_line l
  load_files '+BI ' || back
  parse value l with . text
  return strip(text)

defproc help_line(what, command, text)
  if command == '' then
    insert_line '  ' || substr(what, 1, 20) || ' ' || text
    return ''
  endif
  insert_line '  ' || substr(what, 1, 14) || ' ' || substr(command, 1, 20) || ' ' || text

; Lists the bindings of a key table; a prefix key's table is listed with
; the prefix in front of each of its keys.
defproc list_table(t, prefix, texts, help)
  for i = 1 to 448
    n = keytab_index(t, t, i)
    if n then
      k = key2name(index2key(i))
      if name_type(n) == 8 then
        list_table(n, prefix || k || ' ', texts, help)
      else
        name = name_name(n)
        help_line(prefix || k, name, help_text(n, texts, help))
      endif
    endif
  endfor

defc help
  here = .buf_id
  b = buf_match('.help', 1, 'HEV')
  if b /== '' then
    parse value b with id .
    load_files '+BI ' || id
    close_buffer(1)
  endif
  texts = ''
  f = help_file()
  if f /== '' then
    had = buf_match(f, 1, 'HEV')
    load_files '+BI ' || here
    if had == '' then
      load_files f
      .buf_flags = 1
    else
      parse value had with id .
      load_files '+BI ' || id
    endif
    texts = .buf_id
  endif
  load_files '+TU'
  .buf_name = '.help'
  .buf_flags = 1
  list_kind = 'help'
  help = .buf_id
  replace_line 'Torve help: every key and command.   Ctrl-Q closes this list.'
  insert_line ''
  insert_line 'Keys            Command              What it does'
  list_table(find_index('default-keys'), '', texts, help)
  insert_line '  other keys     type themselves'
  insert_line ''
  insert_line 'Commands: Esc goes to the command line, where a command and its arguments'
  insert_line 'are typed and Enter runs them. A bare number goes to that line, "!command"'
  insert_line 'runs a program. "set" and "bind" change settings and keys for the session;'
  insert_line 'written in ~/.torve/profile.e (a macro file) they last.'
  insert_line ''
  n = name_match('', 1, 16)
  while n do
    name = name_name(n)
    text = help_text(n, texts, help)
    if text /== '' then
      help_line(name, '', text)
    endif
    n = name_match('', 0, 16)
  endwhile
  if texts == '' then
    insert_line ''
    insert_line '(The help file torve.hlp was not found: no texts.)'
  endif
  .line = 1
  begin_line
  .modify = 0
