// Length-prefixed strings: the one text type shared by every program.
//
// A PStr is addressed through a pointer to its length byte:
//
//     byte 0        the length n, 0..255
//     bytes 1..n    the characters (any byte value, NUL included)
//
// Positions count from 1 (position k is byte k); position 0 is never a
// character. A buffer has a capacity, the largest length it may take; a full
// buffer is 256 bytes (capacity 255). Every operation that writes a
// destination takes that destination's capacity and never writes past
// byte `cap` (so a buffer of cap + 1 bytes is always enough), except where a
// trailing NUL is documented, which needs one more byte.
//
// Blanks are space and tab. Case operations fold ASCII letters only; bytes
// 128-255 are never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using PStr = std::uint8_t;
// A 1-based position, a count or a capacity. Arguments may be out of range
// (negative, beyond the length): every operation states what it does then.
using StrPos = std::int32_t;

constexpr StrPos PSTR_MAX = 255;

// A full 256-byte buffer (capacity 255), usable wherever a PStr* is taken.
struct PBuf {
  static constexpr StrPos cap = PSTR_MAX;
  PStr data[PSTR_MAX + 1] = {0};

  PBuf() = default;
  explicit PBuf(std::string_view s);

  operator PStr*() { return data; }
  operator const PStr*() const { return data; }
  StrPos len() const { return data[0]; }
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(data + 1), data[0]);
  }
  std::string str() const { return std::string(view()); }
};

// ---- Module-level flags (one of each for the whole program) ----

// 1 after a pstr_to_int whose text was not a number, 0 after one that was.
extern std::int16_t number_error;
// When nonzero the next pstr_from_long prints unsigned; that call clears it.
extern std::uint8_t next_long_unsigned;
// When nonzero the next pstr_strip with the blank strips blanks only (tabs
// stay); that call clears it.
extern std::int16_t strip_blanks_only;
// Parameters of pstr_place: columns to write, 1 = insert (else overlay), the
// first source position to take; and its result flag, set to -1 when
// characters were lost at the capacity (never cleared by pstr_place).
extern StrPos place_count;
extern std::int16_t place_insert;
extern StrPos place_from;
extern std::int16_t place_truncated;

// ---- Access helpers for C++ callers ----

inline StrPos pstr_len(const PStr* s) { return s[0]; }
inline std::string_view pstr_view(const PStr* s) {
  return std::string_view(reinterpret_cast<const char*>(s + 1), s[0]);
}
// dst = the first min(len, cap) bytes of `text`.
void pstr_set(PStr* dst, std::string_view text, StrPos cap);

// ---- Copying and joining ----

// dst = the first min(len(src), cap) characters of src. src and dst may overlap.
void pstr_copy(PStr* dst, const PStr* src, StrPos cap);
// Appends src, cut so that the length stays within cap; a dst already at or
// past cap is left unchanged.
void pstr_concat(PStr* dst, const PStr* src, StrPos cap);
// Appends all of `z` only if it fits and returns strlen(z); otherwise dst is
// unchanged and len(dst) + strlen(z) (a value above cap) is returned.
StrPos pstr_append_zstr(PStr* dst, const char* z, StrPos cap);
// Appends characters of `z` until its NUL or until dst reaches cap; returns
// the number appended. When the NUL is met with room left, a NUL is also
// stored after the new last character (still within byte cap).
StrPos pstr_append_zstr_part(PStr* dst, const char* z, StrPos cap);
// dst = the NUL-terminated string, cut to cap characters (cap at most 255).
void pstr_from_zstr(PStr* dst, const char* z, StrPos cap = PSTR_MAX);
// The characters followed by a NUL, in one shared 256-byte scratch buffer that
// the next call overwrites.
const char* pstr_to_zstr(const PStr* src);

// ---- Comparison ----

// -1, 0 or 1: unsigned bytes over the common length, then the shorter is smaller.
std::int16_t pstr_compare(const PStr* a, const PStr* b);
// 1 when equal, else 0.
std::int16_t pstr_equal(const PStr* a, const PStr* b);
// 1 when the lengths match and the bytes match after folding a-z to A-Z.
std::int16_t pstr_equal_nocase(const PStr* a, const PStr* b);
using PStrEq = std::int16_t (*)(const PStr*, const PStr*);
// 0 when s is shorter than prefix; else eq(first len(prefix) chars of s, prefix).
std::int16_t pstr_starts_with(const PStr* s, const PStr* prefix, PStrEq eq);
// 0 when the count bytes are equal, else a[i] - b[i] at the first difference.
std::int32_t mem_compare(const void* a, const void* b, std::size_t count);

// ---- Case and character editing, in place ----

void pstr_upcase(PStr* s);
void pstr_lowcase(PStr* s);
// option 'L' leading only, 'T' trailing only, anything else both ends. The
// blank also strips tabs unless strip_blanks_only is set; clears that flag.
void pstr_strip(PStr* s, char option, PStr ch);
// Replaces each character through the tables (either may be null); see the
// macro `translate`. pad stands for indexes past the end of out_table.
void pstr_translate(PStr* s, const PStr* out_table, const PStr* in_table, PStr pad);
// Blanks in front until len(s) = min(width, cap); a longer string is unchanged.
void pstr_right_justify(PStr* s, StrPos width, StrPos cap);

// ---- Searching (positions from 1, 0 = not found) ----

// First p >= start where needle occurs whole in hay; 0 for an empty needle,
// start beyond hay, or too few characters left. start < 1 counts as 1.
StrPos pstr_pos(const PStr* needle, const PStr* hay, StrPos start);
StrPos pstr_pos_char(PStr ch, const PStr* hay, StrPos start);
// First position >= start whose character differs from ch, or len(s) + 1.
StrPos pstr_skip_char(const PStr* s, PStr ch, StrPos start);
// On the counted text (text[0] is position 1, length up to 65535): with
// match = 0 the first position >= start whose character is not in `set`,
// otherwise the first whose character is in it; 0 when none, when start < 1
// or when start > length.
StrPos pstr_verify(const std::uint8_t* text, StrPos length, const PStr* set,
                   std::int16_t match, StrPos start);

// ---- Extracting and deleting ----

// dst = count characters of src from start (stopping at its end), cut to cap;
// empty when start < 1, start > len(src) or count < 0. dst may be src.
void pstr_substr(PStr* dst, const PStr* src, StrPos start, StrPos count, StrPos cap);
// Removes count characters from start; nothing when start < 1, start > len(s)
// or count < 0; a range past the end cuts s to start - 1 characters.
void pstr_delete(PStr* s, StrPos start, StrPos count);
// Skips blanks from start; dst = the following run of non-blanks (cut to cap).
// Returns the position of the next word's first character, or 0 when only
// blanks follow. Bad start or nothing but blanks: empty dst and 0.
StrPos pstr_word(StrPos start, const PStr* src, PStr* dst, StrPos cap);
// dst = the first word of s; s loses everything before its next word and the
// number of characters removed is returned; with no further word s becomes
// empty and 0 is returned.
StrPos pstr_pop_word(PStr* s, PStr* dst, StrPos cap);

// ---- Insert and overlay inside a line ----

// Writes place_count columns of src (from position place_from) into dst at
// column col, inserting (place_insert = 1) or overlaying, padding with blanks;
// sets place_truncated = -1 when characters were lost at cap. src may be any
// PStr, also dst itself. col < 1 changes nothing.
void pstr_place(const PStr* src, PStr* dst, StrPos col, StrPos cap);

// ---- Numbers ----

// Decimal text of a 16-bit value; dst needs capacity 6.
void pstr_from_int(std::int16_t value, PStr* dst);
// Decimal text of a 32-bit value (unsigned when next_long_unsigned is set,
// which is then cleared), followed by a stored NUL; dst needs 13 bytes (the
// length, "-2147483648" and the NUL).
void pstr_from_long(std::int32_t value, PStr* dst);
// Blanks, optional sign, blanks, digits, blanks. 16-bit arithmetic, overflow
// wraps. Sets number_error to 0 on success, 1 when the text is not a number.
std::int16_t pstr_to_int(const PStr* s);
