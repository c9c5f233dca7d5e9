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

