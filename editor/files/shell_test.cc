// The shell built-in and the process built-ins, run as macro programs
// compiled by trvc and run by torve in a temporary directory, with small
// scripts standing in for programs and command interpreters.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

void script(const TempDir& d, const std::string& name, const std::string& body) {
    d.write(name, "#!/bin/sh\n" + body);
    ASSERT_EQ(0, ::chmod(d.file(name).c_str(), 0755));
}

RunResult run_macro(const TempDir& d, const std::string& body, std::map<std::string, std::string> env = {},
                    const std::string& input = "") {
    const std::string err = compile(d, "prog", "defmain\n" + body + "  exit 0\n");
    if (!err.empty()) return RunResult{-1, err, ""};
    if (!env.count("HOME")) env["HOME"] = d.path();
    return run_torve(d, {"-x", "prog.ex"}, input, env);
}

TEST(Shell, ProgramsAndTheInterpreter) {
    TempDir d;
    // Each argument on its own line: shows how the words reached the program.
    script(d, "args.sh", "for a in \"$@\"; do echo \"[$a]\"; done > args.txt\nexit 3\n");
    script(d, "both.sh", "echo to-out\necho to-err 1>&2\n");
    RunResult r = run_macro(d, R"(
  shell './args.sh  one   two'
  say '= direct: ' || rc
  shell 'false'
  say '= false: ' || rc
  shell '7 true'
  say '= memory number: ' || rc
  shell 'echo one two | tr a-z A-Z > pipe.txt'
  say '= pipe: ' || rc
  shell 'echo appended >> pipe.txt'
  say '= append: ' || rc
  shell 'exit 4;'
  say '= interpreter exit: ' || rc
  shell './both.sh 2>&1 > both.txt'
  say '= both: ' || rc
  shell 'echo "2>&1" > quoted.txt'
  say '= quoted: ' || rc
  shell 'cd /'
  say '= builtin: ' || rc
  shell 'exit 5'
  say '= builtin exit: ' || rc
  shell 'cat > input.txt'
  say '= input: ' || rc
  shell 'nosuchprogram_zz arg'
  say '= missing: ' || rc
  shell './both.sh > nodir/x.txt'
  say '= bad redirection: ' || rc
)", {}, "typed keys\n");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(said(r.out),
              "direct: 3\nfalse: 1\nmemory number: 0\npipe: 0\nappend: 0\ninterpreter exit: 4\nboth: 0\n"
              "quoted: 0\nbuiltin: 0\nbuiltin exit: 5\ninput: 0\nmissing: -2\nbad redirection: -3\n");
    EXPECT_EQ(read_file(d.file("args.txt")), "[one]\n[two]\n");
    EXPECT_EQ(read_file(d.file("pipe.txt")), "ONE TWO\nappended\n");
    EXPECT_EQ(read_file(d.file("both.txt")), "to-out\nto-err\n");
    EXPECT_EQ(read_file(d.file("quoted.txt")), "2>&1\n");
    // In batch use a child reads nothing of the editor's input.
    EXPECT_EQ(read_file(d.file("input.txt")), "");
    // Standard output and standard error went back to the editor's own.
    EXPECT_EQ(r.err.find("to-err"), std::string::npos);
    EXPECT_NE(r.out.find("File not found"), std::string::npos);
}

// A file name reaches the program as one word and is never seen by a shell.
TEST(Shell, FileNamesAreNotReinterpreted) {
    TempDir d;
    script(d, "args.sh", "for a in \"$@\"; do echo \"[$a]\"; done > args.txt\n");
    RunResult r = run_macro(d, R"(
  shell './args.sh a=b,c -x > "out put.txt"'
  shell './args.sh ~ {a,b} > out.txt', 'P'
  say '= rc: ' || rc
)");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(said(r.out), "rc: 0\n");
    EXPECT_EQ(read_file(d.file("args.txt")), "[~]\n[{a,b}]\n");
    // Through the interpreter: the quoted name is one file.
    struct stat st {};
    EXPECT_EQ(0, ::stat(d.file("out put.txt").c_str(), &st));
}

TEST(Shell, InterpreterChoice) {
    TempDir d;
    script(d, "comspec.sh", "echo \"comspec [$1] [$2]\" > which.txt\n");
    script(d, "shellvar.sh", "echo \"shell [$1] [$2]\" > which.txt\n");
    const std::string body = "  shell 'echo x|cat'\n  say '= rc: ' || rc\n";
    struct Case {
        std::map<std::string, std::string> env;
        std::string which;
    } cases[] = {
        {{{"COMSPEC", d.file("comspec.sh")}, {"SHELL", d.file("shellvar.sh")}}, "comspec [-c] [echo x|cat]\n"},
        {{{"SHELL", d.file("shellvar.sh")}}, "shell [-c] [echo x|cat]\n"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        ::unlink(d.file("which.txt").c_str());
        RunResult r = run_macro(d, body, c.env);
        EXPECT_EQ(said(r.out), "rc: 0\n") << r.out << r.err;
        EXPECT_EQ(read_file(d.file("which.txt")), c.which);
    }
}

TEST(Shell, OptionsAndModules) {
    TempDir d;
    ASSERT_EQ("", compile(d, "hello", "defmain\n  say '= module ' || arg(1)\n"));
    script(d, "out.sh", "echo = shown-and-kept\n");
    RunResult r = run_macro(d, R"(
  shell 'hello world'
  say '= module rc: ' || rc
  shell 'hello world', 'P'
  say '= program only: ' || rc
  shell './out.sh > kept.txt', 'QE', 'unused'
  say '= echoed: ' || rc
  shell 'true', 'X'
  say '= not reached'
)");
    EXPECT_EQ(said(r.out), "module world\nmodule rc: 0\nprogram only: -2\nshown-and-kept\nechoed: 0\n") << r.out;
    EXPECT_EQ(read_file(d.file("kept.txt")), "= shown-and-kept\n");
    EXPECT_NE(r.out.find("Invalid argument"), std::string::npos);
}

// A command line the host refuses for its length (with the environment it
// takes along) is "Command line too long", and nothing runs.
TEST(Shell, ACommandLineTheHostRefusesIsTooLong) {
    const long limit = sysconf(_SC_ARG_MAX);
    if (limit <= 0 || limit > 64L * 1024 * 1024) GTEST_SKIP() << "no argument limit to reach";
    TempDir d;
    RunResult r = run_macro(d, R"(
  fill = substr('', 1, 250, 'x')
  shell 'touch before.txt'
  say '= before: ' || rc
  for i = 1 to )" + std::to_string(limit / 250 + 64) + R"(
    set_env 'TORVE_FILL_' || i, fill
  endfor
  shell 'touch after.txt'
  say '= after: ' || rc
  shell 'touch "after two.txt" | cat'
  say '= through the interpreter: ' || rc
)");
    EXPECT_EQ(said(r.out), "before: 0\nafter: -2044\nthrough the interpreter: -2044\n") << r.out;
    EXPECT_NE(r.out.find("Command line too long.  Place wild card filespecs in double quotes."), std::string::npos);
    EXPECT_NE("", read_file(d.file("before.txt")) + "exists");
    EXPECT_EQ(-1, access(d.file("after.txt").c_str(), F_OK));
}

TEST(Shell, ProcessBuiltins) {
    TempDir d;
    RunResult r = run_macro(d, R"(
  stop_process
  say '= state ' || shell_state() || ' info ' || process_info() || process_info('x')
  concur_shell 'cmd'
  say '= not reached'
)");
    EXPECT_EQ(said(r.out), "state 0 info 00\n") << r.out;
    EXPECT_NE(r.out.find("Function is not supported in DOS mode"), std::string::npos);
}

// Each call reports "Illegal opcode" after the machine has read its
// operands, output variables included.
TEST(Shell, OtherSystemBuiltinsReportIllegalOpcode) {
    const char* const calls[] = {
        "y = oscall('a')",          "y = oscall('a', 'b', 'c')", "y = osprocaddr('a')",
        "y = allocmem(10)",         "freemem 1",                 "y = peekmem(1, 2, 3)",
        "y = peekvar(v, 1, 2)",     "pokemem 1, 2, 3",           "pokemem 1, 2, 3, 4",
        "pokevar v, 1, 2",          "pokevar v, 1, 2, 'w'",      "y = posmem(1, 2, 3)",
        "y = posmem(1, 2, 3, 4)",
    };
    TempDir d;
    for (const char* call : calls) {
        RunResult r = run_macro(d, std::string("  v = 'x'\n  say '= before'\n  ") + call + "\n  say '= after'\n");
        EXPECT_EQ(said(r.out), "before\n") << call << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Illegal opcode"), std::string::npos) << call << "\n" << r.out;
    }
}

// ---- In a real terminal ----

// The child gets the screen and the keyboard, and the editor takes the
// screen again afterwards.
TEST(ShellTerminal, ChildGetsTheTerminal) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    script(d, "child.sh",
           "[ -t 0 ] && echo keyboard > tty.txt\necho CHILD-WAITS\nread line\necho \"$line\" > line.txt\nexit 5\n");
    ASSERT_EQ("", compile(d, "prog", R"(defmain
  shell './child.sh'
  shell 'echo ' || rc || ' ' || shell_state() || ' > rc.txt'
  exit 0
)"));
    Terminal t("trvshell");
    t.start("cd " + d.path() + " && " + bin("torve") + " -x prog.ex; echo EDITOR-ENDED; sleep 30");
    EXPECT_TRUE(t.wait_text("CHILD-WAITS"));
    t.keys("typed Enter");
    // Each program that had the screen leaves its output there until a key.
    EXPECT_TRUE(t.wait_text("Hit any key to continue")) << t.screen();
    EXPECT_NE(t.screen().find("CHILD-WAITS"), std::string::npos);
    EXPECT_EQ(read_file(d.file("rc.txt")), "");
    t.keys("x");
    auto prompts = [](const std::string& s) {
        int n = 0;
        for (size_t p = s.find("Hit any key"); p != std::string::npos; p = s.find("Hit any key", p + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(t.wait_until([&](const std::string& s) { return prompts(s) == 2; })) << t.screen();
    t.keys("x");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
    EXPECT_EQ(read_file(d.file("tty.txt")), "keyboard\n");
    EXPECT_EQ(read_file(d.file("line.txt")), "typed\n");
    EXPECT_EQ(read_file(d.file("rc.txt")), "5 0\n");
}

}  // namespace

namespace {

// A command line run by execute, by a command-line string in a macro and by
// a typed line goes through the same runner as the shell built-in: the
// interpreter sees pipes and redirections, and rc is the exit code (128 +
// the signal for a killed child), never negative.
TEST(Shell, CommandLinesRunAsTheShellRunsThem) {
    TempDir d;
    script(d, "t.sh", "echo \"[$1]\"\nexit 8\n");
    script(d, "killed.sh", "kill -9 $$\n");
    struct Case {
        const char* statement;
        const char* rc;
    } cases[] = {
        {"set_command './t.sh x > f.txt'\n  execute", "8"},
        {"set_command 'echo hi | tr h j > pipe.txt'\n  execute", "0"},
        {"'./t.sh y > g.txt'", "8"},
        {"'echo a  b | tr a-z A-Z >> pipe.txt'", "0"},
        {"'./killed.sh'", "137"},
        {"quiet_shell './t.sh q > q.txt'", "8"},
        {"'7 ./t.sh m > m.txt'", "8"},
        {"'nosuchprogram_zz'", "-2"},
    };
    std::string body, want;
    for (const Case& c : cases) {
        body += "  " + std::string(c.statement) + "\n  say '= ' || rc\n";
        want += std::string(c.rc) + "\n";
    }
    RunResult r = run_macro(d, body);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(said(r.out), want) << r.out;
    EXPECT_EQ(read_file(d.file("f.txt")), "[x]\n");
    EXPECT_EQ(read_file(d.file("g.txt")), "[y]\n");
    EXPECT_EQ(read_file(d.file("q.txt")), "[q]\n");
    EXPECT_EQ(read_file(d.file("m.txt")), "[m]\n");
    EXPECT_EQ(read_file(d.file("pipe.txt")), "ji\nA B\n");
}

// Typed on the command line: the interpreter sees the pipe and the
// redirection, and the program's output stays until a key is typed.
TEST(ShellTerminal, CommandLineProgramsPause) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "text\n");
    script(d, "t.sh", "echo \"[$1]\"\nexit 8\n");
    Terminal t("trvshcl");
    t.start("cd " + d.path() + " && " + bin("torve") + " f.txt; echo EDITOR-ENDED; sleep 30");
    ASSERT_TRUE(t.wait_text("f.txt")) << t.screen();
    struct Case {
        const char* line;
        const char* seen;   // on the terminal before the key
    } cases[] = {
        {"./t.sh x > out.txt", "Hit any key to continue"},
        {"echo hi | tr h j", "ji\n"},
    };
    // The cursor stays on the command line after each run.
    ASSERT_TRUE(t.escape()) << t.screen();
    for (const Case& c : cases) {
        t.keys(std::string("-l '") + c.line + "'");
        ASSERT_TRUE(t.wait_text(c.line)) << t.screen();
        t.keys("Enter");
        ASSERT_TRUE(t.wait_text("Hit any key to continue")) << c.line << "\n" << t.screen();
        EXPECT_TRUE(t.wait_text(c.seen)) << c.line << "\n" << t.screen();
        t.keys("z");
        ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("Hit any key") == std::string::npos; }))
            << t.screen();
        EXPECT_TRUE(t.wait_text("text")) << t.screen();
    }
    EXPECT_EQ(read_file(d.file("out.txt")), "[x]\n");
    // The key that ended the pause typed nothing.
    EXPECT_EQ(t.screen().find("ztext"), std::string::npos) << t.screen();
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

// Quiet runs keep the editor's screen: no pause follows them.
TEST(ShellTerminal, QuietRunsDoNotPause) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    script(d, "q.sh", "echo ran > q.txt\nexit 3\n");
    ASSERT_EQ("", compile(d, "prog", R"(defmain
  quiet_shell './q.sh'
  shell 'echo ' || rc || ' > rc.txt', 'Q'
  exit 0
)"));
    Terminal t("trvquiet");
    t.start("cd " + d.path() + " && " + bin("torve") + " -x prog.ex; echo EDITOR-ENDED; sleep 30");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
    EXPECT_EQ(t.screen().find("Hit any key"), std::string::npos) << t.screen();
    EXPECT_EQ(read_file(d.file("q.txt")), "ran\n");
    EXPECT_EQ(read_file(d.file("rc.txt")), "3\n");
}

}  // namespace
