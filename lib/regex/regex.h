// The editor's regular expressions: a pattern compiled into a small node
// program and a backtracking matcher that searches one line of text.
//
// Dialect: x|y alternation; "#" one or more and "@" zero or more (longest
// first), "+" one or more and "*" zero or more (shortest first); "~" item
// (succeeds, consuming nothing, where the item does not match); "?" any
// character; "^" and "$" line anchors; (x) grouping; {x} tagged groups
// numbered from 0, {#n x} with an explicit tag number; [set] with ranges and
// "~" or "^" to complement; ":" and a letter for a named class; a backslash
// with c for the cursor mark, with digits or x and hex digits for a
// character code, with b f n r t for control characters, or before any
// other character for that character.
//
// The matcher is bounded: a state (node, position) that has been tried and
// failed is never tried again within one line search, so no pattern can
// make it take more than (nodes x positions) steps per line, and loops
// that consume nothing stop. It polls a break callback now and then.
// That record is kept in pages of positions made as the states are tried
// and cleared over the positions tried, so a long line costs only what is
// tried; past a bound, a forward search lets go of the pages behind its
// start (no later start comes back to them). A search whose record would
// still grow past a limit ends with "Insufficient memory".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/pstr/pstr.h"
#include "lib/regex/literal.h"

namespace torve::search {

using NodeIdx = int32_t;   // index of a node in the program
using TextCol = int32_t;   // 1-based column of a line; 0 = none

constexpr int REGEX_TAGS = 10;

enum NodeType : uint8_t {
    kLiteral = 0,
    kSplitShortest = 1,
    kSplitLongest = 2,
    kJump = 3,
    kAny = 4,
    kCursor = 5,
    kLineStart = 6,
    kLineEnd = 7,
    kTagStart = 8,
    kTagEnd = 9,
    kNegation = 10,
    kEnd = 11,
    kSet = 12,
};

// One node: a and b are offsets relative to the node itself (for a set, a
// is the index of its 256-bit table; for a tag node, a is the tag number).
struct Node {
    uint8_t type = kEnd;
    uint8_t ch = 0;
    int16_t a = 0, b = 0;
};

struct CharSet {
    uint8_t bits[32] = {};
    bool has(uint8_t c) const { return (bits[c >> 3] >> (c & 7)) & 1; }
    void add(uint8_t c) { bits[c >> 3] |= uint8_t(1u << (c & 7)); }
};

struct MatchResult {
    TextCol column = 0;    // 1-based column of the match, 0 = none
    int32_t length = 0;
    TextCol cursor = 0;    // column set by the cursor mark, 0 = none
    TextCol tag_start[REGEX_TAGS] = {};
    TextCol tag_end[REGEX_TAGS] = {};
    uint16_t tag_mask = 0; // tags that completed
};

// Returns true when the user asked to break off.
using BreakPoll = bool (*)();

class Regex {
public:
    // Builds the program: 0, -2500 for a syntax error (the program is then
    // invalid) or -8 when memory runs out.
    int16_t compile(const PStr* pattern, int direction, bool ignore_case);
    bool valid() const { return valid_; }
    bool ignore_case() const { return icase_; }
    int direction() const { return dir_; }

    // Searches text[0..len) from 1-based column `start` in `direction`
    // (1 forward, -1 backward). *found = the match column or 0; `result`
    // holds the match. Returns 0, or -3020 when the poll reported a break.
    int16_t search(const uint8_t* text, int32_t len, TextCol start, int direction, TextCol* found);
    const MatchResult& result() const { return result_; }

    // Whether the pattern matches at 0-based position pos (the match is in
    // result()); for single-character tests such as word characters.
    int16_t match_here(const uint8_t* text, int32_t len, int32_t pos, bool* matched);

    // The text every match contains (folded to upper case when the case is
    // ignored; an empty one when there is none), and the least and the most
    // bytes a match holds before it (most: -1 when there is no bound).
    const std::string& required() const { return need_; }
    int32_t required_min() const { return need_min_; }
    int32_t required_max() const { return need_max_; }
    // Where no one text is required: a few texts (folded like the required
    // one) of which every match holds at least one, as for alternatives
    // that each hold a text; empty when there are none.
    const std::vector<std::string>& required_any() const { return any_; }

    void set_break_poll(BreakPoll poll) { poll_ = poll; }
    // For checking the matcher: every start position tried, without the
    // look for the required text first.
    void set_prefilter(bool on) { prefilter_ = on; }
    // For checking the matcher: plain backtracking without the record of
    // tried states, stopped with -3020 after `steps` steps in one search
    // (0: the normal, bounded matcher).
    void set_plain_backtracking(uint64_t steps) { plain_steps_ = steps; }
    size_t node_count() const { return prog_.size(); }
    // The matcher's steps in the last search: the record of tried states
    // keeps them within a small multiple of nodes x (line length + 1).
    uint64_t steps() const { return steps_; }

private:
    struct Entry {
        NodeIdx node;
        int32_t pos;
        uint8_t kind;   // 0 alternative, 1 fence, 2 restore a tag, 3 restore the cursor
        uint32_t trail; // fence: trail length when it was pushed
        uint32_t path;  // path length when it was pushed
    };
    // Bits of a memo entry.
    static constexpr uint8_t kTried = 1;       // tried, and failed unless a negation erases it
    static constexpr uint8_t kReachesEnd = 2;  // the enclosing negated part matches from here
    // Widening a backward match: the first match from here ends at or past
    // far_end_.
    static constexpr uint8_t kReachesFar = 4;

    // Tries one start position; 1 matched, 0 not, or a negative code.
    int16_t try_at(const uint8_t* text, int32_t len, int32_t pos);
    void clear_memo();
    // Readies the record of tried states for a line of len bytes.
    void memo_for(int32_t len);
    // The cell of a state; null when the record may not grow.
    uint8_t* memo_cell(NodeIdx node, int32_t p);
    // Clears the cells of positions [lo, hi] of one page.
    void memo_wipe(size_t page, int64_t lo, int64_t hi);
    // Between two starts of a forward search: over the bound, the pages
    // before `pos` go back clean.
    void memo_trim(int32_t pos);
    void compute_first();
    // Whether no loop of the program comes back to a node consuming nothing.
    void compute_no_empty_loop();
    void compute_required();
    void find_required_any();

    std::vector<Node> prog_;
    std::vector<CharSet> sets_;
    bool first_[256] = {};
    bool fast_scan_ = false;
    std::string need_;
    int32_t need_min_ = 0, need_max_ = -1;
    LiteralFinder need_finder_;
    std::vector<std::string> any_;
    std::vector<LiteralFinder> any_finders_;
    bool prefilter_ = true;
    bool no_empty_loop_ = false;
    // Widening a backward match: the top-level states of the way to each
    // match are noted (path_lost_: past the bound, not all of them), and
    // the result of a try settled by a kReachesFar state holds its length
    // only (stood_in_).
    bool record_path_ = false, path_lost_ = false, stood_in_ = false;
    int32_t far_end_ = 0;
    bool valid_ = false;
    bool icase_ = false;
    int dir_ = 1;

    std::vector<Entry> stack_;
    // The record of tried states: a cell per (node, position), positions in
    // pages of 2^page_shift_ made when first needed. A state is named by
    // its key, position << 15 | node.
    std::vector<uint8_t*> page_of_;                 // per page of the line: its cells, or null
    std::vector<std::unique_ptr<uint8_t[]>> pages_; // every page made
    std::vector<uint8_t*> free_pages_;              // made, clean and not in use
    int page_shift_ = 6;
    size_t page_bytes_ = 0;
    int64_t touch_lo_ = INT64_MAX, touch_hi_ = -1;  // the positions whose cells may be marked
    std::vector<uint64_t> trail_;   // inside negations: the marks made since the outermost began
    std::vector<uint64_t> path_;    // states since the outermost open negation, on the current way (all
                                    // of them while record_path_)
    MatchResult result_;
    MatchResult work_;
    BreakPoll poll_ = nullptr;
    uint32_t poll_count_ = 0;
    uint64_t plain_steps_ = 0, steps_ = 0;

    friend class Compiler;
};

inline uint8_t upper_ascii(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c; }

} // namespace torve::search
