// The block cache: the ring of in-memory blocks, eviction, the spill file
// and the allocator that takes memory back from the cache.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/host.h"
#include "engine/internal.h"
#include "engine/safe_write.h"
#include "engine/undo.h"

namespace engine_detail {

static std::size_t block_bytes() { return sizeof(TextBlock) + E.g.image; }

void ring_insert_head(TextBlock* blk) {
  if (!E.ring_head) {
    blk->ring_next = blk->ring_prev = blk;
  } else {
    blk->ring_next = E.ring_head;
    blk->ring_prev = E.ring_head->ring_prev;
    E.ring_head->ring_prev->ring_next = blk;
    E.ring_head->ring_prev = blk;
  }
  E.ring_head = blk;
  E.in_ring++;
}

void ring_remove(TextBlock* blk) {
  if (blk == E.cold_first) {
    TextBlock* n = blk->ring_next;
    E.cold_first = n != blk && n != E.ring_head && n->cold ? n : nullptr;
  }
  if (blk->cold) {
    blk->cold = 0;
    E.cold_count--;
  }
  if (blk->ring_next == blk) {
    E.ring_head = nullptr;
  } else {
    blk->ring_prev->ring_next = blk->ring_next;
    blk->ring_next->ring_prev = blk->ring_prev;
    if (E.ring_head == blk) E.ring_head = blk->ring_next;
  }
  blk->ring_next = blk->ring_prev = nullptr;
  E.in_ring--;
}

static void ring_to_head(TextBlock* blk) {
  if (E.ring_head == blk && !blk->cold) return;
  ring_remove(blk);
  ring_insert_head(blk);
}

// A walk reads each block once: what it brings in goes between the blocks
// in use and the cold ones before it, the oldest cold block last in the
// ring, so that eviction takes cold blocks first, oldest first. Only blocks
// that can be read again (a clean copy in the file or the spill file) go
// cold.
void ring_insert_read(TextBlock* blk) {
  if (!walk_active() || blk->changed || blk->copy == LOC_NONE) {
    ring_insert_head(blk);
    return;
  }
  TextBlock* before = E.cold_first ? E.cold_first : E.ring_head;
  if (!before || (before == E.ring_head && E.cold_first)) {
    ring_insert_head(blk);  // every block is cold: this one is the newest
  } else {
    blk->ring_next = before;
    blk->ring_prev = before->ring_prev;
    before->ring_prev->ring_next = blk;
    before->ring_prev = blk;
    E.in_ring++;
  }
  blk->cold = 1;
  E.cold_count++;
  E.cold_first = blk;
}

void block_warm(TextBlock* blk) {
  if (blk->cold && blk->ring_next) ring_to_head(blk);
}

// How many cold blocks a walk keeps: enough for the lines around its place,
// never the whole cache.
static std::int32_t cold_cap() {
  std::int32_t c = cache_effective_limit() / 8;
  return c < 8 ? 8 : c > 256 ? 256 : c;
}

std::int32_t cache_effective_limit() {
  std::int32_t lim = E.limit_blocks < 0 ? E.default_blocks : E.limit_blocks;
  if (E.cap_blocks > 0 && lim > E.cap_blocks) lim = E.cap_blocks;
  if (lim < 3) lim = 3;
  return lim;
}

// ---- the spill file ----

static MsgCode spill_try_dir(const std::string& dir) {
  // A full path, so that the file is found again at exit whatever the
  // current directory is by then.
  std::string base = dir;
  if (base.empty() || base[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return MSG_PATH_NOT_FOUND;
    base = (base.empty() || base == ".") ? std::string(cwd) : std::string(cwd) + "/" + base;
  }
  if (base.back() == '/' && base.size() > 1) base.pop_back();
  // An unpredictable name made exclusively, and unlinked at once: only the
  // open descriptor holds the file, so no way out of the editor (kill -9
  // included) leaves it behind.
  std::string name;
  int fd = temp_create(base, "$trv.", 0600, &name);
  if (fd < 0) {
    // Creating a name fails with ENOENT only when its directory is missing.
    return errno == ENOENT ? MSG_PATH_NOT_FOUND : host_code(errno, MSG_PATH_NOT_FOUND);
  }
  ::unlink(name.c_str());
  E.spill_fd = fd;
  std::snprintf(E.spill_name, sizeof E.spill_name, "%s", name.c_str());
  E.spill_size = 0;
  E.spill_free = -1;
  return 0;
}

static MsgCode spill_open() {
  MsgCode first = 0;
  for (int round = 0; round < 2; round++) {
    std::string dirs[4];
    int nd = 0;
    if (round == 0 && E.spill_dir[0]) dirs[nd++] = std::string(pstr_view(E.spill_dir));
    if (const char* t = std::getenv("TMP"); t && *t) dirs[nd++] = t;
    if (const char* t = std::getenv("TMPDIR"); t && *t) dirs[nd++] = t;
    dirs[nd++] = ".";
    for (int i = 0; i < nd; i++) {
      MsgCode rc = spill_try_dir(dirs[i]);
      if (rc == 0) return 0;
      if (!first) first = rc;
    }
    if (round == 0) {
      if (!E.spill_dir[0]) break;  // the second round would repeat the first
      E.spill_dir[0] = 0;
    }
  }
  if ((first == MSG_DRIVE_NOT_READY || first == MSG_WRITE_PROTECTED ||
       first == MSG_ACCESS_DENIED) && E.dir_fn) {
    PStr dir[BUF_NAME_CAP + 1] = {0};
    if (E.dir_fn(first, dir, BUF_NAME_CAP, E.dir_ctx)) {
      pstr_copy(E.spill_dir, dir, BUF_NAME_CAP);
      MsgCode rc = spill_try_dir(std::string(pstr_view(dir)));
      if (rc == 0) return 0;
      return rc;
    }
  }
  return first ? first : MSG_PATH_NOT_FOUND;
}

// Runs one spill-file access, asking the retry prompt (or retrying twice
// without one) while it fails.
template <class F>
static MsgCode with_retry(F&& op) {
  int tries = 0;
  for (;;) {
    MsgCode rc = op();
    if (rc == 0) return 0;
    if (E.retry_fn) {
      if (!E.retry_fn(MSG_SPILL_IO_ERROR, E.retry_ctx)) return rc;
    } else if (++tries > 2) {
      return rc;
    }
  }
}

void spill_free_slot(FilePos slot) {
  if (slot < 0 || E.spill_fd < 0) return;
  std::uint8_t head[8];
  std::uint64_t v = static_cast<std::uint64_t>(E.spill_free);
  for (int i = 0; i < 8; i++) head[i] = static_cast<std::uint8_t>(v >> (8 * i));
  // A slot whose link cannot be written is simply not reused.
  if (host_pwrite(E.spill_fd, head, 8, slot) == 0) E.spill_free = slot;
}

static MsgCode spill_take_slot(FilePos* slot) {
  if (E.spill_free >= 0) {
    FilePos s = E.spill_free;
    std::uint8_t head[8];
    MsgCode rc = with_retry([&] { return host_pread(E.spill_fd, head, 8, s); });
    if (rc) return rc;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= static_cast<std::uint64_t>(head[i]) << (8 * i);
    FilePos next = static_cast<FilePos>(v);
    // A link that points outside the file means the list is damaged: drop it.
    if (next != -1 && (next < 0 || next >= E.spill_size)) next = -1;
    E.spill_free = next;
    *slot = s;
    return 0;
  }
  std::int64_t end = E.spill_size;
  // The room the spill file may take (TORVE_SPILL_KB): beyond it a write
  // fails as on a full disk.
  if (E.spill_room >= 0 && end + E.g.image > E.spill_room) return MSG_DISK_FULL;
  // Past the notice size the spill file goes on growing (the file system
  // says when it is full); the notice comes once.
  if (end > E.spill_limit) {
    notice_global(MSG_SPILL_TOO_LARGE);
    E.spill_limit = INT64_MAX;
  }
  *slot = static_cast<FilePos>(end);
  return 0;
}

// Writes the block out if needed and takes it out of the ring; the memory
// stays with the caller.
static MsgCode block_write_out(TextBlock* v) {
  BlockDesc& d = E.desc[v->number];
  bool must = v->copy == LOC_NONE || v->changed;
  FilePos where = v->copy;
  if (must) {
    if (E.spill_fd < 0) {
      MsgCode rc = spill_open();
      if (rc) return rc;
    }
    FilePos slot = v->copy >= 0 ? v->copy : -1;
    if (slot < 0) {
      MsgCode rc = spill_take_slot(&slot);
      if (rc) return rc;
    }
    MsgCode rc = host_pwrite(E.spill_fd, v->image(), E.g.image, slot);
    if (rc) {
      if (v->copy < 0) spill_free_slot(slot);
      return rc;
    }
    if (slot + E.g.image > E.spill_size) E.spill_size = slot + E.g.image;
    E.stats.spill_writes++;
    where = slot;
  }
  ring_remove(v);
  d.loc = where;
  d.state &= ~DESC_IN_MEMORY;
  d.mem = nullptr;
  return 0;
}

// The least recently used block that is not pinned.
static TextBlock* ring_victim() {
  if (!E.ring_head) return nullptr;
  TextBlock* v = E.ring_head->ring_prev;
  for (std::int32_t i = 0; i < E.in_ring; i++, v = v->ring_prev)
    if (!v->pinned) return v;
  return nullptr;
}

static MsgCode block_evict(TextBlock** out) {
  TextBlock* v = ring_victim();
  if (!v) return MSG_NOT_ENOUGH_MEMORY;
  MsgCode rc = block_write_out(v);
  if (rc) return rc;
  *out = v;
  return 0;
}

static TextBlock* heap_block() {
  void* p = host_alloc(block_bytes());
  return static_cast<TextBlock*>(p);
}

// A memory block; `growth`: for a block that adds to what is stored (a new
// block) rather than one that brings stored text back into memory.
static MsgCode obtain(TextBlock** out, bool growth) {
  TextBlock* b = nullptr;
  TextBlock* oldest_cold = E.ring_head ? E.ring_head->ring_prev : nullptr;
  if (E.reserve_count > 0) {
    b = E.reserve[--E.reserve_count];
  } else if (E.cold_count >= cold_cap() && oldest_cold && oldest_cold->cold && !oldest_cold->pinned &&
             !oldest_cold->changed && oldest_cold->copy != LOC_NONE &&
             block_write_out(oldest_cold) == 0) {
    // A walk past its share of the cache: the oldest block it read goes
    // (it has its copy), instead of more memory.
    b = oldest_cold;
  } else if (E.obtained < cache_effective_limit() && (b = heap_block()) != nullptr) {
    E.obtained++;
  } else {
    MsgCode rc = block_evict(&b);
    if (rc == MSG_NOT_ENOUGH_MEMORY || (rc && (!growth || undo_taking_back()))) {
      // Everything in memory is held by the running operation: go past
      // the limit rather than fail it. So too when the spill file cannot
      // take the block to evict: text already stored can still be read
      // (and saved), and a failed operation can still be taken back; only
      // what would add to the text fails.
      b = heap_block();
      if (!b) return MSG_NOT_ENOUGH_MEMORY;
      E.obtained++;
    } else if (rc) {
      return rc;
    }
  }
  std::memset(b, 0, sizeof(TextBlock));
  *out = b;
  return 0;
}

MsgCode block_obtain(TextBlock** out) { return obtain(out, false); }

void block_release(TextBlock* blk) {
  if (E.reserve_count < 4) {
    E.reserve[E.reserve_count++] = blk;
  } else {
    host_free(blk);
    E.obtained--;
  }
}

MsgCode block_new(BufRec& buf, BlockNo* out, TextBlock** blk) {
  BlockNo b;
  MsgCode rc = desc_take(&b);
  if (rc) return rc;
  TextBlock* t;
  rc = obtain(&t, true);
  if (rc) {
    desc_free(b);
    return rc;
  }
  std::memset(t->image(), 0, 3);
  t->changed = 1;
  t->copy = LOC_NONE;
  t->number = b;
  BlockDesc& d = E.desc[b];
  d.state = DESC_IN_MEMORY;
  d.loc = 0;
  d.sec_loc = -1;
  d.next = d.prev = NO_BLOCK;
  d.used = 0;
  d.mem = t;
  d.owner = &buf;
  ring_insert_head(t);
  *out = b;
  *blk = t;
  return 0;
}

MsgCode block_fetch(BufRec& buf, BlockNo b, TextBlock** out) {
  if (b < 0 || b >= E.desc_count) return MSG_INVALID_POINT;
  BlockDesc& d = E.desc[b];
  if (d.state & DESC_IN_MEMORY) {
    // The order of the ring only matters once blocks must be evicted: while
    // the cache has room, a hit leaves the ring alone.
    if (d.mem->cold) {
      if (!walk_active()) ring_to_head(d.mem);  // used again: no longer cold
    } else if (E.obtained >= cache_effective_limit()) {
      ring_to_head(d.mem);
    }
    *out = d.mem;
    return 0;
  }
  if (loc_is_chunk(d.loc)) return chunk_read(buf, b, out);
  if (d.loc < 0) return MSG_SPILL_IO_ERROR;
  TextBlock* t;
  MsgCode rc = block_obtain(&t);
  if (rc) return rc;
  BlockDesc& dd = E.desc[b];  // the table may not move here, but stay safe
  FilePos slot = dd.loc;
  rc = with_retry([&] { return host_pread(E.spill_fd, t->image(), E.g.image, slot); });
  if (rc) {
    block_release(t);
    return rc;
  }
  // A damaged image must not lead to reads outside the block: its entries
  // must add up to the bytes its descriptor says it holds.
  std::int32_t cnt = blk_count(t);
  bool sound = cnt <= E.g.payload && blk_split(t) <= 1 && dd.used + cnt <= E.g.payload;
  if (sound) {
    std::int32_t sum = 0;
    for (std::int32_t k = 0; k < cnt; k++) sum += blk_len(t, k);
    sound = sum == dd.used;
  }
  if (!sound) {
    block_release(t);
    return MSG_ERROR_READING;
  }
  E.stats.spill_reads++;
  t->changed = 0;
  t->copy = slot;
  t->number = b;
  dd.state |= DESC_IN_MEMORY;
  dd.mem = t;
  ring_insert_read(t);
  (dd.owner ? *dd.owner : buf).block_read = 1;
  *out = t;
  return 0;
}

void cache_reset() {
  while (E.ring_head) {
    TextBlock* t = E.ring_head;
    ring_remove(t);
    host_free(t);
  }
  for (int i = 0; i < E.reserve_count; i++) host_free(E.reserve[i]);
  E.reserve_count = 0;
  E.obtained = 0;
  spill_close();
}

static void trim_to_limit() {
  std::int32_t lim = cache_effective_limit();
  while (E.obtained > lim) {
    if (E.reserve_count > 0) {
      host_free(E.reserve[--E.reserve_count]);
      E.obtained--;
      continue;
    }
    TextBlock* v;
    if (block_evict(&v)) return;
    host_free(v);
    E.obtained--;
  }
}

}  // namespace engine_detail

using namespace engine_detail;

MsgCode cache_set_limits(std::int32_t mem_kb, std::int32_t sec_kb) {
  if (mem_kb < 0) {
    E.limit_blocks = -1;
    E.mem_kb = -1;
  } else {
    std::int64_t blocks = static_cast<std::int64_t>(mem_kb) * 1024 / E.g.alloc + 1;
    // Refused: both limits stay as they were.
    if (blocks < 3) return MSG_NOT_ENOUGH_MEMORY;
    if (blocks > DESC_MAX) blocks = DESC_MAX;
    E.limit_blocks = static_cast<std::int32_t>(blocks);
    E.mem_kb = mem_kb;
  }
  // The secondary cache comes in handles of 128 KB.
  E.sec_kb = sec_kb < 0 ? -1 : sec_kb / 128 * 128;
  if (E.inited) trim_to_limit();
  return 0;
}

void cache_get_limits(std::int32_t* mem_kb, std::int32_t* sec_kb) {
  if (mem_kb) *mem_kb = E.mem_kb;
  if (sec_kb) *sec_kb = E.sec_kb;
}

MsgCode cache_shrink(std::size_t bytes) {
  std::size_t freed = 0;
  while (freed < bytes && E.obtained > 3) {
    TextBlock* v;
    if (E.reserve_count > 0) {
      v = E.reserve[--E.reserve_count];
    } else {
      MsgCode rc = block_evict(&v);
      if (rc == MSG_NOT_ENOUGH_MEMORY) break;
      if (rc) return rc;
    }
    host_free(v);
    E.obtained--;
    freed += block_bytes();
  }
  return freed < bytes ? 1 : 0;
}

void* mem_alloc_with_release(std::size_t bytes) {
  for (;;) {
    void* p = host_alloc(bytes);
    if (p) return p;
    if (!E.inited || cache_shrink(bytes) != 0) {
      // One last try with whatever the shrink gave back.
      return host_alloc(bytes);
    }
  }
}

void* mem_realloc_with_release(void* block, std::size_t old_bytes, std::size_t new_bytes) {
  void* p = mem_alloc_with_release(new_bytes);
  if (!p) return nullptr;
  if (block) {
    std::memcpy(p, block, old_bytes < new_bytes ? old_bytes : new_bytes);
    host_free(block);
  }
  return p;
}

void mem_release(void* block) { host_free(block); }

void ext_memory_select(std::int32_t, std::int32_t) { E.sec_kb = 0; }

void spill_set_dir(const PStr* dir) {
  if (E.spill_fd >= 0) return;
  if (!dir) {
    E.spill_dir[0] = 0;
    return;
  }
  pstr_copy(E.spill_dir, dir, BUF_NAME_CAP);
}

void spill_get_dir(PStr* dir, StrPos cap) { pstr_copy(dir, E.spill_dir, cap); }

void spill_close() {
  // The file was unlinked when it was made: closing it frees it. Its old
  // name is never unlinked again (someone else may hold it by now).
  if (E.spill_fd >= 0) ::close(E.spill_fd);
  E.spill_fd = -1;
  E.spill_name[0] = 0;
  E.spill_size = 0;
  E.spill_free = -1;
  E.spill_limit = 2047483647;
}

void spill_path(PStr* path, StrPos cap) { pstr_set(path, E.spill_name, cap); }

void cache_set_retry_prompt(SpillRetryFn fn, void* ctx) {
  E.retry_fn = fn;
  E.retry_ctx = ctx;
}

void cache_set_dir_prompt(SpillDirPromptFn fn, void* ctx) {
  E.dir_fn = fn;
  E.dir_ctx = ctx;
}

CacheStats cache_stats() {
  CacheStats s = E.stats;
  s.blocks_obtained = E.obtained;
  s.limit_blocks = E.inited ? cache_effective_limit() : -1;
  s.in_ring = E.in_ring;
  s.spill_size = E.spill_size;
  return s;
}

std::int64_t cache_limit_bytes() {
  return static_cast<std::int64_t>(cache_effective_limit()) * E.g.alloc;
}
