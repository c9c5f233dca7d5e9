// The LZW decoder of the archive stream: variable-width codes from 9 bits up
// to the archive's maximum, packed LSB first in groups of n_bits bytes, with
// code 256 clearing the table in block mode.
//
// Codes are read a group at a time; whenever the width changes or the table
// is cleared the rest of the current group is thrown away, because the
// writer pads the group out before it switches. With 16 bits the table stops
// at 65,520 entries. A code beyond the entries defined so far is not
// rejected: it decodes through whatever the tables hold, which on a corrupt
// stream can form a chain that loops; the decode stack is sized so that no
// loop-free chain can fill it, and a full stack is reported as a bad code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tools/unpack/stream_reader.h"
#include "tools/unpack/unpack_types.h"

class LzwDecoder {
 public:
  static constexpr unsigned kMaxBits = 16;
  static constexpr std::size_t kTableSize = std::size_t{1} << kMaxBits;
  // A chain without a loop visits each code of 256..65535 at most once,
  // plus the repeated first byte and the final byte.
  static constexpr std::size_t kStackSize = kTableSize;

  // Allocates the tables; false when memory ran out.
  bool allocate();

  // [maxbits] is the archive's width (any value up to 16 is accepted, as
  // the format does), [block_mode] whether code 256 clears.
  void start(unsigned maxbits, bool block_mode);

  // Decodes the whole stream of [in] into [sink]. The sink offers a
  // window of its buffer (cursor() and room(), with 16 writable bytes
  // beyond the room), takes back the advanced cursor with set_cursor(), and
  // takes a string that does not fit the window with put_slow(), which
  // returns a status and opens a new window. Stops at the end of the
  // stream, at a read error, at a bad code or at the sink's first failure.
  template <class Sink>
  UnpackStatus run(StreamReader& in, Sink& sink);

 private:
  // Gets the next code; [eof] is set at the end of the stream.
  UnpackStatus get_code(StreamReader& in, Code& code, bool& eof);
  // Starts a new group, first changing the width or clearing as due.
  UnpackStatus next_group(StreamReader& in, bool& eof);
  // The largest code at 9 bits: a 9-bit archive is at its widest from the
  // start, so its table fills to maxmaxcode and the width stays.
  Code first_maxcode() const { return maxbits_ == 9 ? maxmaxcode_ : 511; }

  // Prefix and suffix side by side, so that a step along a chain touches
  // one cache line.
  struct TableEntry {
    std::uint16_t prefix;
    std::uint8_t suffix;
    std::uint8_t unused;
  };
  std::unique_ptr<TableEntry[]> table_;
  std::unique_ptr<std::uint8_t[]> stack_;

  unsigned maxbits_ = 16;
  Code maxmaxcode_ = 0;
  bool block_mode_ = true;
  unsigned n_bits_ = 9;
  Code maxcode_ = 511;
  Code free_ent_ = 257;
  bool clear_ = false;

  // The current group of n_bits bytes, in the reader's buffer, or in
  // short_group_ when the stream ends inside it. A code is gathered from
  // three bytes, so two readable bytes follow either.
  const std::uint8_t* group_ = nullptr;
  std::uint8_t short_group_[kMaxBits + 2] = {};
  int bit_offset_ = 0;
  int bit_count_ = 0;
};

inline UnpackStatus LzwDecoder::get_code(StreamReader& in, Code& code,
                                         bool& eof) {
  if (clear_ || bit_offset_ >= bit_count_ || free_ent_ > maxcode_) {
    UnpackStatus st = next_group(in, eof);
    if (st != UNPACK_OK || eof) return st;
  }
  const std::uint8_t* p = group_ + (bit_offset_ >> 3);
  std::uint32_t bits = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
                       (std::uint32_t{p[2]} << 16);
  code = (bits >> (bit_offset_ & 7)) & ((Code{1} << n_bits_) - 1);
  bit_offset_ += static_cast<int>(n_bits_);
  return UNPACK_OK;
}

// Copies a decoded string of [n] bytes. Most are short: those go as two
// fixed 8-byte moves, which may write up to 15 bytes past the string; the
// caller's buffers leave room for that.
inline void copy_string(std::uint8_t* dst, const std::uint8_t* src,
                        std::size_t n) {
  if (n <= 16) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + 8, src + 8, 8);
  } else {
    std::memcpy(dst, src, n);
  }
}

template <class Sink>
UnpackStatus LzwDecoder::run(StreamReader& in, Sink& sink) {
  TableEntry* const table = table_.get();
  std::uint8_t* const stack_end = stack_.get() + kStackSize;
  // The bottom slot is kept for the final byte of a string.
  std::uint8_t* const stack_floor = stack_.get() + 1;

  Code code = 0;
  bool eof = false;
  UnpackStatus st = get_code(in, code, eof);
  if (st != UNPACK_OK || eof) return st;
  std::uint8_t finchar = static_cast<std::uint8_t>(code);
  Code oldcode = code;
  st = sink.put_slow(&finchar, 1);
  if (st != UNPACK_OK) return st;

  std::uint8_t* out = sink.cursor();
  std::size_t room = sink.room();
  const Code maxmaxcode = maxmaxcode_;
  for (;;) {
    st = get_code(in, code, eof);
    if (st != UNPACK_OK || eof) break;
    if (code == 256 && block_mode_) {
      // Prefixes of the single bytes never change, so clearing only has to
      // restart the entries and the width.
      clear_ = true;
      free_ent_ = 256;
      st = get_code(in, code, eof);
      if (st != UNPACK_OK || eof) break;
    }
    const Code incode = code;
    std::uint8_t* sp = stack_end;
    if (code >= free_ent_) {
      *--sp = finchar;
      code = oldcode;
    }
    while (code >= 256) {
      if (sp == stack_floor) {
        st = UNPACK_BAD_CODE;
        break;
      }
      *--sp = table[code].suffix;
      code = table[code].prefix;
    }
    if (st != UNPACK_OK) break;
    finchar = table[code].suffix;
    *--sp = finchar;
    const std::size_t n = static_cast<std::size_t>(stack_end - sp);
    if (n <= room) {
      copy_string(out, sp, n);
      out += n;
      room -= n;
    } else {
      sink.set_cursor(out);
      st = sink.put_slow(sp, n);
      if (st != UNPACK_OK) return st;
      out = sink.cursor();
      room = sink.room();
    }
    if (free_ent_ < maxmaxcode) {
      table[free_ent_].prefix = static_cast<std::uint16_t>(oldcode);
      table[free_ent_].suffix = finchar;
      ++free_ent_;
    }
    oldcode = incode;
  }
  sink.set_cursor(out);
  return st;
}
