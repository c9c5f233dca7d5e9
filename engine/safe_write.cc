// The file-system steps of a save: link resolution, unpredictable
// temporaries, complete backups and directory syncs.
#include "engine/safe_write.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include "engine/host.h"

namespace engine_detail {

// The modification time becomes one count of nanoseconds, so 5 s and 7 ns give 5000000007. Setting
// valid tells a file that was seen from a default FileId, which buf_save uses for a file that is
// absent.
FileId file_id_of(const struct stat& st) {
  FileId id;
  id.dev = static_cast<std::uint64_t>(st.st_dev);
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::int64_t>(st.st_size);
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  id.valid = 1;
  return id;
}

bool file_id_same(const FileId& a, const FileId& b) {
  // Two invalid identities are equal: a file absent when the buffer was read and still absent now
  // has not changed. One valid and one invalid differ, which is how buf_save notices a file
  // created or removed meanwhile.
  if (a.valid != b.valid) return false;
  if (!a.valid) return true;
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

std::string dir_of(const std::string& path) {
  // "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
  std::size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return path.substr(0, s);
}

MsgCode resolve_links(const std::string& path, std::string* out) {
  std::string p = path;
  // The limit on hops is what ends a loop of links.
  for (int hops = 0; hops < 40; hops++) {
    struct stat st{};
    // A failing lstat ends the walk as well as a non-link does, so a name that does not exist yet
    // is a valid result and a new file can be saved under it.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = p;
      return 0;
    }
    char target[4096];
    // readlink writes no terminating zero; one byte is kept free for it.
    ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
    if (n <= 0) return MSG_PATH_NOT_FOUND;
    target[n] = 0;
    // A relative target counts from the link's own directory: "../c" in a link /a/b/l is taken as
    // "/a/b/../c".
    if (target[0] == '/') p = target;
    else p = full_path(dir_of(p) + "/" + target);
  }
  return MSG_PATH_NOT_FOUND;
}

int temp_create(const std::string& dir, const char* prefix, mode_t mode, std::string* name) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int tries = 0; tries < 64; tries++) {
    unsigned char r[10];
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      // No entropy source: time and address bits still make guessing hard
      // enough that O_EXCL turns the rare collision into one more try.
      std::uint64_t v = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                        reinterpret_cast<std::uintptr_t>(&r) ^
                        static_cast<std::uint64_t>(::time(nullptr)) << 20 ^ tries;
      std::memcpy(r, &v, 8);
      r[8] = static_cast<unsigned char>(tries);
      r[9] = static_cast<unsigned char>(v >> 13);
    }
    std::string n = dir + "/" + prefix;
    // Each byte gives one base-36 character, ten in all: byte 75 leaves 3 and becomes '3'.
    for (unsigned char c : r) n += digits[c % 36];
    int fd = ::open(n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // Held while it is written: an unlocked temporary is stale.
      ::flock(fd, LOCK_EX | LOCK_NB);
      *name = n;
      return fd;
    }
    // Only a name already taken is worth another try; other errors go to the caller through errno.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

void dir_sync(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::vector<std::string> stale_temporaries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, "$trvsv.", 7) != 0) continue;
    std::string p = dir + "/" + e->d_name;
    // O_NONBLOCK keeps a FIFO of this name from stalling the open, and O_NOFOLLOW refuses a
    // symlink.
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    // temp_create locks what it makes, so getting the lock here shows that no writer holds the
    // file. The close below gives the lock up again.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      out.push_back(p);
    ::close(fd);
  }
  ::closedir(d);
  return out;
}

MsgCode copy_fd(int from, int to) {
  // In the kernel where the host can (no copy through this process; none
  // at all on a file system that shares extents), else in large reads.
  loff_t in = 0;
  for (;;) {
    // The source offset is kept in `in`, while `to` advances its own file offset. Both stand at
    // the same point if the kernel stops early, so the reads below can continue without a gap.
    ssize_t n = ::copy_file_range(from, &in, to, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // A full disk, quota or size limit would stop plain writes too, so these errors are final.
    if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
      return host_code(errno, MSG_ERROR_WRITING);
    break;  // the end, or the host cannot: the reads below go on from here
  }
  std::vector<char> b(1 << 20);
  std::int64_t off = static_cast<std::int64_t>(in);
  for (;;) {
    ssize_t n = ::pread(from, b.data(), b.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MSG_ERROR_READING;
    if (n == 0) break;
    if (MsgCode rc = host_write(to, b.data(), static_cast<std::size_t>(n)); rc) return rc;
    off += n;
  }
  if (::fsync(to) != 0) return host_code(errno, MSG_ERROR_WRITING);
  return 0;
}

MsgCode make_dirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : MSG_PATH_NOT_FOUND;
  // "/a/b" is made as "/a", then "/a/b"; starting at 1 passes over the root slash.
  for (std::size_t i = 1; i <= dir.size(); i++) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
      return host_code(errno, MSG_PATH_NOT_FOUND);
  }
  // EEXIST above is also given for a plain file, so the finished path is checked once more.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return MSG_PATH_NOT_FOUND;
  return 0;
}

MsgCode backup_make(int old_fd, const std::string& old_path, const struct stat& old_st,
                    const std::string& backup, bool may_link, bool* dir_failed, int* copy) {
  *dir_failed = false;
  // Set before any return, so that the caller's guard has nothing to close after a failure.
  if (copy) *copy = -1;
  int kept = -1;
  std::string bdir = dir_of(backup);
  if (make_dirs(bdir) != 0) {
    *dir_failed = true;
    return MSG_PATH_NOT_FOUND;
  }
  // A directory (or anything but a file) under the backup name is never
  // replaced.
  struct stat bst{};
  if (::lstat(backup.c_str(), &bst) == 0 && S_ISDIR(bst.st_mode)) return MSG_ACCESS_DENIED;
  std::string temp;
  if (may_link) {
    // The old file's own inode under the backup name: nothing is copied.
    for (int tries = 0; tries < 8 && temp.empty(); tries++) {
      std::string name;
      // Made only to find a free name, then removed, because link() needs a name that does not
      // exist. If the name is taken in between, EEXIST leads to another try.
      int fd = temp_create(bdir, "$trvsv.", 0600, &name);
      if (fd < 0) break;
      ::close(fd);
      ::unlink(name.c_str());
      if (::link(old_path.c_str(), name.c_str()) != 0) {
        if (errno == EEXIST) continue;
        // Other failures, such as a backup directory on another file system, leave `temp` empty
        // and so lead to the copy below.
        break;
      }
      struct stat lst{};
      // The name may have been replaced since it was opened: then copy.
      if (::lstat(name.c_str(), &lst) == 0 && lst.st_ino == old_st.st_ino &&
          lst.st_dev == old_st.st_dev) {
        temp = name;
      } else {
        ::unlink(name.c_str());
        break;
      }
    }
  }
  if (temp.empty()) {
    // While it is being filled the copy is open to its owner at most: an old mode of 0644 starts
    // as 0600. The full mode follows once the bytes are complete.
    int fd = temp_create(bdir, "$trvsv.", old_st.st_mode & 0600, &temp);
    if (fd < 0) return host_code(errno, MSG_ERROR_OPENING);
    MsgCode rc = copy_fd(old_fd, fd);
    if (!rc) {
      ::fchmod(fd, old_st.st_mode & 07777);
      // Set after the copying, since each write would move the modification time again.
      struct timespec ts[2] = {old_st.st_atim, old_st.st_mtim};
      ::futimens(fd, ts);
    }
    if (!rc && copy) kept = fd;
    else if (::close(fd) != 0 && !rc) rc = MSG_ERROR_CLOSING;
    if (rc) {
      ::unlink(temp.c_str());
      return rc;
    }
  }
  // Until this succeeds the earlier backup keeps its name and contents.
  if (::rename(temp.c_str(), backup.c_str()) != 0) {
    MsgCode rc = host_code(errno, MSG_ACCESS_DENIED);
    ::unlink(temp.c_str());
    if (kept >= 0) ::close(kept);
    return rc;
  }
  dir_sync(bdir);
  if (copy) *copy = kept;
  return 0;
}

}  // namespace engine_detail
