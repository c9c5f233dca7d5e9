// The editor's search state and built-ins: search, repeat-search,
// search-replace, search-case, match-length, save-search and
// restore-search, and the pattern search that parse and pos use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace torve::search {

// Option flag word of the search state.
enum SearchOption : uint16_t {
    kOptIgnoreCase = 0x0001,
    kOptMark = 0x0002,
    kOptCursorAfter = 0x0004,
    kOptBackward = 0x0008,  // only in the saved form
    kOptRegex = 0x0010,
    kOptWords = 0x0020,
    kOptV1 = 0x0040,        // set together with kOptRegex
    kOptQuiet = 0x0100,
};

// Applies an option string to an option word, a direction and a word
// pattern. 0, or -3030 with the bad letter as the message argument.
int16_t apply_search_options(std::string_view text, uint16_t* options, int* direction, std::string* word_pattern);

// Plain-text search of one line: the 1-based column of `pattern` at or
// after `start` (forward) or starting at or before it (backward); 0 when
// absent. With ignore_case the letters a to z compare as upper case.
int32_t plain_search(const uint8_t* text, int32_t len, std::string_view pattern, bool ignore_case, int32_t start,
                     int direction);

// Registers the built-ins and installs the pattern search of parse and
// pos. Call after the editing layer's built-ins are registered.
void install_search();

// Registers find-bracket (install_search does).
void install_find_bracket();

} // namespace torve::search
