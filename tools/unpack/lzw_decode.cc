#include "tools/unpack/lzw_decode.h"

#include <new>

bool LzwDecoder::allocate() {
  table_.reset(new (std::nothrow) TableEntry[kTableSize]);
  // 16 spare bytes: copy_string reads that far past the top of the stack.
  stack_.reset(new (std::nothrow) std::uint8_t[kStackSize + 16]());
  return table_ && stack_;
}

void LzwDecoder::start(unsigned maxbits, bool block_mode) {
  maxbits_ = maxbits;
  block_mode_ = block_mode;
  maxmaxcode_ = maxbits == 16 ? 65520 : Code{1} << maxbits;
  n_bits_ = 9;
  maxcode_ = first_maxcode();
  free_ent_ = block_mode ? 257 : 256;
  clear_ = false;
  bit_offset_ = bit_count_ = 0;
  // Entries above 255 start out as empty chains, so a code read before it
  // is defined decodes to a single byte instead of to uninitialised memory.
  for (std::size_t i = 0; i < kTableSize; ++i) {
    table_[i].prefix = 0;
    table_[i].suffix = static_cast<std::uint8_t>(i);
    table_[i].unused = 0;
  }
}

UnpackStatus LzwDecoder::next_group(StreamReader& in, bool& eof) {
  if (free_ent_ > maxcode_) {
    ++n_bits_;
    if (n_bits_ == maxbits_) maxcode_ = maxmaxcode_;
    else if (n_bits_ == 16) maxcode_ = 65519;
    else maxcode_ = (Code{1} << n_bits_) - 1;
  }
  if (clear_) {
    n_bits_ = 9;
    maxcode_ = first_maxcode();
    clear_ = false;
  }
  std::size_t got = 0;
  UnpackStatus st = in.take(n_bits_, group_, got);
  if (st != UNPACK_OK) return st;
  if (got == 0) {
    eof = true;
    return UNPACK_OK;
  }
  if (got < n_bits_) {
    // A short last group: the bits above it read as zero, so that a
    // corrupt stream decodes the same way every time.
    for (std::size_t i = 0; i < sizeof short_group_; ++i)
      short_group_[i] = i < got ? group_[i] : 0;
    group_ = short_group_;
  }
  bit_offset_ = 0;
  bit_count_ = static_cast<int>(got) * 8 - static_cast<int>(n_bits_ - 1);
  return UNPACK_OK;
}
