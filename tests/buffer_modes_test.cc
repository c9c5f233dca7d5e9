// Buffer variables and mode tables follow the current buffer.
#include <gtest/gtest.h>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

// Checks that a buffer variable and the mode-keys table belong to the buffer they were set in.
// defmain sets bv and installs a-mode while a.txt is current, then loads b.txt; the keys switch
// between the two and say what is in force.
TEST(BufferModes, VariablesAndModeTablesPerBuffer) {
    TempDir d;
    d.write("a.txt", "one\n");
    d.write("b.txt", "two\n");
    ASSERT_EQ("", compile(d, "modes", R"(
buffer bv = 'init'
defmain
  bv = 'first'
  load_files 'a.txt'
  say 'a: ' || bv
  bv = 'for a'
  t = insert_name('a-mode', 8)
  set_keytab_index t, key2index('m'), find_index('mode_key')
  set_keytab_pointer find_index('mode-keys'), t
  load_files 'b.txt'
  say 'b: ' || bv
  bv = 'for b'
defc to_a
  load_files 'a.txt'
  say 'in a: ' || bv
defc to_b
  load_files 'b.txt'
  say 'in b: ' || bv
defc mode_key = say 'mode key'
defc root_key = say 'root key'
defc drop_b
  load_files 'b.txt'
  delete_buffer
  load_files 'c.txt'
  say 'new buffer: ' || bv
defc finish = exit 0
def 'm' = root_key
def 'A' = to_a
def 'B' = to_b
def 'd' = drop_b
def 'q' = finish
)"));
    d.write("c.txt", "three\n");
    // A buffer made after another was deleted starts with the initial value.
    RunResult r = run_torve(d, {"-x", "modes.ex"}, "mAmBmdq");
    EXPECT_EQ(0, r.status) << r.err;
    // m says 'root key' in b.txt, which never got a mode table, and 'mode key' once A has returned
    // to a.txt.
    EXPECT_EQ("a: init\nb: init\nroot key\nin a: for a\nmode key\nin b: for b\nroot key\nnew buffer: init\n",
              r.out);
}

}  // namespace
