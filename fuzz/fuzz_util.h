// Helpers shared by the fuzz targets: a private scratch directory and a
// file written from the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>

namespace fuzz {

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// A directory of this process's own, made once.
inline const std::string& scratch() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/torve-fuzz.XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) std::abort();
    // Whatever the target reads or writes (HOME, backups, spill) stays here.
    setenv("HOME", d, 1);
    setenv("TORVEBACKUP", (std::string(d) + "/bk/").c_str(), 1);
    setenv("TMPDIR", d, 1);
    static std::string keep = d;
    std::atexit([] { nftw(keep.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); });
    return std::string(d);
  }();
  return dir;
}

inline std::string write_input(const std::string& name, const std::uint8_t* data, std::size_t size) {
  std::string path = scratch() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return path;
}

}  // namespace fuzz
