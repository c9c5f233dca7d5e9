#include "tools/unpack/extract.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/unpack/lzw_decode.h"
#include "tools/unpack/stream_reader.h"

const char* unpack_message(UnpackStatus code) {
  switch (code) {
    case UNPACK_NO_MEMORY: return "not enough memory";
    case UNPACK_INVALID_OPTION: return "Invalid option";
    case UNPACK_INCORRECT_VERSION: return "Incorrect version";
    case UNPACK_TOO_MANY_BITS:
      return "Something is wrong with this file.  Too many bits.";
    case UNPACK_READ_ERROR: return "Error reading file";
    case UNPACK_WRITE_ERROR: return "Error writing to file";
    case UNPACK_CREATE_ERROR: return "Error writing to file %s";
    case UNPACK_DATE_ERROR: return "Error setting date of file %s";
    case UNPACK_BAD_DIRECTORY:
      return "Something is wrong with this file.  "
             "The directory lies beyond its end.";
    case UNPACK_BAD_CODE:
      return "Something is wrong with this file.  Bad code.";
    case UNPACK_DATA_ENDS_EARLY:
      return "Something is wrong with this file.  "
             "The compressed data ends early.";
    case UNPACK_NAME_TOO_LONG:
      return "Something is wrong with this file.  File name too long.";
    case UNPACK_UNSAFE_NAME:
      return "Not extracted, the name leaves the output directory: <%s>";
    case UNPACK_THROUGH_LINK:
      return "Not extracted, a symbolic link or a non-directory is in the way: <%s>";
    default: return "";
  }
}

std::string printable_name(const std::string& name) {
  // Bytes that a terminal would act on (C0, DEL, C1 and anything that is
  // not UTF-8) are shown as \xNN, so that a stored name can never send
  // escape sequences.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  std::size_t n = name.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x20 || c == 0x7F) {
      escape(c);
      i++;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
    } else {
      std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      if (c > 0xF4) len = 0;
      bool ok = len > 0 && i + len <= n;
      std::uint32_t cp = ok ? (c & (0xFF >> (len + 1))) : 0;
      for (std::size_t k = 1; ok && k < len; k++) {
        if ((p[i + k] & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                 (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0))
        ok = false;
      if (ok) {
        out.append(name, i, len);
        i += len;
      } else {
        escape(c);
        i++;
      }
    }
  }
  return out;
}

std::string unpack_message_text(UnpackStatus code, const std::string& detail_raw) {
  const std::string detail = printable_name(detail_raw);
  std::string_view text = unpack_message(code);
  std::size_t at = text.find("%s");
  if (at == std::string_view::npos) return std::string(text);
  std::string full(text.substr(0, at));
  full += detail;
  full += text.substr(at + 2);
  return full;
}

namespace {

constexpr std::size_t kEntryFixedSize = 19;
constexpr std::size_t kMaxNameLength = 4096;
constexpr std::size_t kOutputBufferSize = 8192;

std::uint32_t get_u16(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8);
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return get_u16(p) | (get_u16(p + 2) << 16);
}

// Reads exactly [n] bytes at [pos], or fewer at the end of the file.
UnpackStatus read_at(int fd, FilePos pos, std::uint8_t* dst, std::size_t n,
                     std::size_t& got) {
  got = 0;
  while (got < n) {
    ssize_t r = pread(fd, dst + got, n - got, pos + static_cast<FilePos>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return UNPACK_READ_ERROR;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return UNPACK_OK;
}

struct Entry {
  bool times_valid = false;
  EntrySize size = 0;
  std::uint32_t mtime = 0;
  std::uint32_t atime = 0;
  std::string stored;
};

// The sink of the decoder: cuts the decoded bytes into the files of the
// directory, opening each entry when its first byte arrives (the first one
// up front).
class Extractor {
 public:
  Extractor(int fd, FilePos directory, unsigned count,
            const UnpackOptions& options, std::FILE* out, UnpackResult& result)
      : in_fd_(fd), next_entry_(directory), remaining_(count),
        options_(options), out_(out), result_(result) {}

  ~Extractor() {
    if (out_fd_ >= 0) close(out_fd_);
    close_parent();
  }

  bool allocate() {
    buf_.reset(new (std::nothrow) std::uint8_t[kOutputBufferSize + 16]);
    cur_ = mark_ = buf_.get();
    return buf_ != nullptr;
  }

  UnpackStatus open_next();

  // The decoder's window into the output buffer: room() bytes at cursor()
  // belong to the current file (16 more may be scribbled on).
  std::uint8_t* cursor() const { return cur_; }
  std::size_t room() const { return room_; }
  void set_cursor(std::uint8_t* p) {
    room_ -= static_cast<std::size_t>(p - cur_);
    cur_ = p;
  }
  // Takes bytes past the window: fills the current file, flushes, and
  // moves on to the next files as each one is complete.
  UnpackStatus put_slow(const std::uint8_t* p, std::size_t n);

  // After a fatal error: the file being written is incomplete, so it is
  // removed rather than left to pass for the original.
  void abandon() {
    if (out_fd_ >= 0) {
      close(out_fd_);
      out_fd_ = -1;
      remove_output();
    }
    close_parent();
    have_file_ = false;
  }

  // At the end of the stream: closes the current file. Entries of size 0
  // that follow it are created empty; a file that did not get all its bytes
  // means the stream was cut short.
  UnpackStatus finish();

 private:
  UnpackStatus read_entry(Entry& entry);
  void sync();
  UnpackStatus flush();
  UnpackStatus close_current();
  UnpackStatus create_output();

  int in_fd_;
  FilePos next_entry_;
  unsigned remaining_;
  const UnpackOptions& options_;
  std::FILE* out_;
  UnpackResult& result_;

  Entry entry_;
  std::string path_;
  bool have_file_ = false;  // an entry is current (maybe refused)
  int out_fd_ = -1;         // -1 for a refused entry
  std::unique_ptr<std::uint8_t[]> buf_;
  std::uint8_t* cur_ = nullptr;   // the next free byte of buf_
  std::uint8_t* mark_ = nullptr;  // cur_ when file_left_ was last brought up to date
  FilePos file_left_ = 0;         // bytes of the current file still to come
  std::size_t room_ = 0;          // bytes the decoder may copy at cur_ unchecked
  bool time_warned_ = false;
  int parent_fd_ = -1;  // the directory the current file was made in
  std::string leaf_;    // its name there

  void close_parent() {
    if (parent_fd_ >= 0) close(parent_fd_);
    parent_fd_ = -1;
  }
  void remove_output() {
    if (parent_fd_ >= 0) unlinkat(parent_fd_, leaf_.c_str(), 0);
  }
};

UnpackStatus Extractor::read_entry(Entry& entry) {
  std::uint8_t fixed[kEntryFixedSize];
  std::size_t got = 0;
  UnpackStatus st = read_at(in_fd_, next_entry_, fixed, sizeof fixed, got);
  if (st != UNPACK_OK) return st;
  if (got < sizeof fixed) return UNPACK_READ_ERROR;
  --remaining_;
  entry.times_valid = fixed[0] == 1;
  entry.size = get_u32(fixed + 1);
  entry.mtime = get_u32(fixed + 11);
  entry.atime = get_u32(fixed + 15);

  // The name runs to its NUL; a name that the end of the file cuts off is a
  // truncated directory.
  entry.stored.clear();
  FilePos pos = next_entry_ + static_cast<FilePos>(sizeof fixed);
  std::uint8_t chunk[256];
  for (;;) {
    st = read_at(in_fd_, pos, chunk, sizeof chunk, got);
    if (st != UNPACK_OK) return st;
    if (got == 0) return UNPACK_READ_ERROR;
    const void* nul = std::memchr(chunk, 0, got);
    std::size_t take = nul ? static_cast<std::size_t>(
                                 static_cast<const std::uint8_t*>(nul) - chunk)
                           : got;
    if (entry.stored.size() + take > kMaxNameLength)
      return UNPACK_NAME_TOO_LONG;
    entry.stored.append(reinterpret_cast<const char*>(chunk), take);
    pos += static_cast<FilePos>(take);
    if (nul) break;
  }
  next_entry_ = pos + 1;
  return UNPACK_OK;
}

UnpackStatus Extractor::create_output() {
  // Every step below the output directory is taken with openat and
  // O_NOFOLLOW: a symlink already there (to a directory or a file outside)
  // is never followed, the entry is refused instead.
  std::string name = path_.substr(options_.output_prefix.size());
  const std::string& prefix = options_.output_prefix;
  int dir = open(prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 && errno == ENOENT && options_.keep_paths) {
    // The output directory the user named is made as given.
    for (std::size_t i = 1; i < prefix.size(); ++i)
      if (prefix[i] == '/') mkdir(prefix.substr(0, i).c_str(), 0777);
    dir = open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (dir < 0) {
    result_.detail = path_;
    return UNPACK_CREATE_ERROR;
  }
  bool link_in_way = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) break;
    std::string part = name.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    int next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && options_.keep_paths) {
      mkdirat(dir, part.c_str(), 0777);
      next = openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      link_in_way = errno == ELOOP || errno == ENOTDIR;
      close(dir);
      dir = -1;
      break;
    }
    close(dir);
    dir = next;
  }
  if (dir >= 0) {
    leaf_ = name.substr(start);
    out_fd_ = openat(dir, leaf_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out_fd_ < 0) link_in_way = errno == ELOOP;
  }
  if (out_fd_ < 0) {
    if (dir >= 0) close(dir);
    if (link_in_way) {
      // Refused like an unsafe name: its bytes are decoded and dropped.
      std::fprintf(out_, "%s\n", unpack_message_text(UNPACK_THROUGH_LINK, path_).c_str());
      result_.refused_names = true;
      return UNPACK_OK;
    }
    result_.detail = path_;
    return UNPACK_CREATE_ERROR;
  }
  parent_fd_ = dir;
  return UNPACK_OK;
}

UnpackStatus Extractor::open_next() {
  UnpackStatus st = read_entry(entry_);
  if (st != UNPACK_OK) return st;
  have_file_ = true;
  file_left_ = entry_.size;
  cur_ = mark_ = buf_.get();
  room_ = 0;
  out_fd_ = -1;

  std::string name;
  if (host_entry_name(entry_.stored, options_.keep_paths, name) != UNPACK_OK) {
    // Its bytes are decoded and dropped so that the entries after it still
    // come out right.
    std::fprintf(out_, "%s\n",
                 unpack_message_text(UNPACK_UNSAFE_NAME, entry_.stored).c_str());
    result_.refused_names = true;
    return UNPACK_OK;
  }
  path_ = options_.output_prefix + name;
  std::fprintf(out_, "decompressing <%s>\n", printable_name(path_).c_str());
  std::fflush(out_);
  return create_output();
}

void Extractor::sync() {
  file_left_ -= cur_ - mark_;
  mark_ = cur_;
}

UnpackStatus Extractor::flush() {
  sync();
  const std::uint8_t* p = buf_.get();
  if (out_fd_ >= 0) {
    while (p < cur_) {
      ssize_t n = write(out_fd_, p, static_cast<std::size_t>(cur_ - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return UNPACK_WRITE_ERROR;
      p += n;
    }
  }
  cur_ = mark_ = buf_.get();
  return UNPACK_OK;
}

UnpackStatus Extractor::put_slow(const std::uint8_t* p, std::size_t n) {
  sync();
  while (n > 0) {
    if (file_left_ > 0) {
      std::size_t take = static_cast<std::size_t>(buf_.get() + kOutputBufferSize - cur_);
      if (static_cast<FilePos>(take) > file_left_)
        take = static_cast<std::size_t>(file_left_);
      if (take > n) take = n;
      std::memcpy(cur_, p, take);
      cur_ += take;
      p += take;
      n -= take;
      sync();
      if (cur_ == buf_.get() + kOutputBufferSize) {
        UnpackStatus st = flush();
        if (st != UNPACK_OK) return st;
      }
      continue;
    }
    if (remaining_ == 0) break;  // past the last file: dropped
    UnpackStatus st = close_current();
    if (st == UNPACK_OK) st = open_next();
    if (st != UNPACK_OK) return st;
  }
  std::size_t space = static_cast<std::size_t>(buf_.get() + kOutputBufferSize - cur_);
  room_ = static_cast<FilePos>(space) < file_left_ ? space
                                                   : static_cast<std::size_t>(file_left_);
  return UNPACK_OK;
}

UnpackStatus Extractor::close_current() {
  if (!have_file_) return UNPACK_OK;
  have_file_ = false;
  room_ = 0;
  if (out_fd_ < 0) return UNPACK_OK;  // a refused entry
  UnpackStatus st = flush();
  if (!time_warned_ && !entry_.times_valid && st == UNPACK_OK) {
    std::fputs("Warning: time and date not set\n", out_);
    time_warned_ = true;
  }
  bool date_failed = false;
  if (st == UNPACK_OK && !time_warned_) {
    // Set through the open file, never again by name.
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(entry_.atime);
    times[0].tv_nsec = 0;
    times[1].tv_sec = static_cast<time_t>(entry_.mtime);
    times[1].tv_nsec = 0;
    date_failed = futimens(out_fd_, times) != 0;
  }
  if (close(out_fd_) != 0 && st == UNPACK_OK) st = UNPACK_WRITE_ERROR;
  out_fd_ = -1;
  if (st != UNPACK_OK) {
    remove_output();
    close_parent();
    return st;
  }
  close_parent();
  if (date_failed) {
    result_.detail = path_;
    return UNPACK_DATE_ERROR;
  }
  return UNPACK_OK;
}

UnpackStatus Extractor::finish() {
  sync();
  // A file short of its size is removed by the caller's abandon(), before
  // it gets the original's time stamp.
  if (file_left_ != 0) return UNPACK_DATA_ENDS_EARLY;
  UnpackStatus st = close_current();
  if (st != UNPACK_OK) return st;
  while (remaining_ > 0) {
    st = open_next();
    if (st != UNPACK_OK) return st;
    if (entry_.size != 0) return UNPACK_DATA_ENDS_EARLY;
    st = close_current();
    if (st != UNPACK_OK) return st;
  }
  return UNPACK_OK;
}

}  // namespace

UnpackStatus host_entry_name(const std::string& stored, bool keep_paths,
                             std::string& name) {
  name = stored;
  for (char& c : name)
    if (c == '\\') c = '/';
  if (!keep_paths) {
    std::size_t cut = name.find_last_of("/:");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    return name == ".." ? UNPACK_UNSAFE_NAME : UNPACK_OK;
  }
  if (!name.empty() && name[0] == '/') return UNPACK_UNSAFE_NAME;
  if (name.size() >= 2 && name[1] == ':') return UNPACK_UNSAFE_NAME;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    std::size_t len = (end == std::string::npos ? name.size() : end) - start;
    if (name.compare(start, len, "..") == 0) return UNPACK_UNSAFE_NAME;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return UNPACK_OK;
}

UnpackStatus unpack_archive(int fd, const UnpackOptions& options,
                            LzwDecoder& decoder, std::FILE* out,
                            UnpackResult& result) {
  std::uint8_t header[9];
  std::size_t got = 0;
  UnpackStatus st = read_at(fd, 0, header, sizeof header, got);
  if (st != UNPACK_OK) return st;
  if (got < 2 || header[0] != 0x1F || header[1] != 0x9D)
    return UNPACK_INCORRECT_VERSION;
  if (got < 3) return UNPACK_READ_ERROR;
  const unsigned maxbits = header[2] & 0x1F;
  const bool block_mode = (header[2] & 0x80) != 0;
  if (maxbits > LzwDecoder::kMaxBits) return UNPACK_TOO_MANY_BITS;
  if (got < sizeof header) return UNPACK_READ_ERROR;
  const unsigned count = get_u16(header + 3);
  const FilePos directory = get_u32(header + 5);
  if (count == 0) return UNPACK_OK;

  struct stat sb;
  if (fstat(fd, &sb) != 0) return UNPACK_READ_ERROR;
  if (directory > static_cast<FilePos>(sb.st_size)) return UNPACK_BAD_DIRECTORY;

  StreamReader stream(fd, sizeof header, directory);
  Extractor extractor(fd, directory, count, options, out, result);
  if (!stream.allocated() || !extractor.allocate()) return UNPACK_NO_MEMORY;

  st = extractor.open_next();
  if (st == UNPACK_OK) {
    decoder.start(maxbits, block_mode);
    st = decoder.run(stream, extractor);
  }
  if (st == UNPACK_OK) st = extractor.finish();
  if (st != UNPACK_OK) extractor.abandon();
  return st;
}
