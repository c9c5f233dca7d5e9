// Files past the sizes the line storage once refused: a file of 300 MB of
// ordinary lines and one of 40 million short lines, each opened by torve,
// taken to its last line (whose number must be right), its last line
// edited and saved under another name (every other byte the same), and the
// edit undone and saved again (the file back byte for byte).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

// Writes `lines` lines made by `line(i)` to path; gives the bytes written.
template <class F>
std::size_t write_lines(const std::string& path, long lines, F&& line) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::string chunk;
    std::size_t total = 0;
    for (long i = 0; i < lines; ++i) {
        line(i, chunk);
        if (chunk.size() > (1u << 22)) {
            total += std::fwrite(chunk.data(), 1, chunk.size(), f);
            chunk.clear();
        }
    }
    total += std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
    return total;
}

bool same_file(const std::string& a, const std::string& b) {
    return shell_output("cmp -s '" + a + "' '" + b + "' && echo same") == "same\n";
}

struct Case {
    const char* name;
    long lines;
    void (*line)(long, std::string&);
    std::size_t at_least_mb;
};

void real_line(long i, std::string& out) {
    // Lines of source text and prose, 0 to about 110 bytes, some with tabs.
    static const char* const kinds[] = {
        "\tif (count > limit) return MSG_INVALID_ARGUMENT;  // checked first",
        "The quick brown fox jumps over the lazy dog, and the dog sleeps on.",
        "",
        "    for (std::size_t k = 0; k < entries.size(); ++k) total += entries[k].size;",
        "}",
        "\t\tcase 'R': regex = true; break;",
        "# A comment line in a configuration file, with a value = 42 after it",
        "int main(int argc, char** argv) {",
    };
    out += kinds[i % 8];
    out += " ";
    out += std::to_string(i);
    out += '\n';
}

void short_line(long i, std::string& out) {
    out += std::to_string(i % 100000);
    out += '\n';
}

TEST(BigFiles, OpenGoToEndEditSaveUndo) {
    const Case cases[] = {
        {"300 MB of real lines", 6100000, real_line, 300},
        {"40 million short lines", 40000000, short_line, 220},
    };
    for (const Case& c : cases) {
        TempDir d;
        const std::size_t size = write_lines(d.file("big.txt"), c.lines, c.line);
        ASSERT_GT(size, c.at_least_mb << 20) << c.name;
        // What the edited file must be: the last line with " edited" added.
        std::string last;
        c.line(c.lines - 1, last);
        last.pop_back();
        ASSERT_EQ(0, std::rename(d.file("big.txt").c_str(), d.file("want.txt").c_str()));
        {
            std::FILE* f = std::fopen(d.file("want.txt").c_str(), "r+b");
            ASSERT_NE(nullptr, f);
            std::fseek(f, -1, SEEK_END);
            std::fputs(" edited\n", f);
            std::fclose(f);
        }
        write_lines(d.file("big.txt"), c.lines, c.line);
        const std::string err = compile(d, "prog",
                                        "defmain\n"
                                        "  load_files '+U:10 big.txt'\n"
                                        "  bottom\n"
                                        "  say '= ' || .line || ' ' || .noflines\n"
                                        "  get_line l\n"
                                        "  replace_line l || ' edited'\n"
                                        "  write_file 'edited.txt'\n"
                                        "  say '= ' || rc\n"
                                        "  undo 'S'\n"
                                        "  undo\n"
                                        "  say '= ' || rc || ' ' || .line\n"
                                        "  write_file 'undone.txt'\n"
                                        "  say '= ' || rc\n"
                                        "  exit 0\n");
        ASSERT_EQ("", err);
        const RunResult r = run_torve(d, {"-x", "prog.ex"}, "");
        const std::string n = std::to_string(c.lines);
        EXPECT_EQ(n + " " + n + "\n0\n0 " + n + "\n0\n", said(r.out))
            << c.name << " status " << r.status << "\n" << r.out << r.err;
        EXPECT_TRUE(same_file(d.file("edited.txt"), d.file("want.txt"))) << c.name;
        EXPECT_TRUE(same_file(d.file("undone.txt"), d.file("big.txt"))) << c.name;
    }
}

// Past 2^31 lines (2 GB of empty lines between a first and a last line):
// the end has the right number, a line past 2^31 is reached by number, and
// the last line is edited and its edit undone. (Saving 2 GB would cost the
// suite seconds of disk; the saves of the files above show the same path.)
TEST(BigFiles, PastTwoBillionLines) {
    TempDir d;
    const long long empties = 1LL << 31;
    {
        std::FILE* f = std::fopen(d.file("big.txt").c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fputs("first line\n", f);
        const std::string nl(1 << 22, '\n');
        for (long long left = empties; left > 0; left -= static_cast<long long>(nl.size()))
            ASSERT_EQ(std::fwrite(nl.data(), 1, nl.size(), f), nl.size());
        std::fputs("last line\n", f);
        ASSERT_EQ(0, std::fclose(f));
    }
    const std::string err = compile(d, "prog",
                                    "defmain\n"
                                    "  load_files '+U:10 big.txt'\n"
                                    "  bottom\n"
                                    "  say '= ' || .line || ' ' || .noflines\n"
                                    "  .line = 2147483649\n"
                                    "  get_line l\n"
                                    "  say '= ' || .line || ' [' || l || ']'\n"
                                    "  .line = 2147483650\n"
                                    "  get_line l\n"
                                    "  replace_line l || ' edited'\n"
                                    "  get_line l\n"
                                    "  say '= ' || .line || ' ' || l\n"
                                    "  undo 'S'\n"
                                    "  undo\n"
                                    "  get_line l\n"
                                    "  say '= ' || rc || ' ' || .line || ' ' || l || ' ' || .noflines\n"
                                    "  exit 0\n");
    ASSERT_EQ("", err);
    const RunResult r = run_torve(d, {"-x", "prog.ex"}, "");
    EXPECT_EQ("2147483650 2147483650\n2147483649 []\n2147483650 last line edited\n"
              "0 2147483650 last line 2147483650\n",
              said(r.out))
        << "status " << r.status << "\n" << r.out << r.err;
}

// Edits of a million lines and more, undone and redone: a deletion of every
// line, a copy of them all, a move of most and a change of every line, with
// the cache held to 1 MB so that the text and its history live in the spill
// file. Each undo gives the file back byte for byte, each redo the edit.
TEST(BigFiles, MillionLineEditsUndoWhole) {
    TempDir d;
    const long lines = 1000000;
    write_lines(d.file("big.txt"), lines, short_line);
    struct Edit {
        const char* name;
        const char* body;
        long lines_after;
    } edits[] = {
        {"delete", "  .line = 1\n  mark_line\n  bottom\n  mark_line\n  delete_mark\n", 0},
        {"copy", "  .line = 1\n  mark_line\n  bottom\n  mark_line\n  .line = 3\n  copy_mark\n", 2 * lines},
        {"move", "  .line = 10\n  mark_line\n  bottom\n  mark_line\n  .line = 2\n  move_mark\n", lines},
        {"change", "  search '1', '', 'one', n\n", lines},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        const std::string err = compile(d, "prog",
                                        std::string("defmain\n"
                                                    "  load_files '+U:10 big.txt'\n") +
                                            e.body +
                                            "  say '= ' || rc || ' ' || .noflines\n"
                                            "  write_file 'done.txt'\n"
                                            "  undo 'S'\n"
                                            "  undo\n"
                                            "  say '= ' || rc || ' ' || .noflines\n"
                                            "  write_file 'undone.txt'\n"
                                            "  undo 'R'\n"
                                            "  say '= ' || rc || ' ' || .noflines\n"
                                            "  write_file 'redone.txt'\n"
                                            "  exit 0\n");
        ASSERT_EQ("", err);
        const RunResult r = run_torve(d, {"-x", "prog.ex"}, "", {{"TORVE_CACHE_KB", "1024"}});
        const std::string n = std::to_string(lines), after = std::to_string(e.lines_after);
        EXPECT_EQ("0 " + after + "\n0 " + n + "\n0 " + after + "\n", said(r.out))
            << "status " << r.status << "\n" << r.out << r.err;
        EXPECT_TRUE(same_file(d.file("undone.txt"), d.file("big.txt")));
        EXPECT_TRUE(same_file(d.file("redone.txt"), d.file("done.txt")));
    }
}

// A file read lazily (far above the read-whole limit of a small cache),
// used through the shipped keys in a real terminal: Ctrl-End shows the last
// line's number, an edit of the next-to-last line is saved with F2 (every
// other byte the same), Ctrl-G goes to a line in the middle.
TEST(BigFiles, ALazyFileThroughTheKeys) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    std::string text, want;
    for (int i = 1; i <= 60000; ++i) {
        const std::string line = "line " + std::to_string(i) + (i % 9 ? "" : " with a longer tail of text");
        text += line + "\n";
        want += line + (i == 59999 ? " edited" : "") + "\n";
    }
    d.write("f.txt", text);
    Terminal t("trvlazy");
    start_torve(t, d, "f.txt", "TORVE_CACHE_KB=512 ");
    ASSERT_TRUE(t.wait_text("Line 1 ")) << t.screen();
    t.keys("C-End");
    ASSERT_TRUE(t.wait_text("Line 60000 ")) << t.screen();
    t.keys("Up End");
    t.keys("' edited'");
    ASSERT_TRUE(t.wait_text("line 59999 edited")) << t.screen();
    t.keys("F2");
    ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
    EXPECT_TRUE(read_file(d.file("f.txt")) == want);
    t.keys("C-g");
    ASSERT_TRUE(t.wait_text("Go to line")) << t.screen();
    t.keys("30000 Enter");
    ASSERT_TRUE(t.wait_text("Line 30000 ")) << t.screen();
    EXPECT_NE(std::string::npos, t.screen().find("line 30000\n")) << t.screen();
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

}  // namespace
