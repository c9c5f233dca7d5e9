/*
 * Compresses bytes into LZW codes and appends them, packed, to the caller's vector. The string
 * matched so far is carried in ent_ from one add() to the next, so input may come in pieces;
 * finish() must follow the last piece to write that string and the partial group.
 */
#include "tools/unpack/pack/lzw_encode.h"

#include <cstring>

LzwEncoder::LzwEncoder(unsigned maxbits, bool block_mode, bool full_table,
                       std::vector<std::uint8_t>& out)
    : maxbits_(maxbits), block_mode_(block_mode),
      maxmaxcode_(maxbits == 16 && !full_table ? 65520 : 1u << maxbits),
      out_(out), free_ent_(block_mode ? 257 : 256),
      keys_(kHashSize), codes_(kHashSize), gens_(kHashSize, 0) {
  maxcode_ = first_maxcode();
}

void LzwEncoder::emit_group(std::size_t bytes) {
  out_.insert(out_.end(), group_, group_ + bytes);
  // output() ORs its bits in, so the group must start out zero.
  std::memset(group_, 0, sizeof group_);
  offset_ = 0;
}

// Mirrors the reader: codes fill groups of n_bits bytes; before the width
// changes or after a clear the group is written out whole, padding and all,
// because the reader throws the rest of a group away at those points.
void LzwEncoder::output(std::uint32_t code) {
  // A code of up to 16 bits shifted by up to 7 spans at most three bytes.
  std::uint32_t v = code << (offset_ & 7);
  std::uint8_t* p = group_ + (offset_ >> 3);
  p[0] |= static_cast<std::uint8_t>(v);
  p[1] |= static_cast<std::uint8_t>(v >> 8);
  p[2] |= static_cast<std::uint8_t>(v >> 16);
  offset_ += n_bits_;
  if (offset_ == n_bits_ * 8) emit_group(n_bits_);
  if (free_ent_ > maxcode_ || clear_flag_) {
    if (offset_ > 0) emit_group(n_bits_);
    if (clear_flag_) {
      n_bits_ = 9;
      maxcode_ = first_maxcode();
      clear_flag_ = false;
    } else {
      ++n_bits_;
      maxcode_ = n_bits_ == maxbits_ ? maxmaxcode_ : (1u << n_bits_) - 1;
    }
  }
}

void LzwEncoder::clear_table() {
  // Slots stamped with an older generation count as empty, so the table needs no wiping.
  ++gen_;
  free_ent_ = 257;
  // Set before the call, so 256 itself still goes out at the old width.
  clear_flag_ = true;
  output(256);
}

void LzwEncoder::add(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  if (!have_ent_) {
    if (n == 0) return;
    ent_ = p[i++];
    have_ent_ = true;
  }
  for (; i < n; ++i) {
    const std::uint32_t key = (ent_ << 8) | p[i];
    std::size_t slot = (key * 2654435761u) >> (32 - 17);
    bool found = false;
    while (gens_[slot] == gen_) {
      if (keys_[slot] == key) {
        found = true;
        break;
      }
      slot = (slot + 1) & (kHashSize - 1);
    }
    if (found) {
      ent_ = codes_[slot];
      continue;
    }
    output(ent_);
    ent_ = p[i];
    if (free_ent_ < maxmaxcode_) {
      gens_[slot] = gen_;
      keys_[slot] = key;
      // Counted only after output(), which keeps the width change in step with the decoder, whose
      // table lags by one entry.
      codes_[slot] = static_cast<std::uint16_t>(free_ent_++);
    } else if (block_mode_) {
      clear_table();
    }
  }
}

void LzwEncoder::finish() {
  if (have_ent_) output(ent_);
  have_ent_ = false;
  // Three 9-bit codes, 27 bits, take 4 bytes.
  if (offset_ > 0) emit_group((offset_ + 7) / 8);
}
