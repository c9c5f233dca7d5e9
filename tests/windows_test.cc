// Windows, views and buffers as macros and users meet them: macro programs
// compiled by trvc and run by torve headless, and the editor with its
// shipped keys in a real terminal.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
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

namespace {

// The editor on a pseudo-terminal of the test's own, which plays the
// terminal: it sees every byte the editor sends and answers its queries.
class Pty {
public:
    Pty(const std::string& dir, const std::vector<std::string>& args, const std::string& term) {
        struct winsize ws {};
        ws.ws_row = 25;
        ws.ws_col = 80;
        signal(SIGCHLD, SIG_DFL);
        pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(127);
            setenv("TERM", term.c_str(), 1);
            std::vector<std::string> a{bin("torve")};
            a.insert(a.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& w : a) argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Pty() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    void send(const std::string& bytes) { (void)!write(fd_, bytes.data(), bytes.size()); }
    // Reads until `needle` has been seen since the start; the deadline only
    // keeps a broken editor from hanging the test.
    bool wait_for(const std::string& needle) {
        for (int i = 0; i < 400 && out_.find(needle) == std::string::npos; ++i)
            if (!read_some(50)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return out_.find(needle) != std::string::npos;
    }
    // Waits for the editor to end; its exit status, -1 when it did not.
    int wait_exit() {
        for (int i = 0; i < 400; ++i) {
            // A closed terminal answers poll at once: then wait a little.
            if (!read_some(50)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                while (read_some(0)) {}
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
        }
        return -1;
    }
    const std::string& output() const { return out_; }
    void pump() {
        if (!read_some(50)) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }

private:
    bool read_some(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        out_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    pid_t pid_ = -1;
    std::string out_;
};

// A terminal that speaks the kitty keyboard protocol reports Esc and Alt in
// sequences of their own: a bare ESC is then always Esc, so Esc with "find
// x" and Enter sent in one write runs the command.
TEST(KeysTerminal, EscThenCommandInOneWrite) {
    TempDir d;
    d.write("f.txt", "abc x def\n");
    Pty t(d.path(), {"f.txt"}, "xterm-256color");
    ASSERT_TRUE(t.wait_for("\x1b[?u")) << t.output();
    ASSERT_TRUE(t.wait_for("abc x def")) << t.output();
    t.send("\x1b[?0u");
    ASSERT_TRUE(t.wait_for("\x1b[>1u")) << t.output();
    t.send("\x1b" "find x\r");
    // Back in the text (Esc as the protocol sends it), type over the match
    // that find selected, save and quit.
    t.send("\x1b[27u");
    t.send("Y\x13");
    ASSERT_TRUE(t.wait_for("Saved")) << t.output();
    EXPECT_EQ(read_file(d.file("f.txt")), "abc Y def\n");
    t.send("\x11");
    EXPECT_EQ(t.wait_exit(), 0);
    // The flags were taken back with the terminal.
    EXPECT_NE(t.output().rfind("\x1b[<u"), std::string::npos);
}

// Each kind of terminal gets only the sequences it understands.
TEST(KeysTerminal, SequencesFollowTheTerminalType) {
    struct Case {
        const char* term;
        bool full;
    } cases[] = {{"xterm-256color", true}, {"linux", false}, {"dumb", false}};
    const char* const full_only[] = {"\x1b[?1049h", "\x1b[?1006h", "\x1b[?2026h", "\x1b[>4;2m",
                                     "\x1b[?2004h", "\x1b[?u",     "\x1b[2 q"};
    for (const Case& c : cases) {
        TempDir d;
        d.write("f.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
        Pty t(d.path(), {"f.txt"}, c.term);
        ASSERT_TRUE(t.wait_for("three")) << c.term << "\n" << t.output();
        t.send("\x11");
        EXPECT_EQ(t.wait_exit(), 0) << c.term;
        for (const char* seq : full_only)
            EXPECT_EQ(t.output().find(seq) != std::string::npos, c.full) << c.term << " " << seq + 1;
        if (!c.full) {
            // The Linux console's parser takes private SGR forms for colours.
            EXPECT_EQ(t.output().find("\x1b[>"), std::string::npos) << c.term;
            EXPECT_EQ(t.output().find("\x1b[?4m"), std::string::npos) << c.term;
        }
    }
}

// The prefix rule's timeout is the esc-delay setting; at 0 an ESC is
// always the Esc key, even with bytes right behind it in the same write.
TEST(KeysTerminal, EscDelaySetting) {
    TempDir d;
    d.write("f.txt", "");
    ASSERT_EQ("", compile(d, "esc", R"(
defmain
  load_files 'f.txt'
  keyin '[' || esc_delay() || esc_delay(100) || esc_delay(25) || ']'
defc on_esc
  keyin '<esc>'
defc on_alt_f
  keyin '<alt-f>'
defc no_prefix
  keyin '<' || esc_delay(0) || '>'
defc save
  write_file ''
defc finish
  exit 0
def esc = on_esc
def a_f = on_alt_f
def f5 = no_prefix
def c_s = save
def c_q = finish
)"));
    Pty t(d.path(), {"-x", "esc.ex"}, "xterm-256color");
    auto saved = [&](const std::string& want) {
        for (int i = 0; i < 400 && read_file(d.file("f.txt")).find(want) == std::string::npos; ++i) {
            t.pump();  // reads what the editor sends meanwhile
        }
        return read_file(d.file("f.txt"));
    };
    ASSERT_TRUE(t.wait_for("[2510025]")) << t.output();
    struct Step {
        const char* keys;
        const char* text;  // what the buffer holds after the step
    } steps[] = {
        {"\x1b" "f", "[2510025]<alt-f>"},
        {"\x1b[15~", "[2510025]<alt-f><0>"},
        {"\x1b" "f", "[2510025]<alt-f><0><esc>f"},
    };
    for (const Step& s : steps) {
        t.send(s.keys);
        t.send("\x13");
        EXPECT_EQ(saved(s.text), std::string(s.text) + "\n") << s.keys + 1;
    }
    t.send("\x11");
    EXPECT_EQ(t.wait_exit(), 0);
    // Beyond the range: Invalid argument.
    ASSERT_EQ("", compile(d, "bad", "defmain\n  x = esc_delay(5000)\n  exit 0\n"));
    RunResult r = run_torve(d, {"-x", "bad.ex"}, "");
    EXPECT_NE(r.out.find("Invalid argument"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The headless screen as the editor left it: its rows of text and the
// cursor (TORVE_SCREEN_DUMP at exit).
struct Dump {
    std::vector<std::string> rows;  // UTF-8
    int cursor_x = -1, cursor_y = -1;
};

Dump run_and_dump(const TempDir& d, const std::string& body, const std::string& file) {
    Dump out;
    const std::string err = compile(d, "draw", "defmain\n" + body + "  refresh\n  exit 0\n");
    if (!err.empty()) {
        ADD_FAILURE() << err;
        return out;
    }
    const std::string dump = d.file("screen.dump");
    RunResult r = run_torve(d, {"-x", "draw.ex", file}, "", {{"TORVE_SCREEN_DUMP", dump}});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    std::istringstream in(read_file(dump));
    int rows = 0, cols = 0;
    in >> rows >> cols;
    std::string line;
    std::getline(in, line);
    for (int i = 0; i < rows && std::getline(in, line); ++i) out.rows.push_back(line);
    while (std::getline(in, line))
        if (line.rfind("cursor ", 0) == 0) std::sscanf(line.c_str(), "cursor %d %d", &out.cursor_x, &out.cursor_y);
    return out;
}

// The n-th character (0-based) of a UTF-8 row.
std::string cell_at(const std::string& row, int n) {
    size_t i = 0;
    for (int k = 0; i < row.size(); ++k) {
        size_t len = 1;
        const unsigned char c = static_cast<unsigned char>(row[i]);
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        if (k == n) return row.substr(i, len);
        i += len;
    }
    return "";
}

// Past the last listed tab stop a tab reaches the next multiple of 8, on
// the screen as in the cursor motion: the cursor on the Y is on the Y.
TEST(Drawing, TabPastTheLastStop) {
    TempDir d;
    d.write("t.txt", std::string(240, 'x') + "\tY\n");
    Dump s = run_and_dump(d, "  load_files 't.txt'\n  end_line\n  left\n  say '= col ' || .col\n", "");
    ASSERT_GE(s.cursor_y, 0);
    ASSERT_LT(s.cursor_y, static_cast<int>(s.rows.size()));
    EXPECT_EQ(cell_at(s.rows[static_cast<size_t>(s.cursor_y)], s.cursor_x), "Y") << s.rows[static_cast<size_t>(s.cursor_y)];
}

// A subtitle and a horizontal scroll bar share the bottom frame row: the
// subtitle sits in the track, the arrows and the thumb stay.
TEST(Drawing, SubtitleInTheHorizontalScrollBar) {
    TempDir d;
    d.write("t.txt", "text\n");
    Dump s = run_and_dump(d, R"(
  load_files 't.txt'
  .window_overlap = 128
  .subtitle = 'SUB'
  .window_height = 10
)", "");
    ASSERT_GT(s.rows.size(), 11u);
    const std::string& bottom = s.rows[11];
    EXPECT_EQ(cell_at(bottom, 0), "\u2190") << bottom;   // left arrow
    EXPECT_EQ(cell_at(bottom, 79), "\u2192") << bottom;  // right arrow
    EXPECT_EQ(cell_at(bottom, 1), "\u2593") << bottom;   // the thumb at the left edge
    EXPECT_NE(bottom.find(" SUB "), std::string::npos) << bottom;
    EXPECT_NE(bottom.find("\u2591"), std::string::npos) << bottom;  // track
}

// `.line = n` moves the window as the scroll style says; a line inside the
// window keeps the text in place.
TEST(Drawing, LineAssignmentFollowsTheScrollStyle) {
    TempDir d;
    std::string text;
    for (int i = 1; i <= 100; ++i) text += "line " + std::to_string(i) + "\n";
    d.write("t.txt", text);
    struct Case {
        const char* style;
        const char* line;
        const char* row;
    } cases[] = {
        {"C", "60", "10"},  // centred in the 21 rows
        {"S 2", "60", "18"}, // above the bottom margin
        {"C", "5", "4"},    // inside the window: no scrolling
        {"S 2", "5", "4"},
    };
    for (const Case& c : cases) {
        std::string body = std::string("  load_files 't.txt'\n  call scroll_style('") + c.style +
                           "')\n  .line = 1\n  .line = " + c.line + "\n  say '= ' || .line || ' ' || .cursor_y || ' ' || .window_height\n";
        const std::string err = compile(d, "prog", "defmain\n" + body + "  exit 0\n");
        ASSERT_EQ("", err);
        RunResult r = run_torve(d, {"-x", "prog.ex"}, "");
        EXPECT_EQ(said(r.out), std::string(c.line) + " " + c.row + " 21\n") << c.style << " " << c.line << "\n" << r.out;
    }
}

}  // namespace
