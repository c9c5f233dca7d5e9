// Cursor motion and editing built-ins, run as macro programs compiled by
// trvc and run by torve on files written into a temporary directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

// Compiles `source` as prog.e and runs it with torve -x on no file.
RunResult run_macro(const TempDir& d, const std::string& source, const std::string& keys = "") {
    // A program that does not compile is reported as status -1 with the compiler's message in the
    // result, so a test that prints the result on a failed status check shows why the macro never
    // ran.
    const std::string err = compile(d, "prog", source);
    if (!err.empty()) return RunResult{-1, err, ""};
    return run_torve(d, {"-x", "prog.ex"}, keys);
}

std::string numbered_lines(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

// The tab of the first line covers columns 1 to 8, with y in column 9 and z in 10. A move to the
// left from inside the tab lands on its first column, and a move to the right from there crosses
// it whole.
TEST(Editing, ColumnsAndTabMotion) {
    TempDir d;
    d.write("a.txt", "\tyz\nab\n");
    RunResult r = run_macro(d, R"(
defmain
  load_files 'a.txt'
  .col = 4
  left
  say '= left inside a tab: ' || .col
  right
  say '= right over a tab: ' || .col
  end_line
  say '= end: ' || .col
  right
  say '= beyond: ' || .col
  left
  say '= back from beyond: ' || .col
  .col = 241
  tab
  say '= tab past the last stop: ' || .col
  .col = 1
  backtab
  say '= backtab at 0: ' || .col
  .col = 9
  backtab
  say '= backtab on a stop: ' || .col
  .col = 20
  tab
  say '= tab: ' || .col
  .col = 255
  right
  say '= right past column 255: ' || .col
  say '= I ' || text_col(\t'yz', 2, 'I') || ' T ' || text_col(\t'yz', 4, 'T') || ' P ' || text_col(\t'yz', 4, 'P') || ' L ' || text_col(\t'yz', 1)
  say '= [' || expand_tabs('a'\t'b'\t'c', 2, 12) || '] [' || expand_tabs('a'\t'b'\t'c', 2, 12, 'S') || ']'
  exit 0
)");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // For the expansion, a tab fills columns 2 to 8, b stands in 9 and the next tab fills 10 to
    // 16. Twelve columns from 2 end at 13, so seven blanks, b and four blanks come out. With 'S'
    // the first tab is kept because it lies wholly inside the piece, while the cut one still
    // becomes blanks.
    EXPECT_EQ("left inside a tab: 1\n"
              "right over a tab: 9\n"
              "end: 11\n"
              "beyond: 12\n"
              "back from beyond: 11\n"
              "tab past the last stop: 241\n"
              "backtab at 0: 1\n"
              "backtab on a stop: 1\n"
              "tab: 25\n"
              "right past column 255: 256\n"
              "I 9 T -1 P 1 L 10\n"
              "[       b    ] [\tb    ]\n",
              said(r.out));
}

// Lines longer than a value: pieces of the cursor line and its columns,
// taken from the whole line.
TEST(Editing, PiecesAndColumnsOfALongLine) {
    // The text has 913 bytes: the tab, 900 x, and 12 for " target tail". The tab takes eight
    // columns but one position, so behind it a column is its position plus 7: "target" starts at
    // position 903 and column 910.
    TempDir d;
    d.write("a.txt", "\t" + std::string(900, 'x') + " target tail\nshort\n");
    RunResult r = run_macro(d, R"(
defmain
  load_files 'a.txt'
  say '= length ' || line_length() || ' first ' || length(line_piece(1)) || ' [' || substr(line_piece(1, 3), 1, 1) || ']'
  say '= [' || line_piece(902, 7) || '] [' || line_piece(912) || '] [' || line_piece(914) || '] [' || line_piece(5, 0) || ']'
  say '= longest ' || length(line_piece(600, 300))
  .col = 910
  say '= pos ' || line_pos() || ' ' || line_pos(909) || ' ' || line_pos(3) || ' ' || line_pos(921) || ' ' || line_pos(925)
  say '= col ' || line_col(903) || ' ' || line_col(1) || ' ' || line_col(2) || ' ' || line_col(914)
  down
  say '= next line [' || line_piece(1) || '] ' || line_pos(3)
  top
  say '= top [' || line_piece(1) || '] ' || line_pos(4)
  exit 0
)");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // The pieces stop at 255 characters although the line is longer, while positions and columns
    // are not held to that limit. Counting goes on past the end of the text: column 921 is
    // position 914, just behind the last character, and column 925 is position 918. On the empty
    // top line a column equals its position.
    EXPECT_EQ("length 913 first 255 [\t]\n"
              "[ target] [il] [] []\n"
              "longest 255\n"
              "pos 903 902 1 914 918\n"
              "col 910 1 9 921\n"
              "next line [short] 3\n"
              "top [] 4\n",
              said(r.out));
}

TEST(Editing, TabAndMarginTexts) {
    // The wanted text is the return code followed by the property as read back. A step fills the
    // range between the two numbers before it, so "5 60 +5" runs from 5 to 60, and a number after
    // the step adds a further stop. "+8" alone starts at 1 and ends at 233, the thirtieth stop.
    // For margins, the right one defaults to 254 and the paragraph one to the left; "5 6" is
    // refused and "5 7" is accepted. A refused text leaves the old setting in force.
    const struct { const char* prop; const char* text; const char* want; } cases[] = {
        {"tabs", "1 200 +8", "0 1 9 17 25 33 41 49 57 65 73 81 89 97 105 113 121 129 137 145 153 161 169 177 185 193"},
        {"tabs", "+8", "0 1 9 17 25 33 41 49 57 65 73 81 89 97 105 113 121 129 137 145 153 161 169 177 185 193 201 209 217 225 233"},
        {"tabs", "5 60 +5", "0 5 10 15 20 25 30 35 40 45 50 55 60"},
        {"tabs", "5 60 +5 70", "0 5 10 15 20 25 30 35 40 45 50 55 60 70"},
        {"tabs", "10 5", "-2006 1 4"},
        {"tabs", "3 x", "-2006 1 4"},
        {"tabs", "0", "-2006 1 4"},
        {"tabs", "255", "-2006 1 4"},
        {"tabs", "4 +0", "-2006 1 4"},
        {"margins", "5", "0 5 254 5"},
        {"margins", "5 6", "-2005 1 254 1"},
        {"margins", "5 7", "0 5 7 5"},
        {"margins", "2 70 9", "0 2 70 9"},
        {"margins", "a", "-2005 1 254 1"},
    };
    TempDir d;
    // All the cases go into one macro, which costs a single compile and run. The output then has
    // one line for each case, in table order.
    std::string src = "defmain\n  load_files 'a.txt'\n";
    for (const auto& c : cases) {
        // Each case starts from known settings.
        src += "  .tabs = '1 4'\n  .margins = '1 254 1'\n";
        // The code is cleared before the assignment, so that a refusal in an earlier case cannot
        // show up as the result of this one.
        src += std::string("  rc = 0\n  ." + std::string(c.prop) + " = '") + c.text + "'\n";
        src += std::string("  say '= ' || rc || ' ' || .") + c.prop + "\n";
    }
    src += "  exit 0\n";
    RunResult r = run_macro(d, src);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    std::string want;
    // The wanted lines are joined in the same order as the macro prints them. Adding a case to the
    // table therefore needs no change elsewhere.
    for (const auto& c : cases) want += std::string(c.want) + "\n";
    EXPECT_EQ(want, said(r.out));
}

TEST(Editing, VerticalMotionAndScrolling) {
    TempDir d;
    d.write("a.txt", "\tyz\nshort\n" + numbered_lines(48));
    RunResult r = run_macro(d, R"(
defmain
  load_files 'a.txt'
  .window_height = 20
  .line = 5
  up 1000
  say '= up 1000: ' || rc || ' line ' || .line || ' row ' || .cursor_y
  up
  say '= up on the top line: ' || rc || ' line ' || .line
  bottom
  say '= bottom: line ' || .line || ' row ' || .cursor_y || ' col ' || .col
  down
  say '= down at the end: ' || rc || ' line ' || .line
  top
  down 1
  down 100, -1
  say '= stop at a text column: ' || rc || ' line ' || .line
  down 100, 7
  say '= stop at a length: ' || rc || ' line ' || .line
  down 1000, 200
  say '= no line passes: ' || rc || ' line ' || .line
  up 1000, -200
  say '= up to a line with text: ' || rc || ' line ' || .line
  x = scroll_style('S 2')
  top
  down 18
  down
  say '= style S: line ' || .line || ' row ' || .cursor_y
  x = scroll_style('C 2')
  top
  down 18
  down
  say '= style C: line ' || .line || ' row ' || .cursor_y || ' ' || scroll_style()
  x = scroll_style('X')
  say '= bad style: ' || rc || ' ' || scroll_style()
  x = scroll_style('S -4')
  say '= negative margin: ' || scroll_style()
  top
  page_down
  say '= page down: line ' || .line || ' rc ' || rc
  page_down
  page_down
  say '= page down at the end: line ' || .line || ' row ' || .cursor_y || ' rc ' || rc
  page_up
  page_up
  page_up
  say '= page up to the top: line ' || .line || ' row ' || .cursor_y || ' rc ' || rc
  .line = 30
  p = point()
  .line = 3
  goto_point p
  say '= goto point: line ' || .line || ' ' || point('L')
  goto_point 3
  say '= point inside a line: ' || rc
  set_scroll_pos 300, 15
  say '= scroll pos: edge ' || .left_edge || ' col ' || .col || ' row ' || .cursor_y
  exit 0
)");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("up 1000: -2025 line 0 row -1\n"
              "up on the top line: -2025 line 0\n"
              "bottom: line 50 row 10 col 8\n"
              "down at the end: -2024 line 50\n"
              "stop at a text column: 0 line 2\n"
              "stop at a length: 0 line 12\n"
              "no line passes: -2024 line 50\n"
              "up to a line with text: 0 line 50\n"
              "style S: line 19 row 17\n"
              "style C: line 19 row 10 C 2\n"
              "bad style: -3030 C 2\n"
              "negative margin: S 0\n"
              "page down: line 19 rc 0\n"
              "page down at the end: line 50 row 12 rc -2024\n"
              "page up to the top: line 1 row 0 rc -2025\n"
              "goto point: line 30 30\n"
              "point inside a line: -2026\n"
              "scroll pos: edge 300 col 301 row 15\n",
              said(r.out));
}

TEST(Editing, CharactersAndLines) {
    TempDir d;
    // The tab after "ab" covers columns 3 to 8. Deleting at column 5 first turns it into six
    // blanks and then removes one, which leaves five between "ab" and "cd". A rubout from column 9
    // of x, tab, y instead takes the whole tab and leaves the cursor in column 2.
    d.write("a.txt", "ab\tcd\nsecond\nthird\n");
    RunResult r = run_macro(d, R"(
defmain
  load_files 'a.txt'
  .col = 5
  delete_char
  get_line l
  say '= delete in a tab: [' || l || '] ' || text_col(l, 9, 'P')
  .col = 1
  delete_char
  .col = 30
  delete_char
  get_line l
  say '= delete at 0 and beyond: [' || l || ']'
  replace_line 'x'\t'y'
  .col = 9
  rubout
  get_line l
  say '= rubout after a tab: [' || l || '] col ' || .col
  .col = 20
  rubout
  say '= rubout beyond: col ' || .col
  .col = 1
  rubout
  say '= rubout at 0: col ' || .col
  say '= modify ' || .modify || ' text ' || get_text(5, 0)
  insert_line 'new'
  say '= insert line: line ' || .line || ' col ' || .col || ' row ' || .cursor_y
  bottom
  delete_line
  say '= delete the last line: ' || rc || ' line ' || .line
  top
  delete_line
  say '= delete on the top line: ' || rc || ' line ' || .line
  .line = 1
  .col = 2
  say '= text at the cursor: [' || get_text(3) || ']'
  write_file
  say '= saved ' || rc
  x = replace_text('a')
  exit 0
)");
    EXPECT_EQ("delete in a tab: [ab     cd] 9\n"
              "delete at 0 and beyond: [b     cd]\n"
              "rubout after a tab: [xy] col 2\n"
              "rubout beyond: col 19\n"
              "rubout at 0: col 1\n"
              "modify 1 text xy\n"
              "insert line: line 2 col 4 row 1\n"
              "delete the last line: -2024 line 3\n"
              "delete on the top line: 0 line 0\n"
              "text at the cursor: [y\n"
              "saved 0\n",
              said(r.out));
    // get-text counts the line ends.
    EXPECT_NE(std::string::npos, r.out.find("text xy\nse\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("cursor: [y\nn]\n")) << r.out;
    // Written before the macro stops, the file shows the net result: the first line rubbed down to
    // "xy", the inserted line, and "third" gone.
    EXPECT_EQ("xy\nnew\nsecond\n", read_file(d.file("a.txt")));
    // replace-text is not available and stops the macro.
    EXPECT_NE(std::string::npos, r.out.find("Illegal opcode")) << r.out;
}

TEST(Editing, TypingInsertReplaceAndUndo) {
    TempDir d;
    // A line longer than any margin: typing goes in where it stands.
    d.write("a.txt", std::string(1000, 'a') + "\nshort\n\tx\nkeep\n");
    // Typing beyond the text fills the gap first. "short" ends in column 5, so Z in column 9 needs
    // three blanks. With tabs allowed, the gap from column 10 to 19 becomes one tab up to column
    // 16 and three blanks. Typing T at column 3 inside a tab first makes it eight blanks, two of
    // which stay in front of T.
    RunResult r = run_macro(d, R"(
defmain
  load_files 'a.txt'
  .col = 10
  keyin 'B'
  get_line l
  say '= insert at the longest: ' || length(l) || ' ' || substr(l, 9, 3) || ' col ' || .col
  insert_toggle
  say '= state ' || insert_state()
  keyin 'C'
  get_line l
  say '= replace at the longest: ' || length(l) || ' ' || substr(l, 9, 3)
  insert_toggle
  down
  .col = 9
  keyin 'Z'
  get_line l
  say '= beyond the text: [' || l || '] col ' || .col
  down
  .indent_with_tabs = 1
  .col = 20
  keyin 'Q'
  get_line l
  say '= beyond with tabs: [' || l || ']'
  .col = 3
  keyin 'T'
  get_line l
  say '= inside a tab: [' || l || ']'
  down
  keyin 'xyz'
  undo
  get_line l
  say '= undo: [' || l || '] modify ' || .modify
  write_file
  undo 'Q'
  exit 0
)");
    // Nothing is cut.
    EXPECT_EQ(std::string::npos, r.out.find("Lines truncated")) << r.out;
    // The length reads 255 because a macro value holds no more of the line; the saved file shows
    // the whole of it. After the undo the modify flag remains 1, since the edits on the earlier
    // lines still stand.
    EXPECT_EQ("insert at the longest: 255 aBa col 11\n"
              "state 0\n"
              "replace at the longest: 255 aBC\n"
              "beyond the text: [short   Z] col 10\n"
              "beyond with tabs: [\tx\t   Q]\n"
              "inside a tab: [  T      x\t   Q]\n"
              "undo: [keep] modify 1\n",
              said(r.out));
    // The bad argument to the last undo ends the macro with an error, so this test looks for the
    // message and does not expect status 0.
    EXPECT_NE(std::string::npos, r.out.find("Invalid argument")) << r.out;
    EXPECT_EQ("aaaaaaaaaBC" + std::string(990, 'a') + "\nshort   Z\n  T      x\t   Q\nkeep\n",
              read_file(d.file("a.txt")));
}

TEST(Editing, WordWrap) {
    // In "word moves" the typed e lands in column 21, past the margin of 20. The word that began
    // in column 16 moves down with it, and the blank before it stays behind. A left margin of 3
    // puts two blanks before the six letters, so the cursor ends in column 9. Without a blank to
    // break at, just the typed letter moves. If the break lies behind the cursor, the cursor stays
    // on its line.
    const struct { const char* name; const char* file; const char* margins; int col; const char* keys;
                   const char* want; const char* cursor; } cases[] = {
        // The text from the word that crossed the right margin goes on.
        {"at a blank", "aaaa bbbb cccc dddd \n", "1 20 1", 21, "e", "aaaa bbbb cccc dddd \ne\n", "2 2"},
        {"word moves", "aaaa bbbb cccc ddddd\n", "1 20 1", 21, "e", "aaaa bbbb cccc \nddddde\n", "2 7"},
        {"joins the next line", "aaaa bbbb cccc dddd\nnext  \n", "1 20 1", 20, "ee",
         "aaaa bbbb cccc \nddddee next  \n", "2 7"},
        {"left margin", "aaaa bbbb cccc ddddd\n", "3 20 3", 21, "e", "aaaa bbbb cccc \n  ddddde\n", "2 9"},
        {"no blank to break at", "aaaaaaaaaaaaaaaaaaaa\n", "1 20 1", 21, "b", "aaaaaaaaaaaaaaaaaaaa\nb\n", "2 2"},
        {"cursor before the break", "aaaa bbbb cccc dddd\n", "1 20 1", 1, "XX", "XXaaaa bbbb cccc \ndddd\n", "1 3"},
    };
    // Each case has its own directory and macro run, so neither the file nor the settings of one
    // case can reach the next.
    for (const auto& c : cases) {
        TempDir d;
        d.write("a.txt", c.file);
        RunResult r = run_macro(d, std::string(R"(
defmain
  load_files 'a.txt'
  .margins = ')") + c.margins + R"('
  .word_wrap_style = 3
  .col = )" + std::to_string(c.col) + R"(
  keyin ')" + c.keys + R"('
  say '= ' || .line || ' ' || .col
  write_file '-S'
  exit 0
)");
        EXPECT_EQ(0, r.status) << c.name << r.out << r.err;
        // The cursor is compared as line and column, apart from the text, because a wrap can
        // produce the right lines and still leave the cursor in the wrong one.
        EXPECT_EQ(std::string(c.cursor) + "\n", said(r.out)) << c.name;
        EXPECT_EQ(c.want, read_file(d.file("a.txt"))) << c.name;
    }
}

TEST(Editing, OtherViewsAndTheEditedLineFollowInsertions) {
    TempDir d;
    d.write("a.txt", numbered_lines(20));
    RunResult r = run_macro(d, R"(
defmain
  load_files 'a.txt'
  .line = 10
  get_view_id first
  keyin 'Z'
  load_files '+c +v'
  get_view_id second
  top
  insert_line 'new first'
  insert_line 'new second'
  .line = 15
  delete_line
  activate_view first
  get_line l
  say '= first view: ' || .line || ' ' || l
  up
  .line = 12
  get_line l
  say '= after the write-back: ' || l
  write_file
  exit 0
)");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("first view: 12 Zline 10\nafter the write-back: Zline 10\n", said(r.out));
    // Both insertions start from the top, and the second goes below the first, so "new second"
    // comes directly before the old first line.
    EXPECT_NE(std::string::npos, read_file(d.file("a.txt")).find("new second\nline 1\n"));
}

// Keys typed at the editor with its own key set: unbound characters type
// themselves, Enter splits, Backspace joins, Ctrl-S saves, Ctrl-Q quits.
TEST(Editing, EditorKeySet) {
    TempDir d;
    d.write("f.txt", "one\ntwo\n");
    // Step by step: "Hi " goes in front of "one", End and Enter open a new line, and "new" is
    // typed there. Down and Home reach the start of "two", Backspace joins it to "new" as
    // "newtwo", and Delete takes the t, which leaves "newwo".
    const std::string keys = std::string("Hi ") + "\x1b[F" /* End */ + "\r" + "new" + "\x1b[B" /* Down */ +
                             "\x1b[H" /* Home */ + "\x7f" /* Backspace */ + "\x1b[3~" /* Delete */ +
                             "\x13" /* Ctrl-S */ + "\x11" /* Ctrl-Q */;
    RunResult r = run_torve(d, {"f.txt"}, keys);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("Hi one\nnewwo\n", read_file(d.file("f.txt")));
}

// ---- The editor in a real terminal ----

TEST(EditingTerminal, TypeMoveDeleteAndSave) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "alpha\nbeta\ngamma\n");
    Terminal t("trvedit");
    // The sleep keeps the terminal's shell alive after the editor has ended, so the marker text
    // can still be read from the screen.
    t.start("cd " + d.path() + " && " + bin("torve") + " f.txt; echo EDITOR-ENDED; sleep 30");
    // Keys are sent once the file's text is on the screen, which shows that the editor has started
    // and drawn its window.
    ASSERT_TRUE(t.wait_text("alpha")) << t.screen();
    // Type at the start, move down to the end of the next line, type there,
    // delete backwards and forwards, split a line.
    t.keys("X Y Down End");
    // The first BSpace takes the typed '!' and the second the a of "beta". On the next line Delete
    // removes the g, and Enter after Right splits "amma" into "a" and "mma".
    t.keys("'!' BSpace BSpace Down Home Delete Right Enter");
    ASSERT_TRUE(t.wait_text("Line 4")) << t.screen();
    const std::string sc = t.screen();
    EXPECT_NE(std::string::npos, sc.find("XYalpha")) << sc;
    EXPECT_NE(std::string::npos, sc.find("bet\n")) << sc;
    EXPECT_NE(std::string::npos, sc.find("a\nmma")) << sc;
    EXPECT_NE(std::string::npos, sc.find("f.txt *")) << sc;
    t.keys("F2");
    ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
    // The star behind the file name marks unsaved changes: it is there after the edits and must be
    // gone once the save is reported.
    EXPECT_EQ(std::string::npos, t.screen().find("f.txt *")) << t.screen();
    EXPECT_EQ("XYalpha\nbet\na\nmma\n", read_file(d.file("f.txt")));
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

// Undo, the command line and the search commands of the editor's key set.
TEST(EditingTerminal, UndoCommandLineAndChange) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "alpha beta\ngamma beta\ndelta\n");
    Terminal t("trvedit");
    t.start("cd " + d.path() + " && " + bin("torve") + " f.txt; echo EDITOR-ENDED; sleep 30");
    ASSERT_TRUE(t.wait_text("alpha")) << t.screen();
    t.keys("X Y");
    ASSERT_TRUE(t.wait_text("XYalpha")) << t.screen();
    // Ctrl-Z takes the typing back, and the buffer is no longer modified.
    t.keys("C-z");
    // The newline in front matters: "XYalpha beta" also contains "alpha beta", so without it the
    // wait would succeed before the undo had taken effect.
    ASSERT_TRUE(t.wait_text("\nalpha beta")) << t.screen();
    EXPECT_EQ(std::string::npos, t.screen().find("f.txt *")) << t.screen();
    // Esc alone (a key of its own, not an Alt prefix) goes to the command line.
    ASSERT_TRUE(t.escape()) << t.screen();
    // With -l, tmux sends the text as literal characters and does not look for key names in it.
    t.keys("-l 'change /beta/BETA/'");
    ASSERT_TRUE(t.wait_text("change /beta/BETA/")) << t.screen();
    t.keys("Enter");
    ASSERT_TRUE(t.wait_text("2 changed")) << t.screen();
    EXPECT_NE(std::string::npos, t.screen().find("alpha BETA\ngamma BETA\ndelta")) << t.screen();
    // The line comes back from the history.
    t.keys("Up");
    ASSERT_TRUE(t.wait_text("change /beta/BETA/")) << t.screen();
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("C-s");
    ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
    // The command was recalled but not entered again, so the file holds the result of the single
    // change, with both occurrences replaced.
    EXPECT_EQ("alpha BETA\ngamma BETA\ndelta\n", read_file(d.file("f.txt")));
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

} // namespace

// Pieces of a line far longer than a block, read from the line storage
// (the line not loaded for editing), in order and out of order, with a
// CR LF end that is never part of the text; the same once the line is
// being edited.
TEST(Editing, PiecesOfAVeryLongStoredLine) {
    TempDir d;
    std::string longl;
    // Numbers that are multiples of 7, including 0, are followed by a tab and the others by a
    // blank. The changing numbers let a piece taken from a wrong offset show up as different text.
    for (int k = 0; longl.size() < 200000; ++k) longl += std::to_string(k) + (k % 7 ? " " : "\t");
    d.write("a.txt", "first\r\n" + longl + "\r\nlast\r\n");
    std::string body = "defmain\n  load_files 'a.txt'\n  down\n  say '= ' || line_length()\n";
    std::string want = std::to_string(longl.size()) + "\n";
    // The jump from 150001 back to 77 forces a read before the last one. The positions near the
    // end ask for nine characters where four, two or none are left, so a CR counted as text would
    // appear in the piece.
    const size_t at[] = {1, 4096, 150001, 77, longl.size() - 3, longl.size() - 1, longl.size() + 1, 8191};
    for (int edited = 0; edited < 2; ++edited) {
        // Typing a character and rubbing it out brings the line into the line buffer without
        // changing its text, so the second round expects the same pieces as the first.
        if (edited) body += "  end_line\n  keyin 'Z'\n  rubout\n";  // the same text, being edited
        for (size_t a : at) {
            body += "  say '= [' || line_piece(" + std::to_string(a) + ", 9) || ']'\n";
            // Macro positions count from 1 and substr from 0, hence the a - 1. substr cuts the
            // count at the end of the string, which matches the shorter pieces wanted there.
            want += "[" + (a <= longl.size() ? longl.substr(a - 1, 9) : std::string()) + "]\n";
        }
    }
    RunResult r = run_macro(d, body + "  exit 0\n");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(want, said(r.out));
}

// A piece read after the buffer's text was given up and another file of
// the same shape read in its place comes from the new text.
TEST(Editing, PiecesAfterAnotherFileTookTheBuffer) {
    TempDir d;
    std::string a, b;
    for (int k = 0; a.size() < 200000; ++k) {
        a += std::to_string(k) + " ";
        // Numbers are padded to six digits here, as 5 becomes "000005", so the two texts differ at
        // the offset that is read.
        b += std::to_string(k + 1000000).substr(1) + " ";
    }
    // Both files must have lines of equal length. Otherwise a piece kept from the first file could
    // be told apart by size alone, and the test would not prove that the text is read afresh.
    b.resize(a.size());
    d.write("a.txt", "x\n" + a + "\n");
    d.write("b.txt", "x\n" + b + "\n");
    d.write("c.txt", "c\n");
    RunResult r = run_macro(d, "defmain\n  load_files 'c.txt'\n  load_files 'a.txt'\n  down\n  say '= [' || line_piece(150001, 9) || ']'\n"
                               "  delete_buffer\n  load_files 'b.txt'\n  down\n  say '= [' || line_piece(150001, 9) || ']'\n"
                               "  exit 0\n");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // Offset 150000 in the strings is position 150001 in the macro. The second piece must come
    // from b although view line, position and length are the same as for the first.
    EXPECT_EQ("[" + a.substr(150000, 9) + "]\n[" + b.substr(150000, 9) + "]\n", said(r.out));
}
