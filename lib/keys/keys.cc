// Key codes, names, strings and slots: the shared tables and conversions.
#include "lib/keys/keys.h"

#include <cstring>

#include "lib/text/text.h"

// Ties a 16-bit raw word, with the character in its low byte, to a compact code. Elsewhere a key's
// "value" is the raw word when a row exists here and the code itself otherwise: 0x372A and 392 are
// the same key. raw_of below holds a second copy of these rows, so change both together.
const RawKeyPair key_raw_pairs[KEY_RAW_COUNT] = {
    {0xE02F, 406}, {0x372A, 392}, {0x4A2D, 394}, {0x4E2B, 393},
    {0x4B34, 454}, {0x4D36, 455}, {0x4838, 456}, {0x5032, 457},
    {0x4939, 459}, {0x5133, 460}, {0x4737, 452}, {0x4F31, 453},
    {0x4C35, 458}, {0x5230, 462}, {0x532E, 461},
};

namespace {

// Indexed by a key's offset within its group, so the order must follow the SpecialKey enumeration.
// The modified groups use the same names with a prefix in front.
const char* const special_names[SK_COUNT] = {
    "ENTER", "TAB", "ESC", "BACKSPACE", "PAD-STAR", "PAD-PLUS", "PAD-MINUS",
    "HOME", "END", "LEFT", "RIGHT", "UP", "DOWN", "PAD-5", "PGUP", "PGDN",
    "DEL", "INS", "PAD-SLASH"};

// Indexed by mouse event. The first nine, the presses and multiple clicks, also exist with
// modifiers; the releases and the move do not. Both code_name and modified_key rely on that split.
const char* const mouse_names[ME_COUNT] = {
    "LBUTTON-DOWN", "RBUTTON-DOWN", "MBUTTON-DOWN",
    "LBUTTON-DOUBLE-CLICK", "RBUTTON-DOUBLE-CLICK", "MBUTTON-DOUBLE-CLICK",
    "LBUTTON-TRIPLE-CLICK", "RBUTTON-TRIPLE-CLICK", "MBUTTON-TRIPLE-CLICK",
    "LBUTTON-UP", "RBUTTON-UP", "MBUTTON-UP", "MOUSE-MOVE"};

constexpr KeyCode sp(SpecialKey k) { return KEY_SPECIAL + k; }
// The cast keeps a character above 127 from turning negative before it is added.
constexpr KeyCode alt(char c) { return KEY_ALT_CHAR + static_cast<uint8_t>(c); }

// Value of a code: raw word where a pair exists (constexpr for the table).
constexpr KeyCode raw_of(KeyCode code) {
  // A local copy, because key_raw_pairs is const but not constexpr and so cannot be read in a
  // constant expression.
  constexpr RawKeyPair pairs[] = {
      {0xE02F, 406}, {0x372A, 392}, {0x4A2D, 394}, {0x4E2B, 393},
      {0x4B34, 454}, {0x4D36, 455}, {0x4838, 456}, {0x5032, 457},
      {0x4939, 459}, {0x5133, 460}, {0x4737, 452}, {0x4F31, 453},
      {0x4C35, 458}, {0x5230, 462}, {0x532E, 461}};
  for (const RawKeyPair& p : pairs)
    if (p.code == code) return p.raw;
  // A code without a raw word is its own value.
  return code;
}

}  // namespace

// Names are lower case with '-' as separator, because key_value_of_name brings its input to that
// form before searching. The second field is a value, not a code, hence raw_of around keys that
// have a raw word. KEY_PREDEFINED_COUNT must equal the number of rows: a spare row would hold a
// null name, which the lookup passes to strlen.
const PredefinedKey key_predefined[KEY_PREDEFINED_COUNT] = {
    {"backspace", sp(SK_BACKSPACE)}, {"del", sp(SK_DEL)},
    {"enter", sp(SK_ENTER)}, {"esc", sp(SK_ESC)}, {"home", sp(SK_HOME)},
    {"ins", sp(SK_INS)}, {"pgdn", sp(SK_PGDN)}, {"pgup", sp(SK_PGUP)},
    {"pad-5", sp(SK_PAD_5)}, {"pad-star", raw_of(sp(SK_PAD_STAR))},
    {"pad-minus", raw_of(sp(SK_PAD_MINUS))},
    {"pad-plus", raw_of(sp(SK_PAD_PLUS))},
    {"pad-slash", raw_of(sp(SK_PAD_SLASH))},
    {"f1", KEY_F1 + 0}, {"f2", KEY_F1 + 1}, {"f3", KEY_F1 + 2},
    {"f4", KEY_F1 + 3}, {"f5", KEY_F1 + 4}, {"f6", KEY_F1 + 5},
    {"f7", KEY_F1 + 6}, {"f8", KEY_F1 + 7}, {"f9", KEY_F1 + 8},
    {"f10", KEY_F1 + 9}, {"f11", KEY_F1 + 10}, {"f12", KEY_F1 + 11},
    {"a-f1", KEY_ALT_F1 + 0}, {"a-f2", KEY_ALT_F1 + 1},
    {"a-f3", KEY_ALT_F1 + 2}, {"a-f4", KEY_ALT_F1 + 3},
    {"a-f5", KEY_ALT_F1 + 4}, {"a-f6", KEY_ALT_F1 + 5},
    {"a-f7", KEY_ALT_F1 + 6}, {"a-f8", KEY_ALT_F1 + 7},
    {"a-f9", KEY_ALT_F1 + 8}, {"a-f10", KEY_ALT_F1 + 9},
    {"a-f11", KEY_ALT_F1 + 10}, {"a-f12", KEY_ALT_F1 + 11},
    {"c-f1", KEY_CTRL_F1 + 0}, {"c-f2", KEY_CTRL_F1 + 1},
    {"c-f3", KEY_CTRL_F1 + 2}, {"c-f4", KEY_CTRL_F1 + 3},
    {"c-f5", KEY_CTRL_F1 + 4}, {"c-f6", KEY_CTRL_F1 + 5},
    {"c-f7", KEY_CTRL_F1 + 6}, {"c-f8", KEY_CTRL_F1 + 7},
    {"c-f9", KEY_CTRL_F1 + 8}, {"c-f10", KEY_CTRL_F1 + 9},
    {"c-f11", KEY_CTRL_F1 + 10}, {"c-f12", KEY_CTRL_F1 + 11},
    {"s-f1", KEY_SHIFT_F1 + 0}, {"s-f2", KEY_SHIFT_F1 + 1},
    {"s-f3", KEY_SHIFT_F1 + 2}, {"s-f4", KEY_SHIFT_F1 + 3},
    {"s-f5", KEY_SHIFT_F1 + 4}, {"s-f6", KEY_SHIFT_F1 + 5},
    {"s-f7", KEY_SHIFT_F1 + 6}, {"s-f8", KEY_SHIFT_F1 + 7},
    {"s-f9", KEY_SHIFT_F1 + 8}, {"s-f10", KEY_SHIFT_F1 + 9},
    {"s-f11", KEY_SHIFT_F1 + 10}, {"s-f12", KEY_SHIFT_F1 + 11},
    {"s-tab", KEY_SHIFT_SPECIAL + SK_TAB},
    {"a-0", alt('0')}, {"a-1", alt('1')}, {"a-2", alt('2')},
    {"a-3", alt('3')}, {"a-4", alt('4')}, {"a-5", alt('5')},
    {"a-6", alt('6')}, {"a-7", alt('7')}, {"a-8", alt('8')},
    {"a-9", alt('9')},
    {"a-a", alt('a')}, {"a-b", alt('b')}, {"a-c", alt('c')},
    {"a-d", alt('d')}, {"a-e", alt('e')}, {"a-f", alt('f')},
    {"a-g", alt('g')}, {"a-h", alt('h')}, {"a-i", alt('i')},
    {"a-j", alt('j')}, {"a-k", alt('k')}, {"a-l", alt('l')},
    {"a-m", alt('m')}, {"a-n", alt('n')}, {"a-o", alt('o')},
    {"a-p", alt('p')}, {"a-q", alt('q')}, {"a-r", alt('r')},
    {"a-s", alt('s')}, {"a-t", alt('t')}, {"a-u", alt('u')},
    {"a-v", alt('v')}, {"a-w", alt('w')}, {"a-x", alt('x')},
    {"a-y", alt('y')}, {"a-z", alt('z')},
    {"a-equal", alt('=')}, {"a-minus", alt('-')}, {"a-slash", alt('/')},
    {"a-backslash", alt('\\')}, {"a-comma", alt(',')}, {"a-dot", alt('.')},
    {"a-semicolon", alt(';')}, {"a-quote", alt('\'')},
    {"a-left-bracket", alt('[')}, {"a-right-bracket", alt(']')},
    {"c-a", 1}, {"c-b", 2}, {"c-c", 3}, {"c-d", 4}, {"c-e", 5},
    {"c-f", 6}, {"c-g", 7}, {"c-h", 8}, {"c-i", 9}, {"c-j", 10},
    {"c-k", 11}, {"c-l", 12}, {"c-m", 13}, {"c-n", 14}, {"c-o", 15},
    {"c-p", 16}, {"c-q", 17}, {"c-r", 18}, {"c-s", 19}, {"c-t", 20},
    {"c-u", 21}, {"c-v", 22}, {"c-w", 23}, {"c-x", 24}, {"c-y", 25},
    {"c-z", 26},
    {"c-minus", 31}, {"c-left-bracket", 27}, {"c-right-bracket", 29},
    {"c-backspace", KEY_CTRL_SPECIAL + SK_BACKSPACE},
    {"c-end", KEY_CTRL_SPECIAL + SK_END},
    {"c-enter", KEY_CTRL_SPECIAL + SK_ENTER},
    {"c-home", KEY_CTRL_SPECIAL + SK_HOME},
    {"c-left", KEY_CTRL_SPECIAL + SK_LEFT},
    {"c-pgdn", KEY_CTRL_SPECIAL + SK_PGDN},
    {"c-pgup", KEY_CTRL_SPECIAL + SK_PGUP},
    {"c-right", KEY_CTRL_SPECIAL + SK_RIGHT},
    {"c-up", KEY_CTRL_SPECIAL + SK_UP},
    {"c-down", KEY_CTRL_SPECIAL + SK_DOWN},
    {"c-ins", KEY_CTRL_SPECIAL + SK_INS},
    {"c-del", KEY_CTRL_SPECIAL + SK_DEL},
    {"c-pad-slash", KEY_CTRL_SPECIAL + SK_PAD_SLASH},
    {"c-pad-plus", KEY_CTRL_SPECIAL + SK_PAD_PLUS},
    {"c-tab", KEY_CTRL_SPECIAL + SK_TAB},
    {"a-left", KEY_ALT_SPECIAL + SK_LEFT},
    {"a-right", KEY_ALT_SPECIAL + SK_RIGHT},
    {"a-up", KEY_ALT_SPECIAL + SK_UP},
    {"a-down", KEY_ALT_SPECIAL + SK_DOWN},
    {"a-ins", KEY_ALT_SPECIAL + SK_INS},
    {"a-home", KEY_ALT_SPECIAL + SK_HOME},
    {"a-pgup", KEY_ALT_SPECIAL + SK_PGUP},
    {"a-del", KEY_ALT_SPECIAL + SK_DEL},
    {"a-end", KEY_ALT_SPECIAL + SK_END},
    {"a-pgdn", KEY_ALT_SPECIAL + SK_PGDN},
    {"a-pad-slash", KEY_ALT_SPECIAL + SK_PAD_SLASH},
    {"a-pad-plus", KEY_ALT_SPECIAL + SK_PAD_PLUS},
    {"a-tab", KEY_ALT_SPECIAL + SK_TAB},
    {"a-backspace", KEY_ALT_SPECIAL + SK_BACKSPACE},
    {"a-enter", KEY_ALT_SPECIAL + SK_ENTER},
    {"s-left", raw_of(KEY_SHIFT_SPECIAL + SK_LEFT)},
    {"s-right", raw_of(KEY_SHIFT_SPECIAL + SK_RIGHT)},
    {"s-up", raw_of(KEY_SHIFT_SPECIAL + SK_UP)},
    {"s-down", raw_of(KEY_SHIFT_SPECIAL + SK_DOWN)},
    {"s-pgup", raw_of(KEY_SHIFT_SPECIAL + SK_PGUP)},
    {"s-pgdn", raw_of(KEY_SHIFT_SPECIAL + SK_PGDN)},
    {"s-home", raw_of(KEY_SHIFT_SPECIAL + SK_HOME)},
    {"s-end", raw_of(KEY_SHIFT_SPECIAL + SK_END)},
    {"c-prtsc", KEY_CTRL_PRTSC}, {"c-2", KEY_CTRL_2},
    {"a-alt", KEY_ALT_ALT}, {"c-ctrl", KEY_CTRL_CTRL},
    {"lbutton-down", KEY_MOUSE + ME_LBUTTON_DOWN},
    {"rbutton-down", KEY_MOUSE + ME_RBUTTON_DOWN},
    {"mbutton-down", KEY_MOUSE + ME_MBUTTON_DOWN},
    {"lbutton-double-click", KEY_MOUSE + ME_LBUTTON_DOUBLE_CLICK},
    {"rbutton-double-click", KEY_MOUSE + ME_RBUTTON_DOUBLE_CLICK},
    {"mbutton-double-click", KEY_MOUSE + ME_MBUTTON_DOUBLE_CLICK},
    {"lbutton-triple-click", KEY_MOUSE + ME_LBUTTON_TRIPLE_CLICK},
    {"rbutton-triple-click", KEY_MOUSE + ME_RBUTTON_TRIPLE_CLICK},
    {"mbutton-triple-click", KEY_MOUSE + ME_MBUTTON_TRIPLE_CLICK},
    {"lbutton-up", KEY_MOUSE + ME_LBUTTON_UP},
    {"rbutton-up", KEY_MOUSE + ME_RBUTTON_UP},
    {"mbutton-up", KEY_MOUSE + ME_MBUTTON_UP},
    {"mouse-move", KEY_MOUSE + ME_MOUSE_MOVE},
    {"on-mark", KEY_ON_MARK},
    // Key names that are also a keyword or built-in names.
    {"end", sp(SK_END)}, {"up", sp(SK_UP)}, {"down", sp(SK_DOWN)},
    {"tab", sp(SK_TAB)}, {"left", sp(SK_LEFT)}, {"right", sp(SK_RIGHT)},
};

// Turns either form into the code: 0xE02F becomes 406, and 406 stays 406. A word not in the table
// comes back unchanged, so callers still have to compare the result with KEY_CODE_COUNT.
KeyCode key_code_of_value(KeyCode value) {
  if (value < KEY_CODE_COUNT) return value;
  for (const RawKeyPair& p : key_raw_pairs)
    if (p.raw == value) return p.code;
  return value;
}

bool key_is_raw_word(KeyCode value) {
  for (const RawKeyPair& p : key_raw_pairs)
    if (p.raw == value) return true;
  return false;
}

// The reverse of key_code_of_value: 406 becomes 0xE02F, and a code without a row is returned as it
// is.
KeyCode key_value_of_code(KeyCode code) {
  for (const RawKeyPair& p : key_raw_pairs)
    if (p.code == code) return p.raw;
  return code;
}

// The character a key carries, or -1. Values below 256 are characters, and 16-bit words beyond the
// codes hold one in the low byte: 0x372A gives 0x2A, '*'. The code 392 for the same key gives -1,
// so pass the value and not the code.
int key_char(KeyCode value) {
  if (value < 256 || (value >= KEY_CODE_COUNT && value <= 0xFFFF)) return value & 0xFF;
  return -1;
}

// Returns how many bytes of out were filled, 0 for a key that types nothing. A character key
// beyond ASCII may need all four bytes.
size_t key_typed_bytes(KeyCode value, uint8_t out[4]) {
  if (key_is_utf8(value)) return static_cast<size_t>(torve::text::utf8_encode(value - KEY_UTF8, out));
  const int ch = key_char(value);
  if (ch < 0) return 0;
  out[0] = static_cast<uint8_t>(ch);
  return 1;
}

// Packs keys into a small index. Codes 0 to 127 keep their number, codes 128 to 255 and all UTF-8
// keys share slot 128, and codes from 256 follow from 129 on: 406 becomes 279. A value that is no
// known key falls into slot 0.
KeySlot key_slot(KeyCode value) {
  if (key_is_utf8(value)) return 128;
  KeyCode k = key_code_of_value(value);
  if (k < 256) return k < 128 ? k : 128;
  if (k < KEY_CODE_COUNT) return static_cast<KeySlot>(k - 127);
  return 0;
}

// Undoes key_slot, except that the shared slot 128 cannot tell which character led to it. Slot 279
// gives code 406 and so the value 0xE02F; a slot out of range gives 0.
KeyCode key_of_slot(KeySlot slot) {
  if (slot <= 128) return slot;
  if (slot >= KEY_SLOT_COUNT) return 0;
  return key_value_of_code(static_cast<KeyCode>(slot + 127));
}

// The length and the leading zeros tell the forms apart: one byte for a character, 0 and a byte
// for codes up to KEY_F1, two zeros and a byte from KEY_F1 on, and character then scan byte for a
// raw word. Value 0, and numbers above 0xFFFF that are not UTF-8 keys, give an empty string.
KeyString key_string(KeyCode value) {
  KeyString s{};
  if (value == 0) return s;
  if (key_is_utf8(value)) {
    s.len = static_cast<uint8_t>(torve::text::utf8_encode(value - KEY_UTF8, s.bytes));
    return s;
  }
  if (value > 0xFFFF) return s;
  if (value < 256) {
    s.len = 1;
    s.bytes[0] = static_cast<uint8_t>(value);
  } else if (value < KEY_F1) {
    // Subtracting 255 and not 256 keeps the second byte from being 0, which would mark the
    // three-byte form: code 256 is stored as 0, 1.
    s.len = 2;
    s.bytes[0] = 0;
    s.bytes[1] = static_cast<uint8_t>(value - 255);
  } else if (value < KEY_CODE_COUNT) {
    s.len = 3;
    s.bytes[0] = 0;
    s.bytes[1] = 0;
    s.bytes[2] = static_cast<uint8_t>(value - KEY_F1);
  } else {
    s.len = 2;
    s.bytes[0] = static_cast<uint8_t>(value & 0xFF);
    s.bytes[1] = static_cast<uint8_t>(value >> 8);
  }
  return s;
}

// Goes through the code, so a raw word is written with a leading zero: 0xE02F becomes 0, 151.
// key_next_in_text needs this, since it would take the two bytes of a raw word for separate
// characters.
KeyString key_text_string(KeyCode value) { return key_string(key_code_of_value(value)); }

namespace {

// A whole UTF-8 sequence of a character beyond ASCII at s: its key.
bool utf8_key(const uint8_t* s, size_t n, KeyCode* value, size_t* used) {
  uint32_t cp;
  // A length of 0 means that no such sequence starts here; the outputs are then left untouched.
  const int len = torve::text::utf8_sequence(s, n, &cp);
  if (len == 0) return false;
  *value = KEY_UTF8 + cp;
  *used = static_cast<size_t>(len);
  return true;
}

}  // namespace

// Reads a string that holds exactly one key. The pair 0, 151 gives the code 406 and not its raw
// word, so a caller that needs the value must convert it with key_value_of_code.
bool key_from_string(const uint8_t* s, size_t n, KeyCode* value) {
  size_t used;
  // Tried first, because the bytes of a character could otherwise be taken for a raw pair. The
  // sequence must fill the whole string; a character with bytes left over does not count.
  if (n >= 2 && n <= 4 && s[0] != 0 && utf8_key(s, n, value, &used) && used == n) return true;
  switch (n) {
    case 0: *value = 0; return true;
    case 1: *value = s[0]; return true;
    case 2:
      // A character byte and a scan byte are a raw key only for the words
      // of the raw table; any other pair is its first character.
      if (s[0] == 0) *value = static_cast<KeyCode>(s[1] + 255);
      else if (key_is_raw_word(static_cast<KeyCode>(s[1] * 256 + s[0])))
        *value = static_cast<KeyCode>(s[1] * 256 + s[0]);
      else *value = s[0];
      return true;
    case 3: *value = static_cast<KeyCode>(s[2] + KEY_F1); return true;
    default: return false;
  }
}

// Takes one key off the front of running text and reports its length in used, so a caller can step
// through a string. It returns false at the end of the text and for a zero-led sequence that is
// cut off.
bool key_next_in_text(const uint8_t* s, size_t n, KeyCode* value, size_t* used) {
  if (n == 0) return false;
  // 0xC2 is the lowest byte that can start a valid multi-byte UTF-8 sequence. A byte that starts
  // none is read below as a single character.
  if (s[0] >= 0xC2 && utf8_key(s, n, value, used)) return true;
  if (s[0] != 0) {
    *value = s[0];
    *used = 1;
    return true;
  }
  if (n < 2) return false;
  // key_string never stores 0 as second byte of the two-byte form, so a second zero here means
  // that a third byte follows.
  if (s[1] != 0) {
    *value = static_cast<KeyCode>(s[1] + 255);
    *used = 2;
    return true;
  }
  if (n < 3) return false;
  *value = static_cast<KeyCode>(s[2] + KEY_F1);
  *used = 3;
  return true;
}

namespace {

// Collects a name and silently drops what exceeds KEY_NAME_MAX. The text is not terminated while
// it is being built; key_name adds the terminator to its own output.
struct NameBuf {
  char text[KEY_NAME_MAX + 1];
  size_t len = 0;
  void add(const char* s) {
    while (*s && len < KEY_NAME_MAX) text[len++] = *s++;
  }
  void add_char(char c) {
    if (len < KEY_NAME_MAX) text[len++] = c;
  }
};

// Control characters are shown by the letter 64 places higher: 1 is "C-A" and 27 is "C-[". Other
// bytes stand for themselves.
void char_name(NameBuf& b, uint8_t c) {
  if (c >= 1 && c <= 31) {
    b.add("C-");
    b.add_char(static_cast<char>(c + 64));
  } else {
    b.add_char(static_cast<char>(c));
  }
}

// Expects a code, not a raw word. The single keys have to be tested before the Alt characters,
// because the test against KEY_SPECIAL below accepts whatever is still smaller.
void code_name(NameBuf& b, KeyCode k) {
  if (k < 256) return char_name(b, static_cast<uint8_t>(k));
  if (k == KEY_CTRL_2) return b.add("C-2");
  if (k == KEY_CTRL_PRTSC) return b.add("C-PRTSC");
  if (k == KEY_CTRL_CTRL) return b.add("C-CTRL");
  if (k == KEY_ALT_ALT) return b.add("A-ALT");
  if (k < KEY_SPECIAL) {
    uint8_t c = static_cast<uint8_t>(k - KEY_ALT_CHAR);
    // A control character combined with Alt: 1 becomes "C-A-A".
    if (c >= 1 && c <= 31) {
      b.add("C-A-");
      b.add_char(static_cast<char>(c + 64));
    } else {
      b.add("A-");
      b.add_char(static_cast<char>(c));
    }
    return;
  }
  // One run of codes, from base up to but not including base + count. The offset within the run
  // picks the name and the prefix gives the modifiers, so a count must not exceed its name table.
  struct Group { KeyCode base, count; const char* prefix; int kind; };
  // kind 0: special keys, 1: function keys, 2: mouse events.
  static const Group groups[] = {
      {KEY_SPECIAL, SK_COUNT, "", 0},
      {KEY_ALT_SPECIAL, SK_COUNT, "A-", 0},
      {KEY_CTRL_SPECIAL, SK_COUNT, "C-", 0},
      {KEY_SHIFT_SPECIAL, SK_COUNT, "S-", 0},
      {KEY_CTRL_ALT_SPECIAL, 4, "C-A-", 0},
      {KEY_F1, 12, "", 1},
      {KEY_SHIFT_F1, 12, "S-", 1},
      {KEY_ALT_F1, 12, "A-", 1},
      {KEY_CTRL_F1, 12, "C-", 1},
      {KEY_SHIFT_CTRL_SPECIAL, SK_COUNT, "S-C-", 0},
      {KEY_MOUSE, ME_COUNT, "", 2},
      {KEY_SHIFT_MOUSE, 9, "S-", 2},
      {KEY_ALT_MOUSE, 9, "A-", 2},
      {KEY_CTRL_MOUSE, 9, "C-", 2},
  };
  for (const Group& g : groups) {
    if (k < g.base || k >= g.base + g.count) continue;
    unsigned d = k - g.base;
    b.add(g.prefix);
    if (g.kind == 0) {
      b.add(special_names[d]);
    } else if (g.kind == 1) {
      b.add_char('F');
      // Offsets count from 0: 8 gives "F9", 9 gives "F10" and 11 gives "F12". Two digits starting
      // with 1 are enough, as the groups hold 12 keys.
      if (d + 1 >= 10) b.add_char('1');
      b.add_char(static_cast<char>('0' + (d + 1) % 10));
    } else {
      b.add(mouse_names[d]);
    }
    return;
  }
  // A code that fits nowhere leaves the buffer empty, and key_name then returns 0.
  if (k == KEY_ON_MARK) b.add("ON-MARK");
}

}  // namespace

// Lowers the letters of a name but leaves a one-character name alone, since 'A' and 'a' are
// different keys. The returned length may exceed what fitted into out, so the loop is also bounded
// by cap.
size_t key_prefix_name(KeyCode value, char* out, size_t cap) {
  size_t n = key_name(value, out, cap);
  if (n > 1)
    for (size_t i = 0; i < n && i + 1 < cap; ++i)
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
  return n;
}

// Returns the length of the name even when cap cut it short, so a result of cap or more means
// truncation. With a cap of 0 nothing is written.
size_t key_name(KeyCode value, char* out, size_t cap) {
  NameBuf b;
  KeyCode k = key_code_of_value(value);
  if (k < KEY_CODE_COUNT) code_name(b, k);
  if (key_is_utf8(k)) {
    // A character key is named by the character itself.
    const KeyString ks = key_string(k);
    for (size_t i = 0; i < ks.len; i++) b.add_char(static_cast<char>(ks.bytes[i]));
  }
  if (cap > 0) {
    size_t n = b.len < cap - 1 ? b.len : cap - 1;
    std::memcpy(out, b.text, n);
    out[n] = '\0';
  }
  return b.len;
}

// The name need not be terminated, but it must already be lower case: the comparison is exact.
// Returns null when there is no such name.
const PredefinedKey* key_find_predefined(const char* name, size_t len) {
  for (const PredefinedKey& p : key_predefined)
    if (std::strlen(p.name) == len && std::memcmp(p.name, name, len) == 0) return &p;
  return nullptr;
}

namespace {

// Takes the upper-case form. These are the characters whose value less 64 is a control code from 1
// ('A') to 31 ('_').
bool is_ctrl_char(uint8_t upper) {
  return (upper >= 'A' && upper <= 'Z') || upper == '[' || upper == '\\' ||
         upper == ']' || upper == '^' || upper == '_';
}

uint8_t to_upper(uint8_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
uint8_t to_lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

enum : unsigned { MOD_SHIFT = 1, MOD_ALT = 2, MOD_CTRL = 4 };

// Adds the modifier to the bits already in mod, so two prefixes can be gathered by two calls. The
// letter must be lower case; on failure mod is unchanged.
bool modifier_of(char c, unsigned* mod) {
  switch (c) {
    case 's': *mod |= MOD_SHIFT; return true;
    case 'a': *mod |= MOD_ALT; return true;
    case 'c': *mod |= MOD_CTRL; return true;
    default: return false;
  }
}

// Modifiers applied to a predefined key name (the rest after the prefixes).
bool modified_key(unsigned mod, const char* rest, size_t rest_len, KeyCode* code) {
  // The caller must have set at least one modifier, because the last case assumes Shift. The base
  // key is looked up, its offset in its group is found, and that offset is applied to the group of
  // the modifier.
  const PredefinedKey* p = key_find_predefined(rest, rest_len);
  if (!p) return false;
  // Raw words lie outside the groups, so "pad-star" has to go from 0x372A back to 392 before its
  // range can be tested.
  KeyCode k = key_code_of_value(p->value);
  KeyCode base, shift, ctrl, altb;
  int kind;
  // The bound takes in the modified groups too; the offset check further down rejects those.
  if (k >= KEY_SPECIAL && k <= 467) {
    kind = 0; base = KEY_SPECIAL; shift = KEY_SHIFT_SPECIAL;
    ctrl = KEY_CTRL_SPECIAL; altb = KEY_ALT_SPECIAL;
  } else if (k >= KEY_F1 && k <= 534) {
    kind = 1; base = KEY_F1; shift = KEY_SHIFT_F1; ctrl = KEY_CTRL_F1;
    altb = KEY_ALT_F1;
  } else if (k >= KEY_MOUSE) {
    kind = 2; base = KEY_MOUSE; shift = KEY_SHIFT_MOUSE; ctrl = KEY_CTRL_MOUSE;
    altb = KEY_ALT_MOUSE;
  } else {
    return false;
  }
  int d = k - base;
  // Only plain keys take modifiers: a name that already carries one (the
  // rest is "s-tab" or "c-left") would land outside its group.
  if (kind == 0 && d >= SK_COUNT) return false;
  if (kind == 1 && d >= 12) return false;
  // Offsets above 8 are the releases and the move, which have no modified codes.
  if (kind == 2 && d > 8) return false;
  // Alt with Shift does not exist. Ctrl with Alt covers only the first four special keys, and Ctrl
  // with Shift only special keys; other keys take a single modifier.
  if (mod & MOD_ALT) {
    if (mod & MOD_SHIFT) return false;
    if (mod & MOD_CTRL) {
      if (kind != 0 || d > 3) return false;
      *code = static_cast<KeyCode>(KEY_CTRL_ALT_SPECIAL + d);
      return true;
    }
    *code = static_cast<KeyCode>(altb + d);
    return true;
  }
  if (mod & MOD_CTRL) {
    if (mod & MOD_SHIFT) {
      if (kind != 0) return false;
      *code = static_cast<KeyCode>(KEY_SHIFT_CTRL_SPECIAL + d);
      return true;
    }
    *code = static_cast<KeyCode>(ctrl + d);
    return true;
  }
  *code = static_cast<KeyCode>(shift + d);
  return true;
}

}  // namespace

// Reads a key as written by a person, from the simplest form to the most complex: one character, a
// UTF-8 character, a plain name, a modifier with one character, then one or two modifiers with a
// name. The result is a value, and false leaves no meaningful one.
bool key_value_of_name(const char* name, size_t len, KeyCode* value) {
  if (len == 0) return false;
  if (len == 1) {
    *value = static_cast<uint8_t>(name[0]);
    return true;
  }
  size_t used;
  if (len <= 4 && utf8_key(reinterpret_cast<const uint8_t*>(name), len, value, &used) && used == len) return true;
  // Has to come before the copy, as low holds just KEY_NAME_MAX bytes.
  if (len > KEY_NAME_MAX) return false;
  char low[KEY_NAME_MAX];
  for (size_t i = 0; i < len; i++) {
    uint8_t c = to_lower(static_cast<uint8_t>(name[i]));
    // '_' and '+' also serve as separators, so "C+F1" becomes "c-f1". The last character is exempt
    // because it may be the key itself, as in "c-_".
    if (i + 1 < len && (c == '_' || c == '+')) c = '-';
    low[i] = static_cast<char>(c);
  }
  // A modifier prefix is one letter and a dash, so a name without a dash in second place must be
  // in the table as it stands, like "enter".
  if (low[1] != '-') {
    const PredefinedKey* p = key_find_predefined(low, len);
    if (!p) return false;
    *value = p->value;
    return true;
  }
  unsigned mod = 0;
  if (!modifier_of(low[0], &mod)) return false;
  KeyCode code;
  if (len == 3) {
    // Taken from the original text and not from low, so that "a-A" and "a-a" give different keys.
    uint8_t c = static_cast<uint8_t>(name[2]);  // as written
    if (mod == MOD_ALT) {
      if (c >= 128) return false;
      *value = static_cast<KeyCode>(KEY_ALT_CHAR + c);
      return true;
    }
    // "c-a" becomes 'A' - 64 = 1 and "c-[" becomes 27; the letter's case does not matter.
    if (mod == MOD_CTRL && is_ctrl_char(to_upper(c))) {
      *value = static_cast<KeyCode>(to_upper(c) - 64);
      return true;
    }
    // A single character after the modifier is no key name, except the
    // predefined "c-2", which must read as a string the way it is named.
    if (const PredefinedKey* p = key_find_predefined(low, len)) {
      *value = p->value;
      return true;
    }
    return false;
  }
  const char* rest;
  size_t rest_len;
  // A second dash in fourth place means two modifiers, as in "c-a-enter". The length test makes
  // sure something is left after them; the order of the two does not matter.
  if (len > 4 && low[3] == '-') {
    if (!modifier_of(low[2], &mod)) return false;
    rest = low + 4;
    rest_len = len - 4;
  } else {
    // The table comes first for one modifier, because names such as "c-minus" have no entry for
    // "minus" that modified_key could build on.
    if (const PredefinedKey* p = key_find_predefined(low, len)) {
      *value = p->value;
      return true;
    }
    rest = low + 2;
    rest_len = len - 2;
  }
  // Reached only with two modifiers, since a single one with a lone character was settled above.
  // Ctrl with Alt is accepted here: "c-a-a" gives 'A' (65) + 196 = 261.
  if (rest_len == 1) {
    uint8_t u = to_upper(static_cast<uint8_t>(name[len - 1]));
    if ((mod & MOD_CTRL) && (mod & MOD_ALT) && is_ctrl_char(u)) {
      *value = static_cast<KeyCode>(u + 196);
      return true;
    }
    return false;
  }
  // modified_key delivers a code; the conversion after it makes a key with a raw word come out as
  // that word, like the entries of the table.
  if (!modified_key(mod, rest, rest_len, &code)) return false;
  *value = key_value_of_code(code);
  return true;
}
