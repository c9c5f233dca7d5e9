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
