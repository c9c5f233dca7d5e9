// The variable memory: every macro variable, argument, local and expression
// stack entry is a slot that owns one string of the string heap.
//
// Layout of the one block allocated at start-up:
//
//     slot table   SlotWord[slot_capacity]
//                  region 0: global slots 1..global_end-1 (1 = rc, 2 = ".")
//                  region 1: the expression stack, directly above
//     string heap  records back to back, then free space:
//                  owner u16 (0xFFFF except during compaction),
//                  capacity u8, length u8, capacity bytes of characters
//
// A slot word refers to the length byte of its record, so the record's tail
// is an ordinary PStr. On the expression stack a slot word may instead be a
// reference to another slot (an argument passed by reference). A slot whose
// string is empty may have no record at all.
//
// Slot numbers: 1..8000 name global slots; SLOT_STACK + i names the i-th slot
// of the expression stack (0-based). Stack numbers do not change when the
// global region grows, so references between slots stay valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/pstr/pstr.h"

using Slot = uint16_t;      // slot number as above; 0 = none
using HeapPos = uint32_t;   // byte offset inside the heap

constexpr Slot SLOT_NONE = 0;
constexpr Slot SLOT_RC = 1;
constexpr Slot SLOT_DOT = 2;
constexpr Slot SLOT_FIRST_FREE = 3;
constexpr Slot SLOT_GLOBAL_MAX = 8000;
constexpr Slot SLOT_STACK = 8001;

constexpr uint32_t VARMEM_DEFAULT_SLOTS = 1000;
constexpr uint32_t VARMEM_DEFAULT_HEAP = 13000;

// (Re)creates the block: `slots` slot words and `heap_bytes` of string heap.
// Region 0 starts with rc ("0") and "." (""), region 1 is empty.
// -3002 when the sizes are unusable or memory is short.
int16_t varmem_init(uint32_t slots, uint32_t heap_bytes);

// The string a slot holds, following a reference; "" for an invalid slot.
const PStr* varmem_value(Slot s);

// Copies `value` (cut at 255 characters) into the slot's own record, reusing
// it when large enough, else a new record (compacting when the free space
// is exhausted). A reference slot stores through to the referred slot.
// -3012 when the heap is full even after compaction (slot unchanged),
// -3015 for an invalid slot.
int16_t varmem_store(Slot s, const PStr* value);
int16_t varmem_store_text(Slot s, const char* text, size_t len);
int16_t varmem_store_int(Slot s, int32_t value);

// A global slot for a new variable: from the free-slot list, else the next
// unused one (growing region 0 by 50 slots, or 2 when 50 do not fit).
// The slot holds "". -3012 when no slot is left.
int16_t varmem_alloc_global(Slot* s);
// Returns global slots of an unloaded module to the free-slot list (their
// strings become ""). rc, "." and invalid numbers are ignored.
void varmem_release_global(Slot s);
// True when s is a global slot that is handed out (not free).
bool varmem_global_in_use(Slot s);

// Compacts the string heap now (normally done by stores on demand).
void varmem_compact();

// Figures for tests, the state file and diagnostics.
struct VarmemStats {
  uint32_t slot_capacity;   // slot words in the table
  uint32_t global_end;      // first slot number above region 0
  uint32_t stack_capacity;  // slots reserved for region 1
  uint32_t heap_size;       // heap bytes
  uint32_t heap_used;       // bytes of records
  uint32_t compactions;     // since varmem_init
};
VarmemStats varmem_stats();

// ---- State file ----
// An image is a self-contained copy of region 0 and the heap records it uses,
// with every heap reference relative to the heap start. The expression stack
// is not saved (it is empty between commands).
void varmem_save_image(std::vector<uint8_t>* out);
// Replaces region 0 and the heap with a saved image, checking every field
// and reference: a damaged image gives -3000 ("Incorrect version") and
// leaves the memory as it was; -8 ("Insufficient memory") when this block
// is not at least 3000 bytes larger than the used part of the image.
int16_t varmem_load_image(const uint8_t* image, size_t size);

// After a resource error: give region 1 back down to the slots in use.
void varmem_shrink_stack(uint32_t in_use);

// ---- Expression stack (used by the machine) ----
// Region 1 slots 0..depth-1 are in use; growing reserves slots with "".
// -3013 when the stack cannot grow to `depth`.
int16_t varmem_stack_reserve(uint32_t depth);
uint32_t varmem_stack_capacity();
// Makes stack slot i (0-based) a reference to slot `target`.
void varmem_stack_set_ref(uint32_t i, Slot target);
// The slot a stack slot refers to, or SLOT_NONE when it holds a string.
Slot varmem_stack_ref(uint32_t i);
// Makes a reference stack slot hold a copy of the referred value again.
int16_t varmem_stack_deref(uint32_t i);
// Exchanges the contents of two stack slots (strings or references).
void varmem_stack_swap(uint32_t a, uint32_t b);

