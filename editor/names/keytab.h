// Key tables: 449 name slots, one per key index, and the function-key text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "editor/names/names_table.h"
#include "lib/keys/keys.h"

namespace torve {

using KeyIndex = uint16_t;

constexpr size_t kKeyTableSize = 1060;
constexpr KeyIndex kKeySlots = 449;
constexpr size_t kFkeyLength = 898;   // 255: no text
constexpr size_t kFkeyText = 899;
constexpr size_t kFkeyMax = 160;
constexpr KeyCode kOnMarkKey = 575;
constexpr KeyIndex kOnMarkIndex = 448;

// A code below 256 indexes its own value (128..255 share 128); 256 and up
// index code - 127 when that is at most 448, else 0; a UTF-8 character key
// indexes 128 like the other characters from 128 up.
inline KeyIndex key_index(KeyCode code) {
    if (code < 128) return KeyIndex(code);
    if (code < 256 || key_is_utf8(code)) return 128;
    uint32_t i = uint32_t(code) - 127;
    return i <= 448 ? KeyIndex(i) : 0;
}

// The key code that a key index stands for (the inverse of key_index for
// indexes 0..448; 128 gives 128).
inline KeyCode index_code(KeyIndex i) { return i <= 128 ? i : KeyCode(i + 127); }

inline NameNo keytab_slot(const uint8_t* t, KeyIndex i) {
    return static_cast<NameNo>(t[2 * i] | (t[2 * i + 1] << 8));
}
inline void keytab_set(uint8_t* t, KeyIndex i, NameNo n) {
    t[2 * i] = uint8_t(n);
    t[2 * i + 1] = uint8_t(n >> 8);
}

// A new, empty table: no bindings, no function-key text.
inline void keytab_clear(uint8_t* t) {
    for (size_t i = 0; i < kKeyTableSize; ++i) t[i] = 0;
    t[kFkeyLength] = 255;
}

}  // namespace torve
