// Key names, values, strings and slots against the documented key codes.
#include "lib/keys/keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

int value_of(const char* name) {
  KeyCode v;
  return key_value_of_name(name, std::strlen(name), &v) ? v : -1;
}

std::string name_of(KeyCode v) {
  char buf[KEY_NAME_MAX + 1];
  size_t n = key_name(v, buf, sizeof buf);
  return std::string(buf, n);
}

std::string string_of(KeyCode v) {
  KeyString s = key_string(v);
  return std::string(reinterpret_cast<const char*>(s.bytes), s.len);
}

TEST(KeyNames, NameToValue) {
  struct Case { const char* name; int value; } cases[] = {
      {"a_x", 380}, {"a-x", 380}, {"a-X", 348}, {"A+X", 348},
      {"c-a", 1}, {"c-a-a", 261}, {"s-c-enter", 516}, {"c-a-f1", -1},
      {"s-a-left", -1}, {"s-mouse-move", -1}, {"s-lbutton-down", 548},
      {"a-0", 308}, {"a-a", 357}, {"C-LEFT", 435}, {"c_left", 435}, {"c-2", 256},
      {"s-left", 0x4B34}, {"pad-star", 0x372A}, {"a-pad-star", 407 + 4},
      {"c-f11", 514}, {"a-f12", 503}, {"s-f1", 480}, {"s-tab", 446},
      {"c-a-esc", 466}, {"c-a-del", -1}, {"s-c-f1", -1},
      {"enter", 388}, {"end", 396}, {"on-mark", 575}, {"x", 'x'},
      {"", -1}, {"s-a", -1}, {"q-left", -1}, {"nosuchkey", -1},
      {"c-_", 31}, {"c-1", -1}, {"a-pad-5", 420}, {"c-s-tab", 517},
      {"s-on-mark", -1}, {"c-a-s-left", -1}, {"c-x-", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(value_of(c.name), c.value) << c.name;
}

TEST(KeyNames, ValueToName) {
  struct Case { KeyCode value; const char* name; } cases[] = {
      {1, "C-A"}, {'a', "a"}, {373, "A-q"}, {341, "A-Q"}, {261, "C-A-A"},
      {514, "C-F11"}, {548, "S-LBUTTON-DOWN"}, {0x4B34, "S-LEFT"},
      {454, "S-LEFT"}, {388, "ENTER"}, {575, "ON-MARK"}, {256, "C-2"},
      {466, "C-A-ESC"}, {516, "S-C-ENTER"}, {479, "F12"}, {0x9999, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(name_of(c.value), c.name) << c.value;
}

TEST(KeyStrings, RoundTripAndForms) {
  EXPECT_EQ(string_of(388), std::string("\0\x85", 2));
  EXPECT_EQ(string_of(468), std::string("\0\0\0", 3));
  EXPECT_EQ(string_of(0x372A), std::string("*\x37", 2));
  EXPECT_EQ(string_of(0), "");
  for (unsigned k = 0; k < KEY_CODE_COUNT; k++) {
    KeyCode v = key_value_of_code(static_cast<KeyCode>(k));
    KeyString s = key_string(v);
    KeyCode back;
    ASSERT_TRUE(key_from_string(s.bytes, s.len, &back));
    EXPECT_EQ(back, v) << k;
  }
  // A raw word inside a key text replays as two characters.
  const uint8_t text[] = {'4', 'K', 0, 133, 0, 0, 2};
  KeyCode v;
  size_t used, at = 0;
  std::vector<KeyCode> got;
  while (key_next_in_text(text + at, sizeof text - at, &v, &used)) {
    got.push_back(v);
    at += used;
  }
  EXPECT_EQ(got, (std::vector<KeyCode>{'4', 'K', 388, 470}));
  const uint8_t cut[] = {0, 0};
  EXPECT_FALSE(key_next_in_text(cut, 2, &v, &used));
  // In a key text a raw key takes its code form and reads back as that key.
  for (const RawKeyPair& p : key_raw_pairs) {
    KeyString s = key_text_string(p.raw);
    ASSERT_TRUE(key_next_in_text(s.bytes, s.len, &v, &used)) << p.raw;
    EXPECT_EQ(v, p.code);
    EXPECT_EQ(used, s.len);
  }
  EXPECT_EQ(key_text_string(388).len, 2);
  EXPECT_EQ(key_text_string('x').bytes[0], 'x');
}

TEST(KeySlots, SlotsAndBack) {
  EXPECT_EQ(key_slot('a'), 'a');
  EXPECT_EQ(key_slot(200), 128);
  EXPECT_EQ(key_slot(256), 129);
  EXPECT_EQ(key_slot(575), 448);
  EXPECT_EQ(key_slot(0x4B34), 454 - 127);
  EXPECT_EQ(key_slot(0x1234), 0);
  for (KeySlot i = 0; i < KEY_SLOT_COUNT; i++) EXPECT_EQ(key_slot(key_of_slot(i)), i);
  EXPECT_EQ(key_of_slot(454 - 127), 0x4B34);
  EXPECT_EQ(key_char(0x4B34), '4');
  EXPECT_EQ(key_char(388), -1);
}

// A UTF-8 character is one character key (slot 128) whose string is its
// bytes; the two-byte raw form stays for the raw words, whose character
// bytes are ASCII; a key text replays a lead byte with its continuation
// bytes as one key, and an invalid sequence byte by byte.
TEST(KeyStrings, Utf8CharacterKeys) {
  const struct { std::string s; uint32_t cp; } chars[] = {
      {"\xc3\xa9", 0xE9}, {"\xe2\x82\xac", 0x20AC}, {"\xf0\x9f\x98\x80", 0x1F600}};
  for (const auto& c : chars) {
    KeyCode v = 0;
    ASSERT_TRUE(key_from_string(reinterpret_cast<const uint8_t*>(c.s.data()), c.s.size(), &v)) << c.s;
    EXPECT_EQ(v, KEY_UTF8 + c.cp);
    EXPECT_EQ(key_slot(v), 128);
    EXPECT_EQ(key_char(v), -1);
    const KeyString ks = key_string(v);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ks.bytes), ks.len), c.s);
    uint8_t typed[4];
    EXPECT_EQ(key_typed_bytes(v, typed), c.s.size());
    char name[KEY_NAME_MAX + 1];
    key_name(v, name, sizeof name);
    EXPECT_EQ(std::string(name), c.s);
  }
  // The raw words keep their two-byte form; another pair of bytes that is
  // no character is its first byte.
  KeyCode v = 0;
  ASSERT_TRUE(key_from_string(reinterpret_cast<const uint8_t*>("\x34\x4b"), 2, &v));
  EXPECT_EQ(v, 0x4B34);
  ASSERT_TRUE(key_from_string(reinterpret_cast<const uint8_t*>("ab"), 2, &v));
  EXPECT_EQ(v, 'a');
  ASSERT_TRUE(key_from_string(reinterpret_cast<const uint8_t*>("\xe9\x41"), 2, &v));
  EXPECT_EQ(v, 0xE9);
  // A key text: e acute, euro sign, a lone E9 byte, then F1.
  const std::string text = std::string("\xc3\xa9\xe2\x82\xac\xe9") + std::string("\0\0\0", 3);
  std::vector<KeyCode> keys;
  size_t at = 0, used = 0;
  while (key_next_in_text(reinterpret_cast<const uint8_t*>(text.data()) + at, text.size() - at, &v, &used)) {
    keys.push_back(v);
    at += used;
  }
  EXPECT_EQ(keys, (std::vector<KeyCode>{KEY_UTF8 + 0xE9, KEY_UTF8 + 0x20AC, 0xE9, KEY_F1}));
  EXPECT_EQ(key_string(KEY_PASTE).len, 0);
  EXPECT_EQ(key_slot(KEY_PASTE), 0);
}

TEST(KeyNames, EveryPredefinedNameIsAKeyByItsOwnName) {
  for (const PredefinedKey& p : key_predefined)
    EXPECT_EQ(value_of(p.name), p.value) << p.name;
}

}  // namespace
