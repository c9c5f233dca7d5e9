// What the engine's own files share: the descriptor table, the in-memory
// block layout and the cache state. Not for use outside engine/.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/buffer.h"
#include "engine/cache.h"

namespace engine_detail {

// How a buffer's chunks are cut into entries (BufRec::divide_mode).
constexpr std::uint8_t DIVIDE_TEXT = 0, DIVIDE_RAW = 2, DIVIDE_RECORD = 3;

// Descriptor state word.
constexpr std::uint16_t DESC_IN_MEMORY = 0x8000;
constexpr std::uint16_t DESC_COUNT_MASK = 0x7FFF;
constexpr std::uint16_t DESC_UNDIVIDED = 0x7FFF;

// Copy/spill locations (TextBlock::copy and BlockDesc::loc when not in memory).
constexpr FilePos LOC_NONE = -2;          // no valid copy anywhere
inline bool loc_is_chunk(FilePos loc) { return loc < 0 && loc != LOC_NONE; }
inline FilePos chunk_loc(FilePos file_offset) { return ~file_offset; }
inline FilePos chunk_offset(FilePos loc) { return ~loc; }

// The table grows by half its size (at least 400) as blocks are needed; its
// bound only keeps the arithmetic in range.
constexpr std::int32_t DESC_GROW = 400;
constexpr std::int32_t DESC_MAX = 0x3FFFFFFF;

// An in-memory block: the ring links, the changed flag, where its valid
// copy is, its number, then the stored image (split flag, entry count,
// payload). Allocated as sizeof(TextBlock) + image bytes.
struct TextBlock {
  TextBlock* ring_next;
  TextBlock* ring_prev;
  std::uint8_t changed;
  std::uint8_t pinned;   // held by the running operation: not evicted
  std::uint8_t cold;     // read by a walk and not used since: evicted first
  FilePos copy;          // >= 0 spill slot, LOC_NONE, or a source chunk
  BlockNo number;
  std::uint8_t* image() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

// A descriptor names one block, or (extent = 1) an unread run of whole
// chunks of the source: `used` bytes from chunk_offset(loc), which is cut
// into chunks as they are needed. An extent's line count (the lines that
// end in it) is in ext_lines once it has been counted (-1 before).
struct BlockDesc {
  std::uint16_t state;   // DESC_IN_MEMORY | line count (or DESC_UNDIVIDED)
  std::uint8_t extent;   // an unread extent of one or more chunks
  FilePos loc;           // out of memory: spill slot or chunk; in memory: unused
  std::int32_t sec_loc;  // secondary-cache location, -1 = none (always here)
  BlockNo next, prev;
  std::int32_t used;     // text bytes in the block (in the extent)
  LineNo ext_lines;      // an extent's line count, -1 = not yet counted
  TextBlock* mem;        // the block while in memory
  BufRec* owner;         // the buffer whose chain holds it (null when free)
};
inline bool desc_is_extent(const BlockDesc& d) { return d.extent && !(d.state & DESC_IN_MEMORY); }

struct EngineState {
  bool inited = false;
  BlockGeometry g{};
  BlockDesc* desc = nullptr;
  std::int32_t desc_count = 0;
  BlockNo free_desc = NO_BLOCK;
  // cache
  TextBlock* ring_head = nullptr;
  std::int32_t in_ring = 0;
  // The cold blocks are the ring's last ones, the newest first.
  TextBlock* cold_first = nullptr;
  std::int32_t cold_count = 0;
  TextBlock* reserve[4] = {};
  int reserve_count = 0;
  std::int32_t obtained = 0;
  std::int32_t limit_blocks = -1;   // as asked (-1 = none: the host default)
  std::int32_t default_blocks = 0;  // the host default
  std::int32_t cap_blocks = -1;     // TORVE_CACHE_KB
  std::int32_t mem_kb = -1, sec_kb = -1;
  // spill file
  int spill_fd = -1;
  FilePos spill_size = 0;
  FilePos spill_free = -1;
  PStr spill_dir[BUF_NAME_CAP + 1] = {0};
  char spill_name[4096] = {0};
  std::int64_t spill_limit = 2047483647;
  std::int64_t spill_room = -1;     // TORVE_SPILL_KB in bytes, -1 = what the disk holds
  // scratch
  std::uint8_t scratch[512];
  // hooks
  FixPositionsFn fix_fn = nullptr;
  void* fix_ctx = nullptr;
  NoticeFn notice_fn = nullptr;
  void* notice_ctx = nullptr;
  SpillRetryFn retry_fn = nullptr;
  void* retry_ctx = nullptr;
  SpillDirPromptFn dir_fn = nullptr;
  void* dir_ctx = nullptr;
  BufRec* buffers = nullptr;
  CacheStats stats{};
};

extern EngineState E;

// Image accessors.
inline std::uint8_t& blk_split(TextBlock* b) { return b->image()[0]; }
inline std::int32_t blk_count(TextBlock* b) {
  return b->image()[1] | (b->image()[2] << 8);
}
inline void blk_set_count(TextBlock* b, std::int32_t n) {
  b->image()[1] = static_cast<std::uint8_t>(n & 0xFF);
  b->image()[2] = static_cast<std::uint8_t>((n >> 8) & 0xFF);
}
inline std::uint8_t* blk_text(TextBlock* b) { return b->image() + 3; }
// Length byte of entry k (k = 0, 1, 2, ... from the start of the block).
inline std::uint8_t& blk_len(TextBlock* b, std::int32_t k) {
  return blk_text(b)[E.g.payload - 1 - k];
}
inline std::int32_t sentinel_len(const BufRec& buf) { return buf.rec_len ? buf.rec_len : 1; }
// Does the cursor name a block of its own buffer's chain?
inline bool cursor_in_chain(const LineCursor& c) {
  return c.buf && c.block >= 0 && c.block < E.desc_count && E.desc[c.block].owner == c.buf;
}

// ---- descriptors (buffer.cc) ----
MsgCode desc_take(BlockNo* out);
// Makes sure that `free_needed` descriptors can be taken (one allocation).
MsgCode desc_reserve(std::int32_t free_needed);
void desc_free(BlockNo b);
void desc_set_count(BlockNo b);  // the lines that end in the block, from the in-memory block
// The line that block b's last entry leaves open (what went on in a chunk
// that is gone) ends there: a line end is put after it.
MsgCode block_close_line(BufRec& buf, BlockNo b);
// Unlinks an emptied block from its buffer's chain and frees it.
void block_unlink_free(BufRec& buf, BlockNo b);
void notice(BufRec* buf, MsgCode code);  // once-per-buffer for -2011
void notice_global(MsgCode code);

// ---- cache (cache.cc) ----
// Brings block b of buf into memory at the head of the ring.
MsgCode block_fetch(BufRec& buf, BlockNo b, TextBlock** out);
MsgCode block_obtain(TextBlock** out);
void block_release(TextBlock* blk);
void ring_insert_head(TextBlock* blk);
// A block just read from its file or the spill file: cold while a walk
// reads it (and it has a copy to be read again from), else at the head.
void ring_insert_read(TextBlock* blk);
// A cold block used outside a walk, or changed, joins the others.
void block_warm(TextBlock* blk);
void ring_remove(TextBlock* blk);
void spill_free_slot(FilePos slot);
// A new in-memory block for a new descriptor (fresh, empty, changed, no copy).
MsgCode block_new(BufRec& buf, BlockNo* out, TextBlock** blk);
void cache_reset();
std::int32_t cache_effective_limit();

// ---- files (files.cc) ----
// How many bytes of p[0, n) are ch (vector units where the host has them).
std::int64_t count_byte(const std::uint8_t* p, std::size_t n, std::uint8_t ch);
// The lines that end in source bytes p[0, len) from chunk start `start`
// (whole chunks, not the file's last) once they are read into blocks: line
// ends in text mode, entries in record and raw mode.
LineNo unread_lines(const BufRec& buf, const std::uint8_t* p, std::size_t len, FilePos start);
// The entries (their lengths, in order) that reading those bytes makes in
// record or raw mode, where every entry is a line.
void unread_entries(const BufRec& buf, const std::uint8_t* p, std::size_t len, FilePos start,
                    std::vector<std::int32_t>* out);
// The largest extent made when a file is opened (1 GB; tests make it small).
extern std::int64_t extent_max;
// Cuts the chunk of extent b that holds source offset `src` out as a
// descriptor of its own (undivided, not yet read); what lies before and
// after it stays one extent each. lines_before: the extent's lines before
// that chunk when the caller knows them, else -1. *out = the chunk's
// descriptor, *rel = its first byte's offset from the extent's start.
MsgCode extent_cut(BufRec& buf, BlockNo b, FilePos src, LineNo lines_before, BlockNo* out,
                   FilePos* rel);
// Splits extent b at the chunk start at or before source offset `at` (which
// must lie inside it, past its first chunk): b keeps what comes before,
// *second (new, after b) the rest; both stay unread.
MsgCode extent_split(BufRec& buf, BlockNo b, FilePos at, BlockNo* second);
// The lines that end in extent b, counted from the source in large reads
// the first time (no block is made).
MsgCode extent_lines(BufRec& buf, BlockNo b, LineNo* n);
// Finds the chunk of extent b in which its j-th line end (from 0) lies and
// cuts it out (extent_cut); *found false when the extent has fewer (its
// count is then known).
MsgCode extent_find_line(BufRec& buf, BlockNo b, LineNo j, bool* found);
// Gives the bytes of extent b, read from the source in large pieces, to
// put(bytes, n), which returns 0 or an error code that ends the copy.
MsgCode extent_copy(BufRec& buf, BlockNo b,
                    const std::function<MsgCode(const std::uint8_t*, std::size_t)>& put);
// Copies the bytes of extent b but its last `keep` into the file `to` at
// its offset, straight from file to file where the host can
// (copy_file_range), else in large reads; the last `keep` bytes go to
// tail. 0, or the error of the read or of the write.
MsgCode extent_copy_to(BufRec& buf, BlockNo b, int to, std::uint8_t* tail, std::int32_t keep);
// Reads chunk b of buf's source into memory and divides it into lines.
MsgCode chunk_read(BufRec& buf, BlockNo b, TextBlock** out);
// Does the buffer read unread chunks from the file at `path`? The same
// file by identity (device and inode of the open source against the
// path's), so that long paths, links and renamed sources are told right;
// by the full path when the path names no file.
bool source_is(const BufRec& buf, const std::string& path);
// Has the buffer's open source changed since it was opened? Marks it
// (source_changed) and notices "File changed on disk" the first time.
bool source_check(BufRec& buf);
// Drops the unread chunks of a buffer whose source changed, at a point
// where no operation holds a block of it; the buffer becomes incomplete.
void source_settle(BufRec& buf);
// The buffer's unread chunks are read from `fd` from now on: a complete
// copy (named `path`, or unlinked) of its source, byte for byte at the same
// offsets, made before the source itself is written over. The buffer takes
// a duplicate of fd; the old source is closed. False (nothing changed) when
// the buffer has no source, or the copy is not of the source as the buffer
// opened it (`copied` is the identity of the file the copy was made from,
// as it was once the copy was complete).
bool source_move(BufRec& buf, int fd, const std::string& path, const FileId& copied);
// While one of these lives, chunk reads are served from a large read-ahead
// of the source (for walks that read chunk after chunk).
// Is a walk (a ReadAheadScope) running?
bool walk_active();
struct ReadAheadScope {
  ReadAheadScope();
  ~ReadAheadScope();
  ReadAheadScope(const ReadAheadScope&) = delete;
  ReadAheadScope& operator=(const ReadAheadScope&) = delete;
};

// ---- long steps (poll.cc) ----
// Asks the hook (throttled) after a piece of work (may_stop: whether the
// step would stop at a break now) (weight: about one line's
// worth each; POLL_READ for a large read of the source, so that every one
// looks at the clock): its answer, true when a break was asked for.
bool poll_stop(std::uint32_t weight, bool may_stop);
constexpr std::uint32_t POLL_READ = 0xFFFF;
constexpr std::uint32_t POLL_BLOCK = 16;  // a block looked at (perhaps read from the file)
// A step that only reads asks this between its pieces of work: true when it
// is to stop with -3020, which only happens inside a BreakableRead or under a
// breakable savepoint, and never while a change is under way (the step is
// then part of a change) or an operation is being taken back.
bool read_stop(std::uint32_t weight = 1);
// Held by every changing primitive for as long as it runs. check(): asked
// before the primitive changes anything; -3020 when buf is held by a
// breakable savepoint and a break was asked for (then every later change
// under that savepoint is refused too, until it is released), else 0. Only
// the outermost primitive asks; the hook is still asked (the busy row).
struct ChangeEntry {
  ChangeEntry();
  ~ChangeEntry();
  MsgCode check(const BufRec& buf);
  ChangeEntry(const ChangeEntry&) = delete;
  ChangeEntry& operator=(const ChangeEntry&) = delete;
  bool outer;
};
// Breakable savepoints being held (undo.cc keeps the count; poll.cc the latch).
void breakable_hold();
void breakable_release();
bool undo_breakable(const BufRec& buf);  // buf is held by a breakable savepoint

// Keeps a block in memory while an operation holds a pointer into it.
struct Pin {
  TextBlock* b;
  explicit Pin(TextBlock* blk) : b(blk) { if (b) b->pinned++; }
  ~Pin() { if (b) b->pinned--; }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
};

}  // namespace engine_detail
