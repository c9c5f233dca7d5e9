// Marks and block operations, run as macro programs compiled by trvc and
// run by torve on files written into a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

// Compiles the body of a defmain that first loads a.txt, runs it, and
// gives what it said; the test fails on a translation error or a status
// other than 0.
std::string run_on(const TempDir& d, const std::string& body) {
    const std::string err = compile(d, "prog", "defmain\n  load_files 'a.txt'\n" + body + "  exit 0\n");
    EXPECT_EQ("", err);
    RunResult r = run_torve(d, {"-x", "prog.ex"}, "");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    return said(r.out);
}

const char* kTen = "abcdefghij\n0123456789\nABCDEFGHIJ\nshort\n";

TEST(Marks, SettingAndExtending) {
    TempDir d;
    d.write("a.txt", kTen);
    EXPECT_EQ("char 3 6 EE E\n"
              "line -2012\n"
              "after unmark LINE\n"
              "block 4 10 BLOCK BE\n"
              "block up 4 10 EE\n"
              "inclusive I\n"
              "kinds E  B C P\n"
              "freed shown [] allocated -2013\n"
              "bad id -2036\n"
              "top -2013\n"
              "no match []\n",
              run_on(d, R"(
  .line = 1
  .col = 6
  mark_char
  .col = 3
  mark_char
  get_mark a, b, c
  say '= char ' || a || ' ' || b || ' ' || mark_type('', 'P') || ' ' || mark_type('', 'I')
  mark_line
  say '= line ' || rc
  unmark
  mark_line
  say '= after unmark ' || mark_type()
  unmark
  .col = 10
  mark_block
  .line = 2
  .col = 4
  mark_block
  get_mark a, b, c
  say '= block ' || a || ' ' || b || ' ' || mark_type() || ' ' || mark_type('', 'P')
  m = alloc_mark()
  .line = 3
  .col = 10
  mark_block m
  .line = 1
  .col = 4
  mark_block m
  get_mark a, b, c, m
  say '= block up ' || a || ' ' || b || ' ' || mark_type(m, 'P')
  n = alloc_mark()
  mark_char n, 'I'
  say '= inclusive ' || mark_type(n, 'I')
  p = alloc_mark('B')
  f = alloc_mark()
  mark_line f, 'CP'
  say '= kinds ' || mark_type(m, 'S') || ' ' || mark_type(m, 'U') || ' ' || mark_type(p, 'S') || ' ' || mark_type(f, 'S') || ' ' || mark_type(f, 'U')
  free_mark ''
  get_mark a, b, c
  say '= freed shown [' || mark_type() || '] allocated ' || rc
  mark_line 999
  say '= bad id ' || rc
  top
  mark_line
  say '= top ' || rc
  .line = 2
  mark_line
  mark_match
  say '= no match [' || mark_type() || ']'
)"));
}

// A bad letter stops the macro with "Invalid argument".
TEST(Marks, BadLettersStopTheMacro) {
    const char* bodies[] = {"  x = alloc_mark('Q')\n", "  mark_line '', 'Z'\n", "  x = mark_type('', 'Q')\n",
};
    for (const char* body : bodies) {
        TempDir d;
        d.write("a.txt", kTen);
        ASSERT_EQ("", compile(d, "prog", std::string("defmain\n  load_files 'a.txt'\n  mark_line\n") + body +
                                             "  say '= went on'\n  exit 0\n"));
        RunResult r = run_torve(d, {"-x", "prog.ex"}, "");
        EXPECT_EQ("", said(r.out)) << body;
        EXPECT_NE(std::string::npos, r.out.find("Invalid")) << body << r.out;
    }
}

TEST(Marks, LineMarksCopyMoveDeleteAcrossBuffers) {
    TempDir d;
    d.write("a.txt", "one\ntwo\nthree\nfour\n");
    d.write("b.txt", "other 1\nother 2\n");
    EXPECT_EQ("copy 0 4 5\n"
              "into itself -2015\n"
              "moved 5\n"
              "compare -1 1\n"
              "across 0 2\n",
              run_on(d, R"(
  .line = 1
  mark_line
  .line = 2
  mark_line
  .line = 3
  copy_mark
  begin_mark
  l1 = .line
  end_mark
  say '= copy ' || rc || ' ' || l1 || ' ' || .line
  .line = 4
  move_mark
  say '= into itself ' || rc
  bottom
  move_mark
  begin_mark
  say '= moved ' || .line
  write_file
  load_files 'b.txt'
  say '= compare ' || begin_mark_compare() || ' ' || end_mark_compare()
  .line = 1
  copy_mark
  begin_mark
  say '= across ' || rc || ' ' || .line
  write_file
)"));
    EXPECT_EQ("one\ntwo\nthree\nfour\none\ntwo\n", read_file(d.file("a.txt")));
    EXPECT_EQ("other 1\none\ntwo\nother 2\n", read_file(d.file("b.txt")));
}

// Each case: a program that marks and acts on the four lines of kTen, and
// the file it saves.
TEST(Marks, BlockAndCharacterOperations) {
    const struct { const char* name; const char* body; const char* file; } cases[] = {
        {"block copy pushes right and adds lines",
         "  .line=2\n  .col=3\n  mark_block\n  .line=3\n  .col=4\n  mark_block\n"
         "  .line=4\n  .col=8\n  copy_mark\n",
         "abcdefghij\n0123456789\nABCDEFGHIJ\nshort  23\n       CD\n"},
        {"block move right on its own lines",
         "  .line=1\n  .col=2\n  mark_block\n  .line=2\n  .col=3\n  mark_block\n"
         "  .line=1\n  .col=8\n  move_mark\n",
         "adefgbchij\n0345612789\nABCDEFGHIJ\nshort\n"},
        {"block delete",
         "  .line=1\n  .col=2\n  mark_block\n  .line=3\n  .col=4\n  mark_block\n  delete_mark\n",
         "aefghij\n0456789\nAEFGHIJ\nshort\n"},
        {"block beyond the line ends",
         "  .line=3\n  .col=7\n  mark_block\n  .line=4\n  .col=12\n  mark_block\n"
         "  .line=1\n  .col=1\n  copy_mark\n",
         "GHIJ  abcdefghij\n      0123456789\nABCDEFGHIJ\nshort\n"},
        {"overlay writes over and pads",
         "  .line=1\n  .col=1\n  mark_block\n  .line=2\n  .col=2\n  mark_block\n"
         "  .line=4\n  .col=9\n  overlay_block_mark\n",
         "abcdefghij\n0123456789\nABCDEFGHIJ\nshort   ab\n        01\n"},
        {"adjust blanks the source where the copy is not",
         "  .line=1\n  .col=1\n  mark_block\n  .line=2\n  .col=3\n  mark_block\n"
         "  .line=2\n  .col=2\n  adjust_block_mark\n",
         "   defghij\n abc456789\nA012EFGHIJ\nshort\n"},
        {"fill a block, padding short lines",
         "  .line=3\n  .col=4\n  mark_block\n  .line=4\n  .col=7\n  mark_block\n  fill_mark '*x'\n",
         "abcdefghij\n0123456789\nABC****HIJ\nsho****\n"},
        {"shift a block right and left",
         "  .line=1\n  .col=3\n  mark_block\n  .line=2\n  .col=3\n  mark_block\n"
         "  shift_mark_right\n  shift_mark_right\n  shift_mark_left\n",
         "ab cdefghij\n01 23456789\nABCDEFGHIJ\nshort\n"},
        {"character mark delete joins the lines",
         "  .line=1\n  .col=4\n  mark_char\n  .line=3\n  .col=6\n  mark_char\n  delete_mark\n",
         "abcFGHIJ\nshort\n"},
        {"inclusive character mark copied inside a line",
         "  .line=1\n  .col=2\n  mark_char '', 'I'\n  .col=4\n  mark_char\n"
         "  .line=4\n  .col=3\n  copy_mark\n",
         "abcdefghij\n0123456789\nABCDEFGHIJ\nshbcdort\n"},
        {"character mark moved over lines",
         "  .line=1\n  .col=9\n  mark_char\n  .line=2\n  .col=3\n  mark_char\n"
         "  .line=4\n  .col=6\n  move_mark\n",
         "abcdefgh23456789\nABCDEFGHIJ\nshortij\n01\n"},
        {"line mark fill and shift",
         "  .line=2\n  mark_line\n  .line=3\n  mark_line\n  fill_mark '-'\n  shift_mark_right\n",
         "abcdefghij\n ----------\n ----------\nshort\n"},
    };
    for (const auto& c : cases) {
        TempDir d;
        d.write("a.txt", kTen);
        run_on(d, std::string(c.body) + "  write_file\n");
        EXPECT_EQ(c.file, read_file(d.file("a.txt"))) << c.name;
    }
}

// With UTF-8 text a column is a screen cell: a wide character takes two
// and behaves like a two-column tab for the column conversions; a block
// takes a character when its first cell lies inside; text positions count
// bytes.
TEST(Marks, Utf8ColumnsAndBlocks) {
    const std::string file = "a\xe4\xb8\xad" "b\ncaf\xc3\xa9\tX\nxyz\n";
    const struct { const char* name; const char* body; std::string said, saved; } cases[] = {
        {"conversions",
         "  .line=1\n  get_line l\n"
         "  say '=' text_col(l, 3, 'T') text_col(l, 3, 'P') text_col(l, 4, 'T') text_col(l, 5, 'I') text_col(l, 0, 'L')\n"
         "  .line=2\n  get_line l\n  say '=' text_col(l, 0, 'L') '[' || expand_tabs(l) || ']'\n"
         "  .line=1\n  .col=3\n  left\n  say '=' .col\n  right\n  say '=' .col\n  right\n  say '=' .col\n",
         "-2 2 5 4 4\n9 [caf\xc3\xa9    X]\n2\n4\n5\n", ""},
        {"the code page 437 view: one byte, one column",
         "  .line=1\n  get_line l\n  say '=' text_utf8() text_utf8(0) text_col(l, 0, 'L') text_utf8()\n",
         "1 0 5 0\n", ""},
        {"a block from a wide character's first cell takes it",
         "  .line=1\n  .col=2\n  mark_block\n  .line=3\n  .col=2\n  mark_block\n  delete_mark\n  write_file\n",
         "", "ab\ncf\xc3\xa9\tX\nxz\n"},
        {"a block on its second cell leaves it",
         "  .line=1\n  .col=3\n  mark_block\n  .col=4\n  mark_block\n  delete_mark\n  write_file\n",
         "", "a\xe4\xb8\xad\ncaf\xc3\xa9\tX\nxyz\n"},
        {"a block copied keeps its characters whole",
         "  .line=1\n  .col=2\n  mark_block\n  .line=2\n  .col=4\n  mark_block\n  .line=3\n  .col=2\n"
         "  copy_mark\n  write_file\n",
         "", "a\xe4\xb8\xad" "b\ncaf\xc3\xa9\tX\nx\xe4\xb8\xad" "byz\n af\xc3\xa9\n"},
    };
    for (const auto& c : cases) {
        TempDir d;
        d.write("a.txt", file);
        const std::string err = compile(d, "prog", "defmain\n  load_files 'a.txt'\n" + std::string(c.body) + "  exit 0\n");
        ASSERT_EQ("", err) << c.name;
        RunResult r = run_torve(d, {"-x", "prog.ex"}, "", {{"LC_ALL", "C.UTF-8"}});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ(c.said, said(r.out)) << c.name;
        EXPECT_EQ(c.saved.empty() ? file : c.saved, read_file(d.file("a.txt"))) << c.name;
    }
}

// A block sorts by what its columns show: the cells, with a character
// taken when its first cell lies inside and tabs as the blanks they show.
TEST(Marks, Utf8BlockSortUsesCells) {
    TempDir d;
    d.write("a.txt", "\xc3\xa9 b\n\xe4\xb8\xad" "a\nxyc\na\tz\n");
    const std::string err = compile(d, "prog",
                                    "defmain\n  load_files 'a.txt'\n  .line=1\n  .col=3\n  mark_block\n  .line=4\n"
                                    "  .col=3\n  mark_block\n  sort_mark\n  write_file\n  exit 0\n");
    ASSERT_EQ("", err);
    RunResult r = run_torve(d, {"-x", "prog.ex"}, "", {{"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("a\tz\n\xe4\xb8\xad" "a\n\xc3\xa9 b\nxyc\n", read_file(d.file("a.txt")));
}

// After a copy or move the mark selects the text at its new place: its
// columns (as get-mark gives them) and its lines.
TEST(Marks, MarkSelectsTheCopy) {
    const struct { const char* name; const char* body; const char* want; } cases[] = {
        {"exclusive character copy", "  .line=1\n  .col=2\n  mark_char\n  .col=4\n  mark_char\n  .line=4\n  .col=3\n  copy_mark\n",
         "3 5 4 4\n"},
        {"inclusive character copy",
         "  .line=1\n  .col=2\n  mark_char '', 'I'\n  .col=4\n  mark_char\n  .line=4\n  .col=3\n  copy_mark\n",
         "3 5 4 4\n"},
        {"character move over lines, backwards",
         "  .line=3\n  .col=9\n  mark_char\n  .line=4\n  .col=3\n  mark_char\n  .line=1\n  .col=2\n  move_mark\n",
         "2 3 1 2\n"},
        {"block move down", "  .line=1\n  .col=2\n  mark_block\n  .line=2\n  .col=3\n  mark_block\n  .line=3\n  .col=6\n  move_mark\n",
         "6 7 3 4\n"},
        {"line copy to the top", "  .line=2\n  mark_line\n  .line=3\n  mark_line\n  top\n  copy_mark\n",
         "1 255 1 2\n"},
    };
    for (const auto& c : cases) {
        TempDir d;
        d.write("a.txt", kTen);
        EXPECT_EQ(c.want, run_on(d, std::string(c.body) +
                                        "  get_mark a, b, i\n  begin_mark\n  l1 = .line\n  end_mark\n"
                                        "  say '= ' || a || ' ' || b || ' ' || l1 || ' ' || .line\n"))
            << c.name;
    }
}

// mark-match selects the last search's match on the cursor line.
TEST(Marks, MarkMatch) {
    TempDir d;
    d.write("a.txt", "one two three\nfour\n");
    EXPECT_EQ("CHAR 5 8\nother line []\n", run_on(d, R"(
  search 'two'
  mark_match
  get_mark a, b, c
  say '= ' || mark_type() || ' ' || a || ' ' || b
  delete_mark
  write_file
  search 'four'
  .line = 1
  mark_line
  mark_match
  say '= other line [' || mark_type() || ']'
)"));
    EXPECT_EQ("one  three\nfour\n", read_file(d.file("a.txt")));
}

TEST(Marks, TabsInsideBlocks) {
    TempDir d;
    // "a<tab>b": the tab covers columns 2-8.
    d.write("a.txt", "a\tb\nxxxxxxxxxxx\n");
    run_on(d, R"(
  .line = 1
  .col = 4
  mark_block
  .col = 5
  mark_block
  .line = 2
  .col = 1
  copy_mark
  unmark
  .line = 1
  .col = 4
  mark_block
  .col = 5
  mark_block
  delete_mark
  write_file
)");
    // The copy is two blanks of the tab's expansion; the deletion splits
    // the tab into blanks and keeps the look of the rest of the line.
    EXPECT_EQ("a     b\n  xxxxxxxxxxx\n", read_file(d.file("a.txt")));
}

TEST(Marks, RefusalsAndTruncation) {
    TempDir d;
    d.write("a.txt", std::string(kTen) + std::string(251, 'x') + "\n");
    EXPECT_EQ("block into itself -2015\n"
              "char into itself -2015\n"
              "char to the top line -2015\n"
              "overlay with a line mark -2018\n"
              "sort a char mark -2035\n"
              "reflow a char mark -2035\n"
              "copied into a long line 0 254\n"
              "bad sort option -3030\n",
              run_on(d, R"(
  .line = 1
  .col = 2
  mark_block
  .line = 3
  .col = 6
  mark_block
  .line = 2
  .col = 4
  move_mark
  say '= block into itself ' || rc
  unmark
  .line = 1
  .col = 2
  mark_char
  .line = 2
  .col = 6
  mark_char
  .line = 1
  .col = 8
  move_mark
  say '= char into itself ' || rc
  top
  copy_mark
  say '= char to the top line ' || rc
  .line = 1
  unmark
  mark_line
  overlay_block_mark
  say '= overlay with a line mark ' || rc
  unmark
  mark_char
  sort_mark
  say '= sort a char mark ' || rc
  reflow_mark
  say '= reflow a char mark ' || rc
  unmark
  .col = 1
  mark_block
  .col = 3
  mark_block
  .line = 5
  .col = 250
  copy_mark
  get_line l
  say '= copied into a long line ' || rc || ' ' || length(l)
  sort_mark 'X'
  say '= bad sort option ' || rc
)"));
}

TEST(Marks, FollowEditsAroundThem) {
    TempDir d;
    d.write("a.txt", "0123456789\nsecond\nthird\n");
    d.write("b.txt", "first\nsecond\n");
    EXPECT_EQ("after typing 10 8\n"
              "after deleting 8 8\n"
              "lines above 2 3\n"
              "lines deleted above 1 2\n"
              "marked lines deleted BLOCK 0\n"
              "after a character mark is deleted 2 0 1\n"
              "buffer deleted []\n",
              run_on(d, R"(
  .line = 1
  .col = 6
  mark_block
  .line = 2
  .col = 8
  mark_block
  .line = 1
  .col = 2
  keyin 'abcd'
  get_mark a, b, c
  say '= after typing ' || a || ' ' || b
  .col = 2
  delete_char
  delete_char
  get_mark a, b, c
  say '= after deleting ' || a || ' ' || b
  top
  insert_line 'new'
  begin_mark
  l1 = .line
  end_mark
  say '= lines above ' || l1 || ' ' || .line
  .line = 1
  delete_line
  begin_mark
  l1 = .line
  end_mark
  say '= lines deleted above ' || l1 || ' ' || .line
  .line = 2
  delete_line
  delete_line
  say '= marked lines deleted ' || mark_type() || ' ' || begin_mark_compare()
  unmark
  load_files 'b.txt'
  .line = 2
  .col = 3
  mark_char
  m = alloc_mark()
  .line = 1
  .col = 2
  mark_char m
  .line = 2
  .col = 5
  mark_char m
  delete_mark m
  get_mark a, b, c
  say '= after a character mark is deleted ' || a || ' ' || begin_mark_compare() || ' ' || .line
  delete_buffer
  say '= buffer deleted [' || mark_type() || ']'
)"));
}

TEST(Marks, SortAndReflow) {
    const struct { const char* name; const char* file; const char* body; const char* want; } cases[] = {
        {"line mark ascending", "pear\nApple\nfig\napple\n",
         "  .line=1\n  mark_line\n  .line=4\n  mark_line\n  sort_mark\n", "Apple\napple\nfig\npear\n"},
        {"descending, ignoring case", "b\nA\nc\nD\n",
         "  .line=1\n  mark_line\n  .line=4\n  mark_line\n  sort_mark 'DI'\n", "D\nc\nb\nA\n"},
        {"block by its columns", "1 zz\n2 aa\n3 mm\n",
         "  .line=1\n  .col=3\n  mark_block\n  .line=3\n  .col=4\n  mark_block\n  sort_mark\n",
         "2 aa\n3 mm\n1 zz\n"},
        {"reflow between the margins", "one two three\nfour five six\n",
         "  .margins = '3 12 1'\n  .line=1\n  mark_line\n  .line=2\n  mark_line\n  reflow_mark\n",
         "one two three\nfour five six\none two\n  three four\n  five six\n"},
        {"justified, the last line as it is", "aa bb cc dd ee.\nff\n",
         "  .margins = '1 12 1'\n  .word_wrap_style = 7\n  .line=1\n  mark_line\n  .line=2\n  mark_line\n"
         "  reflow_mark\n  .line=1\n  delete_mark\n",
         "aa bb cc  dd\nee.  ff\n"},
    };
    for (const auto& c : cases) {
        TempDir d;
        d.write("a.txt", c.file);
        run_on(d, std::string(c.body) + "  write_file\n");
        EXPECT_EQ(c.want, read_file(d.file("a.txt"))) << c.name;
    }
}

// A mark longer than the lines sorted at once is sorted in runs that are
// then merged: whatever the run length, the saved bytes are those of one
// sort of the whole mark (line and block marks, each option, keys that
// differ only in case or tabs, equal keys kept in the single sort's order),
// and undo takes the sort back whole.
TEST(Marks, SortInRunsGivesTheSingleSortsOrder) {
    const char* keys[] = {"pear", "Pear", "apple", "APPLE", "fig", "", "a\tb", "\tz", "ab\tc", "a b", "fig",
                          "a        a", "         y"};
    std::string text;
    unsigned seed = 7;
    for (int i = 0; i < 150; ++i) {
        seed = seed * 1103515245u + 12345u;
        const char* k = keys[(seed >> 16) % (sizeof keys / sizeof *keys)];
        text += std::string(k) + " " + std::to_string((seed >> 8) % 3) + (i % 5 ? "" : " x") + "\n";
    }
    struct Case { const char* name; const char* mark; const char* opt; } cases[] = {
        {"lines", "  .line=1\n  mark_line\n  bottom\n  mark_line\n", ""},
        {"lines descending", "  .line=1\n  mark_line\n  bottom\n  mark_line\n", "D"},
        {"lines ignoring case", "  .line=1\n  mark_line\n  bottom\n  mark_line\n", "I"},
        {"lines descending, ignoring case", "  .line=1\n  mark_line\n  bottom\n  mark_line\n", "DI"},
        {"part of the lines", "  .line=9\n  mark_line\n  .line=140\n  mark_line\n", "I"},
        {"block", "  .line=1\n  .col=1\n  mark_block\n  bottom\n  .col=5\n  mark_block\n", ""},
        {"block descending", "  .line=1\n  .col=1\n  mark_block\n  bottom\n  .col=5\n  mark_block\n", "D"},
        {"block ignoring case", "  .line=3\n  .col=2\n  mark_block\n  .line=120\n  .col=4\n  mark_block\n", "I"},
        {"block descending, ignoring case",
         "  .line=1\n  .col=1\n  mark_block\n  bottom\n  .col=5\n  mark_block\n", "ID"},
    };
    std::string prog = "defmain\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string n = std::to_string(i);
        prog += "  unmark\n  load_files '+U:10 a" + n + ".txt'\n" + cases[i].mark + "  sort_mark '" + cases[i].opt +
                "'\n  say '= ' || rc\n  write_file 'sorted" + n + ".txt'\n  undo\n  write_file 'undone" + n +
                ".txt'\n";
    }
    prog += "  exit 0\n";
    std::vector<std::string> single;
    for (const char* per_run : {"", "1", "3", "64", "149"}) {
        SCOPED_TRACE(std::string("lines at once: ") + per_run);
        TempDir d;
        for (size_t i = 0; i < std::size(cases); ++i) d.write("a" + std::to_string(i) + ".txt", text);
        ASSERT_EQ("", compile(d, "prog", prog));
        std::map<std::string, std::string> env;
        if (*per_run) env["TORVE_SORT_RUN_LINES"] = per_run;
        RunResult r = run_torve(d, {"-x", "prog.ex"}, "", env);
        ASSERT_EQ(0, r.status) << r.out << r.err;
        std::string zeros;
        for (size_t i = 0; i < std::size(cases); ++i) zeros += "0\n";
        EXPECT_EQ(zeros, said(r.out));
        for (size_t i = 0; i < std::size(cases); ++i) {
            const std::string n = std::to_string(i);
            const std::string sorted = read_file(d.file("sorted" + n + ".txt"));
            EXPECT_TRUE(read_file(d.file("undone" + n + ".txt")) == text) << cases[i].name << ": undo";
            if (!*per_run) {
                EXPECT_NE(text, sorted) << cases[i].name;
                single.push_back(sorted);
            } else {
                EXPECT_TRUE(sorted == single[i]) << cases[i].name << ": the order differs";
            }
        }
    }
}

TEST(Marks, AlignedLineCopy) {
    TempDir d;
    d.write("a.txt", "target\n");
    d.write("b.txt", "a;1\nxyz;2\nno semicolon\n\nafter;3\n");
    EXPECT_EQ("copy 0\n", run_on(d, R"(
  get_view_id dest
  load_files '+c b.txt'
  .line = 1
  get_view_id src
  activate_view dest
  copy_mark src, 5
  say '= copy ' || rc
  write_file
)"));
    EXPECT_EQ("target\na    ;1\nxyz  ;2\n", read_file(d.file("a.txt")));
}

// A mark that follows the cursor, duplicates, where reflowed text went,
// begin-mark from another buffer, and the on-mark key that takes every key
// while the shown mark is in the current buffer.
TEST(Marks, FollowingDuplicatesReflowPositionAndOnMark) {
    TempDir d;
    d.write("a.txt", "one two three\nfour five\nsix\n");
    d.write("b.txt", "bee\n");
    ASSERT_EQ("", compile(d, "prog", R"(
defmain
  load_files 'a.txt'
  .line = 1
  .col = 2
  mark_block '', 'C'
  .line = 3
  .col = 5
  get_mark a, b, c
  say '= follows ' || a || ' ' || b || ' ' || begin_mark_compare() || ' ' || mark_type('', 'S')
  d = duplicate_mark()
  unmark
  say '= duplicate ' || mark_type(d) || ' [' || mark_type() || '] ' || (duplicate_mark('') == d)
  show_mark d
  say '= shown ' || mark_type() || ' ' || (duplicate_mark('') == d)
  unmark
  .line = 1
  mark_line
  .line = 2
  mark_line
  .col = 7
  .margins = '1 9 1'
  reflow_mark
  get_reflow_pos l, c
  say '= reflow ' || rc || ' ' || l || ' ' || c
  load_files 'b.txt'
  begin_mark
  get_line t
  say '= back in a.txt ' || .line || ' ' || t

defc on_mark_cmd
  say '= on-mark ran'
  write_file
  exit 0

def on_mark = on_mark_cmd
)"));
    RunResult r = run_torve(d, {"-x", "prog.ex"}, "x");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("follows 2 5 1 C\n"
              "duplicate BLOCK [] 0\n"
              "shown BLOCK 1\n"
              "reflow 0 3 7\n"
              "back in a.txt 1 one two three\n"
              "on-mark ran\n",
              said(r.out));
    // The reflowed text comes after the marked lines, which stay; the x
    // went to the on-mark command, not into the text.
    EXPECT_EQ("one two three\nfour five\none two\nthree\nfour five\nsix\n", read_file(d.file("a.txt")));
}

// The editor's own mark keys: Alt-L marks lines, Alt-B a block, Alt-C
// copies, Alt-M moves, Alt-D deletes, Alt-U unmarks.
TEST(Marks, EditorKeys) {
    const struct { const char* keys; const char* file; } cases[] = {
        // Lines 1-2 copied after line 3.
        {"\033l\033[B\033l\033[B\033[B\033c", "one\ntwo\nthree\none\ntwo\n"},
        // Line 1 moved after line 3.
        {"\033l\033[B\033[B\033m", "two\nthree\none\n"},
        // A block of columns 2-3 on lines 1-2 deleted.
        {"\033[C\033b\033[B\033[C\033b\033d", "o\nt\nthree\n"},
        // Unmarked before the copy: nothing is copied.
        {"\033l\033u\033c", "one\ntwo\nthree\n"},
    };
    for (const auto& c : cases) {
        TempDir d;
        d.write("f.txt", "one\ntwo\nthree\n");
        RunResult r = run_torve(d, {"f.txt"}, std::string(c.keys) + "\x13\x11");
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ(c.file, read_file(d.file("f.txt"))) << c.keys;
    }
}

// ---- The editor in a real terminal ----

// Polls the pane, with its colours, for the pattern.
bool wait_for(Terminal& t, const std::regex& re) {
    return t.wait_until([&](const std::string& s) { return std::regex_search(s, re); }, true);
}

// Lines of several entries (1000 bytes) copied and moved after the last
// line, where each copy's later pieces split the block its first piece went
// into: every line arrives whole and the operation succeeds.
TEST(Marks, LongLinesCopiedAfterTheLastLine) {
    TempDir d;
    std::string text;
    for (int i = 0; i < 6; ++i) text += std::to_string(i) + std::string(i < 4 ? 999 : 9, 'x') + "\n";
    d.write("a.txt", text);
    EXPECT_EQ("copy 0 12\n", run_on(d, "  .line = 1\n  mark_line\n  bottom\n  mark_line\n  copy_mark\n"
                                        "  say '= copy ' || rc || ' ' || .noflines\n  write_file 'copied.txt'\n"));
    EXPECT_TRUE(read_file(d.file("copied.txt")) == text + text);
    EXPECT_EQ("move 0 6\n", run_on(d, "  .line = 1\n  mark_line\n  .line = 3\n  mark_line\n  bottom\n  move_mark\n"
                                       "  say '= move ' || rc || ' ' || .noflines\n  write_file 'moved.txt'\n"));
    const size_t third = 3 * 1001;
    EXPECT_TRUE(read_file(d.file("moved.txt")) == text.substr(third) + text.substr(0, third));
}

// An operation over many lines that runs out of room partway (here the
// spill file is held to 200 KB under a 64 KB cache, so text and undo
// records both run out) is taken back whole from what it recorded: the
// buffer saved afterwards is the buffer before, the cursor and the mark
// are where they were, the failure is "Insufficient disk space", and with
// undo on the failed operation leaves no step behind (undo takes back the
// edit made before it). With undo off the operation is taken back all the
// same, except that a deletion then needs no room and is done. The same
// holds for filling, shifting and overlaying, and for a change of every
// line (search and replace).
TEST(Marks, AnOperationThatRunsOutOfRoomIsTakenBackWhole) {
    std::string text;
    for (int i = 1; i <= 20000; ++i)
        text += std::to_string(100000 + i) + " the quick brown fox jumps over the lazy dog " + std::to_string(i) + "\n";
    std::string edited = text;
    edited.replace(edited.find('\n', edited.find('\n') + 1) + 1, 6, "edited");
    const std::string lines = "  .line = 1\n  mark_line\n  bottom\n  mark_line\n";
    const std::string block = "  .line = 1\n  .col = 5\n  mark_block\n  bottom\n  .col = 40\n  mark_block\n";
    const std::string chars = "  .line = 2\n  .col = 3\n  mark_char\n  .line = 19999\n  .col = 5\n  mark_char\n";
    struct Case {
        const char* name;
        std::string body;  // marks, then the operation; the cursor ends on line 7
    } cases[] = {
        {"copy lines", lines + "  .line = 7\n  copy_mark\n"},
        {"move lines", "  .line = 100\n  mark_line\n  .line = 15000\n  mark_line\n  .line = 7\n  move_mark\n"},
        {"delete lines", lines + "  .line = 7\n  delete_mark\n"},
        {"sort lines", lines + "  .line = 7\n  sort_mark 'D'\n"},
        {"copy block", block + "  .line = 7\n  .col = 1\n  copy_mark\n"},
        {"move block", block + "  .line = 7\n  .col = 50\n  move_mark\n"},
        {"delete block", block + "  .line = 7\n  delete_mark\n"},
        {"sort block", "  .line = 1\n  .col = 1\n  mark_block\n  bottom\n  .col = 9\n  mark_block\n"
                       "  .line = 7\n  sort_mark 'D'\n"},
        {"copy chars", chars + "  .line = 7\n  .col = 2\n  copy_mark\n"},
        {"delete chars", chars + "  .line = 7\n  delete_mark\n"},
        {"fill block", block + "  .line = 7\n  fill_mark 'x'\n"},
        {"shift block", block + "  .line = 7\n  shift_mark_right\n"},
        {"overlay block", block + "  .line = 7\n  .col = 50\n  overlay_block_mark\n"},
        {"change every line", "  .line = 7\n  search 'fox', '', 'cat', n\n"},
        {"reflow lines", lines + "  .line = 7\n  reflow_mark\n"},
        {"reflow block", block + "  .line = 7\n  reflow_mark\n"},
        {"aligned copy", "  get_view_id dest\n  load_files '+c b.txt'\n  .line = 1\n  get_view_id src\n"
                         "  activate_view dest\n  .line = 7\n  copy_mark src, 30\n"},
    };
    std::string table;
    for (int i = 1; i <= 20000; ++i) table += "key" + std::to_string(i) + ";value of the row " + std::to_string(i) + "\n";
    const std::map<std::string, std::string> tight = {{"TORVE_CACHE_KB", "64"}, {"TORVE_SPILL_KB", "200"}};
    for (const Case& k : cases) {
        for (bool undo : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (undo ? ", undo on" : ", undo off"));
            TempDir d;
            d.write("a.txt", text);
            d.write("b.txt", table);
            std::string prog = undo ? "defmain\n  load_files '+U:300 a.txt'\n  .line = 3\n  get_line l\n"
                                      "  replace_line 'edited' || substr(l, 7)\n"
                                      "  undo 'S'\n"
                                    : "defmain\n  load_files '-U a.txt'\n";
            prog += k.body +
                    "  say '= ' || rc || ' ' || get_message(rc) || ', ' || .noflines || ' lines, line ' || .line ||"
                    " ', ' || mark_type()\n"
                    "  write_file 'after.txt'\n  say '= saved ' || rc\n";
            if (undo) prog += "  undo\n  write_file 'undone.txt'\n  say '= undone ' || rc\n";
            prog += "  exit 0\n";
            ASSERT_EQ("", compile(d, "prog", prog));
            RunResult r = run_torve(d, {"-x", "prog.ex"}, "", tight);
            ASSERT_EQ(0, r.status) << r.out << r.err;
            const std::string mark = k.name;
            if (!undo && mark.rfind("delete", 0) == 0) {
                EXPECT_EQ("0 ", said(r.out).substr(0, 2)) << said(r.out);
                continue;
            }
            const std::string type = mark.find("lines") != std::string::npos   ? "LINE"
                                     : mark.find("chars") != std::string::npos ? "CHAR"
                                     : mark.find("change") != std::string::npos ||
                                               mark.find("aligned") != std::string::npos
                                         ? ""
                                         : "BLOCK";
            EXPECT_EQ("-36 Insufficient disk space, 20000 lines, line 7, " + type + "\nsaved 0\n" +
                          (undo ? "undone 0\n" : ""),
                      said(r.out));
            EXPECT_TRUE(read_file(d.file("after.txt")) == (undo ? edited : text)) << "the text changed";
            if (undo) { EXPECT_TRUE(read_file(d.file("undone.txt")) == text) << "undo did not reach the edit before"; }
        }
    }
}

// What a block or character copy, move or overlay makes of plain text (no
// tabs, one byte a column), worked out on the lines themselves: the
// editor's result must be these bytes. Columns from 0, the end exclusive.
struct TextModel {
    std::vector<std::string> a, b;  // the current buffer and the other one
    static std::vector<std::string> split(const std::string& t) {
        std::vector<std::string> v;
        std::istringstream in(t);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    static std::string join(const std::vector<std::string>& v) {
        std::string t;
        for (const std::string& l : v) t += l + "\n";
        return t;
    }
    static void pad(std::string& l, size_t n) {
        if (l.size() < n) l.append(n - l.size(), ' ');
    }
};

std::vector<std::string> block_pieces_of(const std::vector<std::string>& src, int l1, int l2, int c1, int c2) {
    std::vector<std::string> p;
    for (int n = l1; n <= l2; ++n) {
        const std::string& l = src[static_cast<size_t>(n - 1)];
        std::string piece = l.size() > static_cast<size_t>(c1) ? l.substr(static_cast<size_t>(c1), static_cast<size_t>(c2 - c1)) : "";
        TextModel::pad(piece, static_cast<size_t>(c2 - c1));
        p.push_back(piece);
    }
    return p;
}

// An operation on a mark, run by the editor on a.txt (text) with b.txt
// (other) in a second buffer: the bytes saved are the model's.
struct CopyCase {
    const char* name;
    char type;         // B block, C character, L lines
    const char* op;    // copy_mark, move_mark, overlay_block_mark, adjust_block_mark
    bool from_other;   // the mark lies in the other buffer
    int l1, c1, l2, c2, dl, d;  // the mark and the cursor, columns from 0
};

void check_copy(const CopyCase& k, const std::string& text, const std::string& other,
                const std::map<std::string, std::string>& env = {}) {
    SCOPED_TRACE(k.name);
    TextModel m{TextModel::split(text), TextModel::split(other)};
    std::vector<std::string>& src = k.from_other ? m.b : m.a;
    std::vector<std::string>& dst = m.a;
    const std::string op = k.op;
    if (k.type == 'L') {
        std::vector<std::string> t(dst.begin(), dst.begin() + k.dl);
        t.insert(t.end(), src.begin() + k.l1 - 1, src.begin() + k.l2);
        t.insert(t.end(), dst.begin() + k.dl, dst.end());
        dst = t;
    } else if (k.type == 'B') {
        const int w = k.c2 - k.c1, h = k.l2 - k.l1 + 1;
        const std::vector<std::string> pieces = block_pieces_of(src, k.l1, k.l2, k.c1, k.c2);
        if (op == "adjust_block_mark")
            for (int n = k.l1; n <= k.l2; ++n) {
                std::string& l = src[static_cast<size_t>(n - 1)];
                TextModel::pad(l, static_cast<size_t>(k.c2));
                l.replace(static_cast<size_t>(k.c1), static_cast<size_t>(w), static_cast<size_t>(w), ' ');
            }
        while (static_cast<int>(dst.size()) < k.dl + h - 1) dst.push_back("");
        for (int i = 0; i < h; ++i) {
            std::string& l = dst[static_cast<size_t>(k.dl + i - 1)];
            const std::string& p = pieces[static_cast<size_t>(i)];
            if (op == "copy_mark" || op == "move_mark") {
                TextModel::pad(l, static_cast<size_t>(k.d));
                l.insert(static_cast<size_t>(k.d), p);
            } else {
                TextModel::pad(l, static_cast<size_t>(k.d + w));
                l.replace(static_cast<size_t>(k.d), static_cast<size_t>(w), p);
            }
        }
        if (op == "move_mark")
            for (int n = k.l1; n <= k.l2; ++n) {
                std::string& l = src[static_cast<size_t>(n - 1)];
                int c1 = k.c1;
                if (!k.from_other && n >= k.dl && n < k.dl + h && k.d <= k.c1) c1 += w;
                if (l.size() > static_cast<size_t>(c1)) l.erase(static_cast<size_t>(c1), static_cast<size_t>(w));
            }
    } else {
        // The text as one string: the mark is [s, e), the cursor at p.
        auto offset = [](const std::vector<std::string>& v, int line, int col) {
            size_t o = 0;
            for (int n = 1; n < line; ++n) o += v[static_cast<size_t>(n - 1)].size() + 1;
            return o + static_cast<size_t>(col);
        };
        TextModel::pad(dst[static_cast<size_t>(k.dl - 1)], static_cast<size_t>(k.d));
        std::string s = TextModel::join(src);
        const size_t b = offset(src, k.l1, k.c1), e = offset(src, k.l2, k.c2);
        const std::string piece = s.substr(b, e - b);
        if (k.from_other) {
            std::string t = TextModel::join(dst);
            t.insert(offset(dst, k.dl, k.d), piece);
            dst = TextModel::split(t);
            if (op == "move_mark") m.b = TextModel::split(s.erase(b, e - b));
        } else {
            size_t p = offset(dst, k.dl, k.d);
            if (op == "move_mark") {
                s.erase(b, e - b);
                if (p >= e) p -= e - b;
            }
            s.insert(p, piece);
            m.a = TextModel::split(s);
        }
    }
    TempDir d;
    d.write("a.txt", text);
    d.write("b.txt", other);
    const std::string mark = k.type == 'B' ? "mark_block" : k.type == 'L' ? "mark_line" : "mark_char";
    std::string prog = "defmain\n  load_files 'a.txt'\n  get_view_id dest\n";
    if (k.from_other) prog += "  load_files '+c b.txt'\n  get_view_id src\n";
    prog += "  .line = " + std::to_string(k.l1) + "\n  .col = " + std::to_string(k.c1 + 1) + "\n  " + mark +
            "\n  .line = " + std::to_string(k.l2) + "\n  .col = " + std::to_string(k.c2 + (k.type == 'B' ? 0 : 1)) +
            "\n  " + mark + "\n  activate_view dest\n  .line = " + std::to_string(k.dl) + "\n  .col = " +
            std::to_string(k.d + 1) + "\n  " + op + "\n  say '= ' || rc\n  write_file 'out.txt'\n";
    if (k.from_other) prog += "  activate_view src\n  write_file 'outb.txt'\n";
    prog += "  exit 0\n";
    ASSERT_EQ("", compile(d, "prog", prog));
    RunResult r = run_torve(d, {"-x", "prog.ex"}, "", env);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("0\n", said(r.out));
    EXPECT_TRUE(read_file(d.file("out.txt")) == TextModel::join(m.a)) << "the text differs";
    if (k.from_other) {
        EXPECT_TRUE(read_file(d.file("outb.txt")) == TextModel::join(m.b)) << "the source differs";
    }
}

// Block and character marks copied, moved, written over and adjusted, in
// one buffer (the copy above, below, into and across the block's own
// lines, left and right of it) and from another buffer, over blocks taller
// than the slice the copy reads at a time: the saved bytes are the model's.
TEST(Marks, BlockAndCharacterCopiesByteForByte) {
    std::string text, other;
    for (int i = 1; i <= 700; ++i) {
        std::string l = "line" + std::to_string(i) + " ";
        for (int j = 0; j < i % 23; ++j) l += static_cast<char>('a' + (i + j) % 26);
        text += l + "\n";
        other += "other" + std::to_string(i) + " text " + std::string(static_cast<size_t>(i % 7), '#') + "\n";
    }
    const CopyCase cases[] = {
        {"block copied above", 'B', "copy_mark", false, 300, 3, 650, 12, 10, 1},
        {"block copied below, right", 'B', "copy_mark", false, 10, 3, 600, 9, 620, 30},
        {"block copied onto its own lines lower", 'B', "copy_mark", false, 10, 2, 600, 9, 200, 5},
        {"block copied onto its own lines higher", 'B', "copy_mark", false, 200, 2, 690, 9, 20, 14},
        {"block copied past the end", 'B', "copy_mark", false, 100, 0, 690, 6, 500, 3},
        {"block moved down, left of it", 'B', "move_mark", false, 10, 6, 600, 12, 300, 2},
        {"block moved up, right of it", 'B', "move_mark", false, 300, 2, 690, 8, 5, 20},
        {"block moved from the other buffer", 'B', "move_mark", true, 1, 5, 650, 11, 40, 4},
        {"block written over lower", 'B', "overlay_block_mark", false, 10, 0, 600, 10, 250, 4},
        {"block written over higher", 'B', "overlay_block_mark", false, 250, 0, 690, 10, 3, 6},
        {"block adjusted lower", 'B', "adjust_block_mark", false, 10, 0, 600, 10, 250, 4},
        {"block adjusted higher", 'B', "adjust_block_mark", false, 250, 3, 690, 10, 3, 1},
        {"characters copied below", 'C', "copy_mark", false, 10, 2, 600, 4, 650, 3},
        {"characters copied into themselves", 'C', "copy_mark", false, 10, 2, 600, 4, 300, 2},
        {"characters copied above", 'C', "copy_mark", false, 300, 1, 690, 5, 20, 4},
        {"characters copied from the other buffer", 'C', "copy_mark", true, 3, 2, 680, 6, 100, 1},
        {"characters moved down", 'C', "move_mark", false, 10, 2, 400, 4, 650, 3},
        {"characters moved up", 'C', "move_mark", false, 300, 1, 690, 5, 20, 4},
        {"characters moved from the other buffer", 'C', "move_mark", true, 3, 2, 680, 6, 100, 1},
        {"lines copied into themselves", 'L', "copy_mark", false, 10, 0, 600, 0, 300, 0},
        {"lines copied above", 'L', "copy_mark", false, 300, 0, 690, 0, 20, 0},
    };
    for (const CopyCase& k : cases) check_copy(k, text, other);
}

// The same over a buffer of 300,000 lines with a cache of 1 MB: a block
// onto its own lower lines, a block moved from the other buffer and
// characters moved up arrive byte for byte.
TEST(Marks, BigBlockAndCharacterCopiesWithASmallCache) {
    std::string text, other;
    for (int i = 1; i <= 300000; ++i) {
        text += std::to_string(i * 7919LL % 300000) + " the quick brown fox " + std::string(static_cast<size_t>(i % 13), 'x') + "\n";
        other += "other " + std::to_string(i) + " text\n";
    }
    const CopyCase cases[] = {
        {"block copied onto its own lines lower", 'B', "copy_mark", false, 10, 2, 299000, 19, 1000, 5},
        {"block moved from the other buffer", 'B', "move_mark", true, 1, 0, 300000, 12, 1, 0},
        {"characters moved up", 'C', "move_mark", false, 1000, 3, 299990, 5, 20, 4},
    };
    for (const CopyCase& k : cases) check_copy(k, text, other, {{"TORVE_CACHE_KB", "1024"}});
}

// Undoing the deletion of 20,000 lines needs more room than the deletion
// did (the text comes back into new blocks, and the undo writes records of
// its own): with the spill file held so that the deletion fits and its undo
// does not, the undo is not done at all: the buffer stays empty and the
// step stays to be undone (a second try fails the same way, where with room
// one undo brings every line back and the next finds nothing to undo).
TEST(Marks, AnUndoThatRunsOutOfRoomIsNotDone) {
    std::string text;
    for (int i = 1; i <= 20000; ++i)
        text += std::to_string(100000 + i) + " the quick brown fox jumps over the lazy dog " + std::to_string(i) + "\n";
    for (const char* spill : {"2000", ""}) {
        SCOPED_TRACE(std::string("spill ") + spill);
        TempDir d;
        d.write("a.txt", text);
        ASSERT_EQ("", compile(d, "prog", "defmain\n  load_files '+U:300 a.txt'\n  .line = 1\n  mark_line\n  bottom\n"
                                         "  mark_line\n  delete_mark\n  say '= delete ' || rc || ' ' || .noflines\n"
                                         "  undo 'S'\n  undo\n  say '= undo ' || rc || ' ' || .noflines\n"
                                         "  write_file 'first.txt'\n  undo\n  say '= again ' || rc || ' ' || .noflines\n"
                                         "  write_file 'second.txt'\n  exit 0\n"));
        std::map<std::string, std::string> env = {{"TORVE_CACHE_KB", "64"}};
        if (*spill) env["TORVE_SPILL_KB"] = spill;
        RunResult r = run_torve(d, {"-x", "prog.ex"}, "", env);
        ASSERT_EQ(0, r.status) << r.out << r.err;
        if (*spill) {
            EXPECT_EQ("delete 0 0\nundo -36 0\nagain -36 0\n", said(r.out));
            EXPECT_TRUE(read_file(d.file("first.txt")).empty()) << "part of the undo stayed";
            EXPECT_TRUE(read_file(d.file("second.txt")).empty()) << "part of the second undo stayed";
        } else {
            EXPECT_EQ("delete 0 0\nundo 0 20000\nagain -2033 20000\n", said(r.out));
            EXPECT_TRUE(read_file(d.file("first.txt")) == text);
        }
    }
}

// Joining two long lines, or breaking one, when the storage has no room
// left (the spill file is held small and filled first) changes nothing and
// says so: the text saved is the text before, with undo on and off.
TEST(Marks, JoinAndBreakWithoutRoomChangeNothing) {
    const std::string a(20000, 'a'), b(20000, 'b');
    const std::string text = "first\n" + a + "\n" + b + "\nlast\n";
    const std::string fill = "  .line = 4\n  while 1 do\n    insert_line '" + std::string(250, 'x') +
                             "'\n    if rc then\n      leave\n    endif\n  endwhile\n  say '= full ' || rc\n";
    const struct {
        const char* name;
        const char* body;
    } cases[] = {
        {"join", "  .line = 2\n  join_line\n"},
        {"break", "  .line = 2\n  .col = 10\n  break_line\n"},
    };
    const std::map<std::string, std::string> tight = {{"TORVE_CACHE_KB", "64"}, {"TORVE_SPILL_KB", "200"}};
    for (const auto& k : cases) {
        for (bool undo : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (undo ? ", undo on" : ", undo off"));
            TempDir d;
            d.write("a.txt", text);
            const std::string prog = std::string("defmain\n  load_files '") + (undo ? "+U:300" : "-U") + " a.txt'\n" +
                                     fill + k.body + "  say '= ' || rc || ' ' || .noflines\n  write_file 'after.txt'\n" +
                                     "  say '= saved ' || rc\n  exit 0\n";
            ASSERT_EQ("", compile(d, "prog", prog));
            RunResult r = run_torve(d, {"-x", "prog.ex"}, "", tight);
            ASSERT_EQ(0, r.status) << r.out << r.err;
            const std::string out = said(r.out);
            ASSERT_EQ(0u, out.find("full -36\n-36 ")) << out;
            EXPECT_NE(std::string::npos, out.find("saved 0\n")) << out;
            EXPECT_EQ(0u, read_file(d.file("after.txt")).find(text)) << "the text changed";
        }
    }
}

// A marked block shows in the mark colour: the colour changes exactly at
// the block's edges, on the marked lines only.
TEST(MarksTerminal, BlockShowsInTheMarkColour) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "alpha\nbravo\ncharlie\n");
    Terminal t("trvmarks");
    t.start("cd " + d.path() + " && " + bin("torve") + " f.txt; echo EDITOR-ENDED; sleep 30");
    ASSERT_TRUE(wait_for(t, std::regex("alpha"))) << t.screen(true);
    t.keys("Right M-b Down Right Right M-b");
    const std::string sgr = "\x1b\\[[0-9;]*m";
    const std::regex first("a(" + sgr + ")+lph(" + sgr + ")+a"), second("b(" + sgr + ")+rav(" + sgr + ")+o");
    ASSERT_TRUE(wait_for(t, second)) << t.screen(true);
    const std::string sc = t.screen(true);
    EXPECT_TRUE(std::regex_search(sc, first)) << sc;
    EXPECT_TRUE(std::regex_search(sc, std::regex("charlie"))) << sc;
    // The colour before the block is the text colour again after it.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sc, m, std::regex("a((" + sgr + ")+)lph((" + sgr + ")+)a")));
    EXPECT_NE(m[1].str(), m[3].str());
    t.keys("M-u");
    ASSERT_TRUE(wait_for(t, std::regex("alpha"))) << t.screen(true);
    t.keys("C-q");
    EXPECT_TRUE(wait_for(t, std::regex("EDITOR-ENDED"))) << t.screen(true);
}

// The clipboard through the shipped keys: lines, characters and a block
// copied with Ctrl-C (each copy replacing what the clipboard held), cut
// with Ctrl-X and pasted with Ctrl-V; every step is checked by the bytes
// Ctrl-S saves. A mark key is done once the screen shows the mark.
TEST(MarksTerminal, ClipboardThroughTheKeys) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "alpha one\nbravo two\ncharlie three\ndelta four\n");
    Terminal t("trvclip");
    start_torve(t, d, "f.txt");
    ASSERT_TRUE(t.wait_text("alpha one")) << t.screen();
    auto marked = [&](const std::string& keys) {
        const std::string before = t.screen(true);
        t.keys(keys);
        return t.wait_until([&](const std::string& s) { return s != before; }, true);
    };
    auto saved = [&](const std::string& want) {
        t.keys("C-s");
        return t.wait_until([&](const std::string&) { return read_file(d.file("f.txt")) == want; });
    };
    const struct {
        const char* name;
        const char* mark;   // keys that end with the mark key
        const char* then;   // the copy or cut, the cursor's way to the paste and the paste
        const char* want;
    } steps[] = {
        {"lines", "M-l Down M-l", "C-c M-u C-End C-v",
         "alpha one\nbravo two\ncharlie three\nalpha one\nbravo two\ndelta four\n"},
        {"characters", "C-Home Right Right M-z Down Right M-z", "C-c M-u C-End End C-v",
         "alpha one\nbravo two\ncharlie three\nalpha one\nbravo two\ndelta fourpha one\nbra\n"},
        {"a block", "C-Home M-b Down Right Right M-b", "C-c M-u C-End End C-v",
         "alpha one\nbravo two\ncharlie three\nalpha one\nbravo two\ndelta fourpha one\nbraalp\n   bra\n"},
        {"a cut line", "C-Home Down Down M-l", "C-x C-End C-v",
         "alpha one\nbravo two\nalpha one\nbravo two\ndelta fourpha one\nbraalp\ncharlie three\n   bra\n"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(marked(s.mark)) << t.screen();
        t.keys(s.then);
        ASSERT_TRUE(saved(s.want)) << t.screen() << read_file(d.file("f.txt"));
    }
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

// The editor on f.txt in the test's directory, its spill file held at
// 200 KB under a 64 KB cache, so that a large change runs out of room.
void start_with_small_spill(Terminal& t, const TempDir& d) {
    start_torve(t, d, "f.txt", "TORVE_CACHE_KB=64 TORVE_SPILL_KB=200 ");
}

// After a change that was taken back: the buffer is not marked modified,
// its text saved elsewhere is `text`, and the editor ends at Ctrl-Q.
void expect_text_as_before(Terminal& t, const TempDir& d, const std::string& text) {
    EXPECT_EQ(std::string::npos, t.screen().find("f.txt *")) << t.screen();
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("-l 'save kept.txt'");
    t.keys("Enter");
    ASSERT_TRUE(t.wait_until([&](const std::string&) { return read_file(d.file("kept.txt")) == text; }))
        << "the text after the change taken back";
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

// A paste of 40,000 lines from the terminal into a buffer whose spill file
// is held at 200 KB runs out of room partway: the message row says so, the
// cursor is where it was, the buffer is not marked modified, and the text
// saved elsewhere is the text before.
TEST(MarksTerminal, APasteThatRunsOutOfRoomIsTakenBack) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    const std::string text = "first line\nsecond line\n";
    d.write("f.txt", text);
    std::string paste;
    for (int i = 0; i < 40000; ++i) paste += "pasted line " + std::to_string(i) + " of the big paste\n";
    d.write("paste.txt", paste);
    Terminal t("trvbigpaste");
    start_with_small_spill(t, d);
    ASSERT_TRUE(t.wait_text("first line")) << t.screen();
    t.keys("Right Right");
    ASSERT_TRUE(t.wait_text("Col 3 ")) << t.screen();
    shell_output(t.tmux() + " load-buffer " + d.file("paste.txt") + " && " + t.tmux() + " paste-buffer -p -t 0");
    ASSERT_TRUE(t.wait_text("Insufficient disk space")) << t.screen();
    EXPECT_NE(std::string::npos, t.screen().find("Line 1 ")) << t.screen();
    EXPECT_NE(std::string::npos, t.screen().find("Col 3 ")) << t.screen();
    expect_text_as_before(t, d, text);
}

// Ctrl-V over a Shift selection, from a clipboard too big for the room
// left in the spill file: the paste is not made and the selection it was
// to replace is given back.
TEST(MarksTerminal, APasteOverASelectionThatRunsOutOfRoomGivesTheSelectionBack) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(10000 + i) + " of the file that is copied\n";
    d.write("f.txt", text);
    Terminal t("trvpasteover");
    start_with_small_spill(t, d);
    ASSERT_TRUE(t.wait_text("line 10000")) << t.screen();
    t.keys("S-C-End");
    ASSERT_TRUE(t.wait_text("Line 3000 ")) << t.screen();
    t.keys("C-c");
    ASSERT_TRUE(t.wait_text("Copied")) << t.screen();
    t.keys("C-Home");
    ASSERT_TRUE(t.wait_text("Line 1 ")) << t.screen();
    t.keys("S-Down");
    ASSERT_TRUE(t.wait_text("Line 2 ")) << t.screen();
    t.keys("C-v");
    ASSERT_TRUE(t.wait_text("Not pasted: Insufficient disk space")) << t.screen();
    EXPECT_NE(std::string::npos, t.screen().find("line 10000")) << t.screen();
    expect_text_as_before(t, d, text);
}

// Marked lines of a file of 300,000 lines through the shipped keys: Alt-L,
// Ctrl-End, Alt-L and "sort" sort them, Alt-D deletes them all, and
// Ctrl-Z takes each back; every step is checked by the bytes Ctrl-S saves.
// Then, with the spill file held small, Alt-D runs out of room partway: the
// message row says so, the file is not marked modified and its text saved
// elsewhere is the text before.
TEST(MarksTerminal, LargeMarkedEditsThroughTheKeysAreWholeOrNotDone) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    std::string text, sorted;
    std::vector<std::string> lines;
    for (int i = 0; i < 300000; ++i) {
        lines.push_back(std::to_string(1000000 + (i * 7919LL) % 300000) + " line " + std::to_string(i) + "\n");
        text += lines.back();
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) sorted += l;
    d.write("big.txt", text);
    {
        Terminal t("trvbigmark");
        start_torve(t, d, "big.txt");
        ASSERT_TRUE(t.wait_text("Line 1 ")) << t.screen();
        t.keys("M-l C-End M-l");
        ASSERT_TRUE(t.wait_text("Line 300000")) << t.screen();
        ASSERT_TRUE(t.escape()) << t.screen();
        t.keys("-l sort");
        t.keys("Enter C-Home");
        ASSERT_TRUE(t.wait_text("1000000 line 0\n1000001 line ")) << t.screen();
        t.keys("C-s");
        ASSERT_TRUE(t.wait_text("Saved big.txt")) << t.screen();
        EXPECT_TRUE(read_file(d.file("big.txt")) == sorted) << "sort";
        t.keys("C-z C-s");
        ASSERT_TRUE(t.wait_text("Saved big.txt")) << t.screen();
        ASSERT_TRUE(t.wait_until([&](const std::string&) { return read_file(d.file("big.txt")) == text; }))
            << "sort undone";
        t.keys("M-d C-s");
        ASSERT_TRUE(t.wait_until([&](const std::string&) { return read_file(d.file("big.txt")).empty(); }))
            << "delete";
        t.keys("C-z C-s");
        ASSERT_TRUE(t.wait_until([&](const std::string&) { return read_file(d.file("big.txt")) == text; }))
            << "delete undone";
        t.keys("C-q");
        ASSERT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
    }
    Terminal t("trvbigmark2");
    start_torve(t, d, "big.txt", "TORVE_CACHE_KB=64 TORVE_SPILL_KB=2000 ");
    ASSERT_TRUE(t.wait_text("Line 1 ")) << t.screen();
    t.keys("M-l C-End M-l");
    ASSERT_TRUE(t.wait_text("Line 300000")) << t.screen();
    t.keys("M-d");
    ASSERT_TRUE(t.wait_text("Insufficient disk space")) << t.screen();
    EXPECT_TRUE(t.wait_text("Line 300000")) << t.screen();
    EXPECT_EQ(std::string::npos, t.screen().find("big.txt *")) << t.screen();
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("-l 'save kept.txt'");
    t.keys("Enter");
    ASSERT_TRUE(t.wait_until([&](const std::string&) { return read_file(d.file("kept.txt")) == text; }))
        << "the text after the failed delete";
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

} // namespace
