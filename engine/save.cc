// Saving a buffer: the option letters, the temporary file, the backup move
// and the in-place save, so that a failed save never loses the old file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/files.h"
#include "engine/host.h"
#include "engine/internal.h"

using namespace engine_detail;

namespace {

constexpr std::uint16_t SAVE_BAK = 0x200;  // D with B: the backup is name.BAK

std::string dir_of(const std::string& path) {
  std::size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return path.substr(0, s);
}

// Creates every missing directory of the path's directory part.
void make_dirs_for(const std::string& path) {
  std::string d = dir_of(path);
  for (std::size_t i = 1; i <= d.size(); i++) {
    if (i == d.size() || d[i] == '/') ::mkdir(d.substr(0, i).c_str(), 0777);
  }
}

MsgCode copy_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return host_code(errno, MSG_ERROR_OPENING);
  struct stat st{};
  fstat(in, &st);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0 && errno == ENOENT) {
    make_dirs_for(to);
    out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  }
  if (out < 0) {
    MsgCode rc = host_code(errno, MSG_ERROR_OPENING);
    ::close(in);
    return rc;
  }
  std::vector<char> b(32000);
  MsgCode rc = 0;
  for (;;) {
    ssize_t n = ::read(in, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = MSG_ERROR_READING;
      break;
    }
    if (n == 0) break;
    rc = host_write(out, b.data(), static_cast<std::size_t>(n));
    if (rc) break;
  }
  ::close(in);
  if (::close(out) != 0 && !rc) rc = MSG_ERROR_CLOSING;
  if (rc) ::unlink(to.c_str());
  return rc;
}

// Moves a file to its backup name: an existing backup is deleted first;
// missing directories are made; across file systems it is copied.
MsgCode move_file(const std::string& from, const std::string& to, bool copy_always) {
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return MSG_ACCESS_DENIED;
  if (!copy_always) {
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    if (errno == ENOENT) {
      make_dirs_for(to);
      if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    }
    if (errno != EXDEV) return host_code(errno, MSG_PATH_NOT_FOUND);
  }
  MsgCode rc = copy_file(from, to);
  if (rc) return rc;
  if (::unlink(from.c_str()) != 0) return host_code(errno, MSG_ACCESS_DENIED);
  return 0;
}

// The write buffer: 15000 bytes, else 8000 from the releasing allocator,
// else a fixed 2000-byte area.
struct WriteBuf {
  std::uint8_t* p = nullptr;
  std::size_t cap = 0, n = 0;
  bool owned = false;
  int fd = -1;
  MsgCode err = 0;
  std::uint8_t fixed[2003];
  WriteBuf() {
    p = static_cast<std::uint8_t*>(host_alloc(15000 + 3));
    cap = 15000;
    if (!p) {
      p = static_cast<std::uint8_t*>(mem_alloc_with_release(8000 + 3));
      cap = 8000;
    }
    if (p) {
      owned = true;
    } else {
      p = fixed;
      cap = 2000;
    }
  }
  ~WriteBuf() {
    if (owned) host_free(p);
  }
  void flush() {
    if (n && !err) err = host_write(fd, p, n);
    n = 0;
  }
  void put(const std::uint8_t* s, std::size_t len) {
    if (n + len > cap) flush();
    if (len > cap) {
      if (!err) err = host_write(fd, s, len);
      return;
    }
    std::memcpy(p + n, s, len);
    n += len;
  }
};

// Blank-to-tab compression of one line, in groups of 8 from the line start.
std::int32_t compress_tabs(const std::uint8_t* s, std::int32_t len, std::uint8_t* out) {
  std::int32_t i = 0, o = 0;
  while (len - i > 8) {
    const std::uint8_t* g = s + i;
    std::int32_t j = 7;
    while (j >= 0 && g[j] == ' ') j--;
    bool quoted = (j >= 0 && g[j] == '"') || (i > 0 && (s[i - 1] == '"' || s[i - 1] == '\''));
    for (std::int32_t q = 0; q < j && !quoted; q++) quoted = g[q] == '"' || g[q] == '\'';
    if (quoted) break;
    if (j + 1 < 7) {
      std::memcpy(out + o, g, j + 1);
      o += j + 1;
      out[o++] = '\t';
    } else {
      std::memcpy(out + o, g, 8);
      o += 8;
    }
    i += 8;
  }
  std::memcpy(out + o, s + i, len - i);
  return o + len - i;
}

// Tabs expanded to the buffer's stops.
std::int32_t expand_tabs(const BufRec& buf, const std::uint8_t* s, std::int32_t len,
                         std::uint8_t* out, std::int32_t cap) {
  std::int32_t o = 0, col = 1;
  for (std::int32_t i = 0; i < len && o < cap; i++) {
    if (s[i] == '\t') {
      std::int32_t next = tab_next(buf, col);
      while (col < next && o < cap) {
        out[o++] = ' ';
        col++;
      }
    } else {
      out[o++] = s[i];
      col++;
    }
  }
  return o;
}

// Writes the buffer's lines into the write buffer. *stripped: some line had
// trailing blanks that S removes.
MsgCode write_lines(BufRec& buf, std::uint16_t opt, WriteBuf& w, bool detach, bool* stripped) {
  *stripped = false;
  bool raw = opt & SAVE_B;
  std::int32_t sent = sentinel_len(buf);
  std::uint8_t saved_unbacked = buf.unbacked;
  if (detach) buf.unbacked = 1;
  MsgCode rc = 0;
  std::uint8_t saved_tab_display = buf.tab_display;
  buf.tab_display = 0;
  bool direct = !(opt & (SAVE_E | SAVE_T | SAVE_S | SAVE_B)) && !buf.any_truncated &&
                w.cap < static_cast<std::size_t>(E.g.chunk);
  if (direct) {
    w.flush();
    for (BlockNo b = buf.first_block; b != NO_BLOCK && !rc; b = E.desc[b].next) {
      TextBlock* t;
      rc = block_fetch(buf, b, &t);
      if (rc) break;
      if (detach && loc_is_chunk(t->copy)) t->copy = LOC_NONE;
      std::int32_t from = b == buf.first_block ? sent : 0;
      if (E.desc[b].used > from)
        w.put(blk_text(t) + from, static_cast<std::size_t>(E.desc[b].used - from));
      w.flush();
      if (w.err) rc = w.err;
    }
  } else {
    LineCursor c;
    line_top(c, buf);
    std::uint8_t raw_line[512], exp[1024], comp[1100], nl[2];
    std::int32_t nll = 0;
    if (buf.newline1 != buf.newline2) nl[nll++] = buf.newline1;
    nl[nll++] = buf.newline2;
    bool prev_backslash = false;
    BlockNo last_block = NO_BLOCK;
    while ((rc = line_next(c)) == 0) {
      if (detach && c.block != last_block) {
        TextBlock* t;
        if (block_fetch(buf, c.block, &t) == 0 && loc_is_chunk(t->copy)) t->copy = LOC_NONE;
        last_block = c.block;
      }
      std::int32_t l;
      rc = line_get_raw(c, raw_line, &l);
      if (rc) break;
      if (raw) {
        w.put(raw_line, static_cast<std::size_t>(l));
      } else {
        const std::uint8_t* s = raw_line;
        // The text without its newline bytes.
        if (!buf.rec_len && l > 0 && s[l - 1] == buf.newline2) {
          l--;
          if (buf.newline1 != buf.newline2 && l > 0 && s[l - 1] == buf.newline1) l--;
        }
        if (opt & SAVE_S) {
          std::int32_t k = l;
          while (k > 0 && s[k - 1] == ' ') k--;
          if (k != l) *stripped = true;
          l = k;
        }
        if ((opt & (SAVE_E | SAVE_T)) && std::memchr(s, '\t', l)) {
          l = expand_tabs(buf, s, l, exp, sizeof exp);
          s = exp;
        }
        bool this_backslash = l > 0 && s[l - 1] == '\\';
        if ((opt & SAVE_T) && !prev_backslash) {
          l = compress_tabs(s, l, comp);
          s = comp;
        }
        prev_backslash = this_backslash;
        w.put(s, static_cast<std::size_t>(l));
        w.put(nl, static_cast<std::size_t>(nll));
      }
      if (w.err) {
        rc = w.err;
        break;
      }
      if (c.block != last_block) last_block = c.block;
    }
    if (rc == MSG_BOTTOM_OF_FILE) rc = 0;
  }
  buf.tab_display = saved_tab_display;
  buf.unbacked = saved_unbacked;
  return rc;
}

// Removes trailing blanks from the buffer's lines (after a save with S).
MsgCode strip_buffer(BufRec& buf) {
  LineCursor c;
  line_top(c, buf);
  MsgCode rc;
  while ((rc = line_next(c)) == 0) {
    const std::uint8_t* p;
    std::int32_t l;
    rc = line_get(c, &p, &l);
    if (rc) return rc;
    std::int32_t k = l;
    while (k > 0 && p[k - 1] == ' ') k--;
    if (k != l) {
      std::uint8_t copy[LINE_TEXT_MAX];
      std::memcpy(copy, p, k);
      rc = line_replace_bytes(copy, k, c);
      if (rc) return rc;
    }
  }
  return rc == MSG_BOTTOM_OF_FILE ? 0 : rc;
}

MsgCode detach_others(BufRec& self, const std::string& path) {
  MsgCode first = 0;
  for (BufRec* b = E.buffers; b; b = b->next_loaded) {
    if (b != &self && source_is(*b, path)) {
      MsgCode rc = buf_read_all(*b);
      if (rc && !first) first = rc;
    }
  }
  return first;
}

}  // namespace

MsgCode save_options_parse(const BufRec& buf, const PStr* words, std::uint16_t* bits,
                           PStr* name, StrPos cap) {
  std::uint16_t o = SAVE_A | SAVE_S;
  if (buf.rec_len) o |= SAVE_B;
  if (name) name[0] = 0;
  std::string_view s = words ? pstr_view(words) : std::string_view();
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') j++;
    if (j == i) break;
    std::string_view w = s.substr(i, j - i);
    i = j;
    if (w[0] != '+' && w[0] != '-') {
      if (name) pstr_set(name, w, cap);
      continue;
    }
    bool set = w[0] == '+';
    bool has_d = false, has_b = false;
    for (std::size_t k = 1; k < w.size(); k++) {
      char ch = static_cast<char>(w[k] & ~0x20);
      std::uint16_t bit;
      switch (ch) {
        case 'A': bit = SAVE_A; break;
        case 'B': bit = SAVE_B; has_b = true; break;
        case 'D': bit = SAVE_D; has_d = true; break;
        case 'E': bit = SAVE_E; break;
        case 'K': bit = SAVE_K; break;
        case 'O': bit = SAVE_O; break;
        case 'S': bit = SAVE_S; break;
        case 'T': bit = SAVE_T; break;
        case 'Z': bit = SAVE_Z; break;
        default: return MSG_INVALID_OPTION;
      }
      if (set) o |= bit; else o &= ~bit;
    }
    if (set && has_d && has_b) {
      // "DB" names the .BAK backup; it does not ask for a raw save.
      o |= SAVE_BAK;
      if (!buf.rec_len) o &= ~SAVE_B;
    }
  }
  *bits = o;
  return 0;
}

MsgCode backup_name(const PStr* full_target, char kind, PStr* out, StrPos cap) {
  std::string t(pstr_view(full_target));
  std::string r;
  if (kind == 'S' || kind == 'F') {
    const char* env = std::getenv("TORVEBACKUP");
    std::string dir;
    if (env && *env) {
      dir = env;  // appended directly, as the variable says
    } else {
      const char* home = std::getenv("HOME");
      if (!home || !*home) {
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
      }
      if (!home || !*home) return MSG_PATH_NOT_FOUND;
      dir = std::string(home) + "/.torve/backup/";
    }
    if (kind == 'S') {
      r = dir + (t.size() && t[0] == '/' ? t.substr(1) : t);
    } else {
      std::size_t s = t.rfind('/');
      r = dir + (s == std::string::npos ? t : t.substr(s + 1));
    }
  } else if (kind == 'K') {
    std::size_t s = t.rfind('/');
    r = s == std::string::npos ? "backup/" + t : t.substr(0, s + 1) + "backup/" + t.substr(s + 1);
  } else if (kind == 'B') {
    // The extension is what follows the name's last dot; the leading dot
    // of a hidden file's name starts no extension (else every such file
    // of a directory would share the one backup ".BAK").
    std::size_t s = t.rfind('/');
    std::size_t name = s == std::string::npos ? 0 : s + 1;
    std::size_t dot = t.rfind('.');
    if (dot == std::string::npos || dot <= name) r = t + ".BAK";
    else r = t.substr(0, dot) + ".BAK";
  } else {
    return MSG_INVALID_ARGUMENT;
  }
  if (static_cast<StrPos>(r.size()) > cap) return MSG_PATH_NOT_FOUND;
  pstr_set(out, r, cap);
  return 0;
}

MsgCode buf_save(BufRec& buf, std::uint16_t opt, const PStr* target) {
  std::string tname = target && target[0] ? std::string(pstr_view(target))
                                          : std::string(pstr_view(buf.name));
  if (tname.empty()) return MSG_MISSING_FILENAME;
  if (opt & SAVE_A) tname = full_path(tname);
  std::string own = buf.name[0] ? full_path(std::string(pstr_view(buf.name))) : std::string();
  std::string tfull = full_path(tname);
  bool same_name = tfull == own;
  bool attached = buf.source >= 0;
  std::uint8_t bs = buf.backup_state;
  bool in_place = attached && (same_name || bs == 2) && (opt & SAVE_O) && (opt & SAVE_A);
  bool detach_after = (attached && (bs == 2 || in_place)) || buf.unbacked;
  bool through_temp = !(opt & SAVE_O) && (bs != 0 || detach_after || !same_name);
  std::uint8_t was_modified = buf.modified;

  struct stat st{};
  bool exists = ::stat(tfull.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return MSG_ACCESS_DENIED;
  if (exists && ::access(tfull.c_str(), W_OK) != 0) return MSG_ACCESS_DENIED;
  mode_t new_mode = exists ? (st.st_mode & 07777) : 0;
  if (!exists) {
    mode_t um = ::umask(0);
    ::umask(um);
    new_mode = 0666 & ~um;
  }

  std::string backup, temp;
  int fd = -1;
  bool direct_after_move = false;
  MsgCode rc = 0;
  if (through_temp || in_place) {
    if (through_temp) {
      char kind = 'S';
      if (opt & SAVE_D) kind = (opt & SAVE_K) ? 'K' : (opt & SAVE_BAK) ? 'B' : 'F';
      PStr tp[BUF_NAME_CAP + 1], bp[BUF_NAME_CAP + 1];
      pstr_set(tp, tfull, BUF_NAME_CAP);
      rc = backup_name(tp, kind, bp, BUF_NAME_CAP);
      // No old file, no backup: a name that cannot be made does not matter.
      if (rc && exists) return rc;
      backup = rc ? std::string() : std::string(pstr_view(bp));
      rc = 0;
      if (!backup.empty() && backup == own) {
        in_place = true;
        through_temp = false;
        backup.clear();
      }
    }
    if (!backup.empty()) {
      rc = detach_others(buf, backup);
      if (rc) return rc;
      if (attached && source_is(buf, backup)) {
        rc = buf_read_all(buf);
        if (rc) return rc;
        attached = false;
      }
    }
    // The temporary file, in the target's directory only.
    std::string dir = dir_of(tfull);
    for (int n = 0; n < 10000; n++) {
      std::string name = dir + "/$trvsv." + std::to_string(n);
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        temp = name;
        break;
      }
      if (errno != EEXIST) break;
    }
    if (fd >= 0 && temp == tfull) {
      ::close(fd);
      ::unlink(temp.c_str());
      return MSG_INVALID_ARGUMENT;
    }
    if (fd < 0) {
      // No temporary file: read everything, move the old file away, and
      // write the target directly.
      rc = buf_read_all(buf);
      if (rc) return rc;
      attached = false;
      rc = detach_others(buf, tfull);
      if (rc) return rc;
      if (exists && !backup.empty()) {
        rc = move_file(tfull, backup, true);
        if (rc) return rc;
      }
      direct_after_move = true;
    }
  }
  if (fd < 0) {
    if (!direct_after_move) {
      rc = detach_others(buf, tfull);
      if (rc) return rc;
      if (attached && source_is(buf, tfull)) {
        rc = buf_read_all(buf);
        if (rc) return rc;
        attached = false;
      }
    }
    fd = ::open(tfull.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errno == ENOENT ? MSG_PATH_NOT_FOUND : host_code(errno, MSG_ERROR_OPENING);
  }

  bool stripped = false;
  {
    WriteBuf w;
    w.fd = fd;
    rc = write_lines(buf, opt, w, detach_after, &stripped);
    if (!rc && (opt & SAVE_Z) && !(opt & SAVE_B) && buf.newline1 == 13 && buf.newline2 == 10 &&
        !buf.rec_len) {
      std::uint8_t z = 26;
      w.put(&z, 1);
    }
    if (!rc) {
      w.flush();
      rc = w.err;
    }
  }
  if (!rc && !temp.empty()) {
    if (::fchmod(fd, new_mode) != 0) { /* the mode is a courtesy */ }
    if (::fsync(fd) != 0) rc = host_code(errno, MSG_ERROR_WRITING);
  }
  if (::close(fd) != 0 && !rc) rc = host_code(errno, MSG_ERROR_CLOSING);
  if (rc) {
    if (!temp.empty()) ::unlink(temp.c_str());
    return rc;
  }

  if (!temp.empty()) {
    rc = detach_others(buf, tfull);
    if (rc) {
      ::unlink(temp.c_str());
      return rc;
    }
  }
  if (detach_after && buf.source >= 0) {
    ::close(buf.source);
    buf.source = -1;
    buf.source_name[0] = 0;
    buf.source_path[0] = 0;
    attached = false;
  }
  if (through_temp && !temp.empty()) {
    bool own_source = same_name && attached && exists;
    if (exists) {
      rc = move_file(tfull, backup, false);
      if (rc) {
        ::unlink(temp.c_str());
        return rc;
      }
    }
    if (own_source) {
      // Unread chunks come from the backup from now on.
      int nfd = ::open(backup.c_str(), O_RDONLY | O_CLOEXEC);
      if (nfd < 0) {
        // Put the old file back: the buffer still needs its chunks.
        int e = errno;
        ::rename(backup.c_str(), tfull.c_str());
        ::unlink(temp.c_str());
        return host_code(e, MSG_ERROR_OPENING);
      }
      ::close(buf.source);
      buf.source = nfd;
      PStr bp[BUF_NAME_CAP + 1];
      pstr_set(bp, backup, BUF_NAME_CAP);
      pstr_copy(buf.source_path, bp, BUF_NAME_CAP);
      std::size_t s = backup.rfind('/');
      pstr_set(buf.source_name, backup.substr(s + 1), 12);
    }
    if (::rename(temp.c_str(), tfull.c_str()) != 0) {
      rc = host_code(errno, MSG_PATH_NOT_FOUND);
      // The old file goes back to its name (the buffer reads it there again).
      if (exists && ::rename(backup.c_str(), tfull.c_str()) == 0 && own_source) {
        PStr tp[BUF_NAME_CAP + 1];
        pstr_set(tp, tfull, BUF_NAME_CAP);
        pstr_copy(buf.source_path, tp, BUF_NAME_CAP);
        std::size_t s = tfull.rfind('/');
        pstr_set(buf.source_name, tfull.substr(s + 1), 12);
      }
      ::unlink(temp.c_str());
      return rc;
    }
    if (same_name) buf.backup_state = 0;
  } else if (!temp.empty()) {
    // In place: the old file goes, the new one takes its name.
    if (::rename(temp.c_str(), tfull.c_str()) != 0) {
      rc = host_code(errno, MSG_PATH_NOT_FOUND);
      ::unlink(temp.c_str());
      return rc;
    }
    if (same_name) buf.backup_state = 0;
  } else if (same_name) {
    buf.backup_state = 0;
  }
  if (stripped && (opt & SAVE_S)) strip_buffer(buf);
  buf.modified = (was_modified && !same_name) ? 1 : 0;
  return 0;
}
