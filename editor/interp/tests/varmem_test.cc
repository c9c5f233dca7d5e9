// The variable memory: record reuse, compaction, heap exhaustion, the
// free-slot list, region growth, and the state-file image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editor/interp/varmem.h"
#include "editor/interp/vm.h"

namespace {

// Exercises the variable memory directly, mostly without running byte code. Each test sets its own
// slot and heap limits with varmem_init or vm_init, small enough where needed to force compaction
// or exhaustion, and so does not depend on the test before it. Values go in through store() and
// come back through value(), while varmem_stats() shows what happened in the heap. The image tests
// save the memory to bytes and load it again, whole or damaged.
std::string value(Slot s) { return std::string(pstr_view(varmem_value(s))); }

int16_t store(Slot s, const std::string& v) { return varmem_store_text(s, v.data(), v.size()); }

TEST(VarmemTest, StoresReuseTheirRecordWhenLargeEnough) {
  ASSERT_EQ(varmem_init(100, 2000), 0);
  Slot s;
  ASSERT_EQ(varmem_alloc_global(&s), 0);
  ASSERT_EQ(store(s, "abcdef"), 0);
  uint32_t used = varmem_stats().heap_used;
  // Both this text and the next fit the record made for six characters, so the heap use must not
  // move. The seventh character further down forces a new record.
  ASSERT_EQ(store(s, "xyz"), 0);
  ASSERT_EQ(store(s, "123456"), 0);
  EXPECT_EQ(varmem_stats().heap_used, used);
  EXPECT_EQ(value(s), "123456");
  ASSERT_EQ(store(s, "1234567"), 0);
  EXPECT_GT(varmem_stats().heap_used, used);
  EXPECT_EQ(value(s), "1234567");
  // Text beyond 255 characters is cut, and the store still reports success.
  EXPECT_EQ(store(s, std::string(300, 'q')), 0);
  EXPECT_EQ(value(s), std::string(255, 'q'));
  EXPECT_EQ(value(SLOT_RC), "0");
}

// Rewriting values with growing lengths leaves garbage; once the free space
// runs out, compaction recovers it and the stores keep succeeding.
TEST(VarmemTest, CompactionRecoversGarbage) {
  ASSERT_EQ(varmem_init(100, 3000), 0);
  std::vector<Slot> slots(10);
  for (Slot& s : slots) ASSERT_EQ(varmem_alloc_global(&s), 0);
  // Rounds 1 to 39 store lengths 2 to 40, which is 8190 characters over the ten slots against a
  // limit of 3000. At most 400 characters are live at once, so compaction can make room.
  for (int round = 1; round <= 60; ++round)
    for (size_t i = 0; i < slots.size(); ++i)
      ASSERT_EQ(store(slots[i], std::string(size_t(round % 40 + 1), char('a' + i))), 0) << round;
  EXPECT_GT(varmem_stats().compactions, 0u);
  // Round 60 was the last: 60 % 40 + 1 = 21 characters.
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(value(slots[i]), std::string(21, char('a' + i)));
  EXPECT_EQ(value(SLOT_RC), "0");
}

TEST(VarmemTest, FullHeapReportsOutOfStringSpaceAndKeepsValue) {
  ASSERT_EQ(varmem_init(100, 600), 0);
  std::vector<Slot> slots(3);
  for (Slot& s : slots) ASSERT_EQ(varmem_alloc_global(&s), 0);
  ASSERT_EQ(store(slots[0], std::string(250, 'a')), 0);
  ASSERT_EQ(store(slots[1], std::string(250, 'b')), 0);
  ASSERT_EQ(store(slots[2], "small"), 0);
  // Even without "small" this would need 250 + 250 + 200 = 700 characters in a heap of 600, so
  // compaction cannot help. The failed store must leave the old value in place.
  EXPECT_EQ(store(slots[2], std::string(200, 'c')), -3012);
  EXPECT_EQ(value(slots[2]), "small");
  // Dropping a value makes room again.
  ASSERT_EQ(store(slots[0], ""), 0);
  EXPECT_EQ(store(slots[2], std::string(200, 'c')), 0);
  EXPECT_EQ(value(slots[1]), std::string(250, 'b'));
}

TEST(VarmemTest, ReleasedSlotsAreHandedOutAgain) {
  ASSERT_EQ(varmem_init(1000, 13000), 0);
  Slot a, b, c;
  ASSERT_EQ(varmem_alloc_global(&a), 0);
  ASSERT_EQ(varmem_alloc_global(&b), 0);
  EXPECT_EQ(a, SLOT_FIRST_FREE);
  store(b, "gone");
  varmem_release_global(b);
  EXPECT_FALSE(varmem_global_in_use(b));
  varmem_release_global(SLOT_RC);  // ignored
  EXPECT_TRUE(varmem_global_in_use(SLOT_RC));
  ASSERT_EQ(varmem_alloc_global(&c), 0);
  // A released slot is reused before a fresh one, and it comes back empty, without the old "gone".
  EXPECT_EQ(c, b);
  EXPECT_EQ(value(c), "");
}

// Region 0 grows past its first size while the stack above it holds values
// and references; both survive the move.
TEST(VarmemTest, GlobalRegionGrowsUnderTheStack) {
  ASSERT_EQ(vm_init(2000, 60000, nullptr), 0);
  Slot first;
  ASSERT_EQ(varmem_alloc_global(&first), 0);
  store(first, "first");
  vm_push_text("on the stack", 12);
  ASSERT_EQ(varmem_stack_reserve(2), 0);
  varmem_stack_set_ref(1, first);
  std::vector<Slot> more;
  for (int i = 0; i < 300; ++i) {
    Slot s;
    ASSERT_EQ(varmem_alloc_global(&s), 0) << i;
    store(s, "v" + std::to_string(i));
    more.push_back(s);
  }
  EXPECT_EQ(std::string(pstr_view(vm_peek(0))), "on the stack");
  // Read through the reference, which must still lead to the global after the move.
  EXPECT_EQ(std::string(pstr_view(varmem_value(Slot(SLOT_STACK + 1)))), "first");
  EXPECT_EQ(value(more[299]), "v299");
  vm_pop();
}

TEST(VarmemTest, NoSlotLeftIsReported) {
  ASSERT_EQ(varmem_init(16, 2000), 0);
  Slot s;
  int16_t st = 0;
  // Some of the 16 slots are taken from the start, so the test asks only for a lower bound.
  int handed = 0;
  while ((st = varmem_alloc_global(&s)) == 0) ++handed;
  EXPECT_EQ(st, -3012);
  EXPECT_GT(handed, 5);
}

TEST(VarmemTest, ImageRoundTripKeepsValuesAndFreeList) {
  ASSERT_EQ(varmem_init(1000, 13000), 0);
  Slot a, b, c;
  varmem_alloc_global(&a);
  varmem_alloc_global(&b);
  varmem_alloc_global(&c);
  store(SLOT_RC, "-2");
  store(a, "alpha");
  store(c, std::string(255, 'z'));
  // Released before saving, so that the image carries a free slot between two used ones.
  varmem_release_global(b);
  std::vector<uint8_t> image;
  varmem_save_image(&image);

  // Loaded into a memory with other limits than the one that was saved, so the image cannot depend
  // on them.
  ASSERT_EQ(varmem_init(500, 20000), 0);
  ASSERT_EQ(varmem_load_image(image.data(), image.size()), 0);
  EXPECT_EQ(value(SLOT_RC), "-2");
  EXPECT_EQ(value(a), "alpha");
  EXPECT_EQ(value(c), std::string(255, 'z'));
  EXPECT_FALSE(varmem_global_in_use(b));
  Slot again;
  ASSERT_EQ(varmem_alloc_global(&again), 0);
  EXPECT_EQ(again, b);
  ASSERT_EQ(varmem_alloc_global(&again), 0);
  // With b taken again the free list is empty, so the next slot must lie beyond the highest used
  // one.
  EXPECT_GT(again, c);
  // Too long for the record of "alpha", so a new one is needed; it must not land on the loaded
  // record of c.
  store(a, "a longer value than before");
  EXPECT_EQ(value(c), std::string(255, 'z'));
}

TEST(VarmemTest, DamagedImagesAreRefused) {
  ASSERT_EQ(varmem_init(1000, 13000), 0);
  Slot a, b;
  varmem_alloc_global(&a);
  varmem_alloc_global(&b);
  store(a, "alpha");
  store(b, "beta");
  std::vector<uint8_t> good;
  varmem_save_image(&good);
  // A 16-byte header comes first, then four bytes for each slot, low byte first: the word of slot
  // 3 starts at 16 + 12 = 28.
  auto word_at = [](uint32_t slot) { return size_t(16 + 4 * slot); };

  struct Case {
    const char* what;
    std::vector<uint8_t> image;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  auto bad = good;
  bad[0] = 'X';
  cases.push_back({"magic", bad});
  cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)});
  bad = good;
  bad[word_at(a)] = 0x7F;  // points into the middle of nowhere
  cases.push_back({"slot word", bad});
  bad = good;
  std::copy(good.begin() + long(word_at(a)), good.begin() + long(word_at(a)) + 4, bad.begin() + long(word_at(b)));
  cases.push_back({"two slots share a record", bad});
  bad = good;
  bad[good.size() - 6] = 200;  // the last record's capacity, beyond the heap
  cases.push_back({"record capacity", bad});
  bad = good;
  bad[word_at(a)] = uint8_t(a);
  bad[word_at(a) + 1] = 0;
  bad[word_at(a) + 2] = 0;
  bad[word_at(a) + 3] = 0x40;  // free, linking to itself
  bad[8] = uint8_t(a);         // free-list head
  cases.push_back({"free-list loop", bad});
  bad = good;
  bad[4] = 0xFF;
  bad[5] = 0xFF;
  cases.push_back({"slot count", bad});

  for (const Case& c : cases) {
    EXPECT_EQ(varmem_load_image(c.image.data(), c.image.size()), -3000) << c.what;
    // A refused image must leave the current memory as it was, so checking has to come before any
    // change.
    EXPECT_EQ(value(a), "alpha") << c.what;
  }
  ASSERT_EQ(varmem_init(1000, 2000), 0);
  std::vector<uint8_t> big;
  {
    ASSERT_EQ(varmem_init(1000, 13000), 0);
    for (int i = 0; i < 10; ++i) {
      Slot s;
      varmem_alloc_global(&s);
      store(s, std::string(250, char('a' + i)));
    }
    varmem_save_image(&big);
  }
  ASSERT_EQ(varmem_init(1000, 4000), 0);
  // This image is sound but was saved under a larger limit, so it gets -8 and not the -3000 of a
  // damaged one.
  EXPECT_EQ(varmem_load_image(big.data(), big.size()), -8);
}

}  // namespace
