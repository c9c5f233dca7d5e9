// The search built-ins on the current view: the search state, the line
// by line search through the line storage, replacement and the saved form.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "editor/edit/editing.h"
#include "editor/edit/editing_impl.h"
#include "editor/edit/long_line.h"
#include "editor/edit/marks.h"
#include "editor/interp/opcodes.h"
#include "editor/interp/vm.h"
#include "editor/names/editor_machine.h"
#include "editor/screen/line_places.h"
#include "editor/screen/redraw.h"
#include "editor/screen/screen.h"
#include "lib/regex/regex.h"
#include "editor/search/search.h"
#include "editor/search/text_scan.h"
#include "lib/messages/messages.h"
#include "lib/report/report.h"
#include "engine/buffer.h"
#include "engine/text_walk.h"
#include "engine/undo.h"

namespace torve::search {

using namespace torve::screen;
using torve::edit::Ctx;

namespace {

constexpr uint32_t kLinesPerPoll = 1024;

struct LastMatch {
    bool valid = false;
    PoolId buffer = kNone;
    LineNo line = 0;
    int64_t column = 0;      // 1-based text position of the match
    int32_t length = 0;
    int32_t cursor_offset = 0;
    ::FilePos point = 0;      // buffer position of the match start
    MatchResult m;           // tags and cursor mark of a regular expression
    bool regex = false;
};

struct SearchState {
    std::string pattern;
    uint16_t options = 0;
    int direction = 1;
    std::string word_pattern = "[A-Za-z0-9_$]";
    bool default_ignore = false;
    LastMatch last;

    // The compiled expression and what it was compiled from.
    Regex re;
    bool re_built = false;
    std::string re_pattern;
    bool re_icase = false;
    int re_dir = 1;

    Regex word_re;
    bool word_built = false;
    std::string word_re_pattern;
};

SearchState& state() {
    static SearchState s;
    return s;
}

// A break typed at the terminal or signalled stops a long search.
bool break_poll() {
    torve::editor_machine().poll_break();
    return vm_break_set();
}

std::string arg_text(BuiltinCall& c, unsigned p) { return std::string(pstr_view(c.arg(p))); }

int16_t compile_into(Regex& re, const std::string& pattern, int dir, bool icase) {
    PBuf p;
    pstr_set(p, pattern, PSTR_MAX);
    re.set_break_poll(break_poll);
    return re.compile(p, dir, icase);
}

int16_t ensure_regex(SearchState& s) {
    const bool icase = (s.options & kOptIgnoreCase) != 0;
    if (s.re_built && s.re_pattern == s.pattern && s.re_icase == icase && s.re_dir == s.direction) return 0;
    s.re_built = false;
    if (int16_t rc = compile_into(s.re, s.pattern, s.direction, icase); rc != 0) return rc;
    s.re_built = true;
    s.re_pattern = s.pattern;
    s.re_icase = icase;
    s.re_dir = s.direction;
    return 0;
}

// Word characters by the word pattern.
struct WordTest {
    Regex* re = nullptr;
    bool is_word(uint8_t ch, int16_t* rc) const {
        bool m = false;
        *rc = re->match_here(&ch, 1, 0, &m);
        return m;
    }
    // The match [col, col + len) stands alone: no word character on
    // either side.
    bool alone(const uint8_t* text, int32_t len, int32_t col, int32_t mlen, int16_t* rc) const {
        *rc = 0;
        if (col > 1 && is_word(text[col - 2], rc)) return false;
        if (*rc) return false;
        const int32_t after = col - 1 + mlen;
        if (after < len && is_word(text[after], rc)) return false;
        return *rc == 0;
    }
};

int16_t word_test(Regex& re, bool* built, std::string* built_from, const std::string& pattern, WordTest* out) {
    if (!*built || *built_from != pattern) {
        *built = false;
        if (int16_t rc = compile_into(re, pattern, 1, false); rc != 0) return rc;
        *built = true;
        *built_from = pattern;
    }
    out->re = &re;
    return 0;
}

// One line searched from a start column: plain text or the expression,
// with whole words when asked. *col = 0 when absent.
struct LineSearch {
    bool regex = false;
    Regex* re = nullptr;
    std::string pattern;
    bool icase = false;
    int dir = 1;
    bool words = false;
    WordTest word;

    int16_t find(const uint8_t* text, int32_t len, int32_t start, int32_t* col, int32_t* mlen) const {
        *col = 0;
        *mlen = 0;
        for (;;) {
            int32_t at = 0, n = 0;
            if (regex) {
                if (int16_t rc = re->search(text, len, start, dir, &at); rc != 0) return rc;
                n = at ? re->result().length : 0;
            } else {
                at = plain_search(text, len, pattern, icase, start, dir);
                n = static_cast<int32_t>(pattern.size());
            }
            if (at == 0) return 0;
            if (!words) {
                *col = at;
                *mlen = n;
                return 0;
            }
            int16_t rc = 0;
            if (word.alone(text, len, at, n, &rc)) {
                *col = at;
                *mlen = n;
                return 0;
            }
            if (rc) return rc;
            start = at + dir;
            if (start < 1 || start > len + 1) return 0;
        }
    }
};

int16_t prepare(SearchState& s, LineSearch* ls) {
    ls->regex = (s.options & kOptRegex) != 0;
    ls->icase = (s.options & kOptIgnoreCase) != 0;
    ls->dir = s.direction;
    ls->pattern = s.pattern;
    ls->words = (s.options & kOptWords) != 0;
    if (ls->regex) {
        if (int16_t rc = ensure_regex(s); rc != 0) return rc;
        ls->re = &s.re;
    }
    if (ls->words) return word_test(s.word_re, &s.word_built, &s.word_re_pattern, s.word_pattern, &ls->word);
    return 0;
}

struct Hit {
    LineNo line = 0;
    int64_t column = 0;
    int32_t length = 0;
    std::string text;  // the line's text (empty for a long line judged where it lies)
    bool long_line = false;
    MatchResult m;
};

// The shown mark a search is limited to: its lines, and display columns
// (0-based, inclusive) on its first and last lines (character mark) or on
// every line (block mark).
struct MarkLimit {
    bool on = false;
    int type = 0;  // 1 line, 2 character, 4 block
    LineNo l1 = 0, l2 = 0;
    int32_t c1 = 0, c2 = 0;

    // The text positions [*lo, *hi] a match on `line` must lie in.
    void range(const BufRec& bt, LineNo line, const std::string& text, int32_t* lo, int32_t* hi) const {
        const int32_t len = static_cast<int32_t>(text.size());
        *lo = 1;
        *hi = len;
        if (!on || type == 1) return;
        if (type == 4 || line == l1) *lo = edit::convert(bt, text, 'P', c1 + 1);
        if (type == 4 || line == l2) *hi = std::min(len, edit::convert(bt, text, 'P', c2 + 1));
    }
};

int16_t mark_limit(MarkLimit* m) {
    int type = 0;
    LineNo l1 = 0, l2 = 0;
    int64_t mc1 = 0, mc2 = 0;
    bool excl = false;
    const auto hook = text_hooks().mark_of;
    if (!hook || !hook(current_buffer_id(), &type, &l1, &mc1, &l2, &mc2, &excl) || type == 0) return MSG_NOT_MARKED;
    // The lines searched are texts in memory: their columns are 32-bit.
    const int32_t c1 = static_cast<int32_t>(std::min<int64_t>(mc1, INT32_MAX - 1));
    const int32_t c2 = static_cast<int32_t>(std::min<int64_t>(mc2, INT32_MAX - 1));
    m->on = true;
    m->type = type;
    m->l1 = std::min(l1, l2);
    m->l2 = std::max(l1, l2);
    if (type == 4) {
        m->c1 = std::min(c1, c2);
        m->c2 = std::max(c1, c2);
    } else {
        const bool swapped = l1 > l2 || (l1 == l2 && c1 > c2);
        m->c1 = swapped ? c2 : c1;
        m->c2 = swapped ? c1 : c2;
    }
    if (excl && type == 2) m->c2 -= 1;  // an exclusive end: the column after the mark
    return 0;
}

// A match of the line inside [lo, hi]; *col = 0 when none.
int16_t find_between(const LineSearch& ls, const uint8_t* text, int32_t len, int32_t start, int32_t lo, int32_t hi,
                     int32_t* col, int32_t* n) {
    *col = 0;
    *n = 0;
    if (ls.dir > 0) start = std::max(start, lo);
    else start = std::min(start, hi + 1);
    while (start >= lo && start <= hi + 1) {
        int32_t at = 0, m = 0;
        if (int16_t rc = ls.find(text, len, start, &at, &m); rc != 0) return rc;
        if (at == 0) return 0;
        if (at >= lo && at + m - 1 <= hi) {
            *col = at;
            *n = m;
            return 0;
        }
        start = at + ls.dir;
        if (ls.dir > 0 && at < lo) start = lo;
    }
    return 0;
}

// The match on one line from a start column, inside the mark when limited.
// *matched and the hit, or an error code.
int16_t match_line(const LineSearch& ls, const MarkLimit& mark, BufRec& bt, LineNo line, const uint8_t* text,
                   int32_t len, int32_t from, Hit* hit, bool* matched) {
    *matched = false;
    int32_t col = 0, n = 0;
    if (mark.on) {
        const std::string copy(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
        int32_t lo = 1, hi = len;
        mark.range(bt, line, copy, &lo, &hi);
        if (int16_t rc = find_between(ls, reinterpret_cast<const uint8_t*>(copy.data()), len, from, lo, hi, &col, &n);
            rc != 0)
            return rc;
        if (!col) return 0;
        hit->text = copy;
    } else {
        if (int16_t rc = ls.find(text, len, from, &col, &n); rc != 0) return rc;
        if (!col) return 0;
        hit->text.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
    }
    hit->line = line;
    hit->column = col;
    hit->length = n;
    hit->long_line = false;
    hit->m = ls.regex ? ls.re->result() : MatchResult{};
    *matched = true;
    return 0;
}

// Is the text found at buffer position `at` of a line (cursor c, starting
// at line_pos, len bytes of text) a match of the literal search? It must
// end inside the text and, for whole words, have no word character on
// either side: the bytes beside it are all that is read.
int16_t judge_in_place(const LineSearch& ls, LineCursor& c, FilePos line_pos, int64_t len, FilePos at, bool* ok) {
    const int64_t col = at - line_pos + 1;
    const int64_t n = static_cast<int64_t>(ls.pattern.size());
    *ok = col >= 1 && col + n - 1 <= len;
    if (!*ok || !ls.words) return 0;
    const int64_t lo = std::max<int64_t>(0, col - 2);
    const int64_t hi = std::min<int64_t>(len, col - 1 + n + 1);
    std::string around;
    if (int16_t rc = text_bytes(c, line_pos + lo, static_cast<int32_t>(hi - lo), &around); rc != 0) return rc;
    int16_t rc = 0;
    if (static_cast<int64_t>(around.size()) != hi - lo) {
        *ok = false;
        return 0;
    }
    *ok = ls.word.alone(reinterpret_cast<const uint8_t*>(around.data()), static_cast<int32_t>(around.size()),
                        static_cast<int32_t>(col - lo), static_cast<int32_t>(n), &rc);
    return rc;
}

// A literal search runs over the stored text in place: each place where
// the pattern's bytes lie is looked at on its line by the same test as a
// line by line search (whole words, the mark's columns, the line's end),
// and the scan goes on past that line when it holds no match. A regular
// expression that holds a text every match must contain is looked for the
// same way, the text found standing for its line: the line is then searched
// as a line by line search would (from the start column on the first line,
// whole on the others), and the lines without the text are never looked at.
int16_t find_by_scan(const LineSearch& ls, const MarkLimit& mark, BufRec& bt, LineCursor& lc, int64_t start,
                     Hit* hit) {
    TextReadAhead ahead;
    const bool regex = ls.regex;
    // The texts looked for, each with its own walk and the next place found
    // for it; a place ahead of the scan is kept until the scan passes it.
    struct Text {
        LiteralFinder f;
        TextWalk w;
        bool walk_on = false;  // w is on the block of `at` (or to be moved from there)
        int state = 0;         // 0 to look for, 1 found at `at`, 2 not there, 3 not before `edge`
        FilePos at = 0;
        FilePos edge = 0;      // going back: not after it
    };
    std::vector<Text> texts;
    auto add_text = [&](const std::string& t) {
        texts.emplace_back();
        texts.back().f.set(t, ls.icase);
    };
    if (!regex) add_text(ls.pattern);
    else if (!ls.re->required().empty()) add_text(ls.re->required());
    else
        for (const std::string& t : ls.re->required_any()) add_text(t);
    LineCursor cur = lc;  // the line the walks start from when they must
    int64_t first_len = 0;
    if (int16_t rc = line_length(lc, &first_len); rc != 0) return rc;
    FilePos pos = lc.block_pos + lc.offset;
    const FilePos first_pos = pos;
    FilePos from;
    if (!regex) {
        // The first start column looked at: one past the text at most going
        // forward; going back, the text's last byte (or the line before).
        const int64_t s =
            ls.dir > 0 ? std::clamp<int64_t>(start, 1, first_len + 1) : std::min<int64_t>(start, first_len);
        from = pos + s - 1;
    } else if (ls.dir > 0) {
        // The text of a match from the start column lies at or after it.
        from = pos + std::clamp<int64_t>(start, 1, first_len + 1) - 1;
    } else {
        // A match that begins before the start column may hold the text
        // anywhere in the line.
        from = pos + first_len - 1;
    }
    // Lines of plain text from the file or memory may be judged where they
    // lie: the line-end byte ends a line there, and only a line that holds a
    // match is looked up (which may read its chunk into blocks).
    const bool plain_lines = !bt.rec_len && bt.divide_mode == 0 && !bt.detect_newline;
    const bool in_place = regex && plain_lines;
    const uint8_t nl = bt.newline2;
    for (;;) {
        // The nearest place of any of the texts in the search's direction.
        // Of several texts each is looked for a stretch at a time, the
        // stretches growing, so that one that lies far off (or nowhere)
        // costs about the way to the nearest place of another.
        Text* next = nullptr;
        const bool bounded = texts.size() > 1;
        for (FilePos span = 256;; span = std::min<FilePos>(span * 4, FilePos{1} << 30)) {
            next = nullptr;
            bool open = false;
            FilePos edge = 0;  // the nearest start not looked at yet, of texts not found so far
            for (Text& t : texts) {
                if (t.state == 1 && (ls.dir > 0 ? t.at < from : t.at > from)) t.state = 0;
                if (t.state == 3 && (ls.dir > 0 ? t.edge <= from : t.edge >= from)) t.state = 0;
                if (t.state == 0 || t.state == 3) {
                    const FilePos look = t.state == 3 ? t.edge : from;
                    if (!t.walk_on) {
                        if (int16_t rc = text_walk_start(t.w, cur); rc != 0) return rc;
                        t.walk_on = true;
                    }
                    if (int16_t rc = text_walk_to(t.w, look); rc == MSG_STRING_NOT_FOUND) {
                        t.state = 2;
                        continue;
                    } else if (rc != 0) {
                        return rc;
                    }
                    bool found = false;
                    FilePos reached = 0;
                    if (int16_t rc = scan_text(t.w, t.f, look, ls.dir, break_poll, &t.at, &found,
                                               ls.dir > 0 ? look + span : look - span, bounded ? &reached : nullptr);
                        rc != 0)
                        return rc;
                    if (found) t.state = 1;
                    else if (!bounded || reached == (ls.dir > 0 ? INT64_MAX : INT64_MIN)) t.state = 2;
                    else {
                        t.state = 3;
                        t.edge = reached;
                    }
                }
                if (t.state == 3) {
                    if (!open || (ls.dir > 0 ? t.edge < edge : t.edge > edge)) edge = t.edge;
                    open = true;
                }
                if (t.state == 1 && (!next || (ls.dir > 0 ? t.at < next->at : t.at > next->at))) next = &t;
            }
            if (!open) break;
            if (next && (ls.dir > 0 ? next->at < edge : next->at > edge)) break;
        }
        if (!next) return MSG_STRING_NOT_FOUND;
        const FilePos at = next->at;
        TextWalk& w = next->w;
        if (!next->walk_on) {
            if (int16_t rc = text_walk_start(w, cur); rc != 0) return rc;
            next->walk_on = true;
        }
        if (int16_t rc = text_walk_to(w, at); rc != 0) return rc;
        // A line whose both ends lie in the bytes the walk stands on is far
        // shorter than a long line: it is not measured.
        bool short_line = false;
        if (plain_lines) {
            const uint8_t* p;
            int32_t n;
            if (int16_t rc = text_walk_bytes(w, &p, &n); rc != 0) return rc;
            const int64_t off = at - w.block_pos;
            short_line = off > 0 && off < n && n <= edit::long_edit_bytes() &&
                         memrchr(p, nl, static_cast<size_t>(off)) != nullptr &&
                         std::memchr(p + off, nl, static_cast<size_t>(n - off)) != nullptr;
        }
        if (in_place) {
            const uint8_t* p;
            int32_t n;
            if (int16_t rc = text_walk_bytes(w, &p, &n); rc != 0) return rc;
            const int32_t off = static_cast<int32_t>(at - w.block_pos);
            const void* before = off > 0 ? memrchr(p, nl, static_cast<size_t>(off)) : nullptr;
            const void* after = std::memchr(p + off, nl, static_cast<size_t>(n - off));
            if (before && after) {
                const int32_t b = static_cast<int32_t>(static_cast<const uint8_t*>(before) - p) + 1;
                const int32_t e = static_cast<int32_t>(static_cast<const uint8_t*>(after) - p) + 1;
                const FilePos line_pos = w.block_pos + b;
                if (line_pos != first_pos) {
                    // Not the first line (its start is known): a line whole.
                    const int32_t len = (e - b) - line_end_len(bt, p + b, e - b);
                    int32_t col = 0, mlen = 0;
                    if (int16_t rc = ls.find(p + b, len, ls.dir > 0 ? 1 : len + 1, &col, &mlen); rc != 0) return rc;
                    if (col == 0) {
                        from = ls.dir > 0 ? w.block_pos + e : line_pos - 1;
                        continue;
                    }
                }
            }
        }
        LineCursor c;
        if (int16_t rc = text_walk_line(w, static_cast<int32_t>(at - w.block_pos), &c, &pos); rc != 0) return rc;
        const LineNo line = c.line;
        if (line < 1) return MSG_STRING_NOT_FOUND;  // only going back: the sentinel
        if (mark.on && ((ls.dir > 0 && line > mark.l2) || (ls.dir < 0 && line < mark.l1))) return MSG_STRING_NOT_FOUND;
        if (!regex && !mark.on && !short_line) {
            // A line too long to be gathered: the place found is judged
            // where it lies, by the bytes around it.
            int64_t whole = 0;
            if (int16_t rc = line_length(c, &whole); rc != 0) return rc;
            if (whole > edit::long_edit_bytes()) {
                bool ok = false;
                if (int16_t rc = judge_in_place(ls, c, pos, whole, at, &ok); rc != 0) return rc;
                if (ok) {
                    hit->line = line;
                    hit->column = at - pos + 1;
                    hit->length = static_cast<int32_t>(ls.pattern.size());
                    hit->text.clear();
                    hit->long_line = true;
                    hit->m = MatchResult{};
                    remember_place(c);
                    return 0;
                }
                from = ls.dir > 0 ? at + 1 : at - 1;
                cur = c;
                for (Text& t : texts) t.walk_on = false;
                continue;
            }
        }
        const uint8_t* raw = nullptr;
        int32_t raw_len = 0;
        if (int16_t rc = line_get_raw(c, &raw, &raw_len); rc != 0) return rc;
        const int32_t len = raw_len - line_end_len(bt, raw, raw_len);
        int32_t col = static_cast<int32_t>(at - pos) + 1;
        if (regex) col = pos == first_pos ? static_cast<int32_t>(std::clamp<int64_t>(start, INT32_MIN, INT32_MAX))
                         : ls.dir > 0 ? 1 : len + 1;
        bool matched = false;
        if (int16_t rc = match_line(ls, mark, bt, line, raw, len, col, hit, &matched); rc != 0) return rc;
        if (matched) {
            remember_place(c);
            return 0;
        }
        // On past this line. Looking the line up may have divided the
        // blocks the walks are on: they start again from it.
        from = ls.dir > 0 ? pos + raw_len : pos - 1;
        cur = c;
        for (Text& t : texts) t.walk_on = false;
    }
}

// Searches line by line from the line after lc's (number line) in the
// search direction, over the stored lines in place: only the chunk of a
// match is read into blocks. 0 and the hit, or an error code (-3022 when
// nothing is found).
int16_t find_in_next_lines(const LineSearch& ls, const MarkLimit& mark, BufRec& bt, LineCursor& lc, LineNo line,
                           Hit* hit) {
    uint32_t polled = 0;
    lc.line = line;
    const LineVisit test = [&](LineNo n, const uint8_t* raw, int32_t raw_len) -> MsgCode {
        if (++polled >= kLinesPerPoll) {
            polled = 0;
            if (break_poll()) return MSG_BREAK_PRESSED;
        }
        const int32_t len = raw_len - line_end_len(bt, raw, raw_len);
        bool matched = false;
        if (int16_t rc = match_line(ls, mark, bt, n, raw, len, ls.dir > 0 ? 1 : len + 1, hit, &matched); rc != 0)
            return rc;
        if (matched) return 1;
        if (mark.on && (ls.dir > 0 ? n >= mark.l2 : n <= mark.l1)) return MSG_STRING_NOT_FOUND;
        return 0;
    };
    bool found = false;
    LineCursor at;
    if (int16_t rc = ls.dir > 0 ? text_walk_lines(lc, test, &found, &at) : text_walk_lines_back(lc, test, &found, &at);
        rc != 0)
        return rc;
    if (!found) return MSG_STRING_NOT_FOUND;
    // The cursor goes to the match's line next.
    remember_place(at);
    return 0;
}

// Searches the current buffer from (line, start) in the search direction,
// inside the mark when limited. 0 and *found, or an error code (-3022 when
// nothing is found).
int16_t find_in_buffer(const Ctx& x, const LineSearch& ls, LineNo line, int64_t start, Hit* hit,
                       const MarkLimit& mark = MarkLimit{}) {
    if (int16_t rc = edit::flush_line(); rc != 0) return rc;
    BufRec& bt = x.b->text;
    LineCursor lc;
    line_top(lc, bt);
    if (mark.on) {
        // Lines before the mark in the search direction are skipped; past
        // its end nothing is found.
        if (ls.dir > 0 && line < mark.l1) {
            line = mark.l1;
            start = 1;
        } else if (ls.dir < 0 && line > mark.l2) {
            line = mark.l2;
            start = LINE_TEXT_MAX + 1;
        }
        if ((ls.dir > 0 && line > mark.l2) || (ls.dir < 0 && line < mark.l1)) return MSG_STRING_NOT_FOUND;
    }
    if (line < 1) {
        if (ls.dir < 0) return MSG_STRING_NOT_FOUND;
        line = 1;
        start = 1;
    }
    if (int16_t rc = screen::seek_line(bt, line, &lc); rc != 0) return rc == MSG_BOTTOM_OF_FILE ? MSG_STRING_NOT_FOUND : rc;
    if (ls.regex ? !ls.re->required().empty() || !ls.re->required_any().empty() : !ls.pattern.empty())
        return find_by_scan(ls, mark, bt, lc, start, hit);
    // A walk: what it reads is read ahead and does not stay in the cache.
    TextReadAhead ahead;
    const uint8_t* text = nullptr;
    int32_t len = 0;
    if (int16_t rc = line_get(lc, &text, &len); rc != 0) return rc;
    bool matched = false;
    const int32_t from = static_cast<int32_t>(std::clamp<int64_t>(start, INT32_MIN, INT32_MAX));
    if (int16_t rc = match_line(ls, mark, bt, line, text, len, from, hit, &matched); rc != 0) return rc;
    if (matched) return 0;
    if (ls.dir > 0 ? mark.on && line >= mark.l2 : (mark.on && line <= mark.l1) || line <= 1)
        return MSG_STRING_NOT_FOUND;
    return find_in_next_lines(ls, mark, bt, lc, line, hit);
}

// The cursor goes to a line (the line buffer given back first).
void go_to_line(const Ctx& x, LineNo line) {
    const LineNo old = x.v->line;
    if (line == old) return;
    edit::flush_line();
    x.v->line = line;
    edit::scroll_after_lines(x, line - old);
}

// The column (from 0) of text position pos on the cursor line: counted
// where a long line lies, else in its text (the cursor line's when none
// is given).
int64_t column_at(const Ctx& x, int64_t pos, const std::string* text) {
    pos = std::max<int64_t>(1, pos);
    if (edit::LongLine* l = edit::long_line(x)) return l->convert('I', pos) - 1;
    const int32_t p = static_cast<int32_t>(std::min<int64_t>(pos, INT32_MAX));
    if (text) return edit::convert(x.b->text, *text, 'I', p) - 1;
    return edit::convert(x.b->text, edit::cursor_line(x), 'I', p) - 1;
}

void move_cursor(const Ctx& x, LineNo line, const std::string* text, int64_t text_pos) {
    go_to_line(x, line);
    edit::set_column(x, column_at(x, text_pos, text));
    mark_redraw(kRedrawLineField | kRedrawCursor);
}

void publish(SearchState& s, const Ctx& x, const Hit& h, bool regex) {
    LastMatch& l = s.last;
    l.valid = true;
    l.buffer = current_buffer_id();
    l.line = h.line;
    l.column = h.column;
    l.length = h.length;
    l.m = h.m;
    l.regex = regex;
    l.point = 0;
    LineCursor lc;
    ::FilePos at = 0;
    int32_t zeros = 0;
    if (screen::seek_line(x.b->text, h.line, &lc) == 0 && point_of(lc, &at, &zeros) == 0)
        l.point = at + h.column - 1;

    // A match on a long line is counted where it lies, the cursor on it.
    if (h.long_line) go_to_line(x, h.line);
    const std::string* text = h.long_line ? nullptr : &h.text;
    const int64_t from = column_at(x, h.column, text);
    const int64_t to = column_at(x, h.column + h.length, text);
    auto col32 = [](int64_t c) { return static_cast<int32_t>(std::clamp<int64_t>(c, 0, INT32_MAX)); };
    edit::marks_set_last_match(l.buffer, h.line, col32(from), col32(to));

    VmLastSearch* v = vm_last_search();
    v->start = static_cast<StrPos>(std::clamp<int64_t>(h.column, 0, 255));
    v->length = static_cast<StrPos>(std::clamp(h.length, 0, 255));
    for (int t = 0; t < REGEX_TAGS; ++t) {
        const bool took_part = regex && ((h.m.tag_mask >> t) & 1u);
        v->group_start[t] = took_part ? static_cast<StrPos>(std::clamp(h.m.tag_start[t], 0, 255)) : 1;
        v->group_length[t] =
            took_part ? static_cast<StrPos>(std::clamp(h.m.tag_end[t] - h.m.tag_start[t], 0, 255)) : 0;
    }
}

// Places the cursor on a match: the cursor mark, else the end with ">",
// else the start; remembers the cursor's offset from the start.
void place_on(SearchState& s, const Ctx& x, const Hit& h) {
    int64_t pos = h.column;
    if (h.m.cursor > 0) pos = h.m.cursor;
    else if (s.options & kOptCursorAfter) pos = h.column + h.length;
    s.last.cursor_offset = static_cast<int32_t>(pos - h.column);
    move_cursor(x, h.line, h.long_line ? nullptr : &h.text, pos);
}

// The cursor's text position on its line (a long line is not gathered).
int64_t cursor_pos(const Ctx& x) {
    if (edit::LongLine* l = edit::long_line(x)) return l->convert('P', x.v->column + 1);
    return edit::convert64(x.b->text, edit::cursor_line(x), 'P', x.v->column + 1);
}

int16_t not_found(const SearchState& s) {
    if (s.options & kOptQuiet) {
        vm_set_rc(MSG_STRING_NOT_FOUND);
        return VM_RC_SET;
    }
    return MSG_STRING_NOT_FOUND;
}

// The text that replaces a match.
std::string expand_replacement(const std::string& repl, const Hit& h, bool regex, bool v1) {
    if (!regex) return repl;
    std::string out;
    auto tag_text = [&](int t) {
        if (!((h.m.tag_mask >> t) & 1u)) return;
        const int32_t a = h.m.tag_start[t] - 1, e = h.m.tag_end[t] - 1;
        if (a >= 0 && e >= a && e <= static_cast<int32_t>(h.text.size())) out.append(h.text, a, e - a);
    };
    for (size_t i = 0; i < repl.size(); ++i) {
        const char c = repl[i];
        const bool more = i + 1 < repl.size();
        if (c == '#' && !v1) {
            if (more && repl[i + 1] >= '0' && repl[i + 1] <= '9') {
                tag_text(repl[++i] - '0');
            } else {
                out += c;
                if (more) out += repl[++i];
            }
        } else if (c == '\\' && more) {
            const char d = repl[++i];
            if (d >= '0' && d <= '9') {
                tag_text(d - '0');
            } else if (v1) {
                out += d;
            } else {
                const char u = static_cast<char>(upper_ascii(static_cast<uint8_t>(d)));
                if (u == 'X') {
                    int v = -1;
                    for (int k = 0; k < 2 && i + 1 < repl.size() && std::isxdigit(static_cast<unsigned char>(repl[i + 1]));
                         ++k) {
                        const char hx = static_cast<char>(upper_ascii(static_cast<uint8_t>(repl[++i])));
                        v = (v < 0 ? 0 : v * 16) + (hx <= '9' ? hx - '0' : hx - 'A' + 10);
                    }
                    out += v < 0 ? d : static_cast<char>(v);
                } else if (u == 'B') out += '\b';
                else if (u == 'F') out += '\f';
                else if (u == 'N') out += '\n';
                else if (u == 'R') out += '\r';
                else if (u == 'T') out += '\t';
                else out += d;
            }
        } else {
            out += c;
        }
    }
    return out;
}

// Replaces the match on the cursor line; *inserted = the length put in,
// *cut = true when the line lost characters at its end.
int16_t replace_match(const Ctx& x, const Hit& h, const std::string& with, int32_t* inserted, bool* cut) {
    go_to_line(x, h.line);
    if (edit::LongLine* l = edit::long_line(x)) {
        // A long line is changed where it lies.
        const int64_t at = std::clamp<int64_t>(h.column, 1, l->size() + 1);
        const int64_t gone = std::min<int64_t>(std::max(h.length, 0), l->size() + 1 - at);
        if (int16_t rc = l->splice(at, gone, with); rc != 0) return rc;
        *inserted = static_cast<int32_t>(with.size());
        mark_redraw(kRedrawBufferWindows | kRedrawWindowText);
        return 0;
    }
    if (int16_t rc = edit::load_line(x); rc != 0) return rc;
    std::string& t = edit::line_text();
    const size_t at = std::min(static_cast<size_t>(std::max<int64_t>(h.column, 1) - 1), t.size());
    const size_t gone = std::min(static_cast<size_t>(std::max(h.length, 0)), t.size() - at);
    std::string next = t.substr(0, at) + with + t.substr(at + gone);
    const size_t cap = edit::max_line_length(x.b->text);
    if (next.size() > cap) {
        next.resize(cap);
        *cut = true;
    }
    *inserted = static_cast<int32_t>(std::min(with.size(), next.size() - std::min(next.size(), at)));
    t = next;
    edit::set_edited(x);
    if (int16_t rc = edit::flush_line(); rc != 0) return rc;
    mark_redraw(kRedrawBufferWindows | kRedrawWindowText);
    return 0;
}

// Starts the search of the whole state from the cursor (start < 0) or
// from a given column; replaces every match with a replacement.
int16_t run_search(const Ctx& x, SearchState& s, int64_t start, const std::string* repl, int32_t* count) {
    MarkLimit mark;
    if ((s.options & kOptMark) != 0)
        if (int16_t rc = mark_limit(&mark); rc != 0) return rc;
    LineSearch ls;
    if (int16_t rc = prepare(s, &ls); rc != 0) return rc;
    const int64_t from = start >= 0 ? start : cursor_pos(x);
    Hit h;
    int16_t rc = find_in_buffer(x, ls, x.v->line, from, &h, mark);
    if (!repl) {
        if (rc != 0) return rc == MSG_STRING_NOT_FOUND ? not_found(s) : rc;
        publish(s, x, h, ls.regex);
        place_on(s, x, h);
        return 0;
    }
    const bool v1 = (s.options & kOptV1) != 0;
    // One read-ahead for the whole change: each search after a replacement
    // goes on reading the file's window instead of reading it again.
    TextReadAhead ahead;
    int32_t made = 0;
    bool cut = false;
    // A change that fails partway (no room for text or undo records) is
    // taken back whole from the records it wrote (with undo off, from a
    // history of its own while it runs), the history as it was before.
    UndoSavepoint whole;
    if (int16_t held = undo_savepoint(x.b->text, &whole); held != 0) return held;
    const LineNo start_line = x.v->line;
    const int64_t start_column = x.v->column;
    while (rc == 0) {
        if (break_poll()) {
            rc = MSG_BREAK_PRESSED;
            break;
        }
        const std::string with = expand_replacement(*repl, h, ls.regex, v1);
        if (h.length == 0 && with.empty()) {
            // Nothing would change: not a replacement, and the search
            // moves on a column (else the same empty match comes back).
            rc = find_in_buffer(x, ls, h.line, ls.dir > 0 ? h.column + 1 : h.column - 1, &h, mark);
            continue;
        }
        int32_t put = 0;
        publish(s, x, h, ls.regex);
        if ((rc = replace_match(x, h, with, &put, &cut)) != 0) break;
        ++made;
        const int64_t pos = (s.options & kOptCursorAfter) ? h.column + put : h.column;
        s.last.length = put;
        s.last.cursor_offset = static_cast<int32_t>(pos - h.column);
        move_cursor(x, h.line, nullptr, pos);
        int64_t next;
        if (ls.dir > 0) next = h.column + put + (h.length == 0 ? 1 : 0);
        else next = h.column - 1;
        rc = find_in_buffer(x, ls, h.line, next, &h, mark);
    }
    const bool failed = rc != 0 && rc != MSG_STRING_NOT_FOUND && rc != MSG_BREAK_PRESSED;
    if (failed) {
        edit::discard_line();
        undo_rollback(whole);
    }
    undo_release(whole);
    if (failed && made > 0) {
        // Failed partway: every line went back to its text before the
        // change; the cursor goes to where the change began, and the
        // failure is what the command reports.
        made = 0;
        cut = false;
        s.last.valid = false;
        const LineNo now = x.v->line;
        x.v->line = start_line;
        edit::scroll_after_lines(x, start_line - now);
        edit::set_column(x, start_column);
        mark_redraw(kRedrawBufferWindows | kRedrawWindowText | kRedrawLineField | kRedrawCursor);
    }
    if (count) *count = made;
    if (cut) report_error(MSG_LINES_TRUNCATED);  // once for the whole command
    if (rc == MSG_STRING_NOT_FOUND) return made > 0 ? 0 : not_found(s);
    return rc;
}

// ---- Built-ins ----

int16_t b_search(BuiltinCall& c) {
    SearchState& s = state();
    const std::string pattern = arg_text(c, 1);
    if (pattern.empty()) return 0;
    uint16_t options = s.default_ignore ? kOptIgnoreCase : 0;
    int dir = 1;
    std::string word = s.word_pattern;
    // The pattern is set, and the options reset, even when the option
    // string then proves invalid.
    s.pattern = pattern;
    s.options = options;
    s.direction = dir;
    if (int16_t rc = apply_search_options(arg_text(c, 2), &options, &dir, &word); rc != 0) return rc;
    const std::string repl = arg_text(c, 3);
    s.options = options;
    s.direction = dir;
    s.word_pattern = word;
    s.last.valid = false;
    edit::marks_clear_last_match();
    Ctx x;
    if (!Ctx::get(&x)) return not_found(s);
    int32_t count = 0;
    const int16_t rc = run_search(x, s, -1, c.given(3) ? &repl : nullptr, &count);
    if (c.given(4)) {
        const std::string n = std::to_string(count);
        if (int16_t st = c.set_out_text(4, n.data(), n.size()); st != 0) return st;
    }
    return rc;
}

int16_t b_repeat_search(BuiltinCall& c) {
    SearchState& s = state();
    if (int16_t rc = apply_search_options(arg_text(c, 1), &s.options, &s.direction, &s.word_pattern); rc != 0)
        return rc;
    Ctx x;
    if (s.pattern.empty() || !Ctx::get(&x)) return not_found(s);
    int64_t start;
    if (c.given(2)) {
        int32_t v = 0;
        if (int16_t rc = c.int_arg(2, 1, &v); rc != 0) return rc;
        start = std::max(0, v);
    } else {
        const int64_t at = cursor_pos(x);
        const LastMatch& l = s.last;
        // Still on the last match: go on from one past its start.
        const bool on_match = l.valid && l.buffer == current_buffer_id() && l.line == x.v->line &&
                              at == l.column + l.cursor_offset;
        start = (on_match ? l.column : at) + s.direction;
        start = std::max<int64_t>(0, start);
    }
    return run_search(x, s, start, nullptr, nullptr);
}

int16_t b_search_replace(BuiltinCall& c) {
    SearchState& s = state();
    const std::string repl = arg_text(c, 1);
    bool again = false;
    if (c.given(2)) {
        const std::string o = arg_text(c, 2);
        if (o.size() != 1 || upper_ascii(static_cast<uint8_t>(o[0])) != 'R') return MSG_INVALID_ARGUMENT;
        again = true;
    }
    Ctx x;
    LastMatch& l = s.last;
    if (!Ctx::get(&x) || !l.valid || l.buffer != current_buffer_id() || l.line != x.v->line) return not_found(s);
    Hit h;
    h.line = l.line;
    h.column = l.column;
    h.length = l.length;
    h.m = l.m;
    // The text is needed for the tags of an expression's match; a literal
    // match on a long line is replaced where it lies.
    h.long_line = !l.regex && edit::long_line(x) != nullptr;
    if (!h.long_line) h.text = edit::cursor_line(x);
    const bool regex = l.regex;
    const std::string with = expand_replacement(repl, h, regex, (s.options & kOptV1) != 0);
    int32_t put = 0;
    bool cut = false;
    if (int16_t rc = replace_match(x, h, with, &put, &cut); rc != 0) return rc;
    if (cut) report_error(MSG_LINES_TRUNCATED);
    l.length = put;
    const int64_t pos = (s.options & kOptCursorAfter) ? h.column + put : h.column;
    l.cursor_offset = static_cast<int32_t>(pos - h.column);
    move_cursor(x, h.line, nullptr, pos);
    if (!again) return 0;
    const int64_t next = s.direction > 0 ? h.column + put + (h.length == 0 ? 1 : 0) : h.column - 1;
    l.valid = false;
    return run_search(x, s, next, nullptr, nullptr);
}

int16_t b_search_case(BuiltinCall& c) {
    SearchState& s = state();
    if (c.given(1)) {
        const std::string a = arg_text(c, 1);
        if (!a.empty()) {
            const uint8_t l = upper_ascii(static_cast<uint8_t>(a[0]));
            if (l == 'I') s.default_ignore = true;
            else if (l == 'E') s.default_ignore = false;
            else return MSG_EXPECT_IGNORE_EXACT;
        }
    }
    c.set_result(s.default_ignore ? "I" : "E");
    return 0;
}

int16_t b_match_length(BuiltinCall& c) {
    const LastMatch& l = state().last;
    const std::string a = arg_text(c, 1);
    if (a.empty()) {
        c.set_result_int(l.valid ? l.length : 0);
        return 0;
    }
    if (a.size() == 1) {
        const uint8_t k = upper_ascii(static_cast<uint8_t>(a[0]));
        if (k == 'C') {
            c.set_result_int(l.valid ? l.cursor_offset : 0);
            return 0;
        }
        if (k == 'S') {
            c.set_result(std::to_string(l.valid ? l.point : 0));
            return 0;
        }
        if (k >= '0' && k <= '9') {
            const int t = k - '0';
            const bool took_part = l.valid && l.regex && ((l.m.tag_mask >> t) & 1u);
            c.set_result_int(took_part ? l.m.tag_end[t] - l.m.tag_start[t] : 0);
            return 0;
        }
    }
    return MSG_INVALID_ARGUMENT;
}

int16_t b_save_search(BuiltinCall& c) {
    const SearchState& s = state();
    const std::string o = std::to_string((s.options & ~kOptBackward) | (s.direction < 0 ? kOptBackward : 0));
    if (int16_t rc = c.set_out_text(1, s.pattern.data(), s.pattern.size()); rc != 0) return rc;
    if (int16_t rc = c.set_out_text(2, o.data(), o.size()); rc != 0) return rc;
    return c.set_out_text(3, s.word_pattern.data(), s.word_pattern.size());
}

int16_t b_restore_search(BuiltinCall& c) {
    SearchState& s = state();
    int32_t o = 0;
    const std::string pattern = arg_text(c, 1);
    const std::string word = arg_text(c, 3).substr(0, 80);
    if (int16_t rc = c.int_arg(2, 0, &o); rc != 0) return rc;
    s.pattern = pattern;
    s.options = static_cast<uint16_t>(o & ~kOptBackward);
    s.direction = (o & kOptBackward) ? -1 : 1;
    s.word_pattern = word;
    s.re_built = false;
    s.last.valid = false;
    edit::marks_clear_last_match();
    return 0;
}

// parse and pos: option letters from "IRWE", the editor's state left alone.
int16_t pattern_search(const PStr* pattern, const PStr* options, const PStr* text, StrPos start, StrPos* pos,
                       StrPos* len) {
    *pos = 0;
    *len = 0;
    LineSearch ls;
    for (StrPos i = 1; i <= options[0]; ++i) {
        switch (upper_ascii(options[i])) {
        case 'I': ls.icase = true; break;
        case 'E': ls.icase = false; break;
        case 'R': ls.regex = true; break;
        case 'W': ls.words = true; break;
        default: return MSG_INVALID_ARGUMENT;
        }
    }
    static Regex re, word_re;
    static bool built = false, word_built = false;
    static std::string built_from, word_from;
    static bool built_icase = false;
    ls.pattern = std::string(pstr_view(pattern));
    if (ls.regex) {
        if (!built || built_from != ls.pattern || built_icase != ls.icase) {
            built = false;
            if (int16_t rc = compile_into(re, ls.pattern, 1, ls.icase); rc != 0) return rc;
            built = true;
            built_from = ls.pattern;
            built_icase = ls.icase;
        }
        ls.re = &re;
    }
    if (ls.words)
        if (int16_t rc = word_test(word_re, &word_built, &word_from, state().word_pattern, &ls.word); rc != 0)
            return rc;
    int32_t col = 0, n = 0;
    if (int16_t rc = ls.find(reinterpret_cast<const uint8_t*>(text + 1), text[0], start, &col, &n); rc != 0) return rc;
    *pos = static_cast<StrPos>(col);
    *len = static_cast<StrPos>(std::clamp(n, 0, 255));
    return 0;
}

} // namespace

void install_search() {
    const struct { Op op; BuiltinFn fn; } table[] = {
        {Op::SEARCH, b_search}, {Op::REPEAT_SEARCH, b_repeat_search}, {Op::SEARCH_REPLACE, b_search_replace},
        {Op::SEARCH_CASE, b_search_case}, {Op::MATCH_LENGTH, b_match_length}, {Op::SAVE_SEARCH, b_save_search},
        {Op::RESTORE_SEARCH, b_restore_search},
    };
    for (const auto& e : table) vm_register_builtin(static_cast<OpcodeNo>(e.op), e.fn);
    vm_set_pattern_search(pattern_search);
    install_find_bracket();
}

} // namespace torve::search
