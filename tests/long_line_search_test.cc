// Searching from a cursor inside a line too long to be copied into the line
// buffer: plain and pattern searches both ways, repeats, replacements and
// changes give the same places and the same saved text when the line is
// read where it lies (TORVE_LONG_LINE_KB below its length) as when it is
// gathered; a 64 MB line searched and changed through the keys in a real
// terminal.
#include <gtest/gtest.h>

#include <string>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

// A line of about `bytes` bytes of tabs, two-byte and wide characters and
// words, with the needle in several forms (alone, in capitals, inside
// words) every few hundred bytes; the forms cycle from `shift`.
std::string needle_line(size_t bytes, int shift) {
    const char* forms[] = {"needle", "NEEDLE", "xneedle", "needle_", "needle!", "neeedle"};
    const std::string unit = "ab\tc\xC3\xA9 \xE6\xBC\xA2 xyz ";
    std::string s;
    for (int k = 0; s.size() < bytes; ++k) {
        s += unit + std::to_string(k) + (k % 3 ? " " : "\t");
        if (k % 23 == 0) s += forms[(k / 23 + shift) % 6] + std::string(" ");
    }
    return s;
}

} // namespace

// The same program of searches run on the line read in place and gathered:
// what each search says (rc, line, column, length) and the file saved at
// the end must agree; the places are the ones a user counts.
TEST(LongLineSearch, SearchesFromInsideALongLineFindTheSamePlaces) {
    const std::string L = needle_line(40000, 0), M = needle_line(30000, 3);
    const std::string text = "first needle\n" + L + "\nmid NEEDLE\n" + M + "\nlast needle\n";
    auto run = [&](bool in_place, std::string* saved) {
        TempDir d;
        d.write("f.txt", text);
        const std::string err = compile(d, "prog", R"(
defproc show(what)
  say '= ' || what || ' ' || rc || ' ' || .line || ' ' || .col || ' ' || match_length()

defmain
  load_files '+U:20 f.txt'
  down
  .col = 20000
  search 'needle'
  show('plain')
  repeat_search
  show('again')
  repeat_search '-'
  show('back')
  repeat_search
  show('back again')
  .col = 20000
  search 'NEEDLE', 'I'
  show('any case')
  search 'needle', 'W'
  show('word')
  repeat_search
  show('word again')
  search 'needle', '-W'
  show('word back')
  search 'needle', '>'
  show('after')
  search 'ne+dle', 'R'
  show('pattern')
  search 'ne+dle', 'R-'
  show('pattern back')
  search 'zzzz', '@'
  show('absent')
  end_line
  search 'needle'
  show('to the next lines')
  up
  .col = 100
  search 'needle', '-'
  show('back to the first line')
  .line = 4
  .col = 5000
  search 'needle'
  search_replace 'PIN'
  show('replaced')
  search_replace 'PIN', 'R'
  show('replaced, next')
  .col = 15000
  search 'needle', '-'
  search_replace 'PINE', 'R'
  show('replaced back')
  .line = 2
  .col = 25000
  search 'needle', 'I', 'Thread', n
  say '= change ' || rc || ' ' || n || ' ' || .line || ' ' || .col
  top
  down
  .col = 30
  search 'ne(e+)dle', 'R', 'n#1DLE', n
  say '= pattern change ' || rc || ' ' || n || ' ' || .line || ' ' || .col
  write_file 'f.txt'
  say '= saved ' || rc
  exit 0
)");
        EXPECT_EQ("", err);
        std::map<std::string, std::string> env{{"LC_ALL", "C.UTF-8"}};
        env["TORVE_LONG_LINE_KB"] = in_place ? "4" : "1000000";
        const RunResult r = run_torve(d, {"-x", "prog.ex"}, "", env);
        *saved = d.read("f.txt");
        return said(r.out) + (r.status == 0 ? "" : "status " + std::to_string(r.status) + r.err);
    };
    std::string a, b;
    const std::string in_place = run(true, &a), gathered = run(false, &b);
    EXPECT_EQ(in_place, gathered);
    EXPECT_TRUE(a == b);
    EXPECT_NE(std::string::npos, in_place.find("saved 0")) << in_place;
}

// 64 MB of one line in a real terminal, through the shipped keys: Ctrl-F
// to a place in the middle, Ctrl-F from there, F3 and Shift-F3, a change
// from the line's start, saved byte for byte.
TEST(LongLineSearch, SixtyFourMegabytesInATerminal) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    const size_t mb = size_t{1} << 20;
    auto line_with = [&](const std::string& n) {
        std::string s = std::string(mb, 'a') + n + std::string(31 * mb, 'a') + "MIDDLE" + std::string(mb, 'a') + n +
                        std::string(8 * mb, 'a') + n;
        return s + std::string((64 * mb + 3 * n.size()) - s.size() - 3 * 6, 'a');
    };
    TempDir d;
    d.write("f.txt", "first\n" + line_with("needle") + "\nlast needle\n");
    Terminal t("trvls");
    start_torve(t, d, "f.txt", "TORVE_CACHE_KB=65536 ");
    ASSERT_TRUE(t.wait_text("first")) << t.screen();
    // The status line shows the cursor's line and column.
    auto at = [&](int line, long long col) {
        const std::string l = "Line " + std::to_string(line) + " ", c = "Col " + std::to_string(col) + " ";
        return t.wait_until([&](const std::string& s) {
            return s.find(l) != std::string::npos && s.find(c) != std::string::npos;
        });
    };
    t.keys("C-f");
    ASSERT_TRUE(t.wait_text("Find:")) << t.screen();
    t.keys("MIDDLE Enter");
    ASSERT_TRUE(at(2, 33554439)) << t.screen();
    t.keys("C-f");
    ASSERT_TRUE(t.wait_text("Find: MIDDLE")) << t.screen();
    t.keys("needle Enter");
    ASSERT_TRUE(at(2, 34603021)) << t.screen();
    t.keys("F3");
    ASSERT_TRUE(at(2, 42991635)) << t.screen();
    t.keys("S-F3");
    ASSERT_TRUE(at(2, 34603021)) << t.screen();
    t.keys("F3 F3");
    ASSERT_TRUE(at(3, 6)) << t.screen();
    t.keys("Up");
    ASSERT_TRUE(at(2, 6)) << t.screen();
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("'change /needle/pin/' Enter");
    ASSERT_TRUE(t.wait_text("4 changed")) << t.screen();
    t.keys("C-s");
    ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
    EXPECT_TRUE(d.read("f.txt") == "first\n" + line_with("pin") + "\nlast pin\n");
}
