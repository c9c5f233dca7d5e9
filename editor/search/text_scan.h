// Finding the bytes of a literal text in a buffer's stored text, block by
// block and in place, without gathering its lines: the fast first step of
// a search, which then looks at the line of each place found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/text_walk.h"

namespace torve::search {

// The bytes of a pattern found in a run of bytes: exactly, or with the
// letters a to z and A to Z taken as the same.
class LiteralFinder {
public:
    void set(std::string_view pattern, bool ignore_case);
    size_t size() const { return pat_.size(); }
    // The first start in p[0, n) of a whole occurrence, or -1.
    int64_t first(const uint8_t* p, size_t n) const;
    // The last start s <= last_start of a whole occurrence in p[0, n), or -1.
    int64_t last(const uint8_t* p, size_t n, int64_t last_start) const;

private:
    bool same_at(const uint8_t* p) const;
    std::string pat_;   // folded to upper case when ignoring case
    bool icase_ = false;
    size_t key_ = 0;    // the byte looked for first: a non-letter where there is one
    uint8_t key_a_ = 0, key_b_ = 0;  // its two forms (the same byte when not a letter)
};

// The next place of the pattern's bytes in the walk's buffer: the first
// that starts at or after buffer position `from` (dir > 0), or the last that
// starts at or before it (dir < 0). The walk must be on the block that
// holds `from`. On success *found is set, *at is the place and the walk is
// on the block that holds its first byte. poll is asked now and then and
// stops the scan (MSG_BREAK_PRESSED) when it returns true.
MsgCode scan_text(TextWalk& w, const LiteralFinder& f, FilePos from, int dir, bool (*poll)(), FilePos* at,
                  bool* found);

} // namespace torve::search
