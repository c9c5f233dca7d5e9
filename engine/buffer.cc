// Line storage: the descriptor table, buffers, the line cursor and the
// line operations.
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "engine/files.h"
#include "engine/host.h"
#include "engine/internal.h"
#include "engine/recovery_image.h"
#include "engine/text_walk.h"
#include "engine/undo.h"
#include "lib/report/report.h"
#include "lib/text/text.h"

namespace engine_detail {

EngineState E;

// Cursors the engine itself holds across changes (lines_copy's source).
static LineCursor* tracked[8];
static int tracked_count = 0;

struct Track {
  explicit Track(LineCursor* c) { tracked[tracked_count++] = c; }
  ~Track() { tracked_count--; }
};

static void changed(BufRec& buf, const LineCursor& c, std::int16_t n, std::int32_t d,
                    BlockNo split, std::int16_t lines) {
  buf.change_count++;
  // A changed block is in use, whoever read it.
  if (c.block >= 0 && c.block < E.desc_count && (E.desc[c.block].state & DESC_IN_MEMORY) &&
      E.desc[c.block].mem)
    block_warm(E.desc[c.block].mem);
  for (int i = 0; i < tracked_count; i++)
    if (tracked[i]->buf == &buf) line_cursor_fix(*tracked[i], c, n, d, split, lines);
  if (E.fix_fn) E.fix_fn(buf, c, n, d, split, lines, E.fix_ctx);
}

void notice_global(MsgCode code) {
  if (E.notice_fn) {
    E.notice_fn(code, E.notice_ctx);
  } else {
    report_error(code);
  }
}

void notice(BufRec* buf, MsgCode code) {
  if (buf && code == MSG_LINES_TRUNCATED) {
    buf->any_truncated = 1;
    if (buf->trunc_reported) return;
    buf->trunc_reported = 1;
  }
  notice_global(code);
}

// ---- descriptors ----

static MsgCode desc_grow() {
  if (E.desc_count >= DESC_MAX) return MSG_NOT_ENOUGH_MEMORY;
  std::int64_t grow = E.desc_count / 2 > DESC_GROW ? E.desc_count / 2 : DESC_GROW;
  std::int64_t n64 = static_cast<std::int64_t>(E.desc_count) + grow;
  std::int32_t n = static_cast<std::int32_t>(n64 > DESC_MAX ? DESC_MAX : n64);
  auto* t = static_cast<BlockDesc*>(mem_alloc_with_release(sizeof(BlockDesc) * n));
  if (!t) return MSG_NOT_ENOUGH_MEMORY;
  if (E.desc) std::memcpy(t, E.desc, sizeof(BlockDesc) * E.desc_count);
  for (std::int32_t i = n - 1; i >= E.desc_count; i--) {
    std::memset(&t[i], 0, sizeof(BlockDesc));
    t[i].next = E.free_desc;
    t[i].loc = LOC_NONE;
    E.free_desc = static_cast<BlockNo>(i);
  }
  host_free(E.desc);
  E.desc = t;
  E.desc_count = n;
  return 0;
}

MsgCode desc_reserve(std::int32_t free_needed) {
  std::int32_t have = 0;
  for (BlockNo b = E.free_desc; b != NO_BLOCK && have < free_needed; b = E.desc[b].next) have++;
  if (have >= free_needed) return 0;
  std::int64_t want = static_cast<std::int64_t>(E.desc_count) + (free_needed - have);
  std::int64_t half = E.desc_count + E.desc_count / 2;
  if (want < half) want = half;
  want = (want + DESC_GROW - 1) / DESC_GROW * DESC_GROW;
  if (want > DESC_MAX) want = DESC_MAX;
  if (want - E.desc_count < free_needed - have) return MSG_NOT_ENOUGH_MEMORY;
  auto* t = static_cast<BlockDesc*>(mem_alloc_with_release(sizeof(BlockDesc) * want));
  if (!t) return MSG_NOT_ENOUGH_MEMORY;
  if (E.desc) std::memcpy(t, E.desc, sizeof(BlockDesc) * E.desc_count);
  for (std::int64_t i = want - 1; i >= E.desc_count; i--) {
    std::memset(&t[i], 0, sizeof(BlockDesc));
    t[i].next = E.free_desc;
    t[i].loc = LOC_NONE;
    E.free_desc = static_cast<BlockNo>(i);
  }
  host_free(E.desc);
  E.desc = t;
  E.desc_count = static_cast<std::int32_t>(want);
  return 0;
}

MsgCode desc_take(BlockNo* out) {
  if (E.free_desc == NO_BLOCK) {
    MsgCode rc = desc_grow();
    if (rc) return rc;
  }
  BlockNo b = E.free_desc;
  E.free_desc = E.desc[b].next;
  std::memset(&E.desc[b], 0, sizeof(BlockDesc));
  E.desc[b].next = E.desc[b].prev = NO_BLOCK;
  E.desc[b].sec_loc = -1;
  E.desc[b].loc = LOC_NONE;
  *out = b;
  return 0;
}

void desc_free(BlockNo b) {
  BlockDesc& d = E.desc[b];
  if (d.state & DESC_IN_MEMORY) {
    if (d.mem) {
      if (d.mem->copy >= 0) spill_free_slot(d.mem->copy);
      ring_remove(d.mem);
      block_release(d.mem);
    }
  } else if (d.loc >= 0) {
    spill_free_slot(d.loc);
  }
  std::memset(&d, 0, sizeof d);
  d.loc = LOC_NONE;
  d.next = E.free_desc;
  d.prev = NO_BLOCK;
  E.free_desc = b;
}

void desc_set_count(BlockNo b) {
  BlockDesc& d = E.desc[b];
  TextBlock* t = d.mem;
  const BufRec* buf = d.owner;
  std::int32_t cnt = blk_count(t), n = 0;
  // Every entry is a line in record mode and after a raw load, also in
  // the chunks read while that load still runs.
  if (!buf || buf->rec_len || buf->divide_mode == DIVIDE_RAW) {
    n = cnt;
  } else {
    // The lines that end in the block.
    const std::uint8_t* tx = blk_text(t);
    std::int32_t off = 0;
    for (std::int32_t k = 0; k < cnt; k++) {
      std::int32_t l = blk_len(t, k);
      off += l;
      if (l > 0 && tx[off - 1] == buf->newline2) n++;
    }
  }
  if (n < 0) n = 0;
  if (n >= DESC_UNDIVIDED) n = DESC_UNDIVIDED - 1;
  d.state = static_cast<std::uint16_t>((d.state & DESC_IN_MEMORY) | (n & DESC_COUNT_MASK));
}

void block_unlink_free(BufRec& buf, BlockNo b) {
  BlockDesc& d = E.desc[b];
  BlockNo p = d.prev, n = d.next;
  if (p != NO_BLOCK) E.desc[p].next = n; else buf.first_block = n;
  if (n != NO_BLOCK) E.desc[n].prev = p;
  desc_free(b);
}

static inline std::int32_t payload() { return E.g.payload; }
// The longest piece of a line put into one entry.
constexpr std::int32_t ENTRY_PIECE = 254;

// Offset of entry k in a block (sum of the lengths before it).
static std::int32_t entry_offset(TextBlock* t, std::int32_t k) {
  std::int32_t off = 0;
  for (std::int32_t i = 0; i < k; i++) off += blk_len(t, i);
  return off;
}

static MsgCode fetch(BufRec& buf, BlockNo b, TextBlock** t) { return block_fetch(buf, b, t); }

// Line count of block b, dividing an unread chunk first. With `keep`
// false the caller only counts: a chunk read for that alone goes straight
// back to its file (it is clean and its chunk is its copy), so that
// counting the lines of a large file neither fills memory nor pushes the
// blocks in use out of the ring; its line count stays in the descriptor.
static MsgCode block_lines(BufRec& buf, BlockNo b, LineNo* n, bool keep = true) {
  if (desc_is_extent(E.desc[b])) return extent_lines(buf, b, n);
  if ((E.desc[b].state & DESC_COUNT_MASK) == DESC_UNDIVIDED) {
    TextBlock* t;
    MsgCode rc = fetch(buf, b, &t);
    if (rc) return rc;
    BlockDesc& d = E.desc[b];
    if (!keep && (d.state & DESC_IN_MEMORY) && d.mem == t && !t->changed && !t->pinned &&
        loc_is_chunk(t->copy)) {
      ring_remove(t);
      d.loc = t->copy;
      d.state &= static_cast<std::uint16_t>(~DESC_IN_MEMORY);
      d.mem = nullptr;
      block_release(t);
    }
  }
  *n = E.desc[b].state & DESC_COUNT_MASK;
  return 0;
}

// Does block b's first entry continue the previous block's last line? The
// second part of a split line is always the first entry of the block right
// after it; when that block holds nothing (a source that shrank under the
// buffer) the line simply has no second part.

// ---- entries and lines ----
//
// A line is the run of entries up to the first entry that ends with the
// line-end byte (newline2); an entry without it goes on in the next entry,
// in the same block or the next one. In record mode every entry is a line.
// A cursor always names the first entry of its line.

// Does entry k, at byte offset off, of block t end a line?
static inline bool entry_ends_line(const BufRec& buf, TextBlock* t, std::int32_t k,
                                   std::int32_t off) {
  if (buf.rec_len) return true;
  std::int32_t l = blk_len(t, k);
  return l > 0 && blk_text(t)[off + l - 1] == buf.newline2;
}

// One entry's place: block, entry index k (0, 1, 2, ...), offset, block start.
struct EPos {
  BlockNo b = NO_BLOCK;
  std::int32_t k = 0;
  std::int32_t off = 0;
  FilePos bpos = 0;
};

static EPos epos_of(const LineCursor& c) { return {c.block, -c.index, c.offset, c.block_pos}; }

static void epos_put(LineCursor& c, const EPos& p) {
  c.block = p.b;
  c.index = static_cast<EntryIdx>(-p.k);
  c.offset = static_cast<BlockOfs>(p.off);
  c.block_pos = p.bpos;
}

// The first entry at or after block b (b's first entry at byte position pos).
static MsgCode first_entry_from(BufRec& buf, BlockNo b, FilePos pos, EPos& p, bool* found) {
  *found = false;
  for (; b != NO_BLOCK; b = E.desc[b].next) {
    TextBlock* t;
    MsgCode rc = fetch(buf, b, &t);
    if (rc) return rc;
    if (blk_count(t) > 0) {
      p = {b, 0, 0, pos};
      *found = true;
      return 0;
    }
    pos += E.desc[b].used;
  }
  return 0;
}

// The entry after p; *found false at the end of the buffer.
static MsgCode epos_next(BufRec& buf, EPos& p, bool* found) {
  TextBlock* t;
  MsgCode rc = fetch(buf, p.b, &t);
  if (rc) return rc;
  if (p.k + 1 < blk_count(t)) {
    p.off += blk_len(t, p.k);
    p.k++;
    *found = true;
    return 0;
  }
  EPos q;
  rc = first_entry_from(buf, E.desc[p.b].next, p.bpos + E.desc[p.b].used, q, found);
  if (rc == 0 && *found) p = q;
  return rc;
}

// The entry before p; *found false at the first entry (the sentinel).
static MsgCode epos_prev(BufRec& buf, EPos& p, bool* found) {
  *found = false;
  TextBlock* t;
  MsgCode rc;
  if (p.k > 0) {
    rc = fetch(buf, p.b, &t);
    if (rc) return rc;
    p.k--;
    p.off -= blk_len(t, p.k);
    *found = true;
    return 0;
  }
  FilePos pos = p.bpos;
  for (BlockNo b = E.desc[p.b].prev; b != NO_BLOCK; b = E.desc[b].prev) {
    if (desc_is_extent(E.desc[b])) {
      // Going back into an extent: its last chunk is needed.
      const BlockDesc& d = E.desc[b];
      rc = extent_cut(buf, b, chunk_offset(d.loc) + d.used - 1, -1, &b, nullptr);
      if (rc) return rc;
    }
    pos -= E.desc[b].used;
    rc = fetch(buf, b, &t);
    if (rc) return rc;
    std::int32_t n = blk_count(t);
    if (n > 0) {
      p = {b, n - 1, E.desc[b].used - blk_len(t, n - 1), pos};
      *found = true;
      return 0;
    }
  }
  return 0;
}

static MsgCode epos_ends(BufRec& buf, const EPos& p, bool* ends, std::int32_t* len) {
  TextBlock* t;
  MsgCode rc = fetch(buf, p.b, &t);
  if (rc) return rc;
  if (p.k >= blk_count(t)) return MSG_INVALID_POINT;
  *len = blk_len(t, p.k);
  *ends = entry_ends_line(buf, t, p.k, p.off);
  return 0;
}

// From any entry to the first entry of its line.
static MsgCode epos_line_start(BufRec& buf, EPos& p) {
  if (!buf.rec_len && buf.divide_mode != DIVIDE_RAW) {
    // Text mode: the last line end before p, looked for in p's block, then
    // back over whole blocks and unread extents in which no line ends (by
    // their counts), so a line of gigabytes costs its descriptors.
    TextBlock* t;
    MsgCode rc = fetch(buf, p.b, &t);
    if (rc) return rc;
    std::int32_t last = -1, after = 0, off = 0;
    for (std::int32_t k = 0; k < p.k; k++) {
      off += blk_len(t, k);
      if (entry_ends_line(buf, t, k, off - blk_len(t, k))) {
        last = k;
        after = off;
      }
    }
    if (last >= 0) {
      p = {p.b, last + 1, after, p.bpos};
      return 0;
    }
    BlockNo b = p.b;
    FilePos bpos = p.bpos;
    for (;;) {
      const BlockNo pb = E.desc[b].prev;
      if (pb == NO_BLOCK) break;
      const FilePos pbpos = bpos - E.desc[pb].used;
      LineNo n = 0;
      if (desc_is_extent(E.desc[pb])) {
        rc = extent_lines(buf, pb, &n);
        if (rc) return rc;
        if (n > 0) {
          // Only the chunk with its last line end is cut out; what follows
          // that chunk stays unread and has none.
          bool found = false;
          rc = extent_find_line(buf, pb, n - 1, &found);
          if (rc) return rc;
          if (E.desc[b].prev == pb && desc_is_extent(E.desc[pb])) return MSG_INVALID_POINT;
          continue;
        }
        b = pb;
        bpos = pbpos;
        continue;
      }
      rc = block_lines(buf, pb, &n, false);
      if (rc) return rc;
      if (n == 0) {
        b = pb;
        bpos = pbpos;
        continue;
      }
      rc = fetch(buf, pb, &t);
      if (rc) return rc;
      const std::int32_t cnt = blk_count(t);
      last = -1;
      off = 0;
      for (std::int32_t k = 0; k < cnt; k++) {
        off += blk_len(t, k);
        if (entry_ends_line(buf, t, k, off - blk_len(t, k))) {
          last = k;
          after = off;
        }
      }
      if (last >= 0 && last + 1 < cnt) {
        p = {pb, last + 1, after, pbpos};
        return 0;
      }
      if (last >= 0) break;  // it ends with a line end: the line starts in the block after it
      // A count that says otherwise (never): on by entries.
      b = pb;
      bpos = pbpos;
    }
    bool found = false;
    EPos q;
    rc = first_entry_from(buf, b, bpos, q, &found);
    if (rc) return rc;
    if (found) p = q;
    return 0;
  }
  for (;;) {
    EPos q = p;
    bool found = false;
    MsgCode rc = epos_prev(buf, q, &found);
    if (rc) return rc;
    if (!found) return 0;
    bool ends;
    std::int32_t l;
    rc = epos_ends(buf, q, &ends, &l);
    if (rc) return rc;
    if (ends) return 0;
    p = q;
  }
}

// From the first entry of a line to its last entry (the one with the end).
// *more false when the line runs to the end of the buffer without an end.
static MsgCode epos_line_end(BufRec& buf, EPos& p) {
  for (;;) {
    bool ends;
    std::int32_t l;
    MsgCode rc = epos_ends(buf, p, &ends, &l);
    if (rc) return rc;
    if (ends) return 0;
    EPos q = p;
    bool found = false;
    rc = epos_next(buf, q, &found);
    if (rc) return rc;
    if (!found) return 0;
    p = q;
  }
}

// Checks that a cursor names an entry of its block.
static MsgCode cursor_block(LineCursor& c, TextBlock** t) {
  if (!cursor_in_chain(c))
    return MSG_INVALID_POINT;
  MsgCode rc = fetch(*c.buf, c.block, t);
  if (rc) return rc;
  std::int32_t k = -c.index;
  if (k < 0 || k >= blk_count(*t)) return MSG_INVALID_POINT;
  return 0;
}

// A cursor left at an index past its block's end (its entry was removed)
// goes to the entry that now follows (the rest of its line, or the next
// line), or to the start of the last line when none follows.
static void cursor_settle(LineCursor& r) {
  if (!r.buf || r.block < 0) return;
  TextBlock* t;
  if (fetch(*r.buf, r.block, &t)) return;
  std::int32_t k = -r.index;
  if (k < blk_count(t)) return;
  bool found = false;
  EPos n;
  if (first_entry_from(*r.buf, E.desc[r.block].next, r.block_pos + E.desc[r.block].used, n,
                       &found) == 0 &&
      found) {
    epos_put(r, n);
    return;
  }
  // Nothing follows: the last entry of the buffer, then its line's start.
  EPos p{r.block, blk_count(t), E.desc[r.block].used, r.block_pos};
  if (epos_prev(*r.buf, p, &found) == 0 && found && epos_line_start(*r.buf, p) == 0) {
    epos_put(r, p);
    r.line = r.line > 0 ? r.line - 1 : -1;
  }
}

static void empty_text(BufRec& buf, TextBlock* t) {
  std::int32_t sent = sentinel_len(buf);
  std::uint8_t* p = blk_text(t);
  std::int32_t nl = buf.rec_len ? 0 : (buf.newline1 == buf.newline2 ? 1 : 2);
  std::memset(p, buf.rec_len ? 0 : buf.newline2, sent);
  if (nl == 2) {
    p[sent] = buf.newline1;
    p[sent + 1] = buf.newline2;
  } else if (nl == 1) {
    p[sent] = buf.newline2;
  }
  blk_len(t, 0) = static_cast<std::uint8_t>(sent);
  blk_len(t, 1) = static_cast<std::uint8_t>(nl);
  blk_set_count(t, 2);
  blk_split(t) = 0;
}

}  // namespace engine_detail

using namespace engine_detail;

// ---- start-up ----

BlockGeometry block_geometry_for(std::int32_t m, bool ems) {
  static const std::int32_t plain[3] = {4096, 8192, 16384};
  static const std::int32_t ems_sizes[3] = {5046, 7592, 15184};
  const std::int32_t* cand = ems ? ems_sizes : plain;
  BlockGeometry best{};
  std::int64_t best_cost = 0;
  for (int i = 0; i < 3; i++) {
    std::int32_t s = cand[i];
    std::int32_t l = s + s / 40 + s / 20 + 18;
    if (l % 2 == 0) l++;
    // The cost counts the descriptors the setting asks for; the table that
    // is allocated holds 2..900 of them.
    std::int64_t want = static_cast<std::int64_t>(m) * 1048576 / s;
    std::int64_t d = want < 2 ? 2 : want > 900 ? 900 : want;
    std::int64_t cost = 3LL * l + 16 * (want < 2 ? 2 : want);
    if (i == 0 || cost < best_cost) {
      best = {s, l, l - 18, l - 15, static_cast<std::int32_t>(d)};
      best_cost = cost;
    } else {
      break;
    }
  }
  return best;
}

const BlockGeometry& engine_geometry() { return E.g; }

MsgCode engine_init(std::int32_t mem_kb, std::int32_t sec_kb, const PStr* spill_dir,
                    std::int32_t size_setting) {
  if (E.inited) return 0;
  E.g = block_geometry_for(size_setting, false);
  E.desc = nullptr;
  E.desc_count = 0;
  E.free_desc = NO_BLOCK;
  // The table starts with D entries; growth adds 400 at a time.
  auto* t = static_cast<BlockDesc*>(host_alloc(sizeof(BlockDesc) * E.g.descriptors));
  if (!t) return MSG_NOT_ENOUGH_MEMORY;
  for (std::int32_t i = E.g.descriptors - 1; i >= 0; i--) {
    std::memset(&t[i], 0, sizeof(BlockDesc));
    t[i].loc = LOC_NONE;
    t[i].next = E.free_desc;
    E.free_desc = static_cast<BlockNo>(i);
  }
  E.desc = t;
  E.desc_count = E.g.descriptors;
  // Host default: a quarter of physical memory, at most what the table
  // can address.
  long pages = sysconf(_SC_PHYS_PAGES), psize = sysconf(_SC_PAGESIZE);
  std::int64_t phys = (pages > 0 && psize > 0) ? static_cast<std::int64_t>(pages) * psize
                                                : (1LL << 30);
  std::int64_t def = phys / 4 / E.g.alloc;
  if (def > DESC_MAX) def = DESC_MAX;
  if (def < 3) def = 3;
  E.default_blocks = static_cast<std::int32_t>(def);
  E.cap_blocks = -1;
  if (long long kb = 0; torve::text::env_number("TORVE_CACHE_KB", &kb) && kb >= 0) {
    std::int64_t blocks = static_cast<std::int64_t>(kb) * 1024 / E.g.alloc + 1;
    if (blocks < 3) blocks = 3;
    if (blocks > DESC_MAX) blocks = DESC_MAX;
    E.cap_blocks = static_cast<std::int32_t>(blocks);
  }
  E.spill_room = -1;
  if (long long kb = 0; torve::text::env_number("TORVE_SPILL_KB", &kb) && kb >= 0 && kb < (1LL << 50))
    E.spill_room = kb * 1024;
  E.inited = true;
  static bool exit_hook = false;
  if (!exit_hook) {
    // The spill file goes at every exit, also one that skips shutdown.
    std::atexit(spill_close);
    exit_hook = true;
  }
  E.limit_blocks = -1;
  MsgCode rc = cache_set_limits(mem_kb, sec_kb);
  if (rc) E.limit_blocks = -1;
  spill_set_dir(spill_dir);
  // Three blocks at once, on the reserve list.
  for (int i = 0; i < 3; i++) {
    TextBlock* b = static_cast<TextBlock*>(host_alloc(sizeof(TextBlock) + E.g.image));
    if (!b) {
      engine_shutdown();
      return MSG_NOT_ENOUGH_MEMORY;
    }
    E.reserve[E.reserve_count++] = b;
    E.obtained++;
  }
  return 0;
}

void engine_shutdown() {
  while (E.buffers) buf_release(*E.buffers);
  cache_reset();
  host_free(E.desc);
  E.desc = nullptr;
  E.desc_count = 0;
  E.free_desc = NO_BLOCK;
  E.inited = false;
  E.stats = CacheStats{};
}

void engine_set_fix_positions(FixPositionsFn fn, void* ctx) {
  E.fix_fn = fn;
  E.fix_ctx = ctx;
}

void engine_set_notice(NoticeFn fn, void* ctx) {
  E.notice_fn = fn;
  E.notice_ctx = ctx;
}

// ---- buffers ----

static void buf_defaults(BufRec& buf) {
  for (int i = 0; i < TAB_STOP_COUNT; i++) buf.tabs[i] = static_cast<std::uint8_t>(1 + 8 * i);
}

// A buffer's text given up or made anew gets a change count no earlier
// text of any record had, so that what was kept about a text by its
// record and count (a place in a line, a line's columns) is never taken
// for the new one.
static std::uint32_t g_count_high = 0;
static void renew_change_count(BufRec& buf) {
  g_count_high = std::max(g_count_high, buf.change_count) + 1;
  buf.change_count = g_count_high;
}

// Frees the buffer's chain and closes its handles; the record stays registered.
static void buf_free_chain(BufRec& buf) {
  renew_change_count(buf);
  BlockNo b = buf.first_block;
  while (b != NO_BLOCK) {
    BlockNo n = E.desc[b].next;
    desc_free(b);
    b = n;
  }
  buf.first_block = NO_BLOCK;
  if (buf.source >= 0) ::close(buf.source);
  buf.source = -1;
  if (buf.kept_handle >= 0) ::close(buf.kept_handle);
  buf.kept_handle = -1;
  buf.source_name[0] = 0;
  buf.source_path.clear();
  buf.saved_runs.clear();
  buf.saved_id = FileId{};
}

namespace engine_detail {
// Makes the buffer's text the empty text (sentinel and one empty line).
MsgCode buf_make_empty(BufRec& buf) {
  renew_change_count(buf);
  BlockNo b;
  TextBlock* t;
  MsgCode rc = block_new(buf, &b, &t);
  if (rc) return rc;
  empty_text(buf, t);
  std::int32_t used = blk_len(t, 0) + blk_len(t, 1);
  E.desc[b].used = static_cast<std::uint16_t>(used);
  desc_set_count(b);
  buf.first_block = b;
  buf.total_size = used - sentinel_len(buf);
  return 0;
}
void buf_free_blocks(BufRec& buf) { buf_free_chain(buf); }
}  // namespace engine_detail

MsgCode buf_init(BufRec& buf) {
  if (!E.inited) return MSG_NOT_ENOUGH_MEMORY;
  for (BufRec* p = E.buffers; p; p = p->next_loaded)
    if (p == &buf) return MSG_INVALID_ARGUMENT;
  buf = BufRec{};
  buf_defaults(buf);
  MsgCode rc = buf_make_empty(buf);
  if (rc) return rc;
  buf.in_use = 1;
  buf.next_loaded = E.buffers;
  E.buffers = &buf;
  return 0;
}

MsgCode buf_set_empty_line_end(BufRec& buf, std::uint8_t nl1, std::uint8_t nl2) {
  const FilePos empty_line = buf.newline1 == buf.newline2 ? 1 : 2;
  if (!buf.in_use || buf.rec_len || buf.source >= 0 || buf.total_size != empty_line ||
      buf.first_block == NO_BLOCK || E.desc[buf.first_block].next != NO_BLOCK)
    return MSG_INVALID_ARGUMENT;
  buf_free_chain(buf);
  buf.newline1 = nl1;
  buf.newline2 = nl2;
  return buf_make_empty(buf);
}

MsgCode buf_release(BufRec& buf) {
  BufRec** pp = &E.buffers;
  while (*pp && *pp != &buf) pp = &(*pp)->next_loaded;
  if (!*pp) {  // not a buffer of this engine (never initialised, or released)
    buf.in_use = 0;
    return 0;
  }
  *pp = buf.next_loaded;
  recovery_image_remove(buf);
  undo_reset(buf);
  buf_free_chain(buf);
  buf.next_loaded = nullptr;
  buf.undo = UndoState{};
  buf.in_use = 0;
  return 0;
}


// ---- the line cursor ----

void line_top(LineCursor& c, BufRec& buf) {
  c.buf = &buf;
  c.block = buf.first_block;
  c.offset = 0;
  c.index = 0;
  c.block_pos = -sentinel_len(buf);
  c.line = 0;
}

MsgCode line_first(LineCursor& c, BufRec& buf) {
  line_top(c, buf);
  MsgCode rc = line_next(c);
  return rc == MSG_BOTTOM_OF_FILE ? 0 : rc;
}

static MsgCode line_end_pos(LineCursor& c, FilePos* out);
static MsgCode find_block(LineCursor& c, FilePos pos, BlockNo* out, FilePos* bpos);

MsgCode line_next(LineCursor& c) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  BufRec& buf = *c.buf;
  std::int32_t k = -c.index;
  if (k + 1 < blk_count(t) && entry_ends_line(buf, t, k, c.offset)) {
    c.offset = static_cast<BlockOfs>(c.offset + blk_len(t, k));
    c.index--;
    if (c.line >= 0) c.line++;
    return 0;
  }
  const bool top = c.block == buf.first_block && c.index == 0;  // line 0, the sentinel
  if (!top && !buf.rec_len && buf.divide_mode != DIVIDE_RAW) {
    // A line that runs on past its block: where it ends is found by whole
    // blocks, and the next line is the entry that starts there.
    FilePos end = 0;
    rc = line_end_pos(c, &end);
    if (rc) return rc;
    if (end >= buf.total_size) return MSG_BOTTOM_OF_FILE;
    BlockNo b;
    FilePos bp;
    rc = find_block(c, end, &b, &bp);
    if (rc) return rc;
    rc = fetch(buf, b, &t);
    if (rc) return rc;
    while (end - bp >= E.desc[b].used && E.desc[b].next != NO_BLOCK) {
      bp += E.desc[b].used;
      b = E.desc[b].next;
      rc = fetch(buf, b, &t);
      if (rc) return rc;
    }
    std::int32_t rel = static_cast<std::int32_t>(end - bp), off = 0, n = blk_count(t), j = 0;
    for (; j < n && off < rel; j++) off += blk_len(t, j);
    if (j >= n || off != rel) return MSG_INVALID_POINT;
    epos_put(c, EPos{b, j, off, bp});
    if (c.line >= 0) c.line++;
    return 0;
  }
  EPos p = epos_of(c);
  rc = epos_line_end(buf, p);
  if (rc) return rc;
  bool found = false;
  rc = epos_next(buf, p, &found);
  if (rc) return rc;
  if (!found) return MSG_BOTTOM_OF_FILE;
  epos_put(c, p);
  if (c.line >= 0) c.line++;
  return 0;
}

MsgCode line_prev(LineCursor& c) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  EPos p = epos_of(c);
  bool found = false;
  rc = epos_prev(*c.buf, p, &found);
  if (rc) return rc;
  if (!found) return MSG_TOP_OF_FILE;
  rc = epos_line_start(*c.buf, p);
  if (rc) return rc;
  epos_put(c, p);
  if (c.line > 0) c.line--;
  else c.line = -1;
  return 0;
}

// The entry index and offset of the j-th entry (from 0) of block t that
// ends a line.
static bool nth_line_end(const BufRec& buf, TextBlock* t, std::int32_t j, std::int32_t* k,
                         std::int32_t* off) {
  std::int32_t n = blk_count(t), o = 0;
  for (std::int32_t i = 0; i < n; i++) {
    if (entry_ends_line(buf, t, i, o) && j-- == 0) {
      *k = i;
      *off = o;
      return true;
    }
    o += blk_len(t, i);
  }
  return false;
}

MsgCode line_goto(LineCursor& c, LineNo target) {
  BufRec& buf = *c.buf;
  if (target <= 0) {
    line_top(c, buf);
    return 0;
  }
  EngineStep step;
  ReadAheadScope ahead;
  // Line n starts after the n-th line end (line 0's end is the first).
  LineNo want = target - 1, cum = 0;
  FilePos pos = -sentinel_len(buf);
  for (BlockNo b = buf.first_block; b != NO_BLOCK; b = E.desc[b].next) {
    if (read_stop(POLL_BLOCK)) return MSG_BREAK_PRESSED;
    if (desc_is_extent(E.desc[b])) {
      // Counted without blocks; only the chunk that holds the line is cut
      // out, and then looked at as any block is.
      bool found = false;
      MsgCode rc = extent_find_line(buf, b, want - cum, &found);
      if (rc) return rc;
      if (desc_is_extent(E.desc[b])) {
        cum += E.desc[b].ext_lines;
        pos += E.desc[b].used;
        continue;
      }
    }
    LineNo n;
    MsgCode rc = block_lines(buf, b, &n, false);
    if (rc) return rc;
    if (want < cum + n) {
      TextBlock* t;
      rc = fetch(buf, b, &t);
      if (rc) return rc;
      EPos p{b, 0, 0, pos};
      if (!nth_line_end(buf, t, static_cast<std::int32_t>(want - cum), &p.k, &p.off)) return MSG_INVALID_POINT;
      bool found = false;
      rc = epos_next(buf, p, &found);
      if (rc) return rc;
      if (!found) {
        // That end is the buffer's last entry: line target - 1 is the last.
        rc = line_goto(c, target - 1);
        return rc ? rc : MSG_BOTTOM_OF_FILE;
      }
      epos_put(c, p);
      c.line = target;
      return 0;
    }
    cum += n;
    pos += E.desc[b].used;
  }
  // Fewer lines: the last line, with its number.
  LineNo last = cum - 1;
  if (last < 0 || last >= target) return MSG_INVALID_POINT;
  MsgCode rc = line_goto(c, last);
  return rc ? rc : MSG_BOTTOM_OF_FILE;
}

MsgCode line_bottom(LineCursor& c, BufRec& buf) {
  c.buf = &buf;
  MsgCode rc = line_goto(c, INT64_MAX);
  return rc == MSG_BOTTOM_OF_FILE ? 0 : rc;
}

MsgCode line_number(LineCursor& c, bool count_all, LineNo* total) {
  if (!c.buf) return MSG_INVALID_POINT;
  BufRec& buf = *c.buf;
  if (c.line < 0 || count_all) {
    EngineStep step;
    ReadAheadScope ahead;
    LineNo cum = 0;
    bool seen = false;
    for (BlockNo b = buf.first_block; b != NO_BLOCK; b = E.desc[b].next) {
      if (read_stop(POLL_BLOCK)) return MSG_BREAK_PRESSED;
      if (b == c.block && !seen) {
        TextBlock* t;
        MsgCode rc = fetch(buf, b, &t);
        if (rc) return rc;
        std::int32_t k = -c.index, o = 0, ends = 0;
        for (std::int32_t i = 0; i < k && i < blk_count(t); i++) {
          if (entry_ends_line(buf, t, i, o)) ends++;
          o += blk_len(t, i);
        }
        c.line = cum + ends;
        seen = true;
        if (!count_all) return 0;
      }
      LineNo n;
      MsgCode rc = block_lines(buf, b, &n, false);
      if (rc) return rc;
      cum += n;
    }
    if (!seen) return MSG_INVALID_POINT;
    if (total) *total = cum - 1;
  }
  return 0;
}

// ---- getting lines ----

namespace engine_detail {
// The shared line scratch: a line of any length gathered from its entries.
std::vector<std::uint8_t> g_line;
}  // namespace engine_detail

// The bytes of the line's end at the end of p[0, l): LF (with a CR before
// it), the buffer's line-end byte, nothing in record mode.
std::int32_t line_end_len(const BufRec& buf, const std::uint8_t* p, std::int32_t l) {
  if (buf.rec_len || l == 0 || p[l - 1] != buf.newline2) return 0;
  if (l >= 2 && ((buf.newline2 == 10 && p[l - 2] == 13) ||
                 (buf.newline1 != buf.newline2 && p[l - 2] == buf.newline1)))
    return 2;
  return 1;
}

// All the bytes of the line at c, its end included. Points into the block
// for a line of one entry, otherwise into the shared scratch.
static MsgCode line_bytes(LineCursor& c, const std::uint8_t** out, std::int32_t* len) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  BufRec& buf = *c.buf;
  std::int32_t k = -c.index;
  std::int32_t l = blk_len(t, k);
  if (c.offset + l > E.desc[c.block].used) return MSG_INVALID_POINT;
  if (entry_ends_line(buf, t, k, c.offset)) {
    *out = blk_text(t) + c.offset;
    *len = l;
    return 0;
  }
  g_line.clear();
  EPos p = epos_of(c);
  for (;;) {
    rc = fetch(buf, p.b, &t);
    if (rc) return rc;
    l = blk_len(t, p.k);
    if (p.off + l > E.desc[p.b].used) return MSG_INVALID_POINT;
    const std::uint8_t* s = blk_text(t) + p.off;
    g_line.insert(g_line.end(), s, s + l);
    if (entry_ends_line(buf, t, p.k, p.off)) break;
    bool found = false;
    rc = epos_next(buf, p, &found);
    if (rc) return rc;
    if (!found) break;
  }
  if (g_line.size() > 0x7FFFFFF0u) return MSG_NOT_ENOUGH_MEMORY;
  *out = g_line.data();
  *len = static_cast<std::int32_t>(g_line.size());
  return 0;
}

MsgCode line_get(LineCursor& c, const std::uint8_t** text, std::int32_t* len) {
  const std::uint8_t* p;
  std::int32_t l;
  MsgCode rc = line_bytes(c, &p, &l);
  if (rc) return rc;
  *text = p;
  *len = l - line_end_len(*c.buf, p, l);
  return 0;
}

MsgCode line_get_copy(PStr* dst, StrPos cap, LineCursor& c) {
  const std::uint8_t* p;
  std::int32_t l;
  MsgCode rc = line_get(c, &p, &l);
  if (rc) return rc;
  if (l > cap) l = cap;
  std::memmove(dst + 1, p, l);
  dst[0] = static_cast<PStr>(l);
  return 0;
}

MsgCode line_get_raw(LineCursor& c, const std::uint8_t** bytes, std::int32_t* len) {
  return line_bytes(c, bytes, len);
}

// The buffer position just past the end of c's line (the buffer's end when
// it has none): the entries of the cursor's block from the line's first on,
// then whole blocks in which no line ends (by their counts, unread extents
// counted without blocks) up to the one that holds the line's end, so a
// line of gigabytes costs its descriptors, not its entries. Text mode only
// (records and raw loads count every entry as a line).
static MsgCode line_end_pos(LineCursor& c, FilePos* out) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  BufRec& buf = *c.buf;
  if (buf.rec_len || buf.divide_mode == DIVIDE_RAW) {
    // Entry by entry, as the counts mean something else there.
    EPos p = epos_of(c);
    rc = epos_line_end(buf, p);
    if (rc) return rc;
    rc = fetch(buf, p.b, &t);
    if (rc) return rc;
    *out = p.bpos + p.off + blk_len(t, p.k);
    return 0;
  }
  FilePos end_pos = -1;
  BlockNo b = c.block;
  FilePos bpos = c.block_pos;
  std::int32_t k = -c.index, off = c.offset;
  while (b != NO_BLOCK) {
    if (k < 0) {
      LineNo n = 0;
      if (desc_is_extent(E.desc[b])) {
        rc = extent_lines(buf, b, &n);
        if (rc) return rc;
        if (n > 0) {
          bool found = false;
          rc = extent_find_line(buf, b, 0, &found);
          if (rc) return rc;
        }
        if (desc_is_extent(E.desc[b])) {
          // No end in it, or the chunk with the end was cut out after
          // what stays unread.
          bpos += E.desc[b].used;
          b = E.desc[b].next;
          continue;
        }
      }
      rc = block_lines(buf, b, &n, false);
      if (rc) return rc;
      if (n == 0) {
        bpos += E.desc[b].used;
        b = E.desc[b].next;
        continue;
      }
      k = 0;
      off = 0;
    }
    rc = fetch(buf, b, &t);
    if (rc) return rc;
    const std::int32_t cnt = blk_count(t);
    for (; k < cnt; k++) {
      if (entry_ends_line(buf, t, k, off)) {
        end_pos = bpos + off + blk_len(t, k);
        break;
      }
      off += blk_len(t, k);
    }
    if (end_pos >= 0) break;
    bpos += E.desc[b].used;
    b = E.desc[b].next;
    k = -1;
  }
  *out = end_pos < 0 ? buf.total_size : end_pos;
  return 0;
}

MsgCode line_length(LineCursor& c, std::int64_t* len) {
  *len = 0;
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  BufRec& buf = *c.buf;
  if (buf.rec_len) {
    *len = blk_len(t, -c.index);
    return 0;
  }
  const FilePos line_pos = c.block_pos + c.offset;
  FilePos end_pos = -1;
  rc = line_end_pos(c, &end_pos);
  if (rc) return rc;
  std::int64_t n = end_pos - line_pos;
  // Its end: the last two bytes tell.
  std::string tail;
  const FilePos from = end_pos - (n >= 2 ? 2 : n);
  if (n > 0) {
    rc = text_bytes(c, from, static_cast<std::int32_t>(end_pos - from), &tail);
    if (rc) return rc;
  }
  *len = n - line_end_len(buf, reinterpret_cast<const std::uint8_t*>(tail.data()),
                          static_cast<std::int32_t>(tail.size()));
  return 0;
}

// ---- keeping cursors in place ----

void line_cursor_fix(LineCursor& r, const LineCursor& c, std::int16_t n, std::int32_t d,
                     BlockNo split, std::int16_t lines) {
  if (r.buf != c.buf || r.block < 0) return;
  if (split >= 0) {
    if (r.block == c.block && r.index <= c.index) {
      r.block = split;
      r.index = static_cast<EntryIdx>(r.index - c.index);
      r.offset = static_cast<BlockOfs>(r.offset - c.offset);
      r.block_pos += c.offset;
    }
    return;
  }
  FilePos pc = c.block_pos + c.offset, pr = r.block_pos + r.offset;
  bool same = r.block == c.block;
  bool removed = n < 0 && same && r.index == c.index;
  if (lines != 0 && r.line >= 0 && !removed) {
    bool after = n > 0 ? (same ? r.index <= c.index : pr >= pc) : (same ? r.index < c.index : pr > pc);
    if (n == 0) after = same ? r.index < c.index : pr > pc;
    if (after) r.line = c.line >= 0 ? r.line + lines : -1;
  }
  if (!same && r.block_pos > c.block_pos) r.block_pos += d;
  if (!same) return;
  if (removed) {
    r.offset = c.offset;
    cursor_settle(r);
    return;
  }
  bool moves = n > 0 ? r.index <= c.index : n < 0 ? r.index < c.index : r.index < c.index;
  if (moves) {
    r.index = static_cast<EntryIdx>(r.index - n);
    r.offset = static_cast<BlockOfs>(r.offset + d);
  }
}

namespace {


struct Place {
  BlockNo block;
  std::int32_t index;   // entry index k (0, 1, 2, ...)
  std::int32_t offset;
  FilePos block_pos;
};

// Splits block b so that a change at entry p of `grow` text bytes and
// `lens` new length bytes fits; *pl becomes where the change now goes.
MsgCode split_block(BufRec& buf, Place* pl, std::int32_t grow, std::int32_t lens) {
  BlockNo b = pl->block;
  TextBlock* t;
  MsgCode rc = fetch(buf, b, &t);
  if (rc) return rc;
  Pin pin(t);
  std::int32_t cnt = blk_count(t), p = pl->index, A = payload();
  std::int32_t used = E.desc[b].used;
  std::int32_t through_p = pl->offset + (p < cnt ? blk_len(t, p) : 0);
  std::int32_t q;
  if (p >= cnt - 1 || through_p + grow + (p + 1) + lens > A) {
    q = p >= cnt ? cnt - 1 : p;
  } else {
    std::int32_t last = p, text = through_p;
    while (last + 1 < cnt - 1 && text + blk_len(t, last + 1) + (last + 2) + 2 < A / 2) {
      text += blk_len(t, last + 1);
      last++;
    }
    q = last + 1;
  }
  if (q < 1 && b == buf.first_block) q = 1;  // the sentinel stays first
  if (q >= cnt) q = cnt - 1;
  if (q < 0) q = 0;
  BlockNo nb;
  TextBlock* nt;
  rc = block_new(buf, &nb, &nt);
  if (rc) return rc;
  std::int32_t oq = entry_offset(t, q);
  std::int32_t moved = cnt - q;
  std::memcpy(blk_text(nt), blk_text(t) + oq, used - oq);
  std::memcpy(blk_text(nt) + A - moved, blk_text(t) + A - cnt, moved);
  blk_split(nt) = 0;
  blk_split(t) = 0;
  blk_set_count(t, q);
  blk_set_count(nt, moved);
  t->changed = 1;
  BlockDesc& od = E.desc[b];
  BlockDesc& nd = E.desc[nb];
  nd.used = static_cast<std::uint16_t>(used - oq);
  od.used = static_cast<std::uint16_t>(oq);
  nd.next = od.next;
  nd.prev = b;
  if (od.next != NO_BLOCK) E.desc[od.next].prev = nb;
  od.next = nb;
  desc_set_count(b);
  desc_set_count(nb);
  LineCursor at;
  at.buf = &buf;
  at.block = b;
  at.offset = static_cast<BlockOfs>(oq);
  at.index = static_cast<EntryIdx>(-q);
  at.block_pos = pl->block_pos;
  at.line = -1;
  changed(buf, at, 0, 0, nb, 0);
  if (p >= q) {
    pl->block = nb;
    pl->index = p - q;
    pl->offset -= oq;
    pl->block_pos += oq;
  }
  return 0;
}

// Inserts the entry bytes at place pl (in front of entry pl->index).
MsgCode insert_at(BufRec& buf, Place pl, const std::uint8_t* entry, std::int32_t elen,
                  LineCursor& c, LineNo line, std::int16_t lines) {
  TextBlock* t;
  MsgCode rc = fetch(buf, pl.block, &t);
  if (rc) return rc;
  std::int32_t A = payload();
  if (A - E.desc[pl.block].used - blk_count(t) <= elen + 1) {
    rc = split_block(buf, &pl, elen, 1);
    if (rc) return rc;
    rc = fetch(buf, pl.block, &t);
    if (rc) return rc;
  }
  BlockDesc& d = E.desc[pl.block];
  std::int32_t cnt = blk_count(t), p = pl.index, used = d.used;
  std::uint8_t* tx = blk_text(t);
  std::memmove(tx + A - cnt - 1, tx + A - cnt, cnt - p);
  blk_len(t, p) = static_cast<std::uint8_t>(elen);
  std::memmove(tx + pl.offset + elen, tx + pl.offset, used - pl.offset);
  if (elen) std::memcpy(tx + pl.offset, entry, elen);
  blk_set_count(t, cnt + 1);
  d.used = static_cast<std::uint16_t>(used + elen);
  desc_set_count(pl.block);
  t->changed = 1;
  buf.total_size += elen;
  buf.modified = 1;
  c.block = pl.block;
  c.index = static_cast<EntryIdx>(-p);
  c.offset = static_cast<BlockOfs>(pl.offset);
  c.block_pos = pl.block_pos;
  c.line = line;
  changed(buf, c, 1, elen, NO_BLOCK, lines);
  return 0;
}

// Removes entry k of block b (no cursor logic). Frees nothing.
void remove_entry(TextBlock* t, BlockDesc& d, std::int32_t k, std::int32_t off) {
  std::int32_t A = payload(), cnt = blk_count(t), l = blk_len(t, k);
  std::uint8_t* tx = blk_text(t);
  std::memmove(tx + off, tx + off + l, d.used - off - l);
  std::memmove(tx + A - cnt + 1, tx + A - cnt, cnt - 1 - k);
  blk_set_count(t, cnt - 1);
  d.used = static_cast<std::uint16_t>(d.used - l);
  t->changed = 1;
}

}  // namespace

namespace {

// The length of the piece of bytes[from, len) that goes into one entry: at
// most 254 bytes, never ending with the line-end byte before the line's
// own end (that would end the line early). In record mode the rest whole.
std::int32_t piece_len(const BufRec& buf, const std::uint8_t* bytes, std::int32_t from,
                       std::int32_t len) {
  std::int32_t rest = len - from;
  if (buf.rec_len) return rest > LINE_TEXT_MAX ? LINE_TEXT_MAX : rest;
  if (rest <= ENTRY_PIECE) return rest;
  std::int32_t n = ENTRY_PIECE;
  while (n > 1 && bytes[from + n - 1] == buf.newline2) n--;
  if (bytes[from + n - 1] == buf.newline2) n = ENTRY_PIECE;  // a run of line-end bytes
  return n;
}

// Inserts bytes[from, len) as entries in front of place pl; *after becomes
// the place after the last one. The entry that holds the end of a line
// (`ends`, with its number `line`) is reported as a line added.
MsgCode remove_run(BufRec& buf, EPos p, std::int32_t count, LineNo line);

MsgCode insert_pieces(BufRec& buf, Place pl, const std::uint8_t* bytes, std::int32_t from,
                      std::int32_t len, bool ends, LineNo line, Place* after,
                      LineCursor* first) {
  LineCursor at;
  at.buf = &buf;
  bool any = false;
  // The first piece, kept in place while the others go in: when one cannot
  // be had (no room for a block), the pieces already in go again, so that
  // no part of a line is left joined to the line after it.
  LineCursor head;
  std::int32_t pieces = 0;
  Track th(&head);
  do {
    std::int32_t n = piece_len(buf, bytes, from, len);
    bool last = from + n >= len;
    bool line_end = last && ends;
    MsgCode rc = insert_at(buf, pl, bytes + from, n, at, line_end ? line : -1, line_end ? 1 : 0);
    if (rc) {
      if (pieces > 0) remove_run(buf, epos_of(head), pieces, -1);
      return rc;
    }
    if (pieces++ == 0) head = at;
    if (!any && first) {
      *first = at;
      any = true;
    }
    pl = {at.block, -at.index + 1, at.offset + n, at.block_pos};
    from += n;
  } while (from < len);
  if (after) *after = pl;
  // A later piece may have split the first one's block and moved it.
  if (first && pieces > 0) *first = head;
  return 0;
}

// Removes the entry at p, reporting a line removed when `line_end`.
MsgCode remove_at(BufRec& buf, const EPos& p, bool line_end, LineNo line) {
  TextBlock* t;
  MsgCode rc = fetch(buf, p.b, &t);
  if (rc) return rc;
  if (p.k >= blk_count(t)) return MSG_INVALID_POINT;
  std::int32_t l = blk_len(t, p.k);
  remove_entry(t, E.desc[p.b], p.k, p.off);
  desc_set_count(p.b);
  buf.total_size -= l;
  buf.modified = 1;
  LineCursor at;
  at.buf = &buf;
  epos_put(at, p);
  at.line = line_end ? line : -1;
  changed(buf, at, -1, -l, NO_BLOCK, line_end ? -1 : 0);
  rc = fetch(buf, p.b, &t);
  if (rc == 0 && blk_count(t) == 0 && p.b != buf.first_block) block_unlink_free(buf, p.b);
  return 0;
}

// Replaces entry p in place by n bytes (no line added or removed).
MsgCode replace_at(BufRec& buf, EPos& p, const std::uint8_t* bytes, std::int32_t n) {
  TextBlock* t;
  MsgCode rc = fetch(buf, p.b, &t);
  if (rc) return rc;
  std::int32_t old = blk_len(t, p.k), d = n - old;
  Place pl{p.b, p.k, p.off, p.bpos};
  if (d > 0 && payload() - E.desc[p.b].used - blk_count(t) <= d) {
    rc = split_block(buf, &pl, d, 0);
    if (rc) return rc;
    rc = fetch(buf, pl.block, &t);
    if (rc) return rc;
  }
  BlockDesc& dd = E.desc[pl.block];
  std::uint8_t* tx = blk_text(t);
  std::memmove(tx + pl.offset + n, tx + pl.offset + old, dd.used - pl.offset - old);
  if (n > 0) std::memcpy(tx + pl.offset, bytes, n);
  blk_len(t, pl.index) = static_cast<std::uint8_t>(n);
  dd.used = static_cast<std::uint16_t>(dd.used + d);
  desc_set_count(pl.block);
  t->changed = 1;
  buf.total_size += d;
  buf.modified = 1;
  p = {pl.block, pl.index, pl.offset, pl.block_pos};
  LineCursor at;
  at.buf = &buf;
  epos_put(at, p);
  at.line = -1;
  if (d != 0) changed(buf, at, 0, d, NO_BLOCK, 0);
  return 0;
}

// Removes `count` entries from p on (count < 0: up to and with the entry
// that ends the line, reported as the line `line` removed).
MsgCode remove_run(BufRec& buf, EPos p, std::int32_t count, LineNo line) {
  for (std::int32_t n = 0; count < 0 || n < count; n++) {
    bool ends;
    std::int32_t l;
    MsgCode rc = epos_ends(buf, p, &ends, &l);
    if (rc) return rc;
    BlockNo b = p.b;
    TextBlock* x;
    rc = fetch(buf, b, &x);
    if (rc) return rc;
    bool more_here = p.k + 1 < blk_count(x);
    BlockNo nb = E.desc[b].next;
    FilePos next_pos = p.bpos + E.desc[b].used - l;
    bool line_end = count < 0 && ends;
    rc = remove_at(buf, p, line_end, line);
    if (rc) return rc;
    if (line_end) return 0;
    if (!more_here) {
      bool found = false;
      rc = first_entry_from(buf, nb, next_pos, p, &found);
      if (rc) return rc;
      if (!found) return 0;
    }
  }
  return 0;
}

// The place in front of the entry after p (after p's last entry of a line).
Place place_after(BufRec& buf, const EPos& p) {
  TextBlock* t;
  std::int32_t l = fetch(buf, p.b, &t) == 0 ? blk_len(t, p.k) : 0;
  return {p.b, p.k + 1, p.off + l, p.bpos};
}

}  // namespace

std::int32_t line_end_len(const BufRec& buf, const std::uint8_t* p, std::int32_t l);

namespace engine_detail {
MsgCode block_close_line(BufRec& buf, BlockNo b) {
  TextBlock* t;
  MsgCode rc = fetch(buf, b, &t);
  if (rc) return rc;
  std::int32_t n = blk_count(t);
  if (n == 0 || buf.rec_len) return 0;
  std::int32_t off = E.desc[b].used - blk_len(t, n - 1);
  if (entry_ends_line(buf, t, n - 1, off)) return 0;
  FilePos bpos = -sentinel_len(buf);
  for (BlockNo x = buf.first_block; x != NO_BLOCK && x != b; x = E.desc[x].next) bpos += E.desc[x].used;
  std::uint8_t end[2];
  std::int32_t el = 0;
  if (buf.newline1 != buf.newline2) end[el++] = buf.newline1;
  end[el++] = buf.newline2;
  LineCursor at;
  at.buf = &buf;
  return insert_at(buf, {b, n, E.desc[b].used, bpos}, end, el, at, -1, 0);
}
}  // namespace engine_detail

// The line's text and end as they are to be stored: text with the end
// given (end_len bytes), or the buffer's line end when end is null.
static void build_line(const BufRec& buf, const std::uint8_t* text, std::int32_t len,
                       const std::uint8_t* end, std::int32_t end_len,
                       std::vector<std::uint8_t>& out) {
  out.clear();
  if (len < 0) len = 0;
  out.insert(out.end(), text, text + len);
  if (buf.rec_len) return;
  if (end) {
    out.insert(out.end(), end, end + end_len);
  } else {
    if (buf.newline1 != buf.newline2) out.push_back(buf.newline1);
    out.push_back(buf.newline2);
  }
}

static MsgCode delete_entries(LineCursor& c);

// Inserts a line of exactly these bytes (its end included) after the
// cursor's line and moves the cursor onto it.
static MsgCode insert_after(LineCursor& c, const std::uint8_t* bytes, std::int32_t len) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  BufRec& buf = *c.buf;
  if (buf.rec_len && len > LINE_TEXT_MAX) {
    len = LINE_TEXT_MAX;
    notice(&buf, MSG_LINES_TRUNCATED);
  }
  EPos e = epos_of(c);
  rc = epos_line_end(buf, e);
  if (rc) return rc;
  Place pl = place_after(buf, e);
  LineNo line = c.line >= 0 ? c.line + 1 : -1;
  LineCursor first;
  rc = insert_pieces(buf, pl, bytes, 0, len, true, line, nullptr, &first);
  if (rc) return rc;
  // The pieces after the first moved nothing before them.
  c = first;
  c.line = line;
  rc = undo_record_insert(c);
  // An operation that is taken back from its records takes back at once
  // the change whose record could not be stored.
  if (rc && undo_guarded(buf)) delete_entries(c);
  return rc;
}

MsgCode line_insert_bytes(const std::uint8_t* text, std::int32_t len, LineCursor& c) {
  if (!c.buf) return MSG_INVALID_POINT;
  ChangeEntry change;
  if (MsgCode brk = change.check(*c.buf)) return brk;
  std::vector<std::uint8_t> line;
  build_line(*c.buf, text, len, nullptr, 0, line);
  return insert_after(c, line.data(), static_cast<std::int32_t>(line.size()));
}

MsgCode line_insert_raw_before(const std::uint8_t* bytes, std::int32_t len, LineCursor& c) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  ChangeEntry change;
  if (MsgCode brk = change.check(*c.buf)) return brk;
  BufRec& buf = *c.buf;
  if (c.block == buf.first_block && c.index == 0) return MSG_TOP_OF_FILE;
  if (buf.rec_len || len < 1 || line_end_len(buf, bytes, len) == 0) return MSG_INVALID_ARGUMENT;
  std::vector<std::uint8_t> copy(bytes, bytes + len);
  // In front of the line's first entry: the line before it is not walked.
  Place pl{c.block, -c.index, c.offset, c.block_pos};
  const LineNo line = c.line;
  LineCursor first;
  rc = insert_pieces(buf, pl, copy.data(), 0, len, true, line, nullptr, &first);
  if (rc) return rc;
  c = first;
  c.line = line;
  rc = undo_record_insert(c);
  if (rc && undo_guarded(buf)) delete_entries(c);
  return rc;
}

MsgCode line_insert_raw(const std::uint8_t* bytes, std::int32_t len, LineCursor& c) {
  if (!c.buf) return MSG_INVALID_POINT;
  ChangeEntry change;
  if (MsgCode brk = change.check(*c.buf)) return brk;
  BufRec& buf = *c.buf;
  if (!buf.rec_len && line_end_len(buf, bytes, len) == 0) {
    // Bytes without an end get the buffer's, so that they stay one line.
    std::vector<std::uint8_t> line;
    build_line(buf, bytes, len, nullptr, 0, line);
    return insert_after(c, line.data(), static_cast<std::int32_t>(line.size()));
  }
  std::vector<std::uint8_t> copy(bytes, bytes + len);  // bytes may lie in the scratch
  return insert_after(c, copy.data(), len);
}

MsgCode line_insert(const PStr* text, LineCursor& c) {
  return line_insert_bytes(text + 1, text[0], c);
}

MsgCode line_insert_split(const std::uint8_t* text, std::int32_t len, LineCursor& c) {
  if (!c.buf) return MSG_INVALID_POINT;
  ChangeEntry change;
  if (MsgCode brk = change.check(*c.buf)) return brk;
  std::vector<std::uint8_t> fresh(text, text + (len < 0 ? 0 : len));
  const std::uint8_t* p;
  std::int32_t l;
  MsgCode rc = line_bytes(c, &p, &l);
  if (rc) return rc;
  std::int32_t e = line_end_len(*c.buf, p, l);
  std::uint8_t end[2] = {0, 0};
  if (e) std::memcpy(end, p + l - e, e);
  std::vector<std::uint8_t> line;
  build_line(*c.buf, fresh.data(), static_cast<std::int32_t>(fresh.size()), e ? end : nullptr, e, line);
  return insert_after(c, line.data(), static_cast<std::int32_t>(line.size()));
}

// Replaces the run of entries olds (their lengths lens, consecutive, the
// last one ending where the run's bytes end) by the bytes nb: the entries
// at the front and back that stay the same are kept, so a change inside a
// long line touches only the entries around it. The first entry changed is
// replaced in place, so that cursors on it stay on it.
static MsgCode replace_entries(BufRec& buf, const std::vector<EPos>& olds,
                               const std::vector<std::int32_t>& lens, const std::uint8_t* nb,
                               std::int32_t nlen) {
  MsgCode rc;
  auto same = [&](std::size_t i, std::int32_t at) {
    TextBlock* x;
    if (fetch(buf, olds[i].b, &x)) return false;
    return std::memcmp(blk_text(x) + olds[i].off, nb + at, lens[i]) == 0;
  };
  std::int32_t m = static_cast<std::int32_t>(olds.size());
  std::int32_t i = 0, pos = 0;
  while (i < m - 1 && pos + lens[i] <= nlen && same(i, pos)) pos += lens[i++];
  std::int32_t j = m - 1, epos = nlen;
  while ((j > i || (j == i && i > 0)) && epos - lens[j] >= pos && same(j, epos - lens[j])) {
    if (epos - lens[j] > pos && !buf.rec_len && nb[epos - lens[j] - 1] == buf.newline2) break;
    epos -= lens[j--];
  }
  if (j < i && pos == epos) return 0;
  if (j < i) {
    // Only new bytes between kept entries.
    return insert_pieces(buf, place_after(buf, olds[i - 1]), nb, pos, epos, false, -1, nullptr,
                         nullptr);
  }
  // Old entries i..j go; the first is replaced in place.
  EPos at = olds[i];
  std::int32_t first = pos < epos ? piece_len(buf, nb, pos, epos) : 0;
  if (first > 0 && pos + first < epos) {
    // The new pieces after the first go in before anything else changes,
    // after the last old entry that goes: should no room be found for them
    // the line is as it was. (Written after the first piece, a failure left
    // the line without its end, joined to the next one.)
    LineCursor ai;
    ai.buf = &buf;
    epos_put(ai, at);
    ai.line = -1;
    LineCursor rest = ai;
    Track ta(&ai);
    Track tr(&rest);
    rc = insert_pieces(buf, place_after(buf, olds[j]), nb, pos + first, epos, false, -1, nullptr, &rest);
    if (rc) return rc;
    at = epos_of(ai);
    rc = replace_at(buf, at, nb + pos, first);
    if (rc) {
      std::int32_t pieces = 0;
      for (std::int32_t f = pos + first; f < epos; f += piece_len(buf, nb, f, epos)) pieces++;
      remove_run(buf, epos_of(rest), pieces, -1);
      return rc;
    }
    if (j > i) {
      EPos q = at;
      bool found = false;
      rc = epos_next(buf, q, &found);
      if (rc) return rc;
      if (found) rc = remove_run(buf, q, j - i, -1);
      if (rc) return rc;
    }
    return 0;
  }
  if (first == 0 && i == 0 && j == m - 1) {
    // Nothing at all (an empty record): one empty entry.
    rc = replace_at(buf, at, nb, 0);
    if (rc) return rc;
  } else if (first > 0) {
    rc = replace_at(buf, at, nb + pos, first);
    if (rc) return rc;
  }
  if (first > 0 || (i == 0 && j == m - 1)) {
    // The old entries after the one replaced.
    if (j > i) {
      EPos q = at;
      bool found = false;
      rc = epos_next(buf, q, &found);
      if (rc) return rc;
      if (found) rc = remove_run(buf, q, j - i, -1);
      if (rc) return rc;
    }
  } else {
    rc = remove_run(buf, at, j - i + 1, -1);
    if (rc) return rc;
  }
  if (first > 0 && pos + first < epos) {
    rc = insert_pieces(buf, place_after(buf, at), nb, pos + first, epos, false, -1, nullptr,
                       nullptr);
    if (rc) return rc;
  } else if (first == 0 && pos < epos) {
    return MSG_INVALID_POINT;
  }
  return 0;
}

// After a change of its entries: a cursor whose first entry went is on the
// entry that followed it; its line number stays.
static void settle_after_change(LineCursor& c, LineNo line) {
  c.line = line;
  if (c.block >= 0) {
    TextBlock* x;
    if (fetch(*c.buf, c.block, &x) == 0 && -c.index >= blk_count(x)) cursor_settle(c);
  }
  c.line = line;
}

// Replaces the bytes of the line at c (its end included) by nb.
static MsgCode replace_line_bytes(LineCursor& c, const std::uint8_t* nb, std::int32_t nlen) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  BufRec& buf = *c.buf;
  if (c.block == buf.first_block && c.index == 0) return MSG_TOP_OF_FILE;
  // The old entries.
  std::vector<EPos> olds;
  std::vector<std::int32_t> lens;
  EPos p = epos_of(c);
  for (;;) {
    bool ends;
    std::int32_t l;
    rc = epos_ends(buf, p, &ends, &l);
    if (rc) return rc;
    olds.push_back(p);
    lens.push_back(l);
    if (ends) break;
    bool found = false;
    rc = epos_next(buf, p, &found);
    if (rc) return rc;
    if (!found) break;
  }
  LineNo line = c.line;
  Track tc(&c);
  rc = replace_entries(buf, olds, lens, nb, nlen);
  if (rc) return rc;
  settle_after_change(c, line);
  return 0;
}

// With undo on, the old text is taken first and the change recorded as the
// text actually stored. The line keeps its own end.
MsgCode line_replace_bytes(const std::uint8_t* text, std::int32_t len, LineCursor& c) {
  if (!c.buf) return MSG_INVALID_POINT;
  ChangeEntry change;
  if (MsgCode brk = change.check(*c.buf)) return brk;
  BufRec& buf = *c.buf;
  if (c.block == buf.first_block && c.index == 0) return MSG_TOP_OF_FILE;
  if (len < 0) len = 0;
  if (buf.rec_len && len > LINE_TEXT_MAX) {
    len = LINE_TEXT_MAX;
    notice(&buf, MSG_LINES_TRUNCATED);
  }
  // The new text may lie in the scratch line that reading the old one reuses.
  std::vector<std::uint8_t> fresh(text, text + len);
  const std::uint8_t* p;
  std::int32_t l;
  MsgCode rc = line_bytes(c, &p, &l);
  if (rc) return rc;
  std::int32_t e = line_end_len(buf, p, l);
  // The old text, end and all: what the line becomes again should the
  // change fail halfway (a line of several entries when a block for the
  // rest cannot be had), rather than a mix of the two.
  std::vector<std::uint8_t> was(p, p + l);
  bool rec = undo_recording(buf);
  std::vector<std::uint8_t> old(was.begin(), was.end() - e);
  std::uint8_t end[2] = {0, 0};
  if (e) std::memcpy(end, p + l - e, e);
  std::vector<std::uint8_t> line;
  build_line(buf, fresh.data(), len, e ? end : nullptr, e, line);
  rc = replace_line_bytes(c, line.data(), static_cast<std::int32_t>(line.size()));
  if (rc) {
    UndoTakingBack back;
    replace_line_bytes(c, was.data(), static_cast<std::int32_t>(was.size()));
    return rc;
  }
  if (!rec) return 0;
  rc = undo_record_replace(c, old.data(), static_cast<std::int32_t>(old.size()), fresh.data(), len);
  if (rc && undo_guarded(buf)) {
    build_line(buf, old.data(), static_cast<std::int32_t>(old.size()), e ? end : nullptr, e, line);
    replace_line_bytes(c, line.data(), static_cast<std::int32_t>(line.size()));
  }
  return rc;
}

MsgCode line_replace(const PStr* text, LineCursor& c) {
  return line_replace_bytes(text + 1, text[0], c);
}

// The joined line is written first and the line joined to it deleted after:
// should the longer line find no room, nothing has changed (the other way
// round the next line's text was gone with the join undone halfway).
MsgCode line_join_next(LineCursor& c) {
  if (!c.buf) return MSG_INVALID_POINT;
  ChangeEntry change;
  if (MsgCode brk = change.check(*c.buf)) return brk;
  BufRec& buf = *c.buf;
  if (c.block == buf.first_block && c.index == 0) return MSG_TOP_OF_FILE;
  Track tc(&c);
  LineCursor n = c;
  MsgCode rc = line_next(n);
  if (rc) return rc;
  const std::uint8_t* p;
  std::int32_t l;
  rc = line_bytes(n, &p, &l);
  if (rc) return rc;
  std::vector<std::uint8_t> tail(p, p + l);
  std::int32_t te = line_end_len(buf, tail.data(), l);
  rc = line_bytes(c, &p, &l);
  if (rc) return rc;
  std::vector<std::uint8_t> was(p, p + l);
  std::int32_t e = line_end_len(buf, p, l);
  // The joined line takes the end of the line joined to it.
  std::vector<std::uint8_t> old(was.begin(), was.end() - e);
  std::vector<std::uint8_t> bytes = old;
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  std::uint8_t old_end[2] = {0, 0};
  if (e) std::memcpy(old_end, was.data() + l - e, e);
  auto put_back = [&] {
    UndoTakingBack back;
    replace_line_bytes(c, was.data(), static_cast<std::int32_t>(was.size()));
  };
  rc = replace_line_bytes(c, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  if (rc) {
    put_back();
    return rc;
  }
  if (undo_recording(buf)) {
    rc = undo_record_replace(c, old.data(), static_cast<std::int32_t>(old.size()), bytes.data(),
                             static_cast<std::int32_t>(bytes.size()) - te);
    // Undoing gives the line its own end back, not the one joined to it.
    if (rc == 0 && !(e == te && std::memcmp(old_end, tail.data() + tail.size() - te, e) == 0))
      rc = undo_record_end(c, old_end, e);
    if (rc && undo_guarded(buf)) {
      // The records written are taken back with the operation; the line
      // the last one could not tell is put back here.
      UndoPause pause(buf);
      put_back();
      return rc;
    }
  }
  MsgCode recorded = rc;
  n = c;
  rc = line_next(n);
  if (rc == 0) rc = line_delete(n);
  if (rc == MSG_BOTTOM_OF_FILE) rc = 0;
  return recorded ? recorded : rc;
}

MsgCode line_set_end(const std::uint8_t* end, std::int32_t n, LineCursor& c) {
  if (!c.buf) return MSG_INVALID_POINT;
  ChangeEntry change;
  if (MsgCode brk = change.check(*c.buf)) return brk;
  BufRec& buf = *c.buf;
  if (c.block == buf.first_block && c.index == 0) return MSG_TOP_OF_FILE;
  if (buf.rec_len) return 0;
  if (n < 0 || n > 2) return MSG_INVALID_POINT;
  const std::uint8_t* p;
  std::int32_t l;
  MsgCode rc = line_bytes(c, &p, &l);
  if (rc) return rc;
  std::int32_t e = line_end_len(buf, p, l);
  if (e == n && std::memcmp(p + l - e, end, n) == 0) return 0;
  std::uint8_t old_end[2] = {0, 0};
  if (e) std::memcpy(old_end, p + l - e, e);
  std::vector<std::uint8_t> bytes(p, p + (l - e));
  bytes.insert(bytes.end(), end, end + n);
  rc = replace_line_bytes(c, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  if (rc) return rc;
  return undo_record_end(c, old_end, e);
}

static MsgCode delete_entries(LineCursor& c) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  BufRec& buf = *c.buf;
  if (c.block == buf.first_block && c.index == 0) return MSG_TOP_OF_FILE;
  LineNo line = c.line;
  // Whether a line follows: the cursor then goes there, else back.
  LineCursor nx = c;
  rc = line_next(nx);
  if (rc && rc != MSG_BOTTOM_OF_FILE) return rc;
  bool went_back = rc == MSG_BOTTOM_OF_FILE;
  EPos p = epos_of(c);
  {
    Track tc(&c);
    rc = remove_run(buf, p, -1, line);
    if (rc) return rc;
  }
  if (went_back) {
    // The cursor went back to the line before (the start of the last line).
    c.line = line > 0 ? line - 1 : -1;
    return MSG_BOTTOM_OF_FILE;
  }
  c.line = line;
  return 0;
}

MsgCode line_delete(LineCursor& c) {
  if (!c.buf) return delete_entries(c);
  ChangeEntry change;
  if (MsgCode brk = change.check(*c.buf)) return brk;
  if (!undo_recording(*c.buf)) return delete_entries(c);
  if (c.block == c.buf->first_block && c.index == 0) return MSG_TOP_OF_FILE;
  UndoPending pending;
  MsgCode rc = undo_prepare_delete(c, pending);
  if (rc) return rc;
  BufRec& buf = *c.buf;
  rc = delete_entries(c);
  if (rc != 0 && rc != MSG_BOTTOM_OF_FILE) return rc;
  MsgCode rec = undo_commit(buf, pending);
  if (rec && undo_guarded(buf)) {
    // The line comes back after the one before it (the cursor is there
    // when the last line went, else on the line that followed).
    LineCursor at = c;
    if (rc == 0) line_prev(at);
    UndoPause pause(buf);
    if (insert_after(at, pending.text.data(), static_cast<std::int32_t>(pending.text.size())) == 0)
      c = at;
  }
  return rec ? rec : rc;
}

// ---- positions ----

// The block holding buffer position pos (walking from the cursor's block).
static MsgCode find_block(LineCursor& c, FilePos pos, BlockNo* out, FilePos* bpos) {
  BufRec& buf = *c.buf;
  BlockNo b = c.block;
  FilePos p = c.block_pos;
  if (b < 0 || b >= E.desc_count || E.desc[b].owner != &buf) {
    b = buf.first_block;
    p = -sentinel_len(buf);
  }
  while (pos < p && E.desc[b].prev != NO_BLOCK) {
    b = E.desc[b].prev;
    p -= E.desc[b].used;
  }
  while (pos >= p + E.desc[b].used && E.desc[b].next != NO_BLOCK) {
    p += E.desc[b].used;
    b = E.desc[b].next;
  }
  if (pos < p || pos >= p + E.desc[b].used) return MSG_INVALID_POINT;
  if (desc_is_extent(E.desc[b])) {
    // Only the chunk that holds the position is needed.
    FilePos rel = 0;
    MsgCode rc = extent_cut(buf, b, chunk_offset(E.desc[b].loc) + (pos - p), -1, &b, &rel);
    if (rc) return rc;
    p += rel;
  }
  *out = b;
  *bpos = p;
  return 0;
}

MsgCode text_range(PStr* dst, LineCursor& c, FilePos pos, std::int32_t count) {
  dst[0] = 0;
  if (count < 0) return MSG_INVALID_ARGUMENT;
  if (count > LINE_TEXT_MAX) count = LINE_TEXT_MAX;
  if (!c.buf) return MSG_INVALID_POINT;
  if (count == 0) return pos >= -sentinel_len(*c.buf) && pos <= c.buf->total_size ? 0 : MSG_INVALID_POINT;
  BlockNo b;
  FilePos bp;
  MsgCode rc = find_block(c, pos, &b, &bp);
  if (rc) return rc;
  std::int32_t got = 0;
  while (got < count && b != NO_BLOCK) {
    TextBlock* t;
    rc = fetch(*c.buf, b, &t);
    if (rc) return rc;
    std::int32_t from = pos + got - bp;
    std::int32_t avail = E.desc[b].used - from;
    std::int32_t take = count - got < avail ? count - got : avail;
    if (take > 0) {
      std::memcpy(dst + 1 + got, blk_text(t) + from, take);
      got += take;
    }
    bp += E.desc[b].used;
    b = E.desc[b].next;
  }
  dst[0] = static_cast<PStr>(got);
  return got == count ? 0 : MSG_INVALID_POINT;
}


MsgCode point_of(LineCursor& c, FilePos* pos, std::int32_t* count) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  *pos = c.block_pos + c.offset;
  *count = 0;
  // Zero-length lines (records) before it share its position.
  EPos p = epos_of(c);
  for (;;) {
    bool found = false;
    rc = epos_prev(*c.buf, p, &found);
    if (rc || !found) break;
    bool ends;
    std::int32_t l;
    if (epos_ends(*c.buf, p, &ends, &l) || l != 0) break;
    (*count)++;
  }
  return 0;
}

// The entry that holds buffer position `pos` (with `empty_ok`, also an
// empty entry that starts there), its block fetched into *t.
static MsgCode entry_at(LineCursor& c, FilePos pos, bool empty_ok, EPos* out, TextBlock** t) {
  BufRec& buf = *c.buf;
  BlockNo b;
  FilePos bp;
  MsgCode rc = find_block(c, pos, &b, &bp);
  if (rc) return rc;
  rc = fetch(buf, b, t);
  if (rc) return rc;
  // A chunk divided just now may have given its later entries to blocks
  // of their own, right after it.
  while (pos - bp >= E.desc[b].used && E.desc[b].next != NO_BLOCK) {
    bp += E.desc[b].used;
    b = E.desc[b].next;
    rc = fetch(buf, b, t);
    if (rc) return rc;
  }
  std::int32_t rel = static_cast<std::int32_t>(pos - bp), off = 0, n = blk_count(*t), k = 0;
  for (; k < n; k++) {
    std::int32_t l = blk_len(*t, k);
    if ((empty_ok && off == rel) || rel < off + l) break;
    off += l;
  }
  if (k >= n) return MSG_INVALID_POINT;
  *out = EPos{b, k, off, bp};
  return 0;
}

MsgCode goto_point(LineCursor& c, FilePos pos, std::int32_t count) {
  if (!c.buf) return MSG_INVALID_POINT;
  BufRec& buf = *c.buf;
  if (pos < -sentinel_len(buf) || pos >= buf.total_size) return MSG_INVALID_POINT;
  EPos p;
  TextBlock* t;
  MsgCode rc = entry_at(c, pos, true, &p, &t);
  if (rc) return rc;
  rc = epos_line_start(buf, p);
  if (rc) return rc;
  // Zero-length lines before it share its position, also across block
  // ends: the count (point_of's) starts at the first of them.
  for (;;) {
    EPos q = p;
    bool found = false;
    if (epos_prev(buf, q, &found) || !found) break;
    bool ends;
    std::int32_t l;
    if (epos_ends(buf, q, &ends, &l) || l != 0) break;
    p = q;
  }
  LineCursor nc = c;
  epos_put(nc, p);
  nc.line = -1;
  for (std::int32_t i = 0; i < count; i++) {
    rc = line_next(nc);
    if (rc) break;
  }
  c = nc;
  return rc;
}

// ---- editing inside a line ----

MsgCode text_bytes(LineCursor& c, FilePos pos, std::int32_t count, std::string* out) {
  return text_bytes_at(c, pos, count, nullptr, out);
}

MsgCode text_bytes_at(LineCursor& c, FilePos pos, std::int32_t count, LinePlace* place, std::string* out) {
  if (!c.buf) return MSG_INVALID_POINT;
  if (count <= 0) return 0;
  if (pos < -sentinel_len(*c.buf) || pos >= c.buf->total_size) return MSG_INVALID_POINT;
  BlockNo b;
  FilePos bp;
  // The block is looked for from the place the last read reached while the
  // buffer is unchanged (reading cuts chunks out of extents, but a
  // descriptor keeps its first byte), else from c's block.
  LineCursor from = c;
  if (place && place->buf == c.buf && place->stamp == c.buf->change_count && place->block >= 0 &&
      place->block < E.desc_count && E.desc[place->block].owner == c.buf) {
    from.block = place->block;
    from.block_pos = place->block_pos;
  }
  MsgCode rc = find_block(from, pos, &b, &bp);
  if (rc) return rc;
  if (place) {
    place->buf = c.buf;
    place->stamp = c.buf->change_count;
    place->block = b;
    place->block_pos = bp;
  }
  std::int64_t got = 0;
  while (got < count && b != NO_BLOCK) {
    if (desc_is_extent(E.desc[b])) {
      FilePos rel = 0;
      rc = extent_cut(*c.buf, b, chunk_offset(E.desc[b].loc), -1, &b, &rel);
      if (rc) return rc;
    }
    TextBlock* t;
    rc = fetch(*c.buf, b, &t);
    if (rc) return rc;
    const FilePos from = pos + got - bp;
    const FilePos avail = E.desc[b].used - from;
    const FilePos take = count - got < avail ? count - got : avail;
    if (take > 0) {
      out->append(reinterpret_cast<const char*>(blk_text(t)) + from, static_cast<std::size_t>(take));
      got += take;
    }
    bp += E.desc[b].used;
    b = E.desc[b].next;
  }
  return 0;
}

// The run of entries from the one that holds buffer position `from`
// through the one that holds position `last` (its entries, their lengths
// and bytes, and whether the last one ends a line). -2026 when the line
// ends before `last`.
static MsgCode entry_run(LineCursor& c, FilePos from, FilePos last, std::vector<EPos>* olds,
                         std::vector<std::int32_t>* lens, std::vector<std::uint8_t>* run,
                         FilePos* run_from, bool* ends) {
  BufRec& buf = *c.buf;
  olds->clear();
  lens->clear();
  run->clear();
  EPos p;
  TextBlock* t;
  MsgCode rc = entry_at(c, from, false, &p, &t);
  if (rc) return rc;
  *run_from = p.bpos + p.off;
  for (;;) {
    std::int32_t l;
    rc = epos_ends(buf, p, ends, &l);
    if (rc) return rc;
    rc = fetch(buf, p.b, &t);
    if (rc) return rc;
    olds->push_back(p);
    lens->push_back(l);
    run->insert(run->end(), blk_text(t) + p.off, blk_text(t) + p.off + l);
    if (*run_from + static_cast<FilePos>(run->size()) > last) return 0;
    if (*ends) return MSG_INVALID_POINT;  // past the line's text
    bool found = false;
    rc = epos_next(buf, p, &found);
    if (rc) return rc;
    if (!found) return MSG_INVALID_POINT;
  }
}

MsgCode line_splice(LineCursor& c, std::int64_t at, std::int64_t remove, const std::uint8_t* text,
                    std::int32_t len) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  ChangeEntry change;
  if (MsgCode brk = change.check(*c.buf)) return brk;
  BufRec& buf = *c.buf;
  if (c.block == buf.first_block && c.index == 0) return MSG_TOP_OF_FILE;
  if (at < 0 || remove < 0 || len < 0 || buf.rec_len) return MSG_INVALID_ARGUMENT;
  if (remove == 0 && len == 0) return 0;
  if (remove > SPLICE_MAX || len > SPLICE_MAX) return MSG_INVALID_ARGUMENT;
  std::vector<std::uint8_t> fresh(text, text + len);  // text may lie in a block
  const FilePos line_pos = c.block_pos + c.offset;
  const FilePos want = line_pos + at;
  if (want >= buf.total_size) return MSG_INVALID_POINT;
  // The entries from the one that holds byte `at` through the one that
  // holds the byte after those removed: the run keeps its last byte, and
  // with it whether it ends the line.
  std::vector<EPos> olds;
  std::vector<std::int32_t> lens;
  std::vector<std::uint8_t> run;
  FilePos run_from = 0;
  bool ends = false;
  rc = entry_run(c, want, want + remove, &olds, &lens, &run, &run_from, &ends);
  if (rc) return rc;
  const std::int64_t r0 = want - run_from;
  const std::int64_t rsize = static_cast<std::int64_t>(run.size());
  // The line's end is never removed.
  if (ends && r0 + remove > rsize - line_end_len(buf, run.data(), static_cast<std::int32_t>(rsize)))
    return MSG_INVALID_POINT;
  std::vector<std::uint8_t> nb(run.begin(), run.begin() + r0);
  nb.insert(nb.end(), fresh.begin(), fresh.end());
  nb.insert(nb.end(), run.begin() + r0 + remove, run.end());
  const LineNo line = c.line;
  const FilePos size_before = buf.total_size;
  {
    Track tc(&c);
    rc = replace_entries(buf, olds, lens, nb.data(), static_cast<std::int32_t>(nb.size()));
    if (rc) {
      // A block for the rest could not be had: the run goes back to what
      // it was, rather than a mix of the two. What stands there now is the
      // run's bytes less what the change took away so far.
      UndoTakingBack back;
      const FilePos now = rsize + (buf.total_size - size_before);
      std::vector<EPos> cur;
      std::vector<std::int32_t> cur_lens;
      std::vector<std::uint8_t> cur_run;
      FilePos cur_from = 0;
      bool cur_ends = false;
      if (now > 0 && entry_run(c, run_from, run_from + now - 1, &cur, &cur_lens, &cur_run, &cur_from,
                               &cur_ends) == 0 &&
          cur_from == run_from)
        replace_entries(buf, cur, cur_lens, run.data(), static_cast<std::int32_t>(rsize));
      settle_after_change(c, line);
      return rc;
    }
  }
  settle_after_change(c, line);
  if (!undo_recording(buf)) return 0;
  rc = undo_record_splice(c, at, run.data() + r0, static_cast<std::int32_t>(remove), len);
  if (rc && undo_guarded(buf)) {
    UndoPause pause(buf);
    line_splice(c, at, len, run.data() + r0, static_cast<std::int32_t>(remove));
  }
  return rc;
}

// ---- copying lines ----

MsgCode lines_copy(LineCursor& dest, LineCursor& from, const LineCursor& last,
                   std::int16_t* more) {
  *more = 0;
  if (!dest.buf || !from.buf || from.buf != last.buf) return MSG_INVALID_ARGUMENT;
  ChangeEntry change;
  if (MsgCode brk = change.check(*dest.buf)) return brk;
  BufRec& db = *dest.buf;
  BufRec& sb = *from.buf;
  LineCursor end = last;
  if (&db == &sb) {
    FilePos pd = dest.block_pos + dest.offset, pf = from.block_pos + from.offset;
    FilePos pl = end.block_pos + end.offset;
    if (pd >= pf && pd < pl) return MSG_SOURCE_DEST_CONFLICT;
  }
  // Lines copied inside a buffer keep their own ends; lines from another
  // buffer take this buffer's end.
  bool same_buf = &db == &sb;
  Track t1(&from), t2(&end);
  std::int32_t bytes = 0;
  std::vector<std::uint8_t> line;
  for (;;) {
    std::int32_t l;
    MsgCode rc;
    bool at_end = from.block == end.block && from.index == end.index;
    const std::uint8_t* p;
    if (same_buf) {
      rc = line_bytes(from, &p, &l);
      if (rc) return rc;
      line.assign(p, p + l);
      rc = insert_after(dest, line.data(), l);
    } else {
      rc = line_get(from, &p, &l);
      if (rc) return rc;
      line.assign(p, p + l);
      rc = line_insert_bytes(line.data(), l, dest);
    }
    if (rc) return rc;
    bytes += l;
    if (at_end) return 0;
    rc = line_next(from);
    if (rc == MSG_BOTTOM_OF_FILE) return 0;
    if (rc) return rc;
    if (bytes >= payload()) {
      *more = 1;
      return 0;
    }
  }
}
