; The command line (Esc goes there and back): Enter runs the line. Besides
; every command by name it takes a bare number (go to that line),
; "!command" (run a program; its output stays until a key is pressed) and
; "quit!" (close without a question). Here too are the commands that change
; settings and bindings for the session: "set NAME VALUE" and "bind KEY
; COMMAND"; ~/.torve/profile.e makes them last (see "help").

universal auto_indent, tab_key, save_options, fkey_row
; What "set" gave the current buffer's tabs, margins and word wrap, for
; every file opened after it ("" when not set).
universal default_tabs, default_margins, default_wrap

; Gives the current buffer the tabs, margins and word wrap of "set".
defproc apply_defaults_here()
  if default_tabs /== '' then
    .tabs = default_tabs
  endif
  if default_margins /== '' then
    .margins = default_margins
  endif
  if default_wrap /== '' then
    .word_wrap_style = default_wrap
  endif

; The same for every buffer (after the profile has run).
defproc apply_buffer_defaults()
  if default_tabs == '' and default_margins == '' and default_wrap == '' then
    return ''
  endif
  here = .buf_id
  ids = ''
  b = buf_match('', 1, 'V')
  while b /== '' do
    parse value b with id .
    ids = ids id
    b = buf_match('', 0, 'V')
  endwhile
  loop
    parse value ids with id ids
    if id == '' then
      leave
    endif
    load_files '+BI ' || id
    apply_defaults_here()
  endloop
  load_files '+BI ' || here

defproc run_command_line()
  get_command text
  t = strip(text)
  if t /== '' and verify(t, '0123456789') == 0 then
    set_command 'goto ' || t
  elseif substr(t, 1, 1) == '!' then
    set_command 'shell ' || substr(t, 2)
  elseif t == 'quit!' or t == 'q!' then
    set_command 'quit_now'
  endif
  execute

; "shell COMMAND": runs a program (through the shell when the line needs
; one); its output stays on the screen until a key is pressed. "shell"
; alone starts an interactive shell.
defc shell, shell_command, sh
  line = strip(arg(1))
  if line == '' then
    line = get_env('SHELL')
    if line == '' then
      line = '/bin/sh'
    endif
  endif
  shell line
  if rc > 0 then
    /* The program's own exit status (128 + the signal for a killed one). */
    message 'shell: exit status ' || rc
  elseif rc then
    message 'shell: ' || get_message(rc)
  endif

; "set NAME VALUE": tabs (a width, or the stops), margins (left right
; paragraph), wrap (a right margin, or off), autoindent on|off, tabkey
; tab|blanks, backup on|off, fkeys on|off, colour FIELD VALUE, syntax
; on|off (colouring of every file), language NAME|none|auto (this file's
; colouring language), utf8 on|off (text shown as UTF-8 characters or one
; code page 437 picture a byte), escdelay N (the milliseconds a lone ESC
; waits for the rest of an Alt key); "set" alone shows them ("set syntax"
; alone the two colouring ones, "set utf8" alone the text view, "set
; escdelay" alone the delay).
defc set
  parse value arg(1) with name val
  name = lowcase(strip(name))
  val = strip(val)
  /* Settings made by assignment or by a function leave rc as it was: it
     starts at 0 here, so that only this setting's own failure is shown. */
  rc = 0
  if name == '' then
    message 'tabs' word1(.tabs) 'margins' .margins 'wrap' wrap_text() 'autoindent' on_off(auto_indent) 'tabkey' tab_key_text() 'backup' backup_text() 'fkeys' on_off(fkey_row)
    return ''
  endif
  if name == 'tabs' then
    if verify(val, '0123456789') == 0 and val /== '' and words_in(val) == 1 then
      stops = ''
      c = 1
      for i = 1 to 30
        c = c + val
        if c > 254 then
          leave
        endif
        stops = stops c
      endfor
      .tabs = strip('1 ' || stops)
    else
      .tabs = val
    endif
    if rc == 0 then
      default_tabs = .tabs
    endif
  elseif name == 'margins' then
    .margins = val
    if rc == 0 then
      default_margins = .margins
    endif
  elseif name == 'wrap' then
    if val == 'off' then
      .word_wrap_style = 1
    else
      parse value .margins with l r p
      if val == '' or val == 'on' then
        val = 79
      endif
      .margins = l val p
      .word_wrap_style = 3
      default_margins = .margins
    endif
    default_wrap = .word_wrap_style
  elseif name == 'autoindent' or name == 'auto_indent' or name == 'auto-indent' then
    auto_indent = on_off_value(val)
  elseif name == 'tabkey' or name == 'tab_key' then
    if val /== 'tab' and val /== 'blanks' then
      message 'set tabkey tab|blanks'
      return ''
    endif
    tab_key = val
  elseif name == 'backup' or name == 'backups' then
    /* A save keeps a backup of the file as it was before the session
       unless "+O" says no backup. */
    if on_off_value(val) == 'on' then
      save_options = ''
    else
      save_options = '+O'
    endif
  elseif name == 'fkeys' or name == 'fkey' then
    fkey_row = on_off_value(val)
    show_fkey_row()
  elseif name == 'colour' or name == 'color' then
    set_colour(val)
  elseif name == 'escdelay' or name == 'esc_delay' or name == 'esc-delay' then
    /* How long a lone ESC waits for the rest of an Alt key. */
    if val == '' then
      message 'escdelay' esc_delay()
      return ''
    endif
    if verify(val, '0123456789') or val > 2000 then
      message 'set escdelay 0-2000 (milliseconds; 0: Esc is always Esc)'
      return ''
    endif
    call esc_delay(val)
  elseif name == 'utf8' or name == 'utf-8' then
    if val == '' then
      message 'utf8' utf8_text(text_utf8())
      return ''
    endif
    if on_off_value(val) == 'on' then
      if text_utf8(1) == 0 then
        message 'utf8 off: the locale is not UTF-8'
        return ''
      endif
    else
      call text_utf8(0)
    endif
    return ''
  elseif (name == 'syntax' or name == 'language' or name == 'lang') and val == '' then
    message 'syntax' syntax_color() 'language' language_text()
    return ''
  elseif name == 'syntax' then
    call syntax_color(on_off_value(val))
  elseif name == 'language' or name == 'lang' then
    l = lowcase(val)
    if l == 'none' or l == 'off' then
      l = ''
    elseif l == 'auto' then
      l = '*'
    endif
    call syntax(l)
    if rc then
      message 'No colouring rules for ' || val
      return ''
    endif
  else
    message 'Unknown setting: ' || name
    return ''
  endif
  if rc then
    message get_message(rc)
  endif

defproc words_in(t)
  n = 0
  loop
    t = strip(t)
    if t == '' then
      leave
    endif
    parse value t with . t
    n = n + 1
  endloop
  return n

defproc word1(t)
  parse value t with a b .
  if b == '' then
    return a
  endif
  return b - a

defproc language_text()
  l = syntax()
  if l == '' then
    return 'none'
  endif
  return l

defproc on_off_value(v)
  v = lowcase(v)
  if v == 'off' or v == '0' or v == 'no' then
    return 'off'
  endif
  return 'on'

defproc utf8_text(u)
  if u then
    return 'on'
  endif
  return 'off'

defproc on_off(v)
  if v == 'off' then
    return 'off'
  endif
  return 'on'

defproc wrap_text()
  if .word_wrap_style // 4 >= 2 then
    parse value .margins with l r p
    if r < 254 then
      return r
    endif
  endif
  return 'off'

defproc tab_key_text()
  if tab_key == 'blanks' then
    return 'blanks'
  endif
  return 'tab'

defproc backup_text()
  if save_options == '+O' then
    return 'off'
  endif
  return 'on'

; "set colour FIELD VALUE": FIELD is text, frame, active-frame, title,
; message, command, mark, cursor or fkeys; VALUE an attribute 0-255
; (background * 16 + foreground).
defproc set_colour(v)
  parse value v with field val .
  field = lowcase(field)
  if verify(val, '0123456789') or val == '' or val > 255 then
    message 'set colour FIELD 0-255'
    return ''
  endif
  if field == 'text' then
    .window_color = val
  elseif field == 'frame' then
    .box_color = val
  elseif field == 'active-frame' or field == 'active_frame' then
    .active_box_color = val
  elseif field == 'title' then
    .buf_name_color = val
  elseif field == 'message' then
    .message_color = val
  elseif field == 'command' then
    .command_color = val
  elseif field == 'mark' then
    .mark_color = val
  elseif field == 'cursor' then
    .cursor_color = val
  elseif field == 'fkeys' then
    .fkeytext_color = val
  else
    message 'Unknown colour field: ' || field
  endif

; The function-key row at the bottom of the screen, on unless
; "set fkeys off".
defproc show_fkey_row()
  if fkey_row == 'off' then
    set_fkeytext '', 'H'
  else
    set_fkeytext 'F1 Help ^S Save ^O Open ^Q Close ^F Find F3 Next ^G Line F4 Buffers Esc Cmd', 'S'
  endif
  tile_windows()

; "bind KEY COMMAND": binds a key (as the help list names it: C-K, A-X,
; F5, S-F5, C-LEFT, ...) to a command for this session; "bind KEY" alone
; removes the binding.
defc bind
  parse value arg(1) with key command
  key = strip(key)
  command = strip(command)
  if key == '' then
    message 'Usage: bind KEY COMMAND'
    return ''
  endif
  i = key_index_of(key)
  if i < 0 then
    message 'Unknown key: ' || key
    return ''
  endif
  n = 0
  if command /== '' then
    n = find_index(command)
    if n == 0 then
      message 'Unknown command: ' || command
      return ''
    endif
  endif
  set_keytab_index find_index('default-keys'), i, n
  if n then
    message upcase(key) 'runs' command
  else
    message upcase(key) 'unbound'
  endif

; The key-table index of a key name ("C-K", "c_k", "F5", "a"), or -1.
defproc key_index_of(name)
  want = upcase(translate(name, '-', '_'))
  if length(name) == 1 then
    return key2index(name)
  endif
  for i = 1 to 448
    k = index2key(i)
    if k /== '' then
      if upcase(key2name(k)) == want then
        return i
      endif
    endif
  endfor
  return -1
