// The motion and editing built-ins as the macro machine calls them, and the
// installation of the editing layer's hooks.
#include <algorithm>
#include <string>

#include "editor/edit/cmdline.h"
#include "editor/edit/editing.h"
#include "editor/edit/editing_impl.h"
#include "editor/edit/long_line.h"
#include "editor/edit/whole.h"
#include "editor/edit/keyboard.h"
#include "editor/edit/write_file.h"
#include "editor/screen/line_places.h"
#include "engine/undo.h"
#include "editor/interp/opcodes.h"
#include "editor/interp/vm.h"
#include "editor/names/editor_machine.h"
#include "editor/screen/redraw.h"
#include "editor/screen/screen.h"
#include "lib/messages/messages.h"
#include "lib/report/report.h"
#include "lib/keys/keys.h"
#ifdef TORVE_HAVE_SEARCH
#endif

namespace torve::edit {

using namespace torve::screen;

namespace {

std::string arg_text(BuiltinCall& c, unsigned p) { return std::string(pstr_view(c.arg(p))); }

// A decimal number argument of at most max_digits digits, with an optional
// sign and blanks around it.
int16_t decimal_arg(BuiltinCall& c, unsigned p, size_t max_digits, int64_t* out) {
    std::string s = arg_text(c, p);
    size_t i = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    if (i == std::string::npos) return MSG_INVALID_NUMBER_ARG;
    s = s.substr(i, e - i + 1);
    bool neg = false;
    size_t k = 0;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        k = 1;
    }
    if (k >= s.size() || s.size() - k > max_digits) return MSG_INVALID_NUMBER_ARG;
    int64_t v = 0;
    for (; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9') return MSG_INVALID_NUMBER_ARG;
        v = v * 10 + (s[k] - '0');
    }
    *out = neg ? -v : v;
    return 0;
}

// A 64-bit decimal argument (a buffer position of any size).
int16_t pos_arg(BuiltinCall& c, unsigned p, int64_t dflt, int64_t* out) {
    if (!c.given(p)) {
        *out = dflt;
        return 0;
    }
    return decimal_arg(c, p, 18, out);
}

// A 32-bit decimal argument (blanks around it allowed).
int16_t long_arg(BuiltinCall& c, unsigned p, int32_t dflt, int32_t* out) {
    if (!c.given(p)) {
        *out = dflt;
        return 0;
    }
    int64_t v;
    if (int16_t rc = decimal_arg(c, p, 10, &v); rc != 0) return rc;
    if (v < INT32_MIN || v > INT32_MAX) return MSG_INVALID_NUMBER_ARG;
    *out = static_cast<int32_t>(v);
    return 0;
}

// A quiet return code: Top and Bottom of file are answers, not errors.
int16_t quiet_rc(int16_t rc) {
    vm_set_rc(rc);
    return VM_RC_SET;
}

char letter_arg(BuiltinCall& c, unsigned p, char dflt) {
    const std::string s = arg_text(c, p);
    if (!c.given(p) || s.empty()) return dflt;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
}

// Moves the cursor to another line of its buffer.
void move_to_line(const Ctx& x, LineNo target) {
    const LineNo old = x.v->line;
    if (target != old) flush_line();
    x.v->line = target;
    scroll_after_lines(x, target - old);
    // The screen column stays, except that the cursor never rests inside
    // a wide character: it goes to the character's first column.
    if (target != old && text::utf8_on() && x.v->column > 0) {
        if (LongLine* l = long_line(x)) {
            const int64_t p = l->convert('T', x.v->column + 1);
            if (p < 0 && l->bytes(-p, 1) != "\t") set_column(x, l->convert('I', -p) - 1);
            return;
        }
        const std::string t = cursor_line(x);
        const int64_t p = convert64(x.b->text, t, 'T', x.v->column + 1);
        if (p < 0 && t[static_cast<size_t>(-p - 1)] != '\t') set_column(x, convert(x.b->text, t, 'I', -p) - 1);
    }
}

LineNo last_line(const Ctx& x) { return std::max<LineNo>(buffer_lines(*x.b), 0); }

// ---- Motion ----

// The line test of a move with a stop column n.
bool passes_stop(const BufRec& b, std::string_view text, int32_t n) {
    if (n > 0) return display_len(b, text) >= n;
    const std::string piece = expand_piece(b, text, 1, -n, 'E');
    return piece.find_first_not_of(' ') != std::string::npos;
}

// Walks from the cursor line until a line passes the stop test, for at
// most `count` steps; the line reached and -2024/-2025 at the ends.
int16_t walk_to_stop(const Ctx& x, int dir, int32_t count, int32_t stop, LineNo* line) {
    LineCursor lc;
    if (int16_t rc = screen::seek_line(x.b->text, x.v->line, &lc); rc != 0) return rc;
    std::string text = cursor_line(x);
    *line = x.v->line;
    for (int32_t k = 0; k < count; ++k) {
        if (passes_stop(x.b->text, text, stop)) return 0;
        if (int16_t rc = dir > 0 ? line_next(lc) : line_prev(lc); rc != 0) return rc;
        *line += dir;
        const uint8_t* t;
        int32_t len;
        if (lc.block < 0 || *line == 0) {
            text.clear();
        } else {
            if (int16_t rc = line_get(lc, &t, &len); rc != 0) return rc;
            text.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(len));
        }
    }
    return 0;
}

int16_t vertical(BuiltinCall& c, int dir) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    int32_t count, stop = 0;
    if (int16_t rc = long_arg(c, 1, 1, &count); rc != 0) return rc;
    if (c.given(2))
        if (int16_t rc = long_arg(c, 2, 0, &stop); rc != 0) return rc;
    if (count < 0) {
        dir = -dir;
        count = count == INT32_MIN ? INT32_MAX : -count;
    }
    const LineNo last = last_line(x);
    LineNo line = x.v->line;
    int16_t rc = 0;
    if (stop != 0) {
        rc = walk_to_stop(x, dir, count, stop, &line);
        if (rc != 0 && rc != MSG_BOTTOM_OF_FILE && rc != MSG_TOP_OF_FILE) return rc;
    } else if (dir > 0) {
        if (static_cast<int64_t>(line) + count > last) rc = MSG_BOTTOM_OF_FILE;
        line = static_cast<LineNo>(std::min<int64_t>(static_cast<int64_t>(line) + count, last));
    } else {
        if (static_cast<int64_t>(line) - count < 0) rc = MSG_TOP_OF_FILE;
        line = static_cast<LineNo>(std::max<int64_t>(static_cast<int64_t>(line) - count, 0));
    }
    move_to_line(x, line);
    return rc ? quiet_rc(rc) : 0;
}

int16_t b_up(BuiltinCall& c) { return vertical(c, -1); }
int16_t b_down(BuiltinCall& c) { return vertical(c, 1); }

int16_t b_page_down(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    const int32_t h = x.w->height();
    const int32_t k = std::max(1, h - 1);
    const LineNo last = last_line(x);
    if (x.v->line >= last) return quiet_rc(MSG_BOTTOM_OF_FILE);
    flush_line();
    int16_t rc = 0;
    if (x.v->line + k <= last) {
        x.v->line += k;
    } else {
        const int32_t moved = static_cast<int32_t>(last - x.v->line);  // less than k
        x.v->line = last;
        x.v->row = static_cast<int16_t>(std::min(x.v->row + moved, h - 1));
        rc = MSG_BOTTOM_OF_FILE;
    }
    if (x.v->row > x.v->line - 1) x.v->row = static_cast<int16_t>(x.v->line - 1);
    if (x.v->row < 0) x.v->row = 0;
    mark_redraw(kRedrawWindowText | kRedrawLineField | kRedrawCursor);
    return rc ? quiet_rc(rc) : 0;
}

int16_t b_page_up(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    const int32_t k = std::max(1, x.w->height() - 1);
    if (x.v->line <= 1) {
        if (x.v->line == 1) {
            x.v->row = 0;
            mark_redraw(kRedrawWindowText | kRedrawCursor);
        }
        return quiet_rc(MSG_TOP_OF_FILE);
    }
    flush_line();
    int16_t rc = 0;
    if (x.v->line - k >= 1) {
        x.v->line -= k;
        if (x.v->row > x.v->line - 1) x.v->row = static_cast<int16_t>(x.v->line - 1);
    } else {
        const bool empty = last_line(x) < 1;
        x.v->line = empty ? 0 : 1;
        x.v->row = empty ? -1 : 0;
        rc = MSG_TOP_OF_FILE;
    }
    mark_redraw(kRedrawWindowText | kRedrawLineField | kRedrawCursor);
    return rc ? quiet_rc(rc) : 0;
}

int16_t b_top(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    flush_line();
    x.v->line = 0;
    x.v->row = -1;
    set_column(x, 0);
    mark_redraw(kRedrawWindowText | kRedrawLineField | kRedrawCursor);
    return 0;
}

int16_t b_bottom(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    flush_line();
    const int32_t h = x.w->height(), m = edit_state().scroll_margin;
    const int32_t t = std::max(h - m - 1, h / 2);
    // Counting the lines of a large file not read yet can take long: a
    // break stops it and the cursor stays.
    LineNo last;
    {
        BreakableRead reading;
        last = last_line(x);
        if (reading.stopped()) return MSG_BREAK_PRESSED;
    }
    x.v->line = last;
    int32_t row = edit_state().scroll_letter == 'C' ? h / 2 : t;
    row = static_cast<int32_t>(std::min<LineNo>(row, x.v->line - 1));
    x.v->row = static_cast<int16_t>(x.v->line <= 0 ? -1 : std::max(0, row));
    if (LongLine* l = long_line(x)) set_column(x, l->display_len());
    else set_column(x, display_len(x.b->text, cursor_line(x)));
    mark_redraw(kRedrawWindowText | kRedrawLineField | kRedrawCursor);
    return 0;
}

int16_t b_left(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x) || x.v->column == 0) return 0;
    if (LongLine* l = long_line(x)) {
        // Past the text (its end column and more): one column back.
        const int64_t col = x.v->column;
        const int64_t t = l->convert('T', col + 1);
        if (t > l->size() + 1) {
            set_column(x, col - 1);
            return 0;
        }
        const int64_t p = t < 0 ? -t : t - 1;
        set_column(x, p >= 1 ? l->convert('I', p) - 1 : 0);
        return 0;
    }
    const std::string text = cursor_line(x);
    const int64_t col = x.v->column;
    const BufRec& bt = x.b->text;
    if (col > display_len(bt, text)) {
        set_column(x, col - 1);
        return 0;
    }
    const int32_t t = convert(bt, text, 'T', static_cast<int32_t>(col + 1));
    const int32_t p = t < 0 ? -t : t - 1;
    set_column(x, p >= 1 ? convert(bt, text, 'I', p) - 1 : 0);
    return 0;
}

int16_t b_right(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x) || x.v->column >= kColumnLimit) return 0;
    if (LongLine* l = long_line(x)) {
        const int64_t p = l->convert('P', x.v->column + 1);
        set_column(x, p > l->size() ? x.v->column + 1 : l->column_after(p) - 1);
        return 0;
    }
    const std::string text = cursor_line(x);
    const int64_t col = x.v->column;
    const BufRec& bt = x.b->text;
    if (col >= display_len(bt, text)) {
        set_column(x, col + 1);
        return 0;
    }
    set_column(x, column_after(bt, text, convert(bt, text, 'P', static_cast<int32_t>(col + 1))) - 1);
    return 0;
}

int16_t b_begin_line(BuiltinCall&) {
    Ctx x;
    if (Ctx::get(&x)) set_column(x, 0);
    return 0;
}

int16_t b_end_line(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    if (LongLine* l = long_line(x)) set_column(x, l->display_len());
    else set_column(x, display_len(x.b->text, cursor_line(x)));
    return 0;
}

int16_t b_tab(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    for (int i = 0; i < TAB_STOP_COUNT && x.b->text.tabs[i] != 255; ++i)
        if (x.b->text.tabs[i] > x.v->column + 1) {
            set_column(x, x.b->text.tabs[i] - 1);
            break;
        }
    return 0;
}

int16_t b_backtab(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x) || x.b->text.tabs[0] == 255) return 0;
    int32_t stop = x.b->text.tabs[0];
    for (int i = 0; i < TAB_STOP_COUNT && x.b->text.tabs[i] != 255; ++i)
        if (x.b->text.tabs[i] < x.v->column + 1) stop = x.b->text.tabs[i];
    set_column(x, stop - 1);
    return 0;
}

int16_t b_set_scroll_pos(BuiltinCall& c) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    int64_t edge;
    int32_t row;
    if (int16_t rc = pos_arg(c, 1, 0, &edge); rc != 0) return rc;
    if (int16_t rc = c.int_arg(2, 0, &row); rc != 0) return rc;
    PositionRec& v = *x.v;
    const int32_t w = x.w->width(), h = x.w->height();
    v.left_edge = std::clamp<int64_t>(edge, 0, kColumnLimit);
    row = std::clamp(row, 0, std::max(0, h - 1));
    if (v.column < v.left_edge) v.column = v.left_edge;
    else if (v.column > v.left_edge + w - 1) v.column = std::min<int64_t>(kColumnLimit, v.left_edge + w - 1);
    if (v.line <= 0) row = -1;
    else row = static_cast<int32_t>(std::min<LineNo>(row, v.line - 1));
    v.row = static_cast<int16_t>(row);
    mark_redraw(kRedrawWindowText | kRedrawColumnField | kRedrawCursor);
    return 0;
}

int16_t b_scroll_style(BuiltinCall& c) {
    EditState& s = edit_state();
    const std::string t = arg_text(c, 1);
    const size_t f = t.find_first_not_of(' ');
    if (c.given(1) && f != std::string::npos) {
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(t[f])));
        if (letter != 'C' && letter != 'S') return MSG_INVALID_OPTION;
        int32_t margin = 0;
        std::string rest = t.substr(f + 1);
        if (rest.find_first_not_of(' ') != std::string::npos) {
            size_t i = rest.find_first_not_of(' '), e = rest.find_last_not_of(' ');
            rest = rest.substr(i, e - i + 1);
            size_t k = rest[0] == '-' || rest[0] == '+' ? 1 : 0;
            if (k >= rest.size() || rest.size() > 7) return MSG_INVALID_NUMBER_ARG;
            for (size_t j = k; j < rest.size(); ++j)
                if (rest[j] < '0' || rest[j] > '9') return MSG_INVALID_NUMBER_ARG;
            margin = std::stoi(rest);
        }
        s.scroll_letter = letter;
        s.scroll_margin = std::max(0, margin);
    }
    c.set_result(std::string(1, s.scroll_letter) + " " + std::to_string(s.scroll_margin));
    return 0;
}

int16_t cursor_at_line(const Ctx& x, LineCursor* out) {
    return screen::seek_line(x.b->text, x.v->line, out);
}

int16_t b_point(BuiltinCall& c) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    const char mode = letter_arg(c, 1, 'P');
    if (mode != 'P' && mode != 'L') return MSG_INVALID_ARGUMENT;
    if (mode == 'L') {
        c.set_result_int(x.v->line);
        return 0;
    }
    if (int16_t rc = flush_line(); rc != 0) return rc;
    LineCursor lc;
    if (int16_t rc = cursor_at_line(x, &lc); rc != 0) return rc;
    ::FilePos pos;
    int32_t count;
    if (int16_t rc = point_of(lc, &pos, &count); rc != 0) return rc;
    std::string r = std::to_string(pos);
    if (count != 0) r += " " + std::to_string(count);
    c.set_result(r);
    return 0;
}

int16_t b_goto_point(BuiltinCall& c) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    int64_t pos;
    int32_t count;
    if (int16_t rc = pos_arg(c, 1, 0, &pos); rc != 0) return rc;
    if (int16_t rc = long_arg(c, 2, 0, &count); rc != 0) return rc;
    if (int16_t rc = flush_line(); rc != 0) return rc;
    LineCursor lc;
    line_top(lc, x.b->text);
    // A break stops the count of the lines before a far position; the
    // cursor stays.
    BreakableRead reading;
    if (int16_t rc = goto_point(lc, pos, count); rc != 0) return rc;
    // Only the place `point` gives for a line leads to it.
    ::FilePos at;
    int32_t zero;
    if (int16_t rc = point_of(lc, &at, &zero); rc != 0) return rc;
    if (at != pos || (c.given(2) && zero != count)) return MSG_INVALID_POINT;
    if (int16_t rc = line_number(lc); rc != 0) return rc;
    move_to_line(x, lc.line);
    return 0;
}

// ---- Editing ----

int16_t b_delete_char(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x) || x.v->line < 1) return 0;
    if (LongLine* l = long_line(x)) {
        if (l->beyond(x.v->column)) return 0;
        int16_t rc = 0;
        const int64_t p = l->split_tab_at(x.v->column, &rc);
        if (rc != 0) return rc;
        // A character goes whole, with its marks.
        if (int16_t r = l->splice(p, std::max<int64_t>(1, l->unit_at(p).len), ""); r != 0) return r;
        set_column(x, l->convert('I', p) - 1);
        return 0;
    }
    const BufRec& bt = x.b->text;
    if (x.v->column >= display_len(bt, cursor_line(x))) return 0;
    if (int16_t rc = load_line(x); rc != 0) return rc;
    std::string& text = line_text();
    const int32_t p = split_tab_at(bt, text, static_cast<int32_t>(x.v->column));  // inside the text
    // A character goes whole, with its marks.
    text.erase(static_cast<size_t>(p - 1), static_cast<size_t>(std::max(1, unit_length_at(text, p))));
    set_edited(x);
    // The cursor stays on the first column of what it was on.
    set_column(x, convert(bt, text, 'I', p) - 1);
    return 0;
}

int16_t b_rubout(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x) || x.v->line < 1 || x.v->column == 0) return 0;
    if (LongLine* l = long_line(x)) {
        const int64_t col = x.v->column;
        if (l->beyond(col - 1)) {
            set_column(x, col - 1);
            return 0;
        }
        int16_t rc = 0;
        const int64_t p = l->split_tab_at(col, &rc);
        if (rc != 0) return rc;
        const int64_t before = l->unit_before(p);
        if (before < 1) return 0;
        const int64_t new_col = l->convert('I', before) - 1;
        if (int16_t r = l->splice(before, p - before, ""); r != 0) return r;
        set_column(x, new_col);
        return 0;
    }
    const BufRec& bt = x.b->text;
    const int64_t col = x.v->column;
    if (col > display_len(bt, cursor_line(x))) {
        set_column(x, col - 1);
        return 0;
    }
    if (int16_t rc = load_line(x); rc != 0) return rc;
    std::string& text = line_text();
    const int32_t p = split_tab_at(bt, text, static_cast<int32_t>(col));  // inside the text
    const int32_t before = unit_before_at(text, p);
    if (before < 1) return 0;
    const int32_t new_col = convert(bt, text, 'I', before) - 1;
    text.erase(static_cast<size_t>(before - 1), static_cast<size_t>(p - before));
    set_edited(x);
    set_column(x, new_col);
    return 0;
}

int16_t b_insert_line(BuiltinCall& c) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    const std::string text = arg_text(c, 1);
    if (int16_t rc = flush_line(); rc != 0) return rc;
    LineCursor lc;
    if (int16_t rc = cursor_at_line(x, &lc); rc != 0) return rc;
    if (int16_t rc = line_insert_bytes(reinterpret_cast<const uint8_t*>(text.data()),
                                       static_cast<int32_t>(text.size()), lc);
        rc != 0)
        return rc;
    x.v->line += 1;
    scroll_after_lines(x, 1);
    set_column(x, static_cast<int32_t>(text.size()));
    mark_redraw(kRedrawBufferWindows | kRedrawWindowText);
    return 0;
}

int16_t b_delete_line(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x) || x.v->line < 1) return 0;
    discard_cursor_line(x);
    LineCursor lc;
    if (int16_t rc = cursor_at_line(x, &lc); rc != 0) return rc;
    const LineNo was = x.v->line;
    const int16_t rc = line_delete(lc);
    if (rc != 0 && rc != MSG_BOTTOM_OF_FILE) return rc;
    settle_views(*x.b);
    if (rc == MSG_BOTTOM_OF_FILE) {
        x.v->line = std::min(was - 1, last_line(x));
        x.v->row = static_cast<int16_t>(x.v->line <= 0 ? -1 : std::max(0, x.v->row - 1));
    }
    mark_redraw(kRedrawBufferWindows | kRedrawWindowText | kRedrawLineField | kRedrawCursor | kRedrawTitle);
    return rc ? quiet_rc(rc) : 0;
}

// Enter: the text from the cursor on becomes a new line after the cursor
// line (a tab the cursor is inside is first split into blanks); both keep
// the line's end. The cursor goes to the start of the new line. On line 0
// an empty first line is made.
int16_t b_break_line(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    std::string head, tail;
    bool cut = false;
    if (LongLine* l = long_line(x)) {
        int16_t rc = 0;
        const int64_t p = l->beyond(x.v->column) ? l->size() + 1 : l->split_tab_at(x.v->column, &rc);
        if (rc != 0) return rc;
        {
            // Whole or not at all: the text moves a piece at a time.
            WholeOrNothing whole;
            rc = whole.begin(*x.b, nullptr);
            if (rc == 0) rc = long_break_line(x, *l, p);
            rc = whole.end(rc);
        }
        settle_views(*x.b);
        mark_redraw(kRedrawBufferWindows | kRedrawWindowText | kRedrawTitle);
        if (rc != 0) return rc;
        x.v->line += 1;
        scroll_after_lines(x, 1);
        set_column(x, 0);
        return 0;
    }
    if (x.v->line >= 1) {
        if (int16_t rc = load_line(x); rc != 0) return rc;
        std::string& text = line_text();
        const BufRec& bt = x.b->text;
        if (x.v->column < display_len(bt, text)) {
            const std::string was = text;
            const int32_t p = split_tab_at(bt, text, static_cast<int32_t>(x.v->column));  // inside the text
            if (text != was) set_edited(x);
            head = text.substr(0, static_cast<size_t>(p - 1));
            tail = text.substr(static_cast<size_t>(p - 1));
            cut = true;
        }
    }
    if (int16_t rc = flush_line(); rc != 0) return rc;
    LineCursor lc;
    if (int16_t rc = cursor_at_line(x, &lc); rc != 0) return rc;
    // The new line first: should it find no room, the line is as it was
    // (cut first, its tail would be gone).
    if (int16_t rc = line_insert_split(reinterpret_cast<const uint8_t*>(tail.data()),
                                       static_cast<int32_t>(tail.size()), lc);
        rc != 0)
        return rc;
    int16_t rc = 0;
    if (cut) {
        if ((rc = line_prev(lc)) != 0) return rc;
        rc = line_replace_bytes(reinterpret_cast<const uint8_t*>(head.data()), static_cast<int32_t>(head.size()), lc);
        // The line cut short needs no room of its own; a failure that left
        // it whole takes the new line away again.
        const uint8_t* t;
        int32_t len;
        if (rc != 0 && (line_get(lc, &t, &len) != 0 || std::string_view(reinterpret_cast<const char*>(t),
                                                                          static_cast<size_t>(len)) != head)) {
            if (line_next(lc) == 0) line_delete(lc);
            settle_views(*x.b);
            mark_redraw(kRedrawBufferWindows | kRedrawWindowText | kRedrawTitle);
            return rc;
        }
    }
    x.v->line += 1;
    scroll_after_lines(x, 1);
    set_column(x, 0);
    mark_redraw(kRedrawBufferWindows | kRedrawWindowText | kRedrawTitle);
    return rc;
}

// Backspace at a line start (after `up` and `end-line`) and Delete at a
// line end: the next line's text, whole, goes at the end of the cursor
// line, which takes the next line's end. The cursor stays.
int16_t b_join_line(BuiltinCall&) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    if (x.v->line < 1) return quiet_rc(MSG_TOP_OF_FILE);
    if (x.v->line >= last_line(x)) return quiet_rc(MSG_BOTTOM_OF_FILE);
    if (int16_t rc = flush_line(); rc != 0) return rc;
    int64_t len = 0;
    if (line_is_long(x, x.v->line, &len) || line_is_long(x, x.v->line + 1, &len)) {
        // Neither line is gathered: the text moves a piece at a time,
        // whole or not at all.
        WholeOrNothing whole;
        int16_t rc = whole.begin(*x.b, nullptr);
        if (rc == 0) rc = long_join_line(x);
        rc = whole.end(rc);
        settle_views(*x.b);
        mark_redraw(kRedrawBufferWindows | kRedrawWindowText | kRedrawLineField | kRedrawCursor | kRedrawTitle);
        return rc;
    }
    LineCursor lc;
    if (int16_t rc = cursor_at_line(x, &lc); rc != 0) return rc;
    // A failure leaves the two lines as they were, or (a record that found
    // no room) joined: either way the views are settled.
    const int16_t rc = line_join_next(lc);
    settle_views(*x.b);
    mark_redraw(kRedrawBufferWindows | kRedrawWindowText | kRedrawLineField | kRedrawCursor | kRedrawTitle);
    return rc;
}

// The byte length of the cursor line's text, whole however long it is.
int16_t b_line_length(BuiltinCall& c) {
    Ctx x;
    int64_t n = 0;
    if (Ctx::get(&x) && x.v->line >= 1) {
        LineCursor lc;
        // Counted in the line storage when the line buffer does not hold it.
        if (line_buffer_holds(x) || flush_line() != 0 || cursor_at_line(x, &lc) != 0 || ::line_length(lc, &n) != 0)
            n = static_cast<int64_t>(cursor_line(x).size());
    }
    c.set_result(std::to_string(n));
    return 0;
}

// A piece of the cursor line, so that lines longer than a value can be
// read: at most `count` (default and most 255) bytes of its text from byte
// position `pos` (1 = the first); nothing past the end.
int16_t b_line_piece(BuiltinCall& c) {
    int64_t pos;
    int32_t count;
    if (int16_t rc = pos_arg(c, 1, 1, &pos); rc != 0) return rc;
    if (int16_t rc = long_arg(c, 2, PSTR_MAX, &count); rc != 0) return rc;
    if (pos < 1 || count < 0) return MSG_INVALID_ARGUMENT;
    Ctx x;
    if (!Ctx::get(&x) || x.v->line < 1) {
        c.set_result("");
        return 0;
    }
    // Read from the line buffer when it holds the line, else from the line
    // storage, from the place the last read reached: either way without a
    // copy of the whole line, so a macro walking a long line a byte at a
    // time stays linear.
    // A long line is read where its bytes lie, forwards or backwards.
    if (LongLine* l = long_line(x)) {
        c.set_result(l->bytes(pos, std::min<int32_t>(count, PSTR_MAX)));
        return 0;
    }
    const screen::TextHooks& h = screen::text_hooks();
    if (!line_buffer_holds(x) && h.line_piece) {
        static LinePlace place;
        std::string piece;
        bool ended = false;
        const int32_t want = std::min<int32_t>(count, PSTR_MAX);
        if (h.line_piece(*x.b, x.v->line, static_cast<int64_t>(pos) - 1, want, &place, &piece, &ended)) {
            c.set_result(piece);
            return 0;
        }
    }
    if (int16_t rc = load_line(x); rc != 0) return rc;
    const std::string& text = line_text();
    const size_t from = static_cast<size_t>(pos - 1);
    if (from >= text.size()) {
        c.set_result("");
        return 0;
    }
    const size_t n = std::min<size_t>({static_cast<size_t>(count), PSTR_MAX, text.size() - from});
    c.set_result(std::string_view(text).substr(from, n));
    return 0;
}

// `text-col` on the whole cursor line, however long: the byte position of
// a column (default the cursor's), and the column of a byte position.
int16_t b_line_pos(BuiltinCall& c) {
    Ctx x;
    if (!Ctx::get(&x)) {
        c.set_result_int(1);
        return 0;
    }
    int64_t col;
    if (int16_t rc = pos_arg(c, 1, x.v->column + 1, &col); rc != 0) return rc;
    if (LongLine* l = long_line(x)) {
        c.set_result_int(l->convert('P', col));
        return 0;
    }
    const std::string text = x.v->line >= 1 ? cursor_line(x) : std::string();
    c.set_result_int(convert64(x.b->text, text, 'P', col));
    return 0;
}

int16_t b_line_col(BuiltinCall& c) {
    int64_t pos;
    if (int16_t rc = pos_arg(c, 1, 1, &pos); rc != 0) return rc;
    Ctx x;
    if (!Ctx::get(&x)) {
        c.set_result_int(pos);
        return 0;
    }
    if (LongLine* l = long_line(x)) {
        c.set_result_int(l->convert('I', pos));
        return 0;
    }
    const std::string text = x.v->line >= 1 ? cursor_line(x) : std::string();
    c.set_result_int(convert64(x.b->text, text, 'I', pos));
    return 0;
}

// A value holds 255 characters: a longer line gives its first 255 and rc
// -2011 ("Lines truncated").
int16_t b_get_line(BuiltinCall& c) {
    Ctx x;
    std::string text;
    if (Ctx::get(&x)) {
        // A long line is not gathered for the 255 characters a value holds.
        if (LongLine* l = long_line(x)) text = l->bytes(1, PSTR_MAX + 1);
        else text = cursor_line(x);
    }
    const bool cut = text.size() > PSTR_MAX;
    if (int16_t rc = c.set_out_text(1, text.data(), std::min<size_t>(text.size(), PSTR_MAX)); rc != 0) return rc;
    return cut ? quiet_rc(MSG_LINES_TRUNCATED) : 0;
}

int16_t b_replace_line(BuiltinCall& c) {
    Ctx x;
    if (!Ctx::get(&x) || x.v->line < 1) return 0;
    const std::string text = arg_text(c, 1);
    if (int16_t rc = load_line(x); rc != 0) return rc;
    line_text() = text;
    set_edited(x);
    return 0;
}

int16_t b_get_text(BuiltinCall& c) {
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    int32_t count;
    int64_t offset;
    if (int16_t rc = c.int_arg(1, 1, &count); rc != 0) return rc;
    if (int16_t rc = flush_line(); rc != 0) return rc;
    LineCursor lc;
    if (c.given(2)) {
        if (int16_t rc = pos_arg(c, 2, 0, &offset); rc != 0) return rc;
        line_top(lc, x.b->text);
    } else {
        if (int16_t rc = cursor_at_line(x, &lc); rc != 0) return rc;
        ::FilePos pos;
        int32_t zero;
        if (int16_t rc = point_of(lc, &pos, &zero); rc != 0) return rc;
        if (LongLine* l = long_line(x)) {
            offset = pos + std::min<int64_t>(l->convert('P', x.v->column + 1), l->size()) - 1;
        } else {
            const std::string text = cursor_line(x);
            const int64_t p = std::min<int64_t>(convert64(x.b->text, text, 'P', x.v->column + 1),
                                                static_cast<int64_t>(text.size()));
            offset = pos + p - 1;
        }
    }
    VmResult out;
    // A value holds at most 255 characters.
    if (int16_t rc = text_range(out, lc, offset, std::min<int32_t>(count, PSTR_MAX)); rc != 0) return rc;
    c.set_result(out.view());
    return 0;
}

int16_t b_replace_text(BuiltinCall&) { return MSG_ILLEGAL_OPCODE; }

// The tab stops of the current buffer, or the defaults without one.
const BufRec& tab_source() {
    static BufRec defaults = [] {
        BufRec b;
        for (int i = 0; i < TAB_STOP_COUNT; ++i) b.tabs[i] = static_cast<uint8_t>(1 + 8 * i);
        return b;
    }();
    BufferRec* b = current_buffer();
    return b && b->text.in_use ? b->text : defaults;
}

int16_t b_text_col(BuiltinCall& c) {
    const std::string text = arg_text(c, 1);
    int32_t n;
    if (int16_t rc = long_arg(c, 2, 0, &n); rc != 0) return rc;
    const char mode = letter_arg(c, 3, 'L');
    if (mode != 'T' && mode != 'P' && mode != 'I' && mode != 'L') return MSG_INVALID_ARGUMENT;
    c.set_result_int(convert(tab_source(), text, mode, n));
    return 0;
}

int16_t b_expand_tabs(BuiltinCall& c) {
    const std::string text = arg_text(c, 1);
    int32_t start, count;
    if (int16_t rc = long_arg(c, 2, 1, &start); rc != 0) return rc;
    if (int16_t rc = long_arg(c, 3, -1, &count); rc != 0) return rc;
    if (start < 0) return MSG_INVALID_ARGUMENT;
    const char mode = letter_arg(c, 4, 'E');
    if (mode != 'E' && mode != 'S') return MSG_INVALID_ARGUMENT;
    c.set_result(expand_piece(tab_source(), text, start, count, mode));
    return 0;
}

int16_t b_insert_state(BuiltinCall& c) {
    c.set_result_int(edit_state().insert_mode() ? 1 : 0);
    return 0;
}

int16_t b_insert_toggle(BuiltinCall&) {
    status().command.insert_mode = !status().command.insert_mode;
    mark_redraw(kRedrawModeField | kRedrawCursor);
    return 0;
}

// ---- Undo ----

// The view's cursor as a place in the text.
int16_t undo_view_of(const Ctx& x, UndoView* out) {
    LineCursor lc;
    if (int16_t rc = cursor_at_line(x, &lc); rc != 0) return rc;
    if (int16_t rc = point_of(lc, &out->pos, &out->zeros); rc != 0) return rc;
    out->row = x.v->row;
    out->column = x.v->column;
    out->left_edge = x.v->left_edge;
    return 0;
}

// Puts the cursor where an undone step began.
void undo_restore_view(const Ctx& x, const UndoView& u) {
    LineCursor lc;
    line_top(lc, x.b->text);
    if (goto_point(lc, u.pos, u.zeros) == 0 && line_number(lc) == 0) x.v->line = lc.line;
    const int32_t h = std::max<int32_t>(x.w->height(), 1);
    int32_t row = std::clamp<int32_t>(u.row, 0, h - 1);
    row = x.v->line <= 0 ? -1 : static_cast<int32_t>(std::min<LineNo>(row, x.v->line - 1));
    x.v->row = static_cast<int16_t>(row);
    x.v->left_edge = std::clamp<int64_t>(u.left_edge, 0, kColumnLimit);
    set_column(x, u.column);
}

// Closes the undo step of every buffer that records one: the command
// loop's boundary between commands and between runs of typed characters.
// The line being edited is written back first, so that its typing is part
// of the step.
void undo_boundary() {
    Ctx x;
    const bool have = Ctx::get(&x);
    // A buffer without undo keeps its typing in the line buffer, where
    // `undo` can still drop it.
    if (have && x.b->text.undo.steps_limit) flush_line();
    for (BufferRec& b : world().buffers) {
        if (!b.in_use || !b.text.in_use) continue;
        if (!b.text.undo.steps_limit && !b.text.undo.chain) continue;
        UndoView v;
        const bool shown = have && x.b == &b && undo_view_of(x, &v) == 0;
        const int16_t rc = undo_end_command(b.text, shown ? &v : nullptr,
                                            world().count_cursor_motion != 0);
        if (rc) report_error(rc);
    }
}

int16_t b_undo(BuiltinCall& c) {
    const char letter = letter_arg(c, 1, 'U');
    if (letter != 'U' && letter != 'R' && letter != 'S' && letter != 'C') return MSG_INVALID_ARGUMENT;
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    BufRec& bt = x.b->text;
    if (!bt.undo.steps_limit) {
        // Without recorded steps only the line being edited can go back.
        if (letter != 'S') discard_cursor_line(x);
        return 0;
    }
    if (int16_t rc = flush_line(); rc != 0) return rc;
    UndoView v;
    if (int16_t rc = undo_view_of(x, &v); rc != 0) return rc;
    if (letter == 'S') return undo_end_command(bt, &v, world().count_cursor_motion != 0);
    bool restored = false;
    const int16_t rc = undo_step(bt, letter, &v, &restored);
    settle_views(*x.b);
    if (restored) undo_restore_view(x, v);
    mark_redraw(kRedrawEverything);
    return rc;
}

// ---- Properties ----

int16_t prop_get(uint8_t code, PStr* out) {
    std::string v;
    const int16_t rc = property_get(code, &v);
    pstr_set(out, v, PSTR_MAX);
    return rc;
}

int16_t prop_set(uint8_t code, const PStr* value) {
    const std::string text(pstr_view(value));
    BufferRec* b = current_buffer();
    switch (code) {
    case 31: {  // margins
        if (!b) return MSG_INVALID_ARGUMENT;
        return parse_margin_text(text, &b->text.margin_left, &b->text.margin_right, &b->text.margin_para);
    }
    case 32: {  // tabs
        if (!b) return MSG_INVALID_ARGUMENT;
        uint8_t stops[TAB_STOP_COUNT];
        if (int16_t rc = parse_tab_text(text, stops); rc != 0) return rc;
        std::copy(std::begin(stops), std::end(stops), b->text.tabs);
        mark_redraw(kRedrawBufferWindows | kRedrawWindowText);
        return 0;
    }
    case 24:  // cursor-y leaves the line
        if (int16_t rc = flush_line(); rc != 0) return rc;
        break;
    case 25: {  // line: leaves the line, and the window scrolls as the scroll style says
        if (int16_t rc = flush_line(); rc != 0) return rc;
        Ctx x;
        if (!Ctx::get(&x)) break;
        const LineNo before = x.v->line;
        const int16_t row = x.v->row;
        if (int16_t rc = property_set(code, text); rc != 0) return rc;
        if (!Ctx::get(&x)) return 0;
        const LineNo moved = x.v->line - before;
        x.v->row = row;
        scroll_after_lines(x, static_cast<int32_t>(std::clamp<LineNo>(moved, INT32_MIN / 2, INT32_MAX / 2)));
        return 0;
    }
    }
    return property_set(code, text);
}

void cursor_state(bool* insert, bool* beyond) {
    *insert = edit_state().insert_mode();
    *beyond = false;
    Ctx x;
    if (!Ctx::get(&x)) return;
    if (LongLine* l = long_line(x)) {
        *beyond = l->beyond(x.v->column);
        return;
    }
    const screen::TextHooks& h = screen::text_hooks();
    if (line_is_being_edited() || !h.line_piece || x.v->line < 1) {
        *beyond = x.v->column >= display_len(x.b->text, cursor_line(x));
        return;
    }
    // The line's start as far as the cursor's column reaches: a long line
    // is not read whole to tell.
    std::string text;
    bool ended = false;
    for (int64_t want = 4 * (static_cast<int64_t>(x.v->column) + 16);; want *= 2) {
        text.clear();
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(want, INT32_MAX / 2));
        if (!h.line_piece(*x.b, x.v->line, 0, n, nullptr, &text, &ended)) return;
        const int32_t width = display_len(x.b->text, text);
        if (width > x.v->column) return;  // a character is under the cursor
        if (ended || n == INT32_MAX / 2) break;
    }
    *beyond = true;
}

bool hook_edited_line(const BufferRec& buf, LineNo n, std::string* out) { return edited_text_of(buf, n, out); }
bool hook_line_being_edited() { return line_is_being_edited(); }

} // namespace

void install_editing() {
    const struct { Op op; BuiltinFn fn; } table[] = {
        {Op::UP, b_up}, {Op::DOWN, b_down}, {Op::PAGE_UP, b_page_up}, {Op::PAGE_DOWN, b_page_down},
        {Op::TOP, b_top}, {Op::BOTTOM, b_bottom}, {Op::LEFT, b_left}, {Op::RIGHT, b_right},
        {Op::BEGIN_LINE, b_begin_line}, {Op::END_LINE, b_end_line}, {Op::TAB, b_tab}, {Op::BACKTAB, b_backtab},
        {Op::SET_SCROLL_POS, b_set_scroll_pos}, {Op::SCROLL_STYLE, b_scroll_style}, {Op::POINT, b_point},
        {Op::GOTO_POINT, b_goto_point}, {Op::DELETE_CHAR, b_delete_char}, {Op::RUBOUT, b_rubout},
        {Op::INSERT_LINE, b_insert_line}, {Op::DELETE_LINE, b_delete_line}, {Op::GET_LINE, b_get_line},
        {Op::REPLACE_LINE, b_replace_line}, {Op::GET_TEXT, b_get_text}, {Op::REPLACE_TEXT, b_replace_text},
        {Op::TEXT_COL, b_text_col}, {Op::EXPAND_TABS, b_expand_tabs}, {Op::INSERT_STATE, b_insert_state},
        {Op::INSERT_TOGGLE, b_insert_toggle}, {Op::UNDO, b_undo},
        {Op::BREAK_LINE, b_break_line}, {Op::JOIN_LINE, b_join_line}, {Op::LINE_LENGTH, b_line_length},
        {Op::LINE_PIECE, b_line_piece}, {Op::LINE_POS, b_line_pos}, {Op::LINE_COL, b_line_col},
    };
    for (const auto& e : table) vm_register_builtin(static_cast<OpcodeNo>(e.op), e.fn);
    register_write_file();
    for (uint8_t code : {uint8_t(24), uint8_t(25), uint8_t(31), uint8_t(32)})
        vm_register_property(code, prop_get, prop_set);

    TextHooks& h = text_hooks();
    static void (*previous_release)(BufferRec&) = nullptr;
    previous_release = h.release_text;
    h.release_text = [](BufferRec& b) {
        buffer_released(b);
        if (previous_release) previous_release(b);
    };
    h.edited_line = hook_edited_line;
    h.line_being_edited = hook_line_being_edited;
    h.long_line_place = long_line_place;
    screen::screen().cursor_state = cursor_state;
    install_fix_positions();

    editor_machine().hooks.type_key = [](KeyCode code) {
        uint8_t bytes[4];
        const size_t n = key_typed_bytes(key_value_of_code(code), bytes);
        if (n) type_text(std::string_view(reinterpret_cast<const char*>(bytes), n));
    };
    editor_machine().hooks.paste = [] {
        std::string text;
        if (take_paste(&text)) paste_text(text);
    };
    editor_machine().hooks.undo_boundary = undo_boundary;
    install_cmdline();
}

} // namespace torve::edit
