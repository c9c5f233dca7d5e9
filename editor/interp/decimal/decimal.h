// Decimal arithmetic and value comparison of the macro language.
//
// Macro values are PStr strings (lib/pstr: byte 0 the length 0..255, then
// the characters). A value is a number when it reads as one (dec_recognize);
// arithmetic takes its operands as such strings and writes the result string
// into `out`, a buffer of at least 256 bytes (capacity 255, a PBuf). `out`
// may be the same buffer as an operand. The library uses only the headers
// of lib/pstr and of the message table, not their code, so the translator
// and the interpreter can both link it alone.
//
// Every fallible routine returns 0 or a negative message code
// (lib/messages/messages.h):
//   MSG_NUMERIC_OVERFLOW   -3008  exponent out of range, integer too wide
//   MSG_INVALID_NUMBER_ARG -3009  an operand that is not a number
//   MSG_DIVIDE_BY_ZERO     -3017
// On failure `out` is left unchanged.
//
// Numbers carry up to 32 significant digits and a power of ten; trailing
// zeros are part of the value's form and are kept by + - * (1.50 + 1 gives
// 2.50, 2 * 1.0 gives 2.0). Results are rounded half up to 32 digits.
#pragma once

#include <cstdint>

#include "lib/pstr/pstr.h"

// Internal form of a number: sign, 32 digits in eight groups of four (least
// significant group first, each 0..9999), and the power of ten of the last
// digit. Recognition always yields at most 32 digits without leading zeros.
struct Decimal {
  static constexpr int kGroups = 8;
  static constexpr int kDigits = 32;
  static constexpr std::int32_t kMaxExponent = 999999999;

  std::int16_t sign = 1;  // +1 or -1
  std::uint32_t group[kGroups] = {0};
  std::int32_t exponent = 0;
};

// Capacity of a value string; `out` buffers need kDecValueCap + 1 bytes.
constexpr int kDecValueCap = 255;

// ---- Recognition ----

// 0 and the internal form when `s` reads as a number: blanks, optional sign,
// blanks, digits with at most one "." that must be followed by a digit, an
// optional exponent ("E"/"e", optional sign, up to nine digits), blanks.
// -3009 when it is not a number, -3008 when its exponent is out of range.
// `out` may be null when only the answer is wanted.
std::int16_t dec_recognize(const PStr* s, Decimal* out);
// True when dec_recognize would return 0.
bool dec_is_number(const PStr* s);

// ---- Arithmetic (operands and result are value strings) ----

std::int16_t dec_add(const PStr* a, const PStr* b, PStr* out);
std::int16_t dec_sub(const PStr* a, const PStr* b, PStr* out);
std::int16_t dec_mul(const PStr* a, const PStr* b, PStr* out);
// a / b: 32 significant digits, the last rounded half up; exact quotients
// lose trailing zeros down to the operands' own scale (10 / 4 gives 2.5).
std::int16_t dec_div(const PStr* a, const PStr* b, PStr* out);
// a % b: the integer part of the quotient, negative when exactly one
// operand is negative.
std::int16_t dec_idiv(const PStr* a, const PStr* b, PStr* out);
// a // b: what is left of |a| after the integer division of the
// magnitudes, with the sign of the quotient; a fractional remainder loses its
// trailing zeros (7.50 // 2 gives 1.5).
std::int16_t dec_rem(const PStr* a, const PStr* b, PStr* out);
// a ** b by repeated squaring, each product rounded to 32 digits. b must be
// a whole number whose own form carries no power of ten ("2", "-3"; not
// "2.0" or "1E1": -3009); a negative b gives 1 divided by the positive
// power; any a ** 0 is 1.
std::int16_t dec_pow(const PStr* a, const PStr* b, PStr* out);
// 0 - a.
std::int16_t dec_neg(const PStr* a, PStr* out);

// Bitwise operations on whole numbers taken as signed 32-bit values (a value
// in 2147483648..4294967295 stands for its 32-bit pattern); the result is a
// signed decimal. A value with a fractional part is -3009, an integer beyond
// those ranges -3008.
std::int16_t dec_and(const PStr* a, const PStr* b, PStr* out);
std::int16_t dec_or(const PStr* a, const PStr* b, PStr* out);
std::int16_t dec_xor(const PStr* a, const PStr* b, PStr* out);
std::int16_t dec_not(const PStr* a, PStr* out);

// The binary operators by kind, for the interpreter's opcodes and the
// translator's constant folding alike.
enum class DecOp : std::uint8_t {
  Add,     // +
  Sub,     // -
  Mul,     // *
  Div,     // /
  IntDiv,  // %
  Rem,     // //
  Pow,     // **
  And,     // &
  Or,      // |
  Xor,
};
std::int16_t dec_binary(DecOp op, const PStr* a, const PStr* b, PStr* out);

// ---- Comparison ----

// Numeric comparison of two numbers: *result = -1, 0 or 1. -3009 when either
// is not a number (-3008 for an exponent out of range).
std::int16_t dec_compare(const PStr* a, const PStr* b, int* result);

// The value comparison of = <> < > <= >=: numeric when both are numbers,
// otherwise the strings with leading and trailing blanks (space, tab)
// removed, in byte order. Fails only with -3008 (a number whose exponent is
// out of range).
std::int16_t value_compare(const PStr* a, const PStr* b, int* result);
// The exact comparison of == /== >> << >>= <<=: unsigned bytes over the
// shorter length, then the shorter string is smaller. -1, 0 or 1.
int value_compare_exact(const PStr* a, const PStr* b);

// In the order of the comparison opcodes 27..38: ValueRel(opcode - 27).
enum class ValueRel : std::uint8_t {
  Eq, Ne, Lt, Gt, Le, Ge,                      // = <> < > <= >= (value_compare)
  ExactEq, ExactNe, ExactGt, ExactLt, ExactGe, ExactLe,  // == /== >> << >>= <<=
};
// *holds = whether `a rel b` is true. Fails only as value_compare does.
std::int16_t value_relation(ValueRel rel, const PStr* a, const PStr* b, bool* holds);

// Truth of a value: false only for the one-character string "0".
inline bool value_is_true(const PStr* s) { return !(s[0] == 1 && s[1] == '0'); }

// ---- Formatting and conversion ----

// The text of `d` (at most 32 digits are printed; more are rounded half up):
// "0" for a zero mantissa; exponential form ("1.5E+40") when more than 32
// digits would stand before the point or more than 64 after it; plain form
// otherwise. -3008 when the exponent of the last digit, or the one printed
// for the first, lies outside -999999999..999999999 (every result of the
// operations here reads back as a number); -3009 for a group above 9999.
std::int16_t dec_format(const Decimal& d, PStr* out);
// Plain decimal text of a 32-bit value ("-" for negatives, "0" for zero).
void dec_from_int32(std::int32_t value, PStr* out);

// Number arguments of built-ins: blanks, optional sign, blanks, digits,
// blanks. 16 bits: values -32768..65535 are accepted, those above 32767
// standing for their 16-bit pattern (65535 reads as -1); anything else,
// including a wider value, is -3009. 32 bits: -2147483648..2147483647, else
// -3009.
std::int16_t dec_read_int16(const PStr* s, std::int16_t* out);
std::int16_t dec_read_int32(const PStr* s, std::int32_t* out);
