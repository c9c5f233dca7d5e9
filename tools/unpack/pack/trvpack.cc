// trvpack: writes an archive of the format that trvexp reads, from real
// files, for the tests and benchmarks.
//
//   trvpack [-b bits] [-B] [-F] [-z] archive {[-N stored-name] [-u] file}...
//
//   -b bits   maximum code width, 9..16 (default 16)
//   -B        block mode off: code 256 is an ordinary code
//   -F        with 16 bits let the table use all 65,536 codes, and keep an
//             archive that trvexp does not read back (with a warning)
//   -z        make the stream with the `compress` program (block mode only)
//   -N name   store the next file under this name (default: as given)
//   -u        the next file's entry carries no valid time stamp
//
// Each entry gets the file's size and its modification and access times.
// The written archive is decoded as trvexp decodes it: a 16-bit stream
// that used codes past the reader's 65,520 (compress -b 16 on a large
// input does) fails with status 1 and no archive unless -F is given.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/unpack/lzw_decode.h"
#include "tools/unpack/pack/lzw_encode.h"
#include "tools/unpack/stream_reader.h"

extern char** environ;

namespace {

struct InputFile {
  std::string path;
  std::string stored;
  bool times_valid = true;
  std::uint32_t size = 0;
  std::uint32_t mtime = 0;
  std::uint32_t atime = 0;
};

int usage() {
  std::fputs("usage: trvpack [-b bits] [-B] [-F] [-z] archive "
             "{[-N stored-name] [-u] file}...\n", stderr);
  return 2;
}

int die(const std::string& what) {
  std::fprintf(stderr, "trvpack: %s\n", what.c_str());
  return 1;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>& data) {
  data.clear();
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  close(fd);
  return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void put_u16(std::vector<std::uint8_t>& v, std::uint32_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}

void put_u32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  put_u16(v, x & 0xFFFF);
  put_u16(v, x >> 16);
}

// Runs `compress -c -b bits` over the concatenated files; [flags] gets the
// flags byte of its header and [stream] the codes after it.
bool run_compress(const std::vector<InputFile>& files, unsigned bits,
                  std::uint8_t& flags, std::vector<std::uint8_t>& stream,
                  std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string in_name = base + "/trvpack-in-XXXXXX";
  std::string out_name = base + "/trvpack-out-XXXXXX";
  int in_fd = mkstemp(in_name.data());
  int out_fd = in_fd < 0 ? -1 : mkstemp(out_name.data());
  if (in_fd < 0 || out_fd < 0) {
    error = "cannot create a temporary file";
    if (in_fd >= 0) close(in_fd), unlink(in_name.c_str());
    return false;
  }
  bool ok = true;
  std::vector<std::uint8_t> data;
  for (const InputFile& f : files) {
    if (!read_file(f.path, data) || !write_all(in_fd, data.data(), data.size())) {
      error = "cannot copy " + f.path;
      ok = false;
      break;
    }
  }
  if (ok) {
    lseek(in_fd, 0, SEEK_SET);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    std::string bits_arg = std::to_string(bits);
    char* argv[] = {const_cast<char*>("compress"), const_cast<char*>("-c"),
                    const_cast<char*>("-b"), bits_arg.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "compress", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0) {
      error = "cannot run compress";
      ok = false;
    } else if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) ||
               (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2)) {
      // Status 2 only says that the output is not smaller than the input.
      error = "compress failed";
      ok = false;
    }
  }
  close(in_fd);
  close(out_fd);
  unlink(in_name.c_str());
  std::vector<std::uint8_t> z;
  if (ok && !read_file(out_name, z)) {
    error = "cannot read the output of compress";
    ok = false;
  }
  unlink(out_name.c_str());
  if (!ok) return false;
  if (z.size() < 3 || z[0] != 0x1F || z[1] != 0x9D) {
    error = "compress wrote no LZW header";
    return false;
  }
  flags = z[2];
  stream.assign(z.begin() + 3, z.end());
  return true;
}

// Collects what the decoder makes of a stream, up to a limit.
class CheckSink {
 public:
  explicit CheckSink(std::size_t limit) : limit_(limit), buf_(kWindow + 16) {}
  std::uint8_t* cursor() { return buf_.data() + used_; }
  std::size_t room() const { return buf_.size() - 16 - used_; }
  void set_cursor(std::uint8_t* p) { used_ = static_cast<std::size_t>(p - buf_.data()); }
  UnpackStatus put_slow(const std::uint8_t* p, std::size_t n) {
    if (used_ + n > limit_) return UNPACK_BAD_CODE;  // more than was packed
    if (used_ + n + kWindow + 16 > buf_.size()) buf_.resize(used_ + n + kWindow + 16);
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
    return UNPACK_OK;
  }
  bool holds(const std::vector<std::uint8_t>& want) const {
    return used_ == want.size() && (used_ == 0 || std::memcmp(buf_.data(), want.data(), used_) == 0);
  }

 private:
  static constexpr std::size_t kWindow = 1 << 16;
  std::size_t limit_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
};

// Whether trvexp's decoder gets [files] back from the archive's stream.
bool reads_back(const std::string& archive, unsigned bits, bool block_mode,
                std::uint32_t stream_end, const std::vector<InputFile>& files) {
  std::vector<std::uint8_t> all, data;
  for (const InputFile& f : files) {
    if (!read_file(f.path, data)) return false;
    all.insert(all.end(), data.begin(), data.end());
  }
  int fd = open(archive.c_str(), O_RDONLY);
  if (fd < 0) return false;
  LzwDecoder decoder;
  StreamReader in(fd, 9, stream_end);
  CheckSink sink(all.size() + (1 << 16));
  bool same = false;
  if (decoder.allocate() && in.allocated()) {
    decoder.start(bits, block_mode);
    same = decoder.run(in, sink) == UNPACK_OK && sink.holds(all);
  }
  close(fd);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned bits = 16;
  bool block_mode = true;
  bool full_table = false;
  bool use_compress = false;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    std::string opt = argv[arg];
    if (opt == "-b" && arg + 1 < argc) {
      bits = static_cast<unsigned>(std::atoi(argv[++arg]));
    } else if (opt == "-B") {
      block_mode = false;
    } else if (opt == "-F") {
      full_table = true;
    } else if (opt == "-z") {
      use_compress = true;
    } else {
      return usage();
    }
  }
  if (arg >= argc) return usage();
  if (bits < 9 || bits > 16) return die("bits must be 9..16");
  if (use_compress && !block_mode)
    return die("-z writes block-mode streams only");
  const std::string archive = argv[arg++];

  std::vector<InputFile> files;
  InputFile next;
  bool named = false;
  for (; arg < argc; ++arg) {
    std::string a = argv[arg];
    if (a == "-N" && arg + 1 < argc) {
      next.stored = argv[++arg];
      named = true;
      continue;
    }
    if (a == "-u") {
      next.times_valid = false;
      continue;
    }
    next.path = a;
    if (!named) next.stored = a;
    struct stat sb;
    if (stat(a.c_str(), &sb) != 0) return die("cannot stat " + a);
    if (sb.st_size > 0xFFFFFFFFll) return die(a + " is too large");
    next.size = static_cast<std::uint32_t>(sb.st_size);
    next.mtime = static_cast<std::uint32_t>(sb.st_mtim.tv_sec);
    next.atime = static_cast<std::uint32_t>(sb.st_atim.tv_sec);
    files.push_back(next);
    next = InputFile();
    named = false;
  }
  if (files.size() > 0xFFFF) return die("too many files");

  std::uint8_t flags = static_cast<std::uint8_t>(bits | (block_mode ? 0x80 : 0));
  std::vector<std::uint8_t> stream;
  if (use_compress) {
    std::string error;
    if (!run_compress(files, bits, flags, stream, error)) return die(error);
  } else {
    LzwEncoder encoder(bits, block_mode, full_table, stream);
    std::vector<std::uint8_t> data;
    for (const InputFile& f : files) {
      if (!read_file(f.path, data)) return die("cannot read " + f.path);
      encoder.add(data.data(), data.size());
    }
    encoder.finish();
  }
  if (stream.size() > 0xFFFFFFFFull - 9) return die("archive too large");

  std::vector<std::uint8_t> head = {0x1F, 0x9D, flags};
  put_u16(head, static_cast<std::uint32_t>(files.size()));
  put_u32(head, static_cast<std::uint32_t>(9 + stream.size()));
  std::vector<std::uint8_t> dir;
  for (const InputFile& f : files) {
    dir.push_back(f.times_valid ? 1 : 0);
    put_u32(dir, f.size);
    dir.insert(dir.end(), 6, 0);
    put_u32(dir, f.mtime);
    put_u32(dir, f.atime);
    dir.insert(dir.end(), f.stored.begin(), f.stored.end());
    dir.push_back(0);
  }
  int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return die("cannot create " + archive);
  bool ok = write_all(fd, head.data(), head.size()) &&
            write_all(fd, stream.data(), stream.size()) &&
            write_all(fd, dir.data(), dir.size());
  if (close(fd) != 0) ok = false;
  if (!ok) return die("cannot write " + archive);
  if (!reads_back(archive, bits, block_mode, static_cast<std::uint32_t>(9 + stream.size()), files)) {
    if (full_table) {
      std::fputs("trvpack: warning: trvexp does not read this archive back (the stream "
                 "uses codes past 65,520)\n", stderr);
      return 0;
    }
    unlink(archive.c_str());
    return die(bits == 16 ? "trvexp would not read this archive back: the stream uses codes "
                            "past 65,520 (-F writes it anyway)"
                          : "trvexp would not read this archive back");
  }
  return 0;
}
