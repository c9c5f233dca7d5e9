// Key codes, key names, key strings and key-table slots.
//
// One table for every program: the translator turns key names of macro
// sources into key values and slots, the editor's keyboard layer turns
// keystrokes into the same values, and the key built-ins convert between
// values, names, strings and slots. Nothing here allocates or prints.
//
// Three forms of a key:
//   key code   0..575, one number per key or mouse event (KEY_* below);
//   key value  what macros see: the key code, except for fifteen keys that
//              also produce a character, whose value is the keyboard's raw
//              16-bit word (scan code * 256 + character, always >= 576);
//   key string 0..4 bytes: "" for 0, one character for 1..255, NUL + (k-255)
//              for 256..467, NUL NUL (k-468) for 468..575, the character
//              byte then the scan byte for a raw word, and the UTF-8 bytes
//              of a character key beyond ASCII (a lead byte C2..F4 and its
//              continuation bytes).
// A key table has 449 slots: codes 0..128 use slot = code, 129..255 share
// slot 128, 256..575 use code - 127; UTF-8 character keys share slot 128
// with the other characters from 128 up.
#pragma once

#include <cstddef>
#include <cstdint>

using KeyCode = uint32_t;  // a key code (0..575) or a key value (may be raw)
using KeySlot = uint16_t;  // 0..448

constexpr KeyCode KEY_CODE_COUNT = 576;
constexpr KeySlot KEY_SLOT_COUNT = 449;

// Group bases of the key code space.
constexpr KeyCode KEY_CTRL_2 = 256;
constexpr KeyCode KEY_CTRL_PRTSC = 257;
constexpr KeyCode KEY_CTRL_CTRL = 258;
constexpr KeyCode KEY_ALT_ALT = 259;
constexpr KeyCode KEY_ALT_CHAR = 260;          // + character 0..127
constexpr KeyCode KEY_SPECIAL = 388;           // + special index 0..18
constexpr KeyCode KEY_ALT_SPECIAL = 407;
constexpr KeyCode KEY_CTRL_SPECIAL = 426;
constexpr KeyCode KEY_SHIFT_SPECIAL = 445;
constexpr KeyCode KEY_CTRL_ALT_SPECIAL = 464;  // + 0..3 (ENTER TAB ESC BACKSPACE)
constexpr KeyCode KEY_F1 = 468;                // + 0..11
constexpr KeyCode KEY_SHIFT_F1 = 480;
constexpr KeyCode KEY_ALT_F1 = 492;
constexpr KeyCode KEY_CTRL_F1 = 504;
constexpr KeyCode KEY_SHIFT_CTRL_SPECIAL = 516;
constexpr KeyCode KEY_MOUSE = 535;             // + mouse event 0..12
constexpr KeyCode KEY_SHIFT_MOUSE = 548;       // + 0..8
constexpr KeyCode KEY_ALT_MOUSE = 557;
constexpr KeyCode KEY_CTRL_MOUSE = 566;
constexpr KeyCode KEY_ON_MARK = 575;
// A character typed as UTF-8 (U+0080 and up): KEY_UTF8 + its code point.
// Its key string is its UTF-8 bytes; it types those bytes.
constexpr KeyCode KEY_UTF8 = 0x200000;
// A bracketed paste as the key reader hands it on: no key of any table, its
// key string is empty; the reader keeps the pasted text.
constexpr KeyCode KEY_PASTE = 0x400000;
inline bool key_is_utf8(KeyCode value) { return value >= KEY_UTF8 + 0x80 && value <= KEY_UTF8 + 0x10FFFF; }

// The 19 special keys, in code order (KEY_SPECIAL + index).
enum SpecialKey : uint8_t {
  SK_ENTER, SK_TAB, SK_ESC, SK_BACKSPACE, SK_PAD_STAR, SK_PAD_PLUS,
  SK_PAD_MINUS, SK_HOME, SK_END, SK_LEFT, SK_RIGHT, SK_UP, SK_DOWN,
  SK_PAD_5, SK_PGUP, SK_PGDN, SK_DEL, SK_INS, SK_PAD_SLASH,
  SK_COUNT
};

// The 13 mouse events, in code order (KEY_MOUSE + index).
enum MouseEvent : uint8_t {
  ME_LBUTTON_DOWN, ME_RBUTTON_DOWN, ME_MBUTTON_DOWN,
  ME_LBUTTON_DOUBLE_CLICK, ME_RBUTTON_DOUBLE_CLICK, ME_MBUTTON_DOUBLE_CLICK,
  ME_LBUTTON_TRIPLE_CLICK, ME_RBUTTON_TRIPLE_CLICK, ME_MBUTTON_TRIPLE_CLICK,
  ME_LBUTTON_UP, ME_RBUTTON_UP, ME_MBUTTON_UP, ME_MOUSE_MOVE,
  ME_COUNT
};

// The raw-word pairs: fifteen keys whose key value is the keyboard word.
struct RawKeyPair {
  uint16_t raw;   // scan code * 256 + character
  KeyCode code;   // its key code
};
constexpr size_t KEY_RAW_COUNT = 15;
extern const RawKeyPair key_raw_pairs[KEY_RAW_COUNT];

// Key value -> key code: a raw word becomes its code; anything else is
// returned unchanged (so values >= 576 without a pair stay as they are).
KeyCode key_code_of_value(KeyCode value);

// One of the fifteen raw words of key_raw_pairs.
bool key_is_raw_word(KeyCode value);

// Key code -> key value: a code with a raw pair becomes its raw word.
KeyCode key_value_of_code(KeyCode code);

// The character a key types: the low byte of a character code (< 256) or of
// a raw word (>= 576); -1 for keys that type nothing and for UTF-8
// character keys (key_typed_bytes gives those).
int key_char(KeyCode value);
// The bytes a key types: one for a character or raw key, the UTF-8 bytes
// of a UTF-8 character key; 0 for keys that type nothing.
size_t key_typed_bytes(KeyCode value, uint8_t out[4]);

// Key value -> slot of a key table (raw words first mapped to codes);
// 0 for anything outside 0..575.
KeySlot key_slot(KeyCode value);

// Slot -> key value (slot <= 128: that code; above: slot + 127, mapped to
// its raw word where a pair exists). Slots beyond 448 give 0.
KeyCode key_of_slot(KeySlot slot);

// Key string of a key value (see the top of this file).
struct KeyString {
  uint8_t len;       // 0..4
  uint8_t bytes[4];
};
KeyString key_string(KeyCode value);

// The form a key takes inside a key text (keyboard macros, recordings): the
// key string of its code, so that the fifteen raw keys are NUL + (code-255)
// and replay as the key itself rather than as its two raw bytes.
KeyString key_text_string(KeyCode value);

// A whole key string (as given to `lastkey`) back to a key value, by its
// length: 1 byte c -> c; NUL c -> c + 255; a b (a != NUL) -> raw b*256+a
// when that is a raw word, else the character a; NUL NUL c -> c + 468; a whole UTF-8 sequence of 2..4 bytes -> that
// character key (no raw word has a lead byte as its character). Returns
// false for other lengths (the empty string is key 0, true).
bool key_from_string(const uint8_t* s, size_t n, KeyCode* value);

// The first key of a key text (a sequence of key strings, as recorded
// keyboard macros hold them): a UTF-8 lead byte with its continuation
// bytes is that character key; another non-NUL byte is that character;
// NUL t is 255 + t; NUL NUL t is 468 + t. Sets *used to the bytes taken.
// Returns false when the text is empty or ends inside a key.
bool key_next_in_text(const uint8_t* s, size_t n, KeyCode* value, size_t* used);

// Upper-case display name of a key value ("C-A", "A-F1", "S-LEFT",
// "LBUTTON-DOWN", "ON-MARK"; a character key is the character itself).
// Writes at most cap-1 bytes and a NUL; returns the full length (names are
// at most 32 bytes, so a 33-byte buffer always suffices). Values with no
// name (>= 576 without a raw pair) give the empty string.
constexpr size_t KEY_NAME_MAX = 32;
size_t key_name(KeyCode value, char* out, size_t cap);

// The name a prefix key gives its sub-table ("<table>.<name>"): key_name in
// lower case, a character key as itself ("c-x", "f1", "X", "x"). One name
// per key, however the key was written (c_x, 'C-X', 'c+x').
size_t key_prefix_name(KeyCode value, char* out, size_t cap);

// A predefined key name of the macro language, lower case with "-".
struct PredefinedKey {
  const char* name;
  KeyCode value;   // key value (raw word for the fifteen raw keys)
};
// The first KEY_PREDEFINED_SYMBOLS entries are the translator's key-name
// symbols, in symbol order; the remaining KEY_PREDEFINED_EXTRA are the key
// names that are also keywords or built-ins (end, up, down, tab, left,
// right).
constexpr size_t KEY_PREDEFINED_SYMBOLS = 193;
constexpr size_t KEY_PREDEFINED_EXTRA = 6;
constexpr size_t KEY_PREDEFINED_COUNT = KEY_PREDEFINED_SYMBOLS + KEY_PREDEFINED_EXTRA;
extern const PredefinedKey key_predefined[KEY_PREDEFINED_COUNT];

// Exact lookup of a lower-case predefined name ("-" form). Returns nullptr
// when it is not one.
const PredefinedKey* key_find_predefined(const char* name, size_t len);

// Key name -> key value, the macro language's algorithm: any case, "_" and
// "+" as "-" (the last character counts as written), modifier prefixes
// "s-", "a-", "c-" and pairs of them. Returns false when the text is not a
// key.
bool key_value_of_name(const char* name, size_t len, KeyCode* value);
