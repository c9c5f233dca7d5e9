; The editor's own macro module: its entry points and a small key set.
; The build compiles it and lets it write the state file:
;     torve -q -x torve.ex -wstate <path of torve.sta>

defmain
  parse value arg(1) with first path .
  if first == '-wstate' then
    write_state path
    if rc then
      say 'torve: writing ' || path || ' failed: ' || rc
      exit 1
    endif
    exit 0
  endif
  /* The files named on the command line, with their per-file options. */
  if strip(arg(1)) /== '' then
    load_files arg(1)
  endif

defc key_not_defined
  message 'Key not defined'

defc quit
  exit 0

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

def c_q = quit
def c_r = record_start
def c_t = record_end
