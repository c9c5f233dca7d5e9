// Inside view of the variable memory, for the machine's hot paths only.
//
// Slot word encoding (uint32_t):
//     0                      the empty string, no heap record
//     VM_WORD_REF | n        reference to slot number n (expression stack only)
//     VM_WORD_FREE | n       released global slot; n = next free slot (0 ends)
//     otherwise              heap offset of the record's length byte
// Heap record at offset r: owner u16 (r..r+1), capacity u8 (r+2), length u8
// (r+3), characters; the slot word is r + 3.
#pragma once

#include <cstdint>
#include <vector>

#include "editor/interp/varmem.h"

constexpr uint32_t VM_WORD_REF = 0x80000000u;
constexpr uint32_t VM_WORD_FREE = 0x40000000u;
constexpr uint32_t VM_WORD_TAGS = VM_WORD_REF | VM_WORD_FREE;
constexpr uint16_t VM_OWNER_NONE = 0xFFFF;

struct VarMem {
  std::vector<uint32_t> table;  // by physical index; 0 unused
  std::vector<uint8_t> heap;
  uint32_t heap_used = 0;
  uint32_t g_end = SLOT_FIRST_FREE;   // physical start of region 1
  uint32_t g_next = SLOT_FIRST_FREE;  // next global slot never handed out
  Slot free_head = 0;
  uint32_t s_cap = 0;  // slots reserved for region 1
  uint32_t compactions = 0;
};

extern VarMem g_varmem;
extern const PStr g_empty_pstr[1];

inline bool vm_global_in_use(Slot s) {
  return s != 0 && s < g_varmem.g_next && !(g_varmem.table[s] & VM_WORD_FREE);
}

// Physical index of stack slot i (caller ensures i < s_cap).
inline uint32_t vm_stack_phys(uint32_t i) { return g_varmem.g_end + i; }

// The string of a physical slot, following one reference.
inline __attribute__((always_inline)) const PStr* vm_phys_value(uint32_t p) {
  uint32_t w = g_varmem.table[p];
  if (w & VM_WORD_TAGS) {
    if (!(w & VM_WORD_REF)) return g_empty_pstr;
    Slot s = Slot(w & 0xFFFF);
    uint32_t q;
    if (s >= SLOT_STACK) {
      uint32_t i = uint32_t(s - SLOT_STACK);
      if (i >= g_varmem.s_cap) return g_empty_pstr;
      q = g_varmem.g_end + i;
    } else {
      if (s == 0 || s >= g_varmem.g_next) return g_empty_pstr;
      q = s;
    }
    w = g_varmem.table[q];
    if (w & VM_WORD_TAGS) return g_empty_pstr;
  }
  if (w == 0) return g_empty_pstr;
  return g_varmem.heap.data() + w;
}

// Physical index of a slot number, or 0 when it names no slot.
inline uint32_t vm_slot_phys(Slot s) {
  if (s >= SLOT_STACK) {
    uint32_t i = uint32_t(s - SLOT_STACK);
    return i < g_varmem.s_cap ? g_varmem.g_end + i : 0;
  }
  return (s != 0 && s < g_varmem.g_next) ? s : 0;
}

// Copies n bytes (n <= 16) with at most four moves, touching only
// dst[0..n) and src[0..n). The ranges must not overlap.
inline void vm_copy_small(uint8_t* dst, const uint8_t* src, uint32_t n) {
  if (n >= 8) {
    uint64_t a, b;
    __builtin_memcpy(&a, src, 8);
    __builtin_memcpy(&b, src + n - 8, 8);
    __builtin_memcpy(dst, &a, 8);
    __builtin_memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    __builtin_memcpy(&a, src, 4);
    __builtin_memcpy(&b, src + n - 4, 4);
    __builtin_memcpy(dst, &a, 4);
    __builtin_memcpy(dst + n - 4, &b, 4);
  } else if (n > 0) {
    uint8_t a = src[0], b = src[n / 2], c = src[n - 1];
    dst[0] = a;
    dst[n / 2] = b;
    dst[n - 1] = c;
  }
}

// Stores that fit the slot's own record, inline for the machine's hot paths;
// the rest goes to the general store.
int16_t vm_phys_store_slow(uint32_t p, const PStr* value);
inline __attribute__((always_inline)) int16_t vm_store_in_place(uint32_t p, const PStr* value) {
  uint32_t w = g_varmem.table[p];
  if (w != 0 && !(w & VM_WORD_TAGS)) {
    uint8_t* s = g_varmem.heap.data() + w;
    uint32_t len = value[0];
    if (s[-1] >= len) {
      if (s != value) {
        if (len <= 16) {
          // Distinct records never overlap: every slot owns its record.
          vm_copy_small(s + 1, value + 1, len);
        } else {
          __builtin_memmove(s + 1, value + 1, len);
        }
      }
      s[0] = uint8_t(len);
      return 0;
    }
  }
  return 1;
}

// Store into a physical slot (a reference stores through). Same rules as
// varmem_store.
int16_t vm_phys_store(uint32_t p, const PStr* value);
// Store that never follows a reference: a reference slot becomes a plain
// string slot first (used for pushes onto reused stack slots).
int16_t vm_phys_store_plain_slow(uint32_t p, const PStr* value);
inline int16_t vm_phys_store_plain(uint32_t p, const PStr* value) {
  if (vm_store_in_place(p, value) == 0) return 0;
  return vm_phys_store_plain_slow(p, value);
}
