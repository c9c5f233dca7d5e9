// Syntax colouring seen where users meet it: the editor in a real terminal
// opens small sources of every shipped language, and the shadow-screen dump
// it writes at exit gives the colour of chosen cells.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/run_program.h"

namespace {

using torve_tests::read_file;
using torve_tests::shell_output;
using torve_tests::Terminal;
using torve_tests::TempDir;

const std::string kTorve = std::string(TORVE_BIN_DIR) + "/torve";
const std::string kTrvc = std::string(TORVE_BIN_DIR) + "/trvc";

// The window's text colour is 0x17 (white on blue); a token's colour keeps
// the blue background.
constexpr int kPlain = 7;
constexpr int kComment = 3, kKeyword = 14, kType = 11, kString = 12, kNumber = 13, kGreen = 10;

struct Dump {
    std::vector<std::string> text;   // rows as UTF-8
    std::vector<std::string> attrs;  // rows of two hex digits per cell
    // The attribute of the cell at the first (n-th) place `needle` shows on
    // screen row `row`; -1 when the text is not there.
    int attr_at(int row, const std::string& needle, int skip = 0) const {
        if (row >= static_cast<int>(text.size())) return -1;
        // Cells, not bytes: the frame rows hold multi-byte characters, the
        // text rows of these tests only ASCII.
        size_t at = text[row].find(needle);
        while (skip-- > 0 && at != std::string::npos) at = text[row].find(needle, at + 1);
        if (at == std::string::npos || row >= static_cast<int>(attrs.size())) return -1;
        // The cell: the characters before it (narrow ones in these tests).
        size_t col = 0;
        for (size_t k = 0; k < at; ++k)
            if ((static_cast<unsigned char>(text[row][k]) & 0xC0) != 0x80) ++col;
        return std::stoi(attrs[row].substr(col * 2, 2), nullptr, 16);
    }
};

Dump read_dump(const std::string& path) {
    Dump d;
    std::istringstream in(read_file(path));
    std::string first, line;
    std::getline(in, first);
    int rows = 0, cols = 0;
    std::istringstream(first) >> rows >> cols;
    for (int r = 0; r < rows && std::getline(in, line); ++r) d.text.push_back(line);
    for (int r = 0; r < rows && std::getline(in, line); ++r) d.attrs.push_back(line);
    return d;
}

bool tools_there() {
    return access(kTorve.c_str(), X_OK) == 0 && access((std::string(TORVE_BIN_DIR) + "/torve.sta").c_str(), R_OK) == 0 &&
           access((std::string(TORVE_BIN_DIR) + "/syntax/c.syn").c_str(), R_OK) == 0;
}

// The shell in the pane says this once the editor has ended.
const std::string kEnded = "EDITOR-ENDED";

// Quits with the shipped Ctrl-Q (again should the first one come before the
// editor reads keys) and reads the screen dump once the editor has ended: it
// writes the dump on its way out, so before that the file may be there but
// not whole.
Dump quit_and_read_dump(Terminal& t, const std::string& dump) {
    bool ended = false;
    for (int tries = 0; tries < 3 && !ended; ++tries) {
        t.keys("C-q");
        ended = t.wait_text(kEnded);
    }
    EXPECT_TRUE(ended) << t.screen();
    EXPECT_EQ(access(dump.c_str(), R_OK), 0) << "no screen dump\n" << t.screen();
    return read_dump(dump);
}

// Runs the editor in tmux on `args` inside `dir` (HOME and the backups in
// it too), waits for `shown`, quits with the shipped Ctrl-Q and returns the
// screen it left.
Dump run_editor(const TempDir& dir, const std::string& args, const std::string& shown, const std::string& env = "",
                const std::string& keys = "", const std::string& then_shown = "") {
    // A server of its own for every run: a killed one may linger a moment.
    static int runs = 0;
    Terminal t("trvcol" + std::to_string(++runs) + "_");
    const std::string dump = dir.file("screen.dump");
    std::remove(dump.c_str());
    t.start("cd " + dir.path() + " && env HOME=" + dir.path() + " TORVEBACKUP=" + dir.path() + "/ TORVE_SCREEN_DUMP=" +
            dump + " " + env + " " + kTorve + " " + args + "; echo " + kEnded + "; sleep 30");
    EXPECT_TRUE(t.wait_text(shown)) << t.screen();
    if (!keys.empty()) {
        t.keys(keys);
        EXPECT_TRUE(t.wait_text(then_shown)) << t.screen();
    }
    return quit_and_read_dump(t, dump);
}

struct Probe {
    int row;             // screen row (row 1 is the file's first line)
    const char* text;    // where on the row
    int fg;              // expected colour on the blue background
    int skip = 0;        // which occurrence (0 = the first)
};

struct Source {
    const char* file;
    const char* text;
    std::vector<Probe> probes;
};

// Line 1 of every source is the cursor line (its own colours); the probes
// look at the lines below it.
const Source kSources[] = {
    {"t.c",
     "int main(void) {\n"
     "  /* open\n"
     "  still */ return 42;\n"
     "#define X \"a\\\"b\" // c\n"
     "  char *s = 'x';\n"
     "  x = value2 + 0x1F; // a \"string\" in a comment\n"
     "  s = \"a /* b\";\n"
     "  u = \"h\xc3\xa9llo w\xc3\xb6rld\"; /* \xc3\xa9t\xc3\xa9 */ int z;\n",
     {{2, "/*", kComment}, {2, "open", kComment}, {3, "still", kComment}, {3, "*/", kComment},
      {3, "return", kKeyword}, {3, "42", kNumber}, {4, "#define", kGreen}, {4, "X", kGreen},
      {4, "\"a", kString}, {4, "b\"", kString}, {4, "// c", kComment}, {5, "char", kType},
      {5, "*s", kPlain}, {5, "'x'", kString}, {6, "value2", kPlain}, {6, "0x1F", kNumber},
      {6, "string", kComment}, {7, "/* b", kString}, {7, ";", kPlain},
      // A character's cells take its token's colour; columns after it stay right.
      {8, "\xc3\xa9llo", kString}, {8, "\xc3\xb6rld", kString}, {8, "rld\"", kString},
      {8, "t\xc3\xa9 */", kComment}, {8, "int z", kType}, {8, "z;", kPlain}}},
    {"t.py",
     "import os\n"
     "def f(x):\n"
     "    \"\"\"doc\n"
     "    still doc\"\"\"\n"
     "    return None  # c\n"
     "@decorator\n"
     "s = 'it\\'s' + 3.5e2\n",
     {{2, "def", kKeyword}, {2, "f(", kPlain}, {3, "doc", kString}, {4, "still", kString},
      {4, "\"\"\"", kString}, {5, "return", kKeyword}, {5, "None", kType}, {5, "# c", kComment},
      {6, "@decorator", kGreen}, {7, "'it", kString}, {7, "s'", kString}, {7, "3.5e2", kNumber}}},
    {"script",
     "#!/bin/sh\n"
     "echo \"$HOME\" 'a\n"
     "b' # x\n"
     "if [ -n $x ]; then\n"
     "a#b\n",
     {{2, "echo", kType}, {2, "\"$HOME", kString}, {2, "'a", kString}, {3, "b'", kString},
      {3, "# x", kComment}, {4, "if", kKeyword}, {4, "$x", kGreen}, {4, "then", kKeyword},
      {5, "#b", kPlain}}},
    {"Makefile",
     "CC = gcc\n"
     "all: main.o\n"
     "\t$(CC) -o x main.o # c\n"
     "ifeq ($(X),1)\n"
     "x := 1\n",
     {{2, "all:", kKeyword}, {2, "main.o", kPlain}, {3, "$(CC)", kGreen}, {3, "# c", kComment},
      {4, "ifeq", kType}, {4, "$(X)", kGreen}, {5, "x :=", kPlain}}},
    {"t.md",
     "Text\n"
     "# Heading\n"
     "Some `code` here\n"
     "```\n"
     "int x; # not a heading\n"
     "```\n"
     "- item with **bold**\n",
     {{2, "# Heading", kKeyword}, {3, "Some", kPlain}, {3, "`code`", kGreen}, {4, "```", kGreen},
      {5, "int", kGreen}, {5, "heading", kGreen}, {6, "```", kGreen}, {7, "- ", kNumber},
      {7, "**bold**", 15}, {7, "item", kPlain}}},
    {"t.json",
     "{\n"
     "  \"key\": \"value\",\n"
     "  \"n\": -1.5e3,\n"
     "  \"t\": true, \"s\": \"a\\\"b: c\"\n"
     "}\n",
     {{2, "\"key\":", kType}, {2, "\"value\"", kString}, {3, "1.5e3", kNumber}, {4, "true", kKeyword},
      {4, "\"s\":", kType}, {4, "b: c", kString}}},
    {"t.yaml",
     "# top\n"
     "name: x # c\n"
     "list:\n"
     "  - item: 'it''s'\n"
     "count: 3\n"
     "---\n"
     "url: a#b\n",
     {{2, "name:", kType}, {2, "x", kPlain}, {2, "# c", kComment}, {3, "list:", kType},
      {4, "item:", kType}, {4, "'it''s'", kString}, {4, "s'", kString}, {5, "3", kNumber},
      {6, "---", kGreen}, {7, "a#b", kPlain}}},
    {"t.diff",
     "diff --git a/x b/x\n"
     "--- a/x\n"
     "+++ b/x\n"
     "@@ -1,2 +1,2 @@\n"
     "-old\n"
     "+new\n"
     " same\n",
     {{2, "--- a/x", kKeyword}, {3, "+++ b/x", kKeyword}, {4, "@@ -1,2", kType}, {5, "-old", kString},
      {6, "+new", kGreen}, {7, "same", kPlain}}},
    {"t.e",
     "; a comment line\n"
     "defc hello\n"
     "  /* a comment /* nested */\n"
     "  */ x = 'it''s' || 42\n"
     "#define X 1\n"
     "; another comment\n"
     "  if x then say 'a;b' endif\n",
     {{2, "defc", kKeyword}, {2, "hello", kPlain}, {3, "comment", kComment}, {3, "nested */", kComment}, {4, "*/", kComment},
      {4, "'it", kString}, {4, "s'", kString}, {4, "42", kNumber}, {5, "#define X", kGreen},
      {6, "another", kComment}, {7, "if", kKeyword}, {7, "then", kKeyword}, {7, "a;b", kString},
      {7, "endif", kKeyword}}},
};

class Colouring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tools_there()) GTEST_SKIP() << "torve, torve.sta or the syntax rules not built";
    }
};

TEST_F(Colouring, EveryShippedLanguageColoursItsTokens) {
    for (const Source& s : kSources) {
        TempDir dir;
        dir.write(s.file, s.text);
        const Dump d = run_editor(dir, s.file, std::string(" ") + s.file + " ");
        ASSERT_GE(d.attrs.size(), 8u) << s.file;
        for (const Probe& p : s.probes)
            EXPECT_EQ(d.attr_at(p.row, p.text, p.skip), 0x10 | p.fg)
                << s.file << " row " << p.row << " at \"" << p.text << "\"\n" << d.text[p.row];
    }
}

// Where colours are not wanted, and with the setting off, every text cell
// keeps the window's colour.
TEST_F(Colouring, MonochromeTerminalsGetNone) {
    TempDir dir;
    dir.write("t.c", "int x;\nint y; /* c */\n");
    for (const char* env : {"NO_COLOR=1", "TERM=dumb"}) {
        const Dump d = run_editor(dir, "t.c", "t.c", env);
        ASSERT_GE(d.attrs.size(), 3u) << env;
        // The 'M' set's window colour, on every cell of the second line.
        for (int c = 0; c < 16; ++c) EXPECT_EQ(d.attrs[2].substr(c * 2, 2), d.attrs[2].substr(0, 2)) << env << " cell " << c;
    }
}

// A macro switches colouring off, and a buffer's language by name.
TEST_F(Colouring, MacrosSwitchTheLanguageAndTheSetting) {
    TempDir dir;
    dir.write("notes.txt", "first\nif x then # not python\n");
    dir.write("set.e",
              "defmain\n"
              "  load_files arg(1)\n"
              "  was = syntax()\n"
              "  call syntax('python')\n"
              "  call syntax('no such language')\n"
              "  bad = rc\n"
              "  sticky_message 'was [' || was || '] now [' || syntax() || '] rc ' || bad || ' ' || syntax_color() || '.'\n"
              "defc quit\n"
              "  exit 0\n"
              "def c_q = quit\n");
    ASSERT_EQ(shell_output(kTrvc + " -q " + dir.file("set.e") + " " + dir.file("set.ex") + " 2>&1"), "");
    const Dump d = run_editor(dir, "-x set.ex notes.txt", "now [python]");
    ASSERT_GE(d.attrs.size(), 3u);
    const std::string all = d.text[22] + d.text[23];
    EXPECT_NE(all.find("was [] now [python] rc -3015 on."), std::string::npos) << all;
    EXPECT_EQ(d.attr_at(2, "if"), 0x10 | kKeyword);
    EXPECT_EQ(d.attr_at(2, "# not"), 0x10 | kComment);
}

// The shipped command line: "set language" and "set syntax".
TEST_F(Colouring, TheSetCommandChoosesTheLanguageAndTurnsColouringOff) {
    TempDir dir;
    dir.write("notes.txt", "first\nif x: # not text\n");
    Terminal t("trvcolset");
    const std::string dump = dir.file("screen.dump");
    t.start("cd " + dir.path() + " && env HOME=" + dir.path() + " TORVEBACKUP=" + dir.path() +
            "/ TORVE_SCREEN_DUMP=" + dump + " " + kTorve + " notes.txt; echo " + kEnded + "; sleep 30");
    ASSERT_TRUE(t.wait_text("notes.txt"));
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("'set language nosuch' Enter");
    EXPECT_TRUE(t.wait_text("No colouring rules for nosuch")) << t.screen();
    t.keys("'set language python' Enter");
    // Python's comment colour (cyan, 36) on the second line.
    EXPECT_TRUE(t.wait_until([](const std::string& s) { return s.find("\x1b[36m# not text") != std::string::npos; },
                             true))
        << t.screen(true);
    t.keys("'set syntax' Enter");
    EXPECT_TRUE(t.wait_text("syntax on language python")) << t.screen();
    t.keys("'set syntax off' Enter");
    EXPECT_TRUE(t.wait_until([](const std::string& s) { return s.find("\x1b[36m# not text") == std::string::npos; },
                             true))
        << t.screen(true);
    const Dump d = quit_and_read_dump(t, dump);
    ASSERT_GE(d.attrs.size(), 3u);
    EXPECT_EQ(d.attr_at(2, "if"), d.attr_at(2, "# not"));
    EXPECT_EQ(d.attr_at(2, "# not"), d.attr_at(2, "text"));
}

// The user's rule files replace a shipped language of the same name.
TEST_F(Colouring, TheUsersRulesReplaceTheShippedOnes) {
    TempDir dir;
    shell_output("mkdir -p " + dir.file(".torve/syntax"));
    dir.write(".torve/syntax/c.syn",
              "language c\n"
              "files *.c\n"
              "color keyword lightred\n"
              "color number pinkish\n"
              "keywords keyword int\n");
    dir.write("t.c", "x\n\nint y; /* not a comment now */\n");
    // The mistake is told on the message row, once the start-up message
    // has gone with a key.
    const Dump d = run_editor(dir, "t.c", "t.c", "", "Down",
                              "Syntax file ~/.torve/syntax/c.syn line 4: unknown colour \"pinkish\"");
    ASSERT_GE(d.attrs.size(), 4u);
    EXPECT_EQ(d.attr_at(3, "int"), 0x10 | kString);  // lightred
    EXPECT_EQ(d.attr_at(3, "comment"), 0x10 | kPlain);
}

// A block comment opened on line 1 of a large file: after a jump to line
// 1,000,000 by line number that line shows inside the comment.
TEST_F(Colouring, AJumpFarIntoAFileKnowsTheCommentItIsIn) {
    TempDir dir;
    {
        std::ofstream out(dir.file("big.c"));
        out << "/* a comment that never ends\n";
        for (int i = 2; i <= 1000100; ++i) out << "int v" << i << " = 1; x = \"s\";\n";
    }
    dir.write("jump.e",
              "defmain\n"
              "  load_files arg(1)\n"
              "  .line = 1000000\n"
              "  sticky_message 'at ' || .line\n"
              "defc quit\n"
              "  exit 0\n"
              "def c_q = quit\n");
    ASSERT_EQ(shell_output(kTrvc + " -q " + dir.file("jump.e") + " " + dir.file("jump.ex") + " 2>&1"), "");
    const Dump d = run_editor(dir, "-x jump.ex big.c", "at 1000000");
    // The line itself (the cursor line) and the one above it.
    int found = 0;
    for (size_t r = 1; r + 1 < d.text.size(); ++r) {
        if (d.text[r].rfind("int v1000000 ", 0) != 0 && d.text[r].rfind("int v999999 ", 0) != 0) continue;
        ++found;
        EXPECT_EQ(d.attr_at(static_cast<int>(r), "int"), 0x10 | kComment) << d.text[r];
        EXPECT_EQ(d.attr_at(static_cast<int>(r), "\"s\""), 0x10 | kComment) << d.text[r];
    }
    EXPECT_EQ(found, 2);
}

// Farther than one drawing reads ahead (32 MB): the window is drawn at
// once with a state guessed from the lines just above, and put right while
// the editor waits for keys.
TEST_F(Colouring, AJumpPastTheReadAheadIsPutRightWhileWaiting) {
    TempDir dir;
    const std::string pad(90, 'y');
    {
        std::ofstream out(dir.file("huge.c"));
        out << "/* a comment that never ends\n";
        for (int i = 2; i <= 500000; ++i) out << "int v" << i << " = " << pad << ";\n";
    }
    dir.write("jump.e",
              "defmain\n"
              "  load_files arg(1)\n"
              "  .line = 499990\n"
              "  sticky_message 'at ' || .line\n"
              "defc quit\n"
              "  exit 0\n"
              "def c_q = quit\n");
    ASSERT_EQ(shell_output(kTrvc + " -q " + dir.file("jump.e") + " " + dir.file("jump.ex") + " 2>&1"), "");
    Terminal t("trvcolw");
    const std::string dump = dir.file("screen.dump");
    t.start("cd " + dir.path() + " && env HOME=" + dir.path() + " TORVEBACKUP=" + dir.path() +
            "/ TORVE_SCREEN_DUMP=" + dump + " " + kTorve + " -x jump.ex huge.c; echo " + kEnded + "; sleep 30");
    ASSERT_TRUE(t.wait_text("at 499990")) << t.screen();
    // Until the states are known the lines show as code: "int" in light
    // cyan (96). Then all of them take the comment's colour.
    EXPECT_TRUE(t.wait_until([](const std::string& s) { return s.find("\x1b[96m") == std::string::npos; }, true))
        << t.screen(true);
    const Dump d = quit_and_read_dump(t, dump);
    int rows = 0;
    for (size_t r = 1; r + 3 < d.text.size(); ++r)
        if (d.text[r].rfind("int v", 0) == 0) {
            ++rows;
            EXPECT_EQ(d.attr_at(static_cast<int>(r), "int"), 0x10 | kComment) << d.text[r];
        }
    EXPECT_GE(rows, 20);
}

} // namespace
