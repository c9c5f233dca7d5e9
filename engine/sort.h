// Sorting the lines of a buffer by position entries, never by moving text:
// the sort utility sorts whole files with it, the editor's sort-mark a
// marked range with its own compare function.
#pragma once

#include <cstdint>

#include "engine/buffer.h"

// One line's place, 24 bytes: what the sort orders.
struct SortEntry {
  FilePos block_pos;
  BlockNo block;
  std::uint32_t prefix; // the first bytes of the compare form, when the compare gives one
  BlockOfs offset;
  EntryIdx index;
  std::uint8_t tab;     // 1 + position of the line's first tab (capped at 255), 0 = none
  std::uint8_t spare;
};
static_assert(sizeof(SortEntry) == 24);

// The order of two lines' texts (tabs already expanded for lines that hold
// one): negative, 0 or positive. Equal texts are ordered by their place in
// the buffer by lines_sort itself, so equal lines keep their order.
struct LineCompare {
  int (*compare)(const std::uint8_t* a, std::int32_t alen, const std::uint8_t* b,
                 std::int32_t blen, void* ctx) = nullptr;
  // Optional: a 32-bit key of the first bytes that orders like `compare`
  // wherever two keys differ (bytes past the end count as 0).
  std::uint32_t (*prefix)(const std::uint8_t* text, std::int32_t len, void* ctx) = nullptr;
  void* ctx = nullptr;
  // True when `compare` is byte after byte (each byte mapped alone, the
  // shorter text smaller on a common start), so that `prefix` applied at
  // any offset orders the rest of two texts that agree up to there.
  bool bytewise = false;
};

// The two compare functions of the sort utility: unsigned bytes, or with
// ASCII letters folded to upper case.
LineCompare line_compare_exact();
LineCompare line_compare_ignore_case();

// Sorts the lines from `first` through `last` (same buffer). direction is
// +1 ascending or -1 descending. restore_kb >= -1 is the caller's memory
// limit (KB) to put back before the lines are collected and sorted (-2 =
// leave the limit alone). On success *entries (free with mem_release)
// holds *count entries in order. With a compare that gives a prefix key,
// entries are first ordered by key and only runs of equal keys are
// compared in full; the order is the same either way.
MsgCode lines_sort(LineCursor& first, const LineCursor& last, const LineCompare& cmp,
                   int direction, std::int32_t restore_kb, SortEntry** entries,
                   std::int32_t* count);
// The form of a line's text that lines_sort hands to the compare: the text
// itself, or with its tabs expanded by `buf`'s tab stops (cut at
// LINE_TEXT_MAX, into `out`, which has room for that) when it holds one.
void line_compare_form(const BufRec& buf, const std::uint8_t* t, std::int32_t n,
                       std::uint8_t* out, const std::uint8_t** p, std::int32_t* l);
// Puts a cursor on a sorted entry's line.
void sort_entry_cursor(const SortEntry& e, BufRec& buf, LineCursor& c);
// The entry's line text (as line_get gives it), straight from its block
// when that is in memory. Valid until the next engine call.
MsgCode sort_entry_text(const SortEntry& e, BufRec& buf, const std::uint8_t** text,
                        std::int32_t* len);
// The entry's line for writing out: as sort_entry_text, except that a line
// whose two parts run across a block end comes whole (up to 510 bytes, into
// `out`, which has room for 512) instead of cut at 255, so that no text is
// lost. Valid until the next engine call.
MsgCode sort_entry_line(const SortEntry& e, BufRec& buf, std::uint8_t* out,
                        const std::uint8_t** text, std::int32_t* len);
