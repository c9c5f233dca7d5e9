; Searching and replacing.
;
; Ctrl-F asks for the text to find (the last one offered), F3 finds the next
; match and Shift-F3 the one before. "find text" does the same from the
; command line; "find" alone looks again. Alt-R and "replace /old/new/"
; replace, asking at each match: Yes, No, All or Quit. "change /old/new/"
; replaces every later match without asking (any delimiter; options such
; as "I" after the last one).

universal prompt_ok

; The last text searched for, and the last replacement.
universal last_find, last_replace

defproc find_text(text, opts)
  drop_selection()
  last_find = text
  search text, opts
  if rc == 0 then
    show_match()
  endif

; The match is shown as a selection, so typing replaces it.
defproc show_match()
  n = match_length()
  if n > 0 then
    select_begin()
    .col = .col + n
    select_end()
    .col = .col - n
  endif

defc find
  text = arg(1)
  if text == '' then
    find_again('+')
  else
    find_text(text, '')
  endif

defc find_prompt
  text = ask('Find: ', last_find, 0)
  if prompt_ok and text /== '' then
    find_text(text, '')
  endif

defproc find_again(direction)
  if last_find == '' then
    message 'Nothing to find yet: Ctrl-F'
    return ''
  endif
  drop_selection()
  repeat_search direction
  if rc == 0 then
    show_match()
  endif

defc find_next = find_again('+')
defc find_previous = find_again('-')

defc change
  text = strip(arg(1))
  d = substr(text, 1, 1)
  parse value substr(text, 2) with old (d) new (d) opts
  if old == '' then
    message 'Usage: change /old/new/[options]'
    return ''
  endif
  drop_selection()
  search old, opts, new, n
  if rc == 0 then
    message n 'changed'
  endif

; "replace /old/new/" and Alt-R: replaces matches from the cursor on,
; asking at each one.
defc replace
  text = strip(arg(1))
  if text == '' then
    old = ask('Replace: ', last_find, 0)
    if not prompt_ok or old == '' then
      return ''
    endif
    new = ask('Replace ' || old || ' with: ', last_replace, 0)
    if not prompt_ok then
      return ''
    endif
    opts = ''
  else
    d = substr(text, 1, 1)
    parse value substr(text, 2) with old (d) new (d) opts
    if old == '' then
      message 'Usage: replace /old/new/[options]'
      return ''
    endif
  endif
  last_find = old
  last_replace = new
  drop_selection()
  search old, opts || '@'
  if rc then
    message 'Not found: ' || old
    return ''
  endif
  count = 0
  loop
    show_match()
    a = ask_key('Replace this one? (Yes/No/All/Quit)', 'YNAQ')
    drop_selection()
    if a == 'Y' then
      search_replace new
      count = count + 1
    elseif a == 'A' then
      search old, opts || '@', new, n
      if rc == 0 then
        count = count + n
      endif
      leave
    elseif a == 'Q' or a == 'E' then
      leave
    endif
    repeat_search '@'
    if rc then
      leave
    endif
  endloop
  message count 'replaced'
