; Saving, opening and closing files.

; Saves the buffer: "save" with save options and a name, or the key.
defc save
  write_file arg(1)
  if rc then
    message 'Not saved: ' || get_message(rc)
  else
    message 'Saved'
  endif

defc quit
  exit 0

