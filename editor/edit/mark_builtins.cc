// Marks and the block operations on marked text, as the macro machine calls
// them.
#include <algorithm>
#include <optional>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "editor/edit/editing.h"
#include "editor/edit/editing_impl.h"
#include "editor/edit/marks.h"
#include "editor/edit/whole.h"
#include "editor/interp/opcodes.h"
#include "editor/interp/vm.h"
#include "editor/names/editor_machine.h"
#include "editor/screen/line_places.h"
#include "editor/screen/redraw.h"
#include "lib/messages/messages.h"
#include "engine/cache.h"
#include "engine/sort.h"
#include "engine/undo.h"

namespace torve::edit {

using namespace torve::screen;

namespace {

constexpr uint8_t kLineMark = 1, kCharMark = 2, kBlockMark = 4;
constexpr uint8_t kExclusive = 1, kEndAnchor = 2, kBeginColAnchor = 4;
constexpr uint8_t kOneRecord = 1, kNormal = 2, kFollows = 4, kPersistent = 8;
constexpr int64_t kLastColumn = kColumnLimit;
// The end column a line mark reports (its columns mean the whole line).
constexpr int32_t kLineMarkEnd = 254;

// The side table of marks, indexed by the begin record's id.
struct MarkSlot {
    bool allocated = false;
    PoolId end = kNone;   // kNone for a one-record mark
};
std::vector<MarkSlot> g_marks;
PoolId g_shown = kNone;

struct LastMatch {
    bool valid = false;
    PoolId buffer = kNone;
    LineNo line = 0;
    int32_t c1 = 0, c2 = 0;
} g_match;

// Where the text under the cursor went in the last reflow.
LineNo g_reflow_line = 0;
int32_t g_reflow_col = 0;

// The pools are sized again at start-up: marks made before are gone.
void sync_table() {
    const size_t n = world().positions.size();
    if (g_marks.size() != n) {
        g_marks.assign(n, MarkSlot{});
        g_shown = kNone;
    }
}

PositionRec& rec(PoolId id) { return world().positions[static_cast<size_t>(id)]; }

BufferRec* buffer_at(PoolId id) {
    if (id < 0 || id >= static_cast<PoolId>(world().buffers.size())) return nullptr;
    BufferRec& b = world().buffers[static_cast<size_t>(id)];
    return b.in_use && b.text.in_use ? &b : nullptr;
}

bool is_mark(PoolId id) {
    sync_table();
    return id >= 0 && static_cast<size_t>(id) < g_marks.size() && g_marks[static_cast<size_t>(id)].allocated &&
           rec(id).in_use;
}

void clear_ends(PoolId id) {
    PositionRec& b = rec(id);
    b.mark_type = 0;
    b.buffer = kNone;
    b.line = 0;
    b.column = 0;
    const PoolId e = g_marks[static_cast<size_t>(id)].end;
    if (e != kNone) {
        rec(e).buffer = kNone;
        rec(e).line = 0;
        rec(e).column = 0;
    }
}

int16_t new_mark(bool one_record, PoolId* out) {
    sync_table();
    PoolId b;
    if (alloc_position(&b) != 0) return MSG_TOO_MANY_MARKS;
    PoolId e = kNone;
    if (!one_record && alloc_position(&e) != 0) {
        free_position(b);
        return MSG_TOO_MANY_MARKS;
    }
    g_marks[static_cast<size_t>(b)] = MarkSlot{true, e};
    rec(b).kind = one_record ? kOneRecord : kNormal;
    rec(b).buffer = kNone;
    rec(b).window = kNone;
    if (e != kNone) {
        rec(e).buffer = kNone;
        rec(e).window = kNone;
    }
    *out = b;
    return 0;
}

// The shown mark, made when there is none yet.
PoolId shown() {
    sync_table();
    if (!is_mark(g_shown)) {
        PoolId id;
        g_shown = new_mark(false, &id) == 0 ? id : kNone;
    }
    return g_shown;
}

// A mark whose ends crossed or reached the top line after a deletion, or
// whose buffer went, is empty.
void settle(PoolId id) {
    PositionRec& b = rec(id);
    if (!b.mark_type) return;
    if (!buffer_at(b.buffer)) {
        clear_ends(id);
        return;
    }
    const PoolId eid = g_marks[static_cast<size_t>(id)].end;
    if (eid == kNone) return;
    PositionRec& e = rec(eid);
    // Deleting the last lines leaves ends past the end: a mark whose text
    // went entirely is empty, an end past the end comes back to the last
    // line.
    const LineNo last = buffer_lines(*buffer_at(b.buffer));
    if (b.line > last) {
        clear_ends(id);
        return;
    }
    if (e.line > last) e.line = last;
    if (b.line <= 0 || e.line <= 0 || e.line < b.line ||
        (e.line == b.line && b.mark_type != kLineMark && e.column < b.column))
        clear_ends(id);
}

// The mark id argument at position p: the shown mark when not given or "".
int16_t mark_arg(BuiltinCall& c, unsigned p, PoolId* out, bool one_record_ok) {
    const std::string s(pstr_view(c.arg(p)));
    if (!c.given(p) || s.find_first_not_of(' ') == std::string::npos) {
        *out = shown();
        if (*out == kNone) return MSG_TOO_MANY_MARKS;
    } else {
        int32_t v;
        if (c.int_arg(p, 0, &v) != 0) return MSG_INVALID_MARK;
        if (!is_mark(static_cast<PoolId>(v)) || v < 0 || v > INT16_MAX) return MSG_INVALID_MARK;
        *out = static_cast<PoolId>(v);
    }
    if (!one_record_ok && g_marks[static_cast<size_t>(*out)].end == kNone) return MSG_INVALID_MARK;
    settle(*out);
    return 0;
}

// A mark that lies in the current buffer and follows the cursor is
// extended to it.
void extend(PoolId id, const Ctx& x);
void follow_cursor(PoolId id) {
    PositionRec& b = rec(id);
    Ctx x;
    if (!(b.kind & kFollows) || !b.mark_type || !Ctx::get(&x) || x.v->line < 1) return;
    if (b.buffer != current_buffer_id()) return;
    extend(id, x);
}

void copy_place(PositionRec& to, const PositionRec& from) {
    to.line = from.line;
    to.column = from.column;
    to.row = from.row;
    to.left_edge = from.left_edge;
}

void extend(PoolId id, const Ctx& x) {
    PositionRec& b = rec(id);
    PositionRec& e = rec(g_marks[static_cast<size_t>(id)].end);
    const PositionRec was_b = b, was_e = e;
    const LineNo al = (b.flags & kEndAnchor) ? e.line : b.line;
    const int64_t ac = (b.flags & kBeginColAnchor) ? b.column : e.column;
    PositionRec anchor = (b.flags & kEndAnchor) ? e : b;
    anchor.line = al;
    anchor.column = ac;
    const PositionRec& cur = *x.v;
    const uint8_t t = b.mark_type;
    bool before = cur.line < al;
    if (t == kCharMark && cur.line == al) before = cur.column < ac;
    if (before) {
        copy_place(b, cur);
        copy_place(e, anchor);
        b.flags |= kEndAnchor;
    } else {
        copy_place(b, anchor);
        copy_place(e, cur);
        b.flags &= static_cast<uint8_t>(~kEndAnchor);
    }
    b.buffer = e.buffer = current_buffer_id();
    if (t == kLineMark) {
        b.column = 0;
        e.column = kLineMarkEnd;
        b.flags |= kBeginColAnchor;
    } else if (t == kBlockMark || b.line == e.line) {
        const int64_t lo = std::min(ac, cur.column), hi = std::max(ac, cur.column);
        b.column = lo;
        e.column = hi;
        if (ac == lo) b.flags |= kBeginColAnchor;
        else b.flags &= static_cast<uint8_t>(~kBeginColAnchor);
    } else {
        if (before) b.flags &= static_cast<uint8_t>(~kBeginColAnchor);
        else b.flags |= kBeginColAnchor;
    }
    // A mark that follows the cursor is extended at every redraw: only a
    // change asks for another one.
    if (b.line != was_b.line || b.column != was_b.column || e.line != was_e.line || e.column != was_e.column ||
        b.flags != was_b.flags || b.buffer != was_b.buffer)
        mark_redraw(kRedrawBufferWindows | kRedrawWindowText);
}

std::string upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// ---- Text access ----

// One line cursor walks the lines an operation reads and writes, so that
// going through a range line by line does not seek each line from the top.
// It is valid only while every change of its buffer goes through it: each
// operation starts it afresh once the line buffer is flushed.
struct LineWalk {
    BufRec* buf = nullptr;
    LineCursor c;
    LineNo at = -1;   // the cursor's line, -1 when unknown
};
LineWalk g_walk;

void walk_reset() { g_walk = LineWalk{}; }

int16_t walk_to(BufferRec& b, LineNo n) {
    if (g_walk.buf != &b.text) {
        g_walk = LineWalk{};
        g_walk.buf = &b.text;
    }
    if (g_walk.at >= 0 && n == g_walk.at) return 0;
    if (g_walk.at >= 0 && n == g_walk.at + 1 && line_next(g_walk.c) == 0) {
        g_walk.at = n;
        return 0;
    }
    g_walk.at = -1;
    if (int16_t rc = screen::seek_line(b.text, n, &g_walk.c); rc != 0) return rc;
    g_walk.at = n;
    return 0;
}

bool get_line(BufferRec& b, LineNo n, std::string* out) {
    out->clear();
    if (n < 1) return n == 0;
    if (walk_to(b, n) != 0) return false;
    const uint8_t* t;
    int32_t len;
    if (line_get(g_walk.c, &t, &len) != 0) {
        g_walk.at = -1;
        return false;
    }
    out->assign(reinterpret_cast<const char*>(t), static_cast<size_t>(len));
    return true;
}

int16_t put_line(BufferRec& b, LineNo n, const std::string& text) {
    if (int16_t rc = walk_to(b, n); rc != 0) return rc;
    const int16_t rc =
        line_replace_bytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), g_walk.c);
    if (rc != 0) g_walk.at = -1;
    return rc;
}

// Inserts a line after line n (0: as the first line).
int16_t insert_after(BufferRec& b, LineNo n, const std::string& text) {
    if (int16_t rc = walk_to(b, n); rc != 0) return rc;
    const int16_t rc =
        line_insert_bytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), g_walk.c);
    g_walk.at = rc == 0 ? n + 1 : -1;
    return rc;
}

int16_t delete_lines(BufferRec& b, LineNo first, LineNo last) {
    for (LineNo n = first; n <= last; ++n) {
        if (int16_t rc = walk_to(b, first); rc != 0) return rc;
        const int16_t rc = line_delete(g_walk.c);
        // The cursor is on the line that followed, now numbered `first`,
        // or after the last line went on the one before.
        g_walk.at = rc == 0 ? first : -1;
        if (rc != 0 && rc != MSG_BOTTOM_OF_FILE) return rc;
    }
    return 0;
}

// Keeps a line within what the storage holds; true when it was cut.
bool cut(const BufferRec& b, std::string& text) {
    const size_t max = max_line_length(b.text);
    if (text.size() <= max) return false;
    text.resize(text::fit_units(bytes_of(text), text.size(), max));
    return true;
}

// The 0-based index of the character shown at 0-based column col (past
// the end: as if the line went on in blanks), with a tab whose expansion
// holds col split into blanks first.
size_t index_at(const BufferRec& b, std::string& text, int32_t col) {
    const int32_t len = display_len(b.text, text);
    if (col >= len) return text.size() + static_cast<size_t>(col - len);
    // A column inside a wide character: the character belongs to the side
    // that holds its first cell, so the place is after it.
    const int32_t t = convert(b.text, text, 'T', col + 1);
    if (t < 0 && text[static_cast<size_t>(-t - 1)] != '\t')
        return static_cast<size_t>(-t - 1 + unit_length_at(text, -t));
    return static_cast<size_t>(split_tab_at(b.text, text, col) - 1);
}

// Pads the line with blanks up to column col.
void pad_to(const BufferRec& b, std::string& text, int32_t col) {
    const int32_t len = display_len(b.text, text);
    if (len < col) text.append(static_cast<size_t>(col - len), ' ');
}

// Columns [from, to) of a line with tabs expanded, `to` < 0: to the end.
std::string piece(const BufferRec& b, const std::string& text, int32_t from, int32_t to) {
    return expand_piece(b.text, text, from + 1, to < 0 ? -1 : to - from, 'E');
}

// Removes columns [from, to) of a line (to < 0: to the end).
void remove_cols(const BufferRec& b, std::string& text, int32_t from, int32_t to) {
    const int32_t len = display_len(b.text, text);
    if (from >= len) return;
    if (to < 0 || to > len) to = len;
    const size_t q = index_at(b, text, to);
    const size_t p = index_at(b, text, from);
    text.erase(p, q - p);
}

// Inserts s at column col, padding the line to it.
void insert_at(const BufferRec& b, std::string& text, int32_t col, const std::string& s) {
    pad_to(b, text, col);
    const size_t p = index_at(b, text, col);
    text.insert(p, s);
}

// Writes s over the columns from col on, padding the line.
void overlay_at(const BufferRec& b, std::string& text, int32_t col, const std::string& s) {
    const int32_t w = display_len(b.text, s);
    pad_to(b, text, col + w);
    const size_t q = index_at(b, text, col + w);
    const size_t p = index_at(b, text, col);
    text.replace(p, q - p, s);
}

void changed(BufferRec& b) {
    settle_views(b);
    mark_redraw(kRedrawBufferWindows | kRedrawWindowText | kRedrawGroupText | kRedrawLineField | kRedrawCursor |
                kRedrawTitle);
}

// The marked extent: begin/end lines, and for a character mark the begin
// column and the column after the end; for a block the columns [c1, c2).
struct Extent {
    BufferRec* buf = nullptr;
    PoolId buffer = kNone;
    uint8_t type = 0;
    LineNo l1 = 0, l2 = 0;
    int64_t c1 = 0, c2 = 0;
};

int16_t extent_of(PoolId id, Extent* x) {
    follow_cursor(id);
    settle(id);
    const PositionRec& b = rec(id);
    if (!b.mark_type) return MSG_NOT_MARKED;
    const PoolId eid = g_marks[static_cast<size_t>(id)].end;
    const PositionRec& e = eid == kNone ? b : rec(eid);
    x->buf = buffer_at(b.buffer);
    if (!x->buf) return MSG_NOT_MARKED;
    x->buffer = b.buffer;
    x->type = b.mark_type;
    x->l1 = b.line;
    x->l2 = e.line;
    x->c1 = b.column;
    x->c2 = e.column + 1;
    if (b.mark_type == kCharMark && (b.flags & kExclusive)) x->c2 = e.column;
    if (b.mark_type == kLineMark) {
        x->c1 = 0;
        x->c2 = -1;
    }
    return 0;
}

// The mark selects lines l1..l2 from column c1 to column c2 (an end column
// that is inclusive or exclusive as the mark's flag says).
void select(PoolId id, PoolId buffer, LineNo l1, int64_t c1, LineNo l2, int64_t c2_after) {
    PositionRec& b = rec(id);
    PositionRec& e = rec(g_marks[static_cast<size_t>(id)].end);
    b.buffer = e.buffer = buffer;
    b.line = l1;
    e.line = l2;
    if (b.mark_type == kLineMark) {
        b.column = 0;
        e.column = kLineMarkEnd;
    } else {
        b.column = std::clamp<int64_t>(c1, 0, kLastColumn);
        int64_t ec = c2_after - 1;
        if (b.mark_type == kCharMark && (b.flags & kExclusive)) ec = c2_after;
        e.column = std::clamp<int64_t>(ec, 0, kLastColumn);
    }
    mark_redraw(kRedrawEverything);
}

// ---- Marked text ----

// The part of line n that a character mark holds (the first line from the
// begin column, the last up to the end, the others whole), tabs kept:
// columns are cut at character starts.
int16_t char_part(const Extent& m, LineNo n, std::string* out) {
    std::string& t = *out;
    if (!get_line(*m.buf, n, &t)) return MSG_BOTTOM_OF_FILE;
    const int32_t from = n == m.l1 ? m.c1 : 0;
    const int32_t to = n == m.l2 ? m.c2 : -1;
    if (to >= 0 && to <= from) {
        t.clear();
    } else {
        const size_t q = to < 0 ? t.size() : std::min(index_at(*m.buf, t, to), t.size());
        const size_t p = std::min(index_at(*m.buf, t, from), t.size());
        t = t.substr(p, q > p ? q - p : 0);
    }
    return 0;
}

int16_t delete_marked(const Extent& m) {
    BufferRec& b = *m.buf;
    if (m.type == kLineMark) return delete_lines(b, m.l1, m.l2);
    if (m.type == kBlockMark) {
        for (LineNo n = m.l1; n <= m.l2; ++n) {
            std::string t;
            if (!get_line(b, n, &t)) break;
            const std::string old = t;
            remove_cols(b, t, m.c1, m.c2);
            if (t != old)
                if (int16_t rc = put_line(b, n, t); rc != 0) return rc;
            marks_fix_columns(m.buffer, n, m.c1, m.c2 - m.c1, false);
        }
        return 0;
    }
    std::string first, last;
    if (!get_line(b, m.l1, &first) || !get_line(b, m.l2, &last)) return MSG_BOTTOM_OF_FILE;
    // A begin beyond the end of its line: the line is padded up to it.
    pad_to(b, first, m.c1);
    const size_t p = std::min(index_at(b, first, m.c1), first.size());
    const std::string head = first.substr(0, p);
    const size_t q = std::min(index_at(b, last, m.c2), last.size());
    std::string joined = head + last.substr(q);
    const bool truncated = cut(b, joined);
    // Ends of other marks inside the removed text go to its start, those
    // after it on the end line come to the begin line.
    for (size_t id = 0; id < g_marks.size(); ++id) {
        if (!g_marks[id].allocated || !rec(static_cast<PoolId>(id)).in_use) continue;
        const PoolId ends[2] = {static_cast<PoolId>(id), g_marks[id].end};
        for (PoolId r : ends) {
            if (r == kNone) continue;
            PositionRec& p = rec(r);
            if (rec(static_cast<PoolId>(id)).buffer != m.buffer || p.line < m.l1 || p.line > m.l2) continue;
            if (p.line == m.l1 && p.column < m.c1) continue;
            if (p.line == m.l2 && p.column >= m.c2) {
                p.column = std::min<int64_t>(m.c1 + (p.column - m.c2), kLastColumn);
            } else {
                p.column = m.c1;
            }
            p.line = m.l1;
        }
    }
    // The joined line first: the one change that may need room comes
    // before any line goes.
    if (int16_t rc = put_line(b, m.l1, joined); rc != 0) return rc;
    if (m.l2 > m.l1)
        if (int16_t rc = delete_lines(b, m.l1 + 1, m.l2); rc != 0) return rc;
    return truncated ? MSG_LINES_TRUNCATED : 0;
}

// Block pieces of source lines [first, last], tabs expanded, each exactly
// the width.
int16_t block_pieces(const Extent& m, LineNo first, LineNo last, std::vector<std::string>* out) {
    const int32_t w = m.c2 - m.c1;
    out->clear();
    std::string t;
    for (LineNo n = first; n <= last; ++n) {
        if (!get_line(*m.buf, n, &t)) return MSG_BOTTOM_OF_FILE;
        std::string p = piece(*m.buf, t, m.c1, m.c2);
        // Short lines are padded to the block's width in cells; a wide
        // character at its right edge stays whole.
        const int32_t cells = display_len(m.buf->text, p);
        if (cells < w) p.append(static_cast<size_t>(w - cells), ' ');
        out->push_back(std::move(p));
    }
    return 0;
}

// Writes block pieces at column d from line `line` on (inserted or written
// over), adding lines after *last, the buffer's last line, as it goes past
// it (each one written as it comes keeps the blocks as full as their text).
int16_t place_pieces(BufferRec& b, PoolId bid, LineNo line, int32_t d, const std::vector<std::string>& pieces,
                     bool insert, LineNo* last, bool* truncated) {
    std::string t;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const LineNo n = line + static_cast<LineNo>(i);
        if (n > *last) {
            if (int16_t rc = insert_after(b, *last, ""); rc != 0) return rc;
            ++*last;
            t.clear();
        } else {
            get_line(b, n, &t);
        }
        if (insert) {
            insert_at(b, t, d, pieces[i]);
            marks_fix_columns(bid, n, d, display_len(b.text, pieces[i]), true);
        } else {
            overlay_at(b, t, d, pieces[i]);
        }
        if (cut(b, t)) *truncated = true;
        if (int16_t rc = put_line(b, n, t); rc != 0) return rc;
    }
    return 0;
}

// The block of m goes to column d from line dl of db on (inserted, or
// written over), adding lines at the end of db where it goes past it; with
// `blank` its own columns become blanks first (a move written over). A
// slice of lines at a time is read and written, so that no copy holds the
// whole block. Inside one buffer, a copy onto lines below the block's first
// goes from the last slice up: each slice then reads lines no earlier slice
// wrote, and what it writes wins over the blanks of the slices after it.
int16_t copy_block(const Extent& m, BufferRec& db, PoolId dbid, LineNo dl, int32_t d, bool insert, bool blank,
                   bool* truncated) {
    const LineNo h = m.l2 - m.l1 + 1;
    const int32_t w = m.c2 - m.c1;
    const LineNo slice = std::clamp<LineNo>(static_cast<LineNo>((256 << 10) / (w + 1)), 1, 256);
    const bool up = m.buf == &db && dl > m.l1;
    // Counting the buffer's lines walks all its blocks: once. Going up, the
    // lines past the end are there before the first slice.
    LineNo last = buffer_lines(db), source_last = m.l2;   // the blanks go on lines that are there
    if (up)
        for (; last < dl + h - 1; ++last)
            if (int16_t rc = insert_after(db, last, ""); rc != 0) return rc;
    std::vector<std::string> pieces, blanks;
    for (LineNo done = 0; done < h;) {
        const LineNo n = std::min(slice, h - done);
        const LineNo s = up ? h - done - n : done;
        if (int16_t rc = block_pieces(m, m.l1 + s, m.l1 + s + n - 1, &pieces); rc != 0) return rc;
        if (blank) {
            blanks.assign(pieces.size(), std::string(static_cast<size_t>(w), ' '));
            LineNo& in_source = m.buf == &db ? last : source_last;
            if (int16_t rc = place_pieces(*m.buf, m.buffer, m.l1 + s, m.c1, blanks, false, &in_source, truncated);
                rc != 0)
                return rc;
        }
        if (int16_t rc = place_pieces(db, dbid, dl + s, d, pieces, insert, &last, truncated); rc != 0) return rc;
        done += n;
    }
    return 0;
}

// ---- Built-ins ----

int16_t b_alloc_mark(BuiltinCall& c) {
    const std::string opt = upper(std::string(pstr_view(c.arg(1))));
    if (c.given(1) && !opt.empty() && opt != "B") return MSG_INVALID_ARGUMENT;
    PoolId id;
    if (int16_t rc = new_mark(opt == "B", &id); rc != 0) return rc;
    c.set_result_int(id);
    return 0;
}

int16_t b_free_mark(BuiltinCall& c) {
    PoolId id;
    if (int16_t rc = mark_arg(c, 1, &id, true); rc != 0) return rc;
    const bool had = rec(id).mark_type != 0;
    clear_ends(id);
    if (id != g_shown) {
        const PoolId e = g_marks[static_cast<size_t>(id)].end;
        g_marks[static_cast<size_t>(id)] = MarkSlot{};
        free_position(id);
        if (e != kNone) free_position(e);
    }
    if (had) mark_redraw(kRedrawEverything);
    return 0;
}

int16_t b_show_mark(BuiltinCall& c) {
    PoolId id;
    if (int16_t rc = mark_arg(c, 1, &id, true); rc != 0) return rc;
    g_shown = id;
    mark_redraw(kRedrawEverything);
    return 0;
}

int16_t b_unmark(BuiltinCall& c) {
    PoolId id;
    if (int16_t rc = mark_arg(c, 1, &id, true); rc != 0) return rc;
    if (rec(id).mark_type) mark_redraw(kRedrawEverything);
    clear_ends(id);
    return 0;
}

int16_t set_mark(BuiltinCall& c, uint8_t type) {
    PoolId id;
    if (int16_t rc = mark_arg(c, 1, &id, true); rc != 0) return rc;
    const std::string opt = upper(std::string(pstr_view(c.arg(2))));
    if (opt.find_first_not_of("INCEP ") != std::string::npos) return MSG_INVALID_ARGUMENT;
    Ctx x;
    if (!Ctx::get(&x)) return MSG_NOT_MARKED;
    PositionRec& b = rec(id);
    const PoolId eid = g_marks[static_cast<size_t>(id)].end;
    if (eid == kNone) {
        copy_place(b, *x.v);
        b.buffer = current_buffer_id();
        b.mark_type = type;
        return 0;
    }
    if (x.v->line < 1) return MSG_NOT_MARKED;
    if (!b.mark_type) {
        PositionRec& e = rec(eid);
        copy_place(b, *x.v);
        copy_place(e, *x.v);
        b.buffer = e.buffer = current_buffer_id();
        b.mark_type = type;
        if (type == kLineMark) {
            b.column = 0;
            e.column = kLineMarkEnd;
        }
        b.flags = kExclusive | kEndAnchor | kBeginColAnchor;
        if (opt.find('I') != std::string::npos) b.flags &= static_cast<uint8_t>(~kExclusive);
        b.kind = opt.find('C') != std::string::npos ? kFollows : kNormal;
        if (opt.find('P') != std::string::npos) b.kind |= kPersistent;
        mark_redraw(kRedrawBufferWindows | kRedrawWindowText);
        return 0;
    }
    if (b.mark_type != type || b.buffer != current_buffer_id()) return MSG_ALREADY_MARKED;
    extend(id, x);
    return 0;
}

int16_t b_mark_line(BuiltinCall& c) { return set_mark(c, kLineMark); }
int16_t b_mark_char(BuiltinCall& c) { return set_mark(c, kCharMark); }
int16_t b_mark_block(BuiltinCall& c) { return set_mark(c, kBlockMark); }

int16_t b_mark_type(BuiltinCall& c) {
    PoolId id;
    if (int16_t rc = mark_arg(c, 1, &id, true); rc != 0) return rc;
    follow_cursor(id);
    const std::string l = upper(std::string(pstr_view(c.arg(2))));
    const char letter = l.empty() ? 'T' : l[0];
    const PositionRec& b = rec(id);
    const bool one = g_marks[static_cast<size_t>(id)].end == kNone;
    std::string r;
    switch (letter) {
    case 'T':
        r = b.mark_type == kLineMark ? "LINE" : b.mark_type == kCharMark ? "CHAR" : b.mark_type == kBlockMark ? "BLOCK" : "";
        break;
    case 'I':
        if (b.mark_type) r = (b.flags & kExclusive) ? "E" : "I";
        break;
    case 'P':
        r += (b.flags & kEndAnchor) ? 'E' : 'B';
        r += (b.flags & kBeginColAnchor) ? 'B' : 'E';
        break;
    case 'S':
        r = one ? "B" : (b.kind & kFollows) ? "C" : "E";
        break;
    case 'U':
        r = (b.kind & kPersistent) ? "P" : "";
        break;
    case 'W': {
        const BufferRec* buf = b.mark_type ? buffer_at(b.buffer) : nullptr;
        r = std::to_string(buf ? buf->text.rec_len : 0);
        break;
    }
    default:
        return MSG_INVALID_ARGUMENT;
    }
    c.set_result(r);
    return 0;
}

int16_t b_get_mark(BuiltinCall& c) {
    PoolId id;
    if (int16_t rc = mark_arg(c, 4, &id, true); rc != 0) return rc;
    follow_cursor(id);
    settle(id);
    const PositionRec& b = rec(id);
    if (!b.mark_type) return MSG_NOT_MARKED;
    const PoolId eid = g_marks[static_cast<size_t>(id)].end;
    const PositionRec& e = eid == kNone ? b : rec(eid);
    const std::string v1 = std::to_string(b.column + 1), v2 = std::to_string(e.column + 1),
                      v3 = std::to_string(b.buffer);
    if (int16_t rc = c.set_out_text(1, v1.data(), v1.size()); rc != 0) return rc;
    if (int16_t rc = c.set_out_text(2, v2.data(), v2.size()); rc != 0) return rc;
    if (int16_t rc = c.set_out_text(3, v3.data(), v3.size()); rc != 0) return rc;
    if (c.given(5)) {
        const BufferRec* buf = buffer_at(b.buffer);
        const std::string name = buf ? std::string(buf->name()) : "";
        if (int16_t rc = c.set_out_text(5, name.data(), name.size()); rc != 0) return rc;
    }
    return 0;
}

int16_t goto_end(BuiltinCall& c, bool at_end) {
    PoolId id;
    if (int16_t rc = mark_arg(c, 1, &id, true); rc != 0) return rc;
    follow_cursor(id);
    settle(id);
    PositionRec& b = rec(id);
    if (!b.mark_type) return MSG_NOT_MARKED;
    const PoolId eid = g_marks[static_cast<size_t>(id)].end;
    const PositionRec target = (at_end && eid != kNone) ? rec(eid) : b;
    if (int16_t rc = flush_line(); rc != 0) return rc;
    if (b.buffer != current_buffer_id())
        if (int16_t rc = attach_buffer(b.buffer, false, false); rc != 0) return rc;
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    x.v->line = target.line;
    x.v->row = target.row;
    x.v->left_edge = target.left_edge;
    if (b.mark_type != kLineMark) x.v->column = target.column;
    fit_view(*x.v, *x.w);
    settle_views(*x.b);
    mark_redraw(kRedrawEverything);
    return 0;
}

int16_t b_begin_mark(BuiltinCall& c) { return goto_end(c, false); }
int16_t b_end_mark(BuiltinCall& c) { return goto_end(c, true); }

int16_t compare(BuiltinCall& c, bool at_end) {
    PoolId id;
    if (int16_t rc = mark_arg(c, 1, &id, true); rc != 0) return rc;
    follow_cursor(id);
    settle(id);
    const PositionRec& b = rec(id);
    if (!b.mark_type) return MSG_NOT_MARKED;
    const PoolId eid = g_marks[static_cast<size_t>(id)].end;
    const PositionRec& r = (at_end && eid != kNone) ? rec(eid) : b;
    Ctx x;
    int32_t v;
    if (!Ctx::get(&x) || b.buffer != current_buffer_id()) v = at_end ? 1 : -1;
    else v = x.v->line < r.line ? -1 : x.v->line > r.line ? 1 : 0;
    c.set_result_int(v);
    return 0;
}

int16_t b_begin_compare(BuiltinCall& c) { return compare(c, false); }
int16_t b_end_compare(BuiltinCall& c) { return compare(c, true); }

int16_t b_mark_match(BuiltinCall& c) {
    PoolId id;
    if (int16_t rc = mark_arg(c, 1, &id, false); rc != 0) return rc;
    clear_ends(id);
    mark_redraw(kRedrawEverything);
    Ctx x;
    if (!g_match.valid || !Ctx::get(&x) || g_match.buffer != current_buffer_id() || g_match.line != x.v->line ||
        x.v->line < 1)
        return 0;
    PositionRec& b = rec(id);
    b.mark_type = kCharMark;
    b.flags = kExclusive | kBeginColAnchor;
    b.kind = (b.kind & kPersistent) | kNormal;
    select(id, g_match.buffer, g_match.line, g_match.c1, g_match.line, g_match.c2);
    return 0;
}

int16_t b_duplicate_mark(BuiltinCall& c) {
    if (c.given(1) && pstr_view(c.arg(1)).empty()) {
        c.set_result_int(shown());
        return 0;
    }
    PoolId id;
    if (int16_t rc = mark_arg(c, 1, &id, true); rc != 0) return rc;
    const bool one = g_marks[static_cast<size_t>(id)].end == kNone;
    PoolId n;
    if (int16_t rc = new_mark(one, &n); rc != 0) return rc;
    rec(n) = rec(id);
    if (!one) rec(g_marks[static_cast<size_t>(n)].end) = rec(g_marks[static_cast<size_t>(id)].end);
    c.set_result_int(n);
    return 0;
}

// The common start of the operations on the marked text.
int16_t begin_op(BuiltinCall& c, unsigned id_pos, PoolId* id, Extent* m) {
    if (int16_t rc = mark_arg(c, id_pos, id, false); rc != 0) return rc;
    if (int16_t rc = flush_line(); rc != 0) return rc;
    walk_reset();
    return extent_of(*id, m);
}

int16_t b_fill_mark(BuiltinCall& c) {
    const std::string_view fill = pstr_view(c.arg(1));
    if (fill.empty()) return MSG_INVALID_ARGUMENT;
    PoolId id;
    Extent m;
    if (int16_t rc = begin_op(c, 2, &id, &m); rc != 0) return rc;
    BufferRec& b = *m.buf;
    WholeOrNothing whole{walk_reset};
    if (int16_t rc = whole.begin(b, nullptr); rc != 0) return rc;
    for (LineNo n = m.l1; n <= m.l2; ++n) {
        std::string t;
        if (!get_line(b, n, &t)) break;
        int32_t from = 0, to;
        if (m.type == kLineMark) {
            to = display_len(b.text, t);
        } else if (m.type == kBlockMark) {
            from = m.c1;
            to = m.c2;
        } else {
            from = n == m.l1 ? m.c1 : 0;
            to = n == m.l2 ? m.c2 : display_len(b.text, t);
        }
        to = static_cast<int32_t>(std::min<int64_t>(to, kLastColumn));
        if (to <= from) continue;
        overlay_at(b, t, from, std::string(static_cast<size_t>(to - from), fill[0]));
        cut(b, t);
        if (int16_t rc = put_line(b, n, t); rc != 0) return whole.end(rc);
    }
    changed(b);
    return whole.end(0);
}

int16_t b_delete_mark(BuiltinCall& c) {
    PoolId id;
    Extent m;
    if (int16_t rc = begin_op(c, 1, &id, &m); rc != 0) return rc;
    WholeOrNothing whole{walk_reset};
    if (int16_t rc = whole.begin(*m.buf, nullptr, false); rc != 0) return rc;
    const int16_t rc = whole.end(delete_marked(m));
    if (rc != 0 && rc != MSG_LINES_TRUNCATED) return rc;
    clear_ends(id);
    changed(*m.buf);
    for (size_t w = 0; w < world().windows.size(); ++w)
        if (world().windows[w].in_use) fit_window_views(static_cast<PoolId>(w));
    return rc;
}

int16_t shift(BuiltinCall& c, bool right) {
    PoolId id;
    Extent m;
    if (int16_t rc = begin_op(c, 1, &id, &m); rc != 0) return rc;
    BufferRec& b = *m.buf;
    const int32_t col = m.type == kBlockMark ? m.c1 : 0;
    bool truncated = false;
    WholeOrNothing whole{walk_reset};
    if (int16_t rc = whole.begin(b, nullptr); rc != 0) return rc;
    for (LineNo n = m.l1; n <= m.l2; ++n) {
        std::string t;
        if (!get_line(b, n, &t)) break;
        if (right) {
            if (display_len(b.text, t) <= col) continue;
            insert_at(b, t, col, " ");
            truncated |= cut(b, t);
        } else {
            if (display_len(b.text, t) <= col) continue;
            remove_cols(b, t, col, col + 1);
        }
        if (int16_t rc = put_line(b, n, t); rc != 0) return whole.end(rc);
    }
    changed(b);
    return whole.end(truncated ? MSG_LINES_TRUNCATED : 0);
}

int16_t b_shift_left(BuiltinCall& c) { return shift(c, false); }
int16_t b_shift_right(BuiltinCall& c) { return shift(c, true); }

// Is the point (l, col) strictly inside the character or line extent?
bool inside(const Extent& m, LineNo l, int32_t col) {
    if (l < m.l1 || l > m.l2) return false;
    if (m.type == kLineMark) return l < m.l2;
    if (l == m.l1 && col <= m.c1) return false;
    if (l == m.l2 && col >= m.c2) return false;
    return true;
}

int16_t aligned_copy(BuiltinCall& c);

int16_t transfer_marked(PoolId id, const Extent& m, const Ctx& x, bool move);

// Copies the marked lines after line dl of db; *k = the lines copied.
// Nothing holds them all: from another buffer the line storage copies them
// a slice at a time; inside one buffer each line is read and written by its
// number (a source line below line dl has moved down by the lines copied so
// far, also when the copy goes into the middle of its own lines).
int16_t copy_lines(BufferRec& db, LineNo dl, const Extent& m, LineNo* k) {
    *k = 0;
    if (m.buf == &db) {
        std::string t;
        for (LineNo i = 0; i < m.l2 - m.l1 + 1; ++i) {
            const LineNo n = m.l1 + i;
            if (!get_line(db, n > dl ? n + i : n, &t)) break;
            if (int16_t rc = insert_after(db, dl + i, t); rc != 0) return rc;
            ++*k;
        }
        return 0;
    }
    walk_reset();
    LineCursor dest, from, last;
    if (int16_t rc = screen::seek_line(db.text, dl, &dest); rc != 0) return rc;
    if (int16_t rc = screen::seek_line(m.buf->text, m.l1, &from); rc != 0) return rc == MSG_BOTTOM_OF_FILE ? 0 : rc;
    int16_t rc = screen::seek_line(m.buf->text, m.l2, &last);
    if (rc != 0 && rc != MSG_BOTTOM_OF_FILE) return rc;
    const LineNo lines = last.line - m.l1 + 1;
    for (int16_t more = 1; more;) {
        rc = lines_copy(dest, from, last, &more);
        if (rc != 0) break;
    }
    walk_reset();
    if (rc != 0) return rc;
    *k = lines;
    return 0;
}

// copy-mark and move-mark on any mark type.
int16_t transfer(BuiltinCall& c, bool move) {
    PoolId id;
    Extent m;
    if (int16_t rc = begin_op(c, 1, &id, &m); rc != 0) return rc;
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    WholeOrNothing whole{walk_reset};
    if (int16_t rc = whole.begin(*x.b, m.buf); rc != 0) return rc;
    return whole.end(transfer_marked(id, m, x, move));
}

int16_t transfer_marked(PoolId id, const Extent& m, const Ctx& x, bool move) {
    BufferRec& db = *x.b;
    const PoolId dbid = current_buffer_id();
    const LineNo dl = x.v->line;
    const int32_t d = x.v->column;
    const bool same = m.buffer == dbid;
    if (dl < 1 && m.type != kLineMark) return MSG_SOURCE_DEST_CONFLICT;
    bool truncated = false;
    if (m.type == kLineMark) {
        if (move && same && dl >= m.l1 && dl < m.l2) return MSG_SOURCE_DEST_CONFLICT;
        LineNo k = 0;
        if (int16_t rc = copy_lines(db, dl, m, &k); rc != 0) return rc;
        if (move) {
            Extent src = m;
            if (same && dl < m.l1) {
                src.l1 += k;
                src.l2 += k;
            }
            if (int16_t rc = delete_marked(src); rc != 0) return rc;
            LineNo at = dl;
            if (same && dl >= m.l2) at -= k;
            select(id, dbid, at + 1, 0, at + k, 0);
        } else {
            select(id, dbid, dl + 1, 0, dl + k, 0);
        }
        changed(db);
        if (move && !same) changed(*m.buf);
        return 0;
    }
    if (m.type == kBlockMark) {
        const int32_t w = m.c2 - m.c1;
        const LineNo h = m.l2 - m.l1 + 1;
        if (move && same && dl <= m.l2 && dl + h - 1 >= m.l1 && d > m.c1 && d < m.c2)
            return MSG_SOURCE_DEST_CONFLICT;
        if (int16_t rc = copy_block(m, db, dbid, dl, d, true, false, &truncated); rc != 0) return rc;
        if (move) {
            // Source lines that also took the copy at or left of the block
            // have it moved right by the block's width.
            for (LineNo n = m.l1; n <= m.l2; ++n) {
                Extent one = m;
                one.l1 = one.l2 = n;
                if (same && n >= dl && n < dl + h && d <= m.c1) {
                    one.c1 += w;
                    one.c2 += w;
                }
                if (int16_t rc = delete_marked(one); rc != 0) return rc;
            }
        }
        int32_t nd = d;
        if (move && same && dl <= m.l2 && dl + h - 1 >= m.l1 && d >= m.c2) nd -= w;
        select(id, dbid, dl, nd, dl + h - 1, std::min<int64_t>(nd + w, kLastColumn + 1));
        changed(db);
        if (move && !same) changed(*m.buf);
        return truncated ? MSG_LINES_TRUNCATED : 0;
    }
    // Character mark: the text is inserted at the cursor.
    if (move && same && inside(m, dl, d)) return MSG_SOURCE_DEST_CONFLICT;
    // The first and last parts, and the cursor line, are read before
    // anything changes; the lines between go over one by one (from another
    // buffer a slice at a time), so that no copy holds the whole text.
    const LineNo k = m.l2 - m.l1 + 1;
    std::string part_first, part_last;
    if (int16_t rc = char_part(m, m.l1, &part_first); rc != 0) return rc;
    if (k > 1)
        if (int16_t rc = char_part(m, m.l2, &part_last); rc != 0) return rc;
    std::string cursor_part;   // the cursor line's, when it lies between
    if (same && dl > m.l1 && dl < m.l2)
        if (int16_t rc = char_part(m, dl, &cursor_part); rc != 0) return rc;
    std::string line;
    get_line(db, dl, &line);
    pad_to(db, line, d);
    const size_t p = index_at(db, line, d);
    const std::string head = line.substr(0, std::min(p, line.size())), tail = line.substr(std::min(p, line.size()));
    // Where the copy ends: its last line and the column after it.
    int64_t end_col = d;
    if (k == 1) {
        std::string first = head + part_first;
        end_col = display_len(db.text, first);
        first += tail;
        truncated |= cut(db, first);
        if (int16_t rc = put_line(db, dl, first); rc != 0) return rc;
        marks_fix_columns(dbid, dl, d, end_col - d, true);
    } else {
        std::string first = head + part_first;
        truncated |= cut(db, first);
        if (int16_t rc = put_line(db, dl, first); rc != 0) return rc;
        if (k > 2 && !same && max_line_length(db.text) >= max_line_length(m.buf->text)) {
            Extent mid = m;
            mid.l1 = m.l1 + 1;
            mid.l2 = m.l2 - 1;
            LineNo copied = 0;
            if (int16_t rc = copy_lines(db, dl, mid, &copied); rc != 0) return rc;
        } else {
            // Inside one buffer a source line below the cursor line has
            // moved down by the lines inserted so far; the cursor line
            // itself changed.
            std::string t;
            for (LineNo i = 1; i < k - 1; ++i) {
                const LineNo n = m.l1 + i;
                if (same && n == dl) t = cursor_part;
                else if (!get_line(*m.buf, same && n > dl ? n + i - 1 : n, &t)) return MSG_BOTTOM_OF_FILE;
                truncated |= cut(db, t);
                if (int16_t rc = insert_after(db, dl + i - 1, t); rc != 0) return rc;
            }
        }
        end_col = display_len(db.text, part_last);
        std::string t = part_last + tail;
        truncated |= cut(db, t);
        if (int16_t rc = insert_after(db, dl + k - 2, t); rc != 0) return rc;
    }
    LineNo sl = dl, el = dl + k - 1;
    int64_t sc = d;
    if (move) {
        // The source's place after the insertion.
        Extent src = m;
        auto after_insert = [&](LineNo& l, int64_t& col) {
            if (!same) return;
            if (l == dl && col >= d) {
                col = k == 1 ? col + (end_col - d) : end_col + (col - d);
                l += k - 1;
            } else if (l > dl) {
                l += k - 1;
            }
        };
        after_insert(src.l1, src.c1);
        after_insert(src.l2, src.c2);
        const bool before_copy = same && (src.l2 < sl || (src.l2 == sl && src.c2 <= sc));
        if (int16_t rc = delete_marked(src); rc != 0) return rc;
        if (before_copy) {
            // The copy came after the source: it moves up and left with it.
            const LineNo removed = src.l2 - src.l1;
            auto after_delete = [&](LineNo& l, int64_t& col) {
                if (l == src.l2) {
                    col = src.c1 + (col - src.c2);
                    l = src.l1;
                } else {
                    l -= removed;
                }
            };
            const bool one_line = sl == el;
            after_delete(sl, sc);
            if (one_line) {
                el = sl;
                end_col = sc + (end_col - d);
            } else {
                el -= removed;
            }
        }
    }
    select(id, dbid, sl, sc, el, end_col);
    changed(db);
    if (move && !same) changed(*m.buf);
    return truncated ? MSG_LINES_TRUNCATED : 0;
}

int16_t b_copy_mark(BuiltinCall& c) {
    if (c.argc >= 2) return aligned_copy(c);
    return transfer(c, false);
}
int16_t b_move_mark(BuiltinCall& c) { return transfer(c, true); }

int16_t overlay(BuiltinCall& c, bool adjust) {
    PoolId id;
    Extent m;
    if (int16_t rc = begin_op(c, 1, &id, &m); rc != 0) return rc;
    if (m.type != kBlockMark) return MSG_BLOCK_MARK_REQUIRED;
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    if (x.v->line < 1) return MSG_SOURCE_DEST_CONFLICT;
    const PoolId dbid = current_buffer_id();
    const LineNo dl = x.v->line;
    const int32_t d = x.v->column, w = m.c2 - m.c1;
    bool truncated = false;
    WholeOrNothing whole{walk_reset};
    if (int16_t rc = whole.begin(*x.b, m.buf); rc != 0) return rc;
    // With adjust the block's own columns become blanks; the copy then
    // covers whatever it overlaps.
    if (int16_t rc = copy_block(m, *x.b, dbid, dl, d, false, adjust, &truncated); rc != 0) return whole.end(rc);
    select(id, dbid, dl, d, dl + (m.l2 - m.l1), std::min<int64_t>(d + w, kLastColumn + 1));
    changed(*x.b);
    if (m.buf != x.b) changed(*m.buf);
    return whole.end(truncated ? MSG_LINES_TRUNCATED : 0);
}

int16_t b_overlay(BuiltinCall& c) { return overlay(c, false); }
int16_t b_adjust(BuiltinCall& c) { return overlay(c, true); }

// ---- Sorting ----

struct ColumnCompare {
    LineCompare base;
    int32_t from, to;   // 0-based screen columns [from, to)
    const BufferRec* buf;
};

// Whether the bytes of a line up to the block's right edge are one cell
// each, so that byte offsets are the columns.
bool bytes_are_cells(const uint8_t* t, int32_t len, int32_t to) {
    const bool utf8 = text::utf8_on();
    for (int32_t i = 0, e = std::min(len, to); i < e; ++i)
        if (t[i] == '\t' || (utf8 && t[i] >= 0x80)) return false;
    return true;
}

// The block's columns of a line: a piece of the line itself when its bytes
// are one cell each, else the columns cut from its display form into keep.
void block_range(const ColumnCompare& cc, const uint8_t*& t, int32_t& len, std::string& keep) {
    if (!bytes_are_cells(t, len, cc.to)) {
        keep = piece(*cc.buf, std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(len)), cc.from,
                     cc.to);
        t = reinterpret_cast<const uint8_t*>(keep.data());
        len = static_cast<int32_t>(keep.size());
        return;
    }
    const int32_t s = std::min(cc.from, len);
    const int32_t e = std::min(cc.to, len);
    t += s;
    len = std::max(0, e - s);
}

// Block columns compare what a copy of the block would hold (tabs expanded,
// a character taken when its first cell lies inside), without the padding.
int column_compare(const uint8_t* a, int32_t alen, const uint8_t* b, int32_t blen, void* ctx) {
    const ColumnCompare& cc = *static_cast<const ColumnCompare*>(ctx);
    std::string pa, pb;
    block_range(cc, a, alen, pa);
    block_range(cc, b, blen, pb);
    return cc.base.compare(a, alen, b, blen, cc.base.ctx);
}

// The key of the block's first bytes, so that the sort orders most lines
// by their keys and compares in full only lines whose keys agree.
uint32_t column_prefix(const uint8_t* t, int32_t len, void* ctx) {
    const ColumnCompare& cc = *static_cast<const ColumnCompare*>(ctx);
    std::string keep;
    block_range(cc, t, len, keep);
    return cc.base.prefix(t, len, cc.base.ctx);
}

// The sorted lines' texts, in a buffer no window shows (freed with it); in
// memory for records, whose texts may hold any byte.
struct SortedLines {
    BufRec text;
    std::vector<std::string> records;
    LineCursor at;
    ~SortedLines() {
        if (text.in_use) buf_release(text);
    }
    int16_t fill(BufRec& from, const SortEntry* entries, int32_t count) {
        if (!from.rec_len) {
            // A text holds no byte of its own line end, which ends its lines too.
            if (int16_t rc = buf_init(text); rc != 0) return rc;
            if (int16_t rc = buf_set_empty_line_end(text, from.newline1, from.newline2); rc != 0) return rc;
            line_top(at, text);
        }
        for (int32_t i = 0; i < count; ++i) {
            const uint8_t* t;
            int32_t len;
            if (int16_t rc = sort_entry_text(entries[i], from, &t, &len); rc != 0) return rc;
            if (from.rec_len) records.emplace_back(reinterpret_cast<const char*>(t), static_cast<size_t>(len));
            else if (int16_t rc = line_insert_bytes(t, len, at); rc != 0) return rc;
            if (engine_read_stop()) return MSG_BREAK_PRESSED;
        }
        if (!from.rec_len) return line_first(at, text);
        return 0;
    }
    // Line i (from 0, in order) into *out.
    int16_t get(int32_t i, std::string* out) {
        if (!text.in_use) {
            *out = records[static_cast<size_t>(i)];
            return 0;
        }
        if (i > 0)
            if (int16_t rc = line_next(at); rc != 0) return rc;
        const uint8_t* t;
        int32_t len;
        if (int16_t rc = line_get(at, &t, &len); rc != 0) return rc;
        out->assign(reinterpret_cast<const char*>(t), static_cast<size_t>(len));
        return 0;
    }
};

// How many lines a sort orders at once: the entries of one run of lines
// take at most a quarter of the cache limit (at least 64 K lines), so that
// a mark of any size sorts in memory bounded by the cache. A larger mark is
// sorted run by run and the runs merged. TORVE_SORT_RUN_LINES sets the
// number instead (to try the merge on small texts).
LineNo sort_run_lines() {
    static const LineNo forced = [] {
        long long n = 0;
        return text::env_number("TORVE_SORT_RUN_LINES", &n) && n > 0 && n < INT32_MAX ? static_cast<LineNo>(n)
                                                                                      : LineNo{0};
    }();
    if (forced) return forced;
    const int64_t n = cache_limit_bytes() / 4 / static_cast<int64_t>(sizeof(SortEntry));
    return static_cast<LineNo>(std::clamp<int64_t>(n, 65536, INT32_MAX / 2));
}

// One sorted run of a large mark, read back line by line in its order.
struct SortRun {
    SortedLines lines;
    int32_t count = 0, next = 0;
    std::string text;                  // the line at the head of the run
    uint8_t form_buf[LINE_TEXT_MAX];   // its compare form, when tabs expand
    const uint8_t* form = nullptr;
    int32_t form_len = 0;
    // Takes the run's next line as its head; false once the run is used up.
    int16_t advance(const BufRec& from, bool* more) {
        *more = next < count;
        if (!*more) return 0;
        if (int16_t rc = lines.get(next++, &text); rc != 0) return rc;
        line_compare_form(from, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()),
                          form_buf, &form, &form_len);
        return 0;
    }
};

// Sorts lines l1..l2 of b in runs of `per_run` lines and writes the merged
// order over them: each run sorted as a small mark would be, its texts in a
// scratch buffer of its own, then the runs' heads compared as the sort
// compares lines, equal lines taken in the order a single sort gives them.
int16_t sort_in_runs(BufferRec& b, LineNo l1, LineNo l2, LineNo per_run, const LineCompare& cmp, int direction) {
    std::vector<std::unique_ptr<SortRun>> runs;
    // Until the merge writes, nothing is changed: a break stops the sort.
    std::optional<BreakableRead> reading;
    reading.emplace();
    for (LineNo at = l1; at <= l2; at += per_run) {
        LineCursor first, last;
        if (int16_t rc = screen::seek_line(b.text, at, &first); rc != 0) return rc;
        if (int16_t rc = screen::seek_line(b.text, std::min(l2, at + per_run - 1), &last); rc != 0) return rc;
        SortEntry* entries = nullptr;
        int32_t count = 0;
        if (int16_t rc = lines_sort(first, last, cmp, direction, -2, &entries, &count); rc != 0) return rc;
        auto run = std::make_unique<SortRun>();
        int16_t rc = run->lines.fill(b.text, entries, count);
        mem_release(entries);
        if (rc != 0) return rc;
        run->count = count;
        runs.push_back(std::move(run));
    }
    // A heap of the runs that still hold lines, the next line to write on top.
    std::vector<size_t> heap;
    for (size_t i = 0; i < runs.size(); ++i) {
        bool more = false;
        if (int16_t rc = runs[i]->advance(b.text, &more); rc != 0) return rc;
        if (more) heap.push_back(i);
    }
    // Whether run i's head goes after run j's (ties: a single sort keeps
    // equal lines in place ascending and reverses them descending).
    const auto after = [&](size_t i, size_t j) {
        const SortRun& x = *runs[i];
        const SortRun& y = *runs[j];
        int r = cmp.compare(x.form, x.form_len, y.form, y.form_len, cmp.ctx);
        if (r == 0) r = i < j ? -1 : 1;
        return r * direction > 0;
    };
    std::make_heap(heap.begin(), heap.end(), after);
    reading.reset();
    WholeOrNothing whole{walk_reset};
    if (int16_t r = whole.begin(b, nullptr); r != 0) return r;
    for (LineNo line = l1; !heap.empty(); ++line) {
        std::pop_heap(heap.begin(), heap.end(), after);
        SortRun& run = *runs[heap.back()];
        if (int16_t rc = put_line(b, line, run.text); rc != 0) return whole.end(rc);
        bool more = false;
        if (int16_t rc = run.advance(b.text, &more); rc != 0) return whole.end(rc);
        if (more) std::push_heap(heap.begin(), heap.end(), after);
        else heap.pop_back();
    }
    changed(b);
    return whole.end(0);
}

int16_t b_sort_mark(BuiltinCall& c) {
    const std::string opt = upper(std::string(pstr_view(c.arg(1))));
    int direction = 1;
    bool fold = false;
    for (char ch : opt) {
        if (ch == 'A') direction = 1;
        else if (ch == 'D') direction = -1;
        else if (ch == 'I') fold = true;
        else if (ch == 'E') fold = false;
        else if (ch != ' ') return MSG_INVALID_OPTION;
    }
    PoolId id;
    Extent m;
    if (int16_t rc = begin_op(c, 2, &id, &m); rc != 0) return rc;
    if (m.type != kLineMark && m.type != kBlockMark) return MSG_LINE_OR_BLOCK_MARK;
    BufferRec& b = *m.buf;
    // Sorted lines are shorter than 2^31 bytes, so a block's columns past
    // that hold nothing of any of them.
    const auto narrow = [](int64_t col) { return static_cast<int32_t>(std::min<int64_t>(col, INT32_MAX)); };
    ColumnCompare cc{fold ? line_compare_ignore_case() : line_compare_exact(), m.type == kBlockMark ? narrow(m.c1) : 0,
                     m.type == kBlockMark ? narrow(m.c2) : -1, &b};
    // Whole lines compare as the sort utility compares them; a block by its
    // columns, keyed by their first bytes.
    LineCompare cmp = cc.base;
    if (m.type == kBlockMark) {
        cmp.compare = column_compare;
        cmp.prefix = cc.base.prefix ? column_prefix : nullptr;
        cmp.ctx = &cc;
        cmp.bytewise = false;
    }
    if (const LineNo per_run = sort_run_lines(); m.l2 - m.l1 + 1 > per_run)
        return sort_in_runs(b, m.l1, m.l2, per_run, cmp, direction);
    // Until the sorted lines are written, nothing is changed: a break stops
    // the sort.
    std::optional<BreakableRead> reading;
    reading.emplace();
    LineCursor first, last;
    if (int16_t rc = screen::seek_line(b.text, m.l1, &first); rc != 0) return rc;
    if (int16_t rc = screen::seek_line(b.text, m.l2, &last); rc != 0) return rc;
    SortEntry* entries = nullptr;
    int32_t count = 0;
    if (int16_t rc = lines_sort(first, last, cmp, direction, -2, &entries, &count); rc != 0) return rc;
    // The lines in their new order go to a buffer of the line storage's own
    // (which the cache spills like any other) rather than into memory, then
    // over the marked lines one by one, each keeping its own line end.
    SortedLines sorted;
    int16_t rc = sorted.fill(b.text, entries, count);
    mem_release(entries);
    if (rc != 0) return rc;
    reading.reset();
    WholeOrNothing whole{walk_reset};
    if (int16_t r = whole.begin(b, nullptr); r != 0) return r;
    std::string line;
    for (int32_t i = 0; i < count && rc == 0; ++i) {
        rc = sorted.get(i, &line);
        if (rc == 0) rc = put_line(b, m.l1 + static_cast<LineNo>(i), line);
    }
    if (rc != 0) return whole.end(rc);
    changed(b);
    return whole.end(0);
}

// ---- Reflow ----

int16_t b_reflow_mark(BuiltinCall& c) {
    PoolId id;
    Extent m;
    if (int16_t rc = begin_op(c, 1, &id, &m); rc != 0) return rc;
    if (m.type != kLineMark && m.type != kBlockMark) return MSG_LINE_OR_BLOCK_MARK;
    Ctx x;
    if (!Ctx::get(&x)) return 0;
    BufferRec& b = *m.buf;
    const bool record = b.text.rec_len != 0;
    const int32_t L = b.text.margin_left, P = b.text.margin_para;
    int32_t R = b.text.margin_right;
    if (R == 254) R = 253;
    const size_t max = max_line_length(b.text);
    const bool same = m.buffer == current_buffer_id();
    BufferRec& ob = *x.b;
    LineNo out_after = same ? m.l2 : x.v->line;
    const LineNo cur_line = x.v->line;
    const int32_t cur_col = x.v->column;
    g_reflow_line = 0;
    g_reflow_col = 0;

    // The words with what followed each, and where the cursor's word is.
    struct Word {
        std::string text, gap;
        bool has_cursor = false;
        int32_t cursor_offset = 0;
    };
    std::vector<Word> words;
    for (LineNo n = m.l1; n <= m.l2; ++n) {
        std::string t;
        if (!get_line(b, n, &t)) break;
        const int32_t from = m.type == kBlockMark ? m.c1 : 0;
        const std::string src = m.type == kBlockMark ? piece(b, t, m.c1, m.c2) : expand_piece(b.text, t, 1, -1, 'E');
        size_t i = 0;
        while (i < src.size()) {
            size_t s = i;
            if (!record)
                while (s < src.size() && src[s] == ' ') ++s;
            else
                while (s < src.size() && src[s] == ' ' && !words.empty() && words.back().gap.empty()) ++s;
            if (s >= src.size()) {
                if (!words.empty()) words.back().gap += src.substr(i);
                break;
            }
            if (!record && s > i && !words.empty()) words.back().gap += src.substr(i, s - i);
            size_t e = s;
            while (e < src.size() && src[e] != ' ') ++e;
            Word w;
            w.text = record ? src.substr(i, e - i) : src.substr(s, e - s);
            const int32_t wc = from + static_cast<int32_t>(record ? i : s);
            if (same && n == cur_line && cur_col >= wc && cur_col < from + static_cast<int32_t>(e)) {
                w.has_cursor = true;
                w.cursor_offset = cur_col - wc;
            }
            words.push_back(w);
            i = e;
        }
    }
    // The new lines go in whole or not at all.
    WholeOrNothing whole{walk_reset};
    if (int16_t r = whole.begin(ob, nullptr); r != 0) return r;
    const bool fixed_spacing = ((b.word_wrap_style & 5) || m.type == kBlockMark) && !record;
    const bool justify = (b.word_wrap_style & 4) && !record;
    std::string line = fill_columns(b, 1, P);
    size_t indent_len = line.size();
    int line_words = 0;
    std::vector<size_t> gaps;   // where each gap between words ends
    LineNo written = 0;
    bool truncated = false;
    int16_t rc = 0;
    int32_t pending_cursor = -1;   // column of the cursor in the current line
    auto write_line = [&](bool last) {
        std::string out = line;
        if (justify && !last && gaps.size() >= 1 && line_words >= 2) {
            const int32_t g = static_cast<int32_t>(gaps.size());
            const int32_t C = R - display_len(ob.text, out);
            if (C > 0) {
                std::vector<int32_t> extra(static_cast<size_t>(g), C / g);
                const int32_t k = C % g;
                if (k > 0) {
                    const int32_t s = std::max(1, g / k);
                    for (int32_t j = 0, gi = g; j < k && gi >= 1; ++j, gi -= s) extra[static_cast<size_t>(gi - 1)] += 1;
                }
                std::string j;
                size_t prev = 0;
                for (int32_t gi = 0; gi < g; ++gi) {
                    j += out.substr(prev, gaps[static_cast<size_t>(gi)] - prev);
                    j.append(static_cast<size_t>(extra[static_cast<size_t>(gi)]), ' ');
                    prev = gaps[static_cast<size_t>(gi)];
                }
                j += out.substr(prev);
                out = j;
            }
        }
        if (out.size() > max) {
            out.resize(max);
            truncated = true;
        }
        if (rc == 0) rc = insert_after(ob, out_after + written, out);
        ++written;
        if (pending_cursor >= 0) {
            g_reflow_line = written;
            g_reflow_col = pending_cursor + 1;
            pending_cursor = -1;
        }
    };
    for (size_t i = 0; i < words.size() && rc == 0; ++i) {
        const Word& w = words[i];
        std::string sep;
        if (line_words > 0) {
            const Word& pw = words[i - 1];
            if (fixed_spacing) {
                const char last = pw.text.empty() ? ' ' : pw.text.back();
                sep = (last == '.' || last == '!' || last == '?') ? "  " : " ";
            } else {
                sep = pw.gap.empty() ? " " : pw.gap;
            }
        }
        const std::string trial = line + sep + w.text;
        if ((display_len(ob.text, trial) > R || trial.size() > 255) && line.size() > indent_len) {
            write_line(false);
            line = fill_columns(b, 1, L);
            indent_len = line.size();
            line_words = 0;
            gaps.clear();
            sep.clear();
        }
        if (line_words > 0) {
            line += sep;
            gaps.push_back(line.size());
        }
        if (w.has_cursor) pending_cursor = display_len(ob.text, line) + w.cursor_offset;
        line += w.text;
        ++line_words;
    }
    if (rc == 0 && line_words > 0) write_line(true);
    if (rc != 0) {
        g_reflow_line = 0;
        g_reflow_col = 0;
        return whole.end(rc);
    }
    changed(ob);
    return whole.end(truncated ? MSG_LINES_TRUNCATED : 0);
}

int16_t b_get_reflow_pos(BuiltinCall& c) {
    const std::string l = std::to_string(g_reflow_line), col = std::to_string(g_reflow_col);
    if (int16_t rc = c.set_out_text(1, l.data(), l.size()); rc != 0) return rc;
    return c.set_out_text(2, col.data(), col.size());
}

// ---- Aligned line copy ----

int16_t range_arg(BuiltinCall& c, unsigned p, int32_t lo, int32_t hi, int32_t* out) {
    if (c.int_arg(p, 0, out) != 0 || *out < lo || *out > hi) return MSG_INVALID_ARGUMENT;
    return 0;
}

int16_t aligned_copy(BuiltinCall& c) {
    int32_t view, column, indent, offset;
    if (c.int_arg(1, 0, &view) != 0) return MSG_INVALID_ARGUMENT;
    if (int16_t rc = range_arg(c, 2, 0, 254, &column); rc != 0) return rc;
    if (int16_t rc = range_arg(c, 3, 0, 127, &indent); rc != 0) return rc;
    if (int16_t rc = range_arg(c, 4, 0, 127, &offset); rc != 0) return rc;
    if (view < 0 || view >= static_cast<int32_t>(world().positions.size())) return MSG_INVALID_ARGUMENT;
    const PositionRec& src = rec(static_cast<PoolId>(view));
    if (!src.in_use || !buffer_at(src.buffer) || src.window < 0) return MSG_INVALID_ARGUMENT;
    if (is_mark(static_cast<PoolId>(view))) return MSG_INVALID_ARGUMENT;
    if (int16_t rc = flush_line(); rc != 0) return rc;
    walk_reset();
    Ctx x;
    if (!Ctx::get(&x)) return MSG_INVALID_ARGUMENT;
    if (src.buffer == current_buffer_id()) return MSG_INVALID_ARGUMENT;
    BufferRec& sb = *buffer_at(src.buffer);
    LineNo sl = src.line < 1 ? 1 : src.line;
    LineNo dl = x.v->line;
    const LineNo slast = buffer_lines(sb);
    // The lines copied go in whole or not at all; reaching the source's end
    // without a line that ends the table is no failure of the copy.
    WholeOrNothing whole{walk_reset};
    if (int16_t r = whole.begin(*x.b, nullptr); r != 0) return r;
    int16_t rc = 0;
    for (;; ++sl) {
        if (sl > slast) {
            rc = MSG_BOTTOM_OF_FILE;
            break;
        }
        std::string t;
        if (!get_line(sb, sl, &t)) {
            rc = MSG_BOTTOM_OF_FILE;
            break;
        }
        if (t.empty() || t[0] == ':') break;
        const size_t o = t.find(';');
        if (o == std::string::npos) continue;
        std::string out(static_cast<size_t>(indent), ' ');
        out += t.substr(0, o);
        const size_t target = static_cast<size_t>(indent + column + offset);
        if (static_cast<int32_t>(o) <= column + offset && target + (t.size() - o) < 255 && out.size() < target)
            out.resize(target, ' ');
        out += t.substr(o);
        cut(*x.b, out);
        if (int16_t irc = insert_after(*x.b, dl, out); irc != 0) return whole.end(irc);
        ++dl;
    }
    changed(*x.b);
    whole.end(0);
    return rc;
}

// ---- Hooks ----

bool hook_mark_of(PoolId buffer, int* type, LineNo* l1, int64_t* c1, LineNo* l2, int64_t* c2, bool* excl) {
    if (!is_mark(g_shown)) return false;
    follow_cursor(g_shown);
    settle(g_shown);
    const PositionRec& b = rec(g_shown);
    const PoolId eid = g_marks[static_cast<size_t>(g_shown)].end;
    if (!b.mark_type || b.buffer != buffer || eid == kNone) return false;
    const PositionRec& e = rec(eid);
    *type = b.mark_type;
    *l1 = b.line;
    *c1 = b.column;
    *l2 = e.line;
    *c2 = e.column;
    *excl = (b.flags & kExclusive) != 0;
    return true;
}

} // namespace

void marks_fix_columns(PoolId buffer, LineNo line, int64_t col, int64_t count, bool insert) {
    sync_table();
    if (count <= 0) return;
    for (size_t id = 0; id < g_marks.size(); ++id) {
        if (!g_marks[id].allocated || !rec(static_cast<PoolId>(id)).in_use) continue;
        PositionRec& b = rec(static_cast<PoolId>(id));
        if (!b.mark_type || b.buffer != buffer || b.mark_type == kLineMark) continue;
        const PoolId eid = g_marks[id].end;
        auto fix = [&](PositionRec& r, bool exclusive_end) {
            if (r.line != line) return;
            const int64_t at = exclusive_end ? r.column - 1 : r.column;
            if (at < col) return;
            int64_t v = r.column;
            if (insert) v = std::min<int64_t>(v + count, kLastColumn);
            else if (r.column >= col + count + (exclusive_end ? 1 : 0)) v -= count;
            else v = col;
            r.column = v;
        };
        fix(b, false);
        if (eid != kNone) fix(rec(eid), b.mark_type == kCharMark && (b.flags & kExclusive));
    }
}

void marks_set_last_match(PoolId buffer, LineNo line, int32_t col, int32_t end_col) {
    g_match = LastMatch{true, buffer, line, col, end_col};
}
void marks_clear_last_match() { g_match = LastMatch{}; }

void install_marks() {
    const struct { Op op; BuiltinFn fn; } table[] = {
        {Op::ALLOC_MARK, b_alloc_mark}, {Op::FREE_MARK, b_free_mark}, {Op::SHOW_MARK, b_show_mark},
        {Op::UNMARK, b_unmark}, {Op::MARK_LINE, b_mark_line}, {Op::MARK_CHAR, b_mark_char},
        {Op::MARK_BLOCK, b_mark_block}, {Op::MARK_TYPE, b_mark_type}, {Op::GET_MARK, b_get_mark},
        {Op::BEGIN_MARK, b_begin_mark}, {Op::END_MARK, b_end_mark}, {Op::BEGIN_MARK_COMPARE, b_begin_compare},
        {Op::END_MARK_COMPARE, b_end_compare}, {Op::MARK_MATCH, b_mark_match},
        {Op::DUPLICATE_MARK, b_duplicate_mark}, {Op::FILL_MARK, b_fill_mark}, {Op::DELETE_MARK, b_delete_mark},
        {Op::SHIFT_MARK_LEFT, b_shift_left}, {Op::SHIFT_MARK_RIGHT, b_shift_right}, {Op::COPY_MARK, b_copy_mark},
        {Op::MOVE_MARK, b_move_mark}, {Op::OVERLAY_BLOCK_MARK, b_overlay}, {Op::ADJUST_BLOCK_MARK, b_adjust},
        {Op::SORT_MARK, b_sort_mark}, {Op::REFLOW_MARK, b_reflow_mark}, {Op::GET_REFLOW_POS, b_get_reflow_pos},
    };
    for (const auto& e : table) vm_register_builtin(static_cast<OpcodeNo>(e.op), e.fn);

    TextHooks& h = text_hooks();
    h.mark_of = hook_mark_of;
    static void (*previous_release)(BufferRec&) = nullptr;
    previous_release = h.release_text;
    h.release_text = [](BufferRec& b) {
        // Marks in a buffer that goes become empty.
        for (size_t id = 0; id < g_marks.size() && id < world().positions.size(); ++id) {
            if (!g_marks[id].allocated) continue;
            const PoolId bid = rec(static_cast<PoolId>(id)).buffer;
            if (bid >= 0 && static_cast<size_t>(bid) < world().buffers.size() &&
                &world().buffers[static_cast<size_t>(bid)] == &b)
                clear_ends(static_cast<PoolId>(id));
        }
        if (previous_release) previous_release(b);
    };
    editor_machine().hooks.on_mark_applies = [] {
        if (status().command.cursor_on) return false;
        PoolId id = g_shown;
        if (!is_mark(id)) return false;
        settle(id);
        return rec(id).mark_type != 0 && rec(id).buffer == current_buffer_id() && current_buffer_id() != kNone;
    };
}

} // namespace torve::edit
