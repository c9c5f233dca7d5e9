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
  /* name_macro leaves the macro's name number in rc (a code below 0 when it
     fails); it is taken at once, before find_index sets rc again. */
  name_macro 'last-recording', text
  n = rc
  if n <= 0 then
    message 'Not recorded: ' || get_message(n)
    return ''
  endif
  set_keytab_index find_index('default-keys'), key2index(f12), n
  message 'Recorded on F12'

