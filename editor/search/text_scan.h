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
// stops the scan (MSG_BREAK_PRESSED) when it returns true. With `reached`,
// the scan also stops (not found) after the block that holds `limit`:
// *reached is then the first start not looked at (going back, the last),
// and stays INT64_MAX (INT64_MIN) when the scan came to the text's end.
MsgCode scan_text(TextWalk& w, const LiteralFinder& f, FilePos from, int dir, bool (*poll)(), FilePos* at,
                  bool* found, FilePos limit = 0, FilePos* reached = nullptr);

} // namespace torve::search
