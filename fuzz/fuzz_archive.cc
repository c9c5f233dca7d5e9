// The archive reader on any bytes, extracting into a scratch directory that
// is emptied after every input.
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/mman.h>

#include "fuzz/fuzz_util.h"
#include "tools/unpack/extract.h"
#include "tools/unpack/lzw_decode.h"

namespace {

// Level 0 is the directory the walk started from, which stays; only what lies below it goes.
int remove_entry(const char* path, const struct stat*, int, struct FTW* f) {
  if (f->level > 0) ::remove(path);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Allocated once and handed to every later input.
  static LzwDecoder* decoder = [] {
    auto* d = new LzwDecoder;
    if (!d->allocate()) std::abort();
    return d;
  }();
  static std::FILE* sink = std::fopen("/dev/null", "w");
  std::string out = fuzz::scratch() + "/out";
  ::mkdir(out.c_str(), 0755);
  int fd = memfd_create("archive", 0);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  UnpackOptions options;
  options.output_prefix = out + "/";
  // The archive's own first byte also picks the option: 0x61 is odd and keeps paths, 0x60 does
  // not.
  options.keep_paths = size > 0 && (data[0] & 1);
  UnpackResult result;
  (void)unpack_archive(fd, options, *decoder, sink, result);
  ::close(fd);
  // FTW_DEPTH visits a directory after its contents, so remove finds it empty; FTW_PHYS keeps the
  // walk from following links out of the scratch directory.
  nftw(out.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
