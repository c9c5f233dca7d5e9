// The block cache: which text blocks stay in memory, the spill file the
// others go to, and the allocator that takes memory back from the cache.
//
// In-memory blocks form a least-recently-used ring. The memory limit counts
// blocks; when it is reached the least recently used block is written out
// (only when it has no valid copy elsewhere or was changed since) and its
// memory reused. The spill file "$trv.N" is created on first need with
// exclusive creation, in the spill directory, then TMP, TMPDIR and the
// current directory; its slots are reused through a free-slot list and it
// is deleted at exit. This host has no secondary cache.
//
// The environment variable TORVE_CACHE_KB caps the block cache for any
// program (at least 3 blocks); without it the default limit is a quarter
// of physical memory, at most what the descriptor table can address.
// TORVE_SPILL_KB bounds the spill file: a block that would take it past
// that many KB is not written and the operation that needed it fails with
// "Insufficient disk space", as on a full disk (to try what a full disk
// does without filling one).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/messages/messages.h"
#include "lib/pstr/pstr.h"

// Memory KB (-1 = no limit), secondary KB (kept rounded down to a multiple
// of 128, the size of one handle; no effect on this host).
// A memory limit below 3 blocks is refused with -2029 and the old limit kept.
// The limit in force is also capped by TORVE_CACHE_KB.
MsgCode cache_set_limits(std::int32_t mem_kb, std::int32_t sec_kb);
// The limits as last set (KB, -1 = none), for `cache-size`.
void cache_get_limits(std::int32_t* mem_kb, std::int32_t* sec_kb);
// The memory limit in force, in bytes (TORVE_CACHE_KB and the default
// counted), for operations that size their own memory by it.
std::int64_t cache_limit_bytes();
// Evicts and frees blocks until `bytes` have been given back, never going
// below 3 blocks. Returns 1 when fewer bytes were freed, else 0; a write
// error of the spill file is returned as its code.
MsgCode cache_shrink(std::size_t bytes);

// The allocator for everything that may be large: tries the heap, and on
// failure gives cache blocks back and tries again while that frees memory.
// Null when the allocation still fails. Free with mem_release.
void* mem_alloc_with_release(std::size_t bytes);
void* mem_realloc_with_release(void* block, std::size_t old_bytes, std::size_t new_bytes);
void mem_release(void* block);

// The -y option's extended memory (start and size in KB): this host has
// none, so the call only records that there is no secondary cache.
void ext_memory_select(std::int32_t start_kb, std::int32_t size_kb);

// The spill directory (the `spill-file-path` setting); it takes effect while
// no spill file exists yet.
void spill_set_dir(const PStr* dir);
void spill_get_dir(PStr* dir, StrPos cap);
// Closes and deletes the spill file (at exit; engine_shutdown does it too).
void spill_close();
// The spill file's path, empty while none exists (tests, diagnostics).
void spill_path(PStr* path, StrPos cap);

// The retry prompt "Spill file I/O error.  Type I to ignore.  Any other key
// will retry." (code -2031): the editor answers it; the function returns
// true to retry, false to ignore (the operation then fails). Without a
// prompt installed the engine retries twice and then fails.
using SpillRetryFn = bool (*)(MsgCode code, void* ctx);
void cache_set_retry_prompt(SpillRetryFn fn, void* ctx);
// When the spill file cannot be created in any directory with -21, -19 or
// -5, the editor may offer another directory: the function fills `dir` and
// returns true to try once more there. Without one the error is returned.
using SpillDirPromptFn = bool (*)(MsgCode code, PStr* dir, StrPos cap, void* ctx);
void cache_set_dir_prompt(SpillDirPromptFn fn, void* ctx);

// Counters for tests and the benchmark.
struct CacheStats {
  std::int32_t blocks_obtained;  // memory blocks taken from the heap
  std::int32_t limit_blocks;     // -1 = none
  std::int32_t in_ring;          // blocks holding text in memory
  std::int32_t spill_writes, spill_reads, chunk_reads;
  FilePos spill_size;
};
CacheStats cache_stats();
