// Windows, views and buffers as macros and users meet them: macro programs
// compiled by trvc and run by torve headless, and the editor with its
// shipped keys in a real terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

RunResult run_macro(const TempDir& d, const std::string& body, const std::vector<std::string>& files = {},
                    const std::string& input = "") {
    const std::string err = compile(d, "prog", "defmain\n" + body);
    if (!err.empty()) return RunResult{-1, err, ""};
    std::vector<std::string> args{"-x", "prog.ex"};
    args.insert(args.end(), files.begin(), files.end());
    return run_torve(d, args, input);
}

// The command-line buffer is the hidden ".command" buffer: no window shows
// it, the buffer ring passes it unless asked with "H", buf-match finds it
// with "H", and it holds the history of executed command lines.
TEST(Windows, CommandBufferIsHiddenAndHoldsTheHistory) {
    TempDir d;
    d.write("a.txt", "alpha\n");
    RunResult r = run_macro(d, R"(
  load_files 'a.txt'
  say '= match ' || buf_match('.command', 1, 'HE') || ' rc ' || rc
  say '= unhidden ' || buf_match('.command', 1, 'E') || ' rc ' || rc
  next_window
  say '= next-window ' || .buf_name
  next_buffer
  say '= next-buffer ' || .buf_name
  set_command 'first one'
  execute
  set_command 'second'
  execute
  set_command 'second'
  execute
  retrieve_prev
  get_command t
  say '= retrieved ' || t
  next_buffer 'H'
  say '= with H ' || .buf_name || ' lines ' || .noflines || ' modified ' || .modify
  .line = 1
  get_line l1
  .line = 2
  get_line l2
  say '= history [' || l1 || '] [' || l2 || ']'
  exit 0
)", {"a.txt"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(said(r.out),
              "match .command rc 0\n"
              "unhidden  rc -3022\n"
              "next-window a.txt\n"
              "next-buffer a.txt\n"
              "retrieved second\n"
              "with H .command lines 2 modified 0\n"
              "history [first one] [second]\n")
        << r.out;
}

// Quitting the last view, or deleting the last file buffer, ends the
// editor with status 0; while another remains it goes on.
TEST(Windows, LastQuitEndsTheEditor) {
    TempDir d;
    d.write("a.txt", "alpha\n");
    d.write("b.txt", "beta\n");
    struct Case {
        const char* name;
        const char* body;
        const char* said;
    } cases[] = {
        {"quit-view of the only view", "  quit_view\n  say '= still running'\n", ""},
        {"delete-buffer of the only buffer", "  delete_buffer\n  say '= still running'\n", ""},
        {"quit-view with a second window left",
         "  load_files '+i b.txt'\n  quit_view\n  say '= on ' || .buf_name\n  quit_view\n  say '= not reached'\n",
         "on a.txt\n"},
        {"delete-buffer with a second buffer left",
         "  load_files 'b.txt'\n  delete_buffer\n  say '= on ' || .buf_name\n  delete_buffer\n  say '= not reached'\n",
         "on a.txt\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run_macro(d, std::string("  load_files 'a.txt'\n") + c.body + "  exit 3\n");
        EXPECT_EQ(0, r.status) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(said(r.out), c.said) << c.name << "\n" << r.out;
    }
}

}  // namespace
