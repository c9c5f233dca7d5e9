// Line storage: the descriptor table, buffers, the line cursor and the
// line operations.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "engine/files.h"
#include "engine/host.h"
#include "engine/internal.h"
#include "engine/undo.h"

namespace engine_detail {

EngineState E;

// Cursors the engine itself holds across changes (lines_copy's source).
static LineCursor* tracked[4];
static int tracked_count = 0;

struct Track {
  explicit Track(LineCursor* c) { tracked[tracked_count++] = c; }
  ~Track() { tracked_count--; }
};

static void changed(BufRec& buf, const LineCursor& c, std::int16_t n, std::int32_t d,
                    BlockNo split) {
  for (int i = 0; i < tracked_count; i++)
    if (tracked[i]->buf == &buf) line_cursor_fix(*tracked[i], c, n, d, split);
  if (E.fix_fn) E.fix_fn(buf, c, n, d, split, E.fix_ctx);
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
  if (E.desc_count > DESC_GROW_REFUSE) return MSG_NOT_ENOUGH_MEMORY;
  std::int32_t n = E.desc_count + DESC_GROW;
  if (n > DESC_MAX) n = DESC_MAX;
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
  std::int64_t want = E.desc_count + (free_needed - have);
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
  std::int32_t n = blk_count(t) - blk_split(t);
  if (n < 0) n = 0;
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
static MsgCode block_lines(BufRec& buf, BlockNo b, std::int32_t* n, bool keep = true) {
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
static MsgCode starts_with_continuation(BufRec& buf, BlockNo b, bool* cont) {
  *cont = false;
  BlockNo p = E.desc[b].prev;
  if (p == NO_BLOCK) return 0;
  TextBlock* t;
  MsgCode rc = fetch(buf, p, &t);
  if (rc) return rc;
  *cont = blk_count(t) > 0 && blk_split(t) != 0;
  return 0;
}

// The first line that starts in block b or after it, where `skip` (0/1)
// says whether b's first entry is a continuation. Sets c; *found false when
// no line starts there.
static MsgCode first_line_from(BufRec& buf, BlockNo b, FilePos pos, int skip,
                               LineCursor& c, bool* found) {
  *found = false;
  while (b != NO_BLOCK) {
    TextBlock* t;
    MsgCode rc = fetch(buf, b, &t);
    if (rc) return rc;
    std::int32_t n = blk_count(t);
    if (n > skip) {
      c.block = b;
      c.index = static_cast<EntryIdx>(-skip);
      c.offset = static_cast<BlockOfs>(skip ? blk_len(t, 0) : 0);
      c.block_pos = pos;
      *found = true;
      return 0;
    }
    if (n == 1 && skip) skip = blk_split(t);  // only the continuation lives here
    else skip = 0;
    pos += E.desc[b].used;
    b = E.desc[b].next;
  }
  return 0;
}

// The last line that starts in block b or before it.
static MsgCode last_line_upto(BufRec& buf, BlockNo b, FilePos pos, LineCursor& c,
                              bool* found) {
  *found = false;
  while (b != NO_BLOCK) {
    TextBlock* t;
    MsgCode rc = fetch(buf, b, &t);
    if (rc) return rc;
    std::int32_t n = blk_count(t);
    if (n > 0) {
      bool cont = false;
      if (n == 1) {
        rc = starts_with_continuation(buf, b, &cont);
        if (rc) return rc;
        rc = fetch(buf, b, &t);
        if (rc) return rc;
      }
      if (!cont) {
        c.block = b;
        c.index = static_cast<EntryIdx>(-(n - 1));
        c.offset = static_cast<BlockOfs>(E.desc[b].used - blk_len(t, n - 1));
        c.block_pos = pos;
        *found = true;
        return 0;
      }
    }
    BlockNo p = E.desc[b].prev;
    if (p != NO_BLOCK) pos -= E.desc[p].used;
    b = p;
  }
  return 0;
}

// Checks that a cursor names an entry of its block.
static MsgCode cursor_block(LineCursor& c, TextBlock** t) {
  if (!c.buf || c.block < 0 || c.block >= E.desc_count || E.desc[c.block].owner != c.buf)
    return MSG_INVALID_POINT;
  MsgCode rc = fetch(*c.buf, c.block, t);
  if (rc) return rc;
  std::int32_t k = -c.index;
  if (k < 0 || k >= blk_count(*t)) return MSG_INVALID_POINT;
  return 0;
}

// A cursor left at an index past its block's end (its line was removed)
// goes to the line that now follows, or to the last line.
static void cursor_settle(LineCursor& r) {
  if (!r.buf || r.block < 0) return;
  TextBlock* t;
  if (fetch(*r.buf, r.block, &t)) return;
  std::int32_t k = -r.index;
  if (k < blk_count(t)) return;
  bool found = false;
  LineCursor n = r;
  if (first_line_from(*r.buf, E.desc[r.block].next, r.block_pos + E.desc[r.block].used,
                      blk_count(t) > 0 ? blk_split(t) : 0, n, &found) == 0 && found) {
    r = n;
    return;
  }
  if (last_line_upto(*r.buf, r.block, r.block_pos, n, &found) == 0 && found) {
    n.line = r.line > 0 ? r.line - 1 : -1;
    r = n;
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
  if (const char* cap = std::getenv("TORVE_CACHE_KB"); cap && *cap) {
    char* end = nullptr;
    long kb = std::strtol(cap, &end, 10);
    if (end && *end == 0 && kb >= 0) {
      std::int64_t blocks = static_cast<std::int64_t>(kb) * 1024 / E.g.alloc + 1;
      if (blocks < 3) blocks = 3;
      if (blocks > DESC_MAX) blocks = DESC_MAX;
      E.cap_blocks = static_cast<std::int32_t>(blocks);
    }
  }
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

// Frees the buffer's chain and closes its handles; the record stays registered.
static void buf_free_chain(BufRec& buf) {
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
  buf.source_path[0] = 0;
}

namespace engine_detail {
// Makes the buffer's text the empty text (sentinel and one empty line).
MsgCode buf_make_empty(BufRec& buf) {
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

MsgCode buf_release(BufRec& buf) {
  BufRec** pp = &E.buffers;
  while (*pp && *pp != &buf) pp = &(*pp)->next_loaded;
  if (!*pp) {  // not a buffer of this engine (never initialised, or released)
    buf.in_use = 0;
    return 0;
  }
  *pp = buf.next_loaded;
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

MsgCode line_next(LineCursor& c) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  std::int32_t k = -c.index, n = blk_count(t);
  if (k + 1 < n) {
    c.offset = static_cast<BlockOfs>(c.offset + blk_len(t, k));
    c.index--;
    if (c.line >= 0) c.line++;
    return 0;
  }
  LineCursor nc = c;
  bool found = false;
  rc = first_line_from(*c.buf, E.desc[c.block].next, c.block_pos + E.desc[c.block].used,
                       blk_split(t), nc, &found);
  if (rc) return rc;
  if (!found) return MSG_BOTTOM_OF_FILE;
  nc.line = c.line >= 0 ? c.line + 1 : -1;
  c = nc;
  return 0;
}

MsgCode line_prev(LineCursor& c) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  std::int32_t k = -c.index;
  if (k >= 2) {
    c.index++;
    c.offset = static_cast<BlockOfs>(c.offset - blk_len(t, k - 1));
    if (c.line >= 0) c.line--;
    return 0;
  }
  if (k == 1) {
    bool cont = false;
    rc = starts_with_continuation(*c.buf, c.block, &cont);
    if (rc) return rc;
    if (!cont) {
      c.index = 0;
      c.offset = 0;
      if (c.line >= 0) c.line--;
      return 0;
    }
  }
  BlockNo p = E.desc[c.block].prev;
  if (p == NO_BLOCK) return MSG_TOP_OF_FILE;
  LineCursor nc = c;
  bool found = false;
  rc = last_line_upto(*c.buf, p, c.block_pos - E.desc[p].used, nc, &found);
  if (rc) return rc;
  if (!found) return MSG_TOP_OF_FILE;
  nc.line = c.line > 0 ? c.line - 1 : -1;
  c = nc;
  return 0;
}

MsgCode line_goto(LineCursor& c, LineNo target) {
  BufRec& buf = *c.buf;
  if (target < 0) target = 0;
  ReadAheadScope ahead;
  LineNo cum = 0;
  FilePos pos = -sentinel_len(buf);
  BlockNo b = buf.first_block;
  while (b != NO_BLOCK) {
    std::int32_t n;
    MsgCode rc = block_lines(buf, b, &n, false);
    if (rc) return rc;
    if (target < cum + n) {
      std::int32_t j = target - cum;
      TextBlock* t;
      rc = fetch(buf, b, &t);
      if (rc) return rc;
      bool cont = false;
      if (j == 0 && b != buf.first_block) {
        rc = starts_with_continuation(buf, b, &cont);
        if (rc) return rc;
      }
      if (cont) {
        LineCursor nc = c;
        bool found = false;
        BlockNo p = E.desc[b].prev;
        rc = last_line_upto(buf, p, pos - E.desc[p].used, nc, &found);
        if (rc) return rc;
        nc.line = target;
        c = nc;
        return 0;
      }
      rc = fetch(buf, b, &t);
      if (rc) return rc;
      c.block = b;
      c.index = static_cast<EntryIdx>(-j);
      c.offset = static_cast<BlockOfs>(entry_offset(t, j));
      c.block_pos = pos;
      c.line = target;
      return 0;
    }
    cum += n;
    pos += E.desc[b].used;
    b = E.desc[b].next;
  }
  // Fewer lines: the last line, with its number.
  LineCursor nc = c;
  bool found = false;
  BlockNo last = buf.first_block;
  FilePos lp = -sentinel_len(buf);
  while (E.desc[last].next != NO_BLOCK) {
    lp += E.desc[last].used;
    last = E.desc[last].next;
  }
  MsgCode rc = last_line_upto(buf, last, lp, nc, &found);
  if (rc) return rc;
  if (!found) {
    line_top(c, buf);
    return MSG_BOTTOM_OF_FILE;
  }
  nc.line = cum - 1;
  c = nc;
  return target == cum - 1 ? 0 : MSG_BOTTOM_OF_FILE;
}

MsgCode line_bottom(LineCursor& c, BufRec& buf) {
  c.buf = &buf;
  MsgCode rc = line_goto(c, 0x7FFFFFFF);
  return rc == MSG_BOTTOM_OF_FILE ? 0 : rc;
}

MsgCode line_number(LineCursor& c, bool count_all, LineNo* total) {
  if (!c.buf) return MSG_INVALID_POINT;
  BufRec& buf = *c.buf;
  if (c.line < 0 || count_all) {
    ReadAheadScope ahead;
    LineNo cum = 0;
    bool seen = false;
    for (BlockNo b = buf.first_block; b != NO_BLOCK; b = E.desc[b].next) {
      if (b == c.block && !seen) {
        c.line = cum - c.index;
        seen = true;
        if (!count_all) return 0;
      }
      std::int32_t n;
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

static MsgCode get_entry(LineCursor& c, const std::uint8_t** text, std::int32_t* len,
                         bool cut, std::uint8_t* out) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  std::int32_t k = -c.index;
  std::int32_t l = blk_len(t, k);
  if (c.offset + l > E.desc[c.block].used) return MSG_INVALID_POINT;
  const std::uint8_t* p = blk_text(t) + c.offset;
  if (k == blk_count(t) - 1 && blk_split(t)) {
    std::uint8_t* s = out ? out : E.scratch;
    std::memcpy(s, p, l);
    std::int32_t total = l;
    BlockNo nb = E.desc[c.block].next;
    if (nb != NO_BLOCK) {
      TextBlock* y;
      rc = fetch(*c.buf, nb, &y);
      if (rc) return rc;
      if (blk_count(y) > 0) {
        std::int32_t l2 = blk_len(y, 0);
        std::int32_t room = (cut ? LINE_TEXT_MAX : 510) - total;
        if (l2 > room) {
          notice(c.buf, MSG_LINES_TRUNCATED);
          l2 = room;
        }
        std::memcpy(s + total, blk_text(y), l2);
        total += l2;
      }
    }
    *text = s;
    *len = total;
    return 0;
  }
  if (out) {
    std::memcpy(out, p, l);
    p = out;
  }
  *text = p;
  *len = l;
  return 0;
}

static std::int32_t strip_newline(const BufRec& buf, const std::uint8_t* p, std::int32_t l) {
  if (buf.rec_len) return l;
  if (l > 0 && p[l - 1] == buf.newline2) {
    l--;
    if (buf.newline1 != buf.newline2 && l > 0 && p[l - 1] == buf.newline1) l--;
  }
  return l;
}

MsgCode line_get(LineCursor& c, const std::uint8_t** text, std::int32_t* len) {
  const std::uint8_t* p;
  std::int32_t l;
  MsgCode rc = get_entry(c, &p, &l, true, nullptr);
  if (rc) return rc;
  *text = p;
  *len = strip_newline(*c.buf, p, l);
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

MsgCode line_get_raw(LineCursor& c, std::uint8_t* out, std::int32_t* len) {
  const std::uint8_t* p;
  return get_entry(c, &p, len, false, out);
}

// ---- keeping cursors in place ----

void line_cursor_fix(LineCursor& r, const LineCursor& c, std::int16_t n, std::int32_t d,
                     BlockNo split) {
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
  if (n != 0 && r.line >= 0 && !removed) {
    bool after = n > 0 ? (same ? r.index <= c.index : pr >= pc) : (same ? r.index < c.index : pr > pc);
    if (after) r.line = c.line >= 0 ? r.line + n : -1;
  }
  if (!same && r.block_pos > c.block_pos) r.block_pos += d;
  if (!same) return;
  if (removed) {
    r.offset = c.offset;
    cursor_settle(r);
    return;
  }
  bool moves = n > 0 ? r.index <= c.index : r.index < c.index;
  if (moves) {
    r.index = static_cast<EntryIdx>(r.index - n);
    r.offset = static_cast<BlockOfs>(r.offset + d);
  }
}

// ---- changing lines ----

namespace {

std::int32_t newline_len(const BufRec& buf) {
  if (buf.rec_len) return 0;
  return buf.newline1 == buf.newline2 ? 1 : 2;
}

// Builds an entry (text, newline) into out; cuts text at 253 when too long.
std::int32_t build_entry(BufRec& buf, const std::uint8_t* text, std::int32_t len,
                         std::uint8_t* out) {
  std::int32_t nl = newline_len(buf);
  if (len < 0) len = 0;
  if (len + nl >= 256) {
    len = 253;
    notice(&buf, MSG_LINES_TRUNCATED);
  }
  std::memcpy(out, text, len);
  if (nl == 2) {
    out[len] = buf.newline1;
    out[len + 1] = buf.newline2;
  } else if (nl == 1) {
    out[len] = buf.newline2;
  }
  return len + nl;
}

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
  blk_split(nt) = blk_split(t);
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
  changed(buf, at, 0, 0, nb);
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
                  LineCursor& c, LineNo line) {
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
  std::memcpy(tx + pl.offset, entry, elen);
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
  changed(buf, c, 1, elen, NO_BLOCK);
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

// Removes the second part of a split line that ends block b.
MsgCode remove_continuation(BufRec& buf, const LineCursor& c, TextBlock* t) {
  BlockNo nb = E.desc[c.block].next;
  FilePos npos = c.block_pos + E.desc[c.block].used;
  if (nb != NO_BLOCK) {
    TextBlock* y;
    MsgCode rc = fetch(buf, nb, &y);
    if (rc) return rc;
    if (blk_count(y) > 0) {
      std::int32_t l = blk_len(y, 0);
      remove_entry(y, E.desc[nb], 0, 0);
      desc_set_count(nb);
      buf.total_size -= l;
      buf.modified = 1;
      LineCursor at;
      at.buf = &buf;
      at.block = nb;
      at.offset = 0;
      at.index = 0;
      at.block_pos = npos;
      at.line = -1;  // no line goes away, but numbers after it are not trusted
      changed(buf, at, -1, -l, NO_BLOCK);
      if (blk_count(y) == 0) block_unlink_free(buf, nb);
    }
  }
  MsgCode rc = fetch(buf, c.block, &t);
  if (rc) return rc;
  blk_split(t) = 0;
  t->changed = 1;
  desc_set_count(c.block);
  return 0;
}

}  // namespace

// Inserts a ready entry (text and newline bytes) after the cursor's line.
static MsgCode insert_after(LineCursor& c, const std::uint8_t* entry, std::int32_t elen) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  BufRec& buf = *c.buf;
  LineCursor nx = c;
  Place pl;
  rc = line_next(nx);
  if (rc == 0) {
    pl = {nx.block, -nx.index, nx.offset, nx.block_pos};
  } else if (rc == MSG_BOTTOM_OF_FILE) {
    // After the last entry of the block where the cursor's line ends.
    rc = cursor_block(c, &t);
    if (rc) return rc;
    std::int32_t k = -c.index;
    pl = {c.block, k + 1, c.offset + blk_len(t, k), c.block_pos};
    BlockNo nb = E.desc[c.block].next;
    if (k == blk_count(t) - 1 && blk_split(t) && nb != NO_BLOCK) {
      TextBlock* y;
      rc = fetch(buf, nb, &y);
      if (rc) return rc;
      if (blk_count(y) > 0) pl = {nb, blk_count(y), E.desc[nb].used, c.block_pos + E.desc[c.block].used};
    }
  } else {
    return rc;
  }
  rc = insert_at(buf, pl, entry, elen, c, c.line >= 0 ? c.line + 1 : -1);
  if (rc == 0) rc = undo_record_insert(c);
  return rc;
}

MsgCode line_insert_bytes(const std::uint8_t* text, std::int32_t len, LineCursor& c) {
  if (!c.buf) return MSG_INVALID_POINT;
  std::uint8_t entry[260];
  std::int32_t elen = build_entry(*c.buf, text, len, entry);
  return insert_after(c, entry, elen);
}

MsgCode line_insert(const PStr* text, LineCursor& c) {
  return line_insert_bytes(text + 1, text[0], c);
}

static MsgCode replace_entry(const std::uint8_t* text, std::int32_t len, LineCursor& c) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  BufRec& buf = *c.buf;
  if (c.block == buf.first_block && c.index == 0) return MSG_TOP_OF_FILE;
  std::uint8_t entry[260];
  std::int32_t elen = build_entry(buf, text, len, entry);
  std::int32_t k = -c.index;
  if (k == blk_count(t) - 1 && blk_split(t)) {
    rc = remove_continuation(buf, c, t);
    if (rc) return rc;
    rc = cursor_block(c, &t);
    if (rc) return rc;
  }
  std::int32_t old = blk_len(t, k), d = elen - old;
  Place pl{c.block, k, c.offset, c.block_pos};
  if (d > 0 && payload() - E.desc[c.block].used - blk_count(t) <= d) {
    rc = split_block(buf, &pl, d, 0);
    if (rc) return rc;
    rc = fetch(buf, pl.block, &t);
    if (rc) return rc;
  }
  BlockDesc& dd = E.desc[pl.block];
  std::uint8_t* tx = blk_text(t);
  std::memmove(tx + pl.offset + elen, tx + pl.offset + old, dd.used - pl.offset - old);
  std::memcpy(tx + pl.offset, entry, elen);
  blk_len(t, pl.index) = static_cast<std::uint8_t>(elen);
  dd.used = static_cast<std::uint16_t>(dd.used + d);
  t->changed = 1;
  buf.total_size += d;
  buf.modified = 1;
  LineNo line = c.line;
  c.block = pl.block;
  c.index = static_cast<EntryIdx>(-pl.index);
  c.offset = static_cast<BlockOfs>(pl.offset);
  c.block_pos = pl.block_pos;
  c.line = line;
  if (d != 0) changed(buf, c, 0, d, NO_BLOCK);
  return 0;
}

// With undo on, the old text is taken first and the change recorded as the
// text actually stored (which may have been cut).
MsgCode line_replace_bytes(const std::uint8_t* text, std::int32_t len, LineCursor& c) {
  if (!c.buf || !undo_recording(*c.buf)) return replace_entry(text, len, c);
  // The new text may lie in the scratch line that reading the old one reuses.
  std::uint8_t fresh[LINE_TEXT_MAX + 1], old[LINE_TEXT_MAX + 1];
  std::int32_t fl = len < 0 ? 0 : len > LINE_TEXT_MAX ? LINE_TEXT_MAX : len;
  std::memcpy(fresh, text, fl);
  const std::uint8_t* p;
  std::int32_t ol;
  if (c.block == c.buf->first_block && c.index == 0) return MSG_TOP_OF_FILE;
  MsgCode rc = line_get(c, &p, &ol);
  if (rc) return rc;
  if (ol > LINE_TEXT_MAX) ol = LINE_TEXT_MAX;
  std::memcpy(old, p, ol);
  rc = replace_entry(fresh, fl, c);
  if (rc) return rc;
  std::int32_t nl;
  rc = line_get(c, &p, &nl);
  if (rc) return rc;
  return undo_record_replace(c, old, ol, p, nl);
}

MsgCode line_replace(const PStr* text, LineCursor& c) {
  return line_replace_bytes(text + 1, text[0], c);
}

MsgCode line_insert_split(const std::uint8_t* text, std::int32_t len, LineCursor& c) {
  return line_insert_bytes(text, len, c);
}

MsgCode line_join_next(LineCursor& c) {
  if (!c.buf) return MSG_INVALID_POINT;
  if (c.block == c.buf->first_block && c.index == 0) return MSG_TOP_OF_FILE;
  Track tc(&c);
  LineCursor n = c;
  MsgCode rc = line_next(n);
  if (rc) return rc;
  const std::uint8_t* p;
  std::int32_t l1, l2;
  std::uint8_t joined[2 * LINE_TEXT_MAX + 2];
  rc = line_get(c, &p, &l1);
  if (rc) return rc;
  std::memcpy(joined, p, l1);
  rc = line_get(n, &p, &l2);
  if (rc) return rc;
  std::memcpy(joined + l1, p, l2);
  rc = line_delete(n);
  if (rc && rc != MSG_BOTTOM_OF_FILE) return rc;
  return line_replace_bytes(joined, l1 + l2, c);
}

static MsgCode delete_entry(LineCursor& c) {
  TextBlock* t;
  MsgCode rc = cursor_block(c, &t);
  if (rc) return rc;
  BufRec& buf = *c.buf;
  if (c.block == buf.first_block && c.index == 0) return MSG_TOP_OF_FILE;
  std::int32_t k = -c.index;
  if (k == blk_count(t) - 1 && blk_split(t)) {
    rc = remove_continuation(buf, c, t);
    if (rc) return rc;
    rc = cursor_block(c, &t);
    if (rc) return rc;
  }
  std::int32_t l = blk_len(t, k);
  remove_entry(t, E.desc[c.block], k, c.offset);
  desc_set_count(c.block);
  buf.total_size -= l;
  buf.modified = 1;
  LineCursor at = c;
  // The cursor goes to the line that now follows, or to the previous one.
  LineCursor nc = c;
  cursor_settle(nc);
  bool went_back = nc.block_pos + nc.offset < c.block_pos + c.offset ||
                   (nc.block == c.block && nc.index > c.index);
  changed(buf, at, -1, -l, NO_BLOCK);
  BlockNo b = c.block;
  c = nc;
  if (went_back) c.line = at.line > 0 ? at.line - 1 : -1;
  else c.line = at.line;
  rc = fetch(buf, b, &t);
  if (rc == 0 && blk_count(t) == 0 && b != buf.first_block) {
    if (c.block == b) cursor_settle(c);
    block_unlink_free(buf, b);
  }
  return went_back ? MSG_BOTTOM_OF_FILE : 0;
}

MsgCode line_delete(LineCursor& c) {
  if (!c.buf || !undo_recording(*c.buf)) return delete_entry(c);
  if (c.block == c.buf->first_block && c.index == 0) return MSG_TOP_OF_FILE;
  UndoPending pending;
  MsgCode rc = undo_prepare_delete(c, pending);
  if (rc) return rc;
  BufRec& buf = *c.buf;
  rc = delete_entry(c);
  if (rc != 0 && rc != MSG_BOTTOM_OF_FILE) return rc;
  MsgCode rec = undo_commit(buf, pending);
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
  LineCursor p = c;
  std::uint8_t raw[512];
  while (line_prev(p) == 0) {
    std::int32_t l;
    if (line_get_raw(p, raw, &l) || l != 0) break;
    (*count)++;
  }
  return 0;
}

MsgCode goto_point(LineCursor& c, FilePos pos, std::int32_t count) {
  if (!c.buf) return MSG_INVALID_POINT;
  BufRec& buf = *c.buf;
  if (pos < -sentinel_len(buf) || pos >= buf.total_size) return MSG_INVALID_POINT;
  BlockNo b;
  FilePos bp;
  MsgCode rc = find_block(c, pos, &b, &bp);
  if (rc) return rc;
  TextBlock* t;
  rc = fetch(buf, b, &t);
  if (rc) return rc;
  std::int32_t rel = pos - bp, off = 0, n = blk_count(t), k = 0;
  for (; k < n; k++) {
    std::int32_t l = blk_len(t, k);
    if (off == rel || rel < off + l) break;
    off += l;
  }
  if (k >= n) return MSG_INVALID_POINT;
  LineCursor nc = c;
  nc.block = b;
  nc.index = static_cast<EntryIdx>(-k);
  nc.offset = static_cast<BlockOfs>(off);
  nc.block_pos = bp;
  nc.line = -1;
  if (k == 0 && b != buf.first_block) {
    bool cont = false;
    rc = starts_with_continuation(buf, b, &cont);
    if (rc) return rc;
    if (cont) {
      bool found = false;
      BlockNo p = E.desc[b].prev;
      rc = last_line_upto(buf, p, bp - E.desc[p].used, nc, &found);
      if (rc) return rc;
      nc.line = -1;
    }
  }
  for (std::int32_t i = 0; i < count; i++) {
    rc = line_next(nc);
    if (rc) break;
  }
  c = nc;
  return rc;
}

// ---- copying lines ----

MsgCode lines_copy(LineCursor& dest, LineCursor& from, const LineCursor& last,
                   std::int16_t* more) {
  *more = 0;
  if (!dest.buf || !from.buf || from.buf != last.buf) return MSG_INVALID_ARGUMENT;
  BufRec& db = *dest.buf;
  BufRec& sb = *from.buf;
  LineCursor end = last;
  if (&db == &sb) {
    FilePos pd = dest.block_pos + dest.offset, pf = from.block_pos + from.offset;
    FilePos pl = end.block_pos + end.offset;
    if (pd >= pf && pd < pl) return MSG_SOURCE_DEST_CONFLICT;
  }
  bool same_form = db.rec_len == sb.rec_len && db.newline1 == sb.newline1 &&
                   db.newline2 == sb.newline2;
  Track t1(&from), t2(&end);
  std::int32_t bytes = 0;
  std::uint8_t raw[512];
  for (;;) {
    std::int32_t l;
    MsgCode rc;
    bool at_end = from.block == end.block && from.index == end.index;
    if (same_form) {
      rc = line_get_raw(from, raw, &l);
      if (rc) return rc;
      if (l > LINE_TEXT_MAX) {
        // A split line longer than one entry: cut like any long line.
        rc = line_insert_bytes(raw, strip_newline(sb, raw, l), dest);
      } else {
        rc = insert_after(dest, raw, l);
      }
    } else {
      const std::uint8_t* p;
      rc = line_get(from, &p, &l);
      if (rc) return rc;
      std::memcpy(raw, p, l);
      rc = line_insert_bytes(raw, l, dest);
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
