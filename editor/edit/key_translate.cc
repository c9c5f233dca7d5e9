// BIOS word + shift flags -> key value.
#include "editor/edit/key_translate.h"

namespace torve::edit {

namespace {

// Scan codes of the 19 special keys, in key-code order.
constexpr uint8_t kSpecialScans[SK_COUNT] = {0x1C, 0x0F, 0x01, 0x0E, 0x37, 0x4E, 0x4A, 0x47, 0x4F, 0x4B,
                                             0x4D, 0x48, 0x50, 0x4C, 0x49, 0x51, 0x53, 0x52, 0xE0};

// What an extended code (character 0) stands for: the same key without
// modifiers (a character, or a scan code looked up as a special or
// function key) and the modifier that the code implies.
struct Extended {
    uint8_t ch;    // nonzero: this character
    uint8_t scan;  // otherwise: the plain key's scan code
    // ORed into the caller's flags, so 0 leaves the modifiers to the shift state alone.
    uint16_t mod;
};

// Contiguous runs of codes are computed and the scattered ones looked up in kRows. On true exactly
// one of ch and scan is nonzero; on false *e is all zero and the key is ignored.
bool extended_of(uint8_t scan, Extended* e) {
    static const char kRowQ[] = "qwertyuiop[]";   // 10h-1Bh
    static const char kRowA[] = "asdfghjkl;'`";   // 1Eh-29h
    static const char kRowZ[] = "zxcvbnm,./";     // 2Ch-35h
    static const char kDigits[] = "1234567890-="; // 78h-83h
    *e = Extended{0, 0, 0};
    if (scan >= 0x10 && scan <= 0x1B) { e->ch = static_cast<uint8_t>(kRowQ[scan - 0x10]); e->mod = kAlt; return true; }
    if (scan >= 0x1E && scan <= 0x29) { e->ch = static_cast<uint8_t>(kRowA[scan - 0x1E]); e->mod = kAlt; return true; }
    if (scan == 0x2B) { e->ch = '\\'; e->mod = kAlt; return true; }
    if (scan >= 0x2C && scan <= 0x35) { e->ch = static_cast<uint8_t>(kRowZ[scan - 0x2C]); e->mod = kAlt; return true; }
    if (scan >= 0x78 && scan <= 0x83) { e->ch = static_cast<uint8_t>(kDigits[scan - 0x78]); e->mod = kAlt; return true; }
    if (scan >= 0x3B && scan <= 0x44) { e->scan = scan; return true; }
    // This block and the next two are the same ten function keys under Shift, Ctrl and Alt, moved
    // back onto the plain codes from 3Bh: 56h becomes 3Dh, which is F3, with Shift.
    if (scan >= 0x54 && scan <= 0x5D) { e->scan = static_cast<uint8_t>(scan - 0x54 + 0x3B); e->mod = kShiftLeft; return true; }
    if (scan >= 0x5E && scan <= 0x67) { e->scan = static_cast<uint8_t>(scan - 0x5E + 0x3B); e->mod = kCtrl; return true; }
    if (scan >= 0x68 && scan <= 0x71) { e->scan = static_cast<uint8_t>(scan - 0x68 + 0x3B); e->mod = kAlt; return true; }
    // The scan in a row must be one that special_key knows, from kSpecialScans or 85h and 86h, or
    // the key is lost. Code 73h, for example, is 4Bh with Ctrl: C-LEFT.
    struct Row { uint8_t code, scan; uint16_t mod; };
    static const Row kRows[] = {
        {0x01, 0x01, kAlt}, {0x0E, 0x0E, kAlt}, {0x0F, 0x0F, kShiftLeft}, {0x1C, 0x1C, kAlt},
        {0x37, 0x37, kAlt}, {0x4A, 0x4A, kAlt}, {0x4E, 0x4E, kAlt},
        {0x47, 0x47, 0}, {0x48, 0x48, 0}, {0x49, 0x49, 0}, {0x4B, 0x4B, 0}, {0x4C, 0x4C, 0},
        {0x4D, 0x4D, 0}, {0x4F, 0x4F, 0}, {0x50, 0x50, 0}, {0x51, 0x51, 0}, {0x52, 0x52, 0}, {0x53, 0x53, 0},
        {0x73, 0x4B, kCtrl}, {0x74, 0x4D, kCtrl}, {0x75, 0x4F, kCtrl}, {0x76, 0x51, kCtrl}, {0x77, 0x47, kCtrl},
        {0x84, 0x49, kCtrl},
        {0x85, 0x85, 0}, {0x86, 0x86, 0}, {0x87, 0x85, kShiftLeft}, {0x88, 0x86, kShiftLeft},
        {0x89, 0x85, kCtrl}, {0x8A, 0x86, kCtrl}, {0x8B, 0x85, kAlt}, {0x8C, 0x86, kAlt},
        {0x8D, 0x48, kCtrl}, {0x8E, 0x4A, kCtrl}, {0x8F, 0x4C, kCtrl}, {0x90, 0x4E, kCtrl}, {0x91, 0x50, kCtrl},
        {0x92, 0x52, kCtrl}, {0x93, 0x53, kCtrl}, {0x94, 0x0F, kCtrl}, {0x95, 0xE0, kCtrl}, {0x96, 0x37, kCtrl},
        {0x97, 0x47, kAlt}, {0x98, 0x48, kAlt}, {0x99, 0x49, kAlt}, {0x9B, 0x4B, kAlt}, {0x9D, 0x4D, kAlt},
        {0x9F, 0x4F, kAlt}, {0xA0, 0x50, kAlt}, {0xA1, 0x51, kAlt}, {0xA2, 0x52, kAlt}, {0xA3, 0x53, kAlt},
        {0xA4, 0xE0, kAlt}, {0xA5, 0x0F, kAlt},
    };
    for (const Row& r : kRows)
        if (r.code == scan) { e->scan = r.scan; e->mod = r.mod; return true; }
    return false;
}

// The index of the scan code in kSpecialScans is the offset into each modifier's block of key
// codes, so reordering that table would change the keys. A scan code that is neither special nor a
// function key gives 0.
KeyCode special_key(uint8_t scan, uint16_t s) {
    const bool alt = s & kAlt, ctrl = s & kCtrl, shift = s & kShiftAny;
    int d = -1;
    for (int i = 0; i < SK_COUNT; ++i)
        if (kSpecialScans[i] == scan) { d = i; break; }
    if (d < 0) {
        int n = -1;
        if (scan >= 0x3B && scan <= 0x44) n = scan - 0x3B;
        else if (scan == 0x85) n = 10;
        else if (scan == 0x86) n = 11;
        if (n < 0) return 0;
        // Function keys have no combined values: Alt wins over Shift, and Shift over Ctrl. Scan
        // 89h arrives here as 85h with Ctrl, so n is 10 and the value is 514, C-F11.
        if (alt) return static_cast<KeyCode>(KEY_ALT_F1 + n);
        if (shift) return static_cast<KeyCode>(KEY_SHIFT_F1 + n);
        if (!ctrl) return static_cast<KeyCode>(KEY_F1 + n);
        return static_cast<KeyCode>(KEY_CTRL_F1 + n);
    }
    KeyCode k;
    if (!alt) {
        if (shift && ctrl) k = static_cast<KeyCode>(KEY_SHIFT_CTRL_SPECIAL + d);
        else if (ctrl) k = static_cast<KeyCode>(KEY_CTRL_SPECIAL + d);
        else if (shift) k = static_cast<KeyCode>(KEY_SHIFT_SPECIAL + d);
        else k = static_cast<KeyCode>(KEY_SPECIAL + d);
    } else if (ctrl && d < 4) {
        // Just the first four entries of kSpecialScans have Ctrl+Alt values; for the rest Alt wins
        // and Ctrl is dropped. Shift is ignored once Alt is held.
        k = static_cast<KeyCode>(KEY_CTRL_ALT_SPECIAL + d);
    } else {
        k = static_cast<KeyCode>(KEY_ALT_SPECIAL + d);
    }
    // Up to here k is a key code, and the value can differ from it: Shift+Left ends as the raw
    // word 4B34h.
    return key_value_of_code(k);
}

KeyCode character_key(uint8_t ch, uint16_t s) {
    const bool alt = s & kAlt, ctrl = s & kCtrl, shift = s & kShiftAny;
    // Alt only combines with the 128 characters that have Alt codes.
    if (!alt || ch >= 128) return (ctrl && ch > 31) ? 292 : ch;
    // Folding to upper case makes the result depend on the Shift flag and not on the case of ch:
    // Alt+Q is 373 without Shift and 341 with it.
    uint8_t c = (ch >= 'a' && ch <= 'z') ? static_cast<uint8_t>(ch - 32) : ch;
    // Tested before the case is restored, so Shift makes no difference here: 'A' gives
    // KEY_ALT_CHAR + 1, or 261. Characters outside 'A' to ']' lose the Ctrl and count as plain
    // Alt.
    if (ctrl && c >= 65 && c <= 93) return static_cast<KeyCode>(KEY_ALT_CHAR + (c - 64));
    if (c >= 'A' && c <= 'Z' && !shift) c = static_cast<uint8_t>(c + 32);
    return static_cast<KeyCode>(KEY_ALT_CHAR + c);
}

// The high byte is the keypad scan code and the low byte the character it types, so 4B34h is the
// key 4Bh with '4'. The same digit with another scan code does not match.
bool is_keypad_digit_word(uint16_t v) {
    switch (v) {
    case 0x4737: case 0x4838: case 0x4939: case 0x4B34: case 0x4C35: case 0x4D36:
    case 0x4F31: case 0x5032: case 0x5133: case 0x5230: case 0x532E:
        return true;
    }
    return false;
}

} // namespace

// The word is normalised first and then sorted: no character byte, a key that also carries a
// character, a keypad digit, or a plain character. A result of 0 means the word is ignored.
KeyCode translate_bios_key(uint16_t v, uint16_t s, bool ignore_shift) {
    uint8_t ch = static_cast<uint8_t>(v & 0xFF);
    // Dropping the E0h sends grey keys down the path for character 0: 4BE0h becomes 4B00h. With a
    // zero high byte, E0h is a real character and stays.
    if (ch == 0xE0 && (v >> 8) != 0) v = static_cast<uint16_t>(v & 0xFF00);
    if (v == 0xE00A) v = 0x1C0A;
    if (v == 0xE00D) v = 0x1C0D;
    // Only the caller's flags go; modifiers implied by the word are still added below, so 8900h
    // remains Ctrl+F11.
    if (ignore_shift) s = 0;
    ch = static_cast<uint8_t>(v & 0xFF);
    const uint8_t scan = static_cast<uint8_t>(v >> 8);
    if (ch == 0) {
        if (v == 0x0300) return KEY_CTRL_2;
        if (v == 0x1D00) return KEY_CTRL_CTRL;
        if (v == 0x3800) return KEY_ALT_ALT;
        if (v == 0x7200) return KEY_CTRL_PRTSC;
        if (v > 0xA5FF) return 0;
        Extended e;
        if (!extended_of(scan, &e)) return 0;
        s = static_cast<uint16_t>(s | e.mod);
        if (e.ch) return character_key(e.ch, s);
        return special_key(e.scan, s);
    }
    // These words have a character byte but are keys, so they must be caught before character_key:
    // 1C0Dh has to give ENTER, 388, and not 13.
    switch (v) {
    case 0x011B: case 0x0E08: case 0x0F09: case 0x1C0D:
    case 0x372A: case 0x4A2D: case 0x4E2B: case 0xE02F:
        return special_key(scan, s);
    case 0x0E7F: return special_key(0x0E, static_cast<uint16_t>(s | kCtrl));
    case 0x1C0A: return special_key(0x1C, static_cast<uint16_t>(s | kCtrl));
    }
    if (is_keypad_digit_word(v)) {
        if ((s & kNumLock) && !(s & kShiftAny)) return ch;
        // Shift is added because the flags may lack it, as when ignore_shift cleared them; 4B34h
        // then still comes out as S-LEFT.
        return special_key(scan, static_cast<uint16_t>(s | kShiftLeft));
    }
    return character_key(ch, s);
}

} // namespace torve::edit
