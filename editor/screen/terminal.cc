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
        const int16_t cy = std::min<int16_t>(cursor_y_, static_cast<int16_t>(rows_shown_ - 1));
        const int16_t cx = std::min<int16_t>(cursor_x_, static_cast<int16_t>(cols_shown_ - 1));
        const size_t start = out_.size();
        if (changed && !repaint_ && cols_shown_ == term_cols_) scroll_rows();
        if (changed) {
            // The cursor's row last: typing leaves the pen where the cursor
            // goes, and the move there costs nothing.
            for (int16_t r = 0; r < rows_shown_; ++r)
                if (r != cy) row_changes(r);
            if (cy >= 0 && cy < rows_shown_) row_changes(cy);
        }
        // A large change is drawn with the cursor hidden, and held back by
        // synchronised output until it is whole; a small one reaches the
        // terminal in one short write and needs neither's bytes.
        const bool large = repaint_ || out_.size() - start > kLargeChange || changed_rows > kSyncRows + 2;
        const bool hide = changed && large && level_ != TermLevel::Dumb;
        if (hide) out_.insert(start, "\x1b[?25l");
        const bool sync = full && large;
        if (sync) out_.insert(start, "\x1b[?2026h");
        if (full && (cursor_block_ != sent_block_ || repaint_)) out_ += cursor_block_ ? "\x1b[2 q" : "\x1b[4 q";
        move_pen(cy, cx);
        if ((hide || cursor_hidden_) && level_ != TermLevel::Dumb) out_ += "\x1b[?25h";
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
    static constexpr size_t kLargeChange = 160;  // bytes of a change drawn with the cursor hidden
    static constexpr int kGapRewrite = 12;     // the longest gap of unchanged cells written again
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
    bool blank_in(Cell c, int pen) const {
        return pen >= 0 && !monochrome_ && !linux_console_ && cell_glyph(c) == 0 && cell_char(c) == ' ' &&
               (cell_attr(c) & 0xF0) == (pen & 0xF0);
    }
    bool blank_in_pen(Cell c) const { return blank_in(c, term_attr_); }
    // The colours a cell is written in when the pen has `pen`.
    Attr written_attr(Cell c, int pen) const { return blank_in(c, pen) ? static_cast<Attr>(pen) : cell_attr(c); }

    static std::string csi(int n, char f) {
        char buf[16];
        std::snprintf(buf, sizeof buf, n == 1 ? "\x1b[%c" : "\x1b[%d%c", n == 1 ? f : n, n == 1 ? 0 : f);
        return buf;
    }

    // The bytes that move the terminal's cursor from the pen to (r, c), the
    // shortest form we know: absolute, or a move down (line feeds), up, left
    // (backspaces) or right from where the pen is. Output processing is off
    // and no scroll region is left set, so a line feed above the last row
    // moves one row down in the same column and never scrolls.
    std::string move_text(int r, int c) const {
        char buf[24];
        if (c == 0) std::snprintf(buf, sizeof buf, "\x1b[%dH", r + 1);
        else std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", r + 1, c + 1);
        std::string best = buf;
        if (pen_row_ < 0 || level_ == TermLevel::Dumb) return best;
        std::string v;
        const int dr = r - pen_row_;
        if (dr > 0) v = dr <= 3 ? std::string(static_cast<size_t>(dr), '\n') : csi(dr, 'B');
        else if (dr == -1 && level_ == TermLevel::Full) v = "\x1bM";  // reverse index: never at the top here
        else if (dr < 0) v = csi(-dr, 'A');
        std::string h;
        std::snprintf(buf, sizeof buf, "\x1b[%dG", c + 1);
        if (c == 0) h = pen_col_ == 0 ? "" : "\r";
        else if (pen_col_ < 0) h = buf;
        else if (c == pen_col_) h.clear();
        else if (c < pen_col_) h = pen_col_ - c <= 3 ? std::string(static_cast<size_t>(pen_col_ - c), '\b') : csi(pen_col_ - c, 'D');
        else h = csi(c - pen_col_, 'C');
        if (c != 0 && c != pen_col_ && std::strlen(buf) < h.size()) h = buf;
        if (v.size() + h.size() < best.size()) best = v + h;
        return best;
    }

    void move_pen(int r, int c) {
        if (r == pen_row_ && c == pen_col_) return;
        out_ += move_text(r, c);
        pen_row_ = r;
        pen_col_ = c;
    }

    void pen_attr(Attr a) {
        if (term_attr_ == a) return;
        out_ += sgr_text(term_attr_, a);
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

    // Cells up to the row's last one that is not a blank of the row's end
    // colours: roughly what writing the row from nothing costs.
    int row_weight(int16_t r) const {
        const size_t b = static_cast<size_t>(r) * columns_;
        int16_t end = cols_shown_;
        while (end > 0 && cell_glyph(cells_[b + end - 1]) == 0 && cell_char(cells_[b + end - 1]) == ' ') --end;
        return end + 3;
    }

    // Scrolls a region of rows when that saves bytes: for every shift, the
    // region where the rows that move (each costing what its text then
    // still differs from what it shows) and the rows brought in blank
    // (costing their whole text) beat leaving everything in place by the
    // most.
    void scroll_rows() {
        const int R = rows_shown_;
        if (R < 3) return;
        // Rows are compared by their 64-bit hashes first, so that equal rows
        // cost nothing to find; on a screen of ordinary size unequal rows
        // are compared cell by cell.
        std::vector<uint64_t> now(static_cast<size_t>(R)), was(static_cast<size_t>(R));
        std::vector<int> weight(static_cast<size_t>(R)), keep(static_cast<size_t>(R));
        for (int16_t r = 0; r < R; ++r) {
            now[static_cast<size_t>(r)] = row_hash(cells_, r);
            was[static_cast<size_t>(r)] = row_hash(sent_, r);
            weight[static_cast<size_t>(r)] = row_weight(r);
        }
        const bool cellwise = size_t(R) * size_t(R) * size_t(cols_shown_) <= 4000000;
        auto diff = [&](int r, int src) {
            if (now[static_cast<size_t>(r)] == was[static_cast<size_t>(src)]) return 0;
            const int w = weight[static_cast<size_t>(r)];
            if (!cellwise) return w;
            const size_t a = static_cast<size_t>(r) * columns_, b = static_cast<size_t>(src) * columns_;
            int n = 0;
            for (int16_t c = 0; c < cols_shown_; ++c)
                if (!looks_same(sent_[b + c], cells_[a + c])) ++n;
            return std::min(n, w);
        };
        for (int r = 0; r < R; ++r) keep[static_cast<size_t>(r)] = diff(r, r);
        // What the scroll itself costs, about.
        int best = 24, best_k = 0, top = 0, bottom = 0;
        std::vector<int> pa(static_cast<size_t>(R) + 1), pp(static_cast<size_t>(R) + 1);
        for (int r = 0; r < R; ++r)
            pp[static_cast<size_t>(r) + 1] = pp[static_cast<size_t>(r)] + keep[static_cast<size_t>(r)] - weight[static_cast<size_t>(r)];
        for (int k = -(R - 2); k <= R - 2; ++k) {
            if (k == 0) continue;
            // pa: the gain of each row that moves, for the rows that can.
            for (int r = 0; r < R; ++r) {
                const int src = r + k;
                const int g = src >= 0 && src < R ? keep[static_cast<size_t>(r)] - diff(r, src) : 0;
                pa[static_cast<size_t>(r) + 1] = pa[static_cast<size_t>(r)] + g;
            }
            if (k > 0) {
                // Rows t..e take the rows k below them; e+1..e+k come in blank.
                int low = 0, low_at = 0;
                for (int e = 0; e + k < R; ++e) {
                    if (e == 0 || pa[static_cast<size_t>(e)] < low) {
                        low = pa[static_cast<size_t>(e)];
                        low_at = e;
                    }
                    const int v = pa[static_cast<size_t>(e) + 1] - low + pp[static_cast<size_t>(e + k) + 1] -
                                  pp[static_cast<size_t>(e) + 1];
                    if (v > best) { best = v; best_k = k; top = low_at; bottom = e + k; }
                }
            } else {
                // Rows t..t+m-1 come in blank; s..b take the rows m above them.
                const int m = -k;
                int high = 0, high_at = -1;
                for (int b = m; b < R; ++b) {
                    const int f = pp[static_cast<size_t>(b)] - pp[static_cast<size_t>(b - m)] - pa[static_cast<size_t>(b)];
                    if (high_at < 0 || f > high) { high = f; high_at = b; }
                    const int v = high + pa[static_cast<size_t>(b) + 1];
                    if (v > best) { best = v; best_k = k; top = high_at - m; bottom = b; }
                }
            }
        }
        if (best_k == 0) return;
        const int k = best_k;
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

    // Bytes of the colour change before writing `c` with the pen at `pen`.
    size_t sgr_cost(int pen, Cell c) const {
        const Attr a = written_attr(c, pen);
        return pen == a ? 0 : sgr_text(pen, a).size();
    }
    // Bytes of writing the row's cells [from, to) again from the pen, and
    // the colour change for the cell at `to`; a huge number when one of
    // them is not a plain character.
    size_t gap_cost(size_t base, int from, int to) const {
        int pen = term_attr_;
        size_t cost = 0;
        for (int k = from; k < to; ++k) {
            const Cell g = cells_[base + k];
            if (cell_glyph(g) != 0) return SIZE_MAX / 2;
            cost += sgr_cost(pen, g);
            pen = written_attr(g, pen);
            cost += utf8_ ? std::strlen(cp437_utf8(cell_char(g))) : 1;
        }
        return cost + sgr_cost(pen, cells_[base + to]);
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
                // Erasing takes the background alone from the colours: only
                // that is changed.
                const Attr want = cell_attr(cells_[i]);
                if (term_attr_ < 0 || monochrome_ || linux_console_) pen_attr(want);
                else if ((term_attr_ & 0xF0) != (want & 0xF0))
                    pen_attr(static_cast<Attr>((term_attr_ & 0x0F) | (want & 0xF0)));
                out_ += "\x1b[K";
                for (int16_t k = c; k < cols_shown_; ++k) sent_[base + k] = cells_[base + k];
                return;
            }
            // A short gap of unchanged cells is written again when that
            // costs no more than jumping over it.
            if (pen_row_ == r && pen_col_ >= 0 && pen_col_ < c && c - pen_col_ <= kGapRewrite &&
                gap_cost(base, pen_col_, c) <= move_text(r, c).size() + sgr_cost(term_attr_, cells_[i]))
                while (pen_col_ >= 0 && pen_col_ < c) write_cell(r, static_cast<int16_t>(pen_col_));
            move_pen(r, c);
            c = static_cast<int16_t>(c + write_cell(r, c));
        }
    }

    // IBM colour bits are blue 1, green 2, red 4; ANSI's are red 1, green 2,
    // blue 4.
    static int ansi(int ibm) { return ((ibm & 1) << 2) | (ibm & 2) | ((ibm & 4) >> 2); }

    // The sequence that takes the terminal from colours `from` (-1: not
    // known) to `a`.
    std::string sgr_text(int from, Attr a) const {
        const int fg = a & 15, bg = (a >> 4) & 7;
        const bool bright_bg = (a & 0x80) != 0;
        char buf[32];
        if (!monochrome_ && !linux_console_ && from >= 0) {
            // Only what changed: the terminal holds no other attribute.
            const int fg_code = (fg & 8) ? 90 + ansi(fg & 7) : 30 + ansi(fg);
            const int bg_code = bright_bg ? 100 + ansi(bg) : 40 + ansi(bg);
            const int old_fg = from & 15;
            const bool fg_same = old_fg == fg;
            const bool bg_same = (from & 0xF0) == (a & 0xF0);
            if (fg_same) std::snprintf(buf, sizeof buf, "\x1b[%dm", bg_code);
            else if (bg_same) std::snprintf(buf, sizeof buf, "\x1b[%dm", fg_code);
            else std::snprintf(buf, sizeof buf, "\x1b[%d;%dm", fg_code, bg_code);
            return buf;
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
        return buf;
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
