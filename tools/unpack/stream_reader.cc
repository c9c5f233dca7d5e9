/*
 * Slow path of the buffered reader: it shifts the unread tail to the front and fills the rest with
 * positioned reads, so the descriptor's own offset plays no part. A failed allocation leaves only
 * a null buffer, so allocated() has to be checked before the first take.
 */
#include "tools/unpack/stream_reader.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <unistd.h>

StreamReader::StreamReader(int fd, FilePos start, FilePos limit)
    : fd_(fd), file_pos_(start), limit_(limit),
      buf_(new (std::nothrow) std::uint8_t[kBufferSize + kSlack]) {
  if (buf_) std::memset(buf_.get(), 0, kBufferSize + kSlack);
  next_ = end_ = buf_.get();
}

UnpackStatus StreamReader::take_slow(std::size_t want,
                                     const std::uint8_t*& run,
                                     std::size_t& got) {
  // Move what is left to the front and read behind it.
  std::size_t have = static_cast<std::size_t>(end_ - next_);
  std::memmove(buf_.get(), next_, have);
  next_ = buf_.get();
  end_ = next_ + have;
  // A short file or the limit ends this with have below want, which becomes a smaller got and not
  // an error.
  while (have < want && file_pos_ < limit_) {
    std::size_t room = kBufferSize - have;
    FilePos left = limit_ - file_pos_;
    if (left < static_cast<FilePos>(room)) room = static_cast<std::size_t>(left);
    ssize_t n = pread(fd_, end_, room, file_pos_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return UNPACK_READ_ERROR;
    if (n == 0) break;  // the file is shorter than the stream
    file_pos_ += n;
    end_ += n;
    have += static_cast<std::size_t>(n);
  }
  got = have < want ? have : want;
  run = next_;
  next_ += got;
  return UNPACK_OK;
}
