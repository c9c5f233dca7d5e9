// Recovery copies written by the emergency save, and found again at the
// next open.
#include "engine/recovery.h"

#include <cerrno>
#include <functional>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/files.h"
#include "engine/host.h"
#include "engine/internal.h"
#include "engine/safe_write.h"

using namespace engine_detail;

namespace {

constexpr const char* kSuffix = ".torve-save";
constexpr int kMaxNumbered = 20;

}  // namespace

// Gives a whole path as one file name: "/home/a/x.c" becomes "%home%a%x.c".
std::string recovery_mangled(const std::string& full) {
  std::string m = full;
  for (char& c : m)
    if (c == '/') c = '%';
  return m;
}

namespace {

std::string mangled(const std::string& full) { return recovery_mangled(full); }

// Creates `path` exclusively and fills it.
MsgCode write_new(const std::string& path, mode_t mode, const std::function<MsgCode(int)>& fill) {
  // O_EXCL makes an existing name fail with EEXIST, which recovery_create looks for in errno; the
  // umask may still narrow the mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return host_code(errno, MSG_ERROR_OPENING);
  MsgCode rc = fill(fd);
  // Synced before the close, so that a late write error still counts as a failure; the first error
  // is the one returned.
  if (!rc && ::fsync(fd) != 0) rc = host_code(errno, MSG_ERROR_WRITING);
  if (::close(fd) != 0 && !rc) rc = MSG_ERROR_CLOSING;
  // A copy that could not be finished is removed, so its name is free again and no partial text is
  // found later.
  if (rc) ::unlink(path.c_str());
  return rc;
}

// The names tried in order for a base name (without the suffix).
std::vector<std::string> candidates(const std::string& base) {
  std::vector<std::string> c;
  // For "a.txt" this gives "a.txt.torve-save", then "a.txt.1.torve-save" up to
  // "a.txt.20.torve-save". Writing and finding both use this list, so a change here applies to
  // both.
  c.push_back(base + kSuffix);
  for (int i = 1; i <= kMaxNumbered; i++) c.push_back(base + "." + std::to_string(i) + kSuffix);
  return c;
}

}  // namespace

std::string recovery_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* pw = getpwuid(getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  // An empty result means there is no such directory; callers test for it before adding a name.
  if (!home || !*home) return std::string();
  return std::string(home) + "/.torve/recover/";
}

// fill can run more than once, since a failed try beside the file is followed by one in the
// recovery directory. It must therefore write the whole text from the start on each call.
MsgCode recovery_create(const std::string& full_in, const std::function<MsgCode(int)>& fill,
                        std::string* written, const std::string& unnamed_tag) {
  std::string full = full_in;
  mode_t mode = 0600;
  std::string real;
  if (!full.empty() && resolve_links(full, &real) == 0) {
    struct stat st{};
    // The copy takes the file's read and write bits without the execute and set-id bits; a file
    // that cannot be looked up leaves 0600.
    if (::stat(real.c_str(), &st) == 0) mode = st.st_mode & 0666;
    full = real;
  }
  MsgCode rc = MSG_PATH_NOT_FOUND;
  if (!full.empty() && ::access(dir_of(full).c_str(), W_OK) == 0) {
    for (const std::string& c : candidates(full)) {
      rc = write_new(c, mode, fill);
      if (rc == 0) {
        *written = c;
        return 0;
      }
      // Only a taken name leads to the next number; after another error the recovery directory is
      // tried instead.
      if (errno != EEXIST) break;
    }
  }
  std::string dir = recovery_dir();
  if (dir.empty()) return rc;
  if (make_dirs(dir.substr(0, dir.size() - 1)) != 0) return MSG_PATH_NOT_FOUND;
  ::chmod(dir.c_str(), 0700);
  // An unnamed buffer has no path to mangle, so the process id and the tag make up its name.
  std::string base = full.empty() ? "unnamed." + std::to_string(::getpid()) + "." + unnamed_tag
                                  : mangled(full);
  for (const std::string& c : candidates(dir + base)) {
    rc = write_new(c, mode, fill);
    if (rc == 0) {
      *written = c;
      return 0;
    }
  }
  return rc;
}

MsgCode recovery_write(BufRec& buf, std::string* written) {
  std::string full = !buf.name.empty() ? full_path(buf.name) : std::string();
  return recovery_create(full, [&](int fd) { return buf_write_text(buf, fd); }, written,
                         std::to_string(reinterpret_cast<std::uintptr_t>(&buf) % 100000));
}

int recovery_write_all(std::string* report) {
  int n = 0;
  for (BufRec* b = E.buffers; b; b = b->next_loaded) {
    if (!b->in_use || !b->modified) continue;
    std::string to;
    // A buffer that fails is left out of the count and the report, and the loop goes on to save
    // the others.
    if (recovery_write(*b, &to) == 0) {
      n++;
      if (report) {
        *report += !b->name.empty() ? b->name : std::string("(unnamed)");
        *report += " -> " + to + "\n";
      }
    }
  }
  return n;
}

std::vector<std::string> recovery_copies_for(const std::string& full) {
  std::vector<std::string> found;
  std::string real = full;
  // Links are resolved as in recovery_create, so a file opened through a link finds the copies
  // beside its target.
  resolve_links(full, &real);
  std::vector<std::string> names = candidates(real);
  std::string dir = recovery_dir();
  if (!dir.empty()) {
    std::vector<std::string> more = candidates(dir + mangled(real));
    names.insert(names.end(), more.begin(), more.end());
  }
  for (const std::string& n : names) {
    struct stat st{};
    // lstat does not follow links, so a symbolic link under a candidate name is not taken for a
    // copy. The result keeps the order of the names, those beside the file first, not the order of
    // age.
    if (::lstat(n.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(n);
  }
  return found;
}
