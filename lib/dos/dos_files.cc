// Files: open, read, write, seek, close, delete, rename, attributes, times.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/dos/dos.h"
#include "lib/dos/dos_internal.h"

namespace dos_detail {

// A closing quote is dropped only after an opening one: `"a b"` gives `a b`, `"a` gives `a`, and
// `a"` stays as it is. A lone quote gives an empty string, which is why emptiness is tested before
// back().
std::string host_name(const PStr* name, bool strip_quotes) {
  std::string s(pstr_view(name));
  if (strip_quotes && s.size() >= 1 && s.front() == '"') {
    s.erase(0, 1);
    if (!s.empty() && s.back() == '"') s.pop_back();
  }
  return s;
}

bool parent_exists(const std::string& name) {
  std::string::size_type slash = name.rfind('/');
  if (slash == std::string::npos) return true;
  // For "/x" the slash is at 0 and substr would give an empty string, which stat rejects, so the
  // root is named outright. "a/b/c" checks "a/b".
  std::string dir = slash == 0 ? "/" : name.substr(0, slash);
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ENOENT alone does not tell a missing file from a missing directory, so the parent is looked up
// to choose the code. The full-disk errnos are caught here because host_error_code would turn them
// into MSG_DISK_FULL.
MsgCode open_error(int err, const std::string& name, MsgCode default_code) {
  switch (err) {
    case ENOENT:
      return parent_exists(name) ? MSG_FILE_NOT_FOUND : MSG_PATH_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
      // No room for a new directory entry.
      return MSG_ERROR_CREATING_ENTRY;
    default:
      return host_error_code(err, default_code);
  }
}

}  // namespace dos_detail

using namespace dos_detail;

// On success the caller owns the descriptor and ends it with file_close; on any failure *handle
// stays -1. The two NEW modes empty a file that already exists.
MsgCode file_open(const char* name, FileMode mode, FileHandle* handle) {
  *handle = -1;
  int flags = O_CLOEXEC;
  switch (mode) {
    case FILE_READ: flags |= O_RDONLY; break;
    case FILE_WRITE_NEW: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case FILE_READ_WRITE_NEW: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case FILE_READ_WRITE: flags |= O_RDWR; break;
    default: return MSG_ERROR_OPENING;
  }
  if (name[0] == '\0') return MSG_FILE_NOT_FOUND;
  int fd;
  // A signal can interrupt an open that blocks, on a FIFO for example; that is no failure, so the
  // call is repeated.
  do {
    fd = ::open(name, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return open_error(errno, name, MSG_ERROR_OPENING);
  // A directory is not a file to read: refuse it as the open itself would.
  struct stat st {};
  // The host lets a directory be opened read-only, so success alone proves nothing. Asking the
  // descriptor instead of the name examines the very object that was opened. It has to be closed
  // here, since the caller gets only -1.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return MSG_ACCESS_DENIED;
  }
  *handle = fd;
  return 0;
}

// The temporary string lives until the full expression ends, so its c_str() stays valid throughout
// the inner call. Quotes are kept as part of the name.
MsgCode file_open(const PStr* name, FileMode mode, FileHandle* handle) {
  return file_open(host_name(name, false).c_str(), mode, handle);
}

// O_EXCL makes the existence test and the creation one step, so two processes cannot both create
// the name. `exists` may be null; it separates a taken name from other causes of
// MSG_ACCESS_DENIED, which file_create_unique relies on.
MsgCode file_create_exclusive(const char* name, FileHandle* handle, bool* exists) {
  *handle = -1;
  if (exists) *exists = false;
  int fd;
  do {
    fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) {
      if (exists) *exists = true;
      return MSG_ACCESS_DENIED;
    }
    return open_error(errno, name, MSG_ERROR_OPENING);
  }
  *handle = fd;
  return 0;
}

// Tries numbered names until one can be created: "/tmp" and "x" give "/tmp/x0", then "/tmp/x1" if
// that is taken, up to 9999. An empty `dir` means the current directory. On success the file is
// open and `path` names it; on failure `path` is empty.
MsgCode file_create_unique(const PStr* dir, const char* stem, PStr* path, StrPos cap,
                           FileHandle* handle) {
  *handle = -1;
  path[0] = 0;
  std::string base(pstr_view(dir));
  if (!base.empty() && base.back() != '/') base += '/';
  base += stem;
  for (int n = 0; n <= 9999; ++n) {
    std::string name = base + std::to_string(n);
    // Checked before creating, so no file is left behind whose name could not be returned. With a
    // cap of 7, "/tmp/x9" still fits and "/tmp/x10" ends the search.
    if (name.size() > static_cast<std::size_t>(std::min<StrPos>(cap, PSTR_MAX)))
      return MSG_PATH_NOT_FOUND;
    bool exists = false;
    MsgCode rc = file_create_exclusive(name.c_str(), handle, &exists);
    if (rc == 0) {
      pstr_set(path, name, cap);
      return 0;
    }
    // Only a taken name makes the next number worth trying; other errors go straight to the
    // caller.
    if (!exists) return rc;
  }
  return MSG_ERROR_CREATING_ENTRY;
}

MsgCode file_close(FileHandle handle) {
  // On Linux the descriptor is already released when close reports EINTR. Calling it again could
  // close a file another thread has just opened under the same number.
  if (::close(handle) < 0 && errno != EINTR) return host_error_code(errno, MSG_ERROR_CLOSING);
  return 0;
}

// Repeats short reads, as from a pipe, until `count` bytes are in or the end is reached. A return
// of 0 with *got below `count` therefore means end of file. On an error *got still tells how many
// bytes arrived before it.
MsgCode file_read(FileHandle handle, void* buffer, DosCount count, DosCount* got) {
  *got = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  DosCount total = 0;
  while (total < count) {
    ssize_t n = ::read(handle, p + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = total;
      if (errno == EIO) return MSG_READ_FAULT;
      return host_error_code(errno, MSG_ERROR_READING);
    }
    if (n == 0) break;
    total += static_cast<DosCount>(n);
  }
  *got = total;
  return 0;
}

// Writes everything or returns an error; how much went out before a failure is not reported.
MsgCode file_write(FileHandle handle, const void* buffer, DosCount count) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  DosCount total = 0;
  while (total < count) {
    ssize_t n = ::write(handle, p + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Tested ahead of the partial-write rule below, so that a device fault halfway through is
      // not reported as a full disk.
      if (errno == EIO) return MSG_WRITE_FAULT;
      // Part of the data went out before the error: the disk is full.
      if (total > 0 && errno != EBADF) return MSG_DISK_FULL;
      return host_error_code(errno, MSG_ERROR_WRITING);
    }
    // Without this a write that accepts nothing would keep the loop running forever.
    if (n == 0) return MSG_DISK_FULL;
    total += static_cast<DosCount>(n);
  }
  return 0;
}

MsgCode file_seek(FileHandle handle, DosFilePos offset, int whence, DosFilePos* new_pos) {
  // `whence` 0, 1 and 2 count from the start, the current position and the end; it is
  // range-checked before it indexes this table.
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (whence < 0 || whence > 2) return MSG_ERROR_READING;
  off_t pos = ::lseek(handle, static_cast<off_t>(offset), kWhence[whence]);
  if (pos < 0) return MSG_ERROR_READING;
  if (new_pos) *new_pos = static_cast<DosFilePos>(pos);
  return 0;
}

MsgCode file_delete(const char* name) {
  if (::unlink(name) == 0) return 0;
  // Saved at once, because the stat inside parent_exists can overwrite errno.
  int err = errno;
  if (err == ENOENT) return parent_exists(name) ? MSG_FILE_NOT_FOUND : MSG_PATH_NOT_FOUND;
  return host_error_code(err, MSG_FILE_NOT_FOUND);
}

MsgCode file_delete(const PStr* name) { return file_delete(host_name(name, true).c_str()); }

MsgCode file_rename(const char* old_name, const char* new_name) {
  // An existing target is never replaced: renaming over a file is refused
  // as "Access denied", so no data is lost by accident.
  if (::renameat2(AT_FDCWD, old_name, AT_FDCWD, new_name, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // EINVAL can also mean an impossible move, such as a directory into itself. The plain rename
  // then fails too, and its errno replaces the first one.
  if (err == EINVAL || err == ENOSYS) {
    // A file system without no-replace renames.
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link under the new name also counts as
    // an existing target.
    if (::lstat(new_name, &st) == 0) return MSG_ACCESS_DENIED;
    if (::rename(old_name, new_name) == 0) return 0;
    err = errno;
  }
  if (err == EEXIST || err == ENOTEMPTY) return MSG_ACCESS_DENIED;
  // ENOENT does not say which name was at fault. If the old name exists, the new one's directory
  // is missing; if not, the old name's parent decides between path and file.
  if (err == ENOENT) {
    struct stat st {};
    if (::lstat(old_name, &st) == 0 || !parent_exists(old_name)) return MSG_PATH_NOT_FOUND;
    return MSG_FILE_NOT_FOUND;
  }
  // A move between file systems fails with EXDEV, which dos_error_from_errno does not list, so it
  // ends as MSG_PATH_NOT_FOUND. file_same_device can tell this case beforehand.
  return host_error_code(err, MSG_PATH_NOT_FOUND);
}

// A name that cannot be looked up is judged by its directory, so a rename target that does not
// exist yet can be compared. If neither lookup works for one of the names, the answer is 0.
std::int16_t file_same_device(const char* a, const char* b) {
  auto device = [](const char* name, dev_t* dev) {
    struct stat st {};
    if (::stat(name, &st) == 0) {
      *dev = st.st_dev;
      return true;
    }
    std::string n(name);
    std::string::size_type slash = n.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : n.substr(0, slash));
    if (::stat(dir.c_str(), &st) != 0) return false;
    *dev = st.st_dev;
    return true;
  };
  dev_t da, db;
  return device(a, &da) && device(b, &db) && da == db ? 1 : 0;
}

MsgCode file_rename(const PStr* old_name, const PStr* new_name) {
  return file_rename(host_name(old_name, false).c_str(), host_name(new_name, false).c_str());
}

MsgCode file_attributes(const char* name, FileAttr* attributes) {
  *attributes = 0;
  struct stat st {};
  if (::stat(name, &st) != 0) {
    int err = errno;
    if (err == ENOENT) return parent_exists(name) ? MSG_FILE_NOT_FOUND : MSG_PATH_NOT_FOUND;
    return host_error_code(err, MSG_FILE_NOT_FOUND);
  }
  FileAttr a = 0;
  if (S_ISDIR(st.st_mode)) a |= ATTR_DIRECTORY;
  else if (!S_ISREG(st.st_mode)) a |= ATTR_SYSTEM;
  // Asks whether this process may write, not just what the mode bits say, so a file owned by
  // someone else can show as read-only.
  if (::access(name, W_OK) != 0) a |= ATTR_READONLY;
  const char* base = std::strrchr(name, '/');
  base = base ? base + 1 : name;
  if (base[0] == '.') a |= ATTR_HIDDEN;
  *attributes = a;
  return 0;
}

MsgCode file_attributes(const PStr* name, FileAttr* attributes) {
  return file_attributes(host_name(name, false).c_str(), attributes);
}

MsgCode file_set_attributes(const char* name, FileAttr attributes) {
  struct stat st {};
  if (::stat(name, &st) != 0) return host_error_code(errno, MSG_ERROR_WRITING);
  mode_t mode = st.st_mode & 07777;
  // Only ATTR_READONLY has an effect, and only on the owner's write bit: setting it turns 0644
  // into 0444, clearing it turns 0444 into 0644.
  mode = (attributes & ATTR_READONLY) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
  if (::chmod(name, mode) != 0) return host_error_code(errno, MSG_ERROR_WRITING);
  return 0;
}

MsgCode file_set_attributes(const PStr* name, FileAttr attributes) {
  return file_set_attributes(host_name(name, false).c_str(), attributes);
}

// `when` is local time, the inverse of dos_time_split. Access and modification time are both set.
MsgCode file_set_time(FileHandle handle, const DosDateTime& when) {
  std::tm tm{};
  tm.tm_year = when.year - 1900;
  tm.tm_mon = when.month - 1;
  tm.tm_mday = when.day;
  tm.tm_hour = when.hour;
  tm.tm_min = when.minute;
  tm.tm_sec = when.second;
  // A negative value lets mktime work out whether daylight saving applied on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return MSG_ERROR_WRITING;
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = t;
  // A hundredth is 10,000,000 ns, so 25 becomes 250,000,000. Values of 100 and up reach a full
  // second, which futimens rejects.
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(when.hundredths) * 10000000L;
  if (::futimens(handle, times) != 0) return host_error_code(errno, MSG_ERROR_WRITING);
  return 0;
}

MsgCode file_time(const char* name, DosTime* time) {
  *time = 0;
  struct stat st {};
  if (::stat(name, &st) != 0) {
    int err = errno;
    // Unlike file_attributes, a missing directory is not told apart from a missing file here.
    if (err == ENOENT || err == ENOTDIR) return MSG_FILE_NOT_FOUND;
    return host_error_code(err, MSG_FILE_NOT_FOUND);
  }
  // Seconds since 1970, clamped to 32 bits: earlier times become 0 and later ones the largest
  // value, instead of wrapping round.
  std::int64_t s = st.st_mtim.tv_sec;
  *time = static_cast<DosTime>(s < 0 ? 0 : (s > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : s));
  return 0;
}

MsgCode file_time(const PStr* name, DosTime* time) {
  return file_time(host_name(name, false).c_str(), time);
}

MsgCode file_size(const char* name, DosFilePos* size) {
  *size = 0;
  struct stat st {};
  if (::stat(name, &st) != 0) return host_error_code(errno, MSG_FILE_NOT_FOUND);
  *size = static_cast<DosFilePos>(st.st_size);
  return 0;
}
