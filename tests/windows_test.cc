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

namespace {

// Activating a window brings it, with its tile group, to the top of the
// stacking order: "next-window O" then walks down from it.
TEST(Windows, ActivatingAWindowBringsItToTheTop) {
    TempDir d;
    for (const char* f : {"a.txt", "b.txt", "c.txt"}) d.write(f, std::string(f) + "\n");
    struct Case {
        const char* name;
        const char* body;
        const char* said;
    } cases[] = {
        {"one window", R"(
  load_files 'a.txt'
  load_files '+i b.txt'
  load_files '+i c.txt'
  prev_window
)", "active b.txt\nbelow it c.txt\nthen a.txt\n"},
        // a and c form a group: c comes up with a just below it.
        {"a tile group", R"(
  load_files 'a.txt'
  .tile_id = 7
  load_files '+i b.txt'
  load_files '+i c.txt'
  .tile_id = 7
  prev_window
  next_window
)", "active c.txt\nbelow it a.txt\nthen b.txt\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run_macro(d, std::string(c.body) + R"(
  say '= active ' || .buf_name
  next_window 'O'
  say '= below it ' || .buf_name
  next_window 'O'
  say '= then ' || .buf_name
  exit 0
)");
        EXPECT_EQ(0, r.status) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(said(r.out), c.said) << c.name << "\n" << r.out;
    }
}

}  // namespace

namespace {

// A state file without "resize-windows": after the terminal changes size the
// window layer lays the windows out itself and says once what is missing.
TEST(WindowsTerminal, ResizeWithoutTheCommandRelaysTheWindows) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    struct Case {
        const char* name;
        const char* layout;  // the second window's geometry (the first fills the text area)
        const char* size;    // the new terminal size
        const char* seen;    // both windows' x,y,width,height afterwards
    } cases[] = {
        // The first window filled the text area and still does; the small
        // one is moved inside the narrower screen.
        {"filled and clamped", "  .window_x = 60\n  .window_y = 5\n  .window_width = 15\n  .window_height = 5\n",
         "-x 60 -y 20", "G 0,1,60,16 45,5,15,5\n"},
        // Two windows side by side in one tile group scale together.
        {"tile group", "  .tile_id = 3\n  .window_x = 41\n  .window_width = 39\n  next_window\n"
                       "  .tile_id = 3\n  .window_width = 39\n  next_window\n",
         "-x 100 -y 30", "G 0,1,48,26 51,1,49,26\n"},
    };
    for (const Case& c : cases) {
        TempDir d;
        d.write("a.txt", "alpha\n");
        d.write("b.txt", "beta\n");
        ASSERT_EQ("", compile(d, "prog", std::string(R"(defmain
  load_files 'a.txt'
  load_files '+i b.txt'
)") + c.layout + R"(
defc geo
  g = .window_x || ',' || .window_y || ',' || .window_width || ',' || .window_height
  next_window
  g = .window_x || ',' || .window_y || ',' || .window_width || ',' || .window_height || ' ' || g
  next_window
  message 'G ' || g || ' '

defc leave
  exit 0

def f5 = geo
def c_q = leave
)"));
        Terminal t("trvresize");
        t.start("cd " + d.path() + " && " + bin("torve") + " -x prog.ex; echo EDITOR-ENDED; sleep 30");
        ASSERT_TRUE(t.wait_text("beta")) << c.name << "\n" << t.screen();
        shell_output(t.tmux() + " set -g status off; " + t.tmux() + " resize-window -t 0 " + c.size);
        EXPECT_TRUE(t.wait_text("Command resize-windows not found")) << c.name << "\n" << t.screen();
        t.keys("F5");
        EXPECT_TRUE(t.wait_text(c.seen)) << c.name << "\n" << t.screen();
        t.keys("C-q");
        EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << c.name << "\n" << t.screen();
    }
}

}  // namespace

namespace {

// key2name of a raw key's string (`lastkey` after Shift+Left) names the raw
// key, and testkey sees the next key of a keyboard macro being replayed.
TEST(Keys, RawKeyNamesAndTestkeyDuringReplay) {
    TempDir d;
    ASSERT_EQ("", compile(d, "keys", R"(
defmain
  name_macro 'peek-mac', \0\0\6 || 'x'
  n = rc
  set_keytab_index find_index('default-keys'), key2index(f5), n
  say '= ready'
defc show
  k = lastkey()
  say '= ' || key2name(k) || ' ' || key2index(k) || ' ' || length(k)
defc peek
  say '= waiting [' || testkey() || ']'
defc finish
  exit 0
def s_left = show
def s_home = show
def s_end = show
def pad_star = show
def f7 = peek
def 'q' = finish
)"));
    struct Case {
        const char* keys;
        const char* said;
    } cases[] = {
        {"\x1b[1;2D", "S-LEFT 327 2\n"},
        {"\x1b[1;2H", "S-HOME 325 2\n"},
        {"\x1b[1;2F", "S-END 326 2\n"},
        {"\x1bOj", "PAD-STAR 265 2\n"},
        // F5 replays F7 then x: while F7's command runs, the replay's x is
        // the key waiting, not the q typed after F5.
        {"\x1b[15~", "waiting [x]\n"},
        {"\x1b[18~", "waiting [q]\n"},
    };
    for (const Case& c : cases) {
        RunResult r = run_torve(d, {"-x", "keys.ex"}, std::string(c.keys) + "q");
        EXPECT_EQ(0, r.status) << c.keys + 1 << "\n" << r.out << r.err;
        EXPECT_EQ(said(r.out), std::string("ready\n") + c.said) << c.keys + 1 << "\n" << r.out;
    }
}

}  // namespace
