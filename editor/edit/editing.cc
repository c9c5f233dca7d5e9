// The line buffer, the column model and the editing operations behind the
// motion and editing built-ins.
#include "editor/edit/editing.h"
#include "editor/edit/cmdline.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "editor/edit/editing_impl.h"
#include "editor/edit/long_line.h"
#include "editor/edit/whole.h"
#include "editor/edit/marks.h"
#include "editor/screen/highlight.h"
#include "editor/screen/line_places.h"
#include "editor/screen/redraw.h"
#include "editor/screen/status.h"
#include "lib/messages/messages.h"
#include "lib/text/text.h"
#include "lib/report/report.h"

namespace torve::edit {

using namespace torve::screen;

namespace {

// The line being edited: which buffer and line it belongs to, and whether
// it differs from the stored text.
struct LineBuffer {
    bool loaded = false;
    bool edited = false;
    PoolId buffer = kNone;
    LineNo line = 0;
    std::string text;
    std::string seen;   // the text as mark columns last followed it
};
LineBuffer g_lb;

// Mark ends on the line being edited follow the change from `seen` to the
// line buffer's text: the columns of the first differing character and
// after the last one tell what was inserted or removed where.
void follow_line_change(const BufRec& bt) {
    const std::string& o = g_lb.seen;
    const std::string& n = g_lb.text;
    if (o == n) return;
    // The same bytes at the start and at the end.
    const auto* ob = reinterpret_cast<const uint8_t*>(o.data());
    const auto* nb = reinterpret_cast<const uint8_t*>(n.data());
    const size_t most = std::min(o.size(), n.size());
    const size_t p = text::same_prefix(ob, nb, most);
    const size_t s = text::same_suffix(ob, o.size(), nb, n.size(), most - p);
    auto col_of = [&](const std::string& t, size_t i) {
        if (i >= t.size()) return display_len(bt, t) + static_cast<int32_t>(i - t.size());
        return convert(bt, t, 'I', static_cast<int32_t>(i) + 1) - 1;
    };
    int32_t c = col_of(o, p);
    const int32_t old_end = col_of(o, o.size() - s);
    int32_t new_end = col_of(n, n.size() - s);
    if (s == 0 && p == o.size()) {
        // Text added after the end: the blanks that reach the cursor move
        // nothing, the characters typed there do.
        size_t f = p;
        while (f < n.size() && (n[f] == ' ' || n[f] == '\t')) ++f;
        if (f < n.size()) c = col_of(n, f);
        else c = new_end;
    }
    const int32_t delta = (new_end - c) - (old_end - c);
    if (delta > 0) marks_fix_columns(g_lb.buffer, g_lb.line, c, delta, true);
    else if (delta < 0) marks_fix_columns(g_lb.buffer, g_lb.line, std::max(c, new_end), -delta, false);
}

BufferRec* buffer_at(PoolId id) {
    if (id < 0 || id >= static_cast<PoolId>(world().buffers.size())) return nullptr;
    BufferRec& b = world().buffers[id];
    return b.in_use && b.text.in_use ? &b : nullptr;
}

} // namespace

EditState& edit_state() {
    static EditState s;
    return s;
}

bool stored_line(BufRec& b, LineNo n, std::string* out) {
    out->clear();
    if (n < 1) return n == 0;
    LineCursor c;
    if (screen::seek_line(b, n, &c) != 0) return false;
    const uint8_t* text;
    int32_t len;
    if (line_get(c, &text, &len) != 0) return false;
    out->assign(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
    return true;
}

int16_t flush_line() {
    if (!g_lb.loaded) return 0;
    g_lb.loaded = false;
    if (!g_lb.edited) return 0;
    g_lb.edited = false;
    BufferRec* b = buffer_at(g_lb.buffer);
    if (!b || g_lb.line < 1) return 0;
    LineCursor c;
    if (int16_t rc = screen::seek_line(b->text, g_lb.line, &c); rc != 0) return rc;
    return line_replace_bytes(reinterpret_cast<const uint8_t*>(g_lb.text.data()),
                              static_cast<int32_t>(g_lb.text.size()), c);
}

void discard_line() {
    if (g_lb.loaded && g_lb.edited) mark_redraw(kRedrawCursorLine | kRedrawTitle);
    g_lb = LineBuffer{};
}

void discard_cursor_line(const Ctx& x) {
    if (g_lb.loaded && g_lb.buffer == current_buffer_id() && g_lb.line == x.v->line) discard_line();
    else flush_line();
}

void buffer_released(const BufferRec& b) {
    if (g_lb.loaded && buffer_at(g_lb.buffer) == &b) g_lb = LineBuffer{};
}

bool line_is_being_edited() { return g_lb.loaded && g_lb.edited; }

bool line_buffer_holds(const Ctx& x) {
    return g_lb.loaded && g_lb.buffer == current_buffer_id() && g_lb.line == x.v->line;
}

bool edited_text_of(const BufferRec& buf, LineNo n, std::string* out) {
    if (!g_lb.loaded || g_lb.line != n) return false;
    BufferRec* b = buffer_at(g_lb.buffer);
    if (b != &buf) return false;
    *out = g_lb.text;
    return true;
}

bool Ctx::get(Ctx* out) {
    out->w = current_window();
    out->v = current_view();
    out->b = current_buffer();
    return out->w && out->v && out->b && out->b->text.in_use;
}

// The line buffer now holds the cursor line of the context.
int16_t load_line(const Ctx& x) {
    const PoolId id = current_buffer_id();
    if (g_lb.loaded && g_lb.buffer == id && g_lb.line == x.v->line) return 0;
    if (int16_t rc = flush_line(); rc != 0) return rc;
    g_lb.buffer = id;
    g_lb.line = x.v->line;
    g_lb.edited = false;
    stored_line(x.b->text, x.v->line, &g_lb.text);
    g_lb.seen = g_lb.text;
    g_lb.loaded = true;
    return 0;
}

std::string& line_text() { return g_lb.text; }

void set_edited(const Ctx& x) {
    if (!g_lb.edited && !x.b->text.modified) mark_redraw(kRedrawTitle);
    g_lb.edited = true;
    follow_line_change(x.b->text);
    g_lb.seen = g_lb.text;
    mark_redraw(kRedrawCursorLine | kRedrawCursor);
}

std::string cursor_line(const Ctx& x) {
    std::string s;
    if (g_lb.loaded && g_lb.buffer == current_buffer_id() && g_lb.line == x.v->line) return g_lb.text;
    stored_line(x.b->text, x.v->line, &s);
    return s;
}

// ---- Columns ----

int32_t convert(const BufRec& b, std::string_view text, char mode, int32_t value) {
    int32_t r = 0;
    column_convert(b, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), mode, value,
                   &r);
    return r;
}

int32_t display_len(const BufRec& b, std::string_view text) { return convert(b, text, 'L', 0); }

int64_t convert64(const BufRec& b, std::string_view text, char mode, int64_t value) {
    // Within the text's own columns (or near them) the 32-bit walk answers;
    // far beyond them columns and positions convert one to one.
    if (value <= 0x3FFFFFFF) return convert(b, text, mode, static_cast<int32_t>(value));
    const int64_t len = static_cast<int64_t>(text.size());
    if (mode == 'L') return display_len(b, text);
    if (mode == 'I') return display_len(b, text) + 1 + (value - 1 - len);
    return len + 1 + (value - (display_len(b, text) + 1));
}

// The 1-based column after a character that starts at 1-based column col.
int32_t column_after(const BufRec& b, std::string_view text, int32_t pos) {
    const int32_t col = convert(b, text, 'I', pos);
    if (pos < 1 || pos > static_cast<int32_t>(text.size())) return col + 1;
    const text::Unit u = text::unit_at(bytes_of(text), text.size(), unit_start_at(text, pos) - 1);
    if (u.kind == text::Unit::Tab) return tabs_expand(b) ? tab_next(b, col) : col + 1;
    return col + u.width;
}

int32_t unit_start_at(std::string_view text, int32_t pos) {
    if (pos < 1 || pos > static_cast<int32_t>(text.size())) return pos;
    return static_cast<int32_t>(text::unit_start(bytes_of(text), text.size(), static_cast<size_t>(pos - 1))) + 1;
}

int32_t unit_length_at(std::string_view text, int32_t pos) {
    if (pos < 1 || pos > static_cast<int32_t>(text.size())) return 0;
    return text::unit_at(bytes_of(text), text.size(), static_cast<size_t>(pos - 1)).len;
}

int32_t unit_before_at(std::string_view text, int32_t pos) {
    if (pos <= 1) return 0;
    return static_cast<int32_t>(text::unit_before(bytes_of(text), text.size(), static_cast<size_t>(pos - 1))) + 1;
}

// Splits the tab whose expansion holds 0-based column `col` into blanks;
// returns the text position of the blank at the column.
int32_t split_tab_at(const BufRec& b, std::string& text, int32_t col) {
    const int32_t t = convert(b, text, 'T', col + 1);
    if (t >= 0) return t;
    const int32_t p = -t;
    // Inside a wide character: the character itself, never split.
    if (text[static_cast<size_t>(p - 1)] != '\t') return p;
    const int32_t start = convert(b, text, 'I', p);
    const int32_t width = column_after(b, text, p) - start;
    text.replace(static_cast<size_t>(p - 1), 1, static_cast<size_t>(width), ' ');
    return p + (col + 1 - start);
}

std::string expand_piece(const BufRec& b, std::string_view text, int32_t start, int32_t count, char mode) {
    if (start < 1) start = 1;
    const int32_t last = count < 0 ? INT32_MAX : start + count - 1;
    std::string out;
    int32_t col = 1;
    for (size_t i = 0; i < text.size() && col <= last;) {
        const text::Unit u = text::unit_at(bytes_of(text), text.size(), i);
        const char ch = text[i];
        int32_t next = col + u.width;
        if (ch == '\t' && tabs_expand(b)) next = tab_next(b, col);
        if (ch == '\t' && next > col + 1) {
            if (mode == 'S' && col >= start && next - 1 <= last) {
                out += '\t';
            } else {
                for (int32_t k = std::max(col, start); k < next && k <= last; ++k) out += ' ';
            }
        } else if (col >= start) {
            // A character whose first cell is in the piece belongs to it
            // whole.
            out.append(text.substr(i, static_cast<size_t>(u.len)));
        } else {
            // A wide character that starts before the piece: blanks keep
            // the piece's columns.
            for (int32_t k = start; k < next && k <= last; ++k) out += ' ';
        }
        col = next;
        i += static_cast<size_t>(u.len);
    }
    return out;
}

// Blanks, or tabs and blanks with `indent-with-tabs`, that cover the
// 1-based columns from .. to - 1 when they start at column from.
std::string fill_columns(const BufferRec& b, int32_t from, int32_t to) {
    std::string out;
    int32_t c = from;
    const bool tabs = b.indent_with_tabs && tabs_expand(b.text);
    while (c < to) {
        const int32_t next = tabs ? tab_next(b.text, c) : c + 1;
        if (tabs && next <= to && next > c + 1) {
            out += '\t';
            c = next;
        } else {
            out += ' ';
            ++c;
        }
    }
    return out;
}

// The indentation that reaches 1-based column `col` (col - 1 columns).
std::string indentation(const BufferRec& b, int32_t col) { return fill_columns(b, 1, col); }

// ---- Settings texts ----

namespace {

bool split_words(std::string_view text, std::vector<std::string_view>* words) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        if (j > i) words->push_back(text.substr(i, j - i));
        i = j;
    }
    return true;
}

bool word_number(std::string_view w, int32_t* out) {
    if (w.empty() || w.size() > 6) return false;
    int32_t v = 0;
    for (char ch : w) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (ch - '0');
    }
    *out = v;
    return true;
}

} // namespace

int16_t parse_tab_text(std::string_view text, uint8_t (&stops)[TAB_STOP_COUNT]) {
    std::vector<std::string_view> words;
    split_words(text, &words);
    std::vector<int32_t> t;
    for (std::string_view w : words) {
        if (t.size() >= TAB_STOP_COUNT) break;
        int32_t n;
        if (w[0] == '+') {
            if (!word_number(w.substr(1), &n) || n < 1) return MSG_TAB_SETTINGS;
            const size_t k = t.size();
            const size_t keep = k >= 2 ? k - 2 : 0;
            const int32_t from = k >= 1 ? t[keep] : 1;
            const int32_t upto = k >= 2 ? t[k - 1] : 254;
            t.resize(keep);
            for (int32_t s = from; s <= upto && t.size() < TAB_STOP_COUNT; s += n) t.push_back(s);
            continue;
        }
        if (!word_number(w, &n) || n < 1 || n > 254) return MSG_TAB_SETTINGS;
        t.push_back(n);
    }
    for (size_t i = 1; i < t.size(); ++i)
        if (t[i] <= t[i - 1]) return MSG_TAB_SETTINGS;
    for (int i = 0; i < TAB_STOP_COUNT; ++i) stops[i] = i < static_cast<int>(t.size()) ? uint8_t(t[i]) : 255;
    return 0;
}

int16_t parse_margin_text(std::string_view text, uint8_t* left, uint8_t* right, uint8_t* para) {
    std::vector<std::string_view> words;
    split_words(text, &words);
    int32_t m[3] = {1, 254, -1};
    for (size_t i = 0; i < words.size() && i < 3; ++i)
        if (!word_number(words[i], &m[i]) || m[i] < 1 || m[i] > 254) return MSG_MARGIN_SETTINGS;
    if (m[2] < 0) m[2] = m[0];
    if (m[0] > m[1] - 2) return MSG_MARGIN_SETTINGS;
    *left = uint8_t(m[0]);
    *right = uint8_t(m[1]);
    *para = uint8_t(m[2]);
    return 0;
}

// ---- Scrolling ----

void scroll_after_lines(const Ctx& x, LineNo moved_lines) {
    PositionRec& v = *x.v;
    // Only how far the move goes past the window matters.
    const int32_t moved = static_cast<int32_t>(std::clamp<LineNo>(moved_lines, -(1 << 20), 1 << 20));
    const int32_t h = x.w->height();
    const int32_t m = edit_state().scroll_margin;
    const bool centre = edit_state().scroll_letter == 'C';
    const int32_t r = v.row + moved;
    bool scrolled = false;
    int32_t row = r;
    const int32_t t = std::max(h - m - 1, h / 2);
    if (r < 0 || (moved < 0 && r < m)) {
        row = centre ? h / 2 : std::min(h / 2, m);
        scrolled = true;
    } else if ((moved > 0 && r > t) || r >= h) {
        row = centre ? h / 2 : t;
        scrolled = true;
    }
    if (v.line <= 0) row = -1;
    else row = static_cast<int32_t>(std::min<LineNo>(row, v.line - 1));
    if (row != r) scrolled = true;
    v.row = static_cast<int16_t>(row);
    mark_redraw(kRedrawLineField | kRedrawCursor | kRedrawCursorLine);
    if (scrolled || moved != 0) mark_redraw(kRedrawWindowText);
}

void set_column(const Ctx& x, int64_t c) {
    PositionRec& v = *x.v;
    c = std::clamp<int64_t>(c, 0, kColumnLimit);
    const int64_t w = x.w->width();
    const bool centre = edit_state().scroll_letter == 'C';
    int64_t e = v.left_edge;
    // A wide character under the cursor in the window's last column would
    // show only its placeholder: the window scrolls as if the cursor were
    // on its second cell.
    int64_t reach = c;
    if (text::utf8_on() && w > 1 && c == e + w - 1) {
        if (LongLine* l = long_line(x)) {
            const int64_t p = l->convert('T', c + 1);
            if (p > 0 && p <= l->size() && l->unit_at(p).width == 2) reach = c + 1;
        } else {
            const std::string t = cursor_line(x);
            const int32_t p = convert(x.b->text, t, 'T', static_cast<int32_t>(std::min<int64_t>(c + 1, INT32_MAX)));
            if (p > 0 && p <= static_cast<int32_t>(t.size()) &&
                text::unit_at(bytes_of(t), t.size(), static_cast<size_t>(p - 1)).width == 2)
                reach = c + 1;
        }
    }
    if (c < e) e = std::max<int64_t>(0, centre ? c - w / 2 : c);
    else if (reach >= e + w) e = std::min(kColumnLimit + 1 - w, centre ? reach + 1 - w / 2 : reach + 1 - w);
    e = std::max<int64_t>(0, e);
    if (e != v.left_edge) mark_redraw(kRedrawWindowText);
    v.left_edge = e;
    v.column = c;
    mark_redraw(kRedrawColumnField | kRedrawCursor);
}

// ---- Keeping views in place ----

namespace {

void fix_positions(BufRec& buf, const LineCursor& c, int16_t n, int32_t d, BlockNo split, int16_t lines, void*) {
    // A split moves entries to a new block without changing the text.
    if (split < 0) syntax_text_changed(buf, c.line);
    screen::places_fix(buf, c, n, d, split, lines);
    if (split >= 0 || lines == 0 || c.line < 0) {
        for (PositionRec& p : world().positions)
            if (p.in_use && p.cursor.buf == &buf) line_cursor_fix(p.cursor, c, n, d, split, lines);
        return;
    }
    auto shift = [&](LineNo& line) {
        if (lines > 0 && line >= c.line) line += lines;
        else if (lines < 0 && line > c.line) line = std::max<LineNo>(c.line, line + lines);
    };
    for (PositionRec& p : world().positions) {
        if (!p.in_use) continue;
        BufferRec* b = buffer_at(p.buffer);
        if (!b || &b->text != &buf) continue;
        if (p.cursor.buf == &buf) line_cursor_fix(p.cursor, c, n, d, split, lines);
        shift(p.line);
    }
    BufferRec* lb = buffer_at(g_lb.buffer);
    if (g_lb.loaded && lb && &lb->text == &buf) {
        // The line being edited was itself deleted: its buffer goes.
        if (lines < 0 && g_lb.line == c.line) g_lb = LineBuffer{};
        else shift(g_lb.line);
    }
}

} // namespace

void settle_views(BufferRec& b) {
    const LineNo last = std::max<LineNo>(buffer_lines(b), 0);
    for (PositionRec& p : world().positions) {
        if (!p.in_use || buffer_at(p.buffer) != &b) continue;
        if (p.line > last) p.line = last;
        if (p.line <= 0) p.row = -1;
        else if (p.row > p.line - 1) p.row = static_cast<int16_t>(p.line - 1);
    }
}

void install_fix_positions() {
    engine_set_fix_positions(fix_positions, nullptr);
    screen::places_track(true);
    // Mark ends are position records too: their columns follow edits
    // inside a line, and the marks' built-ins come with them.
    install_marks();
}

// ---- Typing ----

namespace {

// The display length used by word wrap: trailing blanks and tabs left out
// for a text buffer.
int32_t wrap_length(const BufRec& b, std::string_view text) {
    if (b.rec_len == 0) {
        size_t e = text.size();
        while (e > 0 && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
        text = text.substr(0, e);
    }
    return display_len(b, text);
}

bool blank(char ch) { return ch == ' ' || ch == '\t'; }

// Word wrap after a character was typed at text position p; the line
// buffer holds the line. Returns true when the cursor was placed.
bool word_wrap(const Ctx& x, int32_t p) {
    BufferRec& b = *x.b;
    std::string& text = line_text();
    // The widest right margin (254, the default) sets no limit while
    // typing: lines have any length, and a line typed past column 253 is
    // never cut in two.
    const int32_t R = b.text.margin_right;
    if (R >= 254) return false;
    if (wrap_length(b.text, text) <= R) return false;
    const int32_t L = b.text.margin_left;
    const bool record = b.text.rec_len != 0;
    const int32_t len = static_cast<int32_t>(text.size());
    const bool has_tabs = text.find('\t') != std::string::npos;
    int32_t K0 = has_tabs || text::utf8_on() ? convert(b.text, text, 'P', R + 1) - 1 : R;
    K0 = std::clamp<int32_t>(K0, 0, len);
    int32_t K = K0;
    if (!record) {
        while (K < len && blank(text[static_cast<size_t>(K)])) ++K;
        while (K > L && K > 0 && !blank(text[static_cast<size_t>(K - 1)])) --K;
        if (K <= L) K = K0;
    }
    const std::string tail = text.substr(static_cast<size_t>(K));
    const std::string indent = indentation(b, L);
    std::string fresh = indent + tail;
    bool appended = false;
    if (!record) {
        if (b.word_wrap_style & 5)
            while (!fresh.empty() && fresh.back() == ' ') fresh.pop_back();
        if (fresh.empty() || !blank(fresh.back())) {
            fresh += ' ';
            appended = true;
        }
    }
    text.resize(static_cast<size_t>(K));
    if (int16_t rc = flush_line(); rc != 0) return report_error(rc), true;

    LineCursor c;
    screen::seek_line(b.text, x.v->line, &c);
    bool joined = false;
    LineCursor next = c;
    if (edit_state().insert_mode() && line_next(next) == 0) {
        std::string nt;
        const uint8_t* t;
        int32_t nl;
        if (line_get(next, &t, &nl) == 0) nt.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(nl));
        std::string middle, trailing;
        bool has_text = false;
        if (!record) {
            const size_t f = nt.find_first_not_of(" \t");
            if (f != std::string::npos) {
                const size_t l = nt.find_last_not_of(" \t");
                middle = nt.substr(f, l - f + 1);
                trailing = nt.substr(l + 1);
                has_text = true;
            }
        } else {
            std::string body = nt;
            if (!body.empty() && uint8_t(body.back()) == b.text.newline2) {
                body.pop_back();
                if (!body.empty() && uint8_t(body.back()) == b.text.newline1) body.pop_back();
            }
            has_text = !body.empty();
            size_t f = 0;
            while (f < nt.size() && f + 1 < size_t(L) && nt[f] == ' ') ++f;
            middle = nt.substr(f);
        }
        if (has_text) {
            const std::string joined_text = fresh + middle;
            if (joined_text.size() + trailing.size() < 254 && display_len(b.text, joined_text) <= R) {
                const std::string all = joined_text + trailing;
                line_replace_bytes(reinterpret_cast<const uint8_t*>(all.data()), int32_t(all.size()), next);
                joined = true;
            }
        }
    }
    if (!joined) {
        if (appended) fresh.pop_back();
        line_insert_bytes(reinterpret_cast<const uint8_t*>(fresh.data()), int32_t(fresh.size()), c);
    }
    mark_redraw(kRedrawBufferWindows | kRedrawWindowText);
    if (p < K) return false;
    // The cursor follows the typed character to the next line.
    const int32_t q = p + static_cast<int32_t>(indent.size()) - K;
    x.v->line += 1;
    scroll_after_lines(x, 1);
    if (q <= 0) {
        set_column(x, 0);
        return true;
    }
    const std::string nl = cursor_line(x);
    set_column(x, column_after(b.text, nl, q) - 1);
    return true;
}

} // namespace

size_t max_line_length(const BufRec& b) {
    // A record holds 255 bytes; a text line any number.
    if (b.rec_len) return LINE_TEXT_MAX;
    return 0x7FFFFF00u;
}

namespace {

// Beyond a long line's text the gap up to column col is filled first; the
// text position at the column.
int16_t long_fill_to(const Ctx& x, LongLine& l, int64_t col, int64_t* pos) {
    int16_t rc = 0;
    if (l.beyond(col)) {
        const int64_t t = l.convert('T', col + 1);  // the text's end + 1 + the gap
        int64_t from = col - (t - l.size() - 1) + 1;
        // A piece of the gap at a time (tabs only where the columns are
        // those of the tab stops' arithmetic).
        while (from < col + 1) {
            const int64_t to = std::min<int64_t>(col + 1, from + (1 << 20));
            const std::string gap = to < 0x7FFFFF00 ? fill_columns(*x.b, static_cast<int32_t>(from), static_cast<int32_t>(to))
                                                    : std::string(static_cast<size_t>(to - from), ' ');
            if ((rc = l.splice(l.size() + 1, 0, gap)) != 0) return rc;
            from = to;
        }
    }
    *pos = l.split_tab_at(col, &rc);
    return rc;
}

// Typing into a long line: the character goes in at its byte, or in
// replace mode takes the place of the one character there.
int16_t type_long(const Ctx& x, LongLine& l, std::string_view ch) {
    int64_t p = 0;
    if (int16_t rc = long_fill_to(x, l, x.v->column, &p); rc != 0) return rc;
    const int64_t remove = edit_state().insert_mode() || p > l.size() ? 0 : l.unit_at(p).len;
    if (int16_t rc = l.splice(p, remove, ch); rc != 0) return rc;
    set_column(x, l.column_after(p) - 1);
    return 0;
}

// A paste into a long line: its first line goes in at the cursor, the
// others follow as new lines, the last one joined to the rest of the line.
int16_t paste_long(const Ctx& x, LongLine& l, const std::vector<std::string_view>& lines) {
    int64_t p = 0;
    if (int16_t rc = long_fill_to(x, l, x.v->column, &p); rc != 0) return rc;
    if (int16_t rc = l.splice(p, 0, lines.front()); rc != 0) return rc;
    const int64_t end = p + static_cast<int64_t>(lines.front().size());
    if (lines.size() == 1) {
        set_column(x, l.convert('I', end) - 1);
        return 0;
    }
    if (int16_t rc = long_break_line(x, l, end); rc != 0) return rc;
    BufRec& bt = x.b->text;
    LineCursor c;
    if (int16_t rc = screen::seek_line(bt, x.v->line, &c); rc != 0) return rc;
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        if (int16_t rc = line_insert_bytes(bytes_of(lines[i]), static_cast<int32_t>(lines[i].size()), c); rc != 0)
            return rc;
    const LineNo moved = static_cast<LineNo>(lines.size() - 1);
    if (int16_t rc = screen::seek_line(bt, x.v->line + moved, &c); rc != 0) return rc;
    const std::string_view last = lines.back();
    if (int16_t rc = line_splice(c, 0, 0, bytes_of(last), static_cast<int32_t>(last.size())); rc != 0) return rc;
    x.v->line += moved;
    scroll_after_lines(x, moved);
    if (LongLine* now = long_line(x)) set_column(x, now->convert('I', static_cast<int64_t>(last.size()) + 1) - 1);
    else set_column(x, convert(bt, cursor_line(x), 'I', static_cast<int32_t>(last.size()) + 1) - 1);
    return 0;
}

} // namespace

void type_char(uint8_t ch) { type_text(std::string_view(reinterpret_cast<const char*>(&ch), 1)); }

void type_text(std::string_view ch) {
    if (ch.empty()) return;
    CommandLine& cmd = status().command;
    if (cmd.cursor_on) {
        command_type(ch);
        return;
    }
    Ctx x;
    if (!Ctx::get(&x) || x.v->line < 1) return;
    if (LongLine* l = long_line(x)) {
        if (int16_t rc = type_long(x, *l, ch); rc != 0) report_error(rc);
        return;
    }
    if (x.v->column > long_edit_bytes()) {
        // Far beyond a short line's end: the gap would make it a long line,
        // so it is filled in the line storage a piece at a time.
        if (int16_t rc = flush_line(); rc != 0) {
            report_error(rc);
            return;
        }
        LongLine* l = long_line(x, true);
        const int16_t rc = l ? type_long(x, *l, ch) : MSG_INVALID_POINT;
        if (rc != 0) report_error(rc);
        return;
    }
    if (int16_t rc = load_line(x); rc != 0) {
        report_error(rc);
        return;
    }
    BufRec& bt = x.b->text;
    std::string& text = line_text();
    const int32_t col = static_cast<int32_t>(x.v->column);  // at most long_edit_bytes() here
    int32_t len_cols = display_len(bt, text);
    if (col >= len_cols) {
        // Beyond the text: the gap up to the cursor is filled first.
        text += fill_columns(*x.b, len_cols + 1, col + 1);
    }
    const int32_t p = split_tab_at(bt, text, col);
    bool truncated = false;
    if (edit_state().insert_mode() || p > static_cast<int32_t>(text.size())) {
        text.insert(static_cast<size_t>(p - 1), ch);
        if (text.size() > max_line_length(bt)) {
            // The line keeps what fits, never half a character.
            text.resize(text::fit_units(bytes_of(text), text.size(), max_line_length(bt)));
            truncated = true;
        }
    } else {
        // Replace mode: the typed character takes the place of one whole
        // character, its marks included.
        text.replace(static_cast<size_t>(p - 1), static_cast<size_t>(unit_length_at(text, p)), ch);
        if (text.size() > max_line_length(bt)) {
            text.resize(text::fit_units(bytes_of(text), text.size(), max_line_length(bt)));
            truncated = true;
        }
    }
    set_edited(x);
    if (truncated) report_error(MSG_LINES_TRUNCATED);
    // A line longer than the widest margin (a long line from a file) is
    // typed into where it stands: word wrap leaves it alone.
    if ((x.b->word_wrap_style & 2) && len_cols <= 254 && word_wrap(x, p)) return;
    set_column(x, column_after(bt, cursor_line(x), p) - 1);
}

// ---- Paste ----

namespace {

// The lines of a paste: CR, LF and CR LF each end one.
std::vector<std::string_view> paste_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

} // namespace

void paste_text(std::string_view text) {
    const std::vector<std::string_view> lines = paste_lines(text);
    CommandLine& cmd = status().command;
    if (cmd.cursor_on) {
        // The command line is one line: it takes the first line alone.
        const std::string_view first = lines.front();
        for (size_t i = 0; i < first.size();) {
            const text::Unit u = text::unit_at(bytes_of(first), first.size(), i);
            // Tabs and other control bytes go in as they are.
            command_type(first.substr(i, static_cast<size_t>(u.len)));
            i += static_cast<size_t>(u.len);
        }
        return;
    }
    Ctx x;
    if (!Ctx::get(&x) || x.v->line < 1) return;
    // Far beyond a short line's end the gap would make it long.
    const bool far = x.v->column > long_edit_bytes();
    if (far)
        if (int16_t rc = flush_line(); rc != 0) {
            report_error(rc);
            return;
        }
    if (LongLine* l = long_line(x, far)) {
        WholeOrNothing whole;
        int16_t rc = whole.begin(*x.b, nullptr);
        if (rc == 0) rc = paste_long(x, *l, lines);
        rc = whole.end(rc);
        mark_redraw(kRedrawBufferWindows | kRedrawWindowText | kRedrawTitle);
        if (rc != 0) report_error(rc);
        return;
    }
    // A paste of several lines goes in whole or not at all: the line as
    // edited so far is written back first, so that taking the paste back
    // keeps it.
    WholeOrNothing whole;
    if (lines.size() > 1) {
        int16_t rc = flush_line();
        if (rc == 0) rc = whole.begin(*x.b, nullptr);
        if (rc != 0) {
            report_error(rc);
            return;
        }
    }
    if (int16_t rc = load_line(x); rc != 0) {
        report_error(whole.end(rc));
        return;
    }
    BufRec& bt = x.b->text;
    std::string& line = line_text();
    const int32_t col = static_cast<int32_t>(x.v->column);  // at most long_edit_bytes() here
    const int32_t len_cols = display_len(bt, line);
    if (col >= len_cols) line += fill_columns(*x.b, len_cols + 1, col + 1);
    const int32_t p = split_tab_at(bt, line, col);
    const std::string after = line.substr(static_cast<size_t>(p - 1));
    line.resize(static_cast<size_t>(p - 1));
    line.append(lines.front());
    if (lines.size() == 1) {
        const int32_t end = static_cast<int32_t>(line.size());
        line += after;
        const bool cut = line.size() > max_line_length(bt);
        if (cut) line.resize(text::fit_units(bytes_of(line), line.size(), max_line_length(bt)));
        set_edited(x);
        if (cut) report_error(MSG_LINES_TRUNCATED);
        set_column(x, convert(bt, line, 'I', end + 1) - 1);
        mark_redraw(kRedrawBufferWindows);
        return;
    }
    // Several lines: the cursor line keeps its head and the first line of
    // the paste; the others follow as new lines, the last one joined to the
    // rest of the cursor line.
    set_edited(x);
    if (int16_t rc = flush_line(); rc != 0) {
        report_error(whole.end(rc));
        return;
    }
    LineCursor c;
    if (int16_t rc = screen::seek_line(bt, x.v->line, &c); rc != 0) {
        report_error(whole.end(rc));
        return;
    }
    std::string last;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view piece = lines[i];
        if (i + 1 == lines.size()) {
            last.assign(piece);
            last += after;
            piece = last;
        }
        if (int16_t rc = line_insert_bytes(bytes_of(piece), static_cast<int32_t>(piece.size()), c); rc != 0) {
            report_error(whole.end(rc));
            return;
        }
    }
    whole.end(0);
    const LineNo moved = static_cast<LineNo>(lines.size() - 1);
    x.v->line += moved;
    scroll_after_lines(x, moved);
    const std::string now = cursor_line(x);
    const int32_t end = static_cast<int32_t>(lines.back().size());
    set_column(x, convert(bt, now, 'I', std::min<int32_t>(end, static_cast<int32_t>(now.size())) + 1) - 1);
    mark_redraw(kRedrawBufferWindows | kRedrawWindowText);
}

} // namespace torve::edit
