// The cursor line edited where it lies in the line storage (see
// long_line.h): pieces read near the cursor, columns counted from places
// kept along the line, edits spliced in at a byte.
#include "editor/edit/long_line.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "editor/edit/marks.h"
#include "editor/screen/line_places.h"
#include "editor/screen/redraw.h"
#include "engine/buffer.h"
#include "engine/text_walk.h"
#include "lib/messages/messages.h"
#include "lib/text/pieces.h"

namespace torve::edit {

using namespace torve::screen;

namespace {

// Places (byte from 0, column from 1) of unit starts found on walks along
// the line, one every kPlaceEvery bytes at most; a conversion starts from
// the nearest. They hold while the line is unchanged before them: an edit
// of this layer drops those at and after its byte, any other change of the
// buffer drops them all.
constexpr int64_t kPlaceEvery = 64 * 1024;
constexpr size_t kMostPlaces = 8192;
constexpr int32_t kPiece = 64 * 1024;

struct Places {
    LinePlace read;  // where the last read found its block
    const BufferRec* b = nullptr;
    LineNo line = 0;
    int64_t line_pos = 0;
    uint32_t stamp = 0;
    uint64_t layout = 0;
    text::KeptPlaces at{kMostPlaces};
};
Places g_places;
LongLine g_line;
// The last line measured and found not long, while its buffer is unchanged
// (its change count and size): asked again (a change of every match asks
// of each line it changes several times), it is not looked up and measured
// again.
struct ShortLine {
    const BufferRec* b = nullptr;
    LineNo line = 0;
    uint32_t stamp = 0;
    int64_t size = -1;
} g_short;

uint64_t layout_of(const BufRec& b) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (uint8_t t : b.tabs) mix(t);
    mix(tabs_expand(b));
    mix(text::utf8_on());
    return h;
}

// The first tab stop after column k, for columns of any size.
int64_t next_stop(const BufRec& b, int64_t k) {
    if (k < 0x7FFFFF00) return tab_next(b, static_cast<int32_t>(k));
    return k - ((k - 1) % 8) + 8;
}

void keep_place(int64_t p, int64_t col) {
    text::KeptPlaces& at = g_places.at;
    if (!at.empty() && p - at.back().byte < kPlaceEvery) return;
    at.keep({p, col});
}

} // namespace

int64_t long_edit_bytes() {
    static const int64_t bytes = [] {
        long long v = 0;
        return text::env_number("TORVE_LONG_LINE_KB", &v) && v > 0 && v < (int64_t{1} << 40) ? v * 1024
                                                                                            : int64_t{1} << 20;
    }();
    return bytes;
}

bool long_line_place(const BufferRec& b, LineNo n, int64_t col, int64_t* byte, int64_t* at_col) {
    const Places& m = g_places;
    if (m.b != &b || m.line != n || m.stamp != b.text.change_count || m.layout != layout_of(b.text)) return false;
    text::TextPlace q;
    if (!m.at.last_by_col(col + 1, &q)) return false;
    *byte = q.byte;
    *at_col = q.col - 1;
    return true;
}

bool line_is_long(const Ctx& x, LineNo n, int64_t* len) {
    *len = 0;
    if (n < 1 || x.b->text.rec_len) return false;
    LineCursor c;
    if (screen::seek_line(x.b->text, n, &c) != 0) return false;
    if (::line_length(c, len) != 0) return false;
    return *len > long_edit_bytes();
}

LongLine* long_line(const Ctx& x, bool any) {
    if (x.v->line < 1 || x.b->text.rec_len || line_buffer_holds(x)) return nullptr;
    LongLine& l = g_line;
    BufRec& bt = x.b->text;
    ShortLine& known = g_short;
    if (!any && known.b == x.b && known.line == x.v->line && known.stamp == bt.change_count &&
        known.size == bt.total_size)
        return nullptr;
    LineCursor c;
    if (screen::seek_line(bt, x.v->line, &c) != 0) return nullptr;
    const int64_t pos = c.block_pos + c.offset;
    if (l.b_ != x.b || l.line_no_ != x.v->line || l.line_pos_ != pos || l.stamp_ != bt.change_count) {
        int64_t len = 0;
        const MsgCode rc = ::line_length(c, &len);
        if (rc != 0 || (len <= long_edit_bytes() && !any)) {
            l.b_ = nullptr;
            known = rc == 0 ? ShortLine{x.b, x.v->line, bt.change_count, bt.total_size} : ShortLine{};
            return nullptr;
        }
        l.b_ = x.b;
        l.line_no_ = x.v->line;
        l.line_pos_ = pos;
        l.stamp_ = bt.change_count;
        l.len_ = len;
    }
    l.id_ = current_buffer_id();
    l.c_ = c;
    Places& m = g_places;
    const uint64_t layout = layout_of(bt);
    if (m.b != x.b || m.line != x.v->line || m.line_pos != pos || m.stamp != bt.change_count || m.layout != layout) {
        m = Places{};
        m.b = x.b;
        m.line = x.v->line;
        m.line_pos = pos;
        m.stamp = bt.change_count;
        m.layout = layout;
    }
    return &l;
}

// The walk behind every conversion, as column_convert walks a text in
// memory: from the nearest kept place, a run of one-byte, one-cell units
// in one step, any other unit measured alone.
int64_t LongLine::convert(char mode, int64_t value) {
    const BufRec& bt = b_->text;
    const bool ex = tabs_expand(bt);
    text::TextPlace s{0, 1};
    const text::KeptPlaces& kept = g_places.at;
    if (mode == 'I') kept.last_by_byte(value - 1, &s);
    else if (mode == 'L') s = kept.empty() ? s : kept.back();
    else kept.last_by_col(value, &s);
    int64_t p = s.byte, col = s.col;
    int64_t keep_at = p + kPlaceEvery;
    // What the walk reads enters the cache behind the blocks in use.
    TextReadAhead ahead;
    text::PieceReader r(kPiece, [this](int64_t at, int32_t count, std::string* out) {
        const int64_t want = std::min<int64_t>(count, len_ - at);
        if (want <= 0) return true;
        const size_t had = out->size();
        // A read that fails or gives nothing ends the walk there.
        if (text_bytes_at(c_, line_pos_ + at, static_cast<int32_t>(want), &g_places.read, out) != 0 ||
            out->size() == had)
            return true;
        return at + static_cast<int64_t>(out->size() - had) >= len_;
    });
    r.start(p);
    while (p < len_ && r.ahead()) {
        if (p >= keep_at) {
            keep_place(p, col);
            keep_at = p + kPlaceEvery;
        }
        const int64_t run = std::min<int64_t>(static_cast<int64_t>(r.plain_run(!ex)), std::max<int64_t>(keep_at - p, 1));
        if (run > 0) {
            const int64_t j = p + run;
            if (mode == 'I') {
                const int64_t stop = std::min(value - 1, j);
                if (stop > p) {
                    col += stop - p;
                    r.skip(static_cast<size_t>(stop - p));
                    p = stop;
                }
                if (p < j) break;
                continue;
            }
            if (mode == 'T' || mode == 'P') {
                if (value <= col) return p + 1;
                if (value - col < j - p) return p + (value - col) + 1;
            }
            col += j - p;
            r.skip(static_cast<size_t>(run));
            p = j;
            continue;
        }
        const text::Unit u = r.unit();
        const int64_t cells = u.kind == text::Unit::Tab ? (ex ? next_stop(bt, col) - col : 1) : u.width;
        if (mode == 'I' && p + u.len > value - 1) break;
        if (mode == 'T' || mode == 'P') {
            const int64_t next = col + cells;
            if (value < next) {
                if (value <= col) return p + 1;
                return mode == 'T' ? -(p + 1) : p + 1;
            }
        }
        col += cells;
        p += u.len;
        r.skip(static_cast<size_t>(u.len));
    }
    switch (mode) {
        case 'I': return col + (p >= len_ && value - 1 > len_ ? value - 1 - len_ : 0);
        case 'T':
        case 'P': return len_ + 1 + (value > col ? value - col : 0);
        default: return col - 1;
    }
}

int64_t LongLine::column_after(int64_t pos) {
    const int64_t col = convert('I', pos);
    if (pos < 1 || pos > len_) return col + 1;
    const text::Unit u = unit_at(unit_start(pos));
    if (u.kind == text::Unit::Tab) return tabs_expand(b_->text) ? next_stop(b_->text, col) : col + 1;
    return col + u.width;
}

std::string LongLine::bytes(int64_t pos, int32_t n) {
    std::string out;
    if (pos < 1 || pos > len_ || n <= 0) return out;
    const int64_t want = std::min<int64_t>(n, len_ - (pos - 1));
    text_bytes_at(c_, line_pos_ + pos - 1, static_cast<int32_t>(want), &g_places.read, &out);
    if (static_cast<int64_t>(out.size()) > want) out.resize(static_cast<size_t>(want));
    return out;
}

text::Unit LongLine::unit_at(int64_t pos) {
    if (pos < 1 || pos > len_) {
        text::Unit none;
        none.len = 0;
        return none;
    }
    const std::string s = bytes(pos, 64);
    return text::unit_at(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0);
}

int64_t LongLine::unit_start(int64_t pos) {
    if (pos < 1 || pos > len_) return pos;
    // A unit is a character and the marks after it: a few dozen bytes back
    // tell where the one at pos starts.
    const int64_t from = std::max<int64_t>(1, pos - 64);
    const std::string s = bytes(from, static_cast<int32_t>(pos - from + 64));
    return from + static_cast<int64_t>(text::unit_start(reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                                                        static_cast<size_t>(pos - from)));
}

int64_t LongLine::unit_before(int64_t pos) {
    if (pos <= 1) return 0;
    const int64_t from = std::max<int64_t>(1, pos - 64);
    const int64_t upto = std::min<int64_t>(pos + 63, len_);
    const std::string s = upto >= from ? bytes(from, static_cast<int32_t>(upto - from + 1)) : std::string();
    const size_t i = static_cast<size_t>(std::min<int64_t>(pos - from, static_cast<int64_t>(s.size())));
    return from + static_cast<int64_t>(text::unit_before(reinterpret_cast<const uint8_t*>(s.data()), s.size(), i));
}

std::string LongLine::line_end() {
    std::string e;
    text_bytes(c_, line_pos_ + len_, 2, &e);
    if (!e.empty() && static_cast<uint8_t>(e[0]) == b_->text.newline2) e.resize(1);
    else if (e.size() == 2 && static_cast<uint8_t>(e[1]) != b_->text.newline2) e.resize(1);
    return e;
}

int16_t LongLine::splice(int64_t pos, int64_t remove, std::string_view text) {
    BufRec& bt = const_cast<BufferRec*>(b_)->text;
    // Where marks on the line stand before and after the change.
    const int64_t c0 = convert('I', pos) - 1;
    const int64_t old_end = convert('I', pos + remove) - 1;
    const bool was_modified = bt.modified;
    if (int16_t rc = line_splice(c_, pos - 1, remove, reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<int32_t>(text.size()));
        rc != 0)
        return rc;
    len_ += static_cast<int64_t>(text.size()) - remove;
    stamp_ = bt.change_count;
    // Places before the change still hold; reads near it start from its
    // block (found once, not from the line's start for every read).
    Places& m = g_places;
    m.at.drop_from(pos - 1);
    m.stamp = bt.change_count;
    std::string one;
    if (len_ > 0) text_bytes_at(c_, line_pos_ + std::min(pos - 1, len_ - 1), 1, &m.read, &one);
    const int64_t new_end = convert('I', pos + static_cast<int64_t>(text.size())) - 1;
    const int64_t delta = new_end - old_end;
    auto clamp = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, kColumnLimit)); };
    if (delta > 0) marks_fix_columns(id_, line_no_, clamp(c0), clamp(delta), true);
    else if (delta < 0) marks_fix_columns(id_, line_no_, clamp(std::max(c0, new_end)), clamp(-delta), false);
    if (!was_modified) mark_redraw(kRedrawTitle);
    mark_redraw(kRedrawCursorLine | kRedrawCursor);
    return 0;
}

int64_t LongLine::split_tab_at(int64_t col, int16_t* rc) {
    *rc = 0;
    const int64_t t = convert('T', col + 1);
    if (t >= 0) return t;
    const int64_t p = -t;
    const std::string ch = bytes(p, 1);
    // Inside a wide character: the character itself, never split.
    if (ch != "\t") return p;
    const int64_t start = convert('I', p);
    const int64_t width = column_after(p) - start;
    *rc = splice(p, 1, std::string(static_cast<size_t>(width), ' '));
    return p + (col + 1 - start);
}

// ---- Enter and join ----

namespace {

// While an Enter or a join changes the buffer step by step, the places of
// the line kept at its start still hold for the bytes before `upto` when
// only bytes from there on changed: they are kept through it.
struct KeepPlaces {
    const BufferRec* b;
    LineNo line;
    bool valid;
    KeepPlaces(const BufferRec& buf, LineNo n)
        : b(&buf), line(n), valid(g_places.b == &buf && g_places.line == n && g_places.stamp == buf.text.change_count) {}
    void keep(int64_t upto) {
        Places& m = g_places;
        if (!valid || m.b != b || m.line != line) return;
        m.at.drop_from(upto);
        m.stamp = b->text.change_count;
        m.read = LinePlace{};
    }
};

// Line n by the block counts from the top, never by stepping over a long
// line next to it entry by entry; kept for the look-ups that follow.
int16_t line_at(BufRec& bt, LineNo n, LineCursor* c) {
    line_top(*c, bt);
    if (int16_t rc = line_goto(*c, n); rc != 0) return rc;
    screen::remember_place(*c);
    return 0;
}

// Moves the text of line `from` into line `to` (the line before or after
// it), a piece at a time, so neither is ever whole in memory: the text
// goes to the end of an earlier line, or to the start of a later one.
int16_t move_text(BufRec& bt, LineNo from, LineNo to, int64_t from_at, int64_t count) {
    const bool down = to > from;
    int64_t dst_len = -1;  // the earlier line's length, as it grows
    while (count > 0) {
        const int64_t n = std::min<int64_t>(count, 1 << 20);
        LineCursor src, dst;
        if (int16_t rc = line_at(bt, from, &src); rc != 0) return rc;
        // Down: the last piece of the part that moves, to the start of the
        // later line. Up: the first piece, to the end of the earlier line.
        const int64_t at = down ? from_at + count - n : from_at;
        std::string piece;
        if (int16_t rc = text_bytes(src, src.block_pos + src.offset + at, static_cast<int32_t>(n), &piece); rc != 0)
            return rc;
        piece.resize(static_cast<size_t>(n));
        if (int16_t rc = line_splice(src, at, n, nullptr, 0); rc != 0) return rc;
        if (int16_t rc = line_at(bt, to, &dst); rc != 0) return rc;
        if (!down && dst_len < 0)
            if (int16_t rc = ::line_length(dst, &dst_len); rc != 0) return rc;
        const int64_t dst_at = down ? 0 : dst_len;
        if (int16_t rc = line_splice(dst, dst_at, 0, reinterpret_cast<const uint8_t*>(piece.data()),
                                     static_cast<int32_t>(piece.size()));
            rc != 0)
            return rc;
        if (!down) dst_len += n;
        count -= n;
    }
    return 0;
}

} // namespace

int16_t long_break_line(const Ctx& x, LongLine& l, int64_t pos) {
    BufRec& bt = x.b->text;
    const LineNo line = l.line();
    const int64_t head = pos - 1, tail = l.size() - head;
    const std::string end = l.line_end();
    // A new empty line with the line's own end takes the shorter part: the
    // head before the line, or the tail after it.
    // It goes in front of the line after it where there is one, so that
    // neither long line is walked to its end to find the place.
    LineCursor c;
    const LineNo after = tail <= head ? line : line - 1;
    const auto* e = reinterpret_cast<const uint8_t*>(end.data());
    const int32_t en = static_cast<int32_t>(end.size());
    if (line_at(bt, after + 1, &c) == 0) {
        if (int16_t rc = line_insert_raw_before(e, en, c); rc != 0) return rc;
    } else {
        if (int16_t rc = line_at(bt, after, &c); rc != 0) return rc;
        if (int16_t rc = line_insert_raw(e, en, c); rc != 0) return rc;
    }
    KeepPlaces kept(*x.b, line);
    int16_t rc = 0;
    if (tail <= head) {
        rc = move_text(bt, line, line + 1, head, tail);
        if (rc == 0) kept.keep(head);
    } else {
        // The head moves up into the new line before; the long line, now
        // line + 1, keeps the rest.
        rc = move_text(bt, line + 1, line, 0, head);
    }
    // The cursor's view stays on the line broken (a line put in before it
    // moved it on); the caller takes it to the next.
    x.v->line = line;
    return rc;
}

int16_t long_join_line(const Ctx& x) {
    BufRec& bt = x.b->text;
    const LineNo line = x.v->line;
    int64_t len1 = 0, len2 = 0;
    LineCursor c1, c2;
    if (int16_t rc = line_at(bt, line, &c1); rc != 0) return rc;
    if (int16_t rc = ::line_length(c1, &len1); rc != 0) return rc;
    if (int16_t rc = line_at(bt, line + 1, &c2); rc != 0) return rc;
    if (int16_t rc = ::line_length(c2, &len2); rc != 0) return rc;
    // The joined line has the next line's end: with the same ends either
    // part may move, else the cursor line's text goes to the next line.
    std::string e1, e2;
    text_bytes(c1, c1.block_pos + c1.offset + len1, 2, &e1);
    text_bytes(c2, c2.block_pos + c2.offset + len2, 2, &e2);
    auto end_of = [&](std::string& e) {
        if (!e.empty() && static_cast<uint8_t>(e[0]) == bt.newline2) e.resize(1);
        else if (e.size() == 2 && static_cast<uint8_t>(e[1]) != bt.newline2) e.resize(1);
    };
    end_of(e1);
    end_of(e2);
    LineCursor d;
    KeepPlaces kept(*x.b, line);
    const bool up = len2 <= len1 && e1 == e2;
    if (up) {
        if (int16_t rc = move_text(bt, line + 1, line, 0, len2); rc != 0) return rc;
        if (int16_t rc = line_at(bt, line + 1, &d); rc != 0) return rc;
    } else {
        if (int16_t rc = move_text(bt, line, line + 1, 0, len1); rc != 0) return rc;
        if (int16_t rc = line_at(bt, line, &d); rc != 0) return rc;
    }
    int16_t rc = line_delete(d);
    if (rc == MSG_BOTTOM_OF_FILE) rc = 0;
    // The next line's text went to the end of this one: its places hold.
    if (rc == 0 && up) kept.keep(len1);
    return rc;
}

} // namespace torve::edit
