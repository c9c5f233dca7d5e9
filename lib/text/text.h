// How the bytes of a line become characters and screen cells.
//
// A line is bytes. With UTF-8 text on (a UTF-8 locale and the setting on),
// a valid UTF-8 sequence is one character that takes as many cells as the
// C library's wcwidth gives, and the zero-width characters after it
// (combining marks and the like) belong to it: a character with its marks
// is one unit that the cursor steps over whole. A byte that starts no valid
// sequence, or a sequence of a non-printable character, is a unit of one
// byte and one cell, as is every byte when UTF-8 text is off (the code page
// 437 view). Tabs take the columns up to their tab stop; the callers that
// know the stops measure them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace torve::text {

// Whether the locale is UTF-8 (LC_ALL, else LC_CTYPE, else LANG), decided
// once: the C library's LC_CTYPE is set from the environment then (or to
// C.UTF-8 when the named locale is missing), so that wcwidth measures in it.
bool locale_utf8();

// UTF-8 text on: the locale is UTF-8 and the setting is not off. Off by
// default; the editor switches it on at start when the locale allows.
bool utf8_on();
// The setting: false keeps the code page 437 view (one byte, one cell).
// Asking for true in a locale that is not UTF-8 changes nothing.
void set_utf8(bool on);

// A valid UTF-8 sequence of 2..4 bytes at s (n bytes available): its length,
// 0 when s does not start one (ASCII, a continuation byte, an overlong or
// cut sequence, a surrogate, beyond U+10FFFF). *cp gets the code point.
int utf8_sequence(const uint8_t* s, size_t n, uint32_t* cp);
// The UTF-8 bytes of a code point (1..4 bytes written into out).
int utf8_encode(uint32_t cp, uint8_t out[4]);

// The cells a code point takes on screen: 1 or 2, 0 for a zero-width
// character, -1 for one that is not printable (shown byte by byte).
int char_width(uint32_t cp);

struct Unit {
    int32_t len = 1;    // bytes
    int32_t width = 1;  // cells (a tab: 1 here, measured by the caller)
    enum Kind : uint8_t { Byte, Char, Tab } kind = Byte;
};
// The unit starting at byte i of text[0..n): a tab, a character with the
// zero-width characters that follow it, or one byte. i < n.
Unit unit_at(const uint8_t* text, size_t n, size_t i);
inline Unit unit_at(const std::string& s, size_t i) {
    return unit_at(reinterpret_cast<const uint8_t*>(s.data()), s.size(), i);
}
// The end of the run of one-byte, one-cell units that starts at byte i
// (i <= n): every unit starting in [i, result) is one byte of one cell. A
// tab counts as such a unit only when tab_is_cell (tabs not expanded). The
// run may stop early before a byte that could take marks after it; the
// caller then measures that unit with unit_at. Lines of plain ASCII are
// measured this way at memory speed instead of unit by unit.
size_t plain_end(const uint8_t* text, size_t n, size_t i, bool tab_is_cell);
// How many bytes at the start of a[0..n) and b[0..n) are the same, and at
// the end of a[0..na) and b[0..nb) (at most `most`): compared a block at a
// time, as texts may be megabytes long.
size_t same_prefix(const uint8_t* a, const uint8_t* b, size_t n);
size_t same_suffix(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, size_t most);
// The number an environment variable holds, when it is set and the whole of
// its text is a decimal number (tuning settings such as TORVE_CACHE_KB).
bool env_number(const char* name, long long* out);
// The start of the unit that holds byte i (i <= n; n itself is a start).
size_t unit_start(const uint8_t* text, size_t n, size_t i);
// The start of the unit before the one at byte i (0 stays 0).
size_t unit_before(const uint8_t* text, size_t n, size_t i);
// The longest prefix of text[0..n) of at most `cap` bytes that ends on a
// unit boundary (a character is never cut).
size_t fit_units(const uint8_t* text, size_t n, size_t cap);

} // namespace torve::text
