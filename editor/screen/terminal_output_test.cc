// The terminal back end's output, read back by a small terminal of the
// test's own (the sequences the back end uses, as an xterm-like terminal
// carries them out): after every present() of screens that scroll, change a
// few cells, recolour rows and blank their tails, the terminal shows every
// cell and the cursor as the display holds them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "editor/screen/display.h"

using namespace torve::screen;

namespace {

// What a terminal cell shows: its text and the colours as SGR numbers.
struct Shown {
    std::string text = " ";
    // Codes 39 and 49 mean the default colours. fg_code() and bg_code() never return them, so a
    // cell left in default colours fails the background comparison in expect_shown().
    int fg = 39, bg = 49;
};

// The grid, cursor, margins and colours carry over from one feed() to the next, as on a real
// screen. Each present() sends only differences, so a wrong assumption in the display stays
// visible in later comparisons.
class TestTerminal {
public:
    TestTerminal(int rows, int cols)
        : rows_(rows), cols_(cols), grid_(rows, std::vector<Shown>(cols)), bottom_(rows - 1) {}

    // Each call needs whole sequences: one split between two calls is not joined up but recorded
    // in `unknown` as "cut".
    void feed(const std::string& bytes) {
        for (size_t i = 0; i < bytes.size();) i = step(bytes, i);
    }
    const Shown& at(int r, int c) const { return grid_[r][c]; }
    int row() const { return r_; }
    int col() const { return c_; }
    std::string unknown;  // sequences this terminal does not know

private:
    size_t step(const std::string& b, size_t i) {
        const unsigned char ch = static_cast<unsigned char>(b[i]);
        if (ch == 0x1b) return escape(b, i);
        if (ch == '\r') { c_ = 0; return i + 1; }
        if (ch == '\n') { line_feed(); return i + 1; }
        if (ch == '\b') { if (c_ > 0) --c_; return i + 1; }
        if (ch < 0x20) { unknown += "ctl "; return i + 1; }
        size_t n = 1;
        // A lead byte takes its continuation bytes (10xxxxxx) with it, so a three-byte character
        // such as the full block, E2 96 88, fills one cell and moves the cursor one column.
        if (ch >= 0xC0) while (i + n < b.size() && (static_cast<unsigned char>(b[i + n]) & 0xC0) == 0x80) ++n;
        Shown& s = grid_[r_][c_];
        s.text = b.substr(i, n);
        s.fg = fg_;
        s.bg = bg_;
        if (c_ < cols_ - 1) ++c_;  // no auto-wrap: the last column keeps the cursor
        return i + n;
    }
    // The column stays as it is, which the display relies on when it moves down with bare line
    // feeds. Only at the bottom margin does the region scroll.
    void line_feed() {
        if (r_ == bottom_) scroll_up(top_, bottom_, 1);
        else if (r_ < rows_ - 1) ++r_;
    }
    // The erase comes first so that rows below the region keep their places. With top 2 and bottom
    // 5, erasing row 2 moves old row 6 to index 5, and the insert at 5 pushes it back to 6.
    void scroll_up(int top, int bottom, int n) {
        for (int k = 0; k < n; ++k) {
            grid_.erase(grid_.begin() + top);
            grid_.insert(grid_.begin() + bottom, blank_row());
        }
    }
    void scroll_down(int top, int bottom, int n) {
        for (int k = 0; k < n; ++k) {
            grid_.erase(grid_.begin() + bottom);
            grid_.insert(grid_.begin() + top, blank_row());
        }
    }
    // Rows scrolled in take the current background, not the default one, as an xterm-like terminal
    // fills them.
    std::vector<Shown> blank_row() const {
        std::vector<Shown> v(cols_);
        for (Shown& s : v) s.bg = bg_;
        return v;
    }
    // Returns the index just past the sequence. Anything not modelled is added to `unknown`, which
    // makes the next expect_shown() fail instead of being silently skipped.
    size_t escape(const std::string& b, size_t i) {
        if (i + 1 >= b.size()) { unknown += "cut "; return b.size(); }
        const char k = b[i + 1];
        if (k == '=' || k == '>') return i + 2;
        if (k == 'M') {  // reverse index
            if (r_ == top_) scroll_down(top_, bottom_, 1);
            else if (r_ > 0) --r_;
            return i + 2;
        }
        if (k != '[') { unknown += std::string("ESC ") + k + " "; return i + 2; }
        size_t j = i + 2;
        std::string lead;
        while (j < b.size() && (b[j] == '?' || b[j] == '>' || b[j] == '<' || b[j] == '=')) lead += b[j++];
        // An omitted parameter is stored as -1: ";5" gives {-1, 5}. With no parameters at all the
        // list stays empty.
        std::vector<int> p;
        std::string num;
        bool any = false;
        while (j < b.size() && ((b[j] >= '0' && b[j] <= '9') || b[j] == ';')) {
            if (b[j] == ';') { p.push_back(num.empty() ? -1 : std::atoi(num.c_str())); num.clear(); }
            else num += b[j];
            any = true;
            ++j;
        }
        if (any) p.push_back(num.empty() ? -1 : std::atoi(num.c_str()));
        std::string inter;
        while (j < b.size() && b[j] == ' ') inter += b[j++];
        if (j >= b.size()) { unknown += "cut "; return b.size(); }
        const char f = b[j];
        // Missing, empty and zero parameters all take the default, so a bare CSI H reads as 1;1
        // and homes the cursor.
        auto arg = [&](size_t n, int d) { return n < p.size() && p[n] > 0 ? p[n] : d; };
        // These are consumed without effect, so the alternate screen and synchronised output
        // change nothing in the grid.
        if (!lead.empty() || !inter.empty()) return j + 1;  // modes, key reports, the cursor's shape
        switch (f) {
        case 'H': case 'f':
            // Positions are 1-based on the wire and clamped to the screen: row 30 on 25 rows lands
            // on index 24.
            r_ = std::min(arg(0, 1), rows_) - 1;
            c_ = std::min(arg(1, 1), cols_) - 1;
            break;
        case 'G': c_ = std::min(arg(0, 1), cols_) - 1; break;
        case 'A': r_ = std::max(r_ - arg(0, 1), 0); break;
        case 'B': r_ = std::min(r_ + arg(0, 1), rows_ - 1); break;
        case 'C': c_ = std::min(c_ + arg(0, 1), cols_ - 1); break;
        case 'D': c_ = std::max(c_ - arg(0, 1), 0); break;
        case 'K':
            if (arg(0, 0) != 0) { unknown += "EL "; break; }
            // The erased cells take the current colours and the cursor stays put. That is why the
            // display must set the background before it sends EL.
            for (int c = c_; c < cols_; ++c) grid_[r_][c] = Shown{" ", fg_, bg_};
            break;
        case 'J':
            if (arg(0, 0) != 2) { unknown += "ED "; break; }
            for (auto& row : grid_)
                for (Shown& s : row) s = Shown{" ", fg_, bg_};
            break;
        case 'r':
            // Setting the margins homes the cursor, and leaving them out restores the full screen.
            // The display has to treat its pen position as unknown after this.
            top_ = arg(0, 1) - 1;
            bottom_ = arg(1, rows_) - 1;
            r_ = c_ = 0;
            break;
        // The cursor's row acts as the top of the scrolled part, so rows above it stay even when
        // they are inside the margins.
        case 'L': if (r_ >= top_ && r_ <= bottom_) scroll_down(r_, bottom_, arg(0, 1)); c_ = 0; break;
        case 'M': if (r_ >= top_ && r_ <= bottom_) scroll_up(r_, bottom_, arg(0, 1)); c_ = 0; break;
        // Only resets and the 16 colours are known. Bold, reverse or blink would show that the
        // display had taken its monochrome or Linux console path.
        case 'm':
            if (p.empty()) p.push_back(0);
            for (int v : p) {
                if (v <= 0) { fg_ = 39; bg_ = 49; }
                else if ((v >= 30 && v <= 37) || (v >= 90 && v <= 97)) fg_ = v;
                else if ((v >= 40 && v <= 47) || (v >= 100 && v <= 107)) bg_ = v;
                else unknown += "SGR" + std::to_string(v) + " ";
            }
            break;
        default: unknown += std::string("CSI ") + f + " ";
        }
        return j + 1;
    }

    int rows_, cols_;
    std::vector<std::vector<Shown>> grid_;
    int r_ = 0, c_ = 0, top_ = 0;
    int bottom_;
    int fg_ = 39, bg_ = 49;
};

int ansi(int ibm) { return ((ibm & 1) << 2) | (ibm & 2) | ((ibm & 4) >> 2); }
// For 0x1E the low three bits are 6, which swap to 3, and the bright bit selects the 90s: 93. Its
// background 1 becomes 4, giving 44.
int fg_code(Attr a) { return (a & 8) ? 90 + ansi(a & 7) : 30 + ansi(a & 7); }
int bg_code(Attr a) { return (a & 0x80) ? 100 + ansi((a >> 4) & 7) : 40 + ansi((a >> 4) & 7); }

// Reads `n` bytes the display wrote (all of them are there already).
std::string take(int fd, uint64_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        // Never reads past the requested count, so bytes of a later write stay queued for the next
        // call.
        ssize_t got = read(fd, buf, std::min<uint64_t>(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

class TerminalOutput : public ::testing::Test {
protected:
    // The environment must be set before a display is made, because its constructor reads TERM and
    // NO_COLOR. NO_COLOR counts even when empty, so it is removed rather than cleared.
    void SetUp() override {
        setenv("TERM", "xterm-256color", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        unsetenv("NO_COLOR");
        winsize ws{};
        ws.ws_row = kRows;
        ws.ws_col = kCols;
        ASSERT_EQ(0, openpty(&master_, &slave_, nullptr, nullptr, &ws));
    }
    void TearDown() override {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    // Every cell and the cursor as the display holds them.
    void expect_shown(const Display& d, const TestTerminal& t, const std::string& when) {
        // Checked first, since cell comparisons mean little once a sequence was misread. A failed
        // ASSERT leaves only this function, so the caller has to test HasFatalFailure().
        ASSERT_EQ("", t.unknown) << when;
        const std::vector<Cell>& cells = d.cells();
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) {
                const Cell x = cells[static_cast<size_t>(r) * kCols + c];
                const Shown& s = t.at(r, c);
                ASSERT_EQ(cp437_utf8(cell_char(x)), s.text) << when << " at " << r << "," << c;
                ASSERT_EQ(bg_code(cell_attr(x)), s.bg) << when << " at " << r << "," << c;
                // A blank may be sent in whatever foreground the pen already has, so only its
                // background is compared.
                if (cell_char(x) != ' ') {
                    ASSERT_EQ(fg_code(cell_attr(x)), s.fg) << when << " at " << r << "," << c;
                }
            }
        EXPECT_EQ(d.cursor_y(), t.row()) << when;
        EXPECT_EQ(d.cursor_x(), t.col()) << when;
    }
    // The same size the display assumes before query_mode(), so nothing is cut off and its
    // full-width paths, scrolling and erasing to the line's end, are used.
    static constexpr int kRows = 25, kCols = 80;
    int master_ = -1, slave_ = -1;
};

TEST_F(TerminalOutput, EveryPresentLeavesTheTerminalShowingTheCells) {
    const char* words[] = {"static", "int", "x", "return", "{", "}", "lookup(s,", "name", "/*", "*/", "12", "'a'",
                           "\xDB\xB1", "if"};
    // Text draws from the first five, which share background 1 and differ only in foreground.
    // Edits draw from all nine and so bring in other backgrounds, a bright one among them.
    const Attr colours[] = {0x17, 0x1E, 0x1B, 0x1D, 0x13, 0x3F, 0x71, 0x9F, 0x1C};
    for (unsigned seed = 1; seed <= 16; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        // A text of lines, each a list of coloured words.
        // With an even seed the lines repeat with a period of seven, their
        // numbers apart: rows that scroll nearly match rows shown before.
        std::vector<std::vector<Cell>> text;
        for (int l = 0; l < 200; ++l) {
            if (seed % 2 == 0 && l >= 7) {
                std::vector<Cell> line = text[static_cast<size_t>(l % 7)];
                const std::string n = std::to_string(l);
                for (size_t k = 0; k < n.size() && k + 2 < line.size(); ++k) line[k + 2] = make_cell(static_cast<uint8_t>(n[k]), 0x1D);
                text.push_back(line);
                continue;
            }
            std::vector<Cell> line;
            int indent = pick(3) * 4;
            for (int k = 0; k < indent; ++k) line.push_back(make_cell(' ', 0x17));
            for (int w = pick(8); w > 0; --w) {
                const Attr a = colours[pick(5)];
                for (const char* p = words[pick(14)]; *p; ++p) line.push_back(make_cell(static_cast<uint8_t>(*p), a));
                line.push_back(make_cell(' ', a));
            }
            text.push_back(line);
        }
        auto d = make_terminal_display(slave_, slave_);
        d->set_geometry(kRows, kCols);
        ASSERT_EQ(0, d->open());
        TestTerminal t(kRows, kCols);
        // open() turns output processing off on the slave before it writes, so line feeds are not
        // expanded and the byte count matches what the master reads.
        t.feed(take(master_, d->bytes_written()));
        int top = 0;
        for (int step = 0; step < 120; ++step) {
            const std::string when = "seed " + std::to_string(seed) + " step " + std::to_string(step);
            switch (pick(6)) {
            // Moves by -25 to 24 lines. The limit of 170 keeps top + 21, the last text row shown,
            // within the 200 lines.
            case 0: top = std::max(0, std::min(170, top + pick(2 * kRows) - kRows)); break;  // a page
            case 1: top = std::max(0, std::min(170, top + pick(5) - 2)); break;              // a line or two
            case 2: {  // an edit in a line
                auto& line = text[static_cast<size_t>(top + pick(kRows - 3))];
                line.insert(line.begin() + pick(static_cast<int>(line.size()) + 1), make_cell('z', colours[pick(9)]));
                break;
            }
            // Half the picks leave the text alone, so those steps exercise small updates: the
            // cursor's line, the status, message and key rows.
            default: break;
            }
            const int cursor_row = pick(kRows - 3);
            for (int r = 0; r < kRows - 3; ++r) {
                std::vector<Cell> row(kCols, make_cell(' ', 0x17));
                const auto& line = text[static_cast<size_t>(top + r)];
                for (size_t c = 0; c < line.size() && c < row.size(); ++c) {
                    row[c] = line[c];
                    // The cursor's line in other colours where the text is plain.
                    if (r == cursor_row && cell_attr(row[c]) == 0x17) row[c] = cell_with_attr(row[c], 0x1E);
                }
                d->write_cells(r * kCols, row.data(), kCols);
            }
            // The status row, the message row and a row of keys.
            std::string status = "Line " + std::to_string(top + cursor_row + 1) + "  Col " + std::to_string(pick(80));
            d->fill_cells((kRows - 3) * kCols, make_cell(' ', 0x3F), kCols);
            for (size_t k = 0; k < status.size(); ++k)
                d->fill_cells((kRows - 3) * kCols + 40 + static_cast<int>(k), make_cell(static_cast<uint8_t>(status[k]), 0x3F), 1);
            d->fill_cells((kRows - 2) * kCols, make_cell(' ', 0x07), kCols);
            if (pick(3) == 0) d->fill_cells((kRows - 2) * kCols, make_cell('m', 0x0F), pick(30));
            // Covers 41 to 80 cells. The rest of the row keeps what earlier steps put there.
            d->fill_cells((kRows - 1) * kCols, make_cell('k', 0x70), kCols - pick(40));
            d->set_cursor(static_cast<int16_t>(pick(kCols)), static_cast<int16_t>(cursor_row));
            const uint64_t before = d->bytes_written();
            d->present();
            const std::string sent = take(master_, d->bytes_written() - before);
            t.feed(sent);
            expect_shown(*d, t, when);
            if (HasFatalFailure()) {
                if (const char* f = std::getenv("TORVE_TERMINAL_DUMP")) {
                    FILE* o = std::fopen(f, "wb");
                    std::fwrite(sent.data(), 1, sent.size(), o);
                    std::fclose(o);
                }
                return;
            }
            if (HasFatalFailure()) return;
        }
        d->close();
        // What gives the terminal back is written outside the count.
        char buf[4096];
        // The length is not known here, so 50 ms of silence counts as the end. Leftover bytes
        // would otherwise be read as the start of the next seed's output, which shares this pty.
        for (pollfd p{master_, POLLIN, 0}; poll(&p, 1, 50) > 0 && read(master_, buf, sizeof buf) > 0;) {
        }
    }
}

}  // namespace
