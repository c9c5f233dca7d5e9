// Ctrl-] (the bracket that matches the one under the cursor) and the line
// a triple click selects, through the shipped keys: each case marks where
// the cursor landed by typing there and checks the bytes Ctrl-S saved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

const std::string kEnd = "\x1b[F", kHome = "\x1b[H", kDown = "\x1b[B", kUp = "\x1b[A", kRight = "\x1b[C",
                  kLeft = "\x1b[D", kCtrlEnd = "\x1b[1;5F", kMatch = "\x1d", kSaveQuit = "\x13\x11";

std::string times(const std::string& k, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += k;
    return s;
}

// Lines of balanced brackets of every kind, none of them on its own.
std::string filler(int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i)
        s += "  f(a[" + std::to_string(i) + "], {x, (y)}) [] {} ()\n";
    return s;
}

// Ctrl-] from the place the keys reach, then "@" typed where the cursor
// is: nesting counted in both directions and for each kind, across lines,
// over text the file still holds unread (a small cache), on a line edited
// in place, and the cursor left where it was when there is no match or no
// bracket under it.
TEST(Brackets, CtrlRightBracketLandsOnTheMatch) {
    const std::string big = filler(60000);  // about 2.3 MB
    const std::string longline = "x(" + std::string(1500000, 'a') + "(b)[c]" + std::string(700000, 'd') + ")y\n";
    const struct {
        const char* name;
        std::string text, keys, want;
        const char* cache_kb;
    } cases[] = {
        {"forward over nested", "a(b(c)d)e\n", kRight + kMatch, "a(b(c)d@)e\n", nullptr},
        {"back over nested", "a(b(c)d)e\n", times(kRight, 7) + kMatch, "a@(b(c)d)e\n", nullptr},
        {"inner pair", "a(b(c)d)e\n", times(kRight, 3) + kMatch, "a(b(c@)d)e\n", nullptr},
        {"square, other kinds ignored", "[ ( ] ) ]\n", kMatch, "[ ( @] ) ]\n", nullptr},
        {"braces across lines", "int f() {\n  if (x) {\n    y;\n  }\n}\nz\n", times(kRight, 8) + kMatch,
         "int f() {\n  if (x) {\n    y;\n  }\n@}\nz\n", nullptr},
        {"back across lines", "int f() {\n  if (x) {\n    y;\n  }\n}\nz\n", times(kDown, 4) + kMatch,
         "int f() @{\n  if (x) {\n    y;\n  }\n}\nz\n", nullptr},
        {"tabs before the match", "\t(\n\t\t)\n", kEnd + kLeft + kMatch, "\t(\n\t\t@)\n", nullptr},
        {"CR LF lines", "(a\r\nb)\r\n", kMatch, "(a\r\nb@)\r\n", nullptr},
        {"no match: the cursor stays", "a(b(c)d\ne\n", kRight + kMatch, "a@(b(c)d\ne\n", nullptr},
        {"no match going back", "x)\n", kRight + kMatch, "x@)\n", nullptr},
        {"not on a bracket", "ab(c)\n", kRight + kMatch, "a@b(c)\n", nullptr},
        {"past the line's end", "(a)\n", kEnd + kMatch, "(a)@\n", nullptr},
        {"over megabytes, forward", "{\n" + big + "}\n", kMatch, "{\n" + big + "@}\n", "256"},
        {"over megabytes, back", "{\n" + big + "}\n", kCtrlEnd + kHome + kMatch, "@{\n" + big + "}\n", "256"},
        {"over megabytes, none", "{\n" + big, kMatch, "@{\n" + big, "256"},
        {"a long line", longline, kRight + kMatch,
         "x(" + std::string(1500000, 'a') + "(b)[c]" + std::string(700000, 'd') + "@)y\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        d.write("f.txt", c.text);
        std::map<std::string, std::string> env;
        if (c.cache_kb) env["TORVE_CACHE_KB"] = c.cache_kb;
        RunResult r = run_torve(d, {"f.txt"}, c.keys + "@" + kSaveQuit, env);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        const std::string got = read_file(d.file("f.txt"));
        EXPECT_TRUE(got == c.want) << (got.size() < 200 ? got : "(" + std::to_string(got.size()) + " bytes, @ at " +
                                                                     std::to_string(got.find('@')) + ")");
    }
}

// find_bracket itself, from a macro program: "line pos" of the match, ''
// when there is none or the pair is one byte twice (any two bytes pair up,
// brackets or not), and a file whose line end
// is one of the pair's bytes (+F41: ")" ends each line), where that byte is
// an end and never matches.
TEST(Brackets, FindBracketFromAProgram) {
    TempDir d;
    d.write("a.txt", "f(x, [y])\n{\n  (z)\n}\n");
    d.write("b.txt", "a(b)c(d)e\n");
    ASSERT_EQ("", compile(d, "prog", R"(defmain
  load_files 'a.txt'
  say '= ' || find_bracket(2, ')', 1) || '|' || find_bracket(6, ']', 1) || '|' || find_bracket(2, '(', 1) || '|' || find_bracket(1, 'x', 1)
  .line = 4
  say '= ' || find_bracket(1, '{', -1) || '|' || find_bracket(9, '(', -1)
  .line = 3
  say '= ' || find_bracket(5, '(', -1) || '|' || find_bracket(3, ')', 1) || '|' || find_bracket(3, '(', -1)
  load_files '+F41 b.txt'
  say '= ' || .noflines || ' ' || find_bracket(2, ')', 1) || '|'
  exit 0
)"));
    RunResult r = run_torve(d, {"-x", "prog.ex"}, "");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("1 9|1 8||1 3\n2 1|\n3 3|3 5|\n3 |\n", said(r.out));
}

// The same in a real terminal: the status line shows the match's line and
// column, and the messages for no match (megabytes walked) and no bracket.
TEST(BracketsTerminal, MatchAndMessages) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.c", "int main() {\n  return g(1, (2));\n}\n(\n" + filler(200000));
    Terminal t("trvbrackets");
    start_torve(t, d, "f.c");
    ASSERT_TRUE(t.wait_text("int main")) << t.screen();
    t.keys("End Left C-]");
    ASSERT_TRUE(t.wait_text("Line 3      Col 1 ")) << t.screen();
    t.keys("C-]");
    ASSERT_TRUE(t.wait_text("Line 1      Col 12 ")) << t.screen();
    t.keys("Down End Left Left C-]");
    ASSERT_TRUE(t.wait_text("Line 2      Col 11 ")) << t.screen();
    t.keys("Left C-]");
    ASSERT_TRUE(t.wait_text("Not on a bracket")) << t.screen();
    t.keys("Down Down Home C-]");
    ASSERT_TRUE(t.wait_text("No matching bracket")) << t.screen();
    EXPECT_TRUE(t.wait_text("Line 4      Col 1 ")) << t.screen();
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

// A mouse press and release at a cell (1-based column and row) as the
// terminal reports them.
std::string click(int x, int y) {
    const std::string at = std::to_string(x) + ";" + std::to_string(y);
    return "\x1b[<0;" + at + "M\x1b[<0;" + at + "m";
}

// A triple click selects the line with its end: Ctrl-X takes the line out
// whole, Ctrl-V puts it back as a line above the cursor line, Shift-Down
// grows the selection by a line, and typing replaces the lines selected.
// Every step is checked by the bytes Ctrl-S saves.
TEST(BracketsTerminal, TripleClickSelectsTheLine) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "alpha\nbravo\ncharlie\ndelta");
    Terminal t("trvtriple");
    start_torve(t, d, "f.txt");
    ASSERT_TRUE(t.wait_text("charlie")) << t.screen();
    // Ctrl-Home first: the view shows the file from its first line.
    auto triple = [&](int row) {
        t.keys("C-Home");
        if (!t.wait_text("Line 1      Col 1 ")) return false;
        const std::string before = t.screen(true);
        const std::string c = click(3, row + 1);
        t.keys("-l '" + c + c + c + "'");
        return t.wait_until([&](const std::string& s) { return s != before; }, true);
    };
    auto saved = [&](const std::string& want) {
        t.keys("C-s");
        return t.wait_until([&](const std::string&) { return read_file(d.file("f.txt")) == want; });
    };
    const struct {
        const char* name;
        int row;           // the screen row of the line clicked (the title is row 0)
        const char* then;  // keys after the triple click
        const char* want;
    } steps[] = {
        {"cut", 2, "C-x", "alpha\ncharlie\ndelta"},
        {"pasted above the last line", 0, "C-End C-v", "alpha\ncharlie\nbravo\ndelta"},
        {"cut two lines", 1, "S-Down C-x", "bravo\ndelta"},
        {"pasted at the top", 0, "C-Home C-v", "alpha\ncharlie\nbravo\ndelta"},
        {"typed over", 3, "Z", "alpha\ncharlie\nZdelta"},
        {"the last line, without an end", 3, "C-x C-Home C-v", "Zdelta\nalpha\ncharlie"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.row > 0) { ASSERT_TRUE(triple(s.row)) << t.screen(); }
        t.keys(s.then);
        ASSERT_TRUE(saved(s.want)) << t.screen() << read_file(d.file("f.txt"));
    }
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

}  // namespace
