// Files come back byte for byte through the editor itself: lines of any
// length edited through the shipped keys in a real terminal, files of
// every kind opened and saved by the program, and file names of any
// length and with blanks reaching the loader and the save whole.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

bool have_tmux() { return !shell_output("command -v tmux").empty(); }

int cursor_x(Terminal& t) { return std::atoi(shell_output(t.tmux() + " display -p -t 0 '#{cursor_x}'").c_str()); }

std::string digits(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
}

RunResult run_macro(const TempDir& d, const std::string& body, const std::vector<std::string>& args = {}) {
    const std::string err = compile(d, "prog", "defmain\n" + body);
    if (!err.empty()) return RunResult{-1, err, ""};
    std::vector<std::string> all{"-x", "prog.ex"};
    all.insert(all.end(), args.begin(), args.end());
    return run_torve(d, all, "");
}

void put_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::set<std::string> files_in(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// A 1,000-character line: one line on the screen, End reaches its end,
// typing at column 901 lands there, Enter inside it and Backspace at the
// start of the next line give back the same line, Delete at the end of a
// 200-character line joins the 100-character line after it whole; the
// saved file has exactly those changes.
TEST(FidelityTerminal, ALongLineEditedThroughTheShippedKeys) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    const std::string longl = digits(1000);
    const std::string a200(200, 'A'), b100(100, 'B');
    d.write("f.txt", "first\n" + longl + "\n" + a200 + "\r\n" + b100 + "\r\nlast");
    Terminal t("trvfid");
    t.start("cd " + d.path() + " && " + bin("torve") + " f.txt; echo EDITOR-ENDED; sleep 30");
    ASSERT_TRUE(t.wait_text("first")) << t.screen();
    // Shown as one line: the row after it is the 200 A's.
    EXPECT_EQ(longl.substr(0, 80), t.row(2)) << t.screen();
    EXPECT_EQ(a200.substr(0, 80), t.row(3)) << t.screen();
    t.keys("Down End");
    // The window scrolled so that the end of the line shows, the cursor after it.
    ASSERT_TRUE(t.wait_until([&](const std::string&) { return t.row(2).find("56789") != std::string::npos; }))
        << t.screen();
    const std::string end_row = t.row(2);
    EXPECT_EQ(longl.substr(1000 - end_row.size()), end_row) << t.screen();
    EXPECT_EQ(static_cast<int>(end_row.size()), cursor_x(t));
    t.keys("Home");
    for (int k = 0; k < 9; ++k) {
        std::string rights;
        for (int i = 0; i < 100; ++i) rights += "Right ";
        t.keys(rights);
    }
    t.keys("'XYZ'");
    ASSERT_TRUE(t.wait_text("XYZ")) << t.screen();
    // Enter after XYZ and Backspace at the start of the new line.
    t.keys("Enter");
    ASSERT_TRUE(t.wait_until([&](const std::string&) { return t.row(3) == longl.substr(900, 80); })) << t.screen();
    t.keys("BSpace");
    ASSERT_TRUE(t.wait_until([&](const std::string&) {
        return t.row(2).find("XYZ0123456789") != std::string::npos && t.row(3).find_first_not_of(' ') == std::string::npos;
    })) << t.screen();
    t.keys("Down End DC");
    ASSERT_TRUE(t.wait_until([&](const std::string&) { return t.row(3).find("AAAB") != std::string::npos; })) << t.screen();
    t.keys("F2");
    ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
    EXPECT_EQ("first\n" + longl.substr(0, 900) + "XYZ" + longl.substr(900) + "\n" + a200 + b100 + "\r\nlast",
              read_file(d.file("f.txt")));
}

// Files of every kind opened by the editor and saved with no edit, plain
// and with +B, come back byte for byte; no file but the one named is written.
TEST(Fidelity, TheEditorSavesEveryKindOfFileUnchanged) {
    TempDir d;
    std::string bin_bytes;
    for (int i = 0; i < 256; ++i) bin_bytes += static_cast<char>(i);
    std::string shorts;
    for (int i = 0; i < 200000; ++i) shorts += std::to_string(i % 331) + (i % 7 ? "\n" : "\r\n");
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {
        {"long", digits(100000) + "\n" + digits(300) + "\r\n"},
        {"binary", bin_bytes + bin_bytes},
        {"mixed", "a\r\nb\nc\r\n"},
        {"lonecr", "ab\ncd\ref\n"},
        {"cronly", "a\rb\r"},
        {"crlf254", std::string(254, 'c') + "\r\nx\r\n"},
        {"first8k", std::string(9000, 'f') + "\nb\n"},
        {"ctrlz", "a\r\nb\r\n\x1a"},
        {"ctrlzmid", "a\x1a" "b\n"},
        {"nul", std::string("a\0b\n", 4)},
        {"utf8", "\xc3\xa9t\xc3\xa9\n\xe2\x82\xac\n"},
        {"empty", ""},
        {"onebyte", "x"},
        {"blanks", "a  \n \t \n"},
        {"shorts", shorts},
    };
    std::string body;
    for (const auto& f : files) {
        d.write(f.name, f.bytes);
        body += std::string("  load_files '") + f.name + "'\n  say '= size " + f.name + " ' || .buf_size\n  write_file\n  say '= ' || rc\n";
        body += std::string("  write_file '+B ") + f.name + ".b'\n  say '= ' || rc\n";
    }
    RunResult r = run_macro(d, body + "  exit 0\n");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    for (const auto& f : files) {
        if (!f.bytes.empty()) {
            EXPECT_NE(std::string::npos, said(r.out).find(std::string("size ") + f.name + " " + std::to_string(f.bytes.size() - (f.bytes.back() == '\x1a' ? 1 : 0)) + "\n"))
                << f.name << "\n" << said(r.out);
        }
        EXPECT_EQ(f.bytes, read_file(d.file(f.name))) << f.name;
        EXPECT_EQ(f.bytes, read_file(d.file(std::string(f.name) + ".b"))) << f.name << " +B";
    }
    EXPECT_EQ(std::string::npos, r.out.find("Lines truncated")) << r.out;
}

// Twenty file names, some with blanks, and one whose absolute name has 200
// characters all reach the loader whole from the command line; each save
// writes the file that was opened and no other. A name longer than a value
// holds is read by a macro as its first 255 characters with rc -2011.
TEST(Fidelity, FileNamesReachTheLoaderAndTheSaveWhole) {
    TempDir d;
    std::vector<std::string> args;
    for (int i = 0; i < 20; ++i) {
        std::string name = i % 3 == 0 ? "my file " + std::to_string(i) + ".txt" : "file" + std::to_string(i) + ".txt";
        d.write(name, "text of " + name + "\n");
        args.push_back(name);
    }
    // A directory chain that makes the absolute name exactly 200 characters.
    std::string deep = d.path() + "/";
    while (deep.size() < 200 - 20) deep += "deep-dir/";
    std::string abs_name = deep + std::string(200 - deep.size(), 'n');
    ASSERT_EQ(0, std::system(("mkdir -p '" + deep + "'").c_str()));
    ASSERT_EQ(200u, abs_name.size());
    put_file(abs_name, "far away\n");
    args.push_back(abs_name);
    // And one of 300 characters.
    std::string deeper = deep;
    while (deeper.size() < 300 - 20) deeper += "more-dir/";
    std::string huge = deeper + std::string(300 - deeper.size(), 'h');
    ASSERT_EQ(0, std::system(("mkdir -p '" + deeper + "'").c_str()));
    put_file(huge, "further\n");
    args.push_back(huge);
    const std::set<std::string> before = files_in(d.path());
    RunResult r = run_macro(d, R"(
  load_args ''
  say '= load ' || rc
  n = 0
  while n < 22 do
    n = n + 1
    name = .buf_name
    say '= name ' || length(name) || ' ' || rc
    top
    insert_line 'edited'
    write_file
    say '= save ' || rc
    next_buffer
  endwhile
  exit 0
)", args);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const std::string out = said(r.out);
    EXPECT_EQ(std::string::npos, out.find("save -")) << out;
    EXPECT_NE(std::string::npos, out.find("name 255 -2011")) << out;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ("edited\ntext of " + args[static_cast<size_t>(i)] + "\n", read_file(d.file(args[static_cast<size_t>(i)])))
            << args[static_cast<size_t>(i)];
    EXPECT_EQ("edited\nfar away\n", read_file(abs_name));
    EXPECT_EQ("edited\nfurther\n", read_file(huge));
    // Nothing else was written: no cut name, no stray file.
    std::set<std::string> after = files_in(d.path());
    after.erase("prog.e");
    after.erase("prog.ex");
    std::set<std::string> want = before;
    want.erase("prog.e");
    want.erase("prog.ex");
    EXPECT_EQ(want, after);
}

// A double-quoted word in load-files is one name.
TEST(Fidelity, AQuotedNameInLoadFilesIsOneName) {
    TempDir d;
    d.write("my file.txt", "quoted\n");
    RunResult r = run_macro(d, R"(
  load_files '"my file.txt"'
  say '= ' || rc || ' ' || .buf_name
  get_line l
  .line = 1
  get_line l
  say '= ' || l
  exit 0
)");
    EXPECT_EQ("0 my file.txt\nquoted\n", said(r.out)) << r.out << r.err;
    EXPECT_NE(0, access(d.file("file.txt\"").c_str(), F_OK));
}

}  // namespace
