// trvsort: sorts the lines of a text file of any size into a new file,
// on the editor's buffer engine, so that files larger than memory sort
// through the spill file. Output lines end in CR LF.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/buffer.h"
#include "engine/cache.h"
#include "engine/files.h"
#include "engine/sort.h"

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

int usage() {
  say("Torve Sort Version 1.0");
  say("Supports spill files and EMS (DOS) memory");
  say("");
  say("Usage: trvsort [options] source_file dest_file");
  say("      -i            Ignore case");
  say("      -e            Turn off EMS support");
  return 1;
}

// The engine's notices ("Lines truncated", "Spill file too large") are not
// shown by this program.
void quiet(MsgCode, void*) {}

int finish(int status) {
  engine_shutdown();
  return status;
}

BufRec g_buf;

}  // namespace

int main(int argc, char** argv) {
  bool ignore_case = false, ems_off = false;
  std::string names[2];
  bool have[2] = {false, false};
  int got = 0;
  for (int i = 1; i < argc && got < 2; i++) {
    const char* a = argv[i];
    if (a[0] == '?') return usage();
    if (a[0] == '-') {
      char o = static_cast<char>(a[1] & ~0x20);
      if (o == 'E') ems_off = true;
      else if (o == 'H') return usage();
      else if (o == 'I') ignore_case = true;
      else say(std::string("trvsort: unknown option '") + a + "'; ignored");
      continue;
    }
    // A name longer than 200 characters is not taken; the open then fails.
    if (std::strlen(a) <= BUF_NAME_CAP) {
      names[got] = a;
      have[got] = true;
    }
    got++;
  }
  if (got < 2) return usage();

  // The spill file goes to the current directory first.
  PBuf here(".");
  if (engine_init(-1, ems_off ? 0 : -1, here, 4) != 0) {
    say("Not enough memory");
    return 1;
  }
  engine_set_notice(quiet, nullptr);

  int probe = have[0] ? ::open(names[0].c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat st{};
  if (probe < 0 || fstat(probe, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (probe >= 0) ::close(probe);
    say("Error opening file");
    return finish(1);
  }
  ::close(probe);
  if (buf_init(g_buf) != 0) {
    say("Not enough memory");
    return finish(1);
  }
  for (int i = 0; i < TAB_STOP_COUNT; i++) g_buf.tabs[i] = 0;  // stops every 8 columns
  LineCursor first, last;
  LoadOptions lo;
  if (buf_load(first, g_buf, names[0].c_str(), lo) != 0) {
    say("Not enough memory");
    return finish(1);
  }
  last.buf = &g_buf;
  if (line_bottom(last, g_buf) != 0) {
    say("Unable to go to bottom of file.");
    return finish(1);
  }
  std::int32_t saved_kb, sec_kb;
  cache_get_limits(&saved_kb, &sec_kb);
  cache_set_limits(30, sec_kb);
  LineCompare cmp = ignore_case ? line_compare_ignore_case() : line_compare_exact();
  SortEntry* entries = nullptr;
  std::int32_t count = 0;
  MsgCode rc = lines_sort(first, last, cmp, 1, saved_kb, &entries, &count);
  if (rc) {
    say(rc == MSG_NOT_ENOUGH_MEMORY ? "Not enough memory" : "Error reading file");
    return finish(1);
  }

  // Writing over the source itself: every chunk must be read first.
  struct stat ds{};
  if (have[1] && ::stat(names[1].c_str(), &ds) == 0 && ds.st_dev == st.st_dev &&
      ds.st_ino == st.st_ino) {
    if (buf_read_all(g_buf) != 0) {
      mem_release(entries);
      say("Error reading file");
      return finish(1);
    }
  }
  int out = have[1] ? ::open(names[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
  if (out < 0) {
    mem_release(entries);
    say("Unable to open output file: " + names[1]);
    return finish(1);
  }
  static std::uint8_t obuf[8192];
  static std::uint8_t whole[512];
  std::size_t n = 0;
  bool write_failed = false;
  auto flush = [&] {
    std::size_t done = 0;
    while (done < n && !write_failed) {
      ssize_t w = ::write(out, obuf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) write_failed = true;
      else done += static_cast<std::size_t>(w);
    }
    n = 0;
  };
  for (std::int32_t i = 0; i < count && !write_failed; i++) {
    const std::uint8_t* p;
    std::int32_t l;
    if (sort_entry_line(entries[i], g_buf, whole, &p, &l) != 0) {
      mem_release(entries);
      ::close(out);
      say("Error reading file");
      return finish(1);
    }
    if (n + static_cast<std::size_t>(l) + 2 > sizeof obuf) flush();
    std::memcpy(obuf + n, p, static_cast<std::size_t>(l));
    n += static_cast<std::size_t>(l);
    obuf[n++] = 13;
    obuf[n++] = 10;
  }
  flush();
  mem_release(entries);
  if (::close(out) != 0) write_failed = true;
  if (write_failed) {
    say("Error writing to output file");
    return finish(1);
  }
  return finish(0);
}
