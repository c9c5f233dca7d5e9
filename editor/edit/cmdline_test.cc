// The command line: typing and motion on it, its history, set-command and
// get-command, and the running of command lines, through macro programs
// compiled by trvc and run by torve; and the command line in a real terminal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

RunResult run_macro(const TempDir& d, const std::string& source, const std::string& keys = "") {
    // A compile error is returned in the result, so the caller's comparison fails and prints the
    // compiler's message.
    const std::string err = compile(d, "prog", source);
    if (!err.empty()) return RunResult{-1, err, ""};
    return run_torve(d, {"-x", "prog.ex"}, keys);
}

// A procedure that shows the command line as [text] column left-edge.
const char* kShow = R"(
defproc show(label)
  get_command t, c, l
  say '= ' || label || ' [' || t || '] ' || c || ' ' || l
)";

// Drives the editing built-ins from one macro and compares the whole transcript. The macros mark
// their output with "= ", which keeps it apart from what the screen draws; said() gives those
// lines without the mark. Columns and left edges are printed as macros count them, from 1.
TEST(CommandLine, TypingMotionAndDeletion) {
    TempDir d;
    d.write("a.txt", "text\n");
    RunResult r = run_macro(d, std::string(kShow) + R"(
defmain
  load_files 'a.txt'
  keyin 'T'
  say '= in the text: ' || command_state()
  cursor_command
  say '= on the command line: ' || command_state()
  keyin 'abc'
  command_left
  command_left
  keyin 'X'
  call show('insert')
  insert_toggle
  keyin 'YZW'
  insert_toggle
  call show('replace')
  command_rubout
  call show('rubout')
  command_delete_char
  call show('delete at the end')
  set_command 'ab', 1
  command_rubout
  call show('rubout at column 1')
  command_delete_char
  call show('delete')
  set_command 'a'\t'b', 2
  command_right
  call show('right over a tab')
  command_left
  call show('left onto the tab')
  command_right
  command_left
  command_left
  call show('left to the start')
  set_command 'a'\t'b', 5
  command_delete_char
  call show('delete inside a tab')
  set_command 'ab', 5
  keyin 'c'
  call show('typed beyond the text')
  set_command 'ab', 5
  command_rubout
  call show('rubout beyond the text')
  command_toggle
  say '= toggled back: ' || command_state()
  keyin 'U'
  cursor_data
  get_line l
  say '= text [' || l || ']'
  exit 0
)");
    // After "abc" and two steps left the cursor is on b, so X gives "aXbc". In replace mode Y and
    // Z overwrite b and c, and W, at the end, is appended. The tab after "a" covers columns 2 to
    // 8: stepping right over it ends on 9, and deleting at column 5 turns it into seven blanks and
    // takes one, leaving six. T and U come from typing in the text before and after the time on
    // the command line.
    EXPECT_EQ("in the text: 0\n"
              "on the command line: 1\n"
              "insert [aXbc] 3 1\n"
              "replace [aXYZW] 6 1\n"
              "rubout [aXYZ] 5 1\n"
              "delete at the end [aXYZ] 5 1\n"
              "rubout at column 1 [ab] 1 1\n"
              "delete [b] 1 1\n"
              "right over a tab [a\tb] 9 1\n"
              "left onto the tab [a\tb] 2 1\n"
              "left to the start [a\tb] 1 1\n"
              "delete inside a tab [a      b] 5 1\n"
              "typed beyond the text [ab  c] 6 1\n"
              "rubout beyond the text [ab] 4 1\n"
              "toggled back: 0\n"
              "text [TUtext]\n",
              said(r.out))
        << r.out << r.err;
}

// Follows the place in the history through runs, steps back and steps forward, including both
// wraps and the limit on lines.
TEST(CommandLine, HistoryAndRetrieve) {
    TempDir d;
    RunResult r = run_macro(d, std::string(kShow) + R"(
defc noop
  return 0

defmain
  retrieve_prev
  call show('empty history')
  set_command 'noop 1'
  execute
  call show('after execute')
  set_command 'noop 1'
  execute
  set_command ''
  execute
  set_command 'noop 2', 4
  execute
  retrieve_prev
  call show('prev takes the last run')
  retrieve_prev
  call show('prev')
  retrieve_prev
  call show('prev wraps')
  retrieve_next
  call show('next from the last')
  retrieve_next
  call show('next from the top')
  retrieve_next
  call show('next')
  for i = 3 to 101
    set_command 'noop ' || i
    execute
  endfor
  retrieve_next
  retrieve_next
  call show('oldest kept')
  retrieve_prev
  call show('newest')
  exit 0
)");
    // 'noop 1' twice is one line; an empty line is not kept; 101 commands
    // keep the newest 100.
    EXPECT_EQ("empty history [] 1 1\n"
              "after execute [] 1 1\n"
              "prev takes the last run [noop 2] 1 1\n"
              "prev [noop 1] 1 1\n"
              "prev wraps [noop 2] 1 1\n"
              "next from the last [] 1 1\n"
              "next from the top [noop 1] 1 1\n"
              "next [noop 2] 1 1\n"
              "oldest kept [noop 2] 1 1\n"
              "newest [noop 101] 1 1\n",
              said(r.out))
        << r.out << r.err;
}

// Checks how a line is split into name and argument, where the name is looked up and which code
// comes back in rc.
TEST(CommandLine, RunningCommandLines) {
    TempDir d;
    // The second module lies beside the main program and is not loaded by it, so "other a b" has
    // to be found as a macro file.
    ASSERT_EQ("", compile(d, "other", "defmain\n  say '= other module [' || arg(1) || ']'\n"));
    // The run procedure reads rc straight after execute, before another command can change it. The
    // key "k" answers the pause that echo causes in the last call.
    RunResult r = run_macro(d, R"(
defc hello
  say '= hello [' || arg(1) || ']'
  return 7

defc change_drive
  say '= change-drive [' || arg(1) || ']'

defproc run(line)
  set_command line
  execute
  say '= rc ' || rc

defmain
  call run('hello world  wide ')
  call run('   hello')
  call run('hello(x)')
  call run('12 hello swapped')
  call run('"hello" quoted')
  call run('c:')
  call run('d: rest')
  call run('other a b')
  call run('true')
  call run('false')
  call run('no-such-command-anywhere x')
  call run('(')
  echo 'on'
  call run('hello echoed')
  exit 0
)", "k");
    // The argument keeps its inner and trailing blanks, and neither the leading number nor the
    // quotes reach the command. "c:" arrives at change_drive whole, drive letter included. The
    // programs true and false give their exit status, 0 and 1. Both an unknown name and a line
    // that starts with no name character give -2007.
    EXPECT_EQ("hello [world  wide ]\nrc 7\n"
              "hello []\nrc 7\n"
              "hello [(x)]\nrc 7\n"
              "hello [swapped]\nrc 7\n"
              "hello [quoted]\nrc 7\n"
              "change-drive [c:]\nrc 0\n"
              "change-drive [d: rest]\nrc 0\n"
              "other module [a b]\nrc 0\n"
              "rc 0\n"
              "rc 1\n"
              "rc -2007\n"
              "rc -2007\n"
              "hello [echoed]\nrc 7\n",
              said(r.out))
        << r.out << r.err;
    // With echo on the line is shown first and a key awaited.
    const size_t shown = r.out.find("hello echoed");
    // The command itself prints "hello [echoed]", so the text without brackets can come from the
    // echoed line alone.
    ASSERT_NE(std::string::npos, shown) << r.out;
    EXPECT_LT(shown, r.out.find("Press any key to continue")) << r.out;
    // The three positions together prove the order: echoed line, pause, then the command's output.
    EXPECT_LT(r.out.find("Press any key to continue"), r.out.find("= hello [echoed]")) << r.out;
    // The failed lookups must also show a message, which the rc values above do not prove.
    EXPECT_NE(std::string::npos, r.out.find("Unknown command")) << r.out;
}

// Sets text, cursor, prompt and placement, then reads them back through all eight outputs of
// get_command.
TEST(CommandLine, SetAndGetCommand) {
    TempDir d;
    RunResult r = run_macro(d, R"(
defproc show(label)
  get_command t, c, l, p, x, y, w, a
  say '= ' || label || ' [' || t || '] ' || c || ' ' || l || ' [' || p || '] ' || x || ' ' || y || ' ' || w || ' ' || a

defmain
  set_command 'abc', 2, 1
  call show('plain')
  set_command 'abc', 0, 999
  call show('clamped')
  set_command 'q', 1, 1, 'Find: '
  call show('prompt')
  set_command 'q', 1, 1, 'pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp'
  get_command t, c, l, p, x, y, w
  say '= long prompt ' || length(p) || ' width ' || w
  set_command 'q', 1, 1, ''
  set_command 'f', 50, 1, '', 500, 3, 20, '31 7'
  call show('floating')
  set_command 'f', 1, 1, '', 10, 3, 20, ''
  get_command t, c, l, p, x, y, w, a
  say '= startup attribute ' || a
  set_command 'back', 1, 1, '', -5
  call show('normal again')
  set_command 'row', 1, 1, '', 4, 22
  call show('on the command row')
  set_command 'bad', 'x'
  say '= bad number rc ' || rc
  exit 0
)");
    // The lines are looked for one by one, so a check can stop before the colour and window where
    // these do not matter.
    const std::string s = said(r.out);
    // Column 0 and a left edge past the last column are clamped; a cursor
    // column past the field scrolls the text.
    EXPECT_NE(std::string::npos, s.find("plain [abc] 2 1 [] -1 22 42 ")) << s;
    // Left edge 999 is clamped to the last column, which puts the cursor left of the field; the
    // scrolling then brings the edge back to 1.
    EXPECT_NE(std::string::npos, s.find("clamped [abc] 1 1 [] ")) << s;
    // The six characters of the prompt come out of the field: 42 - 6 = 36.
    EXPECT_NE(std::string::npos, s.find("prompt [q] 1 1 [Find: ] -1 22 36 ")) << s;
    // The prompt is cut to 37 columns, which leaves 5 of the 42 for typing.
    EXPECT_NE(std::string::npos, s.find("long prompt 37 width 5\n")) << s;
    // x is kept inside the screen; the cursor column 49 of a 20-wide field
    // moves the left edge.
    EXPECT_NE(std::string::npos, s.find("floating [f] 50 40 [] 78 3 20 31 7\n")) << s;
    // The empty last argument clears the 31 set just before, so the startup attribute is reported.
    EXPECT_NE(std::string::npos, s.find("startup attribute 7 ")) << s;
    // The first window is window 0: no window shows the command-line buffer.
    EXPECT_NE(std::string::npos, s.find("normal again [back] 1 1 [] -1 22 42 111 0\n")) << s;
    // Row 22 is the command row itself, so width and colour are those of the normal placement
    // although x stays 4.
    EXPECT_NE(std::string::npos, s.find("on the command row [row] 1 1 [] 4 22 42 111 0\n")) << s;
    // The column 'x' is no number, so set_command fails with a message.
    EXPECT_NE(std::string::npos, r.out.find("Invalid number argument")) << r.out;
}

// ---- The command line in a real terminal ----

TEST(CommandLineTerminal, ToggleTypeExecuteAndRetrieve) {
    // The test needs tmux to provide the terminal; without it the test is skipped, not failed.
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "alpha\n");
    // A key set of its own: Esc toggles, Enter executes on the command
    // line, Up retrieves there.
    ASSERT_EQ("", compile(d, "keys", R"(
defmain
  load_files arg(1)

defc mark_it
  insert_line 'added ' || arg(1)

defc cmd_esc
  command_toggle
  message 'command line ' || command_state()
defc cmd_enter
  if command_state() then
    execute
  endif
defc cmd_up
  if command_state() then
    retrieve_prev
  else
    up
  endif
defc cmd_backspace
  if command_state() then
    command_rubout
  else
    rubout
  endif
defc cmd_quit = exit 0

def esc = cmd_esc
def enter = cmd_enter
def up = cmd_up
def backspace = cmd_backspace
def c_q = cmd_quit
)"));
    Terminal t("trvcmd");
    // The echo after the editor shows that it has ended, and the sleep keeps the session open long
    // enough to read it.
    t.start("cd " + d.path() + " && " + bin("torve") + " -x keys.ex f.txt; echo EDITOR-ENDED; sleep 30");
    // The editor runs on its own in the terminal, so each step waits for its effect on the screen
    // before the next keys are sent.
    ASSERT_TRUE(t.wait_text("alpha")) << t.screen();
    t.keys("Escape");
    ASSERT_TRUE(t.wait_text("command line 1")) << t.screen();
    // One e too many is typed and taken back, which tests the rubout through a bound key as well.
    t.keys("m a r k _ i t Space o n e e BSpace");
    ASSERT_TRUE(t.wait_text("mark_it one ")) << t.screen();
    t.keys("Enter");
    // The inserted line proves that Enter ran mark_it with the argument "one".
    ASSERT_TRUE(t.wait_text("added one")) << t.screen();
    // The command line is empty again, and Up brings the command back.
    EXPECT_EQ(std::string::npos, t.screen().find("mark_it one")) << t.screen();
    // The first retrieval after a run gives the command just executed, not the one before it.
    t.keys("Up");
    ASSERT_TRUE(t.wait_text("mark_it one")) << t.screen();
    // Found at index 0 of row 22, the command starts in the first column of the command row, with
    // no prompt before it.
    EXPECT_EQ(0u, t.row(22).find("mark_it one ")) << t.screen();
    t.keys("Escape");
    ASSERT_TRUE(t.wait_text("command line 0")) << t.screen();
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

} // namespace
