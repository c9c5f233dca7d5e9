// End to end in a real terminal: screen_probe runs in a tmux pane, keys go
// in through `send-keys`, and the cells come back through `capture-pane -e`.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

// One character cell as the terminal shows it: its text and the IBM colour
// numbers of its foreground and background (-1 for the default).
struct TermCell {
    std::string ch = " ";
    int fg = -1, bg = -1;
};

int ibm_of_ansi(int a) { return ((a & 1) << 2) | (a & 2) | ((a & 4) >> 2); }

// Parses `capture-pane -e` output: text with SGR sequences.
std::vector<std::vector<TermCell>> parse_capture(const std::string& text, int width) {
    std::vector<std::vector<TermCell>> rows;
    std::istringstream in(text);
    std::string line;
    int fg = -1, bg = -1;
    while (std::getline(in, line)) {
        std::vector<TermCell> row;
        for (size_t i = 0; i < line.size();) {
            if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
                size_t j = i + 2;
                while (j < line.size() && !std::isalpha(static_cast<unsigned char>(line[j]))) ++j;
                if (j < line.size() && line[j] == 'm') {
                    std::vector<int> ps;
                    std::stringstream ss(line.substr(i + 2, j - i - 2));
                    std::string part;
                    while (std::getline(ss, part, ';')) ps.push_back(part.empty() ? 0 : std::atoi(part.c_str()));
                    if (ps.empty()) ps.push_back(0);
                    for (size_t k = 0; k < ps.size(); ++k) {
                        const int p = ps[k];
                        if (p == 0) fg = bg = -1;
                        else if (p >= 30 && p <= 37) fg = ibm_of_ansi(p - 30);
                        else if (p >= 90 && p <= 97) fg = 8 + ibm_of_ansi(p - 90);
                        else if (p == 39) fg = -1;
                        else if (p >= 40 && p <= 47) bg = ibm_of_ansi(p - 40);
                        else if (p >= 100 && p <= 107) bg = 8 + ibm_of_ansi(p - 100);
                        else if (p == 49) bg = -1;
                        else if ((p == 38 || p == 48) && k + 2 < ps.size() && ps[k + 1] == 5) {
                            const int n = ps[k + 2];
                            const int v = n < 8 ? ibm_of_ansi(n) : n < 16 ? 8 + ibm_of_ansi(n - 8) : -1;
                            (p == 38 ? fg : bg) = v;
                            k += 2;
                        }
                    }
                }
                i = j + 1;
                continue;
            }
            size_t len = 1;
            const unsigned char c = static_cast<unsigned char>(line[i]);
            if (c >= 0xF0) len = 4;
            else if (c >= 0xE0) len = 3;
            else if (c >= 0xC0) len = 2;
            row.push_back({line.substr(i, len), fg, bg});
            i += len;
        }
        while (static_cast<int>(row.size()) < width) row.push_back({" ", fg, bg});
        rows.push_back(row);
    }
    return rows;
}

class Tmux {
public:
    Tmux() {
        static int counter = 0;
        socket_ = "trvscr" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        dir_ = "/tmp/" + socket_;
        run("mkdir -p " + dir_);
    }
    ~Tmux() {
        run(tmux() + " kill-server 2>/dev/null");
        run("rm -rf " + dir_);
    }
    std::string tmux() const { return "tmux -L " + socket_ + " -f /dev/null"; }
    const std::string& dir() const { return dir_; }

    void start(const std::string& command, int w = 80, int h = 25) {
        width_ = w;
        run(tmux() + " new-session -d -x " + std::to_string(w) + " -y " + std::to_string(h) + " " +
            quote(command));
        run(tmux() + " set -g remain-on-exit on");
    }
    void keys(const std::string& k) { run(tmux() + " send-keys -t 0 " + k); }
    std::string text() { return run(tmux() + " capture-pane -p -t 0"); }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(text());
        std::string l;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    }
    std::vector<std::vector<TermCell>> cells() {
        return parse_capture(run(tmux() + " capture-pane -e -p -t 0"), width_);
    }
    std::pair<int, int> cursor() {
        int x = -1, y = -1;
        std::sscanf(run(tmux() + " display -p -t 0 '#{cursor_x} #{cursor_y}'").c_str(), "%d %d", &x, &y);
        return {x, y};
    }
    // Polls until the condition holds; gives up after a generous deadline so
    // that a broken program fails the test instead of hanging it.
    bool wait_for(const std::function<bool()>& ok) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            if (ok()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        } while (std::chrono::steady_clock::now() < deadline);
        return ok();
    }
    bool wait_text(const std::string& needle) {
        return wait_for([&] { return text().find(needle) != std::string::npos; });
    }

private:
    std::string socket_, dir_;
    int width_ = 80;
};

const std::string kProbe = std::string(TORVE_BIN_DIR) + "/screen_probe";

// The cell text of a row from column c, n cells.
std::string cells_text(const std::vector<TermCell>& row, size_t c, size_t n) {
    std::string s;
    for (size_t i = c; i < c + n && i < row.size(); ++i) s += row[i].ch;
    return s;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(Terminal, FrameTitleColoursStatusFieldsAndCursor) {
    Tmux t;
    write_file(t.dir() + "/demo.txt", "first line\n\tsecond\nthird\n");
    t.start("cd " + t.dir() + " && " + kProbe + " demo.txt");
    ASSERT_TRUE(t.wait_text("Fundamental"));
    auto rows = t.cells();
    ASSERT_GE(rows.size(), 25u);
    // Row 0: the double-line frame (style 3) with the title centred.
    EXPECT_EQ(rows[0][0].ch, "\u2550");
    const std::string top = cells_text(rows[0], 0, 80);
    const size_t title = top.find(" demo.txt ");
    ASSERT_NE(title, std::string::npos);
    const size_t title_col = 35;  // (80 - 10) / 2
    EXPECT_EQ(cells_text(rows[0], title_col, 10), " demo.txt ");
    EXPECT_EQ(rows[0][title_col + 1].fg, 15);  // buf-name-color 15
    EXPECT_EQ(rows[0][0].fg, 14);              // active-box-color 14
    // The text: the cursor line in current-line-color 30, others in 23.
    EXPECT_EQ(cells_text(rows[1], 0, 10), "first line");
    EXPECT_EQ(rows[1][0].fg, 14);
    EXPECT_EQ(rows[1][0].bg, 1);
    EXPECT_EQ(cells_text(rows[2], 0, 14), "        second");
    EXPECT_EQ(rows[2][8].fg, 7);
    EXPECT_EQ(rows[2][8].bg, 1);
    // The status fields at their columns of an 80-column screen.
    const auto& cmd = rows[22];
    EXPECT_EQ(cells_text(cmd, 44, 4), "Line");
    EXPECT_EQ(cells_text(cmd, 49, 2), "1 ");
    EXPECT_EQ(cells_text(cmd, 56, 3), "Col");
    EXPECT_EQ(cells_text(cmd, 60, 2), "1 ");
    EXPECT_EQ(cells_text(cmd, 65, 15), "Fundamental Ins");
    EXPECT_EQ(cmd[60].fg, 15);  // command-color 111: white on brown
    EXPECT_EQ(cmd[60].bg, 6);
    // The function-key row.
    EXPECT_EQ(cells_text(rows[24], 0, 6), "1Help ");
    EXPECT_EQ(rows[24][0].fg, 3);
    EXPECT_EQ(t.cursor(), std::make_pair(0, 1));
    // Moving: the cursor place and both fields follow.
    t.keys("Down Right Right");
    ASSERT_TRUE(t.wait_for([&] { return t.cursor() == std::make_pair(2, 2); }));
    ASSERT_TRUE(t.wait_for([&] { return cells_text(t.cells()[22], 60, 2) == "3 "; }));
    EXPECT_EQ(cells_text(t.cells()[22], 49, 2), "2 ");
    // Typing marks the title and shows the character.
    t.keys("Up x");
    ASSERT_TRUE(t.wait_text(" demo.txt * "));
    ASSERT_TRUE(t.wait_text("fixrst line"));
}

TEST(Terminal, PlainMessageGoesAtTheNextKeyStickyStays) {
    Tmux t;
    t.start(kProbe);
    ASSERT_TRUE(t.wait_text("Fundamental"));
    t.keys("F2");
    ASSERT_TRUE(t.wait_text("Plain message"));
    EXPECT_EQ(t.lines()[23].substr(0, 13), "Plain message");
    t.keys("Right");
    ASSERT_TRUE(t.wait_for([&] { return t.text().find("Plain message") == std::string::npos; }));
    EXPECT_EQ(t.lines()[23].find_first_not_of(' '), std::string::npos);
    // The key that removed the message was handled: the cursor moved.
    ASSERT_TRUE(t.wait_for([&] { return t.cursor() == std::make_pair(1, 1); }));
    t.keys("F3");
    ASSERT_TRUE(t.wait_text("Sticky message"));
    t.keys("Right Right");
    ASSERT_TRUE(t.wait_for([&] { return t.cursor() == std::make_pair(3, 1); }));
    EXPECT_NE(t.text().find("Sticky message"), std::string::npos);
}

TEST(Terminal, KeysTypedInTheTerminalGiveTheirNames) {
    Tmux t;
    t.start(kProbe);
    ASSERT_TRUE(t.wait_text("Fundamental"));
    const struct { const char* keys; const char* shown; } cases[] = {
        {"S-Left", "key S-LEFT 19252"},
        {"M-q", "key A-q 373"},
        {"M-Q", "key A-Q 341"},
        {"C-M-a", "key C-A-A 261"},
        {"C-F11", "key C-F11 514"},
        {"Enter", "key ENTER 388"},
        {"BTab", "key S-TAB 446"},
        {"C-Left", "key C-LEFT 435"},
        {"F1", "key F1 468"},
        {"Escape", "key ESC 390"},
        {"C-a", "key C-A 1"},
        {"-H 1b 5b 3c 30 3b 35 3b 33 4d", "key LBUTTON-DOWN 535"},
    };
    for (const auto& c : cases) {
        t.keys(c.keys);
        EXPECT_TRUE(t.wait_text(c.shown)) << c.keys;
    }
}

TEST(Terminal, SplitWindowsAndAResizeRedrawsForTheNewGeometry) {
    Tmux t;
    write_file(t.dir() + "/a.txt", "alpha\n");
    t.start("cd " + t.dir() + " && " + kProbe + " a.txt");
    ASSERT_TRUE(t.wait_text("Fundamental"));
    t.keys("F4");
    // Two frames with the same title now; the lower one is active.
    ASSERT_TRUE(t.wait_for([&] {
        const std::string s = t.text();
        const size_t a = s.find(" a.txt ");
        return a != std::string::npos && s.find(" a.txt ", a + 1) != std::string::npos;
    }));
    run(t.tmux() + " resize-window -t 0 -x 100 -y 30");
    // 100 columns: status width 48, field 52, labels at 52 ("Line" at 54).
    ASSERT_TRUE(t.wait_for([&] {
        auto l = t.lines();
        return l.size() >= 28 && l[27].size() >= 58 && l[27].substr(54, 4) == "Line";
    }));
}

TEST(Terminal, GivingTheScreenBackAndTakingItAgain) {
    Tmux t;
    t.start("sh -c 'echo SHELL-TEXT; " + kProbe + "'");
    ASSERT_TRUE(t.wait_text("Fundamental"));
    t.keys("F6");
    // The shell's screen with the text said and the prompt.
    ASSERT_TRUE(t.wait_text("Press any key to continue"));
    std::string s = t.text();
    EXPECT_NE(s.find("SHELL-TEXT"), std::string::npos);
    EXPECT_NE(s.find("Said in console mode"), std::string::npos);
    EXPECT_EQ(s.find("Fundamental"), std::string::npos);
    // One key, not a line, brings the editor's screen back, all of it.
    t.keys("x");
    ASSERT_TRUE(t.wait_text("Fundamental"));
    EXPECT_NE(t.text().find("1Help"), std::string::npos);
    EXPECT_EQ(t.text().find("SHELL-TEXT"), std::string::npos);
}

TEST(Terminal, TerminalIsRestoredOnExitAndOnSigterm) {
    Tmux t;
    const std::string dump = t.dir() + "/screen.txt";
    t.start("sh -c 'echo BEFORE; TORVE_SCREEN_DUMP=" + dump + " " + kProbe +
            "; stty -a > " + t.dir() + "/stty1; echo AFTER1; " + kProbe + " & pid=$!; sleep 0.5; kill -TERM $pid;"
            " wait $pid; stty -a > " + t.dir() + "/stty2; echo AFTER2; sleep 30'");
    ASSERT_TRUE(t.wait_text("Fundamental"));
    t.keys("F10");
    ASSERT_TRUE(t.wait_text("AFTER2"));
    const std::string s = t.text();
    EXPECT_NE(s.find("BEFORE"), std::string::npos);  // the alternate screen was left
    EXPECT_EQ(s.find("Fundamental"), std::string::npos);
    for (const char* f : {"/stty1", "/stty2"}) {
        std::ifstream in(t.dir() + f);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_NE(ss.str().find(" icanon"), std::string::npos) << f;
        EXPECT_NE(ss.str().find(" echo "), std::string::npos) << f;
    }
    // The shadow screen dump: size, text rows, attribute rows.
    std::ifstream in(dump);
    std::string first, line;
    std::getline(in, first);
    EXPECT_EQ(first, "25 80");
    std::vector<std::string> rows;
    while (std::getline(in, line)) rows.push_back(line);
    ASSERT_GE(rows.size(), 50u);
    EXPECT_NE(rows[22].find("Fundamental Ins"), std::string::npos);
    EXPECT_EQ(rows[25 + 22].substr(120, 2), "6f");  // command-color 111 at column 60
}

TEST(Terminal, BatchInputFromAPipeDrivesTheHeadlessScreen) {
    Tmux t;
    const std::string dump = t.dir() + "/batch.txt";
    const std::string out = run("printf 'abc\\033[D\\033[21~' | TORVE_SCREEN_DUMP=" + dump + " " + kProbe + " typed.txt");
    std::ifstream in(dump);
    std::string first, r0, r1;
    std::getline(in, first);
    std::getline(in, r0);
    std::getline(in, r1);
    EXPECT_EQ(first, "25 80");
    EXPECT_EQ(r1.substr(0, 3), "abc");
    EXPECT_NE(r0.find(" typed.txt * "), std::string::npos);
}

} // namespace

namespace {

TEST(Terminal, AGeometryLargerThanTheTerminalIsCutAtItsEdges) {
    Tmux t;
    t.start(kProbe + " -sh 40 -sw 120");
    ASSERT_TRUE(t.wait_text("untitled"));
    // Rows past the terminal's last row must not pile up on it.
    const auto l = t.lines();
    ASSERT_GE(l.size(), 25u);
    EXPECT_EQ(l[24].find("1Help"), std::string::npos);
    EXPECT_EQ(l[24].find("Fundamental"), std::string::npos);
}

} // namespace

namespace {

// The editor itself, once its state file is built: the same layer under the
// real command loop.
TEST(Terminal, TheEditorDrawsItsScreenAndShowsMessages) {
    const std::string torve = std::string(TORVE_BIN_DIR) + "/torve";
    if (access(torve.c_str(), X_OK) != 0 || access((std::string(TORVE_BIN_DIR) + "/torve.sta").c_str(), R_OK) != 0)
        GTEST_SKIP() << "torve or torve.sta not built";
    Tmux t;
    t.start("sh -c '" + torve + "; stty -a > " + t.dir() + "/stty; echo ENDED; sleep 30'");
    ASSERT_TRUE(t.wait_text("Line"));
    auto rows = t.cells();
    EXPECT_EQ(rows[0][0].ch, "\u2550");
    EXPECT_EQ(cells_text(rows[22], 44, 4), "Line");
    EXPECT_EQ(cells_text(rows[22], 56, 3), "Col");
    EXPECT_EQ(rows[22][44].bg, 6);
    t.keys("F5");  // no binding
    ASSERT_TRUE(t.wait_text("Key not defined"));
    EXPECT_EQ(t.lines()[23].substr(0, 15), "Key not defined");
    t.keys("C-q");
    ASSERT_TRUE(t.wait_text("ENDED"));
    std::ifstream in(t.dir() + "/stty");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find(" icanon"), std::string::npos);
}

} // namespace

namespace {

// The editor itself running a macro module of the test's own, compiled by
// the translator: what the macros set up is what the terminal shows.
class EditorTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        torve_ = std::string(TORVE_BIN_DIR) + "/torve";
        trvc_ = std::string(TORVE_BIN_DIR) + "/trvc";
        if (access(torve_.c_str(), X_OK) != 0 || access(trvc_.c_str(), X_OK) != 0)
            GTEST_SKIP() << "torve or trvc not built";
    }
    // Compiles name.e in the directory; the translator's output on failure.
    std::string compile(const Tmux& t, const std::string& name, const std::string& source) {
        write_file(t.dir() + "/" + name + ".e", source);
        const std::string out = run("cd " + t.dir() + " && " + trvc_ + " -q " + name + ".e 2>&1");
        return access((t.dir() + "/" + name + ".ex").c_str(), R_OK) == 0 ? "" : out;
    }
    std::string torve_, trvc_;
};

const char* kScreenMacros = R"(
defmain
  load_files arg(1)
  .window_height = 10
  .subtitle = 'the sub'
  .col = 5
  sticky_message 'Sticky at start'
defc key_not_defined
  message 'Key not defined'
defc right_one
  .col = .col + 1
defc plain
  message 'Plain message'
defc paint
  write_xy 'abc', 79, 0, 79
defc recolour
  v = color_field(4, '30')
defc overlaid
  set_fkeytext 'Fkey text here', 'O'
defc quit
  exit 0
def right = right_one
def f2 = plain
def f4 = paint
def f5 = recolour
def f6 = overlaid
def c_q = quit
)";

TEST_F(EditorTerminal, FramesColoursStatusFieldsCursorAndMessageLifetimes) {
    Tmux t;
    ASSERT_EQ(compile(t, "ui", kScreenMacros), "");
    write_file(t.dir() + "/f.txt", "hello\nworld\n");
    t.start("cd " + t.dir() + " && " + torve_ + " -x ui.ex f.txt; echo ENDED; sleep 30");
    ASSERT_TRUE(t.wait_text("Sticky at start"));
    auto rows = t.cells();
    ASSERT_GE(rows.size(), 25u);
    // The frame (style 3) with the title centred in buf-name-color, the
    // bottom line with the subtitle in subtitle-color.
    EXPECT_EQ(rows[0][0].ch, "\u2550");
    EXPECT_EQ(rows[0][0].fg, 14);  // active-box-color
    EXPECT_EQ(cells_text(rows[0], 36, 7), " f.txt ");
    EXPECT_EQ(rows[0][37].fg, 15);
    EXPECT_EQ(cells_text(rows[11], 35, 9), " the sub ");
    EXPECT_EQ(rows[11][36].fg, 15);
    EXPECT_EQ(rows[11][0].ch, "\u2550");
    // Text: the cursor line in current-line-color 30, the other in 23.
    EXPECT_EQ(cells_text(rows[1], 0, 5), "hello");
    EXPECT_EQ(rows[1][0].fg, 14);
    EXPECT_EQ(rows[1][0].bg, 1);
    EXPECT_EQ(cells_text(rows[2], 0, 5), "world");
    EXPECT_EQ(rows[2][0].fg, 7);
    EXPECT_EQ(rows[2][0].bg, 1);
    // Status fields at their columns, in command-color 111.
    EXPECT_EQ(cells_text(rows[22], 44, 4), "Line");
    EXPECT_EQ(cells_text(rows[22], 49, 2), "1 ");
    EXPECT_EQ(cells_text(rows[22], 56, 3), "Col");
    EXPECT_EQ(cells_text(rows[22], 60, 2), "5 ");
    EXPECT_EQ(cells_text(rows[22], 65, 15), "Fundamental Ins");
    EXPECT_EQ(rows[22][60].fg, 15);
    EXPECT_EQ(rows[22][60].bg, 6);
    // The message row in message-color 15; the cursor at column 5 - 1.
    EXPECT_EQ(cells_text(rows[23], 0, 15), "Sticky at start");
    EXPECT_EQ(rows[23][0].fg, 15);
    EXPECT_EQ(t.cursor(), std::make_pair(4, 1));

    // A key: the sticky message stays, the cursor and its field move.
    t.keys("Right");
    ASSERT_TRUE(t.wait_for([&] { return t.cursor() == std::make_pair(5, 1); }));
    ASSERT_TRUE(t.wait_for([&] { return cells_text(t.cells()[22], 60, 2) == "6 "; }));
    EXPECT_EQ(t.lines()[23].substr(0, 15), "Sticky at start");
    // A plain message goes at the next key, and that key is handled.
    t.keys("F2");
    ASSERT_TRUE(t.wait_text("Plain message"));
    t.keys("Right");
    ASSERT_TRUE(t.wait_for([&] { return t.cursor() == std::make_pair(6, 1); }));
    ASSERT_TRUE(t.wait_for([&] { return t.text().find("Plain message") == std::string::npos; }));
    EXPECT_EQ(t.lines()[23].find_first_not_of(' '), std::string::npos);

    // write-xy at the last column of row 0 goes on at the start of row 1,
    // straight to the display, until a redraw covers it.
    t.keys("F4");
    ASSERT_TRUE(t.wait_for([&] { return cells_text(t.cells()[1], 0, 5) == "bcllo"; }));
    rows = t.cells();
    EXPECT_EQ(rows[0][79].ch, "a");
    EXPECT_EQ(rows[0][79].fg, 15);
    EXPECT_EQ(rows[0][79].bg, 4);
    EXPECT_EQ(rows[1][0].bg, 4);
    // color-field changes the window's text colour at once; the redraw
    // puts the text back.
    t.keys("F5");
    ASSERT_TRUE(t.wait_for([&] { return t.cells()[2][0].fg == 14; }));
    rows = t.cells();
    EXPECT_EQ(cells_text(rows[1], 0, 5), "hello");
    EXPECT_EQ(rows[2][0].bg, 1);

    // Function-key text overlaid on the message row: the status row moves
    // down one row, a message takes the row and the next key gives it back.
    t.keys("F6");
    ASSERT_TRUE(t.wait_text("Fkey text here"));
    rows = t.cells();
    EXPECT_EQ(cells_text(rows[24], 0, 14), "Fkey text here");
    EXPECT_EQ(rows[24][0].fg, 3);  // fkeytext-color
    EXPECT_EQ(cells_text(rows[23], 44, 4), "Line");
    t.keys("F2");
    ASSERT_TRUE(t.wait_for([&] { return t.lines()[24].substr(0, 13) == "Plain message"; }));
    t.keys("Right");
    ASSERT_TRUE(t.wait_for([&] { return t.lines()[24].substr(0, 14) == "Fkey text here"; }));
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("ENDED"));
}

} // namespace

namespace {

// Without a terminal (batch use), what the macros say comes on standard
// output.
TEST_F(EditorTerminal, TheSmallestWindowPoolHoldsSevenWindows) {
    Tmux t;  // for its directory only
    ASSERT_EQ(compile(t, "so", R"(
defmain
  while 1 do
    load_files '+i'
    if rc then leave endif
  endwhile
  failed = rc
  first = .window_id
  n = 1
  next_window 'H'
  while .window_id <> first do
    n = n + 1
    next_window 'H'
  endwhile
  say 'windows ' || n || ' rc ' || failed
  exit 0
)"), "");
    for (const char* size : {"8", "3"}) {  // below the minimum counts as 8
        const std::string out = run("cd " + t.dir() + " && echo | " + torve_ + " -so " + size + " -x so.ex 2>&1");
        EXPECT_NE(out.find("Too many windows  Use -so invocation option."), std::string::npos) << size;
        EXPECT_NE(out.find("windows 7 rc -2028"), std::string::npos) << size << ": " << out;
    }
}

} // namespace

namespace {

TEST_F(EditorTerminal, PropertiesAreClampedToTheScreen) {
    Tmux t;
    ASSERT_EQ(compile(t, "clamp", R"(
defmain
  load_files '+t'
  .window_x = 79
  say 'x ' || .window_x || ' width ' || .window_width
  .window_height = 0
  say 'height ' || .window_height
  .window_y = 500
  say 'y ' || .window_y || ' height ' || .window_height
  .col = 999
  say 'col ' || .col
  .window_style = 6
  say 'not reached'
  exit 0
)"), "");
    const std::string out = run("cd " + t.dir() + " && echo | " + torve_ + " -x clamp.ex 2>&1");
    // 80 x 25 without a terminal: the command row is 22.
    for (const char* want : {"x 78 width 2", "height 1", "y 21 height 1", "col 999"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    // A style beyond 5 is refused, which halts the macro.
    EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
    EXPECT_EQ(out.find("not reached"), std::string::npos) << out;
}

} // namespace

namespace {

// Keys typed in the terminal reach the editor's macros: the key string of
// lastkey (its bytes), its name, and the raw bytes of raw-lastkey.
#define TRV_SHOW_KEY_BODY \
    "  k = lastkey()\n" \
    "  s = ''\n" \
    "  i = 1\n" \
    "  while i <= length(k) do\n" \
    "    s = s || ' ' || asc(substr(k, i, 1))\n" \
    "    i = i + 1\n" \
    "  endwhile\n" \
    "  r = raw_lastkey()\n" \
    "  message 'key ' || key2name(k) || s || ' raw ' || asc(substr(r, 1, 1)) || ' ' || asc(substr(r, 2, 1)) || '.'\n"
const char* kKeyMacros =
    "defmain\n"
    "  load_files arg(1)\n"
    "defc key_not_defined\n" TRV_SHOW_KEY_BODY
    "defc show_key\n" TRV_SHOW_KEY_BODY
    "defc quit\n"
    "  exit 0\n"
    "def c_q = quit\n"
    "def s_left = show_key\n"
    "def f1 = show_key\n";
#undef TRV_SHOW_KEY_BODY

TEST_F(EditorTerminal, KeysReachTheMacrosAsKeyStrings) {
    Tmux t;
    ASSERT_EQ(compile(t, "keys", kKeyMacros), "");
    write_file(t.dir() + "/f.txt", "x\n");
    t.start("cd " + t.dir() + " && " + torve_ + " -x keys.ex f.txt");
    ASSERT_TRUE(t.wait_text("Line"));
    const struct { const char* keys; const char* shown; } cases[] = {
        // The raw code 4B34h: its character byte, then its scan code.
        {"S-Left", " 52 75 raw 0 75."},
        {"M-q", "key A-q 0 118 raw 0 16."},
        {"M-Q", "key A-Q 0 86 raw 0 16."},
        {"C-M-a", "key C-A-A 0 6 raw 0 30."},
        {"C-F11", "key C-F11 0 0 46 raw 0 137."},
        {"Enter", "key ENTER 0 133 raw 13 28."},
        {"F1", "key F1 0 0 0 raw 0 59."},
        {"C-Left", "key C-LEFT 0 180 raw 0 115."},
        {"-H 1b 5b 3c 30 3b 35 3b 33 4d", "key LBUTTON-DOWN 0 0 67 raw 0 0."},
    };
    for (const auto& c : cases) {
        t.keys(c.keys);
        EXPECT_TRUE(t.wait_text(c.shown)) << c.keys << "\n" << t.text();
    }
    t.keys("C-q");
}

} // namespace

namespace {

TEST_F(EditorTerminal, BufMatchWalksTheBuffersInPoolOrder) {
    Tmux t;
    for (const char* f : {"ab.txt", "b.c", "a.c"}) write_file(t.dir() + "/" + f, "x\n");
    ASSERT_EQ(compile(t, "bm", R"(
defmain
  load_files 'ab.txt b.c a.c'
  .buf_flags = 1
  n = buf_match('A', 1)
  say 'first ' || n || ' rc ' || rc
  n = buf_match('A', 0)
  say 'visible ' || n || ' rc ' || rc
  n = buf_match('a', 1)
  n = buf_match('a', 0, 'H')
  say 'hidden ' || n
  n = buf_match('a', 0, 'H')
  say 'none [' || n || '] rc ' || rc
  n = buf_match('B.C', 1, 'EV')
  say 'exact [' || n || ']'
  exit 0
)"), "");
    const std::string out = run("cd " + t.dir() + " && echo | " + torve_ + " -x bm.ex 2>&1");
    // a.c is hidden: passed over unless "H" is given; the end of the pool
    // is "" with rc -3022 and no message.
    for (const char* want : {"first ab.txt rc 0", "visible  rc -3022", "hidden a.c", "none [] rc -3022", "exact ["})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    EXPECT_NE(out.find(" 0 0 b.c]"), std::string::npos) << out;
    EXPECT_EQ(out.find("String not found"), std::string::npos) << out;
}

} // namespace

namespace {

// A key with a raw code (Shift + a keypad key) that nothing is bound to
// types its character.
TEST_F(EditorTerminal, AnUnboundShiftLeftTypesFour) {
    Tmux t;
    ASSERT_EQ(compile(t, "plain", "defmain\n  load_files arg(1)\ndefc quit\n  exit 0\ndef c_q = quit\n"), "");
    write_file(t.dir() + "/f.txt", "hello\n");
    t.start("cd " + t.dir() + " && " + torve_ + " -x plain.ex f.txt");
    ASSERT_TRUE(t.wait_text("Line"));
    t.keys("x");
    ASSERT_TRUE(t.wait_text("xhello"));
    t.keys("S-Left");
    t.keys("y");
    EXPECT_TRUE(t.wait_text("x4yhello")) << t.text();
    EXPECT_NE(t.text().find(" f.txt * "), std::string::npos);
    t.keys("C-q");
}

} // namespace

namespace {

// Clicks reported by the terminal: counted into double and triple clicks
// by their timing (the four clicks come in one burst, well within the
// interval), a fourth starting again; Shift held gives the S- codes.
TEST_F(EditorTerminal, MouseClicksCountIntoDoubleAndTripleClicks) {
    Tmux t;
    ASSERT_EQ(compile(t, "mouse", R"(
universal seen
defmain
  load_files arg(1)
  seen = ''
defc key_not_defined
  seen = seen || ' ' || key2index(lastkey())
  message 'seen' || seen || ' at ' || mou_last_x() || ',' || mou_last_y() || ' ' || key2name(lastkey()) || '.'
defc quit
  exit 0
def c_q = quit
)"), "");
    write_file(t.dir() + "/f.txt", "x\n");
    t.start("cd " + t.dir() + " && " + torve_ + " -x mouse.ex f.txt");
    ASSERT_TRUE(t.wait_text("Line"));
    // Left button down and up at column 5, row 3 (1-based in the report).
    const std::string click = " 1b 5b 3c 30 3b 35 3b 33 4d 1b 5b 3c 30 3b 35 3b 33 6d";
    t.keys("-H" + click + click + click + click);
    // Indices: LBUTTON-DOWN 535, its double click 538 and triple click 541,
    // each less 127.
    EXPECT_TRUE(t.wait_text("seen 408 411 414 408 at 4,2 LBUTTON-DOWN.")) << t.text();
    // With Shift held (button code 4).
    t.keys("-H 1b 5b 3c 34 3b 39 3b 37 4d 1b 5b 3c 34 3b 39 3b 37 6d");
    EXPECT_TRUE(t.wait_text(" 421 at 8,6 S-LBUTTON-DOWN.")) << t.text();
    t.keys("C-q");
}

} // namespace

namespace {

// The colour set follows the terminal: 'M' where colours are not wanted.
TEST_F(EditorTerminal, TheColourSetFollowsTheTerminal) {
    Tmux t;
    ASSERT_EQ(compile(t, "set", R"(
defmain
  load_files '+t'
  sticky_message 'colour set ' || color_set() || ' text colour ' || .window_color || '.'
defc quit
  exit 0
def c_q = quit
)"), "");
    const struct { const char* env; const char* shown; } cases[] = {
        {"", "colour set C text colour 23."},
        {"NO_COLOR=1", "colour set M text colour 7."},
        {"TERM=dumb", "colour set M text colour 7."},
    };
    for (const auto& c : cases) {
        Tmux run_in;
        run_in.start("cd " + t.dir() + " && env " + c.env + " " + torve_ + " -x set.ex");
        EXPECT_TRUE(run_in.wait_text(c.shown)) << c.env << "\n" << run_in.text();
        run_in.keys("C-q");
    }
}

} // namespace
