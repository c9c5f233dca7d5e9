// The block cache: limits, slot reuse, the spill-size notice, the retry
// prompt on a damaged spill file, and memory given back to allocations.
#include <unistd.h>

#include "engine/host.h"
#include "engine/internal.h"
#include "engine/tests/test_util.h"

namespace {

class Cache : public EngineTest {
 protected:
  // A buffer of `lines` lines of 100 bytes, built by inserts (no file
  // behind it, so every evicted block goes to the spill file).
  void fill(TBuf& b, int lines) {
    LineCursor c;
    line_first(c, b);
    for (int i = 0; i < lines; i++) {
      PBuf t(std::to_string(100000 + i) + std::string(92, '.'));
      ASSERT_EQ(line_insert(t, c), 0);
    }
  }
};

TEST_F(Cache, LimitsInBlocks) {
  start(12);
  EXPECT_EQ(cache_stats().limit_blocks, 3);  // 12 KB / 4421 + 1
  EXPECT_EQ(cache_set_limits(4, -1), MSG_NOT_ENOUGH_MEMORY);  // 1 block: refused
  EXPECT_EQ(cache_stats().limit_blocks, 3);
  ASSERT_EQ(cache_set_limits(100, -1), 0);
  EXPECT_EQ(cache_stats().limit_blocks, 24);
  std::int32_t kb, sec;
  cache_get_limits(&kb, &sec);
  EXPECT_EQ(kb, 100);
  // The secondary figure is kept in whole 128 KB handles; a refused memory
  // limit changes neither.
  ASSERT_EQ(cache_set_limits(100, 300), 0);
  EXPECT_EQ(cache_set_limits(4, 1000), MSG_NOT_ENOUGH_MEMORY);
  cache_get_limits(&kb, &sec);
  EXPECT_EQ(kb, 100);
  EXPECT_EQ(sec, 256);
  TBuf b;
  fill(b, 2000);
  EXPECT_LE(cache_stats().blocks_obtained, 24);
  // Lowering the limit gives blocks back at once.
  ASSERT_EQ(cache_set_limits(12, -1), 0);
  EXPECT_LE(cache_stats().blocks_obtained, 3);
  EXPECT_EQ(all_lines(b).size(), 2001u);
}

TEST_F(Cache, UnchangedChunksAreNeverSpilled) {
  start(12);
  std::string big;
  for (int i = 0; i < 20000; i++) big += "chunk line " + std::to_string(i) + "\n";
  write_file(dir + "/f", big);
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, (dir + "/f").c_str(), {}), 0);
  for (int round = 0; round < 2; round++) EXPECT_EQ(all_lines(b).size(), 20000u);
  CacheStats s = cache_stats();
  EXPECT_GT(s.chunk_reads, 2 * (static_cast<std::int32_t>(big.size()) / 4096));  // read again, not spilled
  EXPECT_EQ(s.spill_writes, 0);
  PBuf sp;
  spill_path(sp, 255);
  EXPECT_EQ(sp.str(), "");  // never needed
}

// The spill file's name cannot be guessed and is gone from the directory
// as soon as it is made, so that no kill leaves it behind and a name made
// in advance by someone else is neither used nor touched.
TEST_F(Cache, SpillFileIsUnpredictableAndUnlinked) {
  write_file(dir + "/$trv.0", "someone else's");
  start(12);
  TBuf b;
  fill(b, 500);
  EXPECT_GT(cache_stats().spill_writes, 0);
  PBuf sp;
  spill_path(sp, 255);
  EXPECT_EQ(sp.str().rfind(dir + "/$trv.", 0), 0u) << sp.str();
  EXPECT_NE(sp.str(), dir + "/$trv.0");
  EXPECT_FALSE(file_exists(sp.str()));
  EXPECT_EQ(all_lines(b).size(), 501u);
  engine_shutdown();
  started = false;
  EXPECT_EQ(read_file(dir + "/$trv.0"), "someone else's");
}

TEST_F(Cache, ChangedBlockGoesBackToItsSlot) {
  start(12);
  TBuf b;
  fill(b, 600);  // about 14 blocks
  // Change every line, reading each block back from its slot and writing
  // it out again: once every block has a slot the spill file stops growing.
  LineCursor c;
  line_first(c, b);
  do {
    PBuf t("changed");
    ASSERT_EQ(line_replace(t, c), 0);
  } while (line_next(c) == 0);
  CacheStats s1 = cache_stats();
  ASSERT_GT(s1.spill_size, 0);
  line_first(c, b);
  do {
    PBuf t("again");
    ASSERT_EQ(line_replace(t, c), 0);
  } while (line_next(c) == 0);
  CacheStats s2 = cache_stats();
  EXPECT_GT(s2.spill_writes, s1.spill_writes);
  EXPECT_EQ(s2.spill_size, s1.spill_size);
  // Deleting lines frees blocks; their slots are reused before the file grows.
  line_first(c, b);
  for (int i = 0; i < 300; i++) ASSERT_EQ(line_delete(c), 0);
  fill(b, 250);
  EXPECT_EQ(cache_stats().spill_size, s1.spill_size);
}

TEST_F(Cache, SpillTooLargeIsReportedOnce) {
  start(12);
  engine_detail::E.spill_limit = 3 * engine_geometry().image;
  TBuf b;
  fill(b, 1500);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), MSG_SPILL_TOO_LARGE), 1);
  EXPECT_GT(cache_stats().spill_size, 10 * engine_geometry().image);
}

struct Prompt {
  int asked = 0;
  bool retry = false;
};

bool answer(MsgCode code, void* ctx) {
  auto* p = static_cast<Prompt*>(ctx);
  EXPECT_EQ(code, MSG_SPILL_IO_ERROR);
  p->asked++;
  return p->retry && p->asked < 3;
}

TEST_F(Cache, RetryPromptOnDamagedSpillFile) {
  start(12);
  TBuf b;
  fill(b, 600);
  ASSERT_EQ(ftruncate(engine_detail::E.spill_fd, 0), 0);  // every image is gone
  ASSERT_FALSE(engine_detail::E.desc[b.first_block].state & engine_detail::DESC_IN_MEMORY);
  ASSERT_EQ(cache_set_limits(100, -1), 0);  // room, so that nothing is written out first
  Prompt p;
  cache_set_retry_prompt(answer, &p);
  LineCursor c{.buf = &b};
  EXPECT_EQ(line_goto(c, 2), MSG_ERROR_READING);  // "I": the operation fails
  EXPECT_EQ(p.asked, 1);
  p.retry = true;
  p.asked = 0;
  EXPECT_EQ(line_goto(c, 2), MSG_ERROR_READING);  // retried, then given up
  EXPECT_EQ(p.asked, 3);
  // Without a prompt the engine retries a bounded number of times.
  cache_set_retry_prompt(nullptr, nullptr);
  EXPECT_EQ(line_goto(c, 2), MSG_ERROR_READING);
  // An image that reads back wrong (here: a hole of zeros) is refused too.
  ASSERT_EQ(ftruncate(engine_detail::E.spill_fd, 40 * engine_geometry().image), 0);
  EXPECT_EQ(line_goto(c, 2), MSG_ERROR_READING);
  // The engine stays usable: a new buffer works.
  TBuf other;
  LineCursor d;
  ASSERT_EQ(line_first(d, other), 0);
  PBuf t("still fine");
  ASSERT_EQ(line_insert(t, d), 0);
  EXPECT_EQ(all_lines(other), (std::vector<std::string>{"", "still fine"}));
}

TEST_F(Cache, AllocationsTakeMemoryFromTheCache) {
  start(-1);
  TBuf b;
  fill(b, 3000);
  std::int32_t before = cache_stats().blocks_obtained;
  ASSERT_GT(before, 20);
  // The heap refuses once; the allocator gives cache blocks back (writing
  // them to the spill file) and the retry succeeds.
  engine_detail::host_fail_next_allocs(1);
  void* p = mem_alloc_with_release(10000);
  EXPECT_NE(p, nullptr);
  mem_release(p);
  std::int32_t after = cache_stats().blocks_obtained;
  EXPECT_LT(after, before);
  EXPECT_GE(before - after, 3);  // 10000 bytes are three blocks
  // A heap that keeps refusing empties the cache down to 3 blocks, no further.
  engine_detail::host_fail_next_allocs(1000000);
  p = mem_alloc_with_release(100000000);
  engine_detail::host_fail_next_allocs(0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cache_stats().blocks_obtained, 3);
  EXPECT_EQ(all_lines(b).size(), 3001u);  // the text survived in the spill file
}

}  // namespace
