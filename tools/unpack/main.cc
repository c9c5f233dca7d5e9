// trvexp: extracts the files of an archive into a directory.
//
//   trvexp [-p] [-t] input_filename [output_directory]
//
// -t recreates the directories stored with the names; -p is accepted and
// changes nothing. Every message goes to standard output; the status is 0
// after a complete run and 1 after any error.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "tools/unpack/extract.h"
#include "tools/unpack/lzw_decode.h"
#include "lib/version/version.h"

namespace {

int fail(UnpackStatus code, const std::string& detail) {
  std::printf("%s\n", unpack_message_text(code, detail).c_str());
  return 1;
}

}  // namespace

namespace {

const char kUsage[] =
    "Usage: trvexp [-t] [-p] archive [directory]\n"
    "Extracts the files of an LZW archive into the directory (default: the\n"
    "current one). It never writes through a symbolic link. Exit status 0\n"
    "after a complete run, 1 after any error.\n"
    "\n"
    "  -t          recreate the directories stored with the names\n"
    "  -p          accepted and without effect\n"
    "  -h, --help  this text\n"
    "  --version   the version\n";

}  // namespace

int main(int argc, char** argv) {
  if (torve::answered_help_or_version(argc, argv, "trvexp", kUsage)) return 0;
  std::puts("Torve Trvexp Version 2.0  Copyright (C) the Torve developers");

  std::unique_ptr<LzwDecoder> decoder(new (std::nothrow) LzwDecoder);
  if (!decoder || !decoder->allocate()) return fail(UNPACK_NO_MEMORY, "");

  UnpackOptions options;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    switch (std::tolower(static_cast<unsigned char>(argv[arg][1]))) {
      case 't': options.keep_paths = true; break;
      case 'p': break;
      default: return fail(UNPACK_INVALID_OPTION, "");
    }
  }
  if (arg >= argc) {
    std::puts("");
    std::puts("Usage:  trvexp input_filename [output_directory]");
    return 1;
  }
  const char* input = argv[arg++];
  if (arg < argc) {
    options.output_prefix = argv[arg];
    if (!options.output_prefix.empty() && options.output_prefix.back() != '/')
      options.output_prefix += '/';
  }

  int fd = open(input, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", input, std::strerror(err));
    return 1;
  }
  UnpackResult result;
  UnpackStatus st = unpack_archive(fd, options, *decoder, stdout, result);
  close(fd);
  if (st != UNPACK_OK) return fail(st, result.detail);
  return result.refused_names ? 1 : 0;
}
