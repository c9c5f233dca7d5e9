// The terminal back end: termios raw mode, the alternate screen, and a diff
// of the cells against what the terminal already shows, written as ANSI
// sequences in one write per present().
//
// The terminal is restored on every way out: close(), exit() (atexit), and
// the signals that end the process. The restore path uses only
// async-signal-safe calls on state prepared in advance.
#include "editor/screen/display.h"
#include "lib/text/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace torve::screen {

namespace {

std::atomic<bool> g_resize{false};

// State the signal handlers reach.
int g_restore_in_fd = -1;
int g_restore_out_fd = -1;
struct termios g_saved_termios;
volatile sig_atomic_t g_terminal_taken = 0;

// What the terminal is sent depends on what it understands: a full
// terminal (xterm and its kind, tmux) gets the alternate screen, the key
// reporting modes, SGR mouse reports, bracketed paste and synchronised
// output; the Linux console gets what its own parser knows (auto-wrap, the
// keypad, the cursor's visibility: its parser would take the private and
// intermediate sequences for colours); a dumb terminal only positioning,
// clearing and attributes.
enum class TermLevel { Full, Console, Dumb };

const char kEnter[] =
    "\x1b[?1049h"   // alternate screen
    "\x1b[?7l"      // no auto-wrap: the last cell never scrolls
    "\x1b[?1036h"   // Alt sends an ESC prefix
    "\x1b[>4;2m"    // modifyOtherKeys
    "\x1b="         // application keypad
    "\x1b[?2004h"   // bracketed paste
    "\x1b[?25l"
    "\x1b[H\x1b[2J";
const char kEnterConsole[] = "\x1b[?7l\x1b=\x1b[?25l\x1b[H\x1b[2J";
const char kEnterDumb[] = "\x1b[H\x1b[2J";
// Asked once: does the terminal speak the kitty keyboard protocol, and at
// which level is modifyOtherKeys? The answers come in with the keys.
const char kKeyQueries[] = "\x1b[?u\x1b[?4m";
const char kKittyPush[] = "\x1b[>1u";  // disambiguate: Esc and Alt+key in CSI u
const char kKittyPop[] = "\x1b[<u";
const char kMouseOn[] = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
const char kMouseOff[] = "\x1b[?1006l\x1b[?1002l\x1b[?1000l";
const char kLeave[] =
    "\x1b[?2026l"
    "\x1b[?1006l\x1b[?1002l\x1b[?1000l"
    "\x1b[?2004l"
    "\x1b>"
    "\x1b[>4m"
    "\x1b[?1036l"
    "\x1b[0m"
    "\x1b[0 q"
    "\x1b[?7h"
    "\x1b[?25h"
    "\x1b[?1049l";
// Without an alternate screen the editor's picture is cleared on leaving.
const char kLeaveConsole[] = "\x1b>\x1b[0m\x1b[?7h\x1b[?25h\x1b[H\x1b[2J";
const char kLeaveDumb[] = "\x1b[0m\x1b[H\x1b[2J";

// The sequence that gives the terminal back, prepared when it is taken so
// that the signal handlers only write it.
char g_leave[sizeof kKittyPop + sizeof kLeave];
size_t g_leave_len = 0;

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void restore_terminal_now() {
    if (!g_terminal_taken) return;
    g_terminal_taken = 0;
    write_all(g_restore_out_fd, g_leave, g_leave_len);
    tcsetattr(g_restore_in_fd, TCSAFLUSH, &g_saved_termios);
}

void on_fatal_signal(int sig) {
    restore_terminal_now();
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_resize_signal(int) { g_resize.store(true); }

void install_handlers_once() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGTERM, SIGHUP, SIGSEGV, SIGABRT, SIGQUIT, SIGBUS, SIGFPE})
        sigaction(sig, &sa, nullptr);
    struct sigaction sw;
    std::memset(&sw, 0, sizeof sw);
    sw.sa_handler = on_resize_signal;
    sigemptyset(&sw.sa_mask);
    sw.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sw, nullptr);
    sigaction(SIGCONT, &sw, nullptr);
    std::atexit(restore_terminal_now);
}

} // namespace

void restore_terminal_for_exit() { restore_terminal_now(); }

namespace {

class TerminalDisplay final : public Display {
public:
    TerminalDisplay(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {
        const char* term = std::getenv("TERM");
        linux_console_ = term && std::strcmp(term, "linux") == 0;
        const bool dumb = !term || !*term || std::strcmp(term, "dumb") == 0;
        level_ = dumb ? TermLevel::Dumb : linux_console_ ? TermLevel::Console : TermLevel::Full;
        monochrome_ = dumb || std::getenv("NO_COLOR");
        utf8_ = text::locale_utf8();
    }
    ~TerminalDisplay() override { close(); }

    bool is_terminal() const override { return true; }

    int16_t open() override {
        if (open_) return 0;
        if (tcgetattr(in_fd_, &g_saved_termios) != 0) return -3027;
        g_restore_in_fd = in_fd_;
        g_restore_out_fd = out_fd_;
        install_handlers_once();
        struct termios raw = g_saved_termios;
        raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
        raw.c_cflag |= CS8;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(in_fd_, TCSAFLUSH, &raw);
        std::string leave = level_ == TermLevel::Full ? kLeave : level_ == TermLevel::Console ? kLeaveConsole : kLeaveDumb;
        if (kitty_) leave.insert(0, kKittyPop);
        std::memcpy(g_leave, leave.data(), leave.size());
        g_leave_len = leave.size();
        g_terminal_taken = 1;
        std::string s = level_ == TermLevel::Full ? kEnter : level_ == TermLevel::Console ? kEnterConsole : kEnterDumb;
        if (level_ == TermLevel::Full) {
            if (mouse_) s += kMouseOn;
            if (kitty_) s += kKittyPush;
            if (!queried_) s += kKeyQueries;
            queried_ = true;
        }
        emit(s);
        open_ = true;
        term_attr_ = -1;
        pen_row_ = pen_col_ = -1;
        invalidate();
        return 0;
    }

    void close() override {
        if (!open_) return;
        open_ = false;
        restore_terminal_now();
    }

    DisplayMode query_mode() override {
        DisplayMode m;
        m.colour = !monochrome_;
        struct winsize ws;
        if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
            m.rows = static_cast<int16_t>(std::min<int>(ws.ws_row, 1000));
            m.columns = static_cast<int16_t>(std::min<int>(ws.ws_col, 1000));
        }
        term_rows_ = m.rows;
        term_cols_ = m.columns;
        m.v_resolution = static_cast<int16_t>(16 * m.rows);
        return m;
    }

    void invalidate() override { repaint_ = true; }

    void raw_keys(bool on) override {
        if (open_) return;
        if (on) {
            if (tcgetattr(in_fd_, &line_mode_) != 0) return;
            struct termios t = line_mode_;
            t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            tcsetattr(in_fd_, TCSANOW, &t);
            raw_keys_ = true;
        } else if (raw_keys_) {
            tcsetattr(in_fd_, TCSANOW, &line_mode_);
            raw_keys_ = false;
        }
    }

    void set_mouse(bool on) override {
        if (mouse_ == on) return;
        mouse_ = on;
        if (open_ && level_ == TermLevel::Full) emit(on ? kMouseOn : kMouseOff);
    }

    bool use_key_reports(char kind, int level) override {
        if (level_ != TermLevel::Full) return false;
        if (kind == 'k') {
            // From now on Esc is CSI 27 u and Alt+key CSI code;3 u; the
            // flags are taken back whenever the terminal is given back.
            if (!kitty_ && open_) {
                kitty_ = true;
                emit(kKittyPush);
                std::memmove(g_leave + sizeof kKittyPop - 1, g_leave, g_leave_len);
                std::memcpy(g_leave, kKittyPop, sizeof kKittyPop - 1);
                g_leave_len += sizeof kKittyPop - 1;
            }
            return kitty_;
        }
        // modifyOtherKeys at level 2 sends Alt+key as CSI 27;3;key~.
        return kind == 'm' && level >= 2;
    }

    void present() override {
        if (!open_) return;
        const size_t n = cells_.size();
        if (sent_.size() != n) {
            sent_.assign(n, kUnknownCell);
            repaint_ = true;
        }
        out_.clear();
        if (repaint_) {
            std::fill(sent_.begin(), sent_.end(), kUnknownCell);
            out_ += "\x1b[0m\x1b[H\x1b[2J";
            term_attr_ = -1;
            pen_row_ = pen_col_ = -1;
        }
        // A geometry larger than the terminal ("-sh", "-sw") is cut at the
        // terminal's edges: positioning past them would land on the last row.
        rows_shown_ = std::min(rows_, term_rows_);
        cols_shown_ = std::min(columns_, term_cols_);
        size_t changed = 0, changed_rows = 0;
        for (int16_t r = 0; r < rows_shown_; ++r) {
            const size_t before = changed;
            for (int16_t c = 0; c < cols_shown_; ++c)
                if (cell_changed(static_cast<size_t>(r) * columns_ + c)) ++changed;
            if (changed != before) ++changed_rows;
        }
        const bool cursor_changed = cursor_x_ != sent_cursor_x_ || cursor_y_ != sent_cursor_y_ ||
                                    cursor_block_ != sent_block_ || cursor_hidden_ || repaint_;
        if (changed == 0 && !cursor_changed) return;
        // Synchronised output holds a large change back until it is whole;
        // a change of a row or two needs no such care and saves the
        // markers' bytes.
        const bool full = level_ == TermLevel::Full;
        const bool sync = full && (repaint_ || changed_rows > kSyncRows);
        if (sync) out_ += "\x1b[?2026h";
        if (changed && level_ != TermLevel::Dumb) out_ += "\x1b[?25l";
        const int16_t cy = std::min<int16_t>(cursor_y_, static_cast<int16_t>(rows_shown_ - 1));
        const int16_t cx = std::min<int16_t>(cursor_x_, static_cast<int16_t>(cols_shown_ - 1));
        if (changed && !repaint_ && cols_shown_ == term_cols_) scroll_rows();
        if (changed) {
            // The cursor's row last: typing leaves the pen where the cursor
            // goes, and the move there costs nothing.
            for (int16_t r = 0; r < rows_shown_; ++r)
                if (r != cy) row_changes(r);
            if (cy >= 0 && cy < rows_shown_) row_changes(cy);
        }
        if (full && (cursor_block_ != sent_block_ || repaint_)) out_ += cursor_block_ ? "\x1b[2 q" : "\x1b[4 q";
        move_pen(cy, cx);
        if ((changed || cursor_hidden_) && level_ != TermLevel::Dumb) out_ += "\x1b[?25h";
        if (sync) out_ += "\x1b[?2026l";
        repaint_ = false;
        cursor_hidden_ = false;
        sent_cursor_x_ = cursor_x_;
        sent_cursor_y_ = cursor_y_;
        sent_block_ = cursor_block_;
        emit(out_);
    }

private:
    void emit(const std::string& s) {
        write_all(out_fd_, s.data(), s.size());
        bytes_written_ += s.size();
    }

    static constexpr Cell kUnknownCell = ~Cell(0);  // what the terminal shows is not known
    static constexpr size_t kSyncRows = 2;
    static constexpr int kGapRewrite = 4;      // unchanged cells rewritten rather than jumped over
    static constexpr int kEraseFrom = 4;       // trailing blanks erased by EL rather than written

    // A blank looks the same in any foreground colour: only its background
    // counts (the current line's colour often differs in its foreground
    // alone).
    static bool looks_same(Cell a, Cell b) {
        if (a == b) return true;
        if (a == kUnknownCell || b == kUnknownCell) return false;
        return cell_glyph(a) == 0 && cell_glyph(b) == 0 && cell_char(a) == ' ' && cell_char(b) == ' ' &&
               (cell_attr(a) & 0xF0) == (cell_attr(b) & 0xF0);
    }
    bool cell_changed(size_t i) const { return !looks_same(sent_[i], cells_[i]); }
    // A plain blank that the pen's colours draw as it looks.
    bool blank_in_pen(Cell c) const {
        return term_attr_ >= 0 && !monochrome_ && !linux_console_ && cell_glyph(c) == 0 && cell_char(c) == ' ' &&
               (cell_attr(c) & 0xF0) == (term_attr_ & 0xF0);
    }

    // Moves the terminal's cursor by the shortest form we know.
    void move_pen(int r, int c) {
        if (r == pen_row_ && c == pen_col_) return;
        char buf[24];
        if (r == pen_row_ && pen_col_ >= 0) {
            if (c == 0) std::snprintf(buf, sizeof buf, "\r");
            else std::snprintf(buf, sizeof buf, "\x1b[%dG", c + 1);
        } else if (r == pen_row_ + 1 && pen_col_ >= 0 && (c == pen_col_ || c == 0)) {
            // A line feed moves one row down in the same column (output
            // processing is off, and no scroll region is left set, so it
            // never scrolls above the last row).
            std::snprintf(buf, sizeof buf, c == pen_col_ ? "\n" : "\r\n");
        } else if (c == 0) {
            std::snprintf(buf, sizeof buf, "\x1b[%dH", r + 1);
        } else {
            std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", r + 1, c + 1);
        }
        out_ += buf;
        pen_row_ = r;
        pen_col_ = c;
    }

    void pen_attr(Attr a) {
        if (term_attr_ == a) return;
        append_sgr(a);
        term_attr_ = a;
    }

    // Writes one cell (a wide glyph: two) at the pen, which must be there.
    // Returns the cells it covered.
    int write_cell(int16_t r, int16_t c) {
        const size_t i = static_cast<size_t>(r) * columns_ + c;
        Cell cell = cells_[i];
        // A blank takes the pen's foreground when the background is the
        // same: it looks the same and costs no colour change.
        if (blank_in_pen(cell)) cell = cell_with_attr(cell, static_cast<Attr>(term_attr_));
        pen_attr(cell_attr(cell));
        int covered = 1;
        if (cell_glyph(cell) == 0) {
            if (utf8_) out_ += cp437_utf8(cell_char(cell));
            else out_ += cp437_ascii(cell_char(cell));
        } else if (cell_right_half(cell)) {
            out_ += ' ';  // a half whose glyph is gone
        } else if (cell_wide(cell) && (c + 1 >= cols_shown_ || !cell_right_half(cells_[i + 1]))) {
            out_ += static_cast<char>(kCutWideRight);  // no room for both halves
        } else {
            out_ += glyph_utf8(cell_glyph(cell));
            if (cell_wide(cell)) {
                covered = 2;
                sent_[i + 1] = cells_[i + 1];
            }
        }
        sent_[i] = cell;
        pen_col_ = c + covered;
        // Without auto-wrap the pen stays on the last column.
        if (pen_col_ >= term_cols_) pen_col_ = -1;
        return covered;
    }

    // A row's hash, equal for rows that look the same (blanks by their
    // background alone).
    uint64_t row_hash(const std::vector<Cell>& v, int16_t r) const {
        uint64_t h = 1469598103934665603ull;
        const size_t b = static_cast<size_t>(r) * columns_;
        for (int16_t c = 0; c < cols_shown_; ++c) {
            Cell x = v[b + c];
            if (x != kUnknownCell && cell_glyph(x) == 0 && cell_char(x) == ' ') x = ' ' | (Cell(cell_attr(x) & 0xF0) << 8);
            h = (h ^ x) * 1099511628211ull;
        }
        return h;
    }

    void scroll_rows() {
        // Rows are compared by their 64-bit hashes, so that a big screen
        // costs rows squared, not rows squared times columns.
        std::vector<uint64_t> now(static_cast<size_t>(rows_shown_)), was(static_cast<size_t>(rows_shown_));
        for (int16_t r = 0; r < rows_shown_; ++r) {
            now[static_cast<size_t>(r)] = row_hash(cells_, r);
            was[static_cast<size_t>(r)] = row_hash(sent_, r);
        }
        int best_k = 0, best_from = 0, best_len = 0, best_saved = 1;
        for (int k = -(rows_shown_ - 1); k < rows_shown_; ++k) {
            if (k == 0) continue;
            int run = 0, saved = 0;
            for (int r = 0; r <= rows_shown_; ++r) {
                const int src = r + k;
                const bool match = r < rows_shown_ && src >= 0 && src < rows_shown_ &&
                                   now[static_cast<size_t>(r)] == was[static_cast<size_t>(src)];
                if (match) {
                    ++run;
                    if (now[static_cast<size_t>(r)] != was[static_cast<size_t>(r)]) ++saved;
                    continue;
                }
                if (saved > best_saved) {
                    best_saved = saved;
                    best_k = k;
                    best_from = r - run;
                    best_len = run;
                }
                run = saved = 0;
            }
        }
        if (best_k == 0) return;
        // The region holds the rows that move and the rows they come from.
        const int k = best_k;
        const int top = k > 0 ? best_from : best_from + k;
        const int bottom = k > 0 ? best_from + best_len - 1 + k : best_from + best_len - 1;
        // Deleting (inserting) lines at the region's top moves the rest up
        // (down): every terminal we meet has these, the Linux console too.
        char buf[64];
        std::snprintf(buf, sizeof buf, "\x1b[%d;%dr\x1b[%dH\x1b[%d%c\x1b[r", top + 1, bottom + 1, top + 1,
                      k > 0 ? k : -k, k > 0 ? 'M' : 'L');
        // The rows brought in by the scroll are unknown until written.
        out_ += buf;
        pen_row_ = pen_col_ = -1;  // the margins' reset homes the cursor
        const size_t w = columns_;
        if (k > 0) {
            for (int r = top; r <= bottom; ++r) {
                for (size_t c = 0; c < w; ++c)
                    sent_[r * w + c] = r + k <= bottom ? sent_[(r + k) * w + c] : kUnknownCell;
            }
        } else {
            for (int r = bottom; r >= top; --r) {
                for (size_t c = 0; c < w; ++c)
                    sent_[r * w + c] = r + k >= top ? sent_[(r + k) * w + c] : kUnknownCell;
            }
        }
    }

    // The changed cells of one row: runs written, short unchanged gaps
    // rewritten, trailing blanks erased to the end of the line.
    void row_changes(int16_t r) {
        const size_t base = static_cast<size_t>(r) * columns_;
        // Blanks of one attribute from here to the row's end.
        int16_t blank_from = cols_shown_;
        if (cols_shown_ == term_cols_) {
            const Cell last = cells_[base + cols_shown_ - 1];
            if (cell_char(last) == ' ' && cell_glyph(last) == 0) {
                blank_from = static_cast<int16_t>(cols_shown_ - 1);
                while (blank_from > 0 && looks_same(cells_[base + blank_from - 1], last)) --blank_from;
            }
        }
        for (int16_t c = 0; c < cols_shown_;) {
            const size_t i = base + c;
            bool differs = cell_changed(i);
            if (!differs && cell_wide(cells_[i]) && c + 1 < cols_shown_) differs = cell_changed(i + 1);
            if (!differs) {
                ++c;
                continue;
            }
            if (c >= blank_from && cols_shown_ - c >= kEraseFrom) {
                move_pen(r, c);
                // Erasing takes the background alone from the colours.
                if (term_attr_ < 0 || (term_attr_ & 0xF0) != (cell_attr(cells_[i]) & 0xF0) || monochrome_ ||
                    linux_console_)
                    pen_attr(cell_attr(cells_[i]));
                out_ += "\x1b[K";
                for (int16_t k = c; k < cols_shown_; ++k) sent_[base + k] = cells_[base + k];
                return;
            }
            // A short gap of plain unchanged cells in the pen's colours is
            // cheaper to write again than to jump over.
            if (pen_row_ == r && pen_col_ >= 0 && pen_col_ < c && c - pen_col_ <= kGapRewrite) {
                bool plain = true;
                for (int16_t k = pen_col_; k < c && plain; ++k) {
                    const Cell g = cells_[base + k];
                    plain = blank_in_pen(g) ||
                            (cell_glyph(g) == 0 && cell_attr(g) == term_attr_ && cell_char(g) >= 0x20 && cell_char(g) < 0x7F);
                }
                if (plain)
                    while (pen_col_ >= 0 && pen_col_ < c) write_cell(r, static_cast<int16_t>(pen_col_));
            }
            move_pen(r, c);
            c = static_cast<int16_t>(c + write_cell(r, c));
        }
    }

    // IBM colour bits are blue 1, green 2, red 4; ANSI's are red 1, green 2,
    // blue 4.
    static int ansi(int ibm) { return ((ibm & 1) << 2) | (ibm & 2) | ((ibm & 4) >> 2); }

    void append_sgr(Attr a) {
        const int fg = a & 15, bg = (a >> 4) & 7;
        const bool bright_bg = (a & 0x80) != 0;
        char buf[32];
        if (!monochrome_ && !linux_console_ && term_attr_ >= 0) {
            // Only what changed: the terminal holds no other attribute.
            const int fg_code = (fg & 8) ? 90 + ansi(fg & 7) : 30 + ansi(fg);
            const int bg_code = bright_bg ? 100 + ansi(bg) : 40 + ansi(bg);
            const int old_fg = term_attr_ & 15;
            const bool fg_same = old_fg == fg;
            const bool bg_same = (term_attr_ & 0xF0) == (a & 0xF0);
            if (fg_same) std::snprintf(buf, sizeof buf, "\x1b[%dm", bg_code);
            else if (bg_same) std::snprintf(buf, sizeof buf, "\x1b[%dm", fg_code);
            else std::snprintf(buf, sizeof buf, "\x1b[%d;%dm", fg_code, bg_code);
            out_ += buf;
            return;
        }
        if (monochrome_) {
            // No colours: reverse video for a light background, bold for a
            // bright foreground.
            std::snprintf(buf, sizeof buf, "\x1b[0%s%sm", (bg != 0) ? ";7" : "", (fg & 8) ? ";1" : "");
        } else if (linux_console_) {
            std::snprintf(buf, sizeof buf, "\x1b[0;%s%s%d;%dm", (fg & 8) ? "1;" : "", bright_bg ? "5;" : "",
                          30 + ansi(fg & 7), 40 + ansi(bg));
        } else {
            std::snprintf(buf, sizeof buf, "\x1b[0;%d;%dm", (fg & 8) ? 90 + ansi(fg & 7) : 30 + ansi(fg),
                          bright_bg ? 100 + ansi(bg) : 40 + ansi(bg));
        }
        out_ += buf;
    }

    int in_fd_, out_fd_;
    int16_t term_rows_ = 25, term_cols_ = 80;
    struct termios line_mode_ {};
    bool raw_keys_ = false;
    bool linux_console_ = false, monochrome_ = false, utf8_ = true;
    TermLevel level_ = TermLevel::Full;
    bool queried_ = false;  // the key-report queries were sent
    bool kitty_ = false;    // the kitty keyboard flags are pushed while the terminal is ours
    bool mouse_ = true;
    bool repaint_ = true;
    std::vector<Cell> sent_;
    int term_attr_ = -1;            // the terminal's colours now, -1 unknown
    int pen_row_ = -1, pen_col_ = -1; // where its cursor is, -1 unknown
    int16_t rows_shown_ = 0, cols_shown_ = 0;
    int16_t sent_cursor_x_ = -1, sent_cursor_y_ = -1;
    bool sent_block_ = false;
    std::string out_;
};

} // namespace

std::unique_ptr<Display> make_terminal_display(int in_fd, int out_fd) {
    return std::make_unique<TerminalDisplay>(in_fd, out_fd);
}

bool take_resize_request() { return g_resize.exchange(false); }

} // namespace torve::screen
