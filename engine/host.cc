/*
 * Wraps POSIX file calls, path resolution and heap allocation for the engine. The read and write
 * helpers loop until the whole count is moved, resuming after short transfers and EINTR, and
 * return 0 or a message code. Positioned transfers leave the descriptor's own offset alone, while
 * host_write advances it. Allocation consults a shared counter that can force failures.
 */
#include "engine/host.h"

#include "engine/files.h"

#include "lib/dos/dos.h"

#include <cerrno>
#include <string>
#include <vector>
#include <cstdlib>
#include <unistd.h>

namespace engine_detail {

MsgCode host_code(int e, MsgCode default_code) { return host_error_code(e, default_code); }

std::string full_path(const std::string& in) {
  std::string base;
  if (in.empty() || in[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) base = cwd;
  }
  // An absolute input has an empty base; the doubled slash only yields an empty part, which is
  // dropped. From /home/u, "../x/./y" pops u and gives /home/x/y.
  std::string all = base + "/" + in;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < all.size()) {
    std::size_t j = all.find('/', i);
    if (j == std::string::npos) j = all.size();
    std::string part = all.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// End of file is no error here: the result is 0 with *got below count. *got is also set on
// failure, to the bytes read before it.
MsgCode host_pread_some(int fd, void* buf, std::size_t count, std::int64_t offset,
                        std::size_t* got) {
  std::size_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < count) {
    ssize_t n = ::pread(fd, p + done, count - done, offset + static_cast<std::int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return MSG_ERROR_READING;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *got = done;
  return 0;
}

MsgCode host_pread(int fd, void* buf, std::size_t count, std::int64_t offset) {
  std::size_t got = 0;
  MsgCode rc = host_pread_some(fd, buf, count, offset, &got);
  if (rc) return rc;
  // Unlike host_pread_some, a file that ends before count bytes is a read error.
  return got == count ? 0 : MSG_ERROR_READING;
}

MsgCode host_pwrite(int fd, const void* buf, std::size_t count, std::int64_t offset) {
  std::size_t done = 0;
  auto* p = static_cast<const char*>(buf);
  while (done < count) {
    ssize_t n = ::pwrite(fd, p + done, count - done, offset + static_cast<std::int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return host_code(errno, MSG_ERROR_WRITING);
    }
    if (n == 0) return MSG_DISK_FULL;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

MsgCode host_write(int fd, const void* buf, std::size_t count) {
  std::size_t done = 0;
  auto* p = static_cast<const char*>(buf);
  while (done < count) {
    ssize_t n = ::write(fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return host_code(errno, MSG_ERROR_WRITING);
    }
    if (n == 0) return MSG_DISK_FULL;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Number of coming host_alloc calls that return null: after setting 2, two calls fail and the
// third allocates.
static std::int32_t fail_next = 0;

void* host_alloc(std::size_t bytes) {
  if (fail_next > 0) {
    fail_next--;
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failure, so at least one byte is requested.
  return std::malloc(bytes ? bytes : 1);
}

void host_free(void* p) { std::free(p); }

void host_fail_next_allocs(std::int32_t count) { fail_next = count; }

}  // namespace engine_detail

std::string file_full_path(const std::string& path) { return engine_detail::full_path(path); }
