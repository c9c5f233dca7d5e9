// The decimal library against its rules (tables of cases) and against an
// independent implementation (Python's decimal module, driven by
// reference_cases.py in this folder).
#include "editor/interp/decimal/decimal.h"
#include "editor/interp/decimal/wide.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The codes are written out as numbers, so a routine that returns another value fails here even if
// the message table changed along with it.
constexpr std::int16_t kOverflow = -3008;
constexpr std::int16_t kInvalid = -3009;
constexpr std::int16_t kDivZero = -3017;

// Length-prefixed copy of a text. The conversion operator lets a temporary be passed straight into
// a call, where it lives until the full expression ends. The text must have at most 255
// characters, because the length byte holds no more while the copy takes the full size.
struct Val {
  std::uint8_t b[256];
  explicit Val(const std::string& s) {
    b[0] = static_cast<std::uint8_t>(s.size());
    std::memcpy(b + 1, s.data(), s.size());
  }
  operator const std::uint8_t*() const { return b; }
};

// Reads by the length byte, not up to a terminator, since value strings have none.
std::string text(const std::uint8_t* p) { return std::string(reinterpret_cast<const char*>(p + 1), p[0]); }

// The result text, or "#<code>" for a failure.
std::string apply(DecOp op, const std::string& a, const std::string& b) {
  // The buffer starts as the valid string "old", so a failing operation that touched its output is
  // noticed below.
  std::uint8_t out[256] = {3, 'o', 'l', 'd'};
  std::int16_t rc = dec_binary(op, Val(a), Val(b), out);
  if (rc != 0) {
    EXPECT_EQ(text(out), "old") << "output changed on failure";
    return "#" + std::to_string(rc);
  }
  return text(out);
}

// Gives the same "#<code>" form as apply, so an expected failure and an expected result can share
// one text column: err(kInvalid) is "#-3009".
std::string err(std::int16_t code) { return "#" + std::to_string(code); }

// One row for apply. The wanted text is a std::string because some rows build theirs at run time,
// with err or with repeated digits.
struct ArithCase {
  DecOp op;
  const char* a;
  const char* b;
  std::string want;
};

const std::string k32threes = "0." + std::string(32, '3');

// Two rows worked out: the 36-digit operand keeps its first 32 digits with exponent 4, so its
// first digit stands for 10^35 and the text ends in E+35. 1E40 + -1 is exactly forty nines, and
// rounding them to 32 digits carries up to 1.000...E+40. The wanted texts fix the form as well as
// the value, so 2.50 would not pass for 2.5.
const ArithCase kArith[] = {
    // Recognition: forms that are numbers, and forms that are not.
    {DecOp::Add, "1E3", "0", "1000"},
    {DecOp::Add, "1e3", "0", "1000"},
    {DecOp::Add, ".5", "0", "0.5"},
    {DecOp::Add, "0.5", "0", "0.5"},
    {DecOp::Add, " \t- 5 \t", "0", "-5"},
    {DecOp::Add, "+7", "1", "8"},
    {DecOp::Add, "1E", "0", "1"},
    {DecOp::Add, "1E+", "1", "2"},
    {DecOp::Add, "2.5e-1", "0", "0.25"},
    {DecOp::Add, "0012.50", "0", "12.50"},
    {DecOp::Add, "5.", "1", err(kInvalid)},
    {DecOp::Add, "1.2.3", "1", err(kInvalid)},
    {DecOp::Add, "", "1", err(kInvalid)},
    {DecOp::Add, "-", "1", err(kInvalid)},
    {DecOp::Add, "E5", "1", err(kInvalid)},
    {DecOp::Add, "1E5x", "1", err(kInvalid)},
    {DecOp::Add, "1 E5", "1", err(kInvalid)},
    {DecOp::Add, "12a", "1", err(kInvalid)},
    {DecOp::Add, "1", "abc", err(kInvalid)},
    {DecOp::Add, "1E999999999", "0", "1E+999999999"},
    {DecOp::Add, "1E1000000000", "0", err(kOverflow)},
    {DecOp::Add, "0.5E-999999999", "0", err(kOverflow)},
    {DecOp::Add, "abc", "1E1000000000", err(kInvalid)},
    // Digits beyond the 32nd are dropped, not rounded.
    {DecOp::Add, "123456789012345678901234567890123999", "0", "1.2345678901234567890123456789012E+35"},
    {DecOp::Add, "0.123456789012345678901234567890129", "0", "0.12345678901234567890123456789012"},
    // Zero: one text whatever its sign or scale.
    {DecOp::Add, "-0", "0", "0"},
    {DecOp::Sub, "1.50", "1.50", "0"},
    {DecOp::Mul, "0E5", "-3", "0"},
    // Trailing zeros of the operands are kept.
    {DecOp::Add, "1.50", "1", "2.50"},
    {DecOp::Mul, "2", "1.0", "2.0"},
    {DecOp::Add, "0.00", "5", "5.00"},
    {DecOp::Add, "1E33", "0", "1E+33"},
    {DecOp::Sub, "0", "1E40", "-1E+40"},
    // Formatting limits: 32 digits before the point, 64 after it.
    {DecOp::Add, "99999999999999999999999999999999", "0", "99999999999999999999999999999999"},
    {DecOp::Add, "99999999999999999999999999999999", "1", "1.0000000000000000000000000000000E+32"},
    {DecOp::Add, "1E-64", "0", "0." + std::string(63, '0') + "1"},
    {DecOp::Add, "1E-65", "0", "1E-65"},
    {DecOp::Add, "-1.5E40", "0", "-1.5E+40"},
    {DecOp::Add, "-15E-71", "0", "-1.5E-70"},
    // Exact sums rounded once, half up; far-apart operands still round right.
    {DecOp::Add, "1E40", "-1", "1.0000000000000000000000000000000E+40"},
    {DecOp::Add, "1E100", "1", "1.0000000000000000000000000000000E+100"},
    {DecOp::Add, "10000000000000000000000000000000", "0.5", "10000000000000000000000000000001"},
    {DecOp::Add, "10000000000000000000000000000000", "0.49", "10000000000000000000000000000000"},
    {DecOp::Mul, "20000000000000000000000000000001", "5", "1.0000000000000000000000000000001E+32"},
    {DecOp::Mul, "1.0000000000000000000000000000001", "1.0000000000000000000000000000001",
     "1.0000000000000000000000000000002"},
    {DecOp::Mul, "1E999999999", "1E999999999", err(kOverflow)},
    {DecOp::Mul, "1E999999999", "10", err(kOverflow)},  // its text could not be read back
    {DecOp::Mul, "1E999999999", "1", "1E+999999999"},
    // Divisions.
    {DecOp::Div, "10", "4", "2.5"},
    {DecOp::Div, "1", "3", k32threes},
    {DecOp::Div, "2", "3", "0.66666666666666666666666666666667"},
    {DecOp::Div, "1.00", "1", "1.00"},
    {DecOp::Div, "10.0", "2", "5.0"},
    {DecOp::Div, "1", "0.1", "10"},
    {DecOp::Div, "-6", "3", "-2"},
    {DecOp::Div, "1", "0", err(kDivZero)},
    {DecOp::Div, "1.5", "0.00", err(kDivZero)},
    {DecOp::Div, "1E-999999999", "10", err(kOverflow)},
    {DecOp::IntDiv, "10", "4", "2"},
    {DecOp::IntDiv, "-7", "2", "-3"},
    {DecOp::IntDiv, "-1", "4", "0"},
    {DecOp::IntDiv, "7.50", "2", "3"},
    {DecOp::IntDiv, "1E40", "3", "3.3333333333333333333333333333333E+39"},
    {DecOp::IntDiv, "5", "0", err(kDivZero)},
    {DecOp::IntDiv, "5.5", "0", err(kDivZero)},
    {DecOp::Rem, "10", "4", "2"},
    {DecOp::Rem, "-10", "4", "-2"},
    {DecOp::Rem, "10", "-4", "-2"},
    {DecOp::Rem, "-10", "-4", "2"},
    {DecOp::Rem, "7.50", "2", "1.5"},
    {DecOp::Rem, "10.00", "3", "1"},
    {DecOp::Rem, "7.5", "2.5", "0"},
    {DecOp::Rem, "0.75", "-0.5", "-0.25"},
    {DecOp::Rem, "1E-70", "1", "1E-70"},
    {DecOp::Rem, "1E40", "3", "1"},
    {DecOp::Rem, "1E100", "7", "4"},  // 10^100 mod 7, far beyond the width of the digits
    {DecOp::Rem, "5", "0", err(kDivZero)},
    // Powers.
    {DecOp::Pow, "2", "10", "1024"},
    {DecOp::Pow, "2", "100", "1267650600228229401496703205376"},
    {DecOp::Pow, "-2", "3", "-8"},
    {DecOp::Pow, "1.5", "2", "2.25"},
    {DecOp::Pow, "1.0", "3", "1.000"},
    {DecOp::Pow, "2", "-1", "0.5"},
    {DecOp::Pow, "3", "-1", k32threes},
    {DecOp::Pow, "10", "-2", "0.01"},
    {DecOp::Pow, "7", "0", "1"},
    {DecOp::Pow, "0", "0", "1"},
    {DecOp::Pow, "0", "-1", err(kDivZero)},
    {DecOp::Pow, "2", "0.5", err(kInvalid)},
    {DecOp::Pow, "2", "2.0", err(kInvalid)},
    {DecOp::Pow, "2", "x", err(kInvalid)},
    {DecOp::Pow, "10", "999999999", "1.0000000000000000000000000000000E+999999999"},
    {DecOp::Pow, "10", "1000000000", err(kOverflow)},
    {DecOp::Pow, "0.1", "999999999", "1E-999999999"},
    {DecOp::Pow, "1.0000000001", "10000000000000000000000000000000", err(kOverflow)},
    {DecOp::Pow, "2", "100000000000000000000000000000000", err(kInvalid)},  // 33 digits: no longer whole
    // Bitwise operations on 32-bit patterns.
    {DecOp::And, "12", "10", "8"},
    {DecOp::Or, "12", "3", "15"},
    {DecOp::Xor, "12", "10", "6"},
    {DecOp::And, "4294967295", "255", "255"},
    {DecOp::Or, "4294967295", "0", "-1"},
    {DecOp::Or, "2147483648", "0", "-2147483648"},
    {DecOp::And, "-1", "-2147483648", "-2147483648"},
    {DecOp::And, "4.0", "5", "4"},
    {DecOp::Or, "1E3", "0", "1000"},
    {DecOp::And, "1.5", "1", err(kInvalid)},
    {DecOp::And, "1E-999999999", "1", err(kInvalid)},
    {DecOp::And, "4294967296", "1", err(kOverflow)},
    {DecOp::Or, "-2147483649", "1", err(kOverflow)},
    {DecOp::Or, "1E999999999", "1", err(kOverflow)},
    {DecOp::And, "abc", "1", err(kInvalid)},
};

TEST(DecimalArithmetic, Table) {
  for (const ArithCase& c : kArith)
    EXPECT_EQ(apply(c.op, c.a, c.b), c.want) << "op " << int(c.op) << " a=\"" << c.a << "\" b=\"" << c.b << "\"";
}

TEST(DecimalArithmetic, UnaryAndAliasing) {
  // is_not selects dec_not, otherwise dec_neg runs. Bitwise not flips all 32 bits and reads them
  // as signed: 0 becomes -1, and 2147483647 becomes -2147483648.
  struct Case {
    bool is_not;
    const char* a;
    std::string want;
  } cases[] = {
      {false, "5", "-5"},        {false, "-1.50", "1.50"}, {false, "1E40", "-1E+40"},
      {false, "0", "0"},         {false, "x", err(kInvalid)}, {true, "0", "-1"},
      {true, "-1", "0"},         {true, "2147483647", "-2147483648"}, {true, "1.5", err(kInvalid)},
  };
  for (const Case& c : cases) {
    Val v(c.a);
    std::uint8_t out[256];
    std::int16_t rc = c.is_not ? dec_not(v, out) : dec_neg(v, out);
    EXPECT_EQ(rc ? err(rc) : text(out), c.want) << c.a;
  }
  // The result may overwrite an operand.
  Val a("1.25"), b("0.75");
  // a.b is both first operand and result, so the sum must not be written before the operand has
  // been read. 1.25 + 0.75 also keeps its two decimals and gives 2.00.
  ASSERT_EQ(dec_add(a.b, b, a.b), 0);
  EXPECT_EQ(text(a.b), "2.00");
  Val c("12"), d("10");
  ASSERT_EQ(dec_mul(c.b, d, c.b), 0);
  EXPECT_EQ(text(c.b), "120");
}

// The integer road and the general one must agree wherever they meet:
// the same values written with and without a decimal form.
TEST(DecimalArithmetic, IntegerRoadMatchesGeneralForm) {
  // 9999 and 10000 lie on either side of a four-digit group boundary. Two of the 18-digit values
  // multiply to as many as 36 digits, so the products also test rounding to 32.
  const char* ints[] = {"0", "7", "-7", "9999", "10000", "-123456789", "999999999", "1000000000",
                        "123456789012345678", "-999999999999999999"};
  const DecOp ops[] = {DecOp::Add, DecOp::Sub, DecOp::Mul, DecOp::Div, DecOp::IntDiv, DecOp::Rem};
  for (const char* a : ints) {
    for (const char* b : ints) {
      for (DecOp op : ops) {
        std::string fast = apply(op, a, b);
        // "E0" sends the operand down the general road with the same value.
        std::string general = apply(op, std::string(a) + "E0", std::string(b) + "E0");
        // Failures are compared too: with "0" as divisor, both roads must yield "#-3017" for the
        // three divisions.
        EXPECT_EQ(fast, general) << "op " << int(op) << " " << a << " " << b;
      }
      // 9 is no possible comparison result, so if only one of the two calls leaves its result
      // unwritten, the values differ below.
      int fast_cmp = 9, general_cmp = 9;
      ASSERT_EQ(dec_compare(Val(a), Val(b), &fast_cmp), 0);
      // The two operands get different suffixes, so the comparison also has to line up unequal
      // scales: "7E0" against "7.0" must still be equal.
      ASSERT_EQ(dec_compare(Val(std::string(a) + "E0"), Val(std::string(b) + ".0"), &general_cmp), 0);
      EXPECT_EQ(fast_cmp, general_cmp) << a << " <=> " << b;
      // A cube takes more than one multiplication. For an 18-digit base the exact result has up to
      // 54 digits, so the rounding has to agree on both roads as well.
      std::string fast = apply(DecOp::Pow, a, "3");
      EXPECT_EQ(fast, apply(DecOp::Pow, std::string(a) + "E0", "3")) << a;
    }
  }
}

TEST(DecimalRecognition, FormAndInternalDigits) {
  Decimal d;
  // The leading zeros go and the trailing ones stay, which leaves the digits 123400: group 0 holds
  // 3400 and group 1 holds 12. Four digits after the point and an exponent of 2 give -4 + 2 = -2.
  ASSERT_EQ(dec_recognize(Val("  -0012.3400e2 "), &d), 0);
  EXPECT_EQ(d.sign, -1);
  EXPECT_EQ(d.group[0], 3400u);
  EXPECT_EQ(d.group[1], 12u);
  EXPECT_EQ(d.exponent, -2);
  EXPECT_EQ(dec_recognize(Val("1E1234567890"), nullptr), kOverflow);  // a tenth exponent digit
  EXPECT_EQ(dec_recognize(Val("1E-999999999"), nullptr), 0);
  EXPECT_TRUE(dec_is_number(Val("\t.5\t")));
  EXPECT_FALSE(dec_is_number(Val("5.")));
  EXPECT_FALSE(dec_is_number(Val("")));
  // A sign followed only by blanks has no digit and so is not a number.
  EXPECT_FALSE(dec_is_number(Val("+ ")));

  std::uint8_t out[256];
  Decimal big;
  big.sign = -1;
  // All eight groups at 9999 make 32 nines, the widest mantissa. With exponent -10 the point falls
  // after the 22nd digit, which still prints in plain form.
  for (auto& g : big.group) g = 9999;
  big.exponent = -10;
  ASSERT_EQ(dec_format(big, out), 0);
  EXPECT_EQ(text(out), "-9999999999999999999999.9999999999");
  big.group[0] = 10000;  // not a group of four digits
  EXPECT_EQ(dec_format(big, out), kInvalid);
}

struct RelCase {
  ValueRel rel;
  const char* a;
  const char* b;
  bool holds;
};

// Which comparison applies depends on both operands. "9" < "10" holds by value, but "10a" is not a
// number, so "9" and "10a" are compared as strings and '9' is above '1'. The empty string is not a
// number either; it is a shorter string than "0" and therefore smaller. In "b" >>= "abc" the first
// byte decides before the lengths matter.
const RelCase kRel[] = {
    {ValueRel::Eq, " 12 ", "12", true},
    {ValueRel::Eq, "1e3", "1000", true},
    {ValueRel::Eq, "1.0", "1", true},
    {ValueRel::Eq, "-0", "0.00", true},
    {ValueRel::Eq, "abc ", " abc", true},
    {ValueRel::ExactEq, "abc ", " abc", false},
    {ValueRel::ExactEq, " 12 ", "12", false},
    {ValueRel::Lt, "9", "10", true},     // numbers: by value
    {ValueRel::ExactLt, "9", "10", false},  // strings: byte by byte
    {ValueRel::Lt, "9", "10a", false},
    {ValueRel::Lt, "-1E40", "-1E39", true},
    {ValueRel::Gt, "0.1", "0.09999999999999999999999999999999", true},
    {ValueRel::Ge, "5", "5.000", true},
    {ValueRel::Eq, "1", "1.00000000000000000000000000000001", true},  // 32 digits count
    {ValueRel::Lt, "ab", "abc", true},
    {ValueRel::ExactGt, "\x80", "z", true},  // bytes compare unsigned
    {ValueRel::ExactLe, "", "", true},
    {ValueRel::ExactNe, "a", "a", false},
    {ValueRel::ExactGe, "b", "abc", true},
    {ValueRel::Le, "", "0", true},
};

TEST(ValueComparison, Table) {
  for (const RelCase& c : kRel) {
    // Starts as the opposite of the wanted answer, so a call that returns 0 without writing its
    // result fails the check.
    bool holds = !c.holds;
    ASSERT_EQ(value_relation(c.rel, Val(c.a), Val(c.b), &holds), 0) << c.a << " " << c.b;
    EXPECT_EQ(holds, c.holds) << "rel " << int(c.rel) << " \"" << c.a << "\" \"" << c.b << "\"";
  }
  bool holds;
  // An exponent out of range is reported as an error; the operands do not fall back to being
  // compared as strings.
  EXPECT_EQ(value_relation(ValueRel::Eq, Val("1E1000000000"), Val("1"), &holds), kOverflow);
  int r;
  // dec_compare has no string fallback, so a text that value_compare would order by bytes is an
  // error here.
  EXPECT_EQ(dec_compare(Val("a"), Val("1"), &r), kInvalid);
}

// Truth looks at the text, not the number: "00", " 0" and "0.0" all equal zero in value_compare,
// yet they count as true.
TEST(ValueTruth, OnlyZeroIsFalse) {
  EXPECT_FALSE(value_is_true(Val("0")));
  for (const char* s : {"", "00", " 0", "0.0", "1", "abc"}) EXPECT_TRUE(value_is_true(Val(s))) << s;
}

TEST(NumberArguments, Readers) {
  // Each text goes through both readers, with a return code and a value for each. A value beside a
  // failure code is only a filler and is not checked. "65535" shows the difference in width: -1 as
  // a 16-bit pattern, 65535 in 32 bits. "1.0" and "1E2" are numbers for arithmetic but not for
  // these readers.
  struct Case {
    const char* s;
    std::int16_t rc16;
    std::int16_t v16;
    std::int16_t rc32;
    std::int32_t v32;
  } cases[] = {
      {" - 12 ", 0, -12, 0, -12},
      {"+7", 0, 7, 0, 7},
      {"32767", 0, 32767, 0, 32767},
      {"65535", 0, -1, 0, 65535},
      {"-32768", 0, -32768, 0, -32768},
      {"65536", kInvalid, 0, 0, 65536},
      {"-32769", kInvalid, 0, 0, -32769},
      {"2147483647", kInvalid, 0, 0, 2147483647},
      {"-2147483648", kInvalid, 0, 0, -2147483647 - 1},
      {"2147483648", kInvalid, 0, kInvalid, 0},
      {"99999999999999999999", kInvalid, 0, kInvalid, 0},
      {"12a", kInvalid, 0, kInvalid, 0},
      {"1.0", kInvalid, 0, kInvalid, 0},
      {"1E2", kInvalid, 0, kInvalid, 0},
      {"+", kInvalid, 0, kInvalid, 0},
      {"", kInvalid, 0, kInvalid, 0},
  };
  for (const Case& c : cases) {
    std::int16_t v16 = 0;
    std::int32_t v32 = 0;
    EXPECT_EQ(dec_read_int16(Val(c.s), &v16), c.rc16) << c.s;
    if (c.rc16 == 0) {
      EXPECT_EQ(v16, c.v16) << c.s;
    }
    EXPECT_EQ(dec_read_int32(Val(c.s), &v32), c.rc32) << c.s;
    if (c.rc32 == 0) {
      EXPECT_EQ(v32, c.v32) << c.s;
    }
  }
  std::uint8_t out[256];
  // The lowest 32-bit value has no positive counterpart, so code that simply negates before
  // printing digits would overflow. It is written as a subtraction because 2147483648 does not fit
  // a 32-bit int literal.
  dec_from_int32(-2147483647 - 1, out);
  EXPECT_EQ(text(out), "-2147483648");
}

// Generated texts that are mostly numbers of every shape, some slightly
// broken, some long: no operation may fail other than with its three codes,
// every result must read back as a number, and + * and the comparison must
// not depend on the operand order.
std::string random_text(std::mt19937& rng) {
  // Gives 0..n-1 straight from the generator. The standard fixes the output of mt19937 but not
  // that of its distributions, so a seed yields the same texts with any standard library.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + pick(10));
    return d;
  };
  std::string s;
  if (pick(8) == 0) s += pick(2) ? " " : "\t";
  if (pick(3) == 0) s += pick(2) ? "-" : "+";
  // One text in five gets 30 to 89 integer digits, around and past the 32 that are kept. The
  // others get 0 to 5, so texts that start at the point or have no digits at all occur too.
  s += digits(pick(5) == 0 ? 30 + pick(60) : pick(6));
  // At least one digit always follows the point here; a bare "5." can come only from the character
  // inserted further down.
  if (pick(2)) s += "." + digits(pick(5) == 0 ? 40 + pick(40) : 1 + pick(5));
  if (pick(3) == 0) {
    s += pick(2) ? "E" : "e";
    if (pick(2)) s += pick(2) ? "-" : "+";
    // One exponent in four has 8 to 10 digits, which reaches the limit of nine and goes past it.
    // The others have 0 to 2, so an "E" without digits, which still reads as a number, is covered.
    s += digits(pick(4) == 0 ? 8 + pick(3) : pick(3));
  }
  // Puts one of six characters at a random position, the end included, which may break the number
  // or merely change it.
  if (pick(12) == 0) s.insert(static_cast<std::size_t>(pick(static_cast<int>(s.size()) + 1)), 1, "x.e- 0"[pick(6)]);
  // 200 nines, the point and 54 nines make exactly 255 characters, the full capacity of a value
  // string.
  if (pick(40) == 0) s = std::string(200, '9') + "." + std::string(54, '9');
  return s.substr(0, 255);
}

TEST(DecimalArithmetic, GeneratedTextsStayWellFormed) {
  // The fixed seed makes each run repeat the same texts, so a failure can be reproduced. Adding or
  // removing a single draw in random_text changes all the texts after it.
  std::mt19937 rng(1230);
  const DecOp ops[] = {DecOp::Add, DecOp::Sub, DecOp::Mul, DecOp::Div, DecOp::IntDiv,
                       DecOp::Rem, DecOp::Pow, DecOp::And, DecOp::Or,  DecOp::Xor};
  int bad = 0;
  for (int i = 0; i < 3000 && bad < 10; ++i) {
    std::string a = random_text(rng), b = random_text(rng);
    // Every seventh round replaces b with a whole number from -20 to 19, so that dec_pow gets
    // exponents it can work with instead of mostly rejecting them.
    if (i % 7 == 0) b = std::to_string(static_cast<int>(rng() % 40) - 20);  // small powers
    for (DecOp op : ops) {
      std::string r = apply(op, a, b);
      // No number starts with "#", so the first character tells a failure from a result. An empty
      // result goes to dec_is_number, which refuses it.
      bool ok = r[0] == '#' ? (r == err(kOverflow) || r == err(kInvalid) || r == err(kDivZero))
                            : dec_is_number(Val(r));
      if (!ok && ++bad <= 10) ADD_FAILURE() << "op " << int(op) << " \"" << a << "\" \"" << b << "\" gave " << r;
    }
    // The texts of failures must match as well: when one operand is not a number and the other has
    // its exponent out of range, the code may not depend on which comes first.
    EXPECT_EQ(apply(DecOp::Add, a, b), apply(DecOp::Add, b, a)) << a << " + " << b;
    EXPECT_EQ(apply(DecOp::Mul, a, b), apply(DecOp::Mul, b, a)) << a << " * " << b;
    // 5 lies outside -1..1 and is not its own negative, so results left unwritten fail the sign
    // check below.
    int ab = 5, ba = 5;
    std::int16_t rc1 = value_compare(Val(a), Val(b), &ab);
    std::int16_t rc2 = value_compare(Val(b), Val(a), &ba);
    EXPECT_EQ(rc1, rc2);
    if (rc1 == 0) {
      // Swapping the operands must flip the sign, and equal values must give 0 both ways.
      EXPECT_EQ(ab, -ba) << a << " <=> " << b;
    }
  }
}

// The long division under every quotient and remainder: q * v + r = u with
// r < v, on operands full of 9999 and 0 groups, which drive the rare
// correction steps of the trial quotients.
TEST(WideDivision, QuotientTimesDivisorPlusRemainder) {
  using namespace decimal_detail;
  std::mt19937 rng(77);
  // A quarter of the groups are 9999, a quarter are 0 and the rest are random in 0..9999.
  auto group = [&] {
    unsigned k = rng() % 4;
    return k == 0 ? 9999u : k == 1 ? 0u : static_cast<std::uint32_t>(rng() % 10000);
  };
  int bad = 0;
  for (int it = 0; it < 40000; ++it) {
    Wide u, v, q, r, t;
    // The dividend has 1 to 24 groups and the divisor 1 to 8, so a dividend shorter than its
    // divisor, with quotient 0, also occurs.
    u.n = 1 + static_cast<int>(rng() % 24);
    v.n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < u.n; ++i) u.g[i] = group();
    for (int i = 0; i < v.n; ++i) v.g[i] = group();
    // Forces the top group of the divisor into 1..9999. That rules out division by zero and a
    // leading zero group, so v needs no trimming.
    v.g[v.n - 1] = 1 + v.g[v.n - 1] % 9999;
    // The random top groups of u may be 0. They are trimmed here so that u has its normal form for
    // the division and for the comparison with t.
    wide_trim(u);
    wide_divmod(u, v, &q, &r);
    // Rebuilds the dividend in t as q * v and then adds r to it; r itself is still needed for the
    // check against v.
    wide_mul(q, v, t);
    wide_add(t, r);
    // Both conditions are needed. For 7 / 2, a quotient of 2 with remainder 3 satisfies 2 * 2 + 3
    // = 7, and only r < v exposes it. All failures are counted, but just the first five are
    // printed.
    if ((wide_cmp(t, u) != 0 || wide_cmp(r, v) >= 0) && ++bad <= 5)
      ADD_FAILURE() << "case " << it << ": " << u.n << " groups by " << v.n;
  }
}

// ---- Differential test against Python's decimal module ----

bool parse_op(const std::string& name, DecOp* op) {
  // Maps the operation names in the script's lines to DecOp. "cmp" is missing because the caller
  // handles it first, and the bitwise operators have no name here, so such a line would stop the
  // test.
  static const struct {
    const char* name;
    DecOp op;
  } names[] = {{"add", DecOp::Add}, {"sub", DecOp::Sub},     {"mul", DecOp::Mul}, {"div", DecOp::Div},
               {"idiv", DecOp::IntDiv}, {"rem", DecOp::Rem}, {"pow", DecOp::Pow}};
  for (const auto& n : names)
    if (name == n.name) {
      *op = n.op;
      return true;
    }
  return false;
}

TEST(DecimalArithmetic, AgreesWithPythonDecimal) {
  // The shell's exit status tells whether Python can import the module. Without it the test is
  // skipped, not failed, so a run that skips it has compared nothing with Python.
  if (std::system("python3 -c 'import decimal' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with its decimal module is not available";
  // TORVE_SRC_DIR must be defined by the build as a string literal, since it is joined to the
  // literal after it at compile time.
  std::string cmd = std::string("python3 ") + TORVE_SRC_DIR + "/reference_cases.py";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string data;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) data.append(buf, got);
  // Closing waits for the script and returns its exit status, so it comes after the output has
  // been read to the end. A script that broke off halfway stops the test before its partial output
  // is judged.
  ASSERT_EQ(pclose(pipe), 0) << "reference_cases.py failed";

  std::istringstream lines(data);
  std::string line;
  int cases = 0, failures = 0;
  while (std::getline(lines, line)) {
    // A line holds four fields split by tabs: operation, two operands and the expected text. Empty
    // fields are kept, and the piece after the last tab is added once the loop ends.
    std::vector<std::string> f;
    std::size_t start = 0, tab;
    while ((tab = line.find('\t', start)) != std::string::npos) {
      f.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    f.push_back(line.substr(start));
    ASSERT_EQ(f.size(), 4u) << line;
    std::string got_text;
    if (f[0] == "cmp") {
      int r = 9;
      std::int16_t rc = dec_compare(Val(f[1]), Val(f[2]), &r);
      got_text = rc ? err(rc) : std::to_string(r);
    } else {
      DecOp op;
      ASSERT_TRUE(parse_op(f[0], &op)) << line;
      // apply turns a failure into "#<code>", so the script has to write expected failures in the
      // same form.
      got_text = apply(op, f[1], f[2]);
    }
    ++cases;
    // The counter rises only on a mismatch. The first 25 are shown in full and the rest appear
    // just in the final total.
    if (got_text != f[3] && ++failures <= 25)
      ADD_FAILURE() << f[0] << " " << f[1] << " " << f[2] << ": got " << got_text << ", Python " << f[3];
  }
  // Guards against a script that exits normally but prints little or nothing, which would
  // otherwise pass with zero failures.
  EXPECT_GT(cases, 3000);
  EXPECT_EQ(failures, 0) << "of " << cases << " cases";
}

}  // namespace
