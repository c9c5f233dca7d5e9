// trvsort: sorts the lines of a text file of any size into a new file.
// What fits the memory limit is sorted in memory; a larger file is sorted
// in pieces that go to a spill file and are merged (tools/sort/line_sort.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include "lib/version/version.h"

#include "tools/sort/line_sort.h"

namespace {

void say(const std::string& s) {
  std::string line = s + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Wrong arguments: the usage, and status 1.
int usage();

// The memory limit: TORVE_CACHE_KB when set, as for the editor's block
// cache; otherwise a quarter of physical memory.
std::uint64_t memory_limit() {
  if (const char* cap = std::getenv("TORVE_CACHE_KB"); cap && *cap) {
    char* end = nullptr;
    long long kb = std::strtoll(cap, &end, 10);
    if (end && *end == 0 && kb >= 0) return static_cast<std::uint64_t>(kb) * 1024;
  }
  long pages = sysconf(_SC_PHYS_PAGES), psize = sysconf(_SC_PAGESIZE);
  std::uint64_t phys = (pages > 0 && psize > 0)
                           ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(psize)
                           : (1ULL << 30);
  return phys / 4;
}

}  // namespace

namespace {

const char kUsage[] =
    "Usage: trvsort [-i] [-e] source_file dest_file\n"
    "Sorts the lines of a text file of any size into a new file; what does not\n"
    "fit in memory (a quarter of it, or TORVE_CACHE_KB) is sorted in pieces in\n"
    "a spill file and merged. Lines keep their own line ends.\n"
    "\n"
    "  -i          ignore case\n"
    "  -e          accepted and without effect on Linux (there is no EMS memory)\n"
    "  -h, --help  this text\n"
    "  --version   the version\n";

}  // namespace

namespace {
int usage() {
  std::fputs(kUsage, stdout);
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (torve::answered_help_or_version(argc, argv, "trvsort", kUsage)) return 0;
  line_sort::Options opt;
  std::string names[2];
  int got = 0;
  for (int i = 1; i < argc && got < 2; i++) {
    const char* a = argv[i];
    if (a[0] == '?') return usage();
    if (a[0] == '-') {
      char o = static_cast<char>(a[1] & ~0x20);
      if (o == 'E') {
        // No second cache on this host: nothing to turn off.
      } else if (o == 'H') {
        return usage();
      } else if (o == 'I') {
        opt.ignore_case = true;
      } else {
        say(std::string("trvsort: unknown option '") + a + "'; ignored");
      }
      continue;
    }
    names[got++] = a;
  }
  if (got < 2) return usage();
  opt.memory_bytes = memory_limit();
  opt.spill_dir = ".";

  using line_sort::Status;
  switch (line_sort::sort_file(names[0], names[1], opt)) {
    case Status::ok: return 0;
    case Status::open_source: say("Error opening file"); break;
    case Status::no_memory: say("Not enough memory"); break;
    case Status::open_output: say("Unable to open output file: " + names[1]); break;
    case Status::write_output: say("Error writing to output file"); break;
    case Status::read_source:
    case Status::spill: say("Error reading file"); break;
  }
  return 1;
}
