// Length-prefixed string operations. Every write is bounded by the
// destination capacity the caller gives, clamped to 255.
#include "lib/pstr/pstr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// These globals are extra arguments and results of the functions below. The two one-shot flags are
// cleared by the call that reads them, but place_count, place_insert and place_from keep their
// values, so a caller of pstr_place has to set them each time.
std::int16_t number_error = 0;
std::uint8_t next_long_unsigned = 0;
std::int16_t strip_blanks_only = 0;
StrPos place_count = 0;
std::int16_t place_insert = 0;
StrPos place_from = 1;
std::int16_t place_truncated = 0;

namespace {

// Negative capacities become 0 and larger ones 255, so a length cut to the result fits the single
// length byte.
StrPos clamp_cap(StrPos cap) { return std::clamp<StrPos>(cap, 0, PSTR_MAX); }

bool is_blank(PStr c) { return c == ' ' || c == '\t'; }

PStr upper(PStr c) { return (c >= 'a' && c <= 'z') ? PStr(c - 32) : c; }
PStr lower(PStr c) { return (c >= 'A' && c <= 'Z') ? PStr(c + 32) : c; }

}  // namespace

// Text beyond 255 characters is cut; the bytes after the copied text stay zero from the member
// initializer.
PBuf::PBuf(std::string_view s) { pstr_set(data, s, cap); }

void pstr_set(PStr* dst, std::string_view text, StrPos cap) {
  // The size is limited while still a size_t, because a very large one could turn negative when
  // narrowed to StrPos.
  StrPos n = std::min<StrPos>(static_cast<StrPos>(std::min<std::size_t>(text.size(), PSTR_MAX)),
                              clamp_cap(cap));
  // An empty view may hold a null data pointer, which memmove must not be given even for zero
  // bytes.
  if (n > 0) std::memmove(dst + 1, text.data(), n);
  dst[0] = static_cast<PStr>(n);
}

// ---- Copying and joining ----

void pstr_copy(PStr* dst, const PStr* src, StrPos cap) {
  StrPos n = std::min<StrPos>(src[0], clamp_cap(cap));
  std::memmove(dst + 1, src + 1, n);
  // The length goes in last: with overlapping strings dst[0] may be one of the source characters,
  // as when dst is src + 1.
  dst[0] = static_cast<PStr>(n);
}

void pstr_concat(PStr* dst, const PStr* src, StrPos cap) {
  cap = clamp_cap(cap);
  StrPos len = dst[0];
  // This also keeps cap - len positive below; a negative count would reach memmove as a huge size.
  if (len >= cap) return;
  StrPos add = std::min<StrPos>(src[0], cap - len);
  std::memmove(dst + 1 + len, src + 1, add);
  dst[0] = static_cast<PStr>(len + add);
}

StrPos pstr_append_zstr(PStr* dst, const char* z, StrPos cap) {
  cap = clamp_cap(cap);
  std::size_t zl = std::strlen(z);
  std::size_t total = dst[0] + zl;
  // A result above cap therefore means that nothing was appended. The sum is formed in size_t so
  // that a long z cannot overflow it.
  if (total > static_cast<std::size_t>(cap)) {
    // Saturate: the caller only needs to see a value above the capacity.
    return static_cast<StrPos>(std::min<std::size_t>(total, 0x7FFFFFFF));
  }
  // memcpy requires that z does not overlap the bytes being written behind dst's text.
  std::memcpy(dst + 1 + dst[0], z, zl);
  dst[0] = static_cast<PStr>(total);
  return static_cast<StrPos>(zl);
}

StrPos pstr_append_zstr_part(PStr* dst, const char* z, StrPos cap) {
  cap = clamp_cap(cap);
  StrPos len = dst[0];
  StrPos added = 0;
  while (len < cap && z[added] != '\0') {
    dst[1 + len] = static_cast<PStr>(z[added]);
    ++len;
    ++added;
  }
  // At len == cap this byte would be cap + 1, outside a buffer of cap + 1 bytes.
  if (len < cap) dst[1 + len] = 0;  // the NUL was met with room left
  dst[0] = static_cast<PStr>(len);
  return added;
}

void pstr_from_zstr(PStr* dst, const char* z, StrPos cap) {
  std::size_t zl = std::strlen(z);
  StrPos n = static_cast<StrPos>(std::min<std::size_t>(zl, clamp_cap(cap)));
  std::memmove(dst + 1, z, n);
  dst[0] = static_cast<PStr>(n);
}

const char* pstr_to_zstr(const PStr* src) {
  // One more than the longest text, for the NUL. Being static, it can hold only one result, so two
  // calls in one expression yield the same pointer.
  static char scratch[PSTR_MAX + 1];
  std::memmove(scratch, src + 1, src[0]);
  scratch[src[0]] = '\0';
  return scratch;
}

// ---- Comparison ----

std::int16_t pstr_compare(const PStr* a, const PStr* b) {
  StrPos common = std::min(a[0], b[0]);
  for (StrPos i = 1; i <= common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  // Reached only when the common part is equal, so the length decides: "ab" sorts before "abc".
  if (a[0] == b[0]) return 0;
  return a[0] < b[0] ? -1 : 1;
}

std::int16_t pstr_equal(const PStr* a, const PStr* b) { return pstr_compare(a, b) == 0 ? 1 : 0; }

std::int16_t pstr_equal_nocase(const PStr* a, const PStr* b) {
  if (a[0] != b[0]) return 0;
  for (StrPos i = 1; i <= a[0]; ++i) {
    if (upper(a[i]) != upper(b[i])) return 0;
  }
  return 1;
}

// The head of s is cut to the prefix's length in a local copy, so eq compares strings of equal
// length and s itself is not touched.
std::int16_t pstr_starts_with(const PStr* s, const PStr* prefix, PStrEq eq) {
  if (s[0] < prefix[0]) return 0;
  PBuf head;
  pstr_copy(head, s, prefix[0]);
  return eq(head, prefix);
}

std::int32_t mem_compare(const void* a, const void* b, std::size_t count) {
  const auto* pa = static_cast<const std::uint8_t*>(a);
  const auto* pb = static_cast<const std::uint8_t*>(b);
  for (std::size_t i = 0; i < count; ++i) {
    if (pa[i] != pb[i]) return static_cast<std::int32_t>(pa[i]) - pb[i];
  }
  return 0;
}

// ---- Case and character editing ----

void pstr_upcase(PStr* s) {
  for (StrPos i = 1; i <= s[0]; ++i) s[i] = upper(s[i]);
}

void pstr_lowcase(PStr* s) {
  for (StrPos i = 1; i <= s[0]; ++i) s[i] = lower(s[i]);
}

void pstr_strip(PStr* s, char option, PStr ch) {
  // The flag is read here and cleared right after, whatever ch is, so a strip of another character
  // uses it up too.
  bool tabs_too = ch == ' ' && strip_blanks_only == 0;
  strip_blanks_only = 0;
  auto stripped = [&](PStr c) { return c == ch || (tabs_too && c == '\t'); };
  StrPos first = 1, last = s[0];
  if (option != 'T') {
    while (first <= last && stripped(s[first])) ++first;
  }
  if (option != 'L') {
    while (last >= first && stripped(s[last])) --last;
  }
  // When everything was stripped the two ends have crossed: four blanks leave first = 5 and last =
  // 4, giving n = 0.
  StrPos n = last >= first ? last - first + 1 : 0;
  std::memmove(s + 1, s + first, n);
  s[0] = static_cast<PStr>(n);
}

void pstr_translate(PStr* s, const PStr* out_table, const PStr* in_table, PStr pad) {
  for (StrPos k = 1; k <= s[0]; ++k) {
    PStr x = s[k];
    // Without an input table the byte value itself is the index, so 'a' (97) selects position 98
    // of out_table.
    StrPos index = x;
    if (in_table) {
      // The first match counts, so a character repeated in in_table is mapped by its earliest
      // position.
      StrPos p = pstr_pos_char(x, in_table, 1);
      if (p == 0) continue;  // not in the input table: unchanged
      index = p - 1;
    }
    if (out_table) {
      s[k] = index < out_table[0] ? out_table[1 + index] : pad;
    } else {
      // Without an output table the index becomes the character, folded to upper case; with
      // neither table the whole call is an upcase.
      s[k] = upper(static_cast<PStr>(index));
    }
  }
}

void pstr_right_justify(PStr* s, StrPos width, StrPos cap) {
  width = std::min(width, clamp_cap(cap));
  StrPos len = s[0];
  if (len >= width) return;
  StrPos shift = width - len;
  // The text has to move before the blanks are written, or they would overwrite it. "42" at width
  // 5 moves right by 3.
  std::memmove(s + 1 + shift, s + 1, len);
  std::memset(s + 1, ' ', shift);
  s[0] = static_cast<PStr>(width);
}

// ---- Searching ----

StrPos pstr_pos(const PStr* needle, const PStr* hay, StrPos start) {
  StrPos n = needle[0], h = hay[0];
  if (start < 1) start = 1;
  if (n == 0 || start > h) return 0;
  // The bound stops at the last position where the needle still fits: 2 characters in a text of 5
  // are last tried at 4.
  for (StrPos p = start; p + n - 1 <= h; ++p) {
    if (std::memcmp(hay + p, needle + 1, n) == 0) return p;
  }
  return 0;
}

StrPos pstr_pos_char(PStr ch, const PStr* hay, StrPos start) {
  if (start < 1) start = 1;
  for (StrPos p = start; p <= hay[0]; ++p) {
    if (hay[p] == ch) return p;
  }
  return 0;
}

StrPos pstr_skip_char(const PStr* s, PStr ch, StrPos start) {
  if (start < 1) start = 1;
  StrPos p = start;
  while (p <= s[0] && s[p] == ch) ++p;
  // A start beyond the end also gives len + 1, not start: "xxx" from 9 gives 4.
  return p <= s[0] ? p : s[0] + 1;
}

StrPos pstr_verify(const std::uint8_t* text, StrPos length, const PStr* set, std::int16_t match,
                   StrPos start) {
  length = std::clamp<StrPos>(length, 0, 65535);
  if (start < 1 || start > length) return 0;
  // Marking the members of the set once makes the test of each text byte a single lookup, however
  // long the set is.
  bool member[256] = {false};
  for (StrPos i = 1; i <= set[0]; ++i) member[set[i]] = true;
  bool want = match != 0;
  for (StrPos p = start; p <= length; ++p) {
    if (member[text[p - 1]] == want) return p;
  }
  return 0;
}

// ---- Extracting and deleting ----

void pstr_substr(PStr* dst, const PStr* src, StrPos start, StrPos count, StrPos cap) {
  StrPos len = src[0];
  if (start < 1 || start > len || count < 0) {
    dst[0] = 0;
    return;
  }
  // Since start <= len, at least one character remains: "hello" from 4 has 2 left, so a count of
  // 10 becomes 2.
  count = std::min(count, len - start + 1);
  count = std::min(count, clamp_cap(cap));
  std::memmove(dst + 1, src + start, count);
  dst[0] = static_cast<PStr>(count);
}

void pstr_delete(PStr* s, StrPos start, StrPos count) {
  StrPos len = s[0];
  if (start < 1 || start > len || count < 0) return;
  // Added in 64 bits because a huge count would overflow StrPos.
  if (static_cast<std::int64_t>(start) + count - 1 >= len) {
    s[0] = static_cast<PStr>(start - 1);
    return;
  }
  // Closes the gap with the tail: "hello" from 2 for 2 moves the 2 characters "lo" from position 4
  // to position 2.
  std::memmove(s + start, s + start + count, len - (start + count) + 1);
  s[0] = static_cast<PStr>(len - count);
}

StrPos pstr_word(StrPos start, const PStr* src, PStr* dst, StrPos cap) {
  StrPos len = src[0];
  if (start < 1 || start > len) {
    dst[0] = 0;
    return 0;
  }
  StrPos p = start;
  while (p <= len && is_blank(src[p])) ++p;
  StrPos begin = p;
  while (p <= len && !is_blank(src[p])) ++p;
  // cap shortens only the copy. The search for the next word goes on from p, so the rest of a cut
  // word is still skipped.
  StrPos n = std::min(p - begin, clamp_cap(cap));
  // src may be dst: take the next-word position before writing.
  StrPos q = p;
  while (q <= len && is_blank(src[q])) ++q;
  StrPos next = q <= len ? q : 0;
  std::memmove(dst + 1, src + begin, n);
  dst[0] = static_cast<PStr>(n);
  return next;
}

StrPos pstr_pop_word(PStr* s, PStr* dst, StrPos cap) {
  PBuf word;
  // The word is fetched at full length into a local buffer before s is changed; the caller's cap
  // applies only in the final copy.
  StrPos next = pstr_word(1, s, word, PSTR_MAX);
  if (next == 0) {
    s[0] = 0;
  } else {
    pstr_delete(s, 1, next - 1);
  }
  pstr_copy(dst, word, cap);
  // 0 says that no word follows, not that none was found: the last word is delivered in dst
  // together with a 0.
  return next == 0 ? 0 : next - 1;
}

// ---- Insert and overlay ----

void pstr_place(const PStr* src_in, PStr* dst, StrPos col, StrPos cap) {
  cap = clamp_cap(cap);
  if (col < 1) return;
  // The source may be the destination itself: work from a copy.
  PBuf src;
  pstr_copy(src, src_in, PSTR_MAX);

  StrPos n = std::max<StrPos>(place_count, 0);
  // The last column written is col + n - 1. With cap 5, four columns at 4 would end at 7, so n
  // drops to 2; a column past cap leaves n = 0.
  if (static_cast<std::int64_t>(col) + n > cap + 1) {
    place_truncated = -1;
    n = std::max<StrPos>(cap - col + 1, 0);
  }
  StrPos len = std::min<StrPos>(dst[0], cap);
  // The line ends before col, so there is no tail to move or overlay and both modes act alike.
  if (len < col) {
    // Pad to the column; a column beyond the capacity pads to the capacity.
    StrPos pad_end = std::min(col - 1, cap);
    for (StrPos i = len + 1; i <= pad_end; ++i) dst[i] = ' ';
    dst[0] = static_cast<PStr>(std::min(col + n - 1, cap));
  } else if (place_insert == 1) {
    StrPos new_len = len + n;
    if (new_len > cap) {
      place_truncated = -1;
      new_len = cap;
    }
    // Move the tail [col, len] right by n, losing what passes cap.
    StrPos keep = std::max<StrPos>(std::min(len, new_len - n) - col + 1, 0);
    // The tail moves before the new text covers it. Inserting 2 at column 3 of "abcdefgh" with cap
    // 8 keeps 4 characters, "cdef", and drops "gh".
    std::memmove(dst + col + n, dst + col, keep);
    dst[0] = static_cast<PStr>(new_len);
  } else {
    // An overlay lengthens the line only when it runs past the old end.
    dst[0] = static_cast<PStr>(std::max(len, col + n - 1));
  }
  // The length is already set by now, so padding up to the capacity remains even when no column
  // could be written.
  if (n == 0) return;

  StrPos from = place_from;
  StrPos g = 0;
  // g is how much the source can supply: "XYZ" from 2 for 4 columns gives 2, and a position
  // outside the source gives 0, hence all blanks.
  if (from >= 1 && src[0] >= from) g = std::min(src[0] - from + 1, n);
  if (g > 0) std::memmove(dst + col, src.data + from, g);
  // A short source leaves blanks in the remaining columns.
  for (StrPos i = col + g; i < col + n; ++i) dst[i] = ' ';
}

// ---- Numbers ----

void pstr_from_int(std::int16_t value, PStr* dst) {
  // Room for "-32768" and the NUL from snprintf, which is not copied to dst.
  char text[8];
  int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  std::memcpy(dst + 1, text, n);
  dst[0] = static_cast<PStr>(n);
}

void pstr_from_long(std::int32_t value, PStr* dst) {
  char text[16];
  int n;
  if (next_long_unsigned) {
    // The cast to 32 unsigned bits makes -1 print as 4294967295.
    n = std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(static_cast<std::uint32_t>(value)));
  } else {
    n = std::snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  }
  next_long_unsigned = 0;
  std::memcpy(dst + 1, text, n);
  dst[0] = static_cast<PStr>(n);
  dst[1 + n] = 0;
}

std::int16_t pstr_to_int(const PStr* s) {
  StrPos len = s[0], p = 1;
  // Failure is assumed first, so each early return reports it; only a complete parse clears it.
  // The returned 0 alone does not tell an error from the number 0.
  number_error = 1;
  while (p <= len && is_blank(s[p])) ++p;
  if (p > len) return 0;
  bool negative = false;
  if (s[p] == '+' || s[p] == '-') {
    negative = s[p] == '-';
    ++p;
    while (p <= len && is_blank(s[p])) ++p;
    if (p > len) return 0;
  }
  if (s[p] < '0' || s[p] > '9') return 0;
  std::uint16_t value = 0;
  while (p <= len && s[p] >= '0' && s[p] <= '9') {
    // Unsigned arithmetic cut to 16 bits gives a defined wrap: 70000 becomes 70000 - 65536 = 4464.
    value = static_cast<std::uint16_t>(value * 10u + (s[p] - '0'));
    ++p;
  }
  while (p <= len && is_blank(s[p])) ++p;
  // Something other than blanks follows the digits, as in "12a" or "1 2".
  if (p <= len) return 0;
  if (negative) value = static_cast<std::uint16_t>(0u - value);
  number_error = 0;
  return static_cast<std::int16_t>(value);
}
