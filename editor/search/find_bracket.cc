// find-bracket: the bracket that matches one on the cursor line, found by a
// walk over the stored text in place, block by block, counting the two
// bytes of the pair (the file's unread parts are looked at where they lie,
// so the walk keeps no blocks and no descriptors for the text it passes).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "editor/edit/editing.h"
#include "editor/edit/editing_impl.h"
#include "editor/interp/opcodes.h"
#include "editor/interp/vm.h"
#include "editor/names/editor_machine.h"
#include "editor/screen/line_places.h"
#include "editor/search/search.h"
#include "engine/buffer.h"
#include "engine/text_walk.h"
#include "lib/messages/messages.h"

namespace torve::search {

namespace {

constexpr int kBlocksPerPoll = 64;

bool break_poll() {
    torve::editor_machine().poll_break();
    return vm_break_set();
}

// A whole decimal number of at most 18 digits (blanks around it allowed).
bool decimal(std::string_view s, int64_t* out) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty() || s.size() > 18) return false;
    int64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (ch - '0');
    }
    *out = v;
    return true;
}

// The byte after position `off` of the walk's block (it may lie in the
// next block); -1 at the end of the text.
int16_t byte_after(const TextWalk& w, const uint8_t* p, int32_t len, int32_t off, int* out) {
    *out = -1;
    if (off + 1 < len) {
        *out = p[off + 1];
        return 0;
    }
    TextWalk next = w;
    for (;;) {
        bool more = false;
        if (int16_t rc = text_walk_step(next, 1, &more); rc != 0) return rc;
        if (!more) return 0;
        const uint8_t* q;
        int32_t n;
        if (int16_t rc = text_walk_bytes(next, &q, &n); rc != 0) return rc;
        if (n > 0) {
            *out = q[0];
            return 0;
        }
    }
}

// The pair's bytes and how a byte found is judged: in a text buffer whose
// line end is one of the pair's bytes, a byte that ends a line is not text.
struct Pair {
    uint8_t self = 0, other = 0;
    bool check_ends = false;
    uint8_t nl1 = 13, nl2 = 10;

    int16_t is_end(const TextWalk& w, const uint8_t* p, int32_t len, int32_t off, bool* end) const {
        *end = false;
        if (!check_ends) return 0;
        if (p[off] == nl2) {
            *end = true;
            return 0;
        }
        if (p[off] != nl1 || nl1 == nl2) return 0;
        int next = -1;
        if (int16_t rc = byte_after(w, p, len, off, &next); rc != 0) return rc;
        *end = next == nl2;
        return 0;
    }
};

// Counts the pair's bytes in p[from, to) going forward (dir > 0) or in
// p[from, to) from its end going back, 16 bytes at a time where the
// machine compares that many at once: the place where the depth comes back
// to 0, or -1 (the depth carried on).
int64_t count_pair(const uint8_t* p, int64_t from, int64_t to, uint8_t self, uint8_t other, int dir,
                   int64_t* depth) {
    auto one = [&](int64_t i) {
        if (p[i] == self) ++*depth;
        else if (p[i] == other && --*depth == 0) return true;
        return false;
    };
#if defined(__SSE2__)
    const __m128i vs = _mm_set1_epi8(static_cast<char>(self)), vo = _mm_set1_epi8(static_cast<char>(other));
    auto masks = [&](int64_t at, unsigned* ms, unsigned* mo) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        *ms = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vs)));
        *mo = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vo)));
    };
    if (dir > 0) {
        int64_t i = from;
        for (; i + 16 <= to; i += 16) {
            unsigned ms, mo;
            masks(i, &ms, &mo);
            for (unsigned m = ms | mo; m; m &= m - 1) {
                const unsigned b = static_cast<unsigned>(__builtin_ctz(m));
                if (ms >> b & 1) ++*depth;
                else if (--*depth == 0) return i + b;
            }
        }
        for (; i < to; ++i)
            if (one(i)) return i;
        return -1;
    }
    int64_t i = to;
    for (; i - 16 >= from; i -= 16) {
        unsigned ms, mo;
        masks(i - 16, &ms, &mo);
        for (unsigned m = ms | mo; m; m &= ~(1u << (31 - __builtin_clz(m)))) {
            const unsigned b = static_cast<unsigned>(31 - __builtin_clz(m));
            if (ms >> b & 1) ++*depth;
            else if (--*depth == 0) return i - 16 + b;
        }
    }
    for (--i; i >= from; --i)
        if (one(i)) return i;
    return -1;
#else
    if (dir > 0) {
        for (int64_t i = from; i < to; ++i)
            if (one(i)) return i;
    } else {
        for (int64_t i = to - 1; i >= from; --i)
            if (one(i)) return i;
    }
    return -1;
#endif
}

// Counts the pair's bytes from buffer position `from` on in direction dir
// (the bracket itself already counted: depth 1) and stops where the depth
// comes back to 0: *found and *at, the walk on the block that holds it.
int16_t walk_pair(TextWalk& w, const Pair& pr, FilePos from, int dir, bool* found, FilePos* at) {
    *found = false;
    int64_t depth = 1;
    int blocks = 0;
    for (;;) {
        if (++blocks >= kBlocksPerPoll) {
            blocks = 0;
            if (break_poll()) return MSG_BREAK_PRESSED;
        }
        const uint8_t* p;
        int32_t len;
        if (int16_t rc = text_walk_bytes(w, &p, &len); rc != 0) return rc;
        const FilePos base = w.block_pos;
        if (!pr.check_ends) {
            // No byte of the pair ends a line: the block is counted whole.
            const int64_t lo = dir > 0 ? std::max<FilePos>(0, from - base) : 0;
            const int64_t hi = dir > 0 ? len : std::min<FilePos>(from - base + 1, len);
            if (lo < hi) {
                const int64_t i = count_pair(p, lo, hi, pr.self, pr.other, dir, &depth);
                if (i >= 0) {
                    *found = true;
                    *at = base + i;
                    return 0;
                }
            }
        } else if (dir > 0) {
            int32_t off = static_cast<int32_t>(std::max<FilePos>(0, from - base));
            // The next place of each byte, each looked for again only once
            // the walk has passed it.
            const uint8_t* end = p + len;
            const uint8_t* s = off < len ? static_cast<const uint8_t*>(std::memchr(p + off, pr.self, len - off)) : nullptr;
            const uint8_t* o = off < len ? static_cast<const uint8_t*>(std::memchr(p + off, pr.other, len - off)) : nullptr;
            while (s || o) {
                const bool is_other = o && (!s || o < s);
                const uint8_t* hit = is_other ? o : s;
                bool line_end = false;
                if (int16_t rc = pr.is_end(w, p, len, static_cast<int32_t>(hit - p), &line_end); rc != 0) return rc;
                if (!line_end) {
                    depth += is_other ? -1 : 1;
                    if (depth == 0) {
                        *found = true;
                        *at = base + (hit - p);
                        return 0;
                    }
                }
                const uint8_t* next = hit + 1;
                if (is_other) o = next < end ? static_cast<const uint8_t*>(std::memchr(next, pr.other, end - next)) : nullptr;
                else s = next < end ? static_cast<const uint8_t*>(std::memchr(next, pr.self, end - next)) : nullptr;
            }
        } else {
            const FilePos lim = std::min<FilePos>(from - base, static_cast<FilePos>(len) - 1);
            if (lim >= 0) {
                const size_t n = static_cast<size_t>(lim) + 1;
                const uint8_t* s = static_cast<const uint8_t*>(memrchr(p, pr.self, n));
                const uint8_t* o = static_cast<const uint8_t*>(memrchr(p, pr.other, n));
                while (s || o) {
                    const bool is_other = o && (!s || o > s);
                    const uint8_t* hit = is_other ? o : s;
                    bool line_end = false;
                    if (int16_t rc = pr.is_end(w, p, len, static_cast<int32_t>(hit - p), &line_end); rc != 0)
                        return rc;
                    if (!line_end) {
                        depth += is_other ? -1 : 1;
                        if (depth == 0) {
                            *found = true;
                            *at = base + (hit - p);
                            return 0;
                        }
                    }
                    const size_t before = static_cast<size_t>(hit - p);
                    if (is_other) o = before ? static_cast<const uint8_t*>(memrchr(p, pr.other, before)) : nullptr;
                    else s = before ? static_cast<const uint8_t*>(memrchr(p, pr.self, before)) : nullptr;
                }
            }
        }
        bool more = false;
        if (int16_t rc = text_walk_step(w, dir, &more); rc != 0) return rc;
        if (!more) return 0;
    }
}

// find-bracket(pos, other, dir): the byte at text position pos of the
// cursor line is a bracket and `other` its partner; the one that matches it
// is looked for forward (dir 1) or back (dir -1), nesting counted. The
// result is "line pos" (the match's line and its text position there), or
// "" when there is none. A break stops the walk.
int16_t b_find_bracket(BuiltinCall& c) {
    c.set_result("");
    int64_t pos = 0;
    if (!decimal(pstr_view(c.arg(1)), &pos) || pos < 1) return MSG_INVALID_NUMBER_ARG;
    const std::string_view other = pstr_view(c.arg(2));
    const std::string_view dir_text = pstr_view(c.arg(3));
    int dir = 0;
    if (dir_text == "1" || dir_text == "+1") dir = 1;
    else if (dir_text == "-1") dir = -1;
    if (other.size() != 1 || dir == 0) return MSG_INVALID_ARGUMENT;
    edit::Ctx x;
    if (!edit::Ctx::get(&x) || x.v->line < 1) return 0;
    if (int16_t rc = edit::flush_line(); rc != 0) return rc;
    BufRec& bt = x.b->text;
    LineCursor lc;
    if (int16_t rc = screen::seek_line(bt, x.v->line, &lc); rc != 0) return rc == MSG_BOTTOM_OF_FILE ? 0 : rc;
    int64_t len = 0;
    if (int16_t rc = line_length(lc, &len); rc != 0) return rc;
    if (pos > len) return 0;
    const FilePos start = lc.block_pos + lc.offset + pos - 1;

    TextReadAhead ahead;
    TextWalk w;
    if (int16_t rc = text_walk_start(w, lc); rc != 0) return rc;
    if (int16_t rc = text_walk_to(w, start); rc != 0) return rc == MSG_STRING_NOT_FOUND ? 0 : rc;
    Pair pr;
    {
        const uint8_t* p;
        int32_t n;
        if (int16_t rc = text_walk_bytes(w, &p, &n); rc != 0) return rc;
        pr.self = p[start - w.block_pos];
    }
    pr.other = static_cast<uint8_t>(other[0]);
    pr.nl1 = bt.newline1;
    pr.nl2 = bt.newline2;
    pr.check_ends = bt.rec_len == 0 && (pr.other == pr.nl1 || pr.other == pr.nl2 || pr.self == pr.nl1 ||
                                        pr.self == pr.nl2);
    if (pr.self == pr.other) return 0;

    bool found = false;
    FilePos at = 0;
    if (int16_t rc = walk_pair(w, pr, dir > 0 ? start + 1 : start - 1, dir, &found, &at); rc != 0) return rc;
    if (!found) return 0;
    LineCursor m;
    FilePos line_pos = 0;
    if (int16_t rc = text_walk_line(w, static_cast<int32_t>(at - w.block_pos), &m, &line_pos); rc != 0) return rc;
    if (m.line < 1) return 0;  // the top line is no text
    c.set_result(std::to_string(m.line) + " " + std::to_string(at - line_pos + 1));
    return 0;
}

} // namespace

void install_find_bracket() { vm_register_builtin(static_cast<OpcodeNo>(Op::FIND_BRACKET), b_find_bracket); }

} // namespace torve::search
