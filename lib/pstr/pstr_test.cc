/*
 * Exercises the string operations mostly through tables of cases: each loop builds fresh buffers,
 * makes the call and compares the resulting text, return value or global flag with the expected
 * one. Destinations whose bounds matter live in a buffer with guard bytes behind its capacity,
 * which are checked after the write. Operations steered by globals get these set just before the
 * call, because the settings and result flags outlive a single case. Where one buffer serves
 * several calls in a row, the order of the calls matters, as each starts from the previous result.
 */
#include "lib/pstr/pstr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A buffer with guard bytes after the capacity, to catch writes past it.
struct Guarded {
  // Neither NUL nor a blank, the bytes the operations use for ending and padding, so a stray one
  // of those shows up.
  static constexpr std::uint8_t kGuard = 0xA5;
  std::vector<std::uint8_t> bytes;
  StrPos cap;
  // Holds the length byte, c characters and 16 guard bytes. The initial text is cut to c; unused
  // bytes within the capacity also start as kGuard but may be overwritten.
  explicit Guarded(StrPos c, std::string_view init = {}) : bytes(c + 1 + 16, kGuard), cap(c) {
    pstr_set(bytes.data(), init, c);
  }
  PStr* p() { return bytes.data(); }
  std::string str() const { return std::string(pstr_view(bytes.data())); }
  bool guard_intact() const {
    // Byte 0 is the length, so byte cap is the last character and cap + 1 the first that must stay
    // untouched.
    for (std::size_t i = cap + 1; i < bytes.size(); ++i)
      if (bytes[i] != kGuard) return false;
    return true;
  }
};

std::string rep(char c, int n) { return std::string(n, c); }

}  // namespace

TEST(PStrJoin, ConcatTruncatesAndLeavesFullDestinationAlone) {
  struct Case {
    std::string dst, src;
    StrPos cap;
    std::string want;
  } cases[] = {
      {"abc", "def", 255, "abcdef"},
      {rep('a', 100), rep('b', 200), 255, rep('a', 100) + rep('b', 155)},
      {"abcd", "xyz", 4, "abcd"},  // already at capacity
      {"abcd", "xyz", 5, "abcdx"},
      {"", "", 0, ""},
  };
  // Capacity 0 leaves a buffer with only its length byte in front of the guard. With 100
  // characters present and 255 allowed, 155 of the 200 new ones fit.
  for (const auto& c : cases) {
    Guarded d(c.cap, c.dst);
    PBuf s(c.src);
    pstr_concat(d.p(), s, c.cap);
    EXPECT_EQ(d.str(), c.want) << c.dst << "+" << c.src;
    EXPECT_TRUE(d.guard_intact());
  }
}

TEST(PStrJoin, AppendZstrAllOrNothingAndPart) {
  Guarded d(10, "hello");
  // 5 + 7 characters exceed the 10 allowed. The refusal leaves "hello" whole, so the 4 characters
  // of the next call still fit.
  EXPECT_EQ(pstr_append_zstr(d.p(), " world!", 10), 12);  // does not fit: the sum
  EXPECT_EQ(d.str(), "hello");
  EXPECT_EQ(pstr_append_zstr(d.p(), " you", 10), 4);
  EXPECT_EQ(d.str(), "hello you");

  Guarded e(8, "abc");
  // Five characters fill the 8 available; a NUL stored now would land in the guard bytes.
  EXPECT_EQ(pstr_append_zstr_part(e.p(), "defghijk", 8), 5);
  EXPECT_EQ(e.str(), "abcdefgh");
  EXPECT_TRUE(e.guard_intact());
  Guarded f(8, "abc");
  EXPECT_EQ(pstr_append_zstr_part(f.p(), "de", 8), 2);
  EXPECT_EQ(f.str(), "abcde");
  // The length byte and five characters occupy bytes 0 to 5. Byte 6 held the guard value before,
  // so a 0 here was really written.
  EXPECT_EQ(f.bytes[6], 0);  // NUL stored after the new last character
}

TEST(PStrJoin, ZstrConversionsAreBounded) {
  std::string longer = rep('x', 300);
  Guarded d(255);
  // No capacity is passed, so this relies on the default of 255 to cut the 300 characters.
  pstr_from_zstr(d.p(), longer.c_str());
  EXPECT_EQ(pstr_len(d.p()), 255);
  EXPECT_TRUE(d.guard_intact());
  Guarded small(5);
  pstr_from_zstr(small.p(), "abcdefgh", 5);
  EXPECT_EQ(small.str(), "abcde");
  EXPECT_TRUE(small.guard_intact());

  // The explicit length keeps the inner NUL, at which a plain literal would end.
  PBuf b(std::string("a\0b", 3));
  const char* z = pstr_to_zstr(b);
  // Comparing 4 bytes covers both the inner NUL and the one added at the end; a string comparison
  // would stop at the first.
  EXPECT_EQ(std::memcmp(z, "a\0b\0", 4), 0);
}

TEST(PStrCompare, OrderAndCaseFolding) {
  struct Case {
    std::string a, b;
    int cmp;
  } cases[] = {
      {"ab", "abc", -1}, {"b", "abc", 1}, {"abc", "abc", 0}, {"", "", 0}, {"", "a", -1},
      {"\x80", "z", 1},  // bytes 128-255 above ASCII
      {"A", "a", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pstr_compare(PBuf(c.a), PBuf(c.b)), c.cmp) << c.a << " vs " << c.b;
    EXPECT_EQ(pstr_equal(PBuf(c.a), PBuf(c.b)), c.cmp == 0 ? 1 : 0);
  }
  EXPECT_EQ(pstr_equal_nocase(PBuf("HeLLo"), PBuf("hello")), 1);
  EXPECT_EQ(pstr_equal_nocase(PBuf("\x8e"), PBuf("\x84")), 0);  // only ASCII folds
  // '@' (64) and '`' (96) are 32 apart like a letter pair but lie just before the letters, so a
  // range that starts one too early would fail here.
  EXPECT_EQ(pstr_equal_nocase(PBuf("@"), PBuf("`")), 0);
  EXPECT_EQ(pstr_equal_nocase(PBuf("ab"), PBuf("abc")), 0);

  PBuf s("Hello world");
  // The same arguments give 1 or 0 depending only on the comparison passed in.
  EXPECT_EQ(pstr_starts_with(s, PBuf("HELLO"), pstr_equal_nocase), 1);
  EXPECT_EQ(pstr_starts_with(s, PBuf("HELLO"), pstr_equal), 0);
  EXPECT_EQ(pstr_starts_with(PBuf("He"), PBuf("Hello"), pstr_equal), 0);
  // The comparison runs on a cut copy, so the string keeps its full length.
  EXPECT_EQ(s.str(), "Hello world");

  EXPECT_EQ(mem_compare("abc", "abd", 3), 'c' - 'd');
  // 255 - 1 = 254 shows that bytes compare as unsigned; signed ones would give -2.
  EXPECT_EQ(mem_compare("\xff", "\x01", 1), 0xfe);
  EXPECT_EQ(mem_compare("abc", "xyz", 0), 0);
}

TEST(PStrEdit, CaseStripTranslateJustify) {
  // The literal is split because A is a hex digit and would otherwise be taken into the \x84
  // escape.
  PBuf s("abz\x84" "AZ");
  pstr_upcase(s);
  EXPECT_EQ(s.str(), "ABZ\x84""AZ");
  pstr_lowcase(s);
  EXPECT_EQ(s.str(), "abz\x84""az");

  struct Case {
    std::string in;
    char option;
    char ch;
    bool blanks_only;
    std::string want;
  } cases[] = {
      {"\t a b \t", 'B', ' ', false, "a b"},
      {"\t a b \t", 'B', ' ', true, "\t a b \t"},
      {" \t a b\t  ", 'L', ' ', false, "a b\t  "},
      {" a b \t", 'T', ' ', false, " a b"},
      {"xxaxx", 'B', 'x', false, "a"},
      {"\tx\t", 'B', '\t', false, "x"},
      {"    ", 'B', ' ', false, ""},
      {"", 'B', ' ', false, ""},
  };
  for (const auto& c : cases) {
    PBuf b(c.in);
    // Set anew for each case, since the strip uses it up; the check below expects it cleared for
    // characters other than the blank too.
    strip_blanks_only = c.blanks_only ? 1 : 0;
    pstr_strip(b, c.option, static_cast<PStr>(c.ch));
    EXPECT_EQ(b.str(), c.want) << "[" << c.in << "] " << c.option;
    EXPECT_EQ(strip_blanks_only, 0);
  }

  PBuf t("hello");
  // 'l' is at index 0 of the input table and becomes 'a', 'o' at index 1 becomes 'b'; 'h' and 'e'
  // are not listed and stay.
  pstr_translate(t, PBuf("ab"), PBuf("lo"), '*');
  EXPECT_EQ(t.str(), "heaab");
  PBuf t2("hello");
  pstr_translate(t2, PBuf("X"), PBuf("leh"), '-');  // indexes 1 and 2 are past "X"
  EXPECT_EQ(t2.str(), "--XXo");
  PBuf t3("abc");
  pstr_translate(t3, nullptr, nullptr, ' ');
  EXPECT_EQ(t3.str(), "ABC");
  PBuf t4("ab");
  pstr_translate(t4, nullptr, PBuf("ba"), ' ');  // b -> index 0, a -> index 1
  // The indexes themselves are the result, one of them a NUL, hence the explicit length of 2.
  EXPECT_EQ(t4.str(), std::string("\x01\x00", 2));

  // The three calls share one buffer: width 5 pads it to 5, width 3 leaves it alone, and width 100
  // is held to the capacity of 6.
  Guarded j(6, "42");
  pstr_right_justify(j.p(), 5, 6);
  EXPECT_EQ(j.str(), "   42");
  pstr_right_justify(j.p(), 3, 6);
  EXPECT_EQ(j.str(), "   42");  // never cut
  pstr_right_justify(j.p(), 100, 6);
  EXPECT_EQ(j.str(), "    42");  // bounded by the capacity
  EXPECT_TRUE(j.guard_intact());
}

TEST(PStrSearch, PositionsFromOne) {
  struct Case {
    std::string needle, hay;
    StrPos start, want;
  } cases[] = {
      {"", "abc", 1, 0}, {"c", "abc", 3, 3}, {"c", "abc", 4, 0}, {"bc", "abcbc", 3, 4},
      {"abcd", "abc", 1, 0}, {"a", "abc", 0, 1}, {"a", "abc", -5, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pstr_pos(PBuf(c.needle), PBuf(c.hay), c.start), c.want)
        << c.needle << " in " << c.hay << " from " << c.start;
  EXPECT_EQ(pstr_pos_char('b', PBuf("abcb"), 3), 4);
  EXPECT_EQ(pstr_pos_char('z', PBuf("abcb"), 1), 0);
  EXPECT_EQ(pstr_skip_char(PBuf("  ab"), ' ', 1), 3);
  EXPECT_EQ(pstr_skip_char(PBuf("xxx"), 'x', 1), 4);
  // A start past the end still yields the length plus one, not the start.
  EXPECT_EQ(pstr_skip_char(PBuf("xxx"), 'x', 9), 4);

  // A plain byte array without a length byte: pstr_verify takes the length separately, yet still
  // counts positions from 1.
  const std::uint8_t text[] = {'a', 'b', '1', '2', 'c'};
  PBuf digits("0123456789");
  EXPECT_EQ(pstr_verify(text, 5, digits, 0, 1), 1);
  EXPECT_EQ(pstr_verify(text, 5, digits, 1, 1), 3);
  EXPECT_EQ(pstr_verify(text, 5, digits, 0, 3), 5);
  // With length 4 the 'c' at position 5 is out of reach, so the search that found it above now
  // finds nothing.
  EXPECT_EQ(pstr_verify(text, 4, digits, 0, 3), 0);
  EXPECT_EQ(pstr_verify(text, 5, digits, 0, 0), 0);
  EXPECT_EQ(pstr_verify(text, 5, digits, 0, 6), 0);
  // The membership table starts clean on every call.
  EXPECT_EQ(pstr_verify(text, 5, PBuf(""), 1, 1), 0);
}

TEST(PStrExtract, SubstrDeleteWords) {
  struct Sub {
    std::string src;
    StrPos start, count, cap;
    std::string want;
  } subs[] = {
      {"hello", 4, 10, 255, "lo"}, {"hello", 6, 1, 255, ""}, {"hello", 0, 2, 255, ""},
      {"hello", 2, -1, 255, ""},   {"hello", 1, 5, 3, "hel"}, {"hello", 2, 0, 255, ""},
  };
  for (const auto& c : subs) {
    // The buffer is only as large as the case's capacity, so the case with cap 3 would hit the
    // guard if "hello" were not cut.
    Guarded d(c.cap);
    pstr_substr(d.p(), PBuf(c.src), c.start, c.count, c.cap);
    EXPECT_EQ(d.str(), c.want) << c.src << " " << c.start << "," << c.count;
    EXPECT_TRUE(d.guard_intact());
  }
  PBuf self("abcdef");
  // Source and destination are the same buffer, so the text moves down over itself.
  pstr_substr(self, self, 3, 2, 255);
  EXPECT_EQ(self.str(), "cd");

  struct Del {
    std::string s;
    StrPos start, count;
    std::string want;
  } dels[] = {
      {"hello", 4, 99, "hel"}, {"hello", 2, 2, "hlo"}, {"hello", 6, 1, "hello"},
      {"hello", -1, 1, "hello"}, {"hello", 2, -1, "hello"}, {"hello", 0, 3, "hello"},
      {"hello", 1, 5, ""},
  };
  for (const auto& c : dels) {
    PBuf b(c.s);
    pstr_delete(b, c.start, c.count);
    EXPECT_EQ(b.str(), c.want) << c.s << " " << c.start << "," << c.count;
  }

  PBuf w;
  // The blanks at 1-2 are skipped, "ab" takes 3-4, and after the blanks at 5-7 the next word
  // starts at 8.
  EXPECT_EQ(pstr_word(1, PBuf("  ab   cd"), w, 255), 8);
  EXPECT_EQ(w.str(), "ab");
  // 0 means that no further word follows; the word found is still delivered.
  EXPECT_EQ(pstr_word(1, PBuf("ab  "), w, 255), 0);
  EXPECT_EQ(w.str(), "ab");
  EXPECT_EQ(pstr_word(1, PBuf(" \t "), w, 255), 0);
  EXPECT_EQ(w.str(), "");
  EXPECT_EQ(pstr_word(9, PBuf("ab"), w, 255), 0);
  EXPECT_EQ(w.str(), "");

  PBuf line("copy  a.c\tb.c");
  PBuf word;
  // "copy" and two blanks make 6 characters removed. The next call removes "a.c" and the tab, 4 in
  // all, and the last word comes with 0.
  EXPECT_EQ(pstr_pop_word(line, word, 255), 6);
  EXPECT_EQ(word.str(), "copy");
  EXPECT_EQ(line.str(), "a.c\tb.c");
  EXPECT_EQ(pstr_pop_word(line, word, 255), 4);
  EXPECT_EQ(pstr_pop_word(line, word, 255), 0);
  EXPECT_EQ(word.str(), "b.c");
  EXPECT_EQ(line.str(), "");
}

TEST(PStrPlace, InsertOverlayPadTruncate) {
  struct Case {
    std::string dst, src;
    StrPos col, count, from, cap;
    std::int16_t insert;
    std::string want;
    bool truncated;
  } cases[] = {
      // Insert at column 5 of a 3-character line pads column 4.
      {"abc", "XY", 5, 2, 1, 255, 1, "abc XY", false},
      {"abcdef", "XY", 3, 2, 1, 255, 1, "abXYcdef", false},
      {"abcdef", "XY", 3, 2, 1, 255, 0, "abXYef", false},
      {"abc", "XY", 3, 2, 1, 255, 0, "abXY", false},
      // Source from position 2; a short source leaves blanks.
      {"abcdef", "XYZ", 2, 4, 2, 255, 0, "aYZ  f", false},
      {"abcdef", "XY", 2, 2, 5, 255, 1, "a  bcdef", false},
      // The tail loses what passes the capacity.
      {"abcdefgh", "XY", 3, 2, 1, 8, 1, "abXYcdef", true},
      // The placed text itself runs past the capacity.
      {"abc", "WXYZ", 3, 4, 1, 5, 0, "abWXY", true},
      {"ab", "WXYZ", 4, 4, 1, 5, 1, "ab WX", true},
      {"ab", "XY", 9, 2, 1, 5, 0, "ab   ", true},
      {"abc", "XY", 0, 2, 1, 255, 1, "abc", false},
  };
  for (const auto& c : cases) {
    Guarded d(c.cap, c.dst);
    place_count = c.count;
    place_from = c.from;
    place_insert = c.insert;
    // pstr_place only ever sets this flag, so without the reset one truncated case would make the
    // following ones appear truncated.
    place_truncated = 0;
    pstr_place(PBuf(c.src), d.p(), c.col, c.cap);
    EXPECT_EQ(d.str(), c.want) << c.dst << " <- " << c.src << " at " << c.col;
    EXPECT_EQ(place_truncated, c.truncated ? -1 : 0) << c.dst << " at " << c.col;
    EXPECT_TRUE(d.guard_intact());
  }

  // A full line: exactly cap characters are stored.
  Guarded full(255, rep('a', 250));
  place_count = 10, place_from = 1, place_insert = 1, place_truncated = 0;
  pstr_place(PBuf(rep('b', 10)), full.p(), 1, 255);
  EXPECT_EQ(pstr_len(full.p()), 255);
  // 250 + 10 exceeds 255 by 5, so the last five of the old characters are lost while the inserted
  // ones all stay.
  EXPECT_EQ(full.str(), rep('b', 10) + rep('a', 245));
  EXPECT_EQ(place_truncated, -1);
  EXPECT_TRUE(full.guard_intact());

  // Placing a line into itself works from a copy.
  PBuf self("abc");
  place_count = 3, place_from = 1, place_insert = 1;
  pstr_place(self, self, 2, 255);
  // The tail "bc" moves from columns 2-3 to 5-6 and the whole old line goes into columns 2-4.
  EXPECT_EQ(self.str(), "aabcbc");
}

TEST(PStrNumbers, ToAndFromText) {
  struct ToInt {
    std::string text;
    std::int16_t value;
    bool error;
  } cases[] = {
      {" - 12 ", -12, false}, {"12", 12, false},  {"+7", 7, false},    {"\t0\t", 0, false},
      {"70000", 4464, false}, {"32768", -32768, false}, {"-32768", -32768, false},
      {"12a", 0, true},       {"+", 0, true},     {"", 0, true},       {"   ", 0, true},
      {"- ", 0, true},        {"1 2", 0, true},   {"a1", 0, true},     {"--1", 0, true},
  };
  for (const auto& c : cases) {
    number_error = c.error ? 0 : 1;  // must be set either way
    std::int16_t v = pstr_to_int(PBuf(c.text));
    EXPECT_EQ(number_error, c.error ? 1 : 0) << "[" << c.text << "]";
    // The value is compared only for valid numbers; the 0 listed for the failing texts is a filler
    // that is not checked.
    if (!c.error) {
      EXPECT_EQ(v, c.value) << "[" << c.text << "]";
    }
  }

  struct FromInt {
    std::int16_t v;
    const char* want;
  } ints[] = {{0, "0"}, {-32768, "-32768"}, {32767, "32767"}, {-5, "-5"}};
  for (const auto& c : ints) {
    // Capacity 6 is exactly the length of "-32768", the longest 16-bit result.
    Guarded d(6);
    pstr_from_int(c.v, d.p());
    EXPECT_EQ(d.str(), c.want);
    EXPECT_TRUE(d.guard_intact());
  }

  PBuf l;
  pstr_from_long(-1, l);
  EXPECT_EQ(l.str(), "-1");
  EXPECT_EQ(l.data[3], 0);
  next_long_unsigned = 1;
  pstr_from_long(-1, l);
  EXPECT_EQ(l.str(), "4294967295");
  EXPECT_EQ(next_long_unsigned, 0);
  // Prints signed again, so the flag set above lasted for one call only.
  pstr_from_long(-2147483647 - 1, l);
  EXPECT_EQ(l.str(), "-2147483648");
  // The number has 11 characters, so width 14 puts three blanks in front.
  pstr_right_justify(l, 14, 255);
  EXPECT_EQ(l.str(), "   -2147483648");
}
