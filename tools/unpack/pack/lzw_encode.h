// An LZW encoder that writes the code stream of the archive format, for the
// archive writer used by the tests and benchmarks. It covers what the
// `compress` program cannot write: block mode off, a 9-bit maximum, and
// with 16 bits either the format's 65,520-entry table or the full 65,536.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class LzwEncoder {
 public:
  // [full_table]: with 16 bits let the table grow to 65,536 entries, which
  // the archive reader does not follow (for testing that limit).
  LzwEncoder(unsigned maxbits, bool block_mode, bool full_table,
             std::vector<std::uint8_t>& out);

  void add(const std::uint8_t* p, std::size_t n);
  void finish();

 private:
  void output(std::uint32_t code);
  void emit_group(std::size_t bytes);
  void clear_table();
  // As the reader: with 9 bits the width is at its maximum from the start.
  std::uint32_t first_maxcode() const { return maxbits_ == 9 ? maxmaxcode_ : 511; }

  unsigned maxbits_;
  bool block_mode_;
  std::uint32_t maxmaxcode_;
  std::vector<std::uint8_t>& out_;

  unsigned n_bits_ = 9;
  std::uint32_t maxcode_ = 511;
  std::uint32_t free_ent_;
  bool clear_flag_ = false;
  std::uint8_t group_[19] = {};
  unsigned offset_ = 0;  // bits used in the group

  bool have_ent_ = false;
  std::uint32_t ent_ = 0;

  // (prefix, byte) -> code, open addressing; a slot counts only when its
  // generation is the current one, so clearing the table is one increment.
  static constexpr std::size_t kHashSize = std::size_t{1} << 17;
  std::vector<std::uint32_t> keys_;
  std::vector<std::uint16_t> codes_;
  std::vector<std::uint32_t> gens_;
  std::uint32_t gen_ = 1;
};
