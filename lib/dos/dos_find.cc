// Find-first / find-next: DOS wildcards over a directory listing.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "lib/dos/dos.h"
#include "lib/dos/dos_internal.h"

namespace {

struct Entry {
  std::string name;
  FileAttr attributes;
  std::uint64_t size;
  DosTime time;
};

struct FindSlot {
  bool in_use = false;
  std::vector<Entry> entries;
  std::size_t next = 0;
  std::string prefix;  // the directory part of the searched path, kept as given
  FindResult result;
};

// Slot 0 is never used (it is FIND_NEW); slot 1 is the shared one. A deque,
// so that growing the table keeps every slot (and the FindResult pointers
// handed out for it) where it is.
std::deque<FindSlot> g_slots(2);
// The largest slot number a FindHandle can hold.
constexpr std::size_t kMaxSlot = std::numeric_limits<FindHandle>::max();
std::vector<FindHandle> g_free;

bool entry_of(const std::string& dir, const std::string& name, Entry* e) {
  std::string full = dir == "/" ? "/" + name : dir + "/" + name;
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) return false;
  FileAttr a = 0;
  if (S_ISDIR(st.st_mode)) a |= ATTR_DIRECTORY;
  else if (!S_ISREG(st.st_mode)) a |= ATTR_SYSTEM;
  if (name[0] == '.') a |= ATTR_HIDDEN;
  if (::access(full.c_str(), W_OK) != 0) a |= ATTR_READONLY;
  e->name = name;
  e->attributes = a;
  e->size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::int64_t t = st.st_mtim.tv_sec;
  e->time = static_cast<DosTime>(t < 0 ? 0 : (t > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : t));
  return true;
}

// Directories, hidden and system entries are found only when asked for.
bool wanted(FileAttr entry, FileAttr asked) {
  FileAttr special = entry & (ATTR_DIRECTORY | ATTR_HIDDEN | ATTR_SYSTEM);
  return (special & ~asked) == 0;
}

FindSlot* slot_of(FindHandle h) {
  if (h < 1 || static_cast<std::size_t>(h) >= g_slots.size()) return nullptr;
  return &g_slots[h];
}

// Puts the slot's next entry that fits into `path`, after the prefix.
MsgCode advance(FindSlot& s, PStr* path, StrPos cap) {
  cap = std::min<StrPos>(cap, PSTR_MAX);
  while (s.next < s.entries.size()) {
    const Entry& e = s.entries[s.next++];
    std::string shown = e.name;
    if (e.attributes & ATTR_DIRECTORY) shown += '/';
    // A name that does not fit the caller's buffer is passed over rather
    // than handed back cut.
    std::string full = s.prefix + shown;
    if (static_cast<StrPos>(full.size()) > cap) continue;
    pstr_set(path, full, cap);
    s.result = FindResult{};
    dos_time_split(e.time, &s.result.time);
    s.result.attributes = e.attributes;
    s.result.size = e.size;
    std::snprintf(s.result.name, sizeof s.result.name, "%s", e.name.c_str());
    return 0;
  }
  return MSG_NO_MORE_FILES;
}

}  // namespace

bool dos_wildcard_match(const char* pattern, const char* name) {
  std::size_t plen = std::strlen(pattern);
  if (std::strcmp(pattern, "*.*") == 0) return true;
  // A trailing ".*" may also match nothing: "foo.*" finds foo.
  if (plen >= 2 && std::strcmp(pattern + plen - 2, ".*") == 0) {
    std::string head(pattern, plen - 2);
    if (dos_wildcard_match(head.c_str(), name)) return true;
  }
  // Iterative glob with one backtrack point: linear in practice, never
  // exponential.
  const char* p = pattern;
  const char* n = name;
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n) {
    if (*p == '?' || (*p != '*' && *p == *n)) {
      ++p;
      ++n;
    } else if (*p == '*') {
      star = p++;
      resume = n;
    } else if (star) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

MsgCode find_first(PStr* path, StrPos cap, FileAttr attributes, FindHandle* handle) {
  FindHandle h = *handle;
  if (h == FIND_NEW || !slot_of(h) || (h != FIND_SHARED && !g_slots[h].in_use)) {
    if (!g_free.empty()) {
      h = g_free.back();
      g_free.pop_back();
    } else if (g_slots.size() <= kMaxSlot) {
      g_slots.emplace_back();
      h = static_cast<FindHandle>(g_slots.size() - 1);
    } else {
      // Every handle is taken by a search that was never closed.
      *handle = FIND_NEW;
      return MSG_TOO_MANY_OPEN_FILES;
    }
  }
  *handle = h;
  FindSlot& s = g_slots[h];
  s.in_use = true;
  s.entries.clear();
  s.next = 0;

  std::string whole(pstr_view(path));
  StrPos name_start = path_name_start(path);
  std::string dir = name_start == 0 ? "." : whole.substr(0, name_start);
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string pattern = whole.substr(name_start);
  s.prefix = whole.substr(0, name_start);
  if (pattern.empty()) return MSG_NO_MORE_FILES;

  if (!path_has_wildcard(path)) {
    Entry e;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return MSG_PATH_NOT_FOUND;
    if (entry_of(dir, pattern, &e) && wanted(e.attributes, attributes))
      s.entries.push_back(e);
  } else {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) return MSG_PATH_NOT_FOUND;
      return host_error_code(err, MSG_NO_MORE_FILES);
    }
    while (struct dirent* de = ::readdir(d)) {
      const char* nm = de->d_name;
      if (std::strcmp(nm, ".") == 0 || std::strcmp(nm, "..") == 0) continue;
      if (!dos_wildcard_match(pattern.c_str(), nm)) continue;
      Entry e;
      if (entry_of(dir, nm, &e) && wanted(e.attributes, attributes)) s.entries.push_back(e);
    }
    ::closedir(d);
    std::sort(s.entries.begin(), s.entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
  }
  return advance(s, path, cap);
}

MsgCode find_next(FindHandle handle, PStr* path, StrPos cap) {
  FindSlot* s = slot_of(handle);
  if (!s || !s->in_use) return MSG_NO_MORE_FILES;
  return advance(*s, path, cap);
}

const FindResult* find_result(FindHandle handle) {
  FindSlot* s = slot_of(handle);
  return s && s->in_use ? &s->result : nullptr;
}

void find_close(FindHandle handle) {
  FindSlot* s = slot_of(handle);
  if (!s || !s->in_use) return;
  s->in_use = false;
  s->entries.clear();
  s->next = 0;
  if (handle != FIND_SHARED) g_free.push_back(handle);
}
