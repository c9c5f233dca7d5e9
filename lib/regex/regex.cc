// Compilation of the pattern dialect into nodes, and the matcher.
#include "lib/regex/regex.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "lib/messages/messages.h"

namespace torve::search {

namespace {

constexpr size_t kNodeLimit = 30000;      // offsets are 16-bit
constexpr size_t kStackLimit = 4u << 20;  // backtracking entries
constexpr uint32_t kPollEvery = 4096;
// The record of tried states: pages of about 64 KB; a forward search keeps
// it within kMemoBound where it can, and no search takes it past kMemoLimit.
constexpr size_t kPageTarget = 64u << 10;
constexpr size_t kMemoBound = 64u << 20;
constexpr size_t kMemoLimit = 1024u << 20;
constexpr int kNodeBits = 15;  // kNodeLimit < 2^15

// The named classes, each read in place of ":" and its letter.
const char* class_pattern(uint8_t letter) {
    switch (upper_ascii(letter)) {
    case 'A': return "[A-Za-z0-9]";
    case 'B': return "([ \\t]#)";
    case 'C': return "[A-Za-z]";
    case 'D': return "[0-9]";
    case 'F': return "([~\\[\\]\\:\\\\/<>|=+;, \\t]#)";
    case 'H': return "([0-9A-Fa-f]#)";
    case 'I': return "([0-9]#)";
    case 'N': return "(([0-9]#(.[0-9]#|)|.[0-9]#)([Ee](\\+|-|)[0-9]#|))";
    case 'P': return "(([A-Za-z]\\:|)(\\\\|/|)(:f(\\\\|/))@:f)";
    case 'Q': return "(\"[~\"]@\"|'[~']@')";
    case 'V': return "([A-Za-z_$][A-Za-z0-9_$]@)";
    case 'W': return "([A-Za-z]#)";
    default: return nullptr;
    }
}

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = upper_ascii(c);
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// Recursive descent over the pattern that emits nodes as it goes. Every
// reference is relative, so a node inserted in front of a fragment just
// compiled keeps the fragment's own references right.
class Compiler {
public:
    Compiler(Regex& re, bool icase) : re_(re), icase_(icase) {}

    int16_t run(std::string_view src) {
        src_ = src;
        pos_ = 0;
        if (int16_t rc = alternation(); rc != 0) return rc;
        if (pos_ < src_.size()) return MSG_INVALID_REGEX;  // a stray ")" or "}"
        return emit(kEnd);
    }

private:
    std::vector<Node>& prog() { return re_.prog_; }
    NodeIdx size() { return static_cast<NodeIdx>(re_.prog_.size()); }
    bool at_end() const { return pos_ >= src_.size(); }
    uint8_t peek() const { return static_cast<uint8_t>(src_[pos_]); }

    int16_t emit(uint8_t type, uint8_t ch = 0, int32_t a = 0, int32_t b = 0) {
        if (prog().size() >= kNodeLimit) return MSG_INSUFFICIENT_MEMORY;
        prog().push_back(Node{type, ch, static_cast<int16_t>(a), static_cast<int16_t>(b)});
        return 0;
    }
    int16_t insert(NodeIdx at, uint8_t type, int32_t a, int32_t b) {
        if (prog().size() >= kNodeLimit) return MSG_INSUFFICIENT_MEMORY;
        prog().insert(prog().begin() + at, Node{type, 0, static_cast<int16_t>(a), static_cast<int16_t>(b)});
        return 0;
    }

    int16_t alternation() {
        const NodeIdx start = size();
        if (int16_t rc = sequence(); rc != 0) return rc;
        if (at_end() || peek() != '|') return 0;
        ++pos_;
        if (int16_t rc = insert(start, kSplitLongest, 1, 0); rc != 0) return rc;
        const NodeIdx jump = size();
        if (int16_t rc = emit(kJump); rc != 0) return rc;
        const NodeIdx right = size();
        prog()[start].b = static_cast<int16_t>(right - start);
        if (int16_t rc = alternation(); rc != 0) return rc;
        prog()[jump].b = static_cast<int16_t>(size() - jump);
        return 0;
    }

    int16_t sequence() {
        while (!at_end() && peek() != '|' && peek() != ')' && peek() != '}')
            if (int16_t rc = item(); rc != 0) return rc;
        return 0;
    }

    int16_t item() {
        bool negate = false;
        if (peek() == '~') {
            negate = true;
            ++pos_;
        }
        const NodeIdx start = size();
        if (int16_t rc = atom(); rc != 0) return rc;
        if (!at_end()) {
            const uint8_t op = peek();
            if (op == '#' || op == '@' || op == '+' || op == '*') {
                ++pos_;
                const uint8_t split = (op == '#' || op == '@') ? kSplitLongest : kSplitShortest;
                NodeIdx first = start;
                if (op == '@' || op == '*') {
                    // A split in front that can skip the atom.
                    if (int16_t rc = insert(start, split, 0, 0); rc != 0) return rc;
                    first = start + 1;
                }
                // A split after the atom that leads back to its start.
                const NodeIdx back = size();
                if (split == kSplitLongest) {
                    if (int16_t rc = emit(split, 0, first - back, 1); rc != 0) return rc;
                } else {
                    if (int16_t rc = emit(split, 0, first - back, 1); rc != 0) return rc;
                }
                if (first != start) {
                    // Longest first enters the atom (a) and keeps the skip
                    // (b); shortest first does the opposite.
                    const int32_t past = size() - start;
                    if (split == kSplitLongest) {
                        prog()[start].a = 1;
                        prog()[start].b = static_cast<int16_t>(past);
                    } else {
                        prog()[start].a = 1;
                        prog()[start].b = static_cast<int16_t>(past);
                    }
                }
            }
        }
        if (negate) {
            if (int16_t rc = insert(start, kNegation, 0, 0); rc != 0) return rc;
            if (int16_t rc = emit(kEnd); rc != 0) return rc;
            prog()[start].b = static_cast<int16_t>(size() - start);
        }
        return 0;
    }

    // An escape after a backslash: a character code into *ch, or *cursor.
    int16_t escape(uint8_t* ch, bool* cursor) {
        if (at_end()) return MSG_INVALID_REGEX;
        const uint8_t c = peek();
        ++pos_;
        if (cursor) *cursor = false;
        if ((c == 'c' || c == 'C') && cursor) {
            *cursor = true;
            return 0;
        }
        if (c >= '0' && c <= '9') {
            int v = c - '0';
            for (int k = 0; k < 2 && !at_end() && peek() >= '0' && peek() <= '9'; ++k) v = v * 10 + (src_[pos_++] - '0');
            if (v > 255) return MSG_INVALID_REGEX;
            *ch = static_cast<uint8_t>(v);
            return 0;
        }
        if (c == 'x' || c == 'X') {
            int v = -1;
            for (int k = 0; k < 2 && !at_end() && hex_value(peek()) >= 0; ++k)
                v = (v < 0 ? 0 : v * 16) + hex_value(static_cast<uint8_t>(src_[pos_++]));
            if (v < 0) return MSG_INVALID_REGEX;
            *ch = static_cast<uint8_t>(v);
            return 0;
        }
        switch (upper_ascii(c)) {
        case 'B': *ch = 8; return 0;
        case 'F': *ch = 12; return 0;
        case 'N': *ch = 10; return 0;
        case 'R': *ch = 13; return 0;
        case 'T': *ch = 9; return 0;
        default: *ch = c; return 0;
        }
    }

    void set_add(CharSet& s, uint8_t c) {
        s.add(c);
        if (icase_) {
            if (c >= 'a' && c <= 'z') s.add(static_cast<uint8_t>(c - 32));
            if (c >= 'A' && c <= 'Z') s.add(static_cast<uint8_t>(c + 32));
        }
    }

    int16_t set() {
        CharSet s;
        bool complement = false;
        if (!at_end() && (peek() == '~' || peek() == '^')) {
            complement = true;
            ++pos_;
        }
        for (;;) {
            if (at_end()) return MSG_INVALID_REGEX;
            uint8_t c = peek();
            ++pos_;
            if (c == ']') break;
            if (c == '\\')
                if (int16_t rc = escape(&c, nullptr); rc != 0) return rc;
            if (pos_ + 1 < src_.size() && peek() == '-' && src_[pos_ + 1] != ']') {
                ++pos_;
                uint8_t hi = peek();
                ++pos_;
                if (hi == '\\')
                    if (int16_t rc = escape(&hi, nullptr); rc != 0) return rc;
                if (hi < c) return MSG_INVALID_REGEX;
                for (int k = c; k <= hi; ++k) set_add(s, static_cast<uint8_t>(k));
            } else {
                set_add(s, c);
            }
        }
        if (complement)
            for (auto& byte : s.bits) byte = static_cast<uint8_t>(~byte);
        if (re_.sets_.size() >= kNodeLimit) return MSG_INSUFFICIENT_MEMORY;
        re_.sets_.push_back(s);
        return emit(kSet, 0, static_cast<int32_t>(re_.sets_.size() - 1), 0);
    }

    int16_t atom() {
        if (at_end()) return 0;
        const uint8_t c = peek();
        switch (c) {
        case '#': case '@': case '+': case '*': case '|': case ')': case '}':
            return 0;  // the empty atom
        }
        ++pos_;
        switch (c) {
        case '?': return emit(kAny);
        case '^': return emit(kLineStart);
        case '$': return emit(kLineEnd);
        case '(': {
            if (int16_t rc = alternation(); rc != 0) return rc;
            if (at_end() || peek() != ')') return MSG_INVALID_REGEX;
            ++pos_;
            return 0;
        }
        case '{': {
            int32_t tag;
            if (pos_ + 1 < src_.size() && peek() == '#' && src_[pos_ + 1] >= '0' && src_[pos_ + 1] <= '9') {
                tag = src_[pos_ + 1] - '0';
                pos_ += 2;
            } else {
                tag = next_tag_++;
            }
            if (int16_t rc = emit(kTagStart, 0, tag); rc != 0) return rc;
            if (int16_t rc = alternation(); rc != 0) return rc;
            if (at_end() || peek() != '}') return MSG_INVALID_REGEX;
            ++pos_;
            return emit(kTagEnd, 0, tag);
        }
        case '[': return set();
        case ':': {
            if (at_end()) return MSG_INVALID_REGEX;
            const char* sub = class_pattern(peek());
            if (!sub) return MSG_INVALID_REGEX;
            ++pos_;
            if (++depth_ > 8) return MSG_INVALID_REGEX;
            const std::string_view saved = src_;
            const size_t saved_pos = pos_;
            src_ = sub;
            pos_ = 0;
            int16_t rc = alternation();
            if (rc == 0 && !at_end()) rc = MSG_INVALID_REGEX;
            src_ = saved;
            pos_ = saved_pos;
            --depth_;
            return rc;
        }
        case '\\': {
            uint8_t ch = 0;
            bool cursor = false;
            if (int16_t rc = escape(&ch, &cursor); rc != 0) return rc;
            if (cursor) return emit(kCursor);
            return emit(kLiteral, icase_ ? upper_ascii(ch) : ch);
        }
        default:
            return emit(kLiteral, icase_ ? upper_ascii(c) : c);
        }
    }

    Regex& re_;
    bool icase_;
    std::string_view src_;
    size_t pos_ = 0;
    int32_t next_tag_ = 0;
    int depth_ = 0;
};

int16_t Regex::compile(const PStr* pattern, int direction, bool ignore_case) {
    valid_ = false;
    clear_memo();
    // Pages hold a cell per node: the new program sizes them anew.
    page_of_.clear();
    free_pages_.clear();
    pages_.clear();
    page_bytes_ = 0;
    prog_.clear();
    sets_.clear();
    icase_ = ignore_case;
    dir_ = direction < 0 ? -1 : 1;
    Compiler c(*this, ignore_case);
    if (int16_t rc = c.run(pstr_view(pattern)); rc != 0) {
        prog_.clear();
        sets_.clear();
        return rc;
    }
    compute_first();
    compute_required();
    compute_no_empty_loop();
    valid_ = true;
    return 0;
}

void Regex::compute_no_empty_loop() {
    // A walk over the steps that consume nothing, looking for one that
    // comes back to where it began (0 not seen, 1 on the way, 2 done).
    const NodeIdx count = static_cast<NodeIdx>(prog_.size());
    std::vector<uint8_t> state(prog_.size(), 0);
    auto next = [&](NodeIdx n, int k) -> NodeIdx {  // the k-th step from n that consumes nothing, or -1
        const Node& d = prog_[n];
        switch (d.type) {
        case kSplitShortest: case kSplitLongest: case kNegation:
            if (k == 0) return d.type == kNegation ? n + 1 : n + d.a;
            return k == 1 ? n + d.b : -1;
        case kJump: return k == 0 ? n + d.b : -1;
        case kCursor: case kLineStart: case kLineEnd: case kTagStart: case kTagEnd:
            return k == 0 ? n + 1 : -1;
        default: return -1;
        }
    };
    no_empty_loop_ = true;
    std::vector<std::pair<NodeIdx, int>> way;
    for (NodeIdx root = 0; root < count && no_empty_loop_; ++root) {
        if (state[root]) continue;
        state[root] = 1;
        way.push_back({root, 0});
        while (!way.empty()) {
            auto& [n, k] = way.back();
            const NodeIdx m = next(n, k++);
            if (m < 0 && k > 2) {
                state[n] = 2;
                way.pop_back();
                continue;
            }
            if (m < 0 || m >= count) continue;
            if (state[m] == 1) {
                no_empty_loop_ = false;
                break;
            }
            if (state[m] == 0) {
                state[m] = 1;
                way.push_back({m, 0});
            }
        }
        way.clear();
    }
}

void Regex::compute_first() {
    for (bool& f : first_) f = false;
    fast_scan_ = true;
    std::vector<uint8_t> seen(prog_.size(), 0);
    std::vector<NodeIdx> todo{0};
    while (!todo.empty()) {
        const NodeIdx n = todo.back();
        todo.pop_back();
        if (n < 0 || n >= static_cast<NodeIdx>(prog_.size()) || seen[n]) continue;
        seen[n] = 1;
        const Node& d = prog_[n];
        switch (d.type) {
        case kLiteral:
            first_[d.ch] = true;
            if (icase_ && d.ch >= 'A' && d.ch <= 'Z') first_[d.ch + 32] = true;
            break;
        case kSet:
            for (int k = 0; k < 256; ++k)
                if (sets_[d.a].has(static_cast<uint8_t>(k))) first_[k] = true;
            break;
        case kAny:
            for (bool& f : first_) f = true;
            break;
        case kSplitShortest: case kSplitLongest:
            todo.push_back(n + d.a);
            todo.push_back(n + d.b);
            break;
        case kJump: todo.push_back(n + d.b); break;
        case kCursor: case kTagStart: case kTagEnd: todo.push_back(n + 1); break;
        default:  // anchors, negations and an empty match
            fast_scan_ = false;
            break;
        }
    }
}

namespace {

bool consumes(uint8_t type) { return type == kLiteral || type == kSet || type == kAny; }

// The nodes a match goes on to from node n. A negated item is passed over
// whole: it consumes nothing, and what it looks at is no part of the match.
int next_nodes(const Node& d, NodeIdx n, NodeIdx out[2]) {
    switch (d.type) {
    case kSplitShortest: case kSplitLongest:
        out[0] = n + d.a;
        out[1] = n + d.b;
        return 2;
    case kJump: case kNegation:
        out[0] = n + d.b;
        return 1;
    case kEnd: return 0;
    default:
        out[0] = n + 1;
        return 1;
    }
}

} // namespace

// A literal node that every way from the start to the end passes begins a
// text every match holds: the literal nodes after it follow it byte by
// byte. The longest such text is kept, with the bytes a match can consume
// before it comes to its first node.
void Regex::compute_required() {
    any_.clear();
    any_finders_.clear();
    need_.clear();
    need_min_ = 0;
    need_max_ = -1;
    const NodeIdx count = static_cast<NodeIdx>(prog_.size());
    auto in_range = [&](NodeIdx n) { return n >= 0 && n < count; };
    std::vector<uint8_t> seen(static_cast<size_t>(count), 0);
    std::vector<NodeIdx> todo;
    auto ends_without = [&](NodeIdx skip) {
        std::fill(seen.begin(), seen.end(), 0);
        todo.assign(1, 0);
        while (!todo.empty()) {
            const NodeIdx n = todo.back();
            todo.pop_back();
            if (!in_range(n) || n == skip || seen[n]) continue;
            seen[n] = 1;
            if (prog_[n].type == kEnd) return true;
            NodeIdx out[2];
            for (int k = next_nodes(prog_[n], n, out); k-- > 0;) todo.push_back(out[k]);
        }
        return false;
    };
    NodeIdx best = -1;
    int32_t best_len = 0;
    for (NodeIdx n = 0; n < count; ++n) {
        if (prog_[n].type != kLiteral) continue;
        int32_t run = 0;
        while (n + run < count && prog_[n + run].type == kLiteral && run < 255) ++run;
        if (run > best_len && !ends_without(n)) {
            best = n;
            best_len = run;
        }
    }
    if (best < 0) {
        find_required_any();
        return;
    }
    for (int32_t k = 0; k < best_len; ++k) need_ += static_cast<char>(prog_[best + k].ch);
    // The bytes consumed on the ways to the text's first node, up to a bound.
    constexpr int32_t kFar = 256;
    std::vector<uint8_t> been(static_cast<size_t>(count) * (kFar + 1), 0);
    std::vector<std::pair<NodeIdx, int32_t>> ways{{0, 0}};
    int32_t lo = kFar + 1, hi = -1;
    bool unbounded = false;
    while (!ways.empty()) {
        const auto [n, used] = ways.back();
        ways.pop_back();
        if (!in_range(n)) continue;
        const size_t key = static_cast<size_t>(n) * (kFar + 1) + static_cast<size_t>(used);
        if (been[key]) continue;
        been[key] = 1;
        if (n == best) {
            lo = std::min(lo, used);
            hi = std::max(hi, used);
            continue;
        }
        const int32_t next = used + (consumes(prog_[n].type) ? 1 : 0);
        if (next > kFar) {
            unbounded = true;
            continue;
        }
        NodeIdx out[2];
        for (int k = next_nodes(prog_[n], n, out); k-- > 0;) ways.push_back({out[k], next});
    }
    if (hi < 0) lo = 0;  // the text cannot be reached: no match at all
    need_min_ = lo;
    need_max_ = unbounded ? -1 : hi;
    need_finder_.set(need_, icase_);
}

// Texts of which every match holds one: while a way from the start to the
// end passes none of the texts chosen so far, the longest run of literal
// nodes on it is chosen too (at most kAnyMost; a way without a literal
// node leaves none).
void Regex::find_required_any() {
    constexpr size_t kAnyMost = 4;
    const NodeIdx count = static_cast<NodeIdx>(prog_.size());
    std::vector<uint8_t> chosen(static_cast<size_t>(count), 0);
    std::vector<NodeIdx> from(static_cast<size_t>(count), -1);  // the node a way came from
    std::vector<NodeIdx> heads;
    for (;;) {
        // A way to the end through no chosen node.
        std::fill(from.begin(), from.end(), -1);
        std::vector<NodeIdx> todo{0};
        from[0] = 0;
        NodeIdx end = -1;
        while (!todo.empty() && end < 0) {
            const NodeIdx n = todo.back();
            todo.pop_back();
            if (prog_[n].type == kEnd) {
                end = n;
                break;
            }
            NodeIdx out[2];
            for (int k = next_nodes(prog_[n], n, out); k-- > 0;) {
                const NodeIdx m = out[k];
                if (m < 0 || m >= count || from[m] >= 0 || chosen[m]) continue;
                from[m] = n;
                todo.push_back(m);
            }
        }
        if (end < 0) break;  // every way passes a chosen text
        if (heads.size() == kAnyMost) return;
        NodeIdx best = -1;
        int32_t best_len = 0;
        for (NodeIdx n = end; n != 0; n = from[n]) {
            if (prog_[n].type != kLiteral) continue;
            int32_t run = 0;
            while (n + run < count && prog_[n + run].type == kLiteral && run < 255) ++run;
            if (run >= best_len) {
                best = n;
                best_len = run;
            }
        }
        if (prog_[0].type == kLiteral) {
            int32_t run = 0;
            while (run < count && prog_[run].type == kLiteral && run < 255) ++run;
            if (run >= best_len) {
                best = 0;
                best_len = run;
            }
        }
        if (best < 0 || chosen[best]) return;
        chosen[best] = 1;
        heads.push_back(best);
    }
    for (NodeIdx h : heads) {
        std::string t;
        for (NodeIdx k = h; k < count && prog_[k].type == kLiteral && t.size() < 255; ++k) t += static_cast<char>(prog_[k].ch);
        any_.push_back(t);
        any_finders_.emplace_back();
        any_finders_.back().set(t, icase_);
    }
}

uint8_t* Regex::memo_cell(NodeIdx node, int32_t p) {
    const size_t page = static_cast<size_t>(p) >> page_shift_;
    uint8_t* base = page_of_[page];
    if (!base) {
        if (!free_pages_.empty()) {
            base = free_pages_.back();
            free_pages_.pop_back();
        } else {
            if ((pages_.size() + 1) * page_bytes_ > kMemoLimit) return nullptr;
            pages_.push_back(std::make_unique<uint8_t[]>(page_bytes_));
            base = pages_.back().get();
        }
        page_of_[page] = base;
    }
    const size_t at = static_cast<size_t>(p) & ((size_t{1} << page_shift_) - 1);
    return base + at * prog_.size() + static_cast<size_t>(node);
}

void Regex::memo_wipe(size_t page, int64_t lo, int64_t hi) {
    uint8_t* base = page_of_[page];
    if (!base) return;
    const int64_t first = static_cast<int64_t>(page) << page_shift_;
    const int64_t a = std::max(lo, first) - first;
    const int64_t b = std::min(hi, first + (int64_t{1} << page_shift_) - 1) - first;
    if (b >= a)
        std::memset(base + static_cast<size_t>(a) * prog_.size(), 0, static_cast<size_t>(b - a + 1) * prog_.size());
}

void Regex::clear_memo() {
    trail_.clear();
    path_.clear();
    if (touch_hi_ < touch_lo_) return;
    const size_t last = std::min(static_cast<size_t>(touch_hi_) >> page_shift_, page_of_.size() - 1);
    for (size_t page = static_cast<size_t>(touch_lo_) >> page_shift_; page <= last; ++page)
        memo_wipe(page, touch_lo_, touch_hi_);
    touch_lo_ = INT64_MAX;
    touch_hi_ = -1;
}

void Regex::memo_for(int32_t len) {
    clear_memo();
    if (page_bytes_ == 0) {
        // Pages of about kPageTarget bytes, of at least 64 positions.
        const size_t nodes = std::max<size_t>(prog_.size(), 1);
        page_shift_ = 6;
        while (page_shift_ < 24 && (nodes << (page_shift_ + 1)) <= kPageTarget) ++page_shift_;
        page_bytes_ = nodes << page_shift_;
    }
    // Every page is clean now: all can be taken again.
    for (uint8_t*& page : page_of_)
        if (page) {
            free_pages_.push_back(page);
            page = nullptr;
        }
    if (pages_.size() * page_bytes_ > kMemoBound) {
        // A long line made many: let them go.
        free_pages_.clear();
        pages_.clear();
    }
    page_of_.assign((static_cast<size_t>(len) >> page_shift_) + 1, nullptr);
}

void Regex::memo_trim(int32_t pos) {
    if ((pages_.size() - free_pages_.size()) * page_bytes_ <= kMemoBound) return;
    const size_t keep_from = static_cast<size_t>(pos) >> page_shift_;
    if (keep_from == 0 || touch_hi_ < touch_lo_) return;
    for (size_t page = static_cast<size_t>(touch_lo_) >> page_shift_; page < keep_from && page < page_of_.size();
         ++page)
        if (page_of_[page]) {
            memo_wipe(page, touch_lo_, touch_hi_);
            free_pages_.push_back(page_of_[page]);
            page_of_[page] = nullptr;
        }
    touch_lo_ = std::max<int64_t>(touch_lo_, static_cast<int64_t>(keep_from) << page_shift_);
}

int16_t Regex::try_at(const uint8_t* text, int32_t len, int32_t start) {
    stack_.clear();
    path_.clear();
    path_lost_ = false;
    trail_.clear();
    touch_lo_ = std::min<int64_t>(touch_lo_, start);
    work_ = MatchResult{};
    unsigned fences = 0;
    NodeIdx node = 0;
    int32_t p = start;
    const NodeIdx count = static_cast<NodeIdx>(prog_.size());
    auto fold = [&](uint8_t c) { return icase_ ? upper_ascii(c) : c; };
    const size_t in_page = (size_t{1} << page_shift_) - 1;
    // The cell of a state: straight in its page when the page is made.
    auto cell_at = [&](NodeIdx n, int32_t q) {
        uint8_t* base = page_of_[static_cast<size_t>(q) >> page_shift_];
        if (!base) [[unlikely]]
            return memo_cell(n, q);
        return base + (static_cast<size_t>(q) & in_page) * static_cast<size_t>(count) + static_cast<size_t>(n);
    };
    auto push = [&](NodeIdx n, int32_t at, uint8_t kind, uint32_t extra) -> bool {
        if (stack_.size() >= kStackLimit) return false;
        stack_.push_back(Entry{n, at, kind, extra, static_cast<uint32_t>(path_.size())});
        return true;
    };
    auto restore = [&](const Entry& e) {
        if (e.kind == 2) {
            work_.tag_start[e.node] = e.pos;
            work_.tag_mask = static_cast<uint16_t>((work_.tag_mask & ~(1u << e.node)) | (e.trail << e.node));
        } else if (e.kind == 4) {
            work_.tag_end[e.node] = e.pos;
            work_.tag_mask = static_cast<uint16_t>((work_.tag_mask & ~(1u << e.node)) | (e.trail << e.node));
        } else if (e.kind == 3) {
            work_.cursor = e.pos;
        }
    };
    // The negated part matched (its end node reached, or a state known to
    // reach it): the negation fails. Every state on the way there from the
    // negation's start reaches its end, whatever the start of the search: a
    // later start that comes to one of them settles the negation at once,
    // which keeps a negated item that matches far along the line from
    // costing a walk to that point from every start.
    auto negated_part_matched = [&]() {
        while (stack_.back().kind != 1) {
            restore(stack_.back());
            stack_.pop_back();
        }
        const Entry fence = stack_.back();
        stack_.pop_back();
        --fences;
        // What was tried inside the negated part did not all fail.
        auto cell_of = [&](uint64_t k) {
            return memo_cell(static_cast<NodeIdx>(k & ((1u << kNodeBits) - 1)), static_cast<int32_t>(k >> kNodeBits));
        };
        while (trail_.size() > fence.trail) {
            *cell_of(trail_.back()) &= static_cast<uint8_t>(~kTried);
            trail_.pop_back();
        }
        for (size_t i = fence.path; i < path_.size(); ++i) *cell_of(path_[i]) |= kReachesEnd;
        path_.resize(fence.path);
    };
    for (;;) {
        bool ok = true;
        if (++poll_count_ >= kPollEvery) {
            poll_count_ = 0;
            if (poll_ && poll_()) return MSG_BREAK_PRESSED;
        }
        if (node < 0 || node >= count) return MSG_INVALID_REGEX;
        const uint64_t key = static_cast<uint64_t>(p) << kNodeBits | static_cast<uint64_t>(node);
        ++steps_;
        if (plain_steps_ && steps_ > plain_steps_) return MSG_BREAK_PRESSED;
        uint8_t* cell = cell_at(node, p);
        if (!cell) return MSG_INSUFFICIENT_MEMORY;
        if (p > touch_hi_) touch_hi_ = p;
        if (fences > 0 && (*cell & kReachesEnd)) {
            // Known from an earlier start: the negated part matches from here.
            negated_part_matched();
            ok = false;
        } else if (fences == 0 && (*cell & kReachesFar)) {
            // Known from a later start: the first match from here ends at
            // or past the widened match's end (its length stands in).
            result_ = work_;
            result_.column = start + 1;
            result_.length = far_end_ - start;
            stood_in_ = true;
            return 1;
        } else if (*cell & kTried) {
            ok = false;
        } else {
            if (!plain_steps_) {
                *cell |= kTried;
                if (fences > 0) {
                    trail_.push_back(key);
                    path_.push_back(key);
                } else if (record_path_) {
                    if (path_.size() < kStackLimit) path_.push_back(key);
                    else path_lost_ = true;
                }
            }
            const Node& d = prog_[node];
            switch (d.type) {
            case kLiteral:
                if (p < len && fold(text[p]) == d.ch) ++node, ++p;
                else ok = false;
                break;
            case kSet:
                if (p < len && sets_[d.a].has(fold(text[p]))) ++node, ++p;
                else ok = false;
                break;
            case kAny:
                if (p < len) ++node, ++p;
                else ok = false;
                break;
            case kSplitShortest:
                if (!push(node + d.a, p, 0, 0)) return MSG_INSUFFICIENT_MEMORY;
                node += d.b;
                break;
            case kSplitLongest:
                // Inside a negation only whether the item matches counts,
                // not how long: the shortest way is tried first, so that an
                // item that can match empty (a repetition) is settled at
                // once instead of running to the line's end from every start.
                if (fences > 0) {
                    if (!push(node + d.a, p, 0, 0)) return MSG_INSUFFICIENT_MEMORY;
                    node += d.b;
                    break;
                }
                if (!push(node + d.b, p, 0, 0)) return MSG_INSUFFICIENT_MEMORY;
                node += d.a;
                break;
            case kJump: node += d.b; break;
            case kCursor:
                if (!push(0, work_.cursor, 3, 0)) return MSG_INSUFFICIENT_MEMORY;
                work_.cursor = p + 1;
                ++node;
                break;
            case kLineStart: if (p == 0) ++node; else ok = false; break;
            case kLineEnd: if (p == len) ++node; else ok = false; break;
            case kTagStart: case kTagEnd:
                if (d.a >= 0 && d.a < REGEX_TAGS) {
                    const int t = d.a;
                    const uint32_t had = (work_.tag_mask >> t) & 1u;
                    if (d.type == kTagStart) {
                        if (!push(t, work_.tag_start[t], 2, had)) return MSG_INSUFFICIENT_MEMORY;
                        work_.tag_start[t] = p + 1;
                        work_.tag_mask = static_cast<uint16_t>(work_.tag_mask & ~(1u << t));
                    } else {
                        if (!push(t, work_.tag_end[t], 4, had)) return MSG_INSUFFICIENT_MEMORY;
                        work_.tag_end[t] = p + 1;
                        work_.tag_mask = static_cast<uint16_t>(work_.tag_mask | (1u << t));
                    }
                }
                ++node;
                break;
            case kNegation:
                if (!push(node + d.b, p, 1, static_cast<uint32_t>(trail_.size()))) return MSG_INSUFFICIENT_MEMORY;
                ++fences;
                ++node;
                break;
            case kEnd:
                if (fences == 0) {
                    result_ = work_;
                    result_.column = start + 1;
                    result_.length = p - start;
                    stood_in_ = false;
                    return 1;
                }
                negated_part_matched();
                ok = false;
                break;
            default:
                return MSG_INVALID_REGEX;
            }
        }
        if (ok) continue;
        // Backtrack.
        for (;;) {
            if (stack_.empty()) return 0;
            const Entry e = stack_.back();
            stack_.pop_back();
            if (e.kind == 0) {
                node = e.node;
                p = e.pos;
                path_.resize(e.path);
                break;
            }
            if (e.kind == 1) {
                // The negated part cannot match: go on after it.
                --fences;
                node = e.node;
                p = e.pos;
                path_.resize(e.path);
                break;
            }
            restore(e);
        }
    }
}

int16_t Regex::match_here(const uint8_t* text, int32_t len, int32_t pos, bool* matched) {
    *matched = false;
    if (!valid_ || pos < 0 || pos > len) return 0;
    memo_for(len);
    const int16_t r = try_at(text, len, pos);
    clear_memo();
    if (r < 0) return r;
    *matched = r == 1;
    return 0;
}

int16_t Regex::search(const uint8_t* text, int32_t len, TextCol start, int direction, TextCol* found) {
    *found = 0;
    steps_ = 0;
    if (!valid_ || len < 0) return 0;
    memo_for(len);
    const uint8_t lead = prog_.empty() ? static_cast<uint8_t>(kEnd) : prog_[0].type;
    auto candidate = [&](int32_t pos) {
        if (lead == kLineStart) return pos == 0;
        if (lead == kLineEnd) return pos == len;
        if (fast_scan_) return pos < len && first_[text[pos]];
        return true;
    };
    // The required text: a start s can match only with the text beginning
    // in [s + need_min_, s + need_max_] (or anywhere from s + need_min_ on
    // when there is no bound).
    const bool filter = prefilter_ && !need_.empty();
    const int32_t m = static_cast<int32_t>(need_.size());
    auto first_at = [&](int64_t from) -> int64_t {  // the first start >= from, or -1
        if (from < 0) from = 0;
        if (from + m > len) return -1;
        const int64_t r = need_finder_.first(text + from, static_cast<size_t>(len - from));
        return r < 0 ? -1 : from + r;
    };
    auto last_at = [&](int64_t upto) -> int64_t {  // the last start <= upto, or -1
        return upto < 0 ? -1 : need_finder_.last(text, static_cast<size_t>(len), upto);
    };
    if (prefilter_ && !any_finders_.empty()) {
        bool holds = false;
        for (const LiteralFinder& f : any_finders_)
            if (f.first(text, static_cast<size_t>(len)) >= 0) {
                holds = true;
                break;
            }
        if (!holds) return 0;
    }
    int16_t r = 0;
    if (direction >= 0) {
        int32_t s = start < 1 ? 0 : start - 1;
        if (lead == kLineStart && s != 0) return 0;
        int64_t last = len;       // the last start that can match
        int64_t known_to = -1;    // starts up to here have the text in reach
        if (filter) {
            const int64_t q = last_at(static_cast<int64_t>(len) - m);
            if (q < 0) return 0;
            last = std::min<int64_t>(last, q - need_min_);
        }
        // With no text to look for first, the starts are the bytes a match
        // can begin with: the bytes between are passed over four at a time.
        const bool skip = fast_scan_ && !filter && lead != kLineStart && lead != kLineEnd;
        for (int64_t pos = s; pos <= last; ++pos) {
            if (filter && need_max_ >= 0 && pos > known_to) {
                const int64_t q = first_at(pos + need_min_);
                if (q < 0) break;
                pos = std::max<int64_t>(pos, q - need_max_);
                known_to = q - need_min_;
            }
            if (skip) {
                while (pos + 4 <= len &&
                       !(first_[text[pos]] | first_[text[pos + 1]] | first_[text[pos + 2]] | first_[text[pos + 3]]))
                    pos += 4;
                if (pos > last) break;
            }
            if (!candidate(static_cast<int32_t>(pos))) continue;
            memo_trim(static_cast<int32_t>(pos));
            r = try_at(text, len, static_cast<int32_t>(pos));
            if (r < 0) break;
            if (r == 1) {
                *found = static_cast<TextCol>(pos + 1);
                break;
            }
        }
        clear_memo();
        return r < 0 ? r : 0;
    }
    int64_t s = start > len + 1 ? len : start - 1;
    int64_t known_from = INT64_MAX;  // starts from here up have the text in reach
    // The states of the match found are noted (see below).
    record_path_ = no_empty_loop_ && !plain_steps_;
    if (filter) {
        const int64_t q = last_at(static_cast<int64_t>(len) - m);
        if (q < 0) return 0;
        s = std::min<int64_t>(s, q - need_min_);
    }
    for (int64_t pos = s; pos >= 0; --pos) {
        if (filter && need_max_ >= 0 && pos < known_from) {
            const int64_t q = last_at(std::min<int64_t>(pos + need_max_, static_cast<int64_t>(len) - m));
            if (q < 0) break;
            pos = std::min<int64_t>(pos, q - need_min_);
            if (pos < 0) break;
            known_from = q - need_max_;
        }
        if (!candidate(static_cast<int32_t>(pos))) continue;
        r = try_at(text, len, static_cast<int32_t>(pos));
        if (r < 0) break;
        if (r != 1) continue;
        // Widen the match to the left while a match from there still
        // reaches the end of this one. Where no loop of the program can
        // come back to a state without consuming, what the record says of
        // a state holds whatever the start, so the record is kept from one
        // start to the next: besides the states that fail it marks the
        // states of each match that reaches far enough, so a start to the
        // left that comes to one is settled there, and widening over a
        // long match costs its length once, not its square. Otherwise each
        // start is tried from a clean record.
        const int32_t end = static_cast<int32_t>(pos) + result_.length;
        int32_t at = static_cast<int32_t>(pos);
        bool keep = record_path_;
        far_end_ = end;
        auto mark_far = [&] {
            if (path_lost_) {
                keep = false;
                return;
            }
            for (const uint64_t k : path_)
                *memo_cell(static_cast<NodeIdx>(k & ((1u << kNodeBits) - 1)), static_cast<int32_t>(k >> kNodeBits)) |=
                    kReachesFar;
        };
        if (keep) mark_far();
        bool stood_in = false;  // result_ holds the length only
        while (at > 0) {
            const MatchResult kept = result_;
            const bool kept_stood_in = stood_in;
            if (!keep) clear_memo();
            r = try_at(text, len, at - 1);
            if (r < 0) break;
            if (r == 1 && (at - 1) + result_.length >= end) {
                --at;
                stood_in = stood_in_;
                if (keep) mark_far();
                continue;
            }
            result_ = kept;
            stood_in = kept_stood_in;
            break;
        }
        if (r >= 0 && stood_in) {
            // The match from there in full (its tags and cursor).
            clear_memo();
            record_path_ = false;
            r = try_at(text, len, at);
            if (r == 0) r = MSG_INVALID_REGEX;  // cannot happen: it matched
        }
        if (r < 0) break;
        r = 0;
        *found = at + 1;
        break;
    }
    record_path_ = false;
    clear_memo();
    return r < 0 ? r : 0;
}

} // namespace torve::search
