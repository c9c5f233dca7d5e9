// Editing inside a line too long to be copied into the line buffer: the
// shipped keys and macro programs give the same text and the same answers
// on a line edited in place (TORVE_LONG_LINE_KB below its length) as on the
// same line in the line buffer; the saved bytes differ from the file only
// where it was edited; a 64 MB line in a small cache and in a real
// terminal; a line past 2^31 columns.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

const std::string kEnd = "\x1b[F", kHome = "\x1b[H", kUp = "\x1b[A", kDown = "\x1b[B", kLeft = "\x1b[D",
                  kRight = "\x1b[C", kBack = "\x7f", kDel = "\x1b[3~", kEnter = "\r", kUndo = "\x1a",
                  kInsert = "\x1b[2~", kWordRight = "\x1b[1;5C", kWordLeft = "\x1b[1;5D", kSaveQuit = "\x13\x11";

std::string times(const std::string& k, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += k;
    return s;
}

// A line of about `bytes` bytes: tabs, two-byte and wide characters, and
// plain text, starting with "ab\tc" and ending with "END-MARK".
std::string mixed_line(size_t bytes) {
    const std::string unit = "ab\tc\xC3\xA9 \xE6\xBC\xA2 xyz ";
    std::string s;
    for (int k = 0; s.size() < bytes; ++k) s += unit + std::to_string(k) + (k % 3 ? "" : "\t");
    return s + "END-MARK";
}

// The file after the keys, lines over long_kb KB edited in place.
// With long_kb "" the threshold is the editor's own.
std::string edited(const std::string& text, const std::string& keys, const std::string& long_kb,
                   const std::string& cache_kb = "") {
    TempDir d;
    d.write("f.txt", text);
    std::map<std::string, std::string> env{{"LC_ALL", "C.UTF-8"}};
    if (!long_kb.empty()) env["TORVE_LONG_LINE_KB"] = long_kb;
    if (!cache_kb.empty()) env["TORVE_CACHE_KB"] = cache_kb;
    const RunResult r = run_torve(d, {"f.txt"}, keys + kSaveQuit, env);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    return d.read("f.txt");
}

} // namespace

// Each key sequence on a 40 KB line both ways; where the result is plain to
// say, the bytes it must be.
TEST(LongLineEdit, KeysGiveTheSameTextInPlaceAsInTheLineBuffer) {
    const std::string L = mixed_line(40000);
    const std::string text = "first\n" + L + "\nlast\n";
    const size_t n = L.size();
    const struct {
        const char* name;
        std::string keys;
        std::string want;  // "" when only the two ways are compared
    } cases[] = {
        {"type at the end", kDown + kEnd + "Q", "first\n" + L + "Q\nlast\n"},
        {"backspace inside", kDown + kEnd + times(kLeft, 3) + kBack, "first\n" + L.substr(0, n - 4) + "ARK\nlast\n"},
        {"delete after a tab", kDown + kHome + times(kRight, 3) + kDel, "first\n" + L.substr(0, 3) + L.substr(4) + "\nlast\n"},
        {"delete a two-byte character", kDown + kHome + times(kRight, 4) + kDel,
         "first\n" + L.substr(0, 4) + L.substr(6) + "\nlast\n"},
        {"steps over a wide character", kDown + kHome + times(kRight, 7) + "W", ""},
        {"enter near the start", kDown + kHome + times(kRight, 2) + kEnter + "N",
         "first\nab\nN" + L.substr(2) + "\nlast\n"},
        {"enter near the end", kDown + kEnd + times(kLeft, 2) + kEnter, "first\n" + L.substr(0, n - 2) + "\nRK\nlast\n"},
        {"delete at a line end joins the long line", kEnd + kDel, "first" + L + "\nlast\n"},
        {"delete at the long line's end joins the next", kDown + kEnd + kDel, "first\n" + L + "last\n"},
        {"backspace at its start joins it to the line before", kDown + kHome + kBack, ""},
        {"typing is undone", kDown + kEnd + "QR" + kUndo + kUndo, text},
        {"enter is undone", kDown + kHome + times(kRight, 5) + kEnter + kUndo, text},
        {"a join is undone", kDown + kEnd + kDel + kUndo, text},
        {"replace mode takes one character's place", kInsert + kDown + kHome + times(kRight, 4) + "ZZ", ""},
        {"up and down keep the column", kDown + kEnd + kUp + kDown + "X", "first\n" + L + "X\nlast\n"},
        {"typing beyond the end fills the gap", kDown + kEnd + kDown + kEnd + times(kRight, 3) + kUp + "G", ""},
        {"words forwards", kDown + kHome + times(kWordRight, 3) + "W", ""},
        {"words backwards from the end", kDown + kEnd + times(kWordLeft, 3) + "W", ""},
        {"left and right walk the line back and forth", kDown + kEnd + times(kLeft, 300) + times(kRight, 150) + "M", ""},
    };
    for (const auto& c : cases) {
        const std::string in_place = edited(text, c.keys, "4");
        EXPECT_EQ(in_place, edited(text, c.keys, "1000000")) << c.name;
        if (!c.want.empty()) { EXPECT_EQ(in_place, c.want) << c.name; }
    }
}

// The built-ins that read and move on the line answer the same both ways,
// and get-line still gives 255 characters with rc -2011.
TEST(LongLineEdit, MacrosSeeTheSameLineInPlaceAsInTheLineBuffer) {
    const std::string L = mixed_line(40000);
    auto run = [&](bool in_place, std::string* saved) {
        TempDir d;
        d.write("f.txt", "first\n" + L + "\nlast\n");
        const std::string err = compile(d, "prog", R"(
defmain
  load_files '+U:20 f.txt'
  down
  end_line
  say '= end ' || .col || ' len ' || line_length()
  get_line s
  say '= get-line ' || length(s) || ' ' || rc || ' ' || substr(s, 1, 4)
  left
  left
  say '= left ' || .col || ' pos ' || line_pos() || ' col ' || line_col(line_pos())
  keyin 'Q'
  rubout
  rubout
  say '= rubout ' || .col || ' [' || line_piece(line_length() - 3, 5) || ']'
  .col = 6
  keyin 'T'
  say '= in a tab ' || .col || ' [' || line_piece(1, 12) || ']'
  .col = 13
  delete_char
  say '= deleted ' || .col || ' [' || line_piece(1, 16) || ']'
  .col = 20
  break_line
  say '= broken ' || .line || ' ' || .col || ' ' || line_length()
  up
  end_line
  join_line
  say '= joined ' || .line || ' ' || .col || ' ' || line_length() || ' ' || .noflines
  .col = 100000
  keyin 'F'
  say '= far ' || .col || ' ' || line_length()
  undo
  say '= undone ' || line_length()
  write_file 'f.txt'
  say '= saved ' || rc
)");
        EXPECT_EQ("", err);
        std::map<std::string, std::string> env{{"LC_ALL", "C.UTF-8"}};
        env["TORVE_LONG_LINE_KB"] = in_place ? "4" : "1000000";
        const RunResult r = run_torve(d, {"-x", "prog.ex"}, "", env);
        *saved = d.read("f.txt");
        return said(r.out) + (r.status == 0 ? "" : "status " + std::to_string(r.status) + r.err);
    };
    std::string a, b;
    const std::string in_place = run(true, &a), buffered = run(false, &b);
    EXPECT_EQ(in_place, buffered);
    EXPECT_EQ(a, b);
    EXPECT_NE(std::string::npos, in_place.find("get-line 255 -2011 ab\tc")) << in_place;
    EXPECT_NE(std::string::npos, in_place.find("saved 0")) << in_place;
}

// 64 MB of one line in a 1 MB cache: the end, typing, a character out,
// Enter and undo, saved byte for byte.
TEST(LongLineEdit, SixtyFourMegabytesInASmallCache) {
    const std::string L(64 << 20, 'a');
    const std::string text = "first\n" + L + "\nlast\n";
    const struct {
        const char* name;
        std::string keys, want;
    } cases[] = {
        {"end, type, backspace", kDown + kEnd + "XYZ" + kLeft + kBack, "first\n" + L + "XZ\nlast\n"},
        {"enter in the middle", kDown + kHome + times(kRight, 5) + kEnter,
         "first\naaaaa\n" + L.substr(5) + "\nlast\n"},
        {"join and undo", kDown + kEnd + kDel + kUndo + kEnd + "E", "first\n" + L + "E\nlast\n"},
    };
    for (const auto& c : cases) EXPECT_TRUE(edited(text, c.keys, "", "1024") == c.want) << c.name;
}

// The same through a real terminal: what the status line and the rows show,
// and the saved bytes.
TEST(LongLineEdit, SixtyFourMegabytesInATerminal) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    const std::string L(64 << 20, 'a');
    d.write("f.txt", "first\n" + L + "\nlast\n");
    Terminal t("trvll");
    start_torve(t, d, "f.txt", "TORVE_CACHE_KB=65536 ");
    ASSERT_TRUE(t.wait_text("first")) << t.screen();
    t.keys("Down End X Y Z Left Left BSpace");
    ASSERT_TRUE(t.wait_text("Col 67108865")) << t.screen();
    EXPECT_TRUE(t.wait_until([&](const std::string&) { return t.row(2).find("aaaYZ") != std::string::npos; }))
        << t.screen();
    t.keys("Home Right Right Enter");
    ASSERT_TRUE(t.wait_text("Line 3")) << t.screen();
    EXPECT_EQ("aa", t.row(2)) << t.screen();
    t.keys("C-z");
    ASSERT_TRUE(t.wait_text("Line 2")) << t.screen();
    t.keys("F2");
    ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
    EXPECT_TRUE(d.read("f.txt") == "first\n" + L + "YZ\nlast\n");
}

// A line past 2^31 columns (2 GB of 'a', then "END"): its end column and
// length, a column past 2^31 set and converted, typing, Delete and
// Backspace there, read back, and the whole undone. (The line is read, not
// saved: the saves above take the same path, and 2 GB of disk would cost
// the suite seconds more.)
TEST(LongLineEdit, PastTwoBillionColumns) {
    TempDir d;
    const long long n = (1LL << 31) + 100;
    {
        std::FILE* f = std::fopen(d.file("big.txt").c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fputs("first\n", f);
        const std::string a(1 << 22, 'a');
        for (long long left = n; left > 0; left -= static_cast<long long>(a.size()))
            ASSERT_EQ(std::fwrite(a.data(), 1, static_cast<size_t>(std::min<long long>(left, a.size())), f),
                      static_cast<size_t>(std::min<long long>(left, a.size())));
        std::fputs("END\nlast\n", f);
        ASSERT_EQ(0, std::fclose(f));
    }
    const std::string err = compile(d, "prog", R"(
defmain
  load_files '+U:10 big.txt'
  down
  end_line
  say '= ' || .col || ' ' || line_length()
  .col = 2147483700
  say '= ' || .col || ' ' || line_pos() || ' ' || line_col(2147483750)
  keyin 'M'
  left
  left
  say '= ' || .col || ' [' || line_piece(2147483698, 5) || '] ' || line_length()
  delete_char
  say '= ' || .col || ' [' || line_piece(2147483698, 5) || '] ' || line_length()
  end_line
  rubout
  say '= ' || .col || ' [' || line_piece(line_length() - 3, 5) || ']'
  undo
  say '= ' || line_length() || ' [' || line_piece(2147483698, 5) || '] ' || .noflines
  exit 0
)");
    ASSERT_EQ("", err);
    const RunResult r = run_torve(d, {"-x", "prog.ex"}, "", {{"TORVE_CACHE_KB", "65536"}});
    EXPECT_EQ("2147483752 2147483751\n"
              "2147483700 2147483700 2147483750\n"
              "2147483699 [aaMaa] 2147483752\n"
              "2147483699 [aMaaa] 2147483751\n"
              "2147483751 [aaEN]\n"
              "2147483751 [aaaaa] 3\n",
              said(r.out))
        << "status " << r.status << "\n" << r.out << r.err;
}
