; Questions the commands ask: a line typed on the command line behind a
; prompt (with the last answer offered and Tab completing file names), and
; a single key answer on the message row.

; prompt_ok is 1 after Enter, 0 after Esc.
universal prompt_ok

; Asks for a line. `initial` stands on the line ready to be edited or typed
; over; with `files` set, Tab completes the word as a file name.
defproc ask(prompt_text, initial, files)
  was_command = command_state()
  set_command initial, length(initial) + 1, 1, prompt_text
  cursor_command
  prompt_ok = 0
  fresh = 1
  loop
    k = getkey()
    if k == esc then
      leave
    elseif k == enter then
      prompt_ok = 1
      leave
    elseif k == left then
      command_left
    elseif k == right then
      command_right
    elseif k == name2key('HOME') then
      get_command t
      set_command t, 1
    elseif k == name2key('END') then
      get_command t
      set_command t, length(t) + 1
    elseif k == backspace then
      command_rubout
    elseif k == name2key('DEL') then
      command_delete_char
    elseif k == tab then
      if files then
        get_command t
        t = complete_file(t)
        set_command t, length(t) + 1
      endif
    elseif is_text_key(k) then
      get_command t, c
      if fresh and c > length(t) and t == initial and t /== '' then
        /* Typing at once replaces the answer offered. */
        t = ''
        c = 1
      endif
      set_command substr(t, 1, c - 1) || k || substr(t, c), c + length(k)
    endif
    fresh = 0
  endloop
  get_command text
  if was_command then
    set_command '', 1, 1, '> '
  else
    set_command '', 1, 1, ''
    cursor_data
  endif
  return text

; While the cursor is on the command line, the line shows the prompt
; "> ", so that what is typed there is not taken for text.
defproc enter_command_line()
  get_command t, c, l
  set_command t, c, l, '> '
  cursor_command

defproc leave_command_line()
  get_command t, c, l
  set_command t, c, l, ''
  cursor_data

; A key that types text: one character, or the bytes of one UTF-8 character.
defproc is_text_key(k)
  if k == '' then
    return 0
  endif
  c = asc(substr(k, 1, 1))
  if length(k) == 1 then
    return c >= 32
  endif
  return c >= 192

; The longest completion of a file name: the common start of every name
; that begins with it (file_match gives a directory its closing "/").
defproc complete_file(text)
  p = lastpos(' ', text)
  head = substr(text, 1, p)
  word = substr(text, p + 1)
  first = file_match(word || '*', 1)
  if first == '' then
    return text
  endif
  common = first
  n = 1
  loop
    f = file_match(word || '*', 0)
    if f == '' then
      leave
    endif
    n = n + 1
    i = 1
    while i <= length(common) and substr(common, i, 1) == substr(f, i, 1) do
      i = i + 1
    endwhile
    common = substr(common, 1, i - 1)
  endloop
  if length(common) < length(word) then
    return text
  endif
  return head || common

defproc is_directory(path)
  if path == '' then
    return 0
  endif
  /* file_match marks a directory with a closing "/". */
  f = file_match(strip(path, 'T', '/'), 1)
  return f /== '' and substr(f, length(f)) == '/'

; Asks for one key of a set (upper-case letters, and "E" for Esc); shows the
; question until it is answered, and returns the letter.
defproc ask_key(question, letters)
  loop
    sticky_message question
    k = getkey()
    if k == esc then
      clear_message
      return 'E'
    endif
    u = upcase(k)
    if length(u) == 1 and pos(u, letters) > 0 then
      clear_message
      return u
    endif
  endloop
