// The few host services the engine needs, on POSIX: positioned reads and
// writes, error codes for host errors, and the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/messages/messages.h"

namespace engine_detail {

// The message code of a host errno: the DOS condition it matches (-2, -3,
// -4, -5, -8, -19, -36), else `default_code`.
MsgCode host_code(int host_errno, MsgCode default_code);
// The absolute form of a path, resolved lexically: relative names from the
// current directory, "." skipped, ".." removes the last component (never
// the root).
std::string full_path(const std::string& in);
// Reads exactly `count` bytes at `offset`; a short read or an error is -33.
MsgCode host_pread(int fd, void* buf, std::size_t count, std::int64_t offset);
// Reads up to `count` bytes at `offset`; *got receives the number read.
MsgCode host_pread_some(int fd, void* buf, std::size_t count, std::int64_t offset,
                        std::size_t* got);
// Writes all of `count` bytes at `offset`; a short write is -36, other
// errors by host_code with default -34.
MsgCode host_pwrite(int fd, const void* buf, std::size_t count, std::int64_t offset);
// Writes all bytes at the current position.
MsgCode host_write(int fd, const void* buf, std::size_t count);

void* host_alloc(std::size_t bytes);
void host_free(void* p);
// Test hook: the next `count` host_alloc calls fail.
void host_fail_next_allocs(std::int32_t count);

}  // namespace engine_detail
