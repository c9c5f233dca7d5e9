// The search built-ins as macro programs compiled by trvc and run by torve
// on files written into a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "lib/regex/regex.h"
#include "tests/run_program.h"

using namespace torve_tests;

namespace {

RunResult run_macro(const TempDir& d, const std::string& body, const std::string& keys = "") {
    const std::string source = "defmain\n  load_files 'a.txt'\n" + body + "  exit 0\n";
    const std::string err = compile(d, "prog", source);
    if (!err.empty()) return RunResult{-1, err, ""};
    return run_torve(d, {"-x", "prog.ex"}, keys);
}

// Each case: the text of a.txt, a macro that searches, and what it says.
TEST(Search, FindsAndPlacesTheCursor) {
    const struct { const char* name; const char* file; const char* body; const char* want; } cases[] = {
        {"ignore case", "x\nsome ABC here\n",
         "  search 'abc', 'I'\n  say '= ' || rc || ' ' || .line || ' ' || .col || ' ' || match_length()\n"
         "  top\n  search 'abc', 'E@'\n  say '= ' || rc || ' ' || .line\n",
         "0 2 6 3\n-3022 0\n"},
        {"default case option", "ABC\n",
         "  x = search_case('I')\n  search 'abc'\n  say '= ' || rc || ' ' || search_case()\n"
         "  x = search_case('E')\n  top\n  search 'abc', '@'\n  say '= ' || rc || ' ' || search_case()\n"
         "  x = search_case('Q')\n  say '= ' || rc\n",
         "0 I\n-3022 E\n-2004\n"},
        {"regex or literal parentheses", "ab\na(b)\n",
         "  search 'a(b)', 'R'\n  say '= ' || .line || ' ' || match_length()\n"
         "  top\n  search 'a(b)'\n  say '= ' || .line || ' ' || match_length()\n",
         "1 2\n2 4\n"},
        {"whole words", "xyz x\n",
         "  search 'x', 'W'\n  say '= ' || rc || ' ' || .col\n"
         "  top\n  search 'y', 'W=[a-x]@'\n  say '= ' || rc\n",
         "0 5\n-3022\n"},
        {"cursor after, cursor mark", "foo bar\n",
         "  search 'bar', '>'\n  say '= ' || .col || ' ' || match_length('C')\n"
         "  top\n  search 'b\\ca', 'R'\n  say '= ' || .col || ' ' || match_length('C')\n",
         "8 3\n6 1\n"},
        {"backward and repeat", "ab\nab ab\nab\n",
         "  .line = 2\n  end_line\n  search 'ab', '-'\n  say '= ' || .line || ' ' || .col\n"
         "  repeat_search\n  say '= ' || .line || ' ' || .col\n"
         "  repeat_search\n  say '= ' || .line || ' ' || .col\n"
         "  repeat_search '@'\n  say '= ' || rc || ' ' || .line || ' ' || .col\n"
         "  repeat_search '+'\n  say '= ' || .line || ' ' || .col\n"
         "  repeat_search\n  say '= ' || .line || ' ' || .col\n",
         "2 4\n2 1\n1 1\n-3022 1 1\n2 1\n2 4\n"},
        {"tags and pos", "x: key = val\n",
         "  search '{:v} = {:v}', 'R'\n  say '= ' || .col || ' ' || match_length(0) || ' ' || match_length(1) ||"
         " ' ' || pos('S1') || ' ' || pos('') || ' ' || match_length('S')\n",
         "4 3 3 10 9 3\n"},
        {"bad options and expressions", "a\n",
         "  search 'a', 'Q'\n  say '= ' || rc\n  search '(a', 'R'\n  say '= ' || rc\n"
         "  search ''\n  say '= ' || rc\n  search 'a', 'M@'\n  say '= ' || rc\n",
         "-3030\n-2500\n0\n-2013\n"},
        {"pos and parse with R", "a\n",
         "  search 'a'\n  say '= ' || pos('a#', 'xaab', 1, 'R') || ' ' || pos('') || ' ' || pos('A', 'xa', 1, 'IR')"
         " || ' ' || pos('x', 'axb x', 1, 'W')\n"
         "  parse value 'k:=v1' with k '[=:]#', 'R' v\n  say '= ' || k || ' ' || v\n",
         "2 1 2 5\nk v1\n"},
        {"tabs: columns shown", "\tfoo\n",
         "  search 'foo'\n  say '= ' || .col\n",
         "9\n"},
    };
    for (const auto& c : cases) {
        TempDir d;
        d.write("a.txt", c.file);
        const RunResult r = run_macro(d, c.body);
        EXPECT_EQ(0, r.status) << c.name << r.out << r.err;
        EXPECT_EQ(c.want, said(r.out)) << c.name << "\n" << r.out << r.err;
    }
}

// With "M" only the shown mark is searched: its lines, and for a block
// its columns.
TEST(Search, InsideTheMark) {
    const struct { const char* name; const char* body; const char* want_said; const char* want_file; } cases[] = {
        {"line mark", "  .line = 2\n  mark_line\n  .line = 3\n  mark_line\n  top\n"
         "  search 'x.x.x', 'M'\n  say '= ' || .line || ' ' || .col\n"
         "  repeat_search\n  say '= ' || .line\n  repeat_search '@'\n  say '= ' || rc || ' ' || .line\n"
         "  bottom\n  search 'x.x.x', 'M-'\n  say '= ' || .line\n",
         "2 1\n3\n-3022 3\n3\n", nullptr},
        {"block mark", "  .col = 3\n  mark_block\n  .line = 2\n  mark_block\n  top\n"
         "  search '.x', 'M@'\n  say '= ' || rc\n  search 'x', 'M', 'y', n\n  say '= ' || n\n",
         "-3022\n2\n", "x.y.x\nx.y.x\nx.x.x\nx.x.x\n"},
        {"character mark", "  .line = 1\n  .col = 3\n  mark_char\n  .line = 2\n  .col = 3\n  mark_char\n  top\n"
         "  search 'x', 'M', 'y', n\n  say '= ' || n\n",
         "3\n", "x.y.y\ny.x.x\nx.x.x\nx.x.x\n"},  // the end column is not in the mark
    };
    for (const auto& c : cases) {
        TempDir d;
        d.write("a.txt", "x.x.x\nx.x.x\nx.x.x\nx.x.x\n");
        const RunResult r = run_macro(d, std::string(c.body) + "  write_file\n");
        EXPECT_EQ(0, r.status) << c.name << r.out << r.err;
        EXPECT_EQ(c.want_said, said(r.out)) << c.name << "\n" << r.out << r.err;
        if (!c.want_file) continue;
        std::string got = read_file(d.file("a.txt")), crlf;
        for (char ch : std::string(c.want_file)) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_TRUE(got == c.want_file || got == crlf) << c.name << ": [" << got << "]";
    }
}

// An invalid option string still sets the pattern (and resets the options),
// as a search does before it applies them.
TEST(Search, InvalidOptionsStillSetThePattern) {
    TempDir d;
    d.write("a.txt", "foo\n");
    const RunResult r = run_macro(d, "  search 'o', 'V2'\n  say '= ' || rc\n"
                                     "  save_search p, o, r\n  say '= [' || p || ']'\n"
                                     "  repeat_search\n  say '= ' || rc || ' ' || .col\n");
    EXPECT_EQ("-3030\n[o]\n0 2\n", said(r.out)) << r.out << r.err;
}

TEST(Search, NotFoundMessageUnlessQuiet) {
    TempDir d;
    d.write("a.txt", "abc\n");
    const RunResult r = run_macro(d, "  search 'zz'\n  say '= ' || rc\n  search 'zz', '@'\n  say '= ' || rc\n");
    EXPECT_EQ("-3022\n-3022\n", said(r.out));
    const size_t first = r.out.find("String not found");
    EXPECT_NE(std::string::npos, first) << r.out;
    EXPECT_EQ(first, r.out.rfind("String not found")) << r.out;
}

TEST(Search, ReplacesEveryMatch) {
    const struct { const char* name; const char* file; const char* body; const char* want_said; const char* want_file; }
        cases[] = {
            {"plain, counted", "foo boo\nx\n", "  search 'o', '', '0', n\n  say '= ' || rc || ' ' || n\n",
             "0 4\n", "f00 b00\nx\n"},
            {"tags swapped", "ab ab\n", "  search '{a}{b}', 'R', '#1#0', n\n  say '= ' || n\n", "2\n", "ba ba\n"},
            {"V1 syntax", "ab\n", "  search '{a}b', 'V1', '\\0#\\x', n\n  say '= ' || n\n", "1\n", "a#x\n"},
            {"escapes", "a.b\n", "  search '.', 'R', '#x\\t', n\n", "", "a#x\tb\n"},
            {"from the cursor on", "o\no o\n", "  .line = 2\n  search 'o', '', 'O', n\n  say '= ' || n || ' ' || .col\n",
             "2 3\n", "o\nO O\n"},
            {"backward", "aa\naa\n", "  bottom\n  end_line\n  search 'a', '-', 'bb', n\n  say '= ' || n || ' ' || .line\n",
             "4 1\n", "bbbb\nbbbb\n"},
            {"empty matches end", "ab\n", "  search 'x@', 'R', '-', n\n  say '= ' || n\n", "3\n", "-a-b-\n"},
            {"deleting matches", "aaa\n", "  search 'a', '', '', n\n  say '= ' || n\n", "3\n", "\n"},
            // An empty match with an empty replacement changes nothing: it
            // is not counted, and the matches that are not empty still are.
            {"empty for empty", "abc def\nxyz\n", "  search 'q@', 'R@', '', n\n  say '= ' || rc || ' ' || n\n",
             "-3022 0\n", "abc def\nxyz\n"},
            {"empty for empty, and real ones", "foo bar\n", "  search 'o@', 'R', '', n\n  say '= ' || rc || ' ' || n\n",
             "0 1\n", "f bar\n"},
            {"empty for empty, backward", "foo bar\n",
             "  end_line\n  search 'o@', 'R-', '', n\n  say '= ' || rc || ' ' || n\n", "0 1\n", "f bar\n"},
            {"nothing found", "abc\n", "  search 'z', '@', 'y', n\n  say '= ' || rc || ' ' || n\n", "-3022 0\n",
             "abc\n"},
        };
    for (const auto& c : cases) {
        TempDir d;
        d.write("a.txt", c.file);
        const RunResult r = run_macro(d, std::string(c.body) + "  write_file\n");
        EXPECT_EQ(0, r.status) << c.name << r.out << r.err;
        EXPECT_EQ(c.want_said, said(r.out)) << c.name << "\n" << r.out;
        std::string got = read_file(d.file("a.txt"));
        std::string crlf;
        for (char ch : std::string(c.want_file)) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_TRUE(got == c.want_file || got == crlf) << c.name << ": [" << got << "]";
    }
}

TEST(Search, ChangesGrowALineWhole) {
    TempDir d;
    d.write("a.txt", std::string(250, 'a') + "\n");
    const RunResult r = run_macro(d, "  search 'a', '', 'bb', n\n  say '= ' || n\n  write_file\n");
    // Every "a" becomes "bb": the line grows past 255 characters and stays one line.
    EXPECT_EQ("250\n", said(r.out));
    EXPECT_EQ(std::string::npos, r.out.find("Lines truncated")) << r.out;
    EXPECT_EQ(std::string(500, 'b') + "\n", read_file(d.file("a.txt")));
}

// Replacing with a confirmation per match, answered by keys.
TEST(Search, ConfirmedReplacement) {
    TempDir d;
    d.write("a.txt", "cat cat\ncat\n");
    const RunResult r = run_macro(d,
                                  "  search 'cat'\n"
                                  "  n = 0\n"
                                  "    k = getkey()\n"
                                  "    if k == 'y' then\n"
                                  "      search_replace 'dog', 'R'\n"
                                  "      n = n + 1\n"
                                  "    else\n"
                                  "      repeat_search '@'\n"
                                  "    endif\n"
                                  "    say '= ' || rc || ' ' || .line || ' ' || .col\n"
                                  "    k = getkey()\n"
                                  "    if k == 'y' then\n"
                                  "      search_replace 'dog', 'R'\n"
                                  "      n = n + 1\n"
                                  "    else\n"
                                  "      repeat_search '@'\n"
                                  "    endif\n"
                                  "    say '= ' || rc || ' ' || .line || ' ' || .col\n"
                                  "    k = getkey()\n"
                                  "    if k == 'y' then\n"
                                  "      search_replace 'dog', 'R'\n"
                                  "      n = n + 1\n"
                                  "    else\n"
                                  "      repeat_search '@'\n"
                                  "    endif\n"
                                  "    say '= ' || rc || ' ' || .line || ' ' || .col\n"
                                  "  say '= ' || n\n"
                                  "  write_file\n",
                                  "yny");
    EXPECT_EQ("0 1 5\n0 2 1\n-3022 2 1\n2\n", said(r.out)) << r.out << r.err;
    const std::string got = read_file(d.file("a.txt"));
    EXPECT_EQ(0u, got.find("dog cat")) << got;
    EXPECT_NE(std::string::npos, got.find("dog", 7)) << got;
}

TEST(Search, SaveAndRestore) {
    TempDir d;
    d.write("a.txt", "one two\ntwo one\n");
    const RunResult r = run_macro(d,
                                  "  search 'one', 'I->'\n"
                                  "  save_search p, o, w\n"
                                  "  say '= ' || p || ' ' || o || ' ' || w\n"
                                  "  search 'two', 'R'\n"
                                  "  restore_search p, o, w\n"
                                  "  bottom\n"
                                  "  end_line\n"
                                  "  repeat_search\n"
                                  "  say '= ' || .line || ' ' || .col\n");
    EXPECT_EQ("one 13 [A-Za-z0-9_$]\n2 8\n", said(r.out)) << r.out << r.err;
}

// A change over a file of many blocks: every line grows (blocks split) and
// the cache is small (blocks go to the spill file), so each replacement
// must find its line again by its kept place, not by counting from the top.
TEST(Search, ChangeEveryLineOfALargeFile) {
    TempDir d;
    std::string text, want;
    for (int i = 0; i < 60000; ++i) {
        const std::string n = std::to_string(i);
        text += n + " fox " + n + " fox\n";
        want += n + " foxes and more " + n + " foxes and more\n";
    }
    d.write("a.txt", text);
    const std::string err = compile(d, "prog",
                                    "defmain\n  load_files '+U:10 a.txt'\n"
                                    "  search 'fox', '', 'foxes and more', n\n"
                                    "  say '= ' || rc || ' ' || n || ' ' || .line\n"
                                    "  write_file 'changed.txt'\n"
                                    "  undo 'S'\n  undo\n"
                                    "  say '= ' || rc\n"
                                    "  write_file 'undone.txt'\n"
                                    "  exit 0\n");
    ASSERT_EQ("", err);
    const RunResult r = run_torve(d, {"-x", "prog.ex"}, "", {{"TORVE_CACHE_KB", "64"}});
    EXPECT_EQ("0 120000 60000\n0\n", said(r.out)) << r.out << r.err;
    EXPECT_TRUE(read_file(d.file("changed.txt")) == want);
    EXPECT_TRUE(read_file(d.file("undone.txt")) == text);
}

// A change that runs out of room partway (no spill file can be made and
// the cache is small) is taken back whole and reported; the file that is
// saved afterwards is the one that was loaded, and the cursor is where the
// change began.
TEST(Search, ChangeThatFailsPartwayIsTakenBack) {
    TempDir d;
    std::string text;
    for (int i = 0; i < 20000; ++i) text += std::to_string(100000 + i) + " fox jumps\n";
    d.write("a.txt", text);
    const std::string err = compile(d, "prog",
                                    "defmain\n  load_files '" + d.file("a.txt") + "'\n"
                                    "  .col = 40001\n"
                                    "  search 'fox', '', 'foxes and more foxes', n\n"
                                    "  say '= ' || rc || ' ' || n || ' ' || .line || ' ' || .col\n"
                                    "  k = 0\n  i = 1\n"
                                    "  while i <= 20000 do\n"
                                    "    .line = i\n    get_line l\n"
                                    "    if pos('more', l) then\n      k = k + 1\n    endif\n"
                                    "    i = i + 1\n  endwhile\n"
                                    "  say '= ' || k\n"
                                    "  exit 0\n");
    ASSERT_EQ("", err);
    // The working directory goes before the editor starts its work, and TMP
    // and TMPDIR name nothing: no spill file anywhere.
    const RunResult r = run_program("/bin/sh",
                                    {"-c", "mkdir work && cd work && rmdir ../work && exec '" + bin("torve") +
                                               "' -q -x '" + d.file("prog.ex") + "'"},
                                    {{"TORVE_CACHE_KB", "16"}, {"TMP", "/nonexistent"}, {"TMPDIR", "/nonexistent"}},
                                    "", d.path());
    const std::string s = said(r.out);
    // The cursor goes back to where the change began, columns past 32,767
    // too.
    EXPECT_EQ(0u, s.find("-3 0 1 40001\n")) << r.out << r.err;
    EXPECT_NE(std::string::npos, s.find("\n0\n")) << r.out << r.err;
    EXPECT_EQ(text, read_file(d.file("a.txt")));
}

} // namespace

namespace {

// Text of lines of any length (many longer than an entry, some empty), with
// the needle in mixed case, inside words and across the file's 4 KB
// chunks, in the words of a little alphabet that has UTF-8 in it.
std::string scan_text_fixture(bool crlf, size_t size) {
    const char* alphabet[] = {"a", "a", "b", "c", "x", " ", " ", "\t", "\xC3\xA9", "_", "E"};
    const char* needles[] = {"needle", "NEEDLE", "NeEdLe", "xneedle", "needle_", "needle!", "aaaa"};
    uint32_t seed = 12345;
    auto rnd = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    std::string t;
    while (t.size() < size) {
        const uint32_t len = rnd(5) == 0 ? 0 : rnd(4) == 0 ? 600 + rnd(3000) : rnd(120);
        std::string line;
        while (line.size() < len) {
            if (rnd(300) == 0) line += needles[rnd(7)];
            else line += alphabet[rnd(11)];
        }
        t += line + (crlf ? "\r\n" : "\n");
    }
    // Needles that run over the chunk boundaries of the file, at each byte
    // of them in turn.
    for (size_t k = 1, at; (at = k * 4096 - (k % 7)) + 8 < t.size(); ++k) t.replace(at, 6, "needle");
    return t;
}

bool word_byte(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$'; }

// The file offsets where the pattern stands inside a line's text, as a
// user would count them.
std::vector<size_t> places(const std::string& t, const std::string& pat, bool icase, bool words) {
    auto up = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; };
    std::vector<size_t> out;
    for (size_t start = 0; start < t.size();) {
        size_t end = t.find('\n', start);
        if (end == std::string::npos) end = t.size();
        size_t text_end = end > start && t[end - 1] == '\r' ? end - 1 : end;
        for (size_t a = start; a + pat.size() <= text_end; ++a) {
            bool same = true;
            for (size_t k = 0; k < pat.size() && same; ++k)
                same = icase ? up(t[a + k]) == up(pat[k]) : t[a + k] == pat[k];
            if (!same) continue;
            if (words && ((a > start && word_byte(t[a - 1])) ||
                          (a + pat.size() < text_end && word_byte(t[a + pat.size()]))))
                continue;
            out.push_back(a);
        }
        start = end + 1;
    }
    return out;
}

} // namespace

// A search for a plain text finds every place a line-by-line look finds,
// in lines of any length, with CR LF line ends, forward and back, with the
// case ignored and whole words; a regular expression of the same text (a
// search of another kind) agrees. match_length('S') is the file offset.
TEST(Search, PlainTextFoundEverywhereLongLinesAndChunkEdges) {
    const struct { const char* pattern; const char* options; bool icase, words; } searches[] = {
        {"needle", "", false, false},   {"needle", "I", true, false}, {"needle", "W", false, true},
        {"NEEDLE", "IW", true, true},   {"aaa", "", false, false},     {"e\xC3\xA9", "I", true, false},
        {"needle", "-", false, false},  {"aaa", "I-", true, false},    {"needle", "W-", false, true},
    };
    for (bool crlf : {false, true}) {
        const std::string text = scan_text_fixture(crlf, 600 * 1024);
        TempDir d;
        d.write("a.txt", text);
        for (const auto& s : searches) {
            const bool back = std::string(s.options).find('-') != std::string::npos;
            std::vector<size_t> want = places(text, s.pattern, s.icase, s.words);
            if (back) std::reverse(want.begin(), want.end());
            std::string expected;
            for (size_t w : want) expected += std::to_string(w) + "\n";
            for (const char* extra : {"", "R"}) {
                const std::string opts = std::string(s.options) + extra + "@";
                const std::string body = std::string(back ? "  bottom\n  end_line\n" : "  top\n") + "  search '" +
                                         s.pattern + "', '" + opts +
                                         "'\n  while rc == 0 do\n    say '= ' || match_length('S')\n"
                                         "    repeat_search\n  endwhile\n";
                const RunResult r = run_macro(d, body);
                EXPECT_EQ(0, r.status) << s.pattern << " " << opts << r.err;
                EXPECT_EQ(expected, said(r.out)) << s.pattern << " " << opts << (crlf ? " CR LF" : "");
            }
        }
    }
}

// The same after the text was changed (blocks made anew, written out to
// the spill file and read back under a small cache), in record mode (each
// record a line, a match never runs over into the next), and limited to a
// mark of lines.
TEST(Search, PlainTextFoundInChangedRecordAndMarkedText) {
    const std::string text = scan_text_fixture(false, 300 * 1024);
    std::string changed = text;
    for (size_t at = 0; (at = changed.find('x', at)) != std::string::npos; at += 2) changed.replace(at, 1, "xy");
    // Records of 8 bytes: the needle at every offset inside them and across them.
    std::string records;
    for (int k = 0; k < 4000; ++k) records += k % 3 ? std::string("needle..").substr(0, 8) : std::string(".needle.");
    for (int k = 0; k < 4000; k += 5) records.replace(static_cast<size_t>(k) * 8 + 5, 6, "needle");
    std::vector<size_t> in_records;
    for (size_t a = 0; (a = records.find("needle", a)) != std::string::npos; ++a)
        if (a / 8 == (a + 5) / 8) in_records.push_back(a);
    // Lines 40 to 90 of the text.
    size_t from = 0, to = 0;
    for (int line = 1, at = 0; line <= 90; ++line, at = static_cast<int>(text.find('\n', at)) + 1) {
        if (line == 40) from = static_cast<size_t>(at);
        to = text.find('\n', static_cast<size_t>(at));
    }
    std::vector<size_t> in_mark;
    for (size_t p : places(text, "needle", false, false))
        if (p >= from && p < to) in_mark.push_back(p);
    const struct {
        const char* name;
        const std::string* file;
        const char* load;
        const char* before;
        std::vector<size_t> want;
    } cases[] = {
        {"changed", &text, "a.txt", "  search 'x', '@', 'xy', n\n", places(changed, "needle", false, false)},
        {"records", &records, "+8 a.txt", "", in_records},
        {"mark", &text, "a.txt", "  .line = 40\n  mark_line\n  .line = 90\n  mark_line\n", in_mark},
    };
    for (const auto& c : cases) {
        TempDir d;
        d.write("a.txt", *c.file);
        std::string expected;
        for (size_t w : c.want) expected += std::to_string(w) + "\n";
        for (const char* extra : {"", "R"}) {
            const std::string opts = std::string(c.name) == "mark" ? std::string("M@") + extra : std::string("@") + extra;
            const std::string source = "defmain\n  load_files '" + std::string(c.load) + "'\n" + c.before +
                                       "  top\n  search 'needle', '" + opts +
                                       "'\n  while rc == 0 do\n    say '= ' || match_length('S')\n"
                                       "    repeat_search\n  endwhile\n  exit 0\n";
            ASSERT_EQ("", compile(d, "prog", source));
            const RunResult r = run_torve(d, {"-x", "prog.ex"}, "", {{"TORVE_CACHE_KB", "64"}});
            EXPECT_EQ(0, r.status) << c.name << r.err;
            EXPECT_EQ(expected, said(r.out)) << c.name << " " << opts;
        }
    }
}

// Searches over a file read lazily as records and as raw entries, where
// every record or entry is a line: every match, forwards and backwards,
// plain and as a pattern, is where the file's bytes put it, and none runs
// over a record's end or an entry's (a raw entry ends at a line end and at
// the end of each 4 KB chunk of the file, the first one a byte short).
TEST(Search, FoundInUnreadRecordsAndRawEntries) {
    std::string t;
    for (int k = 0; t.size() < 700 * 1024; ++k)
        t += "entry " + std::to_string(k) + (k % 11 ? "" : " needle") + std::string(static_cast<size_t>(k % 130), '.') + "\n";
    for (size_t k = 1, at; (at = k * 4096 - 1 - (k % 7)) + 8 < t.size(); ++k) t.replace(at, 6, "needle");
    t += "needle at the end\n";
    const std::vector<size_t> all = places(t, "needle", false, false);
    auto keep = [&](auto inside) {
        std::vector<size_t> out;
        for (size_t a : all)
            if (inside(a)) out.push_back(a);
        return out;
    };
    const struct {
        const char* name;
        const char* load;
        std::vector<size_t> want;
    } cases[] = {
        {"records of 8", "+8 a.txt", keep([](size_t a) { return a / 8 == (a + 5) / 8; })},
        {"raw", "+1 a.txt", keep([](size_t a) { return (a + 1) / 4096 == (a + 6) / 4096; })},
    };
    for (const auto& c : cases) {
        ASSERT_GT(c.want.size(), 300u) << c.name;
        ASSERT_LT(c.want.size(), all.size()) << c.name;
        TempDir d;
        d.write("a.txt", t);
        for (const char* opts : {"@", "R@", "-@", "R-@"}) {
            const bool back = opts[0] == '-' || opts[1] == '-';
            std::string expected;
            for (size_t w : c.want) expected = back ? std::to_string(w) + "\n" + expected : expected + std::to_string(w) + "\n";
            const std::string source = "defmain\n  load_files '" + std::string(c.load) + "'\n" +
                                       (back ? "  bottom\n  end_line\n" : "  top\n") + "  search 'needle', '" + opts +
                                       "'\n  while rc == 0 do\n    say '= ' || match_length('S')\n"
                                       "    repeat_search\n  endwhile\n  exit 0\n";
            ASSERT_EQ("", compile(d, "prog", source));
            const RunResult r = run_torve(d, {"-x", "prog.ex"}, "",
                                          {{"TORVE_CACHE_KB", "64"}, {"HOME", d.path()}, {"TORVEBACKUP", d.path() + "/bk/"}});
            EXPECT_EQ(0, r.status) << c.name << r.err;
            EXPECT_EQ(expected, said(r.out)) << c.name << " " << opts;
        }
    }
}

// A pattern searched for line by line over a file read lazily: matches far
// apart (in the first chunk, in lines that cross the file's 4 KB chunk
// ends, at the end of a line longer than a chunk, in the last line with or
// without its line end), with LF and CR LF ends, under a small cache. Every
// match, forwards and backwards, is where a look at the file finds it, and a change of the pattern
// saves exactly the file with those places replaced.
TEST(Search, PatternFoundInUnreadTextFarApart) {
    for (bool crlf : {false, true})
    for (bool final_end : {true, false}) {
        const std::string nl = crlf ? "\r\n" : "\n";
        std::string t = "a needle in the first line" + nl;
        int k = 0;
        auto filler = [&](size_t upto) {
            while (t.size() < upto) t += "line " + std::to_string(k++) + " of plain words, nothing here" + nl;
        };
        filler(300 * 1024);
        // A line that runs over a chunk end, the match across it.
        while (t.size() % 4096 > 4000) t += "short" + nl;
        const size_t chunk_end = (t.size() / 4096 + 1) * 4096;
        const size_t pad = chunk_end - 3 - t.size() - 9;
        t += "crossing " + std::string(pad, 'x') + "needle" + std::string(30, 'y') + nl;
        filler(t.size() + 200 * 1024);
        t += std::string(9000, 'L') + "needle" + nl;  // longer than a chunk
        filler(t.size() + 700 * 1024);
        t += "needle at the end";
        if (final_end) t += nl;
        // The places, and the text with each one changed.
        std::string expected, backwards, changed;
        size_t last = 0;
        for (size_t at = 0; (at = t.find("needle", at)) != std::string::npos; at += 6) {
            expected += std::to_string(at) + "\n";
            backwards.insert(0, std::to_string(at) + "\n");
            changed += t.substr(last, at - last) + "pin";
            last = at + 6;
        }
        changed += t.substr(last);
        ASSERT_EQ(4u, std::count(expected.begin(), expected.end(), '\n'));
        TempDir d;
        d.write("a.txt", t);
        const std::string source =
            "defmain\n  load_files 'a.txt'\n  top\n  search 'ne?dle', 'R@'\n"
            "  while rc == 0 do\n    say '= ' || match_length('S')\n    repeat_search\n  endwhile\n"
            "  bottom\n  end_line\n  search 'ne?dle', 'R-@'\n"
            "  while rc == 0 do\n    say '= ' || match_length('S')\n    repeat_search\n  endwhile\n"
            "  top\n  search 'n?edle', 'R@', 'pin', n\n  say '= changed ' || rc || ' ' || n\n"
            "  write_file 'b.txt'\n  exit 0\n";
        ASSERT_EQ("", compile(d, "prog", source));
        const RunResult r = run_torve(d, {"-x", "prog.ex"}, "", {{"TORVE_CACHE_KB", "64"}, {"HOME", d.path()},
                                                                 {"TORVEBACKUP", d.path() + "/bk/"}});
        const std::string what = std::string(crlf ? "CR LF" : "LF") + (final_end ? "" : ", no final end");
        EXPECT_EQ(0, r.status) << what << r.err;
        EXPECT_EQ(expected + backwards + "changed 0 4\n", said(r.out)) << what;
        EXPECT_TRUE(d.read("b.txt") == changed) << what;
    }
}

// A change of every match in a file read lazily, the matches many and
// close (each chunk of the file is cut out of its extent by one and read
// through the walk's read-ahead), some across the file's 4 KB chunk ends,
// several on a line longer than a chunk, one on the last line with or
// without its line end; LF and CR LF, a small cache. The saved file is the
// text with every match changed, undoing the change and redoing it save
// the text before and after it exactly, and the lines are counted right.
TEST(Search, ChangeOfManyMatchesInAFileReadLazily) {
    for (bool crlf : {false, true})
    for (bool final_end : {true, false}) {
        const std::string nl = crlf ? "\r\n" : "\n";
        std::string t;
        for (int k = 0; t.size() < 600 * 1024; ++k) {
            t += std::to_string(k) + " the fox and the fox" + nl;
            if (k % 500 == 0) t += std::string(5000 + k % 7, 'L') + "fox" + std::string(4100, 'M') + "fox" + nl;
            // Now and then a match across a chunk end.
            if (k % 900 == 0) {
                const size_t chunk_end = (t.size() / 4096 + 1) * 4096;
                if (chunk_end - t.size() > 10) t += std::string(chunk_end - t.size() - 2, 'x') + "fox" + nl;
            }
        }
        t += "last fox";
        if (final_end) t += nl;
        std::string changed;
        int n = 0;
        size_t last = 0;
        for (size_t at = 0; (at = t.find("fox", at)) != std::string::npos; at += 3, ++n) {
            changed += t.substr(last, at - last) + "wolf";
            last = at + 3;
        }
        changed += t.substr(last);
        TempDir d;
        d.write("a.txt", t);
        const std::string source =
            "defmain\n  load_files '+U:10 a.txt'\n  search 'fox', '', 'wolf', n\n  say '= ' || rc || ' ' || n\n"
            "  write_file 'changed.txt'\n  undo 'S'\n  undo\n  write_file 'undone.txt'\n"
            "  undo 'S'\n  undo 'R'\n  write_file 'redone.txt'\n  bottom\n  say '= ' || .line\n  exit 0\n";
        ASSERT_EQ("", compile(d, "prog", source));
        const RunResult r = run_torve(d, {"-x", "prog.ex"}, "", {{"TORVE_CACHE_KB", "64"}});
        const std::string what = std::string(crlf ? "CR LF" : "LF") + (final_end ? "" : ", no final end");
        EXPECT_EQ(0, r.status) << what << r.err;
        const auto lines = std::count(t.begin(), t.end(), '\n') + (final_end ? 0 : 1);
        EXPECT_EQ("0 " + std::to_string(n) + "\n" + std::to_string(lines) + "\n", said(r.out)) << what;
        EXPECT_TRUE(d.read("changed.txt") == changed) << what;
        EXPECT_TRUE(d.read("undone.txt") == t) << what;
        EXPECT_TRUE(d.read("redone.txt") == changed) << what;
    }
}

namespace {

// Every match of a pattern in a file as the editor's search and repeated
// search step through them (each next search from one past the last
// match's start), found line by line with the matcher that tries every
// start: file offset and length of each.
std::string pattern_places(const std::string& t, const std::string& pat, bool icase, int dir, bool words) {
    torve::search::Regex re;
    re.set_prefilter(false);
    PBuf p;
    pstr_set(p, pat, PSTR_MAX);
    if (re.compile(p, dir, icase) != 0) return "bad pattern";
    struct Line { size_t at, len; };
    std::vector<Line> lines;
    for (size_t start = 0; start < t.size();) {
        size_t end = t.find('\n', start);
        const size_t next = end == std::string::npos ? t.size() : end + 1;
        if (end == std::string::npos) end = t.size();
        lines.push_back({start, end > start && t[end - 1] == '\r' ? end - 1 - start : end - start});
        start = next;
    }
    auto alone = [&](const uint8_t* s, int32_t len, int32_t col, int32_t n) {
        return !(col > 1 && word_byte(s[col - 2])) && !(col - 1 + n < len && word_byte(s[col - 1 + n]));
    };
    if (dir < 0) std::reverse(lines.begin(), lines.end());
    std::vector<std::string> out;
    for (const Line& l : lines) {
        const auto* s = reinterpret_cast<const uint8_t*>(t.data() + l.at);
        const int32_t len = static_cast<int32_t>(l.len);
        std::vector<std::string> mine;
        for (int32_t from = dir > 0 ? 1 : len + 1; from >= 1 && from <= len + 1;) {
            int32_t col = 0;
            if (re.search(s, len, from, dir, &col) != 0 || col == 0) break;
            const int32_t n = re.result().length;
            if (!words || alone(s, len, col, n)) mine.push_back(std::to_string(l.at + col - 1) + " " + std::to_string(n));
            from = col + dir;
        }
        out.insert(out.end(), mine.begin(), mine.end());
    }
    std::string all;
    for (const std::string& o : out) all += o + "\n";
    return all;
}

// The file after a change of every match going forward to "<" tag 0 ">",
// as the change steps on past the text it put in.
std::string pattern_changed(const std::string& t, const std::string& pat) {
    torve::search::Regex re;
    re.set_prefilter(false);
    PBuf p;
    pstr_set(p, pat, PSTR_MAX);
    if (re.compile(p, 1, false) != 0) return "bad pattern";
    std::string out;
    for (size_t start = 0; start < t.size();) {
        size_t end = t.find('\n', start);
        const size_t next = end == std::string::npos ? t.size() : end + 1;
        if (end == std::string::npos) end = t.size();
        const size_t text_end = end > start && t[end - 1] == '\r' ? end - 1 : end;
        std::string line = t.substr(start, text_end - start);
        for (int32_t from = 1; from <= static_cast<int32_t>(line.size()) + 1;) {
            int32_t col = 0;
            const auto* s = reinterpret_cast<const uint8_t*>(line.data());
            if (re.search(s, static_cast<int32_t>(line.size()), from, 1, &col) != 0 || col == 0) break;
            const torve::search::MatchResult& m = re.result();
            std::string with = "<";
            if (m.tag_mask & 1u) with += line.substr(m.tag_start[0] - 1, m.tag_end[0] - m.tag_start[0]);
            with += ">";
            line.replace(col - 1, m.length, with);
            from = col + static_cast<int32_t>(with.size()) + (m.length == 0 ? 1 : 0);
        }
        out += line + t.substr(text_end, next - text_end);
        start = next;
    }
    return out;
}

} // namespace

// Patterns searched for through a file read lazily under a small cache
// (lines of any length, LF and CR LF, the needle across the 4 KB chunk
// ends): those that hold a text every match must contain are looked for by
// that text over the stored bytes, the others line by line; either way
// every match the editor steps to, both ways, is where the matcher finds
// it line by line, and a change with the tags saves that text.
TEST(Search, PatternsFoundByTheirTextAsLineByLine) {
    const struct { const char* pattern; const char* options; } searches[] = {
        {"ne?dle", ""},       {"n?edle", "I"},      {"{ne}e?le", "-"},   {"[xa]needle", ""},
        {"^needle", "I"},     {"needle$", "-"},     {"a#needle", ""},    {"needle?", "W"},
        {"E[x_]", ""},        {"eE", "I-"},         {"aaa|needle", ""},  {"[nN]eedle", "-"},
        {"e?@l", ""},         {"ne\\cedle", ""},   {"NEEDLE|aaaa", "I-"}, {"xneedle|_|a?a", "-"},
    };
    for (bool crlf : {false, true}) {
        const std::string text = scan_text_fixture(crlf, 300 * 1024);
        TempDir d;
        d.write("a.txt", text);
        for (const auto& s : searches) {
            const std::string o = s.options;
            const bool back = o.find('-') != std::string::npos;
            const std::string want = pattern_places(text, s.pattern, o.find('I') != std::string::npos, back ? -1 : 1,
                                                    o.find('W') != std::string::npos);
            const std::string body = std::string(back ? "  bottom\n  end_line\n" : "  top\n") + "  search '" +
                                     s.pattern + "', 'R@" + o +
                                     "'\n  while rc == 0 do\n    say '= ' || match_length('S') || ' ' || "
                                     "match_length()\n    repeat_search\n  endwhile\n";
            const std::string source = "defmain\n  load_files 'a.txt'\n" + body + "  exit 0\n";
            ASSERT_EQ("", compile(d, "prog", source));
            const RunResult r = run_torve(d, {"-x", "prog.ex"}, "", {{"TORVE_CACHE_KB", "64"}});
            EXPECT_EQ(0, r.status) << s.pattern << r.err;
            EXPECT_EQ(want, said(r.out)) << s.pattern << " " << o << (crlf ? " CR LF" : "");
        }
        for (const char* pat : {"{ne}e?le", "[xa]{n?edle}", "{E}[x_]", "{aaa}|ne{e}dle|zebra"}) {
            const std::string source = std::string("defmain\n  load_files 'a.txt'\n  search '") + pat +
                                       "', 'R', '<#0>', n\n  say '= ' || rc\n  write_file 'b.txt'\n  exit 0\n";
            ASSERT_EQ("", compile(d, "prog", source));
            const RunResult r = run_torve(d, {"-x", "prog.ex"}, "",
                                          {{"TORVE_CACHE_KB", "64"}, {"HOME", d.path()}, {"TORVEBACKUP", d.path() + "/bk/"}});
            EXPECT_EQ("0\n", said(r.out)) << pat << r.err;
            EXPECT_TRUE(d.read("b.txt") == pattern_changed(text, pat)) << pat << (crlf ? " CR LF" : "");
        }
    }
}

// Random patterns over the needle's letters, searched for through a lazily
// read file both ways, with and without case, in one run of the editor:
// every match where the matcher finds it line by line.
TEST(Search, RandomPatternsFoundAsLineByLine) {
    const std::string text = scan_text_fixture(false, 120 * 1024);
    std::mt19937 rng(2026);
    const std::string alphabet = "needlNEaxx_#@+*?|()[]^$~";
    std::string body, want;
    int kept = 0, with_text = 0;
    while (kept < 40) {
        std::string pat;
        const int plen = 2 + static_cast<int>(rng() % 9);
        for (int k = 0; k < plen; ++k) pat += alphabet[rng() % alphabet.size()];
        const bool icase = rng() % 2, back = rng() % 2;
        torve::search::Regex re;
        PBuf p;
        pstr_set(p, pat, PSTR_MAX);
        if (re.compile(p, back ? -1 : 1, icase) != 0) continue;
        torve::search::TextCol col = 0;
        // One that matches an empty text matches at every column: too many.
        if (re.search(reinterpret_cast<const uint8_t*>(""), 0, 1, 1, &col) != 0 || col != 0) continue;
        const std::string places = pattern_places(text, pat, icase, back ? -1 : 1, false);
        if (std::count(places.begin(), places.end(), '\n') > 3000) continue;
        ++kept;
        if (!re.required().empty() || !re.required_any().empty()) ++with_text;
        const std::string opts = std::string("R@") + (icase ? "I" : "E") + (back ? "-" : "+");
        body += std::string(back ? "  bottom\n  end_line\n" : "  top\n") + "  say '= ' || '" + pat + "'\n  search '" + pat +
                "', '" + opts + "'\n  while rc == 0 do\n    say '= ' || match_length('S') || ' ' || match_length()\n"
                "    repeat_search\n  endwhile\n";
        want += pat + "\n" + places;
    }
    TempDir d;
    d.write("a.txt", text);
    ASSERT_EQ("", compile(d, "prog", "defmain\n  load_files 'a.txt'\n" + body + "  exit 0\n"));
    const RunResult r = run_torve(d, {"-x", "prog.ex"}, "", {{"TORVE_CACHE_KB", "64"}});
    EXPECT_EQ(0, r.status) << r.err;
    const std::string got = said(r.out);
    // The first pattern that differs, for the message.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    const size_t from = want.rfind("\n", at == 0 ? 0 : at - 1);
    EXPECT_TRUE(got == want) << "near: " << want.substr(from == std::string::npos ? 0 : from, 200);
    EXPECT_GT(with_text, 20);  // most are looked for by their text
}
