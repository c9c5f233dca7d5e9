// Keys as the user presses them: lookup through mode and root tables,
// prefix keys, unbound keys, keyboard macros; and the name and key-binding
// built-ins macros use. Keys arrive on standard input as a terminal sends
// them.
#include <gtest/gtest.h>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

// Feeds raw key bytes to the editor while it runs small compiled macro programs, and compares what
// their commands say with the expected text. A test first compiles its program into a directory of
// its own; compile must return an empty string before run_torve can load the result. The program
// below serves the table of lookup cases, while the later tests carry their own. Key sequences
// normally end in q, bound to a command that exits with status 0.
const char* kKeys = R"(
universal keys_seen
defmain
  say 'ready'
defc key_not_defined
  say 'not defined'
defc cmd_a = say 'cmd a'
defc cmd_b = say 'cmd b'
defc cmd_home = say 'home'
defc cmd_px = say 'prefix x'
defc cmd_deep = say 'deep'
defc mode_on
  t = find_index('my-mode')
  if t = 0 then
    t = insert_name('my-mode', 8)
  endif
  set_keytab_index t, key2index('b'), find_index('cmd_a')
  set_keytab_pointer find_index('mode-keys'), t
  say 'mode on'
defc mode_drop
  set_keytab_index find_index('my-mode'), key2index('b'), 0
  say 'mode dropped'
defc finish
  exit 0
defc halts
  z = 0
  x = 1 / z
defmacro inner = 'a', home
defmacro outer = f1, 'b'
defmacro broken = 'a', 'h', 'a'
defmacro itself = f8
defmacro stopped = 's', 'a'
defc stopper
  stop
  say 'not reached'
defc pauser
  x = 'kept'
  y = 'too'
  suspend
  say 'after ' || x || ' ' || y
defc resumer
  resume
  say 'resuming'
def 'a' = cmd_a
def 'b' = cmd_b
def home = cmd_home
def c_k 'x' = cmd_px
def c_k c_l 'y' = cmd_deep
def 'z' = nowhere
def f1 = inner
def f2 = outer
def f5 = mode_on
def f6 = mode_drop
def 'h' = halts
def f7 = broken
def f8 = itself
def f9 = stopped
def 's' = stopper
def 'p' = pauser
def 'r' = resumer
def 'q' = finish
)";

// keys leaves out the closing q and out leaves out the leading 'ready' line, since the loop adds
// both; what labels a failure.
struct KeyCase {
    const char* what;
    std::string keys;
    std::string out;
};

TEST(Keys, LookupThroughTheTables) {
    TempDir d;
    ASSERT_EQ("", compile(d, "keys", kKeys));
    // F5 to F9 arrive as ESC [ 15~, 17~, 18~, 19~ and 20~, F1 and F2 as ESC O P and ESC O Q. The
    // literal is split in "\x1b" "c" because c is a hex digit and would be read as part of the
    // escape. F7 replays a, h, a: the first a runs, h divides by zero and the last a is dropped,
    // so the second 'cmd a' comes from the a typed afterwards.
    const KeyCase cases[] = {
        {"bound letter and a special key", "a\x1b[H", "cmd a\nhome\n"},
        {"unbound letter types itself, unbound Alt-letter does not", "c\x1b" "c", "not defined\n"},
        {"prefix key then its key", "\x0bx", "prefix x\n"},
        {"prefix then an unbound key", "\x0bq", "not defined\n"},
        {"two prefix tables in a row", "\x0b\x0cy", "deep\n"},
        {"a name no module defines", "z", "Command nowhere not found\n"},
        {"mode table over root, and back", "b\x1b[15~b\x1b[17~b", "cmd b\nmode on\ncmd a\nmode dropped\ncmd b\n"},
        {"keyboard macro", "\x1bOP", "cmd a\nhome\n"},
        {"nested macros replay the inner one first", "\x1bOQ", "cmd a\nhome\ncmd b\n"},
        {"a halting error ends the replay", "\x1b[18~a", "cmd a\nDivide by zero\ncmd a\n"},
        {"the same error again ends it again", "\x1b[18~\x1b[18~a", "cmd a\nDivide by zero\ncmd a\nDivide by zero\ncmd a\n"},
        {"stop ends the replay", "\x1b[20~a", "cmd a\n"},
        {"keys run while a macro is suspended", "par", "cmd a\nresuming\nafter kept too\n"},
        {"a macro that invokes itself is stopped", "\x1b[19~a", "Recursion too deep\ncmd a\n"},
    };
    // A new editor process for each case keeps a mode table or macro state from reaching the next
    // one. In the case of a prefix and an unbound key, the case's own q is taken as the second key
    // of Ctrl-K, and the added q is the one that exits.
    for (const KeyCase& c : cases) {
        RunResult r = run_torve(d, {"-x", "keys.ex"}, c.keys + "q");
        EXPECT_EQ(0, r.status) << c.what << "\n" << r.err;
        EXPECT_EQ("ready\n" + c.out, r.out) << c.what;
    }
    // Input that ends without an exit: status 2 and the note.
    RunResult r = run_torve(d, {"-x", "keys.ex"}, "a");
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("ready\ncmd a\n", r.out);
    EXPECT_EQ("torve: end of input\n", r.err);
}

// Ctrl-R starts recording and Ctrl-E ends it, names the text and binds it to F3, using the name
// index that name_macro leaves in rc. Pressing F3 must then repeat 'cmd a' and 'home'.
TEST(Keys, RecordingAndReplay) {
    TempDir d;
    ASSERT_EQ("", compile(d, "rec", R"(
defmain
  say 'ready'
defc cmd_a = say 'cmd a'
defc cmd_home = say 'home'
defc rec_start
  start_kbd_macro
defc rec_end
  end_kbd_macro
  m = get_macro()
  say 'recorded ' || length(m) || ' rc ' || rc
  name_macro 'replay-me', m
  n = rc
  set_keytab_index find_index('default-keys'), key2index(f3), n
  say 'named ' || name_type(n)
defc halts
  z = 0
  x = 1 / z
defc stopper = stop
defc show
  m = get_macro()
  say 'kept ' || length(m) || ' rc ' || rc
defc finish
  exit 0
def 'a' = cmd_a
def home = cmd_home
def c_r = rec_start
def c_e = rec_end
def 'h' = halts
def 's' = stopper
def 'g' = show
def 'q' = finish
)"));
    // a and Home, then the key that ends the recording (left out of the
    // text): one byte and two bytes.
    RunResult r = run_torve(d, {"-x", "rec.ex"}, std::string("\x12" "a\x1b[H\x05\x1b[13~q"));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("ready\ncmd a\nhome\nrecorded 3 rc 0\nnamed 1280\ncmd a\nhome\n", r.out);

    // A recording ended by an error or by stop leaves out the key that ended
    // it, when get-macro comes from a later key.
    for (const char* ender : {"h", "s"}) {
        r = run_torve(d, {"-x", "rec.ex"}, std::string("\x12" "a\x1b[H") + ender + "gq");
        EXPECT_EQ(0, r.status) << r.err;
        // Searches for one line instead of comparing the whole output, because h also prints its
        // error message and s prints nothing.
        EXPECT_NE(std::string::npos, r.out.find("kept 3 rc 0\n")) << ender << "\n" << r.out;
    }

    // More than 254 bytes: refused keys are reported, get-macro gives -3023.
    std::string keys = "\x12" + std::string(260, 'x') + "\x05q";
    // x has no binding in this program, so the 260 keys run no command and just fill the recording
    // past its limit.
    r = run_torve(d, {"-x", "rec.ex"}, keys);
    EXPECT_NE(std::string::npos, r.out.find("Keyboard macro too long\n"));
    EXPECT_NE(std::string::npos, r.out.find("rc -3023\n")) << r.out;
}

TEST(Keys, NameAndBindingBuiltins) {
    TempDir d;
    ASSERT_EQ("", compile(d, "names", R"(
universal shared
defmain
  say 'find ' || (find_index('MY_CMD') = find_index('my-cmd')) || ' ' || find_index('my_proc', 16) || ' ' || rc
  a = insert_name('zz-one', 2048)
  b = insert_name('zz-two', 2048, 'text')
  say 'types ' || name_type(a) || ' ' || name_type(b) || ' [' || name_info(b) || ']'
  x = insert_name('bad', 24)
  say 'bad type ' || x || ' ' || rc
  x = insert_name('', 2048)
  say 'empty name ' || rc
  n = name_match('zz-', 1)
  while n do
    say 'match ' || name_name(n)
    n = name_match('zz-', 0)
  endwhile
  say 'end of walk ' || rc
  set_name_info a, 'later'
  set_name_help a, 123456789
  set_name_class a, -5
  say 'info ' || name_info(a) || ' ' || name_type(a) || ' ' || name_help(a) || ' ' || name_class(a)
  delete_name b
  say 'deleted ' || name_type(b) || ' [' || name_name(b) || ']'
  say 'no name ' || name_type(0) || ' ' || name_type(60000) || ' [' || name_name(0) || ']'
  root = find_index('root-keys')
  i = -1
  loop
    list_bindings i, nm, tb, root, root, find_index('my-cmd')
    if i = -1 then leave endif
    say 'bound ' || i || ' ' || name_name(nm) || ' ' || (tb = root)
  endloop
  say 'keytab ' || name_name(keytab_index(root, root, key2index('m'))) || ' ' || (keytab_index(root, root, key2index('m'), 'U') = root)
  say 'index ' || key2index('m') || ' ' || (key2index(index2key(109)) = 109) || ' ' || key2index(home) || ' ' || key2name(home)
  delete_name find_index('my-cmd')
defc vars
  shared = 'old'
  n = find_index('shared', 4)
  set_var n, 'new'
  say 'var ' || get_var(n) || ' ' || shared
  x = get_var(find_index('my-cmd'))
  say 'not reached'
defc keys_by_call
  call_key 'a'
  call_key \x0b, 'C-K'
  say 'after call-key'
  call_key 'a', 'A'
  say 'last key ' || lastkey()
defc cmd_a = say 'cmd a'
defc cmd_kx = say 'cmd kx'
defc finish
  say 'after ' || rc
  exit 0
defc my_cmd = say 'my cmd'
defproc my_proc
  return 1
def 'm', 'n' = my_cmd
def c_k 'x' = my_cmd
def c_k 'y' = cmd_kx
def 'a' = cmd_a
def 'v' = vars
def 'c' = keys_by_call
def 'q' = finish
)"));
    // defmain makes its checks before any key is read. v runs vars and c runs keys_by_call, whose
    // call_key of Ctrl-K takes the typed y as the second key; that is why 'cmd kx' comes before
    // 'after call-key'. q then exits.
    RunResult r = run_torve(d, {"-x", "names.ex"}, "vcyq");
    EXPECT_EQ(0, r.status) << r.err;
    // Attaching a text adds 1024 to a name's type: zz-two has 2048 + 1024 = 3072 from the start,
    // zz-one after set_name_info. The first 'Invalid name index' comes from deleting my-cmd, which
    // is a defined command, the second from get_var on it; that one halts vars before 'not
    // reached'.
    EXPECT_EQ(
        "find 1 0 -3022\n"
        "types 2048 3072 [text]\n"
        "bad type 0 -3015\n"
        "empty name -3015\n"
        "match zz-one\nmatch zz-two\nend of walk -3022\n"
        "info later 3072 123456789 -5\n"
        "deleted 0 []\n"
        "no name 0 0 []\n"
        "bound 11 default-keys.c-k 1\nbound 109 my-cmd 1\nbound 110 my-cmd 1\n"
        "keytab my-cmd 1\n"
        "index 109 1 268 HOME\n"
        "Invalid name index\n"
        "var new new\n"
        "Invalid name index\n"
        "cmd a\n"
        "cmd kx\n"
        "after call-key\n"
        // With a prefix text the lookup goes on in the prefix table that
        // answered last (where 'a' is unbound), and the key is `lastkey`.
        "Command key-not-defined not found\n"
        "last key a\n"
        "after \n",
        r.out);
}

}  // namespace

namespace {

// A prefix key makes one sub-table however it is written (c_x, 'C-X',
// 'c_x'); a module from an older translator that named the table as the
// key was written ("default-keys.C-X") joins the same table when loaded.
TEST(Keys, PrefixKeySpellingsShareOneTable) {
    TempDir d;
    ASSERT_EQ("", compile(d, "main", R"(
defmain
  load 'old'
  say 'ready ' || rc
defc finish = exit 0
defc key_not_defined = say 'not defined'
defc cmd_s = say 'c-x c-s'
defc cmd_f = say 'c-x c-f'
defc cmd_e = say 'c-x e'
defc cmd_o = say 'c-x o, from the old module'
def c_x c_s = cmd_s
def 'C-X' c_f = cmd_f
def 'c_x' 'e' = cmd_e
def 'q' = finish
)"));
    ASSERT_EQ("", compile(d, "old", "def 'c+x' 'o' = cmd_o\n"));
    std::string old = read_file(d.file("old.ex"));
    size_t at = old.find("default-keys.c-x");
    // Without this check a missing table name would make replace throw on npos instead of failing
    // the test with a message.
    ASSERT_NE(at, std::string::npos);
    // Both spellings have 16 characters, so the rest of the compiled module stays at the same
    // offsets.
    old.replace(at, 16, "default-keys.C-X");
    d.write("old.ex", old);
    // The keys are Ctrl-X followed by Ctrl-S, Ctrl-F, e and o, then q. The o binding comes from
    // the old module but its command is defined in main, so it answers only if both modules share
    // the table.
    RunResult r = run_torve(d, {"-x", "main.ex"}, "\x18\x13\x18\x06\x18" "e\x18oq");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("ready 0\nc-x c-s\nc-x c-f\nc-x e\nc-x o, from the old module\n", r.out);
}

}  // namespace
