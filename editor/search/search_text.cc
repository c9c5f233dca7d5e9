// Option strings and the plain-text search of one line.
#include <algorithm>
#include <cstring>

#include "lib/regex/regex.h"
#include "editor/search/search.h"
#include "lib/messages/messages.h"

namespace torve::search {

constexpr size_t kWordPatternMax = 80;

// Letters apply left to right in either case, so a later one wins: "IE" ends case-sensitive.
// Changes collect in local copies and are stored only after the whole string parses, so an invalid
// option leaves options and direction untouched.
int16_t apply_search_options(std::string_view text, uint16_t* options, int* direction, std::string* word_pattern) {
    uint16_t o = *options;
    int dir = *direction;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t c = upper_ascii(static_cast<uint8_t>(text[i]));
        switch (c) {
        case 'I': o |= kOptIgnoreCase; break;
        case 'E': o &= static_cast<uint16_t>(~kOptIgnoreCase); break;
        case '+': dir = 1; break;
        case '-': dir = -1; break;
        case '<': o &= static_cast<uint16_t>(~kOptCursorAfter); break;
        case '>': o |= kOptCursorAfter; break;
        case 'M': o |= kOptMark; break;
        case 'R': o |= kOptRegex; break;
        case '@': o |= kOptQuiet; break;
        case '*': break;
        case 'W':
            o |= kOptWords;
            // The check guarantees i + 2 <= text.size(), so substr cannot throw; a bare "W="
            // yields an empty pattern.
            if (i + 1 < text.size() && text[i + 1] == '=') {
                // The rest of the string is the word pattern.
                *word_pattern = std::string(text.substr(i + 2, kWordPatternMax));
                // Ends the loop, so pattern characters are never read as options and no error can
                // follow the write to word_pattern.
                i = text.size();
            }
            break;
        case 'V':
            // V counts only as "V1"; otherwise it falls through and is reported as invalid.
            if (i + 1 < text.size() && text[i + 1] == '1') {
                o |= kOptRegex | kOptV1;
                ++i;
                break;
            }
            [[fallthrough]];
        default:
            message_set_argument(text.substr(i, 1));
            return MSG_INVALID_OPTION;
        }
    }
    *options = o;
    *direction = dir;
    return 0;
}

// Positions are 1-based and 0 means no match. Forward finds the first match beginning at or after
// start, backward the nearest one beginning at or before it.
int32_t plain_search(const uint8_t* text, int32_t len, std::string_view pattern, bool ignore_case, int32_t start,
                     int direction) {
    const int32_t n = static_cast<int32_t>(pattern.size());
    if (n == 0 || n > len) return 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pattern.data());
    auto same_at = [&](int32_t a) {  // a: 0-based
        if (!ignore_case) return std::memcmp(text + a, p, static_cast<size_t>(n)) == 0;
        for (int32_t k = 0; k < n; ++k)
            if (upper_ascii(text[a + k]) != upper_ascii(p[k])) return false;
        return true;
    };
    const int32_t last = len - n;  // the last 0-based start that fits
    if (direction >= 0) {
        int32_t a = start < 1 ? 0 : start - 1;
        if (!ignore_case) {
            while (a <= last) {
                // The count covers only starts that fit, keeping same_at inside the text: with len
                // 10, n 3 and a 5, last is 7 and three bytes are scanned.
                const void* hit = std::memchr(text + a, p[0], static_cast<size_t>(last - a + 1));
                if (!hit) return 0;
                a = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - text);
                if (same_at(a)) return a + 1;
                ++a;
            }
            return 0;
        }
        for (; a <= last; ++a)
            if (same_at(a)) return a + 1;
        return 0;
    }
    if (start < 1) return 0;
    // The index is signed so the loop can end at -1.
    for (int32_t a = std::min(start - 1, last); a >= 0; --a)
        if (same_at(a)) return a + 1;
    return 0;
}

} // namespace torve::search
