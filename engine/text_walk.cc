// Reading a buffer's text in place, block by block.
#include "engine/text_walk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/host.h"
#include "engine/internal.h"

using namespace engine_detail;

namespace {

// Chunks still in the file are looked at straight from a window of the
// file while a read-ahead lives: a scan that finds nothing in them never
// divides them into lines or takes cache blocks for them. Only chunks whose
// text is the file's bytes as they stand are served so: text mode, not the
// first chunk (the sentinel) nor the last (a missing line end is added
// there), no Ctrl-Z in them when one ends the text, the file unchanged.
// The window holds several chunks; kept small enough that reading into it
// stays in the processor's cache.
std::size_t window_size() { return std::max<std::size_t>(128 * 1024, 8 * static_cast<std::size_t>(E.g.alloc)); }

struct Window {
  int scopes = 0;
  std::uint32_t batch = 0;      // a new read-ahead starts a batch
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  int fd = -1;
  FilePos off = 0;
  std::size_t len = 0;
  const BufRec* checked = nullptr;  // the buffer whose file was looked at this batch
  bool unchanged = false;
};
Window g_win;

// The bytes of unread chunk b of buf from the window, or false when the
// chunk must be read into the cache the usual way.
bool unread_bytes(BufRec& buf, BlockNo b, const std::uint8_t** bytes, std::int32_t* len) {
  if (g_win.scopes == 0 || !g_win.data) return false;
  if (desc_is_extent(E.desc[b]) && static_cast<std::size_t>(E.desc[b].used) > g_win.size / 4) {
    // A long unread extent is looked at a window's quarter at a time: its
    // front goes apart (still unread), the rest stays one extent.
    BlockNo rest;
    const FilePos at = chunk_offset(E.desc[b].loc) + static_cast<FilePos>(g_win.size / 4);
    if (extent_split(buf, b, at, &rest) != 0) return false;
  }
  const BlockDesc& d = E.desc[b];
  if ((d.state & DESC_IN_MEMORY) || !loc_is_chunk(d.loc)) return false;
  if (b == buf.first_block || buf.rec_len || buf.divide_mode != 0 || buf.detect_newline || buf.source < 0 ||
      buf.source_changed)
    return false;
  const FilePos off = chunk_offset(d.loc);
  const std::int32_t want = d.used;
  if (want <= 0 || static_cast<std::size_t>(want) > g_win.size / 4 || off + want >= buf.source_size) return false;
  if (g_win.checked != &buf) {
    g_win.checked = &buf;
    g_win.unchanged = !source_check(buf);
  }
  if (!g_win.unchanged) return false;
  const bool covered = g_win.fd == buf.source && off >= g_win.off &&
                       off + want <= g_win.off + static_cast<FilePos>(g_win.len);
  if (!covered) {
    // Placed for the way the walk goes: a chunk below the window ends it;
    // else the window starts a little before the chunk, so that the chunk
    // before it (still looked at while the walk moves on) stays in it.
    FilePos start = std::max<FilePos>(0, off - static_cast<FilePos>(g_win.size / 4));
    if (g_win.fd == buf.source && off < g_win.off) start = std::max<FilePos>(0, off + want - static_cast<FilePos>(g_win.size));
    g_win.fd = -1;
    std::size_t got = 0;
    if (host_pread_some(buf.source, g_win.data, g_win.size, start, &got) != 0) return false;
    g_win.fd = buf.source;
    g_win.off = start;
    g_win.len = got;
    if (off + want > g_win.off + static_cast<FilePos>(g_win.len)) return false;
  }
  const std::uint8_t* p = g_win.data + (off - g_win.off);
  if (buf.stop_at_ctrl_z && std::memchr(p, 26, static_cast<std::size_t>(want))) return false;
  *bytes = p;
  *len = want;
  return true;
}

bool ends_line(const BufRec& buf, TextBlock* t, std::int32_t k, std::int32_t off) {
  if (buf.rec_len) return true;
  const std::int32_t l = blk_len(t, k);
  return l > 0 && blk_text(t)[off + l - 1] == buf.newline2;
}

// The entries among the first `upto` of block t that end a line.
std::int32_t ends_in(const BufRec& buf, TextBlock* t, std::int32_t upto) {
  if (buf.rec_len) return upto;
  const std::uint8_t* tx = blk_text(t);
  const std::uint8_t nl = buf.newline2;
  std::int32_t n = 0, off = 0;
  for (std::int32_t k = 0; k < upto; k++) {
    const std::int32_t l = blk_len(t, k);
    off += l;
    n += (l > 0 && tx[off - 1] == nl);
  }
  return n;
}

// The line ends in block b.
MsgCode block_ends(BufRec& buf, BlockNo b, std::int32_t* n) {
  const std::uint8_t* p;
  std::int32_t len;
  if (unread_bytes(buf, b, &p, &len)) {
    *n = static_cast<std::int32_t>(count_byte(p, static_cast<std::size_t>(len), buf.newline2));
    return 0;
  }
  TextBlock* t;
  if (MsgCode rc = block_fetch(buf, b, &t); rc != 0) return rc;
  *n = ends_in(buf, t, blk_count(t));
  return 0;
}

bool owned(const TextWalk& w) {
  return w.buf && w.block >= 0 && w.block < E.desc_count && E.desc[w.block].owner == w.buf;
}

// Back along the walk to the block that holds buffer position `at`.
MsgCode walk_to_pos(TextWalk& w, FilePos at) {
  while (at < w.block_pos) {
    bool more = false;
    if (MsgCode rc = text_walk_step(w, -1, &more); rc != 0) return rc;
    if (!more) return MSG_INVALID_POINT;
  }
  return 0;
}

// What a walk over the lines after (dir 1) or before (dir -1) c does first:
// checks c and numbers its line. Where lines are not told apart by a
// line-end byte (records, raw entries, an end still to be found) it visits
// them one at a time itself; otherwise *in_place says the caller walks the
// bytes.
MsgCode lines_walk_begin(LineCursor& c, const LineVisit& visit, int dir, bool* found, LineCursor* out,
                         bool* in_place) {
  *found = false;
  *in_place = false;
  if (!cursor_in_chain(c))
    return MSG_INVALID_POINT;
  const BufRec& buf = *c.buf;
  if (c.line < 0)
    if (MsgCode rc = line_number(c); rc != 0) return rc;
  if (!buf.rec_len && buf.divide_mode == 0 && !buf.detect_newline) {
    *in_place = true;
    return 0;
  }
  LineCursor n = c;
  while (dir > 0 || n.line > 1) {
    if ((dir > 0 ? line_next(n) : line_prev(n)) != 0) return 0;
    const std::uint8_t* p;
    std::int32_t l;
    if (MsgCode rc = line_get_raw(n, &p, &l); rc != 0) return rc;
    const MsgCode v = visit(n.line, p, l);
    if (v < 0) return v;
    if (v > 0) {
      *found = true;
      *out = n;
      return 0;
    }
  }
  return 0;
}

}  // namespace

MsgCode text_walk_start(TextWalk& w, LineCursor& c) {
  if (!cursor_in_chain(c))
    return MSG_INVALID_POINT;
  if (c.line < 0)
    if (MsgCode rc = line_number(c); rc != 0) return rc;
  TextBlock* t;
  if (MsgCode rc = block_fetch(*c.buf, c.block, &t); rc != 0) return rc;
  const std::int32_t k = -c.index;
  if (k < 0 || k > blk_count(t)) return MSG_INVALID_POINT;
  w.buf = c.buf;
  w.block = c.block;
  w.block_pos = c.block_pos;
  w.ends_before = c.line - ends_in(*c.buf, t, k);
  return 0;
}

MsgCode text_walk_bytes(TextWalk& w, const std::uint8_t** bytes, std::int32_t* len) {
  if (!owned(w)) return MSG_INVALID_POINT;
  if (unread_bytes(*w.buf, w.block, bytes, len)) return 0;
  TextBlock* t;
  if (MsgCode rc = block_fetch(*w.buf, w.block, &t); rc != 0) return rc;
  *bytes = blk_text(t);
  *len = E.desc[w.block].used;
  return 0;
}

MsgCode text_walk_step(TextWalk& w, int dir, bool* more) {
  *more = false;
  if (!owned(w)) return MSG_INVALID_POINT;
  if (dir > 0) {
    std::int32_t ends = 0;
    if (MsgCode rc = block_ends(*w.buf, w.block, &ends); rc != 0) return rc;
    const BlockDesc& d = E.desc[w.block];
    if (d.next == NO_BLOCK) return 0;
    w.ends_before += ends;
    w.block_pos += d.used;
    w.block = d.next;
  } else {
    BlockNo p = E.desc[w.block].prev;
    if (p == NO_BLOCK) return 0;
    if (desc_is_extent(E.desc[p]) && static_cast<std::size_t>(E.desc[p].used) > g_win.size / 4 &&
        g_win.scopes > 0) {
      // Backwards into a long extent: its end goes apart.
      const BlockDesc& d = E.desc[p];
      const FilePos at = chunk_offset(d.loc) + d.used - static_cast<FilePos>(g_win.size / 4);
      if (MsgCode rc = extent_split(*w.buf, p, at, &p); rc != 0) return rc;
    } else if (desc_is_extent(E.desc[p])) {
      // A short extent the window serves whole stays one; else its last
      // chunk goes apart.
      const std::uint8_t* bytes;
      std::int32_t len;
      if (!unread_bytes(*w.buf, p, &bytes, &len)) {
        const BlockDesc& d = E.desc[p];
        if (MsgCode rc = extent_cut(*w.buf, p, chunk_offset(d.loc) + d.used - 1, -1, &p, nullptr); rc != 0)
          return rc;
      }
    }
    if (!(E.desc[p].state & DESC_IN_MEMORY)) {
      // A chunk that must be read may divide into several blocks: the
      // walk goes on with the last of them.
      const std::uint8_t* bytes;
      std::int32_t len;
      if (!unread_bytes(*w.buf, p, &bytes, &len)) {
        TextBlock* t;
        if (MsgCode rc = block_fetch(*w.buf, p, &t); rc != 0) return rc;
        p = E.desc[w.block].prev;
      }
    }
    std::int32_t ends = 0;
    if (MsgCode rc = block_ends(*w.buf, p, &ends); rc != 0) return rc;
    w.ends_before -= ends;
    w.block_pos -= E.desc[p].used;
    w.block = p;
  }
  *more = true;
  return 0;
}

MsgCode text_walk_line(TextWalk& w, std::int32_t off, LineCursor* out, FilePos* line_pos) {
  if (!owned(w)) return MSG_INVALID_POINT;
  BufRec& buf = *w.buf;
  TextBlock* t;
  if (MsgCode rc = block_fetch(buf, w.block, &t); rc != 0) return rc;
  // Bytes served unread and then divided may now lie in the blocks after
  // this one (the rest of its chunk, or the rest of its extent).
  TextWalk at = w;
  while (off >= E.desc[at.block].used && E.desc[at.block].next != NO_BLOCK) {
    at.ends_before += ends_in(buf, t, blk_count(t));
    off -= E.desc[at.block].used;
    at.block_pos += E.desc[at.block].used;
    at.block = E.desc[at.block].next;
    if (MsgCode rc = block_fetch(buf, at.block, &t); rc != 0) return rc;
  }
  const std::int32_t n = blk_count(t);
  std::int32_t k = 0, o = 0, ends = 0, start_k = 0, start_off = 0;
  for (; k < n; k++) {
    const std::int32_t l = blk_len(t, k);
    if (off < o + l) break;
    if (ends_line(buf, t, k, o)) {
      ends++;
      start_k = k + 1;
      start_off = o + l;
    }
    o += l;
  }
  if (k >= n) return MSG_INVALID_POINT;
  BlockNo sb = at.block;
  FilePos spos = at.block_pos;
  if (ends == 0) {
    // The line may begin in an earlier block: back to the entry after the
    // nearest line end.
    FilePos pos = at.block_pos;
    for (BlockNo b = E.desc[at.block].prev; b != NO_BLOCK; b = E.desc[b].prev) {
      if (desc_is_extent(E.desc[b])) {
        // Back into an extent: its last chunk.
        const BlockDesc& d = E.desc[b];
        if (MsgCode rc = extent_cut(buf, b, chunk_offset(d.loc) + d.used - 1, -1, &b, nullptr); rc != 0)
          return rc;
      }
      TextBlock* pt;
      if (MsgCode rc = block_fetch(buf, b, &pt); rc != 0) return rc;
      pos -= E.desc[b].used;
      const std::int32_t pn = blk_count(pt);
      if (pn == 0) continue;
      std::int32_t j = pn - 1, jo = E.desc[b].used - blk_len(pt, j);
      bool found = false;
      for (; j >= 0; j--) {
        if (ends_line(buf, pt, j, jo)) {
          found = true;
          break;
        }
        if (j > 0) jo -= blk_len(pt, j - 1);
      }
      if (found) {
        if (j + 1 < pn) {
          sb = b;
          spos = pos;
          start_k = j + 1;
          start_off = jo + blk_len(pt, j);
        }
        break;
      }
      sb = b;
      spos = pos;
      start_k = 0;
      start_off = 0;
    }
  }
  out->buf = &buf;
  out->block = sb;
  out->offset = static_cast<BlockOfs>(start_off);
  out->index = static_cast<EntryIdx>(-start_k);
  out->block_pos = spos;
  out->line = at.ends_before + ends;
  *line_pos = spos + start_off;
  return 0;
}

MsgCode text_walk_lines(LineCursor& c, const LineVisit& visit, bool* found, LineCursor* out) {
  bool in_place = false;
  if (MsgCode rc = lines_walk_begin(c, visit, 1, found, out, &in_place); rc != 0 || !in_place) return rc;
  BufRec& buf = *c.buf;
  FilePos pos = c.block_pos + c.offset;  // the first byte of the next line
  {
    const std::uint8_t* p;
    std::int32_t l;
    if (MsgCode rc = line_get_raw(c, &p, &l); rc != 0) return rc;
    pos += l;
  }
  LineNo line = c.line + 1;
  TextWalk w;
  if (MsgCode rc = text_walk_start(w, c); rc != 0) return rc;
  const std::uint8_t nl = buf.newline2;
  std::string carry;  // the front of a line begun in earlier blocks
  FilePos carry_pos = -1;
  // The line whose last piece begins at byte i of the walk's block.
  auto stop_at = [&](std::int32_t i) -> MsgCode {
    FilePos at = 0;
    if (MsgCode rc = text_walk_line(w, i, out, &at); rc != 0) return rc;
    *found = true;
    return 0;
  };
  for (;;) {
    const std::uint8_t* p;
    std::int32_t n;
    if (MsgCode rc = text_walk_bytes(w, &p, &n); rc != 0) return rc;
    if (pos < w.block_pos + n) {
      std::int32_t i = static_cast<std::int32_t>(std::max<FilePos>(0, pos - w.block_pos));
      while (i < n) {
        const void* q = std::memchr(p + i, nl, static_cast<std::size_t>(n - i));
        if (!q) break;
        const std::int32_t e = static_cast<std::int32_t>(static_cast<const std::uint8_t*>(q) - p) + 1;
        MsgCode v;
        if (carry.empty()) {
          v = visit(line, p + i, e - i);
        } else {
          carry.append(reinterpret_cast<const char*>(p) + i, static_cast<std::size_t>(e - i));
          v = visit(line, reinterpret_cast<const std::uint8_t*>(carry.data()), static_cast<std::int32_t>(carry.size()));
        }
        if (v < 0) return v;
        if (v > 0) return stop_at(i);
        carry.clear();
        carry_pos = -1;
        ++line;
        i = e;
      }
      if (i < n) {
        if (carry.empty()) carry_pos = w.block_pos + i;
        carry.append(reinterpret_cast<const char*>(p) + i, static_cast<std::size_t>(n - i));
      }
      pos = w.block_pos + n;
    }
    bool more = false;
    if (MsgCode rc = text_walk_step(w, 1, &more); rc != 0) return rc;
    if (!more) break;
  }
  if (!carry.empty()) {
    // A last line without a line end.
    const MsgCode v =
        visit(line, reinterpret_cast<const std::uint8_t*>(carry.data()), static_cast<std::int32_t>(carry.size()));
    if (v < 0) return v;
    if (v > 0) {
      if (MsgCode rc = walk_to_pos(w, carry_pos); rc != 0) return rc;
      return stop_at(static_cast<std::int32_t>(carry_pos - w.block_pos));
    }
  }
  return 0;
}

MsgCode text_walk_lines_back(LineCursor& c, const LineVisit& visit, bool* found, LineCursor* out) {
  bool in_place = false;
  if (MsgCode rc = lines_walk_begin(c, visit, -1, found, out, &in_place); rc != 0 || !in_place) return rc;
  BufRec& buf = *c.buf;
  LineNo line = c.line - 1;
  if (line < 1) return 0;
  const FilePos right = c.block_pos + c.offset;  // just after the end of the line before c's
  TextWalk w;
  if (MsgCode rc = text_walk_start(w, c); rc != 0) return rc;
  if (MsgCode rc = walk_to_pos(w, right - 1); rc != 0) return rc;
  const std::uint8_t nl = buf.newline2;
  // The later part of the line being gathered (its end included), when it
  // began in a block before the one being looked at.
  std::string acc;
  bool first = true;
  for (;;) {
    const std::uint8_t* p;
    std::int32_t n;
    if (MsgCode rc = text_walk_bytes(w, &p, &n); rc != 0) return rc;
    std::int32_t lim = first ? static_cast<std::int32_t>(std::min<FilePos>(n, right - w.block_pos)) : n;
    first = false;
    while (lim > 0) {
      // Every line ends with a line-end byte: the one before the line
      // that ends at lim - 1 (or that acc continues) is where it starts.
      const std::int32_t span = acc.empty() ? lim - 1 : lim;
      const void* q = span > 0 ? memrchr(p, nl, static_cast<std::size_t>(span)) : nullptr;
      if (!q) {
        acc.insert(0, reinterpret_cast<const char*>(p), static_cast<std::size_t>(lim));
        break;
      }
      const std::int32_t s = static_cast<std::int32_t>(static_cast<const std::uint8_t*>(q) - p) + 1;
      MsgCode v;
      if (acc.empty()) {
        v = visit(line, p + s, lim - s);
      } else {
        acc.insert(0, reinterpret_cast<const char*>(p) + s, static_cast<std::size_t>(lim - s));
        v = visit(line, reinterpret_cast<const std::uint8_t*>(acc.data()), static_cast<std::int32_t>(acc.size()));
      }
      if (v < 0) return v;
      if (v > 0) {
        FilePos at = 0;
        if (MsgCode rc = text_walk_line(w, s, out, &at); rc != 0) return rc;
        *found = true;
        return 0;
      }
      acc.clear();
      lim = s;
      if (--line < 1) return 0;
    }
    bool more = false;
    if (MsgCode rc = text_walk_step(w, -1, &more); rc != 0) return rc;
    if (!more) return 0;
  }
}

TextReadAhead::TextReadAhead() : scope_(std::make_unique<ReadAheadScope>()) {
  if (g_win.scopes++ == 0) {
    const std::size_t want = window_size();
    if (g_win.size < want) {
      host_free(g_win.data);
      g_win.data = static_cast<std::uint8_t*>(host_alloc(want));
      g_win.size = g_win.data ? want : 0;
    }
    g_win.fd = -1;
    g_win.checked = nullptr;
  }
}

TextReadAhead::~TextReadAhead() {
  if (--g_win.scopes == 0) {
    g_win.fd = -1;
    g_win.checked = nullptr;
  }
}

MsgCode line_piece(LineCursor& c, std::int64_t from, std::int32_t count, LinePlace* place,
                   std::string* out, bool* ended) {
  *ended = false;
  if (!cursor_in_chain(c))
    return MSG_INVALID_POINT;
  BufRec& buf = *c.buf;
  if (from < 0) from = 0;
  if (count < 0) count = 0;
  if (buf.rec_len) {
    // A record is one entry: short, read whole.
    const std::uint8_t* t;
    std::int32_t len;
    if (MsgCode rc = line_get(c, &t, &len); rc != 0) return rc;
    if (from < len) out->append(reinterpret_cast<const char*>(t) + from,
                                static_cast<std::size_t>(std::min<std::int64_t>(count, len - from)));
    *ended = from + count >= len;
    return 0;
  }
  const FilePos line_pos = c.block_pos + c.offset;
  BlockNo b = c.block;
  FilePos bpos = c.block_pos;
  if (place && place->buf == &buf && place->stamp == buf.change_count && place->line_pos == line_pos &&
      place->at <= from && place->block >= 0 && place->block < E.desc_count &&
      E.desc[place->block].owner == &buf) {
    b = place->block;
    bpos = place->block_pos;
  }
  // Bytes are taken up to two past the piece, so that a CR LF end just
  // after it is told from text.
  const FilePos want_from = line_pos + from, want_to = want_from + count + 2;
  std::string got;
  bool nl_found = false;
  FilePos got_from = want_from;
  BlockNo at_b = b;  // the block that holds byte `from` (or the last one read)
  FilePos at_bpos = bpos;
  bool buffer_end = false;
  const std::uint8_t nl = buf.newline2;
  for (;;) {
    const std::uint8_t* p;
    std::int32_t len;
    if (!unread_bytes(buf, b, &p, &len)) {
      TextBlock* t;
      if (MsgCode rc = block_fetch(buf, b, &t); rc != 0) return rc;
      p = blk_text(t);
      len = E.desc[b].used;
    }
    if (bpos <= want_from || at_b == NO_BLOCK) {
      at_b = b;
      at_bpos = bpos;
    }
    // The line's bytes in this block from where they are wanted (the line
    // end looked for from the line's start or where reading began).
    const FilePos lo = std::max(bpos, line_pos);
    const FilePos end = bpos + len;
    if (lo < end) {
      const std::int32_t s = static_cast<std::int32_t>(lo - bpos);
      const void* q = std::memchr(p + s, nl, static_cast<std::size_t>(len - s));
      const FilePos stop = q ? bpos + (static_cast<const std::uint8_t*>(q) - p) : end;  // the line end's byte or the block's end
      const FilePos a = std::max(lo, want_from - 2), z = std::min(stop, want_to);
      if (a < z) {
        if (got.empty()) got_from = a;
        got.append(reinterpret_cast<const char*>(p) + (a - bpos), static_cast<std::size_t>(z - a));
      }
      if (q) {
        nl_found = true;
        break;
      }
      if (end >= want_to) break;
    }
    const BlockNo next = E.desc[b].next;
    if (next == NO_BLOCK) {
      buffer_end = true;
      break;
    }
    bpos += E.desc[b].used;
    b = next;
  }
  if (place) {
    place->buf = &buf;
    place->stamp = buf.change_count;
    place->line_pos = line_pos;
    place->at = at_bpos <= line_pos ? 0 : at_bpos - line_pos;
    place->block = at_b;
    place->block_pos = at_bpos;
  }
  // got holds the bytes from got_from (at most 2 before the piece) up to
  // the line's end byte or two past the piece.
  std::int64_t text_end = -1;  // the text's end as a buffer position, when seen
  if (nl_found) {
    text_end = got_from + static_cast<std::int64_t>(got.size());
    const std::size_t n = got.size();
    if (n >= 1) {
      const std::uint8_t prev = static_cast<std::uint8_t>(got[n - 1]);
      if ((nl == 10 && prev == 13) || (buf.newline1 != nl && prev == buf.newline1)) text_end--;
    }
  } else if (buffer_end) {
    text_end = got.empty() ? want_from : got_from + static_cast<std::int64_t>(got.size());
  }
  FilePos piece_end = want_from + count;
  if (text_end >= 0 && text_end <= piece_end) {
    piece_end = std::max<FilePos>(text_end, want_from);
    *ended = true;
  }
  if (piece_end > want_from) {
    const std::size_t skip = static_cast<std::size_t>(want_from - got_from);
    if (skip < got.size())
      out->append(got, skip, static_cast<std::size_t>(std::min<FilePos>(piece_end - want_from, static_cast<FilePos>(got.size() - skip))));
  }
  return 0;
}
