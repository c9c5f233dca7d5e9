// UTF-8 sequences and the units of a line, in a UTF-8 locale and in the
// code page 437 view.
#include "lib/text/text.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>

namespace torve::text {
namespace {

// The pointer is good only while s lives unchanged, so pass a named string and not a temporary.
const uint8_t* u(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// UTF-8 text is one setting for the whole process. Each test here starts with it on and leaves it
// off, the default that the plain TEST cases run under.
class TextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // This must come before the first locale_utf8() call, which decides once and keeps its
        // answer: setting the variable later would change nothing.
        setenv("LC_ALL", "C.UTF-8", 1);
        // Without a UTF-8 locale set_utf8(true) leaves the setting off, and the tests would
        // measure the code page view instead.
        ASSERT_TRUE(locale_utf8());
    }
    void SetUp() override { set_utf8(true); }
    void TearDown() override { set_utf8(false); }
};

TEST_F(TextTest, SequencesValidAndInvalid) {
    // A len of 0 marks bytes that must be refused. ED A0 80 works out to 0xD800, a surrogate, and
    // F4 90 80 80 to 0x110000, just past the last code point; E2 28 A1 fails because 0x28 is no
    // continuation byte.
    struct Case { std::string bytes; int len; uint32_t cp; } cases[] = {
        {"\xc3\xa9", 2, 0xE9},        {"\xe2\x82\xac", 3, 0x20AC}, {"\xf0\x9f\x98\x80", 4, 0x1F600},
        {"\xe9", 0, 0},               {"\xe2\x82", 0, 0},          {"\xc0\xaf", 0, 0},  // overlong
        {"\xed\xa0\x80", 0, 0},       {"\xf4\x90\x80\x80", 0, 0},  {"\x80", 0, 0},
        {"a", 0, 0},                  {"\xe2\x28\xa1", 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t cp = 0;
        EXPECT_EQ(utf8_sequence(u(c.bytes), c.bytes.size(), &cp), c.len) << c.bytes;
        // The code point is written only for a valid sequence, so it is not compared for a refused
        // one.
        if (c.len) {
            EXPECT_EQ(cp, c.cp);
        }
        if (c.len) {
            // Encoding must give back the very bytes read: overlong forms are refused, so a code
            // point has just one valid sequence.
            uint8_t out[4];
            EXPECT_EQ(utf8_encode(cp, out), c.len);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.len), c.bytes);
        }
    }
}

TEST_F(TextTest, UnitsOfALine) {
    // e + combining acute is one unit of one cell; CJK two cells; a lone
    // 0xE9 and an ESC one byte each.
    const std::string line = "ae\xcc\x81\xe4\xb8\xad\xe9\x1b\t\xf0\x9f\x98\x80";
    // The units start at bytes 0, 1, 4, 7, 8, 9 and 10 of the 14. E9 would lead three bytes, but
    // the ESC after it does not continue it, so it stands alone.
    struct Step { int len, width; Unit::Kind kind; } steps[] = {
        {1, 1, Unit::Char}, {3, 1, Unit::Char}, {3, 2, Unit::Char}, {1, 1, Unit::Byte},
        {1, 1, Unit::Byte}, {1, 1, Unit::Tab},  {4, 2, Unit::Char},
    };
    size_t i = 0;
    for (const Step& s : steps) {
        // Stops the test before unit_at, which needs i < n, could read past the end.
        ASSERT_LT(i, line.size());
        const Unit un = unit_at(line, i);
        EXPECT_EQ(un.len, s.len) << i;
        EXPECT_EQ(un.width, s.width) << i;
        EXPECT_EQ(un.kind, s.kind) << i;
        i += static_cast<size_t>(un.len);
    }
    EXPECT_EQ(i, line.size());
    // Bytes 2 and 3 are the accent's own, so both lead back to the e at byte 1.
    EXPECT_EQ(unit_start(u(line), line.size(), 2), 1u);
    EXPECT_EQ(unit_start(u(line), line.size(), 3), 1u);
    EXPECT_EQ(unit_start(u(line), line.size(), 5), 4u);
    EXPECT_EQ(unit_before(u(line), line.size(), 4), 1u);
    EXPECT_EQ(unit_before(u(line), line.size(), 1), 0u);
    // A cap of 5 falls inside the wide character at bytes 4 to 6, so the cut moves back to 4.
    EXPECT_EQ(fit_units(u(line), line.size(), 5), 4u);
    EXPECT_EQ(fit_units(u(line), line.size(), 100), line.size());
}

TEST_F(TextTest, CodePageViewIsOneByteOneCell) {
    set_utf8(false);
    const std::string line = "\xe4\xb8\xad";
    const Unit un = unit_at(line, 0);
    EXPECT_EQ(un.len, 1);
    EXPECT_EQ(un.width, 1);
    // With UTF-8 on the answer would be 0, the start of the three-byte character.
    EXPECT_EQ(unit_start(u(line), line.size(), 2), 2u);
}

// Any bytes at all split into units that cover them exactly, and every
// byte's unit start lies on that split.
TEST_F(TextTest, RandomBytesSplitIntoUnits) {
    // The fixed seed gives the same lines on every run, so a failure can be repeated. The bytes
    // come from bits 16 to 23 because the low bits of such a generator repeat after short cycles.
    uint32_t seed = 7;
    auto next = [&] { seed = seed * 1103515245u + 12345u; return static_cast<uint8_t>(seed >> 16); };
    const std::string pieces[] = {"\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xcc\x81", "\t", "a", "\xe2\x82"};
    for (int round = 0; round < 300; ++round) {
        std::string line;
        const int n = next() % 40;
        for (int i = 0; i < n; ++i) {
            // About a third of the steps add an arbitrary byte, which may complete or break a
            // sequence beside it. The 7 below must match the number of pieces.
            if (next() % 3 == 0) line += static_cast<char>(next());
            else line += pieces[next() % 7];
        }
        std::vector<size_t> starts;
        size_t i = 0;
        while (i < line.size()) {
            starts.push_back(i);
            const Unit un = unit_at(line, i);
            // A length of 0 would keep this loop from ever ending.
            ASSERT_GE(un.len, 1);
            ASSERT_LE(i + static_cast<size_t>(un.len), line.size());
            ASSERT_GE(un.width, 1);
            ASSERT_LE(un.width, 2);
            i += static_cast<size_t>(un.len);
        }
        EXPECT_EQ(i, line.size());
        // s is the index of the last start at or before b and only moves forward: with starts 0, 1
        // and 4, byte 3 gives index 1.
        size_t s = 0;
        for (size_t b = 0; b < line.size(); ++b) {
            while (s + 1 < starts.size() && starts[s + 1] <= b) ++s;
            EXPECT_EQ(unit_start(u(line), line.size(), b), starts[s]);
        }
        for (size_t cap = 0; cap <= line.size(); ++cap) {
            const size_t f = fit_units(u(line), line.size(), cap);
            EXPECT_LE(f, cap);
            // The line's end is a boundary too but is not among the starts, so it is allowed
            // separately.
            EXPECT_TRUE(f == line.size() || std::find(starts.begin(), starts.end(), f) != starts.end());
        }
    }
}

// The two control codes get -1 from a range check; the widths beyond ASCII come from the C
// library's wcwidth in the locale set above.
TEST_F(TextTest, Widths) {
    EXPECT_EQ(char_width('a'), 1);
    EXPECT_EQ(char_width(0x4E2D), 2);
    EXPECT_EQ(char_width(0x1F600), 2);
    EXPECT_EQ(char_width(0x301), 0);
    EXPECT_EQ(char_width(0x1B), -1);
    EXPECT_EQ(char_width(0x85), -1);
}

// The same bytes at the start and at the end of two texts, across the
// blocks the comparison takes at a time.
TEST(SameBytes, PrefixAndSuffix) {
    const std::string base(10000, 'x');
    // The suffix counts only what the prefix leaves over: "abc" against itself has prefix 3, so
    // suffix 0. For the long pair around A and B, the suffix is two blocks of 4096 and then 1808
    // single bytes.
    struct Case {
        std::string a, b;
        size_t prefix, suffix;
    } cases[] = {
        {"", "", 0, 0},
        {"abc", "abc", 3, 0},
        {"abc", "xbc", 0, 2},
        {"abc", "abd", 2, 0},
        {base + "A" + base, base + "B" + base, 10000, 10000},
        {base, base + "tail", 10000, 0},
        {"head" + base, base, 0, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.size());
        const auto* a = reinterpret_cast<const uint8_t*>(c.a.data());
        const auto* b = reinterpret_cast<const uint8_t*>(c.b.data());
        // same_prefix reads both texts up to this length, so it must not pass the shorter one.
        const size_t most = std::min(c.a.size(), c.b.size());
        const size_t p = same_prefix(a, b, most);
        EXPECT_EQ(c.prefix, p);
        // The limit most - p keeps the two matches from overlapping in the shorter text.
        EXPECT_EQ(c.suffix, same_suffix(a, c.a.size(), b, c.b.size(), most - p));
    }
}

} // namespace
// A tuning setting is taken only when the whole of its text is a number.
TEST(EnvNumber, WholeDecimalNumbersOnly) {
    // A null value stands for an unset variable, unlike "", which is set but empty. The last case
    // does not fit in 32 bits.
    struct Case { const char* value; bool taken; long long n; } cases[] = {
        {nullptr, false, 0}, {"", false, 0}, {"512", true, 512}, {"0", true, 0}, {"-3", true, -3},
        {"12x", false, 0}, {"x", false, 0}, {"1 ", false, 0}, {"9000000000", true, 9000000000LL},
    };
    for (const Case& c : cases) {
        if (c.value) setenv("TORVE_TEST_NUMBER", c.value, 1);
        else unsetenv("TORVE_TEST_NUMBER");
        long long n = 0;
        EXPECT_EQ(c.taken, env_number("TORVE_TEST_NUMBER", &n)) << (c.value ? c.value : "(unset)");
        if (c.taken) { EXPECT_EQ(c.n, n) << c.value; }
    }
    // The variable belongs to the whole process, so it is removed for whatever runs next.
    unsetenv("TORVE_TEST_NUMBER");
}

} // namespace torve::text
