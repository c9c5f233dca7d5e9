// Finding the bytes of a literal text in a buffer's stored text, block by
// block and in place, without gathering its lines: the fast first step of
// a search, which then looks at the line of each place found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/text_walk.h"
#include "lib/regex/literal.h"

namespace torve::search {

// The next place of the pattern's bytes in the walk's buffer: the first
// that starts at or after buffer position `from` (dir > 0), or the last that
// starts at or before it (dir < 0). The walk must be on the block that
// holds `from`. On success *found is set, *at is the place and the walk is
// on the block that holds its first byte. poll is asked now and then and
// stops the scan (MSG_BREAK_PRESSED) when it returns true.
MsgCode scan_text(TextWalk& w, const LiteralFinder& f, FilePos from, int dir, bool (*poll)(), FilePos* at,
                  bool* found);

} // namespace torve::search
