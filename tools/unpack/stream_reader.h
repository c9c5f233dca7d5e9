// Buffered sequential reading of the compressed stream, which ends at the
// directory offset (or at the end of the file, whichever comes first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tools/unpack/unpack_types.h"

class StreamReader {
 public:
  static constexpr std::size_t kBufferSize = 1 << 16;

  // Reads [start, limit) of the open descriptor [fd]; the descriptor stays
  // the caller's.
  StreamReader(int fd, FilePos start, FilePos limit);

  bool allocated() const { return buf_ != nullptr; }

  // The next [want] bytes of the stream as one run in the buffer, or fewer
  // at its end ([got] is 0 there). Two bytes after the run can always be
  // read (their values are unspecified). A failing read is
  // UNPACK_READ_ERROR.
  UnpackStatus take(std::size_t want, const std::uint8_t*& run,
                    std::size_t& got) {
    if (static_cast<std::size_t>(end_ - next_) >= want) {
      run = next_;
      next_ += want;
      got = want;
      return UNPACK_OK;
    }
    return take_slow(want, run, got);
  }

 private:
  static constexpr std::size_t kSlack = 8;

  UnpackStatus take_slow(std::size_t want, const std::uint8_t*& run,
                         std::size_t& got);

  int fd_;
  FilePos file_pos_;  // offset of the byte after the buffered ones
  FilePos limit_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::uint8_t* next_ = nullptr;
  std::uint8_t* end_ = nullptr;
};
