// The programs' -h/--help and --version, `make install` into a temporary
// prefix with the installed editor run from another directory, and the
// manual pages rendered by man.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

const std::vector<std::string> kPrograms = {"torve", "trvc", "trvsort", "trvexp", "trvrate"};

// -h and --help print the usage and end with 0; --version prints the
// release. Neither acts: trvrate sends nothing to the (simulated) keyboard,
// torve opens no file called -h.
TEST(Programs, HelpAndVersionAnswerWithoutActing) {
    for (const std::string& p : kPrograms) {
        for (const char* opt : {"-h", "--help"}) {
            TempDir d;
            RunResult r = run_program(bin(p), {opt}, {{"TORVE_KBD_SIM", "ack"}, {"TORVE_KBD_LOG", d.file("kbd.log")}},
                                      "", d.path());
            EXPECT_EQ(0, r.status) << p << " " << opt << "\n" << r.out << r.err;
            EXPECT_EQ(0u, r.out.find("Usage: " + p + " ")) << p << " " << opt << "\n" << r.out;
            EXPECT_EQ("", read_file(d.file("kbd.log"))) << p << " " << opt;
        }
        TempDir d;
        RunResult r = run_program(bin(p), {"--version"}, {}, "", d.path());
        EXPECT_EQ(0, r.status) << p;
        EXPECT_EQ(0u, r.out.find(p + " (Torve) ")) << r.out;
        EXPECT_EQ('\n', r.out.back()) << p;
    }
    // An option that has no effect on Linux says so in the usage.
    EXPECT_NE(std::string::npos, run_program(bin("trvsort"), {"--help"}, {}, "").out.find("without effect on Linux"));
    EXPECT_NE(std::string::npos, run_program(bin("torve"), {"--help"}, {}, "").out.find("without effect on Linux"));
}

std::string build_dir() {
    std::string b = TORVE_BIN_DIR;
    return b.substr(0, b.find_last_of('/'));
}

// The installed tree: programs in bin, the state and help files and the
// macro sources in share/torve, a manual page for every program; the
// editor started from another directory opens a file, types and saves it.
TEST(Install, InstalledEditorRunsFromAnotherDirectory) {
    TempDir prefix;
    RunResult r = run_program("/bin/sh", {"-c", "cmake --install \"$0\" --prefix \"$1\"", build_dir(), prefix.path()},
                              {}, "");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    for (const std::string& p : kPrograms) {
        EXPECT_FALSE(read_file(prefix.file("bin/" + p)).empty()) << p;
        EXPECT_FALSE(read_file(prefix.file("share/man/man1/" + p + ".1")).empty()) << p;
    }
    for (const char* f : {"torve.sta", "torve.hlp", "macros/torve.e", "macros/editing.e"})
        EXPECT_FALSE(read_file(prefix.file(std::string("share/torve/") + f)).empty()) << f;
    // Nothing of the build tree on the way: not in PATH, not the directory.
    TempDir work;
    work.write("notes.txt", "first\n");
    const std::string keys = std::string("\x1b[F") /* End */ + " and more" + "\x13" /* Ctrl-S */ + "\x11" /* Ctrl-Q */;
    r = run_program(prefix.file("bin/torve"), {"notes.txt"}, {{"PATH", "/usr/bin:/bin"}, {"HOME", work.path()}}, keys,
                    work.path());
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("first and more\n", read_file(work.file("notes.txt")));
    // F1's texts come from the installed help file.
    r = run_program("/bin/sh", {"-c", "grep -c '^find_prompt ' \"$0\"", prefix.file("share/torve/torve.hlp")}, {}, "");
    EXPECT_EQ("1\n", r.out);
}

// Every manual page renders without a warning.
TEST(Install, ManualPagesRender) {
    if (shell_output("command -v man").empty()) GTEST_SKIP() << "man is not installed";
    for (const std::string& p : kPrograms) {
        const std::string page = std::string(TORVE_SRC_DIR) + "/../docs/man/" + p + ".1";
        RunResult r = run_program("/bin/sh", {"-c", "MANWIDTH=80 man -l \"$0\"", page}, {{"TERM", "dumb"}}, "");
        EXPECT_EQ(0, r.status) << p << r.err;
        EXPECT_EQ("", r.err) << p;
        EXPECT_NE(std::string::npos, r.out.find("NAME")) << p;
        EXPECT_NE(std::string::npos, r.out.find(p)) << p;
    }
}

}  // namespace
