// Undo and redo as the editor's users meet them: keys typed at torve (the
// command loop's steps between commands and runs of typed characters) and
// macro programs compiled by trvc calling `undo`, checked on the saved file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

// A key set of its own: Ctrl-Z undoes, Ctrl-Y redoes, Ctrl-D deletes the
// line, Ctrl-S saves, Ctrl-Q quits; other characters type themselves.
const char* const kKeys = R"(
def c_z = do_undo
def c_y = do_redo
def c_d = drop_line
defc drop_line = delete_line
def c_s = save
def c_q = quit
def c_n = go_down
defc go_down = down
defc do_undo
  undo
  if rc then
    say '= undo ' || rc
  endif
defc do_redo
  undo 'R'
  if rc then
    say '= redo ' || rc
  endif
defc save
  say '= modify ' || .modify
  write_file
defc quit
  exit 0
)";

RunResult run(const TempDir& d, const std::string& main, const std::string& keys) {
    const std::string err = compile(d, "prog", main + kKeys);
    if (!err.empty()) return RunResult{-1, err, ""};
    // A cache of a few blocks, so that the history goes to the spill file.
    return run_torve(d, {"-x", "prog.ex"}, keys, {{"TORVE_CACHE_KB", "16"}});
}

TEST(UndoKeys, StepsOfTypingAndCommands) {
    const struct {
        const char* keys;
        const char* file;   // after Ctrl-S
        const char* said;
    } cases[] = {
        // Runs of word and other characters are steps of their own.
        {"abc def\x1a", "abc one two\nsecond\n", "modify 1\n"},
        {"abc def\x1a\x1a", "abcone two\nsecond\n", "modify 1\n"},
        {"abc def\x1a\x1a\x1a", "one two\nsecond\n", "modify 0\n"},
        // The cursor goes back to where the undone step began.
        {"abc def\x1a\x1a\x1aQ", "Qone two\nsecond\n", "modify 1\n"},
        {"\x0e" "xy\x1aQ", "one two\nQsecond\n", "modify 1\n"},
        // Redo step by step, and nothing left to redo.
        {"abc def\x1a\x1a\x1a\x19\x19", "abc one two\nsecond\n", "modify 1\n"},
        {"abc\x1a\x19\x19", "abcone two\nsecond\n", "redo -2034\nmodify 1\n"},
        // A new edit after an undo: the undo is history, undone in turn.
        {"abc\x1ax\x1a", "one two\nsecond\n", "modify 0\n"},
        {"abc\x1ax\x1a\x1a", "abcone two\nsecond\n", "modify 1\n"},
        // Commands: deleted lines come back, one command at a time.
        {"\x04\x04\x1a", "second\n", "modify 1\n"},
        {"\x04\x04\x1a\x1a", "one two\nsecond\n", "modify 0\n"},
        // After a save, undoing gives a modified buffer unless it is back at
        // the saved text.
        {"abc\x13\x1a", "one two\nsecond\n", "modify 1\nmodify 1\n"},
        {"abc\x13 \x1a", "abcone two\nsecond\n", "modify 1\nmodify 0\n"},
        // Nothing done yet.
        {"\x1a\x19", "one two\nsecond\n", "undo -2033\nredo -2034\nmodify 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        TempDir d;
        d.write("a.txt", "one two\nsecond\n");
        RunResult r = run(d, "defmain\n  load_files '+U a.txt'\n", std::string(c.keys) + "\x13\x11");
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ(c.said, said(r.out)) << r.out;
        EXPECT_EQ(c.file, read_file(d.file("a.txt")));
    }
}

// The built-in's letters, the step limit, undo switched off and on, and
// many steps with a cache of only a few blocks.
TEST(UndoMacros, LettersLimitsAndOff) {
    TempDir d;
    d.write("a.txt", "one\n");
    d.write("b.txt", "one\n");
    d.write("c.txt", "x\n");
    RunResult r = run(d, R"(
defmain
  load_files '+U:2 a.txt'
  insert_line 'l1'
  undo 'S'
  insert_line 'l2'
  undo 'S'
  insert_line 'l3'
  undo
  undo
  say '= limit 2: ' || rc || ' ' || .noflines
  undo
  say '= third: ' || rc || ' ' || .noflines
  write_file
  load_files 'b.txt'
  say '= off: ' || .undo_steps
  insert_line 'kept'
  undo
  say '= undo off: ' || rc || ' ' || .noflines
  .undo_steps = 5
  insert_line 'gone'
  undo
  say '= on again: ' || rc || ' ' || .noflines
  undo
  say '= older: ' || rc
  write_file
  load_files '+U:3000 c.txt'
  i = 1
  while i <= 600 do
    insert_line 'line ' || i
    undo 'S'
    i = i + 1
  endwhile
  say '= lines ' || .noflines
  i = 1
  while i <= 599 do
    undo
    i = i + 1
  endwhile
  say '= back ' || .noflines
  write_file
  undo 'X'
  exit 0
)",
                    "");
    // Any other letter is refused.
    EXPECT_NE(std::string::npos, r.out.find("Invalid argument")) << r.out;
    EXPECT_EQ("limit 2: 0 2\n"
              "third: -2033 2\n"
              "off: 0\n"
              "undo off: 0 2\n"
              "on again: 0 2\n"
              "older: -2033\n"
              "lines 601\n"
              "back 2\n",
              said(r.out));
    EXPECT_EQ("one\nl1\n", read_file(d.file("a.txt")));
    EXPECT_EQ("one\nkept\n", read_file(d.file("b.txt")));
    EXPECT_EQ("x\nline 1\n", read_file(d.file("c.txt")));
}

// Numbers past 16 bits: a step limit of 70,000 is kept as given, and a
// replaced empty line 70,000 empty lines past the last line with text (in
// record mode empty lines are entries of no bytes, found again by that
// count) is the line the undo puts back. The empty lines are made with undo
// off: recording each one counts back over all before it.
TEST(UndoMacros, CountsPastSixteenBits) {
    TempDir d;
    d.write("r.dat", "abcdefgh");
    const RunResult r = run(d, R"(
defmain
  load_files '+8 +U:70000 r.dat'
  say '= limit ' || .undo_steps
  .undo_steps = 100000
  say '= set ' || rc || ' ' || .undo_steps
  .undo_steps = 0
  i = 1
  while i <= 70000 do
    insert_line ''
    i = i + 1
  endwhile
  .undo_steps = 70000
  replace_line 'x'
  undo 'S'
  say '= lines ' || .noflines || ' ' || .line
  undo
  say '= undo ' || rc || ' ' || .line
  k = 0
  i = 1
  while i <= .noflines do
    .line = i
    get_line l
    if l <> '' then
      k = k + 1
    endif
    i = i + 1
  endwhile
  say '= with text ' || k
  exit 0
)",
                           "");
    EXPECT_EQ("limit 70000\nset 0 100000\nlines 70001 70001\nundo 0 70001\nwith text 1\n", said(r.out))
        << r.out << r.err;
}

}  // namespace

// Lines with ends of their own come back byte for byte: a join of an LF
// line with a CR LF line, Enter in a CR LF line of an LF file and deleted
// lines of mixed ends, undone (and redone) by a program, then saved; an
// empty file's size stays the 0 bytes it saves as.
TEST(UndoMacros, LineEndsComeBackExactly) {
    TempDir d;
    const std::string join = "a\nb\r\nc\n", enter = "a\nbc\r\nd\n", mixed = "a\nb\r\nc\n\r\nd\n";
    d.write("join.txt", join);
    d.write("redo.txt", join);
    d.write("enter.txt", enter);
    d.write("mixed.txt", mixed);
    d.write("empty.txt", "");
    const RunResult r = run(d, R"(
defmain
  load_files '+U join.txt'
  .line = 1
  join_line
  undo 'S'
  undo
  write_file
  load_files '+U redo.txt'
  .line = 1
  join_line
  undo 'S'
  undo
  undo 'R'
  write_file
  load_files '+U enter.txt'
  .line = 2
  .col = 2
  break_line
  undo 'S'
  undo
  write_file
  load_files '+U mixed.txt'
  .line = 2
  delete_line
  delete_line
  delete_line
  undo 'S'
  undo
  write_file
  load_files '+U empty.txt'
  say '= empty ' || .buf_size
  .line = 1
  replace_line 'xy'
  undo 'S'
  say '= typed ' || .buf_size
  undo
  say '= undone ' || .buf_size
  write_file
  exit 0
)",
                           "");
    EXPECT_EQ("empty 0\ntyped 3\nundone 0\n", said(r.out)) << r.out << r.err;
    EXPECT_EQ(join, read_file(d.file("join.txt")));
    EXPECT_EQ("ab\r\nc\n", read_file(d.file("redo.txt")));
    EXPECT_EQ(enter, read_file(d.file("enter.txt")));
    EXPECT_EQ(mixed, read_file(d.file("mixed.txt")));
    EXPECT_EQ("", read_file(d.file("empty.txt")));
}
