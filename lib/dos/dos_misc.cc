// Error mapping, environment, memory, clocks and the break flag.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/dos/dos.h"

// ---- Error mapping ----

std::int32_t dos_error_from_errno(int host_errno) {
  // Several errnos share one number. 0 means there is no counterpart, which host_error_code takes
  // as the signal to use its default.
  switch (host_errno) {
    case ENOENT: return 2;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return 3;
    case EMFILE: case ENFILE: return 4;
    case EACCES: case EPERM: case EISDIR: case ENOTEMPTY: return 5;
    case ENOMEM: return 8;
    case EROFS: return 19;
    case ENXIO: case ENODEV:
#ifdef ENOMEDIUM
    // Not every host defines this errno, hence the guard.
    case ENOMEDIUM:
#endif
      return 21;
    case ESPIPE: return 25;
    case EIO: return 31;
    case EBUSY: case ETXTBSY: return 32;
    case EEXIST: return 80;
    default: return 0;
  }
}

MsgCode host_error_code(int host_errno, MsgCode default_code) {
  // These have no entry in the table above and would otherwise end as the caller's default, so
  // they are taken first.
  if (host_errno == ENOSPC || host_errno == EDQUOT || host_errno == EFBIG) return MSG_DISK_FULL;
  std::int32_t dos = dos_error_from_errno(host_errno);
  return dos == 0 ? default_code : os_error_code(dos, default_code);
}

// If `to` is open it is closed first. Afterwards both handles share one file position.
MsgCode handle_dup2(FileHandle from, FileHandle to) {
  if (::dup2(from, to) < 0) return host_error_code(errno, MSG_TOO_MANY_OPEN_FILES);
  return 0;
}

MsgCode dos_program_path(PStr* path, StrPos cap) {
  path[0] = 0;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return host_error_code(errno, MSG_FILE_NOT_FOUND);
  // readlink cuts a long target silently and adds no terminator. A result that fills the buffer
  // may be incomplete, so it is refused, as is one longer than the caller's string can hold.
  if (n >= static_cast<ssize_t>(sizeof buf - 1) || n > std::min<StrPos>(cap, PSTR_MAX))
    return MSG_PATH_NOT_FOUND;
  pstr_set(path, std::string_view(buf, static_cast<std::size_t>(n)), cap);
  return 0;
}

// ---- Environment ----

void env_get(const PStr* name, PStr* value, StrPos cap, bool* found) {
  const char* v = std::getenv(pstr_to_zstr(name));
  // `value` is empty both for an unset variable and for one set to nothing; only `found`, which
  // may be null, tells them apart.
  if (found) *found = v != nullptr;
  pstr_from_zstr(value, v ? v : "", cap);
}

// The pointer leads into the environment itself: do not free it, and do not keep it across an
// env_set of the same name.
const char* env_get(const char* name) { return std::getenv(name); }

// A null `value` removes the variable; an empty string sets it to nothing.
MsgCode env_set(const char* name, const char* value) {
  if (name[0] == '\0' || std::strchr(name, '=')) return MSG_INVALID_ARGUMENT;
  int rc = value ? ::setenv(name, value, 1) : ::unsetenv(name);
  return rc == 0 ? 0 : host_error_code(errno, MSG_INSUFFICIENT_MEMORY);
}

// ---- Memory ----

namespace {

// The size lives in a header in front of the block; 16 bytes keep the
// block aligned for any type.
constexpr std::size_t kHeader = 16;
// Negative means no limit, 0 makes every allocation fail, and a positive count is how many more
// may succeed. After mem_fail_after(2) two calls work and the third and later ones return null
// until it is set again.
std::int32_t g_fail_after = -1;

}  // namespace

void mem_fail_after(std::int32_t allocations) { g_fail_after = allocations; }

void* mem_alloc(std::size_t bytes) {
  if (g_fail_after == 0) return nullptr;
  // Near the top of the range the sum below would wrap to a tiny size, and the caller would write
  // past the block.
  if (bytes > SIZE_MAX - kHeader) return nullptr;
  auto* raw = static_cast<unsigned char*>(std::malloc(bytes + kHeader));
  if (!raw) return nullptr;
  if (g_fail_after > 0) --g_fail_after;
  std::memcpy(raw, &bytes, sizeof bytes);
  return raw + kHeader;
}

void* mem_alloc_huge(std::uint32_t bytes) { return mem_alloc(bytes); }

// Takes only blocks from the mem_ functions: the pointer is moved back over the header to the
// address malloc returned.
void mem_free(void* block) {
  if (block) std::free(static_cast<unsigned char*>(block) - kHeader);
}

// Always moves to a new block, so it also counts against the mem_fail_after limit. On null the old
// block is untouched and still the caller's. Going from 100 to 40 bytes copies 40; from 40 to 100
// also copies 40 and leaves the rest unset. A size of 0 does not free, it returns a new empty
// block.
void* mem_realloc(void* block, std::size_t bytes) {
  if (!block) return mem_alloc(bytes);
  std::size_t old;
  std::memcpy(&old, static_cast<unsigned char*>(block) - kHeader, sizeof old);
  void* fresh = mem_alloc(bytes);
  if (!fresh) return nullptr;
  std::memcpy(fresh, block, old < bytes ? old : bytes);
  mem_free(block);
  return fresh;
}

// ---- Clocks ----

void dos_time_split(DosTime time, DosDateTime* out) {
  std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  // The result is in the local time zone; localtime_r fills the caller's own struct, not a shared
  // one.
  localtime_r(&t, &tm);
  out->year = static_cast<std::uint16_t>(tm.tm_year + 1900);
  out->month = static_cast<std::uint8_t>(tm.tm_mon + 1);
  out->day = static_cast<std::uint8_t>(tm.tm_mday);
  out->hour = static_cast<std::uint8_t>(tm.tm_hour);
  out->minute = static_cast<std::uint8_t>(tm.tm_min);
  out->second = static_cast<std::uint8_t>(tm.tm_sec);
  out->hundredths = 0;
}

void date_time_now(DosDateTime* now) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  dos_time_split(static_cast<DosTime>(ts.tv_sec), now);
  // Must follow the split, which sets hundredths to 0. 123,456,789 ns gives 12.
  now->hundredths = static_cast<std::uint8_t>(ts.tv_nsec / 10000000);
}

// ---- Ctrl-Break ----

namespace {

volatile sig_atomic_t g_break = 0;
struct sigaction g_old_sigint;
bool g_installed = false;

// Does nothing but set the flag, as little else is allowed in a signal handler. The program has to
// poll dos_break_flag and clear it itself.
void on_sigint(int) { g_break = 1; }

}  // namespace

void dos_break_install() {
  // A second install would save on_sigint as the old handler, and dos_break_restore could no
  // longer bring back the real one.
  if (g_installed) return;
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  // Lets the kernel resume most interrupted calls, so Ctrl-Break does not make them fail with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, &g_old_sigint) == 0) g_installed = true;
}

void dos_break_restore() {
  if (!g_installed) return;
  sigaction(SIGINT, &g_old_sigint, nullptr);
  g_installed = false;
}

bool dos_break_flag() { return g_break != 0; }
void dos_break_set() { g_break = 1; }
void dos_break_clear() { g_break = 0; }
