// Reading a buffer's text in place, block by block.
#include "engine/text_walk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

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

bool window_on() { return g_win.scopes > 0 && g_win.data; }

// An unread extent is looked at in pieces of whole chunks, a quarter of the
// window at most, on a grid of the file's own (so that a piece is the same
// going either way, and after the extent has been cut elsewhere).
FilePos piece_span(const BufRec& buf) {
  const FilePos q = static_cast<FilePos>(g_win.size / 4), step = buf.chunk_step;
  return std::max(step, q / step * step);
}
FilePos piece_floor(const BufRec& buf, FilePos src) {
  const FilePos sent = sentinel_len(buf), q = piece_span(buf);
  return (src + sent) / q * q - sent;
}
// The start of the chunk that holds source offset src.
FilePos chunk_floor(const BufRec& buf, FilePos src) {
  const FilePos sent = sentinel_len(buf), step = buf.chunk_step;
  return (src + sent) / step * step - sent;
}
// The length of the piece of unread descriptor d that begins at byte
// `piece` of it (a chunk is one piece).
std::int32_t piece_length(const BufRec& buf, const BlockDesc& d, std::int32_t piece) {
  if (!desc_is_extent(d)) return d.used;
  const FilePos s = chunk_offset(d.loc), o = s + piece;
  return static_cast<std::int32_t>(std::min<FilePos>(s + d.used, piece_floor(buf, o) + piece_span(buf)) - o);
}
// Where the piece of extent d that ends at byte `end` of it begins.
std::int32_t piece_before(const BufRec& buf, const BlockDesc& d, std::int32_t end) {
  const FilePos s = chunk_offset(d.loc);
  return static_cast<std::int32_t>(std::max<FilePos>(s, piece_floor(buf, s + end - 1)) - s);
}

// Are the stored bytes of an unread chunk of buf the file's bytes as they
// stand, with the lines (or entries) reading would make of them?
bool readable_in_place(const BufRec& buf) {
  const bool lines = buf.divide_mode == DIVIDE_TEXT && !buf.rec_len;
  const bool entries = (buf.divide_mode == DIVIDE_RECORD && buf.rec_len > 0) ||
                       (buf.divide_mode == DIVIDE_RAW && buf.rec_len == 1);
  return (lines || entries) && !buf.detect_newline && buf.source >= 0 && !buf.source_changed;
}

// The bytes of the piece at `piece` of unread descriptor b (a chunk, or an
// extent's piece) from the window, or false when they must be read into
// the cache the usual way. No descriptor is made or changed.
bool in_place(BufRec& buf, BlockNo b, std::int32_t piece, const std::uint8_t** bytes, std::int32_t* len) {
  if (!window_on()) return false;
  const BlockDesc& d = E.desc[b];
  if ((d.state & DESC_IN_MEMORY) || !loc_is_chunk(d.loc)) return false;
  if (b == buf.first_block || !readable_in_place(buf)) return false;
  if (piece < 0 || piece >= d.used || (piece > 0 && !desc_is_extent(d))) return false;
  const FilePos off = chunk_offset(d.loc) + piece;
  const std::int32_t want = piece_length(buf, d, piece);
  if (want <= 0 || static_cast<std::size_t>(want) > g_win.size / 4 || off + want >= buf.source_size) return false;
  if (g_win.checked != &buf) {
    g_win.checked = &buf;
    g_win.unchanged = !source_check(buf);
  }
  if (!g_win.unchanged) return false;
  const bool covered = g_win.fd == buf.source && off >= g_win.off &&
                       off + want <= g_win.off + static_cast<FilePos>(g_win.len);
  if (!covered) {
    // Placed for the way the walk goes: a piece below the window ends it;
    // else the window starts a little before the piece, so that the piece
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

// The same for reads that go from a descriptor to the next (line_piece): a
// long extent's front piece goes apart (still unread) and is served.
bool unread_front(BufRec& buf, BlockNo b, const std::uint8_t** bytes, std::int32_t* len) {
  if (!window_on()) return false;
  if (desc_is_extent(E.desc[b]) && E.desc[b].used > piece_length(buf, E.desc[b], 0)) {
    BlockNo rest;
    const FilePos at = chunk_offset(E.desc[b].loc) + piece_length(buf, E.desc[b], 0);
    if (extent_split(buf, b, at, &rest) != 0) return false;
  }
  return in_place(buf, b, 0, bytes, len);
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

bool owned(const TextWalk& w) {
  return w.buf && w.block >= 0 && w.block < E.desc_count && E.desc[w.block].owner == w.buf;
}

// A walk copied before its extent was cut elsewhere names a piece that now
// lies in a later descriptor: it is put on that one (its position and line
// count stay).
MsgCode walk_resolve(TextWalk& w) {
  if (!owned(w)) return MSG_INVALID_POINT;
  const BlockDesc& d = E.desc[w.block];
  if (w.piece == 0 || (desc_is_extent(d) && w.piece < d.used)) return 0;
  FilePos start = w.block_pos - w.piece;
  BlockNo b = w.block;
  while (b != NO_BLOCK && start + E.desc[b].used <= w.block_pos) {
    start += E.desc[b].used;
    b = E.desc[b].next;
  }
  if (b == NO_BLOCK) return MSG_INVALID_POINT;
  w.block = b;
  w.piece = static_cast<std::int32_t>(w.block_pos - start);
  w.ext_base = -1;
  if (w.piece > 0 && !desc_is_extent(E.desc[b])) return MSG_INVALID_POINT;
  return 0;
}

// The bytes the walk stands on, and whether they were looked at in place.
// An unread chunk that cannot be is read into blocks the usual way (of an
// extent, the chunk at the walk's piece: the extent parts there first).
MsgCode walk_bytes(TextWalk& w, const std::uint8_t** bytes, std::int32_t* len, bool* unread) {
  if (MsgCode rc = walk_resolve(w); rc != 0) return rc;
  BufRec& buf = *w.buf;
  *unread = true;
  if (in_place(buf, w.block, w.piece, bytes, len)) return 0;
  *unread = false;
  if (w.piece > 0) {
    BlockNo rest;
    if (MsgCode rc = extent_split(buf, w.block, chunk_offset(E.desc[w.block].loc) + w.piece, &rest); rc != 0)
      return rc;
    w.block = rest;
    w.piece = 0;
    w.ext_base = w.ends_before;
  }
  TextBlock* t;
  if (MsgCode rc = block_fetch(buf, w.block, &t); rc != 0) return rc;
  *bytes = blk_text(t);
  *len = E.desc[w.block].used;
  return 0;
}

// The lines that end in those bytes.
LineNo walk_ends(const TextWalk& w, const std::uint8_t* p, std::int32_t n, bool unread) {
  const BufRec& buf = *w.buf;
  if (unread) return unread_lines(buf, p, static_cast<std::size_t>(n), chunk_offset(E.desc[w.block].loc) + w.piece);
  TextBlock* t = E.desc[w.block].mem;
  return ends_in(buf, t, blk_count(t));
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

// Where every entry is a line (records, raw entries): the lines after
// (dir 1) or before (dir -1) c's, entry by entry, those of unread chunks
// cut out of the window's bytes as reading would divide them.
MsgCode entries_walk(LineCursor& c, const LineVisit& visit, int dir, bool* found, LineCursor* out) {
  BufRec& buf = *c.buf;
  TextWalk w;
  if (MsgCode rc = text_walk_start(w, c); rc != 0) return rc;
  std::int32_t from = -c.index + dir;  // the first entry of the walk's block to visit
  std::vector<std::int32_t> lens;
  for (bool first = true;; first = false) {
    const std::uint8_t* p;
    std::int32_t n;
    bool unread = false;
    if (MsgCode rc = walk_bytes(w, &p, &n, &unread); rc != 0) return rc;
    if (unread) {
      unread_entries(buf, p, static_cast<std::size_t>(n), chunk_offset(E.desc[w.block].loc) + w.piece, &lens);
    } else {
      TextBlock* t = E.desc[w.block].mem;
      lens.resize(static_cast<std::size_t>(blk_count(t)));
      for (std::size_t k = 0; k < lens.size(); k++) lens[k] = blk_len(t, static_cast<std::int32_t>(k));
    }
    const std::int32_t count = static_cast<std::int32_t>(lens.size());
    if (!first) from = dir > 0 ? 0 : count - 1;
    // Where entry `from` begins.
    std::int32_t o = 0;
    for (std::int32_t k = 0; k < std::min(from, count); k++) o += lens[static_cast<std::size_t>(k)];
    for (std::int32_t k = from; k >= 0 && k < count; k += dir) {
      const std::int32_t l = lens[static_cast<std::size_t>(k)];
      const LineNo line = w.ends_before + k;
      if (line < 1) return 0;  // back at the top
      const MsgCode v = visit(line, p + o, l);
      if (v < 0) return v;
      if (v > 0) {
        *found = true;
        if (unread) {
          FilePos at = 0;
          return text_walk_line(w, o, out, &at);
        }
        *out = LineCursor{.block = w.block, .offset = static_cast<BlockOfs>(o), .index = static_cast<EntryIdx>(-k),
                          .block_pos = w.block_pos, .line = line, .buf = &buf};
        return 0;
      }
      if (dir > 0) o += l;
      else if (k > 0) o -= lens[static_cast<std::size_t>(k - 1)];
    }
    bool more = false;
    if (MsgCode rc = text_walk_step(w, dir, &more); rc != 0) return rc;
    if (!more) return 0;
  }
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
  if (!buf.rec_len && buf.divide_mode == DIVIDE_TEXT && !buf.detect_newline) {
    *in_place = true;
    return 0;
  }
  if (buf.rec_len && (buf.divide_mode == DIVIDE_RECORD || buf.divide_mode == DIVIDE_RAW))
    return entries_walk(c, visit, dir, found, out);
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
  w.piece = 0;
  w.ext_base = -1;
  return 0;
}

MsgCode text_walk_bytes(TextWalk& w, const std::uint8_t** bytes, std::int32_t* len) {
  bool unread = false;
  return walk_bytes(w, bytes, len, &unread);
}

MsgCode text_walk_step(TextWalk& w, int dir, bool* more) {
  *more = false;
  if (MsgCode rc = walk_resolve(w); rc != 0) return rc;
  BufRec& buf = *w.buf;
  if (dir > 0) {
    const std::uint8_t* p;
    std::int32_t n;
    bool unread = false;
    if (MsgCode rc = walk_bytes(w, &p, &n, &unread); rc != 0) return rc;
    const LineNo ends = walk_ends(w, p, n, unread);
    BlockDesc& d = E.desc[w.block];
    if (unread && desc_is_extent(d)) {
      if (w.piece + n < d.used) {
        // On to the extent's next piece.
        w.piece += n;
        w.block_pos += n;
        w.ends_before += ends;
        *more = true;
        return 0;
      }
      // All of it looked at: its line count is known now.
      if (d.ext_lines < 0 && w.ext_base >= 0) d.ext_lines = w.ends_before + ends - w.ext_base;
    }
    if (d.next == NO_BLOCK) return 0;
    w.ends_before += ends;
    w.block_pos += n;
    w.block = d.next;
    w.piece = 0;
    w.ext_base = w.ends_before;
    *more = true;
    return 0;
  }
  // Back: the piece before the walk's in its extent, or the descriptor
  // before (of an extent, its last piece).
  BlockNo p = w.block;
  std::int32_t np = 0;
  LineNo base = w.ext_base;
  if (w.piece > 0) {
    np = piece_before(buf, E.desc[p], w.piece);
  } else {
    p = E.desc[w.block].prev;
    if (p == NO_BLOCK) return 0;
    if (desc_is_extent(E.desc[p]) && window_on()) {
      np = piece_before(buf, E.desc[p], E.desc[p].used);
      base = E.desc[p].ext_lines >= 0 ? w.ends_before - E.desc[p].ext_lines : -1;
    }
  }
  const std::uint8_t* bytes;
  std::int32_t len;
  if (in_place(buf, p, np, &bytes, &len)) {
    w.block = p;
    w.piece = np;
    w.ext_base = base;
    w.ends_before -= walk_ends(w, bytes, len, true);
    w.block_pos -= len;
    *more = true;
    return 0;
  }
  if (desc_is_extent(E.desc[p])) {
    // Not to be looked at in place: the extent's chunk just before the
    // walk's place goes apart and is read.
    const BlockDesc& d = E.desc[p];
    const FilePos end = chunk_offset(d.loc) + (p == w.block ? w.piece : d.used);
    if (MsgCode rc = extent_cut(buf, p, end - 1, -1, &p, nullptr); rc != 0) return rc;
  }
  if (!(E.desc[p].state & DESC_IN_MEMORY)) {
    // A chunk may divide into several blocks: the walk goes on with the
    // last of them (there is always a descriptor after it: the walk's).
    const BlockNo after = E.desc[p].next;
    TextBlock* t;
    if (MsgCode rc = block_fetch(buf, p, &t); rc != 0) return rc;
    if (after != NO_BLOCK) p = E.desc[after].prev;
  }
  TextBlock* t;
  if (MsgCode rc = block_fetch(buf, p, &t); rc != 0) return rc;
  w.ends_before -= ends_in(buf, t, blk_count(t));
  w.block_pos -= E.desc[p].used;
  w.block = p;
  w.piece = 0;
  w.ext_base = -1;
  *more = true;
  return 0;
}

MsgCode text_walk_to(TextWalk& w, FilePos at) {
  for (;;) {
    const std::uint8_t* p;
    std::int32_t n;
    if (MsgCode rc = text_walk_bytes(w, &p, &n); rc != 0) return rc;
    int dir = 0;
    if (at < w.block_pos) dir = -1;
    else if (at >= w.block_pos + n) dir = 1;
    else return 0;
    bool more = false;
    if (MsgCode rc = text_walk_step(w, dir, &more); rc != 0) return rc;
    if (!more) return MSG_STRING_NOT_FOUND;
  }
}

MsgCode text_walk_line(TextWalk& walk, std::int32_t off, LineCursor* out, FilePos* line_pos) {
  if (MsgCode rc = walk_resolve(walk); rc != 0) return rc;
  BufRec& buf = *walk.buf;
  // The walk itself stays where it is (a cut leaves its place valid).
  TextWalk w = walk;
  if (desc_is_extent(E.desc[w.block])) {
    // Looked at in place: the chunk that holds the byte goes apart (its
    // line count before it carried over), and the walk stands on it.
    const FilePos s = chunk_offset(E.desc[w.block].loc), from = s + w.piece;
    const FilePos cs = std::max(chunk_floor(buf, from + off), s);
    const std::int32_t front = static_cast<std::int32_t>(cs - from);
    LineNo lines = 0;
    if (front > 0) {
      const std::uint8_t* p;
      std::int32_t n;
      if (!in_place(buf, w.block, w.piece, &p, &n) || n < front) return MSG_ERROR_READING;
      lines = unread_lines(buf, p, static_cast<std::size_t>(front), from);
    }
    const LineNo before = w.ext_base >= 0 ? w.ends_before - w.ext_base + lines : -1;
    BlockNo cb;
    if (MsgCode rc = extent_cut(buf, w.block, from + off, before, &cb, nullptr); rc != 0) return rc;
    w.block = cb;
    w.block_pos += front;
    w.ends_before += lines;
    w.piece = 0;
    w.ext_base = -1;
    off -= front;
  }
  TextBlock* t;
  if (MsgCode rc = block_fetch(buf, w.block, &t); rc != 0) return rc;
  // Bytes served unread and then divided may now lie in the blocks after
  // this one (the rest of its chunk, or the rest of its extent).
  while (off >= E.desc[w.block].used && E.desc[w.block].next != NO_BLOCK) {
    w.ends_before += ends_in(buf, t, blk_count(t));
    off -= E.desc[w.block].used;
    w.block_pos += E.desc[w.block].used;
    w.block = E.desc[w.block].next;
    if (MsgCode rc = block_fetch(buf, w.block, &t); rc != 0) return rc;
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
  BlockNo sb = w.block;
  FilePos spos = w.block_pos;
  if (ends == 0) {
    // The line may begin in an earlier block: back to the entry after the
    // nearest line end.
    FilePos pos = w.block_pos;
    for (BlockNo b = E.desc[w.block].prev; b != NO_BLOCK; b = E.desc[b].prev) {
      if (desc_is_extent(E.desc[b])) {
        // Back into an extent: its last chunk.
        const BlockDesc& d = E.desc[b];
        if (MsgCode rc = extent_cut(buf, b, chunk_offset(d.loc) + d.used - 1, -1, &b, nullptr); rc != 0)
          return rc;
      }
      TextBlock* pt;
      if (!(E.desc[b].state & DESC_IN_MEMORY)) {
        // A chunk read now may divide into several blocks: the last of
        // them comes before the one looked w.
        const BlockNo after = E.desc[b].next;
        if (MsgCode rc = block_fetch(buf, b, &pt); rc != 0) return rc;
        b = E.desc[after].prev;
      }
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
  out->line = w.ends_before + ends;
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
    if (!unread_front(buf, b, &p, &len)) {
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
