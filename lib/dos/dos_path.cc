// Paths and directories.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "lib/dos/dos.h"
#include "lib/dos/dos_internal.h"

using namespace dos_detail;

namespace {

// Fails when the directory has been removed or its path exceeds the buffer; `out` is then
// unchanged.
bool current_directory(std::string* out) {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return false;
  *out = buf;
  return true;
}

bool is_blank(PStr c) { return c == ' ' || c == '\t'; }

// Position of the dot that starts the extension, 0 when there is none.
StrPos extension_dot(const PStr* name) {
  // Scans back from the end and stops at a slash, so a dot in a directory name does not count:
  // "a.b/c" gives 0. "x.tar.gz" gives 6, the last dot, and ".rc" gives 1.
  for (StrPos p = name[0]; p >= 1; --p) {
    if (name[p] == '/') return 0;
    if (name[p] == '.') return p;
  }
  return 0;
}

}  // namespace

// Works on the text alone: nothing has to exist, and symbolic links are not resolved. `out` must
// not be the same buffer as `name`, because its length byte is cleared before `name` is read.
MsgCode path_full(const PStr* name, PStr* out, StrPos cap) {
  out[0] = 0;
  std::string in;
  // Byte 0 holds the length and the characters start at 1. Quotes are dropped wherever they stand.
  for (StrPos i = 1; i <= name[0]; ++i)
    if (name[i] != '"') in += static_cast<char>(name[i]);

  std::vector<std::string> parts;
  // Called for the current directory and then for the name, so a ".." in the name can remove parts
  // of the former: "/a/b" and "../c/./d" leave a, c, d. Empty parts from doubled slashes vanish.
  auto add_components = [&parts](const std::string& path) {
    std::string::size_type i = 0;
    while (i <= path.size()) {
      std::string::size_type j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      std::string c = path.substr(i, j - i);
      if (c == "..") {
        if (!parts.empty()) parts.pop_back();  // never above the root
      } else if (!c.empty() && c != ".") {
        parts.push_back(c);
      }
      i = j + 1;
    }
  };
  if (in.empty() || in[0] != '/') {
    std::string cwd;
    if (!current_directory(&cwd)) return MSG_PATH_NOT_FOUND;
    add_components(cwd);
  }
  add_components(in);

  std::string result;
  for (const std::string& c : parts) result += "/" + c;
  // With no parts left, as for "/" or "/a/..", the loop adds nothing.
  if (result.empty()) result = "/";
  if (static_cast<StrPos>(result.size()) > std::min<StrPos>(cap, PSTR_MAX))
    return MSG_PATH_NOT_FOUND;
  pstr_set(out, result, cap);
  return 0;
}

void path_relative(const PStr* name, PStr* out, StrPos cap) {
  std::string n(pstr_view(name));
  std::string cwd;
  if (!n.empty() && n[0] == '/' && current_directory(&cwd)) {
    // Only whole components count: /src is not a prefix of /srcx/a.
    std::string prefix = cwd == "/" ? "/" : cwd + "/";
    // In /src, "/src/a.c" becomes "a.c". "/src" itself stays absolute, as removing the prefix
    // would leave no name.
    if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0) {
      pstr_set(out, std::string_view(n).substr(prefix.size()), cap);
      return;
    }
  }
  pstr_copy(out, name, cap);
}

// The result is the position of the last slash and so also the length of the directory part, slash
// included: 2 for "a/b", 0 for "b".
StrPos path_name_start(const PStr* name) {
  for (StrPos p = name[0]; p >= 1; --p)
    if (name[p] == '/') return p;
  return 0;
}

void path_extension(const PStr* name, PStr* ext, StrPos max) {
  StrPos dot = extension_dot(name);
  if (dot == 0) {
    ext[0] = 0;
    return;
  }
  // The dot belongs to the result: in "x.tar" it is at 2, and 5 - 2 + 1 = 4 characters give
  // ".tar".
  pstr_substr(ext, name, dot, name[0] - dot + 1, max);
}

// 'P' removes only the path, 'E' only the extension, any other kind both. "d/x.c" becomes "x.c",
// "d/x" or "x". Cutting the extension only needs a smaller length byte.
void path_strip(PStr* name, char kind) {
  if (kind != 'P') {
    StrPos dot = extension_dot(name);
    if (dot > 0) name[0] = static_cast<PStr>(dot - 1);
  }
  if (kind != 'E') {
    StrPos start = path_name_start(name);
    if (start > 0) pstr_delete(name, 1, start);
  }
}

std::int16_t path_has_wildcard(const PStr* name) {
  for (StrPos i = 1; i <= name[0]; ++i)
    if (name[i] == '*' || name[i] == '?') return 1;
  return 0;
}

// Host paths carry no drive letter, so the answer is always empty.
void path_drive(const PStr*, PStr* drive, StrPos) { drive[0] = 0; }

// Takes the first word off `line` and returns how many characters were removed in front of the
// rest. From `"a b" c` the word is `a b`, `c` remains and the result is 6. The result is 0 when
// nothing remains, even though a word may have been taken.
StrPos pstr_pop_arg(PStr* line, PStr* word, StrPos cap) {
  StrPos len = line[0], p = 1;
  while (p <= len && is_blank(line[p])) ++p;
  StrPos begin, end;  // the word is [begin, end)
  StrPos after;
  // Blanks inside quotes belong to the word. Without a closing quote the word runs to the end of
  // the line.
  if (p <= len && line[p] == '"') {
    begin = p + 1;
    end = begin;
    while (end <= len && line[end] != '"') ++end;
    after = end <= len ? end + 1 : end;  // past the closing quote
  } else {
    begin = p;
    end = p;
    while (end <= len && !is_blank(line[end])) ++end;
    after = end;
  }
  PBuf w;
  // Copied out before `line` is shortened, since begin and end refer to the old text.
  pstr_substr(w, line, begin, end - begin, PSTR_MAX);
  while (after <= len && is_blank(line[after])) ++after;
  StrPos removed = 0;
  if (after > len) {
    line[0] = 0;
  } else {
    removed = after - 1;
    pstr_delete(line, 1, removed);
  }
  pstr_copy(word, w, cap);
  return removed;
}

// ---- Directories ----

MsgCode dir_make(const PStr* name) {
  std::string n = host_name(name, true);
  if (::mkdir(n.c_str(), 0777) == 0) return 0;
  switch (errno) {
    case EEXIST: return MSG_ACCESS_DENIED;
    case ENOENT: return MSG_PATH_NOT_FOUND;
    // Caught before host_error_code, which would report a full disk instead.
    case ENOSPC: case EDQUOT: return MSG_ERROR_CREATING_ENTRY;
    default: return host_error_code(errno, MSG_ERROR_CREATING_ENTRY);
  }
}

// rmdir removes only empty directories; ENOTEMPTY goes through the errno table like an access
// error.
MsgCode dir_remove(const PStr* name) {
  std::string n = host_name(name, true);
  if (::rmdir(n.c_str()) == 0) return 0;
  if (errno == ENOENT) return MSG_PATH_NOT_FOUND;
  return host_error_code(errno, MSG_PATH_NOT_FOUND);
}

// The change applies to the whole process, so relative names used afterwards start from the new
// directory.
MsgCode dir_change(const PStr* name) {
  std::string n = host_name(name, true);
  if (n.empty()) return MSG_PATH_NOT_FOUND;
  if (::chdir(n.c_str()) == 0) return 0;
  if (errno == ENOENT) return MSG_PATH_NOT_FOUND;
  return host_error_code(errno, MSG_PATH_NOT_FOUND);
}

MsgCode dir_change_drive(const PStr* name) {
  // An empty name succeeds without doing anything, where dir_change would refuse it.
  if (host_name(name, true).empty()) return 0;
  return dir_change(name);
}

MsgCode dir_current(std::int16_t, PStr* path, StrPos cap) {
  path[0] = 0;
  std::string cwd;
  if (!current_directory(&cwd)) return host_error_code(errno, MSG_PATH_NOT_FOUND);
  // A path that does not fit is refused, not cut, since a shortened one could name a different
  // directory.
  if (static_cast<StrPos>(cwd.size()) > std::min<StrPos>(cap, PSTR_MAX)) return MSG_PATH_NOT_FOUND;
  pstr_set(path, cwd, cap);
  return 0;
}
