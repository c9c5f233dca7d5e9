// Saving a buffer: the option letters, the lines written, and the order of
// steps that keeps the old file whole under its name (or whole in its
// backup) whatever happens during the save.
#include <algorithm>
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
#include "engine/recovery_image.h"
#include "engine/safe_write.h"
#include "engine/text_walk.h"

using namespace engine_detail;

namespace {

constexpr std::uint16_t SAVE_BAK = 0x200;  // D with B: the backup is name.BAK

// The write buffer: 256 KB (few writes for a file of any size), else 15000
// bytes, else 8000 from the releasing allocator, else a fixed 2000-byte
// area.
struct WriteBuf {
  std::uint8_t* p = nullptr;
  std::size_t cap = 0, n = 0;
  bool owned = false;
  int fd = -1;
  MsgCode err = 0;
  std::uint8_t fixed[2003];
  static constexpr std::size_t BIG = 256 * 1024;
  WriteBuf() {
    p = static_cast<std::uint8_t*>(host_alloc(BIG + 3));
    cap = BIG;
    if (!p) {
      p = static_cast<std::uint8_t*>(host_alloc(15000 + 3));
      cap = 15000;
    }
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
void expand_tabs(const BufRec& buf, const std::uint8_t* s, std::int32_t len,
                 std::vector<std::uint8_t>& out) {
  out.clear();
  std::int32_t col = 1;
  for (std::int32_t i = 0; i < len; i++) {
    if (s[i] == '\t') {
      std::int32_t next = tab_next(buf, col);
      while (col < next) {
        out.push_back(' ');
        col++;
      }
    } else {
      out.push_back(s[i]);
      col++;
    }
  }
}

// Holds back the last bytes written, so that the buffer's last line end
// can be left out when the file had none (the text always ends with one).
struct EndHold {
  WriteBuf& w;
  std::uint8_t held[2] = {0, 0};
  std::int32_t n = 0;
  explicit EndHold(WriteBuf& wb) : w(wb) {}
  void put(const std::uint8_t* s, std::size_t len) {
    if (len == 0) return;
    if (len >= 2) {
      w.put(held, static_cast<std::size_t>(n));
      w.put(s, len - 2);
      held[0] = s[len - 2];
      held[1] = s[len - 1];
      n = 2;
      return;
    }
    if (n == 2) {
      w.put(held, 1);
      held[0] = held[1];
      n = 1;
    }
    held[n++] = s[0];
  }
  // Bytes are to go past the write buffer, straight to its file: what
  // is held goes into the buffer first, then `tail` is held, the last two
  // bytes of what went past.
  void release() {
    w.put(held, static_cast<std::size_t>(n));
    n = 0;
  }
  void hold(const std::uint8_t* tail) {
    held[0] = tail[0];
    held[1] = tail[1];
    n = 2;
  }
  // The held bytes, without the line end when the file is to end without one.
  void finish(const BufRec& buf, bool drop_end) {
    std::int32_t e = drop_end ? line_end_len(buf, held, n) : 0;
    w.put(held, static_cast<std::size_t>(n - e));
    n = 0;
  }
};

// Is the text the empty text (one empty line) of a buffer that came from
// an empty or new file? Then the file written is empty too.
bool empty_text_of_empty_file(BufRec& buf) {
  if (!buf.empty_origin || buf.rec_len) return false;
  if (buf.total_size > 2) return false;
  LineCursor c;
  if (line_first(c, buf) != 0) return false;
  const std::uint8_t* p;
  std::int32_t l;
  if (line_get(c, &p, &l) != 0 || l != 0) return false;
  return line_next(c) == MSG_BOTTOM_OF_FILE;
}

// Where source bytes went in the file written, in the order written: a
// run that goes on where the last one ended, in the source and in the
// file, lengthens it, so a stretch of untouched text is one run however
// many lines or blocks it has. Past a million runs (a save that changed
// that many lines apart) no more are noted: the bytes of the rest are
// then in no run, and a recovery image carries them itself.
struct RunList {
  static constexpr std::size_t kMax = std::size_t{1} << 20;
  std::vector<SavedRun>* runs;
  void add(FilePos src, FilePos len, FilePos at) {
    if (!runs || len <= 0) return;
    if (!runs->empty()) {
      SavedRun& r = runs->back();
      if (r.src + r.len == src && r.at + r.len == at) {
        r.len += len;
        return;
      }
    }
    if (runs->size() < kMax) runs->push_back({src, len, at});
  }
};

// The stretches of the text still as they are in the source, in text
// order: `len` bytes from text position `text` (0 = the first byte after
// the sentinel) are source bytes from `src`. Adjacent blocks of
// consecutive source bytes make one stretch.
struct SourceStretch {
  FilePos text, len, src;
};

std::vector<SourceStretch> source_stretches(BufRec& buf) {
  std::vector<SourceStretch> out;
  const std::int32_t sent = sentinel_len(buf);
  FilePos text = 0;
  for (BlockNo b = buf.first_block; b != NO_BLOCK; b = E.desc[b].next) {
    const BlockDesc& d = E.desc[b];
    const std::int32_t skip = b == buf.first_block ? sent : 0;
    const FilePos n = d.used - skip;
    if (n <= 0) continue;
    const FilePos loc = (d.state & DESC_IN_MEMORY) ? d.mem->copy : d.loc;
    const bool clean = !(d.state & DESC_IN_MEMORY) || !d.mem->changed;
    if (clean && loc_is_chunk(loc)) {
      const FilePos src = chunk_offset(loc);
      // Not the end a last line without one has been given.
      const FilePos len = std::min<FilePos>(n, buf.source_size - src);
      if (len > 0) {
        if (!out.empty() && out.back().text + out.back().len == text && out.back().src + out.back().len == src) {
          out.back().len += len;
        } else {
          out.push_back({text, len, src});
        }
      }
    }
    text += n;
  }
  return out;
}

// Writes the buffer's lines into the write buffer. *first_stripped: the
// number of the first line that had trailing blanks S removed (0: none).
// Every line goes out with its own end; the last one without it when the
// file had none. `runs`, when not null, gets where the bytes still as in
// the source went: the blocks copied as stored, or the lines written as
// they are stored when the save changes lines (S, E, T).
MsgCode write_lines(BufRec& buf, std::uint16_t opt, WriteBuf& w, LineNo* first_stripped,
                    std::vector<SavedRun>* runs = nullptr) {
  *first_stripped = 0;
  if (runs) runs->clear();
  RunList ran{runs};
  if (empty_text_of_empty_file(buf)) return 0;
  bool raw = opt & SAVE_B;
  std::int32_t sent = sentinel_len(buf);
  // A walk over the whole text: what it reads does not stay in the cache.
  ReadAheadScope walk;
  MsgCode rc = 0;
  std::uint8_t saved_tab_display = buf.tab_display;
  buf.tab_display = 0;
  EndHold out(w);
  // Without a change of the lines' bytes the text goes out as stored,
  // block by block, and what was never read straight from the file. A raw
  // save (records, a raw load, B) writes the stored bytes of every line as
  // they are, whatever else is asked: the same.
  bool direct = raw || !(opt & (SAVE_E | SAVE_T | SAVE_S));
  if (direct) {
    w.flush();
    FilePos pos = 0;  // where the next bytes go in the file
    for (BlockNo b = buf.first_block; b != NO_BLOCK && !rc; b = E.desc[b].next) {
      poll_stop(POLL_BLOCK, false);  // the busy row; a save is not stopped
      if (desc_is_extent(E.desc[b])) {
        ran.add(chunk_offset(E.desc[b].loc), E.desc[b].used, pos);
        pos += E.desc[b].used;
        // Never read: its bytes go from the file to the file, no block
        // made, and not through this process where the host can.
        if (E.desc[b].used > 2) {
          out.release();
          w.flush();
          if ((rc = w.err) != 0) break;
          std::uint8_t tail[2];
          rc = extent_copy_to(buf, b, w.fd, tail, 2);
          if (!rc) out.hold(tail);
          continue;
        }
        rc = extent_copy(buf, b, [&](const std::uint8_t* p, std::size_t n) {
          out.put(p, n);
          return w.err;
        });
        continue;
      }
      TextBlock* t;
      rc = block_fetch(buf, b, &t);
      if (rc) break;
      std::int32_t from = b == buf.first_block ? sent : 0;
      if (E.desc[b].used > from) {
        const FilePos n = E.desc[b].used - from;
        if (!t->changed && loc_is_chunk(t->copy)) {
          // Bytes of the source (those a last line's added end are not).
          const FilePos src = chunk_offset(t->copy);
          ran.add(src, std::min<FilePos>(n, buf.source_size - src), pos);
        }
        out.put(blk_text(t) + from, static_cast<std::size_t>(n));
        pos += n;
      }
      if (w.err) rc = w.err;
    }
  } else {
    std::vector<std::uint8_t> exp, comp, own;
    bool prev_backslash = false;
    LineNo line_no = 0;
    // A line written as stored: its bytes still in the source are where
    // they went. text: the line's text position, pos: where it goes.
    FilePos text = 0, pos = 0;
    std::vector<SourceStretch> clean;
    if (runs) clean = source_stretches(buf);
    std::size_t at_stretch = 0;
    auto as_stored = [&](FilePos len) {
      const FilePos end = text + len;
      while (at_stretch < clean.size() && clean[at_stretch].text + clean[at_stretch].len <= text) at_stretch++;
      for (std::size_t i = at_stretch; i < clean.size() && clean[i].text < end; i++) {
        const SourceStretch& st = clean[i];
        const FilePos from = std::max(text, st.text), to = std::min(end, st.text + st.len);
        if (to > from) ran.add(st.src + (from - st.text), to - from, pos + (from - text));
      }
    };
    // One line's stored bytes (its end included) out, changed as asked.
    auto put_line = [&](const std::uint8_t* line, std::int32_t l) -> MsgCode {
      if (raw) {
        out.put(line, static_cast<std::size_t>(l));
      } else {
        const std::uint8_t* s = line;
        const std::int32_t whole = l;
        // The text, then the line's own end.
        std::int32_t e = line_end_len(buf, s, l);
        l -= e;
        const std::int32_t text_len = l;
        if (opt & SAVE_S) {
          std::int32_t k = l;
          while (k > 0 && s[k - 1] == ' ') k--;
          if (k != l && !*first_stripped) *first_stripped = line_no;
          l = k;
        }
        if ((opt & (SAVE_E | SAVE_T)) && l > 0 && std::memchr(s, '\t', static_cast<std::size_t>(l))) {
          expand_tabs(buf, s, l, exp);
          s = exp.data();
          l = static_cast<std::int32_t>(exp.size());
        }
        bool this_backslash = l > 0 && s[l - 1] == '\\';
        if ((opt & SAVE_T) && !prev_backslash) {
          comp.resize(static_cast<std::size_t>(l) + 8);
          // As long as before: no group became a tab, the bytes are the same.
          const std::int32_t k = compress_tabs(s, l, comp.data());
          if (k != l) {
            l = k;
            s = comp.data();
          }
        }
        prev_backslash = this_backslash;
        if (s == line && l == text_len) {
          // Nothing changed: the stored bytes go out as they are.
          out.put(line, static_cast<std::size_t>(whole));
          if (runs) as_stored(whole);
          pos += whole;
        } else {
          // The line and its end go out in one piece, so that the end is held.
          own.assign(s, s + l);
          own.insert(own.end(), line + text_len, line + whole);
          out.put(own.data(), own.size());
          pos += static_cast<FilePos>(own.size());
        }
        text += whole;
      }
      return w.err;
    };
    LineCursor c;
    line_top(c, buf);
    // The lines of chunks never read are looked at in the file's window:
    // none of them becomes a block.
    TextReadAhead ahead;
    bool found = false;
    LineCursor at;
    rc = text_walk_lines(
        c,
        [&](LineNo n, const std::uint8_t* p, std::int32_t l) {
          line_no = n;
          return put_line(p, l);
        },
        &found, &at);
    if (rc == MSG_BOTTOM_OF_FILE) rc = 0;
    // The lines did not cover the text as the blocks hold it: no place is
    // known for certain (the recovery image then carries those bytes).
    if (runs && text != buf.total_size) runs->clear();
  }
  // Known only once the last chunk has been read.
  if (!rc) out.finish(buf, buf.no_final_newline && !buf.rec_len);
  if (!rc && w.err) rc = w.err;
  buf.tab_display = saved_tab_display;
  return rc;
}

// Removes trailing blanks from the buffer's lines from line `from` on
// (after a save with S, which found none before it). The lines are looked
// at in place, chunks never read in the file's window: only a line that
// ends in blanks is read in and changed, so a buffer of any size is
// stripped in the memory its changed lines take.
MsgCode strip_buffer(BufRec& buf, LineNo from) {
  ReadAheadScope walk;
  TextReadAhead ahead;
  LineCursor c;
  line_top(c, buf);
  if (from > 1) {
    if (MsgCode rc = line_goto(c, from - 1); rc) return rc == MSG_BOTTOM_OF_FILE ? 0 : rc;
  }
  auto ends_in_blanks = [&](const std::uint8_t* p, std::int32_t l) {
    std::int32_t k = l - line_end_len(buf, p, l);
    return k > 0 && p[k - 1] == ' ';
  };
  for (;;) {
    bool found = false;
    LineCursor at;
    MsgCode rc = text_walk_lines(
        c, [&](LineNo, const std::uint8_t* p, std::int32_t l) -> MsgCode { return ends_in_blanks(p, l) ? 1 : 0; },
        &found, &at);
    if (rc || !found) return rc;
    // That line and the ones after it in its block, one by one: a block of
    // many such lines is not walked again from its start for each.
    for (;;) {
      const std::uint8_t* p;
      std::int32_t l;
      if ((rc = line_get_raw(at, &p, &l)) != 0) return rc;
      if (ends_in_blanks(p, l)) {
        if ((rc = line_get(at, &p, &l)) != 0) return rc;
        std::int32_t k = l;
        while (k > 0 && p[k - 1] == ' ') k--;
        std::vector<std::uint8_t> copy(p, p + k);
        if ((rc = line_replace_bytes(copy.data(), k, at)) != 0) return rc;
        if ((rc = line_get_raw(at, &p, &l)) != 0) return rc;
      }
      // The next line starts in another block: the walk goes on from here.
      if (at.offset + l >= E.desc[at.block].used) break;
      LineCursor next = at;
      rc = line_next(next);
      if (rc == MSG_BOTTOM_OF_FILE) return 0;
      if (rc) return rc;
      at = next;
    }
    c = at;
  }
}

}  // namespace

FilePos buf_file_size(BufRec& buf) {
  if (buf.rec_len) return buf.total_size;
  if (empty_text_of_empty_file(buf)) return 0;
  FilePos n = buf.total_size;
  if (buf.no_final_newline) {
    // The save leaves out the end the last line has now.
    LineCursor c;
    const std::uint8_t* p;
    std::int32_t l;
    if (line_bottom(c, buf) == 0 && line_get_raw(c, &p, &l) == 0) n -= line_end_len(buf, p, l);
  }
  return n < 0 ? 0 : n;
}

MsgCode save_options_parse(const BufRec& buf, const PStr* words, std::uint16_t* bits,
                           PStr* name, StrPos cap) {
  // Trailing blanks are stripped only when asked for (+S).
  std::uint16_t o = SAVE_A;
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
    bool has_d = false, has_b = false, has_k = false;
    for (std::size_t k = 1; k < w.size(); k++) {
      char ch = static_cast<char>(w[k] & ~0x20);
      std::uint16_t bit;
      switch (ch) {
        case 'A': bit = SAVE_A; break;
        case 'B': bit = SAVE_B; has_b = true; break;
        case 'D': bit = SAVE_D; has_d = true; break;
        case 'E': bit = SAVE_E; break;
        case 'K': bit = SAVE_K; has_k = true; break;
        case 'O': bit = SAVE_O; break;
        case 'S': bit = SAVE_S; break;
        case 'T': bit = SAVE_T; break;
        case 'Z': bit = SAVE_Z; break;
        default: return MSG_INVALID_OPTION;
      }
      if (set) o |= bit; else o &= ~bit;
      if (bit == SAVE_Z) {
        if (set) o &= ~SAVE_DROP_Z; else o |= SAVE_DROP_Z;
      }
    }
    // K is no option of its own: it names the backup of D ("DK").
    if (has_k && !has_d) return MSG_INVALID_OPTION;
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
  std::string r;
  MsgCode rc = backup_path(std::string(pstr_view(full_target)), kind, &r);
  if (rc) return rc;
  if (static_cast<StrPos>(r.size()) > cap) return MSG_PATH_NOT_FOUND;
  pstr_set(out, r, cap);
  return 0;
}

MsgCode backup_path(const std::string& t, char kind, std::string* out) {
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
  if (r.size() > PATH_NAME_MAX) return MSG_PATH_NOT_FOUND;
  *out = r;
  return 0;
}

namespace {

SaveAskFn g_ask = nullptr;
void* g_ask_ctx = nullptr;

// Asks the user; without anyone to ask the answer is no, so that nothing
// is written over unasked.
bool ask(SaveQuestion q, const std::string& text) {
  return g_ask && g_ask(q, text.c_str(), g_ask_ctx);
}

// Is the process in group g (so that a new file can be given it)?
bool in_group(gid_t g) {
  if (g == ::getegid()) return true;
  gid_t list[256];
  int n = ::getgroups(256, list);
  for (int i = 0; i < n; i++)
    if (list[i] == g) return true;
  return false;
}

// The old file's bytes back into it after an in-place write failed: the
// copy (open as `copy`) is complete and the file still has the room it had.
// Its times go back too, so that the file is the one the buffers read.
void restore_in_place(int fd, int copy, const struct stat& old) {
  if (copy < 0) return;
  if (::lseek(fd, 0, SEEK_SET) == 0 && copy_fd(copy, fd) == 0 && ::ftruncate(fd, old.st_size) == 0) {
    struct timespec ts[2] = {old.st_atim, old.st_mtim};
    ::futimens(fd, ts);
    ::fsync(fd);
  }
}

}  // namespace

void save_set_ask(SaveAskFn fn, void* ctx) {
  g_ask = fn;
  g_ask_ctx = ctx;
}

namespace {
std::int64_t g_backup_copy_limit = 1LL << 30;
}  // namespace

void save_set_backup_copy_limit(std::int64_t bytes) { g_backup_copy_limit = bytes < 0 ? -1 : bytes; }
std::int64_t save_backup_copy_limit() { return g_backup_copy_limit; }

MsgCode buf_save(BufRec& buf, std::uint16_t opt, const PStr* target) {
  std::string tname = target && target[0] ? std::string(pstr_view(target)) : buf.name;
  if (tname.empty()) return MSG_MISSING_FILENAME;
  if (opt & SAVE_A) tname = full_path(tname);
  std::string own = !buf.name.empty() ? full_path(buf.name) : std::string();
  std::string tfull = full_path(tname);
  bool same_name = tfull == own;
  std::uint8_t bs = buf.backup_state;
  std::uint8_t was_modified = buf.modified;

  // A link is saved through to the file it names and stays a link.
  std::string wpath;
  MsgCode rc = resolve_links(tfull, &wpath);
  if (rc) return rc;
  struct stat st{};
  bool exists = ::stat(wpath.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return MSG_ACCESS_DENIED;

  // What the buffer read may no longer be what is on disk. A buffer given
  // another name has read nothing under it (until it is named back).
  source_check(buf);
  source_settle(buf);
  if (same_name && (bs != 2 || tfull == buf.disk_path)) {
    FileId now = exists ? file_id_of(st) : FileId{};
    if (!file_id_same(now, buf.disk_id)) {
      const char* what = !exists            ? "File was removed from disk since it was read"
                         : !buf.disk_id.valid ? "File was created on disk by another program"
                         : (now.ino != buf.disk_id.ino || now.dev != buf.disk_id.dev)
                             ? "File was replaced on disk since it was read"
                             : "File changed on disk since it was read";
      if (!ask(SaveQuestion::ChangedOnDisk, std::string(what) + ".  Save over it? (Y/N)"))
        return MSG_FILE_CHANGED;
    }
  }
  if (buf.incomplete) {
    std::string text = buf.lost_from > 0
                           ? "Lines from " + std::to_string(buf.lost_from) + " on"
                           : std::string("Some lines");
    text += " (" + std::to_string(buf.lost_bytes) +
            " bytes) changed on disk before they were read and are missing.  Save anyway? (Y/N)";
    if (!ask(SaveQuestion::Incomplete, text)) return MSG_FILE_CHANGED;
  }
  // A file nobody may write (0444), or one we may not: asked even of root.
  if (exists && ((st.st_mode & 0222) == 0 || ::access(wpath.c_str(), W_OK) != 0)) {
    if (!ask(SaveQuestion::ReadOnly, "File is read-only.  Save over it anyway? (Y/N)"))
      return MSG_ACCESS_DENIED;
  }
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    mode_t um = ::umask(0);
    ::umask(um);
    mode = 0666 & ~um;
  }

  // The backup keeps the file as it was before this session: made on the
  // first save to the buffer's own name, and for every save over another
  // file; never with O.
  bool want_backup = exists && !(opt & SAVE_O) && (bs != 0 || !same_name);
  bool backup_skipped = false;
  std::string backup;
  if (want_backup) {
    char kind = 'S';
    if (opt & SAVE_D) kind = (opt & SAVE_K) ? 'K' : (opt & SAVE_BAK) ? 'B' : 'F';
    rc = backup_path(tfull, kind, &backup);
    if (rc) return rc;
    if (backup == own || backup == tfull || backup == wpath) {
      want_backup = false;
      backup.clear();
    }
  }

  // Replace the file by a rename, unless that would break what the user
  // has: other hard links, an owner or group we cannot give the new file,
  // a directory we may not write.
  std::string wdir = dir_of(wpath);
  bool euid_root = ::geteuid() == 0;
  bool dir_writable = ::access(wdir.c_str(), W_OK) == 0;
  bool in_place = exists && (st.st_nlink > 1 || !dir_writable ||
                             (!euid_root && (st.st_uid != ::geteuid() || !in_group(st.st_gid))));
  if (in_place && ::access(wpath.c_str(), W_OK) != 0) return MSG_ACCESS_DENIED;
  if (!exists && !dir_writable)
    return errno == ENOENT ? MSG_PATH_NOT_FOUND : host_code(errno, MSG_ACCESS_DENIED);

  // Temporaries a crash left here (or in the backup's directory) are
  // reported; removed on the user's word.
  std::vector<std::string> stale;
  if (dir_writable) stale = stale_temporaries(wdir);
  if (want_backup && dir_of(backup) != wdir) {
    std::vector<std::string> more = stale_temporaries(dir_of(backup));
    stale.insert(stale.end(), more.begin(), more.end());
  }
  {
    for (const std::string& t : stale) {
      if (ask(SaveQuestion::StaleTemporary,
              "Stale temporary file " + t + " left by an earlier save.  Remove it? (Y/N)"))
        ::unlink(t.c_str());
    }
  }

  // The old file, held open: the source of the backup copy, and of the
  // restore should an in-place write fail.
  int old_fd = -1;
  if (want_backup || in_place) {
    old_fd = ::open(wpath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (old_fd < 0) return host_code(errno, MSG_ERROR_OPENING);
  }
  struct OldFd {
    int& fd;
    ~OldFd() { if (fd >= 0) ::close(fd); }
  } old_guard{old_fd};
  if (want_backup && !in_place && g_backup_copy_limit >= 0 && st.st_size > g_backup_copy_limit) {
    // A link costs nothing; a copy to another file system of more than the
    // limit would make the save as slow as copying the whole file.
    std::string bdir = dir_of(backup);
    struct stat dst{};
    if (make_dirs(bdir) == 0 && ::stat(bdir.c_str(), &dst) == 0 && dst.st_dev != st.st_dev) {
      want_backup = false;
      backup_skipped = true;
    }
  }
  // An in-place write goes over a complete copy of the file, held open:
  // what is put back should the write fail, and where the unread chunks of
  // every buffer reading the file are read from while it is written.
  int copy = -1;
  struct CopyFd {
    int& fd;
    ~CopyFd() { if (fd >= 0) ::close(fd); }
  } copy_guard{copy};
  if (want_backup) {
    bool dir_failed = false;
    rc = backup_make(old_fd, wpath, st, backup, !in_place, &dir_failed, in_place ? &copy : nullptr);
    if (dir_failed) {
      message_set_argument(dir_of(backup));
      return MSG_BACKUP_DIR;
    }
    if (rc) return rc;
  }
  // An in-place write without a backup copy this time still writes over a
  // complete copy, kept until the new text is on disk.
  std::string safety;
  if (in_place && !want_backup) {
    std::string bp;
    rc = backup_path(tfull, 'S', &bp);
    if (rc) return rc;
    std::string sdir = dir_of(bp);
    if (make_dirs(sdir) != 0) {
      message_set_argument(sdir);
      return MSG_BACKUP_DIR;
    }
    int sfd = temp_create(sdir, "$trvsv.", st.st_mode & 0600, &safety);
    if (sfd < 0) return host_code(errno, MSG_ERROR_OPENING);
    rc = copy_fd(old_fd, sfd);
    if (rc) {
      ::close(sfd);
      ::unlink(safety.c_str());
      return rc;
    }
    copy = sfd;
  }
  auto drop_safety = [&] {
    if (!safety.empty()) ::unlink(safety.c_str());
  };
  std::string in_place_copy = want_backup ? backup : safety;

  // Written in place, the file can no longer serve the chunks not yet
  // read: every buffer reading from it reads them from the copy instead,
  // which holds the same bytes at the same offsets. Only where the copy
  // cannot be trusted to be of the text that buffer opened are they read
  // in now.
  if (in_place) {
    struct stat cst{};
    FileId copied = copy >= 0 && ::fstat(old_fd, &cst) == 0 ? file_id_of(cst) : FileId{};
    for (BufRec* b = E.buffers; b && !rc; b = b->next_loaded) {
      if (b->source < 0 || !source_is(*b, wpath)) continue;
      if (copy >= 0 && source_move(*b, copy, in_place_copy, copied)) continue;
      rc = buf_read_all(*b);
    }
    if (rc) {
      drop_safety();
      return rc;
    }
  }

  std::string temp;
  int fd;
  if (in_place) {
    fd = ::open(wpath.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = temp_create(wdir, "$trvsv.", mode & 0600, &temp);
    if (fd >= 0 && temp == wpath) {  // cannot happen with a random name; never write over it
      ::close(fd);
      return MSG_INVALID_ARGUMENT;
    }
  }
  if (fd < 0) {
    rc = errno == ENOENT ? MSG_PATH_NOT_FOUND : host_code(errno, MSG_ERROR_OPENING);
    drop_safety();
    return rc;
  }
  LineNo stripped = 0;
  std::vector<SavedRun> runs;
  std::int64_t z_bytes = 0;
  {
    WriteBuf w;
    w.fd = fd;
    rc = write_lines(buf, opt, w, &stripped, same_name && buf.source >= 0 ? &runs : nullptr);
    // A final Ctrl-Z read with the file goes back unless -Z drops it; +Z
    // adds one to a CR LF text that has none.
    bool add_z = (opt & SAVE_Z) && !(opt & SAVE_B) && buf.newline1 == 13 && buf.newline2 == 10 &&
                 !buf.rec_len;
    if (!rc && ((buf.ctrl_z_end && !(opt & SAVE_DROP_Z)) || add_z)) {
      std::uint8_t z = 26;
      w.put(&z, 1);
      z_bytes = 1;
    }
    if (!rc) {
      w.flush();
      rc = w.err;
    }
  }
  if (!rc && in_place) {
    off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd, end) != 0) rc = host_code(errno, MSG_ERROR_WRITING);
  }
  if (!rc && !in_place) {
    // Owner and group as the old file had them (root may; others only
    // reach here when they are theirs already), then its mode.
    if (exists && ::fchown(fd, st.st_uid, st.st_gid) != 0) { /* kept as made */ }
    if (::fchmod(fd, mode) != 0) { /* the mode is a courtesy */ }
  }
  if (!rc && ::fsync(fd) != 0) rc = host_code(errno, MSG_ERROR_WRITING);
  struct stat nst{};
  bool have_new = !rc && ::fstat(fd, &nst) == 0;
  if (rc && in_place) restore_in_place(fd, copy, st);
  if (::close(fd) != 0 && !rc) rc = host_code(errno, MSG_ERROR_CLOSING);
  if (rc) {
    if (!temp.empty()) ::unlink(temp.c_str());
    drop_safety();
    return rc;
  }
  if (!temp.empty()) {
    if (::rename(temp.c_str(), wpath.c_str()) != 0) {
      rc = host_code(errno, MSG_PATH_NOT_FOUND);
      ::unlink(temp.c_str());
      return rc;
    }
    dir_sync(wdir);
  }
  drop_safety();

  if (same_name) {
    buf.backup_state = 0;
    buf.disk_id = have_new ? file_id_of(nst) : FileId{};
    buf.disk_path = tfull;
    buf.incomplete = 0;
    recovery_image_remove(buf);  // the file itself holds the text now
    // The source is no longer the file under the name: where its bytes
    // are in the new one, for the recovery images of later changes. A
    // last line end left out at the end is not among them.
    buf.saved_runs.clear();
    buf.saved_id = FileId{};
    if (have_new && buf.source >= 0) {
      const std::int64_t text_end = static_cast<std::int64_t>(nst.st_size) - z_bytes;
      for (SavedRun& r : runs) {
        if (r.at + r.len > text_end) r.len = std::max<std::int64_t>(0, text_end - r.at);
        if (r.len > 0) buf.saved_runs.push_back(r);
      }
      std::sort(buf.saved_runs.begin(), buf.saved_runs.end(),
                [](const SavedRun& a, const SavedRun& b) { return a.src < b.src; });
      buf.saved_id = file_id_of(nst);
    }
  }
  if (stripped && (opt & SAVE_S)) strip_buffer(buf, stripped);
  buf.modified = (was_modified && !same_name) ? 1 : 0;
  if (backup_skipped) notice(&buf, MSG_BACKUP_SKIPPED);
  return 0;
}

MsgCode buf_write_text(BufRec& buf, int fd) {
  // The text as a save would write it, but with nothing stripped or
  // changed: a recovery copy holds exactly what the buffer holds.
  std::uint16_t opt = buf.rec_len ? SAVE_B : 0;
  LineNo stripped = 0;
  WriteBuf w;
  w.fd = fd;
  MsgCode rc = write_lines(buf, opt, w, &stripped);
  if (!rc) {
    w.flush();
    rc = w.err;
  }
  return rc;
}
