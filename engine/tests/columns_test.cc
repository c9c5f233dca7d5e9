// Column conversions and unit starts on random lines, against the plain
// walk over units from the start of the line: the quick runs over plain
// bytes and the local unit search must give the same answers, in the
// UTF-8 view and the code page 437 view, with tabs expanded or not.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/buffer.h"
#include "lib/text/text.h"

namespace {

namespace text = torve::text;

// The conversion as a walk over every unit from the line's start.
std::int32_t walk_convert(const BufRec& buf, const std::string& s, char mode, std::int32_t value) {
  const auto* t = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::int32_t len = static_cast<std::int32_t>(s.size());
  const bool ex = tabs_expand(buf);
  auto cells = [&](const text::Unit& u, std::int32_t col) {
    if (u.kind == text::Unit::Tab) return ex ? tab_next(buf, col) - col : 1;
    return u.width;
  };
  std::int32_t col = 1, p = 0;
  if (mode == 'I') {
    while (p < len) {
      const text::Unit u = text::unit_at(t, s.size(), static_cast<std::size_t>(p));
      if (p + u.len > value - 1) break;
      col += cells(u, col);
      p += u.len;
    }
    return col + (p >= len && value - 1 > len ? value - 1 - len : 0);
  }
  if (mode == 'L') {
    while (p < len) {
      const text::Unit u = text::unit_at(t, s.size(), static_cast<std::size_t>(p));
      col += cells(u, col);
      p += u.len;
    }
    return col - 1;
  }
  while (p < len) {
    const text::Unit u = text::unit_at(t, s.size(), static_cast<std::size_t>(p));
    const std::int32_t next = col + cells(u, col);
    if (value < next) return value <= col ? p + 1 : (mode == 'T' ? -(p + 1) : p + 1);
    col = next;
    p += u.len;
  }
  return len + 1 + (value > col ? value - col : 0);
}

// The unit start as a walk from the line's start.
std::size_t walk_start(const std::string& s, std::size_t i) {
  if (i >= s.size() || !text::utf8_on()) return i;
  const auto* t = reinterpret_cast<const std::uint8_t*>(s.data());
  for (std::size_t p = 0; p < s.size();) {
    const std::size_t next = p + static_cast<std::size_t>(text::unit_at(t, s.size(), p).len);
    if (i < next) return p;
    p = next;
  }
  return i;
}

// Pieces that make lines hard to measure: plain runs (long ones too),
// tabs, control bytes, DEL, accented and wide characters, combining marks
// (after a letter, after a tab, at the start), a stray continuation byte,
// invalid and cut sequences, a non-printable character.
const std::vector<std::string> kPieces = {
    "a", "hello world", std::string(40, 'x'), std::string(9, 'y'), "\t", "\t\t", "\x01", "\x1b",
    "\x7f", "\xc3\xa9", "e\xcc\x81", "\xcc\x81", "\xcc\x81\xcc\x82", "\xe4\xb8\x80", "\xf0\x9f\x98\x80",
    "\x80", "\xff", "\xe4\xb8", "\xc2\x80", "\xc0\xaf", "\xe2\x80\x8b", std::string(1, '\0'),
};

class Columns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("LC_ALL", "C.UTF-8", 1); }
  void SetUp() override {
    if (!text::locale_utf8()) GTEST_SKIP() << "no UTF-8 locale";
  }
  void TearDown() override { text::set_utf8(false); }
};

TEST_F(Columns, QuickRunsAgreeWithTheWalkOnRandomLines) {
  std::mt19937 rng(20261230);
  BufRec stops{};
  for (int i = 0; i < TAB_STOP_COUNT; i++) stops.tabs[i] = static_cast<std::uint8_t>(1 + 8 * i);
  BufRec odd = stops;  // uneven stops, then every 8
  odd.tabs[0] = 3;
  odd.tabs[1] = 7;
  odd.tabs[2] = 20;
  odd.tabs[3] = 255;
  BufRec raw = stops;
  raw.tab_display = 1;  // tabs one column
  const BufRec* bufs[] = {&stops, &odd, &raw};
  long checked = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string s;
    const int pieces = static_cast<int>(rng() % 30);
    for (int k = 0; k < pieces; ++k) s += kPieces[rng() % kPieces.size()];
    const std::int32_t len = static_cast<std::int32_t>(s.size());
    const auto* t = reinterpret_cast<const std::uint8_t*>(s.data());
    for (bool utf8 : {true, false}) {
      text::set_utf8(utf8);
      for (std::size_t i = 0; i <= s.size(); ++i)
        ASSERT_EQ(text::unit_start(t, s.size(), i), walk_start(s, i)) << "utf8 " << utf8 << " at " << i;
      for (const BufRec* b : bufs) {
        std::int32_t width = 0;
        ASSERT_EQ(column_convert(*b, t, len, 'L', 0, &width), 0);
        ASSERT_EQ(width, walk_convert(*b, s, 'L', 0));
        for (std::int32_t v = -1; v <= width + 3; ++v) {
          for (char mode : {'I', 'T', 'P'}) {
            if (mode == 'I' && v > len + 3) continue;
            std::int32_t got = 0;
            ASSERT_EQ(column_convert(*b, t, len, mode, v, &got), 0);
            ASSERT_EQ(got, walk_convert(*b, s, mode, v))
                << "mode " << mode << " value " << v << " utf8 " << utf8 << " tab_display "
                << int(b->tab_display) << " line of " << len << " bytes";
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 100000);
}

TEST_F(Columns, PlainRunsStopWhereAUnitMayGrow) {
  text::set_utf8(true);
  struct Row { std::string line; bool tab_is_cell; std::size_t from, want; } rows[] = {
      {"abcdefghijklmnopqrstuvwxyz", false, 0, 26},
      {"abcdefghij\tklm", false, 0, 10},
      {"abcdefghij\tklm", true, 0, 14},
      {"abcdefghije\xcc\x81", false, 0, 10},       // e takes its mark
      {"abcdefghij\x01\xcc\x81", false, 0, 11},    // a control byte takes none
      {"abcdefghij\t\xcc\x81", true, 0, 11},       // nor does a tab
      {"\xc3\xa9xyz", false, 0, 0},
      {"\xc3\xa9xyz", false, 2, 5},
      {"", false, 0, 0},
  };
  for (const Row& r : rows) {
    const auto* t = reinterpret_cast<const std::uint8_t*>(r.line.data());
    EXPECT_EQ(text::plain_end(t, r.line.size(), r.from, r.tab_is_cell), r.want) << r.line;
  }
}

}  // namespace
