// Modules as macro writers meet them: entry points, load, unload, reload and
// module files run as commands, all compiled by trvc and run by torve.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

TEST(Modules, EntryPointOrderAndArguments) {
    TempDir d;
    ASSERT_EQ("", compile(d, "prog", R"(
definit
  say 'init [' || arg(1) || ']'
defload
  say 'load'
defmain
  say 'main [' || arg(1) || ']'
  exit 0
)"));
    // A module file given with -x: definit, then defload, then defmain
    // with the file arguments; -x joined or separate is the same.
    for (auto args : {std::vector<std::string>{"-x", "prog.ex", "my file", "b"},
                      std::vector<std::string>{"-xprog.ex", "my file", "b"}}) {
        RunResult r = run_torve(d, args, "");
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("init []\nload\nmain [ \"my file\" b]\n", r.out);
    }
    // Option words that are not editor options reach defmain as they are.
    RunResult r = run_torve(d, {"-x", "prog.ex", "-sq", "5", "-su", "7", "+t"}, "");
    EXPECT_EQ("init []\nload\nmain [ -sq 5 7 +t]\n", r.out);
}

TEST(Modules, LoadUnloadReload) {
    TempDir d;
    ASSERT_EQ("", compile(d, "lib", R"(
definit
  say 'lib init ' || arg(1)
defload
  say 'lib load'
defc lib_cmd
  say 'lib cmd'
defc lib_unload_self
  load 'lib', 'U'
  say 'not reached'
)"));
    ASSERT_EQ("", compile(d, "main", R"(
defmain
  load 'lib'
  say 'first ' || rc
  'lib_cmd'
  load 'lib'
  say 'again ' || rc
  load 'nosuch lib', 'L'
  say 'pair ' || rc
  load 'lib', 'R'
  say 'reload queued ' || rc
  'lib_cmd'
  load 'lib', 'U'
  say 'unloaded ' || rc
  load 'lib', 'U'
  say 'not loaded ' || rc
  load 'lib', 'R'
  say 'reload of unloaded ' || rc
defc unload_running
  load 'main.ex', 'U'
  say 'not reached'
defc bad_option
  load 'lib', 'X'
  say 'not reached'
defc finish
  say 'last ' || rc
  exit 0
def 'u' = lib_unload_self
def 'v' = unload_running
def 'x' = bad_option
def 'q' = finish
)"));
    // Refusals halt the macro that asked (their messages are interpreter
    // errors); the editor goes on with the next key.
    RunResult r = run_torve(d, {"-x", "main.ex"}, "uvxq");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "lib init L\nlib load\nfirst 0\nlib cmd\n"
        "Module already loaded\nagain -3006\n"
        "File not found\npair -2\n"
        "reload queued 0\nlib cmd\nunloaded 0\n"
        "File not found\nnot loaded -2\n"
        "lib init L\nlib load\nreload of unloaded 0\n"
        "Can't remove module\nCan't remove module\nInvalid argument\nlast -3015\n",
        r.out);
}

// A reload asked for while a macro runs happens when the macro has ended.
TEST(Modules, ReloadWaitsForTheMacroToEnd) {
    TempDir d;
    ASSERT_EQ("", compile(d, "lib", "definit\n  say 'lib init'\n"));
    ASSERT_EQ("", compile(d, "main", R"(
defmain
  load 'lib'
  load 'lib', 'R'
  say 'after reload request'
defc finish
  say 'finish'
  exit 0
defc write_during_relink
  load 'lib', 'R'
  write_state 'x.sta'
  say 'not reached'
def 'q' = finish
def 'w' = write_during_relink
)"));
    RunResult r = run_torve(d, {"-x", "main.ex"}, "q");
    EXPECT_EQ("lib init\nafter reload request\nlib init\nfinish\n", r.out);
    // While a reload waits the state cannot be written.
    r = run_torve(d, {"-x", "main.ex"}, "wq");
    EXPECT_EQ("lib init\nafter reload request\nlib init\nCan't write state during relink\nlib init\nfinish\n", r.out);
}

TEST(Modules, ModuleFileRunAsCommand) {
    TempDir d;
    ASSERT_EQ("", compile(d, "once", R"(
definit
  say 'once init'
defmain
  say 'once main [' || arg(1) || ']'
)"));
    ASSERT_EQ("", compile(d, "nomain", "definit\n  say 'nomain init'\n"));
    ASSERT_EQ("", compile(d, "main", R"(
defmain
  'once some words'
  say 'rc ' || rc
  'once again'
  say 'rc ' || rc
  'nomain'
  say 'rc ' || rc
  say 'gone ' || find_index('once.ex')
  exit 0
)"));
    RunResult r = run_torve(d, {"-x", "main.ex"}, "");
    EXPECT_EQ(
        "once init\nonce main [some words]\nrc 0\nonce init\nonce main [again]\nrc 0\nrc -3001\ngone 0\n",
        r.out);
    // Found along TORVEPATH as well.
    mkdir(d.file("lib").c_str(), 0700);
    ASSERT_EQ(0, rename(d.file("once.ex").c_str(), d.file("lib/once.ex").c_str()));
    r = run_torve(d, {"-x", "main.ex"}, "", {{"TORVEPATH", d.file("lib")}});
    EXPECT_EQ("once init\nonce main [some words]\nrc 0\n", r.out.substr(0, 38));
}

TEST(Modules, MakeCompilesWhenTheSourceIsNewer) {
    TempDir d;
    ASSERT_EQ("", compile(d, "main", R"(
defmain
  make 'fresh'
  say 'make new ' || rc
  load 'fresh'
  say 'load ' || rc
  make 'fresh'
  say 'make current ' || rc
  make 'missing'
  say 'make missing ' || rc
  make '"sub dir/spaced"'
  say 'make spaced ' || rc
  make 'broken'
  say 'make broken ' || rc
  exit 0
)"));
    d.write("broken.e", "definit\n  x =\n");
    d.write("fresh.e", "definit\n  say 'fresh init'\n");
    mkdir(d.file("sub dir").c_str(), 0700);
    d.write("sub dir/spaced.e", "definit\n  say 'spaced'\n");
    RunResult r = run_torve(d, {"-x", "main.ex"}, "");
    // A source the translator refuses: its error as it shows it, and its
    // exit status in rc, with no message of the editor's own.
    const std::string before = "make new 0\nfresh init\nload 0\nmake current 0\nFile not found\nmake missing -2\n"
                               "make spaced 0\nInvalid expression\r\n";
    EXPECT_EQ(before, r.out.substr(0, before.size()));
    const std::string after = "filename=" + d.file("broken.e") + "\r\nline= 2\r\ncol= 6\r\nmake broken 1\n";
    ASSERT_GE(r.out.size(), after.size());
    EXPECT_EQ(after, r.out.substr(r.out.size() - after.size())) << r.out;
    struct stat sb;
    EXPECT_EQ(0, stat(d.file("sub dir/spaced.ex").c_str(), &sb));
}

// A module file whose record version is not ours is recompiled from its
// source by load.
TEST(Modules, LoadRecompilesAnOldModule) {
    TempDir d;
    d.write("old.ex", std::string("\xA9\x08\x01\x0A\x01\x00\x00", 7));
    d.write("old.e", "definit\n  say 'old init'\n");
    ASSERT_EQ("", compile(d, "main", "defmain\n  load 'old'\n  say 'load ' || rc\n  exit 0\n"));
    RunResult r = run_torve(d, {"-x", "main.ex"}, "");
    EXPECT_EQ("old init\nload 0\n", r.out);
}

// Damaged module files: load reports the code (an interpreter error, so the
// macro stops) and the editor goes on; given to -x, start-up stops with the
// hint.
TEST(Modules, DamagedModuleFiles) {
    TempDir d;
    ASSERT_EQ("", compile(d, "good", "definit\n  say 'good init'\n"));
    std::string good;
    {
        std::ifstream in(d.file("good.ex"), std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(good.size(), 20u);
    d.write("cut.ex", good.substr(0, good.size() - 5));
    std::string bad = good;
    bad[6 + 6 + 2] = '\xF0';  // names pool length beyond the file
    d.write("bad.ex", bad);
    ASSERT_EQ("", compile(d, "main", R"(
defc load_cut
  load 'cut.ex'
  say 'not reached'
defc load_bad
  load 'bad.ex'
  say 'not reached'
defc load_good
  say 'rc was ' || rc
  load 'good.ex'
  say 'good ' || rc
  exit 0
def 'c' = load_cut
def 'b' = load_bad
def 'g' = load_good
)"));
    RunResult r = run_torve(d, {"-x", "main.ex"}, "cbg");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Incorrect version\nIncorrect version\nrc was -3000\ngood init\ngood 0\n", r.out);
    r = run_torve(d, {"-x", "cut.ex"}, "");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Incorrect version\nIf \"" + d.file("cut.ex") + "\" is an old local state file, erase it and try again.\n",
              r.err);
}

}  // namespace

namespace {

// A one-shot command that exists only as its source is compiled and run;
// started on a single module, the editor has no state file to name.
TEST(Modules, OneShotFromItsSourceAndNoStateFileName) {
    TempDir d;
    d.write("oneshot.e", "defmain\n  say 'one-shot [' || arg(1) || ']'\n");
    ASSERT_EQ("", compile(d, "main", R"(
defmain
  'oneshot hello there'
  say 'rc ' || rc
  say 'state [' || editor_name('S') || ']'
  exit 0
)"));
    RunResult r = run_torve(d, {"-x", "main.ex"}, "");
    EXPECT_EQ("one-shot [hello there]\nrc 0\nstate []\n", r.out) << r.err;
    EXPECT_NE("", read_file(d.file("oneshot.ex")));
}

}  // namespace

namespace {

// Every way of running a macro by name finds one that exists only as its
// source, compiles it and runs it: a command line from code, the shell
// built-in, and a line executed from the command line; beside the editor
// or along TORVEPATH. The shell built-in's P option looks for programs only.
TEST(Modules, OneShotSourceRunsByEveryRoad) {
    TempDir d;
    d.write("here.e", "defmain\n  say 'here [' || arg(1) || ']'\n");
    ASSERT_EQ(0, mkdir(d.file("lib").c_str(), 0755));
    d.write("lib/there.e", "defmain\n  say 'there [' || arg(1) || ']'\n");
    ASSERT_EQ("", compile(d, "main", R"(
defmain
  shell 'here by shell'
  say 'shell ' || rc
  shell 'there by shell', 'Q'
  say 'shell ' || rc
  set_command 'here typed'
  execute
  say 'execute ' || rc
  set_command 'there typed'
  execute
  say 'execute ' || rc
  shell 'here not a program', 'P'
  say 'program only ' || rc
  shell 'broken by shell'
  say 'broken ' || rc
  set_command 'broken typed'
  execute
  say 'broken ' || rc
  exit 0
)"));
    // A source the translator refuses runs by no road (nor does an older
    // module of it): rc is the translator's exit status, its error its own.
    d.write("broken.e", "defmain\n  say 'old broken'\n");
    ASSERT_EQ("", compile(d, "broken", "defmain\n  say 'old broken'\n"));
    struct timespec old_time[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, d.file("broken.ex").c_str(), old_time, 0));
    d.write("broken.e", "defmain\n  x =\n");
    RunResult r = run_torve(d, {"-x", "main.ex"}, "", {{"TORVEPATH", d.file("lib")}});
    const std::string good = "here [by shell]\nshell 0\nthere [by shell]\nshell 0\nhere [typed]\nexecute 0\n"
                             "there [typed]\nexecute 0\nFile not found\nprogram only -2\n";
    EXPECT_EQ(good, r.out.substr(0, good.size())) << r.err;
    const std::string broken = "line= 2\r\ncol= 6\r\nbroken 1\n";
    EXPECT_EQ(2u, [&] {
        size_t n = 0;
        for (size_t at = r.out.find(broken); at != std::string::npos; at = r.out.find(broken, at + 1)) ++n;
        return n;
    }()) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("old broken")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("not found", good.size())) << r.out;
    EXPECT_NE("", read_file(d.file("here.ex")));
    EXPECT_NE("", read_file(d.file("lib/there.ex")));
}

}  // namespace

namespace {

// rc after a command run as a command line from code is what the command
// left, whole: a number past 16 bits, a text; a missing command gives -2.
TEST(Modules, RcAfterACommandLineIsTheCommandsOwn) {
    TempDir d;
    ASSERT_EQ("", compile(d, "main", R"(
defmain
  'ret_big'
  say 'big ' || rc
  'ret_text'
  say 'text ' || rc
  'ret_negative'
  say 'negative ' || rc
  'no_such_command_here'
  say 'missing ' || rc
  exit 0
defc ret_big = return 70000
defc ret_text = return 'cmdval'
defc ret_negative = return -70001
)"));
    RunResult r = run_torve(d, {"-x", "main.ex"}, "");
    EXPECT_EQ("big 70000\ntext cmdval\nnegative -70001\nmissing -2\n", r.out) << r.err;
}

}  // namespace
