#include "engine/host.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace engine_detail {

MsgCode host_code(int e, MsgCode default_code) {
  switch (e) {
    case ENOENT: return MSG_FILE_NOT_FOUND;
    case ENOTDIR: return MSG_PATH_NOT_FOUND;
    case EMFILE: case ENFILE: return MSG_TOO_MANY_OPEN_FILES;
    case EACCES: case EPERM: case EISDIR: case ETXTBSY: return MSG_ACCESS_DENIED;
    case ENOMEM: return MSG_INSUFFICIENT_MEMORY;
    case EROFS: return MSG_WRITE_PROTECTED;
    case ENOSPC: case EDQUOT: case EFBIG: return MSG_DISK_FULL;
    default: return default_code;
  }
}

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

static std::int32_t fail_next = 0;

void* host_alloc(std::size_t bytes) {
  if (fail_next > 0) {
    fail_next--;
    return nullptr;
  }
  return std::malloc(bytes ? bytes : 1);
}

void host_free(void* p) { std::free(p); }

void host_fail_next_allocs(std::int32_t count) { fail_next = count; }

}  // namespace engine_detail
