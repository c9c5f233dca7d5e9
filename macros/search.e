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

