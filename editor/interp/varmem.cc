// The variable memory: slot table, string heap, compaction, free-slot list
// and the state-file image.
#include "editor/interp/varmem.h"

#include <cstring>

#include "editor/interp/varmem_impl.h"

// An empty table means varmem_init has not run yet; the value, store, alloc, compact and image
// functions test for that first.
VarMem g_varmem;
const PStr g_empty_pstr[1] = {0};

namespace {

constexpr int16_t kOutOfMemory = -3002;
constexpr int16_t kOutOfStrings = -3012;
constexpr int16_t kStackOverflow = -3013;
constexpr int16_t kInvalidArgument = -3015;
constexpr int16_t kBadImage = -3000;
constexpr int16_t kInsufficientMemory = -8;
constexpr uint32_t kRecordHeader = 4;
constexpr uint32_t kImageSpare = 3000;  // a restored image needs this much room to work in
constexpr uint32_t kGlobalGrowth = 50;
constexpr uint32_t kGlobalGrowthMin = 2;
constexpr uint32_t kStackGrowth = 100;
// Keeps SLOT_STACK + i inside the 16-bit Slot: at most 65535 - 8001 = 57534 stack slots.
constexpr uint32_t kMaxStackSlots = 0xFFFFu - SLOT_STACK;

uint32_t phys_end() { return g_varmem.g_end + g_varmem.s_cap; }

// Offsets of length bytes start at 3, so word 0 is free to mean "empty string, no record".
bool is_heap_word(uint32_t w) { return w != 0 && !(w & VM_WORD_TAGS); }

void put_u32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A fresh record at the end of the heap for `len` characters; the caller
// made sure there is room. Returns the slot word.
uint32_t new_record(const PStr* value, uint32_t len) {
  // Capacity starts equal to length. With heap_used 0, "abc" becomes FF FF 03 03 a b c, the word
  // is 3 and heap_used becomes 7.
  uint8_t* r = g_varmem.heap.data() + g_varmem.heap_used;
  r[0] = uint8_t(VM_OWNER_NONE & 0xFF);
  r[1] = uint8_t(VM_OWNER_NONE >> 8);
  r[2] = uint8_t(len);
  r[3] = uint8_t(len);
  std::memcpy(r + 4, value + 1, len);
  uint32_t word = g_varmem.heap_used + 3;
  g_varmem.heap_used += kRecordHeader + len;
  return word;
}

// Physical slot p must receive a record holding `value`; its own record is
// reused when large enough.
int16_t store_into(uint32_t p, const PStr* value) {
  uint32_t len = value[0];
  uint32_t w = g_varmem.table[p];
  if (is_heap_word(w)) {
    uint8_t* s = g_varmem.heap.data() + w;
    // s[-1] is the capacity byte. A shorter value keeps it, so the string can grow back in place
    // until a compaction trims it. memmove, because value may be this very record.
    if (s[-1] >= len) {
      std::memmove(s + 1, value + 1, len);
      s[0] = uint8_t(len);
      return 0;
    }
  } else if (len == 0) {
    g_varmem.table[p] = 0;  // the empty string needs no record
    return 0;
  }
  uint32_t room = uint32_t(g_varmem.heap.size()) - g_varmem.heap_used;
  if (room < len + kRecordHeader) {
    // The value may itself live in the heap and move.
    PStr copy[256];
    std::memcpy(copy, value, len + 1);
    // Slot p still owns its old record here, so that record survives the compaction and the slot
    // keeps its value if room is still short. After a successful store nothing refers to the old
    // record, and the next compaction drops it.
    varmem_compact();
    room = uint32_t(g_varmem.heap.size()) - g_varmem.heap_used;
    if (room < len + kRecordHeader) return kOutOfStrings;
    g_varmem.table[p] = new_record(copy, len);
    return 0;
  }
  g_varmem.table[p] = new_record(value, len);
  return 0;
}

// Moves region 1 up by `by` slots; the new region-0 slots are empty.
bool grow_global_region(uint32_t by) {
  if (phys_end() + by > g_varmem.table.size()) return false;
  if (g_varmem.g_end + by - 1 > SLOT_GLOBAL_MAX) return false;
  uint32_t* t = g_varmem.table.data();
  // Only words move. Records store no owner between compactions and stack slots are numbered from
  // SLOT_STACK, so heap offsets and references both stay valid.
  std::memmove(t + g_varmem.g_end + by, t + g_varmem.g_end, g_varmem.s_cap * sizeof(uint32_t));
  for (uint32_t i = 0; i < by; ++i) t[g_varmem.g_end + i] = 0;
  g_varmem.g_end += by;
  return true;
}

}  // namespace

int16_t vm_phys_store(uint32_t p, const PStr* value) {
  uint32_t w = g_varmem.table[p];
  if (w & VM_WORD_REF) {
    uint32_t q = vm_slot_phys(Slot(w & 0xFFFF));
    // A reference is followed one step only: a target that is itself a reference or a free slot is
    // refused.
    if (q == 0 || (g_varmem.table[q] & VM_WORD_TAGS)) return kInvalidArgument;
    p = q;
  } else if (w & VM_WORD_FREE) {
    return kInvalidArgument;
  }
  return store_into(p, value);
}

int16_t vm_phys_store_plain_slow(uint32_t p, const PStr* value) {
  // Drops the tag first, so the value lands in this slot and not in the one it referred to.
  if (g_varmem.table[p] & VM_WORD_TAGS) g_varmem.table[p] = 0;
  return store_into(p, value);
}

int16_t varmem_init(uint32_t slots, uint32_t heap_bytes) {
  // Heap offsets must stay below the VM_WORD_FREE tag, and physical slot numbers must fit the two
  // owner bytes without reaching VM_OWNER_NONE.
  if (slots < 16 || slots > 0xFFFE || heap_bytes < 64 || heap_bytes >= VM_WORD_FREE) return kOutOfMemory;
  VarMem fresh;
  fresh.table.assign(slots, 0);
  fresh.heap.assign(heap_bytes, 0);
  g_varmem = std::move(fresh);
  // Region 0 starts with rc, "." and room for the first variables.
  uint32_t first = SLOT_FIRST_FREE + kGlobalGrowth <= slots / 2 ? SLOT_FIRST_FREE + kGlobalGrowth
                                                                : SLOT_FIRST_FREE;
  g_varmem.g_end = first;
  g_varmem.g_next = SLOT_FIRST_FREE;
  PBuf zero("0");
  store_into(SLOT_RC, zero);
  return 0;
}

const PStr* varmem_value(Slot s) {
  if (g_varmem.table.empty()) return g_empty_pstr;
  uint32_t p = vm_slot_phys(s);
  return p ? vm_phys_value(p) : g_empty_pstr;
}

int16_t varmem_store(Slot s, const PStr* value) {
  if (g_varmem.table.empty()) return kInvalidArgument;
  uint32_t p = vm_slot_phys(s);
  if (p == 0) return kInvalidArgument;
  return vm_phys_store(p, value);
}

int16_t varmem_store_text(Slot s, const char* text, size_t len) {
  PBuf b;
  pstr_set(b, std::string_view(text, len), PSTR_MAX);
  return varmem_store(s, b);
}

int16_t varmem_store_int(Slot s, int32_t value) {
  PBuf b;
  pstr_set(b, std::to_string(value), PSTR_MAX);
  return varmem_store(s, b);
}

int16_t varmem_alloc_global(Slot* s) {
  if (g_varmem.table.empty()) return kOutOfStrings;
  // The free list is threaded through the table: a free word carries the next free slot in its low
  // 16 bits, 0 at the end. Releasing 5 and then 7 makes the next two calls return 7, then 5.
  if (g_varmem.free_head != 0) {
    Slot n = g_varmem.free_head;
    g_varmem.free_head = Slot(g_varmem.table[n] & 0xFFFF);
    g_varmem.table[n] = 0;
    *s = n;
    return 0;
  }
  if (g_varmem.g_next >= g_varmem.g_end) {
    // Near the limit the small step still fits: with g_end 7990, 50 more would end at slot 8039,
    // past 8000, while 2 more end at 7991.
    if (!grow_global_region(kGlobalGrowth) && !grow_global_region(kGlobalGrowthMin)) return kOutOfStrings;
  }
  Slot n = Slot(g_varmem.g_next++);
  g_varmem.table[n] = 0;
  *s = n;
  return 0;
}

void varmem_release_global(Slot s) {
  // A slot already free fails this test, so a second release cannot link it twice and close the
  // list into a loop. The released string's record stays in the heap until the next compaction.
  if (!varmem_global_in_use(s) || s < SLOT_FIRST_FREE) return;
  g_varmem.table[s] = VM_WORD_FREE | g_varmem.free_head;
  g_varmem.free_head = s;
}

bool varmem_global_in_use(Slot s) {
  // Slots from g_next up to g_end are reserved but not handed out, so they do not count.
  return !g_varmem.table.empty() && s != 0 && s < g_varmem.g_next && !(g_varmem.table[s] & VM_WORD_FREE);
}

// Works in two passes, since records do not normally know their slot: the first writes owners into
// the records, the second slides owned records down and patches their slots. Pointers into the
// heap obtained earlier are stale afterwards.
void varmem_compact() {
  if (g_varmem.table.empty()) return;
  uint8_t* heap = g_varmem.heap.data();
  uint32_t* t = g_varmem.table.data();
  uint32_t end = phys_end();
  // Mark every live record with the physical slot that owns it.
  for (uint32_t p = 1; p < end; ++p) {
    uint32_t w = t[p];
    if (!is_heap_word(w)) continue;
    heap[w - 3] = uint8_t(p & 0xFF);
    heap[w - 2] = uint8_t(p >> 8);
  }
  uint32_t src = 0, dst = 0;
  while (src < g_varmem.heap_used) {
    // Read the header before the move, which may overwrite it. A dead record of capacity 3 at 0
    // and a live one at 7 with capacity 10, length 4: the live one moves to 0, its word goes from
    // 10 to 3, and heap_used from 21 to 8.
    uint32_t cap = heap[src + 2];
    uint32_t len = heap[src + 3];
    uint32_t owner = uint32_t(heap[src]) | uint32_t(heap[src + 1]) << 8;
    uint32_t size = kRecordHeader + cap;
    if (owner != VM_OWNER_NONE) {
      std::memmove(heap + dst, heap + src, kRecordHeader + len);
      // Owners must read VM_OWNER_NONE again, or the next compaction would take a dead record for
      // a live one.
      heap[dst] = uint8_t(VM_OWNER_NONE & 0xFF);
      heap[dst + 1] = uint8_t(VM_OWNER_NONE >> 8);
      heap[dst + 2] = uint8_t(len);
      t[owner] = dst + 3;
      dst += kRecordHeader + len;
    }
    src += size;
  }
  g_varmem.heap_used = dst;
  ++g_varmem.compactions;
}

VarmemStats varmem_stats() {
  VarmemStats st{};
  st.slot_capacity = uint32_t(g_varmem.table.size());
  st.global_end = g_varmem.g_next;
  st.stack_capacity = g_varmem.s_cap;
  st.heap_size = uint32_t(g_varmem.heap.size());
  st.heap_used = g_varmem.heap_used;
  st.compactions = g_varmem.compactions;
  return st;
}

// ---- Expression stack ----

int16_t varmem_stack_reserve(uint32_t depth) {
  if (depth <= g_varmem.s_cap) return 0;
  // The second test keeps the subtraction for room below from wrapping.
  if (depth > kMaxStackSlots || g_varmem.table.size() < phys_end()) return kStackOverflow;
  uint32_t need = depth - g_varmem.s_cap;
  uint32_t grow = need < kStackGrowth ? kStackGrowth : need;
  uint32_t room = uint32_t(g_varmem.table.size()) - phys_end();
  // The 100-slot step is only a convenience; when it does not fit, exactly the missing slots are
  // tried.
  if (grow > room || g_varmem.s_cap + grow > kMaxStackSlots) grow = need;
  if (grow > room) return kStackOverflow;
  // phys_end() includes s_cap, so s_cap may be raised only after this loop.
  for (uint32_t i = 0; i < grow; ++i) g_varmem.table[phys_end() + i] = 0;
  g_varmem.s_cap += grow;
  return 0;
}

uint32_t varmem_stack_capacity() { return g_varmem.s_cap; }

void varmem_shrink_stack(uint32_t in_use) {
  if (in_use < g_varmem.s_cap) {
    // Clearing the words leaves their records without an owner for the next compaction, and the
    // slots given up become room for region 0.
    for (uint32_t i = in_use; i < g_varmem.s_cap; ++i) g_varmem.table[vm_stack_phys(i)] = 0;
    g_varmem.s_cap = in_use;
  }
}

void varmem_stack_set_ref(uint32_t i, Slot target) {
  // Overwriting the word abandons any record the slot had; the target is not checked until it is
  // used.
  if (i < g_varmem.s_cap) g_varmem.table[vm_stack_phys(i)] = VM_WORD_REF | target;
}

Slot varmem_stack_ref(uint32_t i) {
  if (i >= g_varmem.s_cap) return SLOT_NONE;
  uint32_t w = g_varmem.table[vm_stack_phys(i)];
  return (w & VM_WORD_REF) ? Slot(w & 0xFFFF) : SLOT_NONE;
}

int16_t varmem_stack_deref(uint32_t i) {
  if (i >= g_varmem.s_cap) return kInvalidArgument;
  uint32_t p = vm_stack_phys(i);
  if (!(g_varmem.table[p] & VM_WORD_REF)) return 0;
  PStr copy[256];
  const PStr* v = vm_phys_value(p);
  std::memcpy(copy, v, size_t(v[0]) + 1);
  // From here the slot is no longer a reference; if the store then fails for lack of heap, it is
  // left empty.
  g_varmem.table[p] = 0;
  return store_into(p, copy);
}

void varmem_stack_swap(uint32_t a, uint32_t b) {
  if (a >= g_varmem.s_cap || b >= g_varmem.s_cap) return;
  // Swapping the words is enough, because records hold no back-reference to their slot.
  std::swap(g_varmem.table[vm_stack_phys(a)], g_varmem.table[vm_stack_phys(b)]);
}

// ---- State-file image ----
//
// "TVM1", u32 global slot count (g_next), u32 free-list head, u32 heap
// bytes, g_next u32 slot words (heap references relative to the image heap),
// then the image heap: the records of region 0, compacted.

void varmem_save_image(std::vector<uint8_t>* out) {
  out->clear();
  if (g_varmem.table.empty()) return;
  std::vector<uint8_t> heap;
  // Word 0 stays as an unused placeholder, so slot s is found at byte 16 + 4 * s of the image.
  std::vector<uint32_t> words(g_varmem.g_next, 0);
  for (uint32_t s = 1; s < g_varmem.g_next; ++s) {
    uint32_t w = g_varmem.table[s];
    if (is_heap_word(w)) {
      const uint8_t* v = g_varmem.heap.data() + w;
      uint32_t at = uint32_t(heap.size());
      heap.push_back(uint8_t(VM_OWNER_NONE & 0xFF));
      heap.push_back(uint8_t(VM_OWNER_NONE >> 8));
      // Capacity is written as the current length, which compacts the copy without touching the
      // live heap.
      heap.push_back(v[0]);
      heap.insert(heap.end(), v, v + 1 + v[0]);
      words[s] = at + 3;
    } else {
      // Free-list links are slot numbers, not offsets, and are saved unchanged.
      words[s] = w & VM_WORD_REF ? 0 : w;
    }
  }
  out->insert(out->end(), {'T', 'V', 'M', '1'});
  put_u32(out, g_varmem.g_next);
  put_u32(out, g_varmem.free_head);
  put_u32(out, uint32_t(heap.size()));
  for (uint32_t w : words) put_u32(out, w);
  out->insert(out->end(), heap.begin(), heap.end());
}

// All checks run before the first write to g_varmem, so a refused image changes nothing.
int16_t varmem_load_image(const uint8_t* image, size_t size) {
  if (g_varmem.table.empty()) return kOutOfMemory;
  if (size < 16 || std::memcmp(image, "TVM1", 4) != 0) return kBadImage;
  uint32_t count = get_u32(image + 4);
  uint32_t free_head = get_u32(image + 8);
  uint32_t heap_bytes = get_u32(image + 12);
  if (count < SLOT_FIRST_FREE || count > SLOT_GLOBAL_MAX + 1) return kBadImage;
  // Summed in 64 bits so a huge heap_bytes cannot wrap. Three slots and 5 heap bytes need 16 + 12
  // + 5 = 33. The match also bounds the reads below.
  uint64_t expect = 16 + uint64_t(count) * 4 + heap_bytes;
  if (expect != size) return kBadImage;
  const uint8_t* words = image + 16;
  const uint8_t* heap = words + size_t(count) * 4;

  // Every record must parse, and every slot must name a distinct record.
  std::vector<uint8_t> record_start(heap_bytes + 1, 0);
  for (uint32_t r = 0; r < heap_bytes;) {
    if (heap_bytes - r < kRecordHeader) return kBadImage;
    uint32_t cap = heap[r + 2];
    if (heap[r + 3] > cap || heap_bytes - r - kRecordHeader < cap) return kBadImage;
    record_start[r + 3 <= heap_bytes ? r + 3 : heap_bytes] = 1;
    r += kRecordHeader + cap;
  }
  uint32_t free_seen = 0;
  for (uint32_t s = 1; s < count; ++s) {
    uint32_t w = get_u32(words + 4 * s);
    if (w == 0) continue;
    if (w & VM_WORD_REF) return kBadImage;
    if (w & VM_WORD_FREE) {
      uint32_t next = w & ~VM_WORD_FREE;
      if (s < SLOT_FIRST_FREE || (next != 0 && (next < SLOT_FIRST_FREE || next >= count))) return kBadImage;
      ++free_seen;
      continue;
    }
    // Two slots sharing a record would overwrite each other's string, and compaction could patch
    // only one of them.
    if (w >= heap_bytes || record_start[w] != 1) return kBadImage;
    record_start[w] = 2;  // taken
  }
  // The free list must visit exactly the free slots, without a loop.
  uint32_t walked = 0;
  for (uint32_t n = free_head; n != 0; ++walked) {
    // A loop would never reach 0, so the count ends it: a single free slot linking to itself is
    // refused once walked is 2.
    if (walked > free_seen || n < SLOT_FIRST_FREE || n >= count) return kBadImage;
    uint32_t w = get_u32(words + 4 * n);
    if (!(w & VM_WORD_FREE)) return kBadImage;
    n = w & ~VM_WORD_FREE;
  }
  // A shorter walk means some free slot is unreachable and could never be handed out again.
  if (walked != free_seen) return kBadImage;

  if (uint64_t(heap_bytes) + kImageSpare > g_varmem.heap.size()) return kInsufficientMemory;
  if (count + kGlobalGrowthMin > g_varmem.table.size()) return kInsufficientMemory;

  std::fill(g_varmem.table.begin(), g_varmem.table.end(), 0);
  // The image heap is copied to offset 0, so its relative words are valid as they are.
  for (uint32_t s = 1; s < count; ++s) g_varmem.table[s] = get_u32(words + 4 * s);
  std::memcpy(g_varmem.heap.data(), heap, heap_bytes);
  g_varmem.heap_used = heap_bytes;
  g_varmem.g_next = count;
  // No spare slots are reserved, so once the free list is used up the next allocation grows region
  // 0.
  g_varmem.g_end = count;
  g_varmem.free_head = Slot(free_head);
  g_varmem.s_cap = 0;
  return 0;
}
