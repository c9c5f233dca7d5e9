// The translation of a keyboard key into a key value.
//
// Input arrives as the 16-bit word a PC keyboard BIOS gives (scan code *
// 256 + character) with the shift flags recorded for that keystroke; the
// terminal decoder (term_decoder.h) produces exactly that, so the raw words
// that macros see through `raw-lastkey` keep their meaning.
#pragma once

#include <cstdint>

#include "lib/keys/keys.h"

namespace torve::edit {

// Shift flags as the keyboard hook records them.
constexpr uint16_t kShiftRight = 0x01;
constexpr uint16_t kShiftLeft = 0x02;
constexpr uint16_t kShiftAny = 0x03;
constexpr uint16_t kCtrl = 0x04;
constexpr uint16_t kAlt = 0x08;
constexpr uint16_t kNumLock = 0x20;

// The key value of a BIOS word with its shift flags; 0 for a word that is
// no key. `ignore_shift` is the "-sk" option (the flags are taken as 0).
KeyCode translate_bios_key(uint16_t word, uint16_t shift, bool ignore_shift = false);

} // namespace torve::edit
