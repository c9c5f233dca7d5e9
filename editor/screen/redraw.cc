// The redraw cycle and the drawing of windows: frames with title and
// subtitle, text rows with expanded tabs and mark colours, highlight markup,
// scroll bars.
#include "editor/screen/redraw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "editor/screen/highlight.h"
#include "editor/screen/screen.h"
#include "editor/screen/status.h"
#include "editor/screen/windows.h"
#include "lib/text/pieces.h"
#include "lib/text/text.h"

namespace torve::screen {

namespace {

uint32_t g_flags = kRedrawEverything;
RedrawHooks g_redraw_hooks;

constexpr uint32_t kWindowBits = kRedrawGroupText | kRedrawWindowText | kRedrawGroupFrames | kRedrawTitle |
                                 kRedrawCursorLine | kRedrawWindowFrame | kRedrawScreen | kRedrawBufferWindows;

const uint8_t kFrames[6][8] = {
    {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
    {218, 196, 191, 179, 217, 196, 192, 179},
    {201, 205, 187, 186, 188, 205, 200, 186},
    {213, 205, 184, 179, 190, 205, 212, 179},
    {214, 196, 183, 186, 189, 196, 211, 186},
    {'+', '-', '+', '|', '+', '-', '+', '|'},
};
enum { kTL, kTop, kTR, kRight, kBR, kBottom, kBL, kLeft };


bool wt() { return screen().write_through; }

void put_one(int16_t x, int16_t y, Attr a, uint8_t ch) {
    const ScreenState& s = screen();
    if (x < 0 || y < 0 || x >= s.columns || y >= s.rows) return;
    put_cells(wt(), cell_pos(x, y), a, 1, &ch);
}

// A run within one row, clipped at the row's ends.
void put_row_cells(int16_t x, int16_t y, const std::vector<Cell>& cells) {
    ScreenState& s = screen();
    if (y < 0 || y >= s.rows) return;
    int32_t from = 0, n = static_cast<int32_t>(cells.size());
    if (x < 0) { from = -x; n += x; x = 0; }
    n = std::min<int32_t>(n, s.columns - x);
    if (n <= 0) return;
    const CellPos p = cell_pos(x, y);
    std::copy_n(cells.begin() + from, n, s.shadow.get() + p);
    if (s.write_through) s.display->write_cells(p, s.shadow.get() + p, n);
}

// Title or subtitle centred in a frame line: the text with one blank on
// each side, the rest filled with the line character, the text cut from its
// left when it does not fit.
void draw_frame_text(const WindowRec& w, int16_t row, std::string_view text, Attr text_attr, Attr line_attr,
                     uint8_t line_ch) {
    const int16_t width = w.width();
    if (width <= 0) return;
    const std::string t = " " + std::string(text) + " ";
    std::vector<Cell> shown;
    text_cells(reinterpret_cast<const uint8_t*>(t.data()), t.size(), text_attr, &shown, t.size() * 2);
    if (static_cast<int>(shown.size()) > width) {
        shown.erase(shown.begin(), shown.end() - width);
        if (cell_right_half(shown.front())) shown.front() = make_cell(kCutWideLeft, text_attr);
    }
    std::vector<Cell> cells(static_cast<size_t>(width), make_cell(line_ch, line_attr));
    const int16_t at = static_cast<int16_t>((width - static_cast<int>(shown.size())) / 2);
    std::copy(shown.begin(), shown.end(), cells.begin() + std::max<int16_t>(at, 0));
    put_row_cells(w.x(), row, cells);
}

struct DrawParams {
    const WindowRec* w = nullptr;
    const PositionRec* v = nullptr;
    const BufferRec* b = nullptr;
    bool active = false;
    Attr text, mark, cline, marked_cline, frame, cursor;
    int mark_type = 0;
    LineNo ml1 = 0, ml2 = 0;
    int64_t mc1 = 0, mc2 = 0;
    bool mark_exclusive = false;
};

void frame_sides(const DrawParams& d) {
    const WindowRec& w = *d.w;
    if (!w.framed()) return;
    const ScreenState& s = screen();
    const uint8_t* f = kFrames[std::clamp<int>(w.style() & 0xFF, 0, 5)];
    const int16_t x0 = static_cast<int16_t>(w.x() - 1), x1 = static_cast<int16_t>(w.x() + w.width());
    const int16_t y0 = static_cast<int16_t>(w.y() - 1), y1 = static_cast<int16_t>(w.y() + w.height());
    const bool top = w.y() > 0, bottom = y1 < s.command_row, left = w.x() > 0, right = x1 < s.columns;
    if (top) {
        if (left) put_one(x0, y0, d.frame, f[kTL]);
        if (right) put_one(x1, y0, d.frame, f[kTR]);
        std::vector<Cell> line(static_cast<size_t>(w.width()), make_cell(f[kTop], d.frame));
        put_row_cells(w.x(), y0, line);
    }
    if (bottom) {
        if (left) put_one(x0, y1, d.frame, f[kBL]);
        if (right) put_one(x1, y1, d.frame, f[kBR]);
        std::vector<Cell> line(static_cast<size_t>(w.width()), make_cell(f[kBottom], d.frame));
        put_row_cells(w.x(), y1, line);
    }
    for (int16_t r = 0; r < w.height(); ++r) {
        if (left) put_one(x0, static_cast<int16_t>(w.y() + r), d.frame, f[kLeft]);
        if (right) put_one(x1, static_cast<int16_t>(w.y() + r), d.frame, f[kRight]);
    }
}

bool shows_hbar(const WindowRec& w) {
    return (w.overlap() & kOverlapHScroll) && w.y() + w.height() < screen().command_row && w.width() >= 2 &&
           text_hooks().mouse_on && text_hooks().mouse_on();
}

void frame_texts(const DrawParams& d) {
    const WindowRec& w = *d.w;
    if (!w.framed()) return;
    const ScreenState& s = screen();
    const uint8_t* f = kFrames[std::clamp<int>(w.style() & 0xFF, 0, 5)];
    const ScreenState& ss = s;
    const WindowRec& win = w;
    if (win.y() > 0 && d.b) {
        std::string title(d.b->name());
        const bool edited = text_hooks().line_being_edited && text_hooks().line_being_edited() &&
                            current_buffer() == d.b;
        if (d.b->text.modified || edited) title += " *";
        const Attr ta = d.active ? window_colour(w, kBufNameColor) : window_colour(w, kBoxColor);
        draw_frame_text(w, static_cast<int16_t>(w.y() - 1), title, ta, d.frame, f[kTop]);
    }
    // With a horizontal scroll bar on the same row, the bar draws the
    // subtitle into its track (scroll_bars).
    if (w.y() + w.height() < ss.command_row && w.has_subtitle && !w.subtitle.empty() && !shows_hbar(w)) {
        const Attr sa = d.active ? window_colour(w, kSubtitleColor) : window_colour(w, kBoxColor);
        draw_frame_text(w, static_cast<int16_t>(w.y() + w.height()), w.subtitle, sa, d.frame, f[kBottom]);
    }
}

// The next tab stop after 0-based column c.
// Past the last listed stop the stops are every 8 columns, as the cursor
// motion counts them.
int next_tab_stop(const BufferRec& b, int c) { return static_cast<int>(tab_next(b.text, c + 1)) - 1; }

// A token colour over the cell's own background; a colour that would
// vanish into the background keeps the attribute.
Attr tinted(Attr a, int8_t fg) {
    if (fg < 0 || (a >> 4) == fg) return a;
    return static_cast<Attr>((a & 0xF0) | fg);
}

// ---- Long lines ----
//
// A line longer than kLongLine is drawn from where the window shows it: its
// bytes are read piece by piece from a known place (byte, column) at or
// before the left edge, never from its start each time. The places found
// are kept per line while the line stays as it was: the buffer unchanged
// for a stored line; for the line being edited, its bytes before the place
// the same as when it was found (so typing at the end keeps them all).

constexpr size_t kLongLine = 64 * 1024;
constexpr int32_t kPieceBytes = 64 * 1024;
constexpr int64_t kAnchorEvery = 64 * 1024;
constexpr size_t kMaxAnchors = 4096;

struct LineAnchors {
    const BufferRec* b = nullptr;
    LineNo line = -1;
    bool edited = false;
    uint32_t stamp = 0;
    uint64_t layout = 0;
    std::string prefix;  // edited line: its bytes up to the last anchor
    text::KeptPlaces at{kMaxAnchors};
    LinePlace place;
    uint32_t used = 0;
};

constexpr int kAnchorLines = 16;
LineAnchors g_anchors[kAnchorLines];
uint32_t g_anchor_clock = 0;

// What the columns of a line depend on besides its bytes.
uint64_t layout_key(const BufferRec& b, bool expand) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (uint8_t t : b.text.tabs) mix(t);
    mix(b.show_tabs);
    mix(expand);
    mix(text::utf8_on());
    return h;
}

// The kept places of a line, made empty when the line changed before them.
LineAnchors& anchors_for(const BufferRec& b, LineNo line, bool edited, const std::string* text, uint64_t layout) {
    LineAnchors* e = nullptr;
    for (LineAnchors& a : g_anchors)
        if (a.b == &b && a.line == line && a.edited == edited) e = &a;
    if (!e) {
        e = &g_anchors[0];
        for (LineAnchors& a : g_anchors)
            if (a.used < e->used) e = &a;
        *e = LineAnchors{};
        e->b = &b;
        e->line = line;
        e->edited = edited;
        e->stamp = b.text.change_count;
        e->layout = layout;
        if (edited) {
            // The line as stored is where the edited one came from: its
            // places serve as far as the bytes before them are the same
            // (the stored bytes are read to tell).
            for (LineAnchors& a : g_anchors) {
                if (a.b != &b || a.line != line || a.edited || a.at.empty() || a.layout != layout ||
                    a.stamp != b.text.change_count)
                    continue;
                const TextHooks& h = text_hooks();
                const int64_t upto = std::min<int64_t>(a.at.back().byte, static_cast<int64_t>(text->size()));
                LinePlace place;
                bool end = false;
                while (h.line_piece && static_cast<int64_t>(e->prefix.size()) < upto && !end) {
                    const size_t had = e->prefix.size();
                    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kPieceBytes, upto - static_cast<int64_t>(had)));
                    if (!h.line_piece(b, line, static_cast<int64_t>(had), n, &place, &e->prefix, &end)) break;
                    if (e->prefix.size() == had) break;
                }
                for (const text::TextPlace& x : a.at.all())
                    if (x.byte <= static_cast<int64_t>(e->prefix.size())) e->at.keep(x);
                break;
            }
        }
    }
    e->used = ++g_anchor_clock;
    if (e->layout != layout || (!edited && e->stamp != b.text.change_count)) {
        e->at.clear();
        e->place = LinePlace{};
        e->layout = layout;
        e->stamp = b.text.change_count;
    }
    if (edited) {
        // Places after the first changed byte go.
        const size_t same = text::same_prefix(reinterpret_cast<const uint8_t*>(e->prefix.data()),
                                              reinterpret_cast<const uint8_t*>(text->data()),
                                              std::min(e->prefix.size(), text->size()));
        e->at.drop_from(static_cast<int64_t>(same) + 1);
        e->prefix.resize(same);
    }
    return *e;
}

void add_anchor(LineAnchors& e, text::TextPlace a, const std::string* text) {
    e.at.keep(a);
    if (text && e.prefix.size() < static_cast<size_t>(e.at.back().byte))
        e.prefix.assign(*text, 0, static_cast<size_t>(std::min<int64_t>(e.at.back().byte, text->size())));
}

// The cells of a unit of s at i (with utf8 on, a character with its
// marks; else one byte), as text_cells makes them; its byte length.
size_t unit_cells(const std::string& s, size_t i, Attr a, std::vector<Cell>* out) {
    return text_cells(reinterpret_cast<const uint8_t*>(s.data()) + i, text::utf8_on() ? text::unit_at(s, i).len : 1, a,
                      out, 2);
}

// Is column col (0-based) of the line inside the shown mark?
bool marked_at(const DrawParams& d, LineNo line, int64_t col) {
    if (!d.mark_type || line < d.ml1 || line > d.ml2) return false;
    if (d.mark_type == 1) return true;
    if (d.mark_type == 2) {
        const int64_t end = d.mark_exclusive ? d.mc2 - 1 : d.mc2;
        return (line > d.ml1 || col >= d.mc1) && (line < d.ml2 || col <= end);
    }
    if (d.mark_type == 4) return col >= std::min(d.mc1, d.mc2) && col <= std::max(d.mc1, d.mc2);
    return false;
}

// A row of a long line (no markup, no selection bar): `head` holds the
// line's first bytes (the whole line when `whole`).
void draw_long_row(const DrawParams& d, int16_t row, LineNo line, RowColours* colours, const std::string& head,
                   bool edited, bool whole) {
    const WindowRec& w = *d.w;
    const bool cursor_row = d.v && line == d.v->line;
    const Attr text = cursor_row ? d.cline : d.text;
    const Attr mark = cursor_row ? d.marked_cline : d.mark;
    const bool expand = d.b->show_tabs != 1 && d.b->text.rec_len == 0;
    const int64_t left = d.v ? d.v->left_edge : 0;
    // Colours reach no further than the colouring looks (the line's start).
    std::vector<int8_t> fg;
    if (colours) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(head.size(), kLongLine));
        colours->line(line, reinterpret_cast<const uint8_t*>(head.data()), n, n, &fg);
    }
    LineAnchors& e = anchors_for(*d.b, line, edited, edited ? &head : nullptr, layout_key(*d.b, expand));
    text::TextPlace from;
    e.at.last_by_col(left, &from);
    // The editing layer may know a nearer one (a line just edited in place).
    if (int64_t byte = 0, col = 0; !edited && text_hooks().long_line_place &&
                                   text_hooks().long_line_place(*d.b, line, left, &byte, &col) && byte > from.byte)
        from = text::TextPlace{byte, col};
    // The bytes from there: the text in memory (the line being edited) or
    // the line storage's.
    text::PieceReader r(kPieceBytes, [&](int64_t at, int32_t count, std::string* out) {
        if (whole) {
            const size_t had = out->size();
            if (at < static_cast<int64_t>(head.size()))
                out->append(head, static_cast<size_t>(at), static_cast<size_t>(count));
            return at + static_cast<int64_t>(out->size() - had) >= static_cast<int64_t>(head.size());
        }
        const TextHooks& h = text_hooks();
        bool end = true;
        if (!h.line_piece || !h.line_piece(*d.b, line, at, count, &e.place, out, &end)) end = true;
        return end;
    });
    r.start(from.byte);
    std::vector<Cell> scratch;
    // Columns up to the left edge, counted unit by unit; a place kept now
    // and then on the way.
    int64_t col = from.col, last_kept = from.byte;
    auto width_at = [&](size_t k, Attr a, std::vector<Cell>* out, size_t* len) -> int64_t {
        const uint8_t ch = static_cast<uint8_t>(r.bytes()[k]);
        if (ch == '\t' && expand) {
            *len = 1;
            const int64_t to = next_tab_stop(*d.b, static_cast<int>(std::min<int64_t>(col, INT32_MAX - 256)));
            const int64_t n = std::max<int64_t>(to - col, 1);
            if (out)
                for (int64_t c = 0; c < n; ++c) out->push_back(make_cell((c == 0 && d.b->show_tabs == 2) ? 9 : ' ', a));
            return n;
        }
        const size_t before = out->size();
        *len = std::max<size_t>(unit_cells(r.bytes(), k, a, out), 1);
        return static_cast<int64_t>(out->size() - before);
    };
    while (r.ahead()) {
        // A run of one-byte, one-cell units (plain ASCII) is crossed in one step.
        if (const size_t run = r.plain_run(!expand); run > 0) {
            const int64_t room = left - col;
            const int64_t to_keep = last_kept + kAnchorEvery - r.pos();
            const int64_t step = std::min<int64_t>({static_cast<int64_t>(run), room, std::max<int64_t>(to_keep, 1)});
            if (step <= 0) break;
            col += step;
            r.skip(static_cast<size_t>(step));
            const int64_t byte = r.pos();
            if (byte - last_kept >= kAnchorEvery) {
                add_anchor(e, text::TextPlace{byte, col}, edited ? &head : nullptr);
                last_kept = byte;
            }
            continue;
        }
        scratch.clear();
        size_t len = 1;
        const int64_t n = width_at(r.at(), text, &scratch, &len);
        if (col + n > left) break;
        col += n;
        r.skip(len);
        const int64_t byte = r.pos();
        if (byte - last_kept >= kAnchorEvery) {
            add_anchor(e, text::TextPlace{byte, col}, edited ? &head : nullptr);
            last_kept = byte;
        }
    }
    // The unit at the left edge starts the row.
    const int64_t col0 = col;
    if (r.pos() > from.byte) add_anchor(e, text::TextPlace{r.pos(), col0}, edited ? &head : nullptr);
    std::vector<Cell> exp;
    const int64_t want = left + w.width() - col0;
    while (static_cast<int64_t>(exp.size()) < want && r.ahead()) {
        const int64_t byte = r.pos();
        const Attr a = byte < static_cast<int64_t>(fg.size()) ? tinted(text, fg[static_cast<size_t>(byte)]) : text;
        size_t len = 1;
        col = col0 + static_cast<int64_t>(exp.size());  // a tab reaches its stop from here
        width_at(r.at(), a, &exp, &len);
        r.skip(len);
    }
    std::vector<Cell> cells(static_cast<size_t>(w.width()), make_cell(' ', d.text));
    for (int c = 0; c < w.width(); ++c) {
        int64_t at = left + c;
        const int64_t k = at - col0;
        Cell cell = k >= 0 && k < static_cast<int64_t>(exp.size()) ? exp[static_cast<size_t>(k)] : make_cell(' ', text);
        if (cell_right_half(cell) && c == 0) cell = make_cell(kCutWideLeft, cell_attr(cell));
        else if (cell_wide(cell) && c == w.width() - 1) cell = make_cell(kCutWideRight, cell_attr(cell));
        if (cell_right_half(cell)) --at;
        if (marked_at(d, line, at)) cell = cell_with_attr(cell, mark);
        cells[static_cast<size_t>(c)] = cell;
    }
    put_row_cells(w.x(), static_cast<int16_t>(w.y() + row), cells);
}

// One text row of a window; `colours` gives its syntax colours (or null).
void draw_text_row(const DrawParams& d, int16_t row, LineNo line, RowColours* colours = nullptr) {
    const WindowRec& w = *d.w;
    const bool cursor_row = d.v && line == d.v->line;
    const Attr text = cursor_row ? d.cline : d.text;
    const Attr mark = cursor_row ? d.marked_cline : d.mark;
    std::vector<Cell> cells(static_cast<size_t>(w.width()), make_cell(' ', d.text));
    std::string s;
    bool have = false, edited = false, whole = true;
    const bool markup = (w.overlap() & (kOverlapMarkup | kOverlapMarkupItem)) != 0;
    const bool selection = (w.overlap() & kOverlapSelection) != 0;
    if (d.b && line > 0) {
        const TextHooks& h = text_hooks();
        if (cursor_row && h.line_being_edited && h.line_being_edited() && h.edited_line && current_buffer() == d.b)
            have = edited = h.edited_line(*d.b, line, &s);
        // Below a line too long to have been read to its end, a row is
        // looked for only when the buffer has that many lines (counted
        // without reading the long line into memory).
        static const BufferRec* long_in = nullptr;
        static LineNo long_line = 0;
        const bool past_end = !have && long_in == d.b && line > long_line && h.line_count &&
                              line > h.line_count(const_cast<BufferRec&>(*d.b));
        if (!have && !past_end && h.line_piece && !markup && !selection) {
            // The line's start; the rest is read when the window shows it.
            bool ended = true;
            have = h.line_piece(*d.b, line, 0, static_cast<int32_t>(kLongLine) + 1, nullptr, &s, &ended);
            whole = ended;
            if (have && !whole) {
                long_in = d.b;
                long_line = line;
            }
        }
        if (past_end) {
            put_row_cells(w.x(), static_cast<int16_t>(w.y() + row), cells);
            return;
        }
        if (!have && h.line_text) have = h.line_text(*d.b, line, &s);
        else if (!have) have = line <= buffer_lines(const_cast<BufferRec&>(*d.b));
    }
    if (!have) {
        put_row_cells(w.x(), static_cast<int16_t>(w.y() + row), cells);
        return;
    }
    if ((!whole || s.size() > kLongLine) && !markup && !selection) {
        draw_long_row(d, row, line, colours, s, edited, whole);
        return;
    }
    // Expand the line into columns, with the markup pieces coloured.
    std::vector<Cell> exp;
    std::vector<uint8_t> piece_of;  // per column: the markup piece (1..), 0 outside
    exp.reserve(s.size() + 16);
    const bool expand = d.b->show_tabs != 1 && d.b->text.rec_len == 0;
    std::vector<int8_t> fg;
    if (colours) {
        // Bytes past the window's right edge need no colour: a column
        // takes at least one byte, a UTF-8 character at most four.
        const bool all = markup || (w.overlap() & kOverlapSelection);
        const int64_t shown = 4 * (static_cast<int64_t>(d.v ? d.v->left_edge : 0) + w.width()) + 16;
        const int32_t limit = all ? static_cast<int32_t>(s.size()) : static_cast<int32_t>(std::min<int64_t>(shown, s.size()));
        colours->line(line, reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(s.size()), limit, &fg);
    }
    bool in_piece = false;
    int pieces = 0;
    // Columns are expanded as far as the window shows them (and a little
    // beyond, for the selection bar), however long the line.
    const int64_t shown_to = static_cast<int64_t>(std::max(d.v ? d.v->left_edge : 0, d.v ? d.v->column : 0)) +
                             2 * w.width() + 256;
    const int kMaxExpanded = static_cast<int>(std::min<int64_t>(shown_to, INT32_MAX));
    for (size_t i = 0; i < s.size() && static_cast<int>(exp.size()) < kMaxExpanded; ++i) {
        uint8_t ch = static_cast<uint8_t>(s[i]);
        if (markup && ch == '^') {
            if (i + 1 < s.size() && s[i + 1] == '^') {
                ++i;
            } else if (i + 1 < s.size() && s[i + 1] == '{') {
                size_t j = s.find('}', i + 2);
                i = j == std::string::npos ? s.size() : j;
                continue;
            } else {
                in_piece = !in_piece;
                if (in_piece) ++pieces;
                continue;
            }
        }
        const Attr a = (in_piece && pieces <= 18) ? d.cursor : i < fg.size() ? tinted(text, fg[i]) : text;
        if (ch == '\t' && expand) {
            const int to = next_tab_stop(*d.b, static_cast<int>(exp.size()));
            bool first = true;
            while (static_cast<int>(exp.size()) < to && static_cast<int>(exp.size()) < kMaxExpanded) {
                exp.push_back(make_cell((first && d.b->show_tabs == 2) ? 9 : ' ', a));
                piece_of.push_back(static_cast<uint8_t>(in_piece ? std::min(pieces, 255) : 0));
                first = false;
            }
            continue;
        }
        // A character with its marks, or one byte: its cells (one place
        // makes them, text_cells, for every row the editor draws).
        const size_t before = exp.size();
        const size_t used = text_cells(reinterpret_cast<const uint8_t*>(s.data()) + i,
                                       text::utf8_on() ? text::unit_at(s, i).len : 1, a, &exp, 2);
        for (size_t k = before; k < exp.size(); ++k)
            piece_of.push_back(static_cast<uint8_t>(in_piece ? std::min(pieces, 255) : 0));
        i += std::max<size_t>(used, 1) - 1;
    }
    // Selection mode: the bar on the cursor line is the marked-up piece
    // under the cursor (window-overlap bit 4) or the blank-delimited word
    // that holds it; the left edge moves so that the bar is visible.
    // (A selection window's lines are short: its columns are small.)
    int left = d.v ? static_cast<int>(std::min<int64_t>(d.v->left_edge, INT32_MAX / 2)) : 0;
    int bar_a = -1, bar_b = -2;
    if (cursor_row && (w.overlap() & kOverlapSelection) && d.v) {
        const int col = static_cast<int>(std::min<int64_t>(d.v->column, INT32_MAX / 2)), n = static_cast<int>(exp.size());
        if ((w.overlap() & kOverlapMarkupItem) && col < n && piece_of[col]) {
            bar_a = bar_b = col;
            while (bar_a > 0 && piece_of[bar_a - 1] == piece_of[col]) --bar_a;
            while (bar_b + 1 < n && piece_of[bar_b + 1] == piece_of[col]) ++bar_b;
        } else {
            auto blank = [&](int c) { return c < 0 || c >= n || cell_char(exp[c]) == ' '; };
            bar_a = bar_b = col;
            while (!blank(bar_a - 1)) --bar_a;
            while (!blank(bar_b + 1)) ++bar_b;
        }
        if (bar_b >= left + w.width()) left = std::min(bar_b + 1 - w.width(), bar_a);
    }
    for (int c = 0; c < w.width(); ++c) {
        int col = left + c;
        Cell cell = col < static_cast<int>(exp.size()) ? exp[col] : make_cell(' ', text);
        // A wide character cut by the window's left or right edge shows a
        // placeholder in the half that is inside.
        if (cell_right_half(cell) && c == 0) cell = make_cell(kCutWideLeft, cell_attr(cell));
        else if (cell_wide(cell) && c == w.width() - 1) cell = make_cell(kCutWideRight, cell_attr(cell));
        // A character is marked when its first cell is.
        if (cell_right_half(cell)) --col;
        const bool marked = marked_at(d, line, col);
        if (marked || (col >= bar_a && col <= bar_b)) cell = cell_with_attr(cell, marked ? mark : d.mark);
        cells[c] = cell;
    }
    put_row_cells(w.x(), static_cast<int16_t>(w.y() + row), cells);
}

void scroll_bars(const DrawParams& d) {
    WindowRec& w = const_cast<WindowRec&>(*d.w);
    if (!text_hooks().mouse_on || !text_hooks().mouse_on()) return;
    const ScreenState& s = screen();
    const int16_t h = w.height(), wd = w.width();
    if ((w.overlap() & kOverlapVScroll) && w.x() + wd < s.columns && h >= 2) {
        int16_t k = 1;
        if (w.words[kWordScrollY] < 0) k = static_cast<int16_t>(-w.words[kWordScrollY]);
        else if (d.v) {
            k = vertical_thumb(w, *d.v);
            w.words[kWordScrollY] = k;
        }
        const int16_t x = static_cast<int16_t>(w.x() + wd);
        for (int16_t r = 0; r < h; ++r) {
            uint8_t ch = r == 0 ? 24 : r == h - 1 ? 25 : r == k ? 178 : 176;
            put_one(x, static_cast<int16_t>(w.y() + r), d.frame, ch);
        }
    }
    if ((w.overlap() & kOverlapHScroll) && w.y() + h < s.command_row && wd >= 2) {
        int16_t k;
        if (w.words[kWordScrollX] < 0) {
            k = static_cast<int16_t>(-w.words[kWordScrollX]);
            if (k > wd - 2) k = 1;
        } else {
            const int64_t edge = std::min<int64_t>(d.v ? d.v->left_edge : 0, 255);
            k = static_cast<int16_t>((wd - 2) * edge / 255 + 1);
            k = std::clamp<int16_t>(k, 1, static_cast<int16_t>(std::max(1, wd - 2)));
            w.words[kWordScrollX] = k;
        }
        const int16_t y = static_cast<int16_t>(w.y() + h);
        std::vector<Cell> bar(static_cast<size_t>(wd), make_cell(176, d.frame));
        // A subtitle takes the middle of the track; the arrows and the
        // thumb stay visible.
        if (w.framed() && w.has_subtitle && !w.subtitle.empty() && wd > 2) {
            const std::string t = " " + w.subtitle + " ";
            const Attr sa = d.active ? window_colour(w, kSubtitleColor) : window_colour(w, kBoxColor);
            std::vector<Cell> shown;
            text_cells(reinterpret_cast<const uint8_t*>(t.data()), t.size(), sa, &shown, t.size() * 2);
            const size_t room = static_cast<size_t>(wd - 2);
            if (shown.size() > room) {
                shown.erase(shown.begin(), shown.end() - static_cast<std::ptrdiff_t>(room));
                if (cell_right_half(shown.front())) shown.front() = make_cell(kCutWideLeft, sa);
            }
            const size_t at = 1 + (room - shown.size()) / 2;
            std::copy(shown.begin(), shown.end(), bar.begin() + static_cast<std::ptrdiff_t>(at));
        }
        bar[0] = make_cell(27, d.frame);
        bar[static_cast<size_t>(wd - 1)] = make_cell(26, d.frame);
        // The thumb never leaves half of a wide character.
        const size_t kc = static_cast<size_t>(k);
        if (cell_right_half(bar[kc])) bar[kc - 1] = make_cell(' ', cell_attr(bar[kc - 1]));
        else if (cell_wide(bar[kc]) && kc + 1 < bar.size()) bar[kc + 1] = make_cell(' ', cell_attr(bar[kc + 1]));
        bar[static_cast<size_t>(k)] = make_cell(178, d.frame);
        put_row_cells(w.x(), y, bar);
    }
}

DrawParams params_for(PoolId id, bool active) {
    DrawParams d;
    WindowWorld& ww = world();
    const WindowRec& w = ww.windows[id];
    d.w = &w;
    d.active = active;
    if (w.view >= 0 && ww.positions[w.view].in_use) {
        d.v = &ww.positions[w.view];
        if (d.v->buffer >= 0 && ww.buffers[d.v->buffer].in_use) d.b = &ww.buffers[d.v->buffer];
    }
    d.text = window_colour(w, kWindowColor);
    d.mark = window_colour(w, kMarkColor);
    d.cline = window_colour(w, kCurrentLineColor);
    d.marked_cline = window_colour(w, kMarkedClineColor);
    d.cursor = window_colour(w, kCursorColor);
    d.frame = active ? window_colour(w, kActiveBoxColor) : window_colour(w, kBoxColor);
    if (d.v && text_hooks().mark_of) {
        int type;
        LineNo l1, l2;
        int64_t c1, c2;
        bool excl;
        if (text_hooks().mark_of(d.v->buffer, &type, &l1, &c1, &l2, &c2, &excl)) {
            d.mark_type = type;
            d.ml1 = std::min(l1, l2);
            d.ml2 = std::max(l1, l2);
            d.mc1 = l1 <= l2 ? c1 : c2;
            d.mc2 = l1 <= l2 ? c2 : c1;
            d.mark_exclusive = excl;
        }
    }
    return d;
}

void draw_text(const DrawParams& d) {
    const WindowRec& w = *d.w;
    const LineNo base = d.v ? d.v->line - std::max<int16_t>(d.v->row, -1) : 1;
    const LineNo top = d.v && d.v->row < 0 ? d.v->line + 1 : base;
    RowColours colours;
    const bool coloured = d.b && colours.start(*d.b, top);
    for (int16_t r = 0; r < w.height(); ++r) {
        LineNo line = base + r;
        if (d.v && d.v->row < 0) line = d.v->line + 1 + r;
        draw_text_row(d, r, line, coloured ? &colours : nullptr);
    }
    scroll_bars(d);
}

bool drawable(PoolId id, bool active) {
    const WindowRec& w = world().windows[id];
    return w.in_use && (!(w.overlap() & kOverlapActiveOnly) || active);
}

void draw_window(PoolId id, bool active, bool frames) {
    if (!drawable(id, active)) return;
    DrawParams d = params_for(id, active);
    if (frames) frame_sides(d);
    draw_text(d);
    if (frames) frame_texts(d);
}

// Windows in stacking order, bottom first.
std::vector<PoolId> stacking_order() {
    std::vector<PoolId> out;
    WindowWorld& ww = world();
    if (ww.top_window == kNone) return out;
    PoolId p = ww.windows[ww.top_window].above;
    for (size_t n = 0; n < ww.windows.size(); ++n) {
        out.push_back(p);
        if (p == ww.top_window) break;
        p = ww.windows[p].above;
    }
    return out;
}

int16_t group_of(PoolId id) { return static_cast<int16_t>(std::abs(world().windows[id].words[kWordTile])); }

void draw_group(int16_t group, const std::vector<PoolId>& order) {
    const PoolId cur = world().current_window;
    for (PoolId id : order)
        if (group_of(id) == group && drawable(id, id == cur)) frame_sides(params_for(id, id == cur));
    for (PoolId id : order)
        if (group_of(id) == group && drawable(id, id == cur)) {
            DrawParams d = params_for(id, id == cur);
            draw_text(d);
            frame_texts(d);
        }
}

void draw_whole_screen() {
    const std::vector<PoolId> order = stacking_order();
    const PoolId cur = world().current_window;
    const int16_t cur_group = cur >= 0 ? group_of(cur) : -1;
    std::vector<int16_t> groups;
    for (PoolId id : order) {
        const int16_t g = group_of(id);
        if (g != cur_group && std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    }
    if (cur_group >= 0) groups.push_back(cur_group);
    for (int16_t g : groups) draw_group(g, order);
}

void draw_current_group(bool others, bool frames) {
    const PoolId cur = world().current_window;
    if (cur < 0) return;
    const std::vector<PoolId> order = stacking_order();
    if (others)
        for (PoolId id : order)
            if (id != cur && group_of(id) == group_of(cur)) draw_window(id, false, frames);
    draw_window(cur, true, frames);
}

void place_window_cursor() {
    ScreenState& s = screen();
    const StatusState& st = status();
    if (st.command.cursor_on) {
        const CommandRowLayout& l = command_row_layout();
        const CommandLine& c = st.command;
        if (c.float_x >= 0 && c.float_y != s.command_row)
            place_cursor(static_cast<int16_t>(c.float_x + c.column - c.left_edge), c.float_y);
        else
            place_cursor(static_cast<int16_t>(l.prompt_len + c.column - c.left_edge), s.command_row);
        return;
    }
    WindowRec* w = current_window();
    PositionRec* v = current_view();
    if (!w || !v) return;
    if (w->overlap() & kOverlapSelection) {
        place_cursor(w->x(), w->y());
        return;
    }
    place_cursor(static_cast<int16_t>(w->x() + v->column - v->left_edge),
                 static_cast<int16_t>(w->y() + std::max<int16_t>(v->row, 0)));
}

} // namespace

uint32_t redraw_flags() { return g_flags; }
void mark_redraw(uint32_t flags) { g_flags |= flags; }
void clear_redraw(uint32_t flags) { g_flags &= ~flags; }
void mark_everything() { g_flags |= kRedrawEverything; }
void set_redraw_hooks(const RedrawHooks& hooks) { g_redraw_hooks = hooks; }

int16_t vertical_thumb(const WindowRec& w, const PositionRec& v) {
    const BufferRec& b = world().buffers[v.buffer];
    const int32_t h = w.height();
    if (h <= 2) return 1;
    const LineNo last_page_top = std::max<LineNo>(buffer_lines(const_cast<BufferRec&>(b)) - (h - 1), 1);
    int64_t p = v.line - 1, P = last_page_top - 1;
    const TextHooks& th = text_hooks();
    if (th.line_place) {
        const int64_t bp = th.line_place(b, last_page_top);
        if (bp >= 8000) {
            P = bp;
            p = std::max<int64_t>(0, th.line_place(b, v.line));
        }
    }
    int64_t k = P <= 0 ? 1 : p * (h - 2) / P + 1;
    return static_cast<int16_t>(std::clamp<int64_t>(k, 1, h - 2));
}

void draw_window_now(int16_t window, bool active) { draw_window(window, active, true); }

void set_screen_cursor() {
    apply_cursor_shape();
    place_window_cursor();
    clear_redraw(kRedrawCursor);
}

void draw_cursor_line_now(bool selection_bar) {
    WindowRec* w = current_window();
    PositionRec* v = current_view();
    if (!w || !v || v->row < 0) return;
    ScreenState& s = screen();
    const bool saved = s.write_through;
    s.write_through = true;
    DrawParams d = params_for(world().current_window, true);
    WindowRec copy = *w;
    if (!selection_bar) copy.words[kWordOverlap] = static_cast<int16_t>(copy.overlap() & ~kOverlapSelection);
    d.w = &copy;
    RowColours colours;
    const bool coloured = d.b && colours.start(*d.b, v->line);
    draw_text_row(d, v->row, v->line, coloured ? &colours : nullptr);
    s.write_through = saved;
    screen_sync();
}

bool redraw_cycle(bool forced, bool from_main_loop, uint32_t* key_out) {
    ScreenState& s = screen();
    if (s.given_back) take_screen();
    if (!forced && g_redraw_hooks.key_waiting && g_redraw_hooks.key_waiting()) return false;
    if (take_resize_request()) {
        s.display->invalidate();
        screen_reinit();
        mark_everything();
    }
    StatusState& st = status();
    if (g_flags & (kRedrawGroupFrames | kRedrawWindowFrame | kRedrawTitle)) mark_everything();
    if (g_flags & kRedrawScreen) std::fill(s.shadow.get(), s.shadow.get() + s.shadow_cells, kBlankCell);
    if (st.command.cursor_on &&
        (g_flags & (kRedrawGroupText | kRedrawWindowText | kRedrawLineField | kRedrawColumnField |
                    kRedrawCursorLine | kRedrawBufferWindows)))
        g_flags |= kRedrawWindowText;
    const bool buffered = (g_flags & (kRedrawGroupText | kRedrawWindowText | kRedrawGroupFrames | kRedrawScreen |
                                      kRedrawBufferWindows)) != 0;
    s.write_through = !buffered;
    const uint32_t f = g_flags;
    const bool everything = (f & kRedrawScreen) != 0;
    if (f & (kRedrawScreen | kRedrawBufferWindows)) {
        draw_whole_screen();
    } else if (f & kWindowBits) {
        const bool others = (f & (kRedrawGroupText | kRedrawGroupFrames | kRedrawTitle | kRedrawCursorLine)) != 0;
        draw_current_group(others, (f & (kRedrawGroupFrames | kRedrawWindowFrame | kRedrawTitle)) != 0);
    }
    g_flags &= ~kWindowBits;
    draw_status_items(g_flags);
    g_flags &= ~(kRedrawLineField | kRedrawColumnField | kRedrawModeField | kRedrawLabels | kRedrawCommandLine |
                 kRedrawBlankCommand);
    if (st.command.cursor_on) {
        WindowRec* w = current_window();
        PositionRec* v = current_view();
        if (w && v && v->row >= 0) {
            const Attr cc = window_colour(*w, kCursorColor);
            if (cc != window_colour(*w, kWindowColor) && cc != window_colour(*w, kCurrentLineColor))
                set_cell_attribute(static_cast<int16_t>(w->x() + v->column - v->left_edge),
                                   static_cast<int16_t>(w->y() + v->row), cc);
        }
    }
    const bool message_now = message_shown();
    draw_fkey_row(everything);
    draw_message_row(everything);
    g_flags &= ~kRedrawFkeyRow;
    if (g_flags & kRedrawCursor) {
        apply_cursor_shape();
        place_window_cursor();
        g_flags &= ~kRedrawCursor;
    }
    if (!s.write_through) {
        flush_screen(s.shadow_cells);
        s.write_through = true;
    }
    screen_sync();
    if (message_now && from_main_loop && (!st.sticky || st.message_code != 0)) {
        g_flags &= ~kMessageShown;
        const bool playing = g_redraw_hooks.playing_macro && g_redraw_hooks.playing_macro();
        if (!playing && g_redraw_hooks.read_key_for_message && key_out) {
            uint32_t key;
            if (g_redraw_hooks.read_key_for_message(&key)) {
                clear_message();
                screen_sync();
                *key_out = key;
                return true;
            }
        } else if (!playing) {
            // The caller reads the key next; the reader removes the message
            // when it arrives.
            st.remove_at_next_key = true;
        }
    } else if (message_now && st.sticky && s.fkey_mode != FkeyMode::Overlaid) {
        g_flags &= ~kMessageShown;
    }
    return false;
}

} // namespace torve::screen
