/* header /* nested */ */
#if defined(__pcdos__) and __version__ >= 2300
def c_x c_s = save, 'a'-'z' = self_insert
#elseif 1
#say 'x'
#else
#endif
defkeys my_keys
def fkeytext = 'F1 help'
def enter, s_left, a_f1 = cmd
defmacro m = 'ab' enter, ('c-a')
defmain
  local a, b
  a = arg(1); b = a || name2key('c-x')
  get_line c; insert_line c
  x = oscall(1, 2:i2, y:s10):u2
  quiet_shell 'dir'
  return b
definit
  return
