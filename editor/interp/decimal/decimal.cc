// Decimal arithmetic of macro values: recognition, the operations, their
// formatting, and the comparisons of the interpreter.
//
// Two roads through every operation. Operands that are plain integers of up
// to 18 digits (no point, no exponent: almost every loop counter, column
// and line number) are read straight into 64-bit integers and the result is
// printed from one; nothing else is touched. Everything else goes through
// the general form: a sign, a coefficient of at most 32 digits in groups of
// four, and the power of ten of its last digit; results are computed exactly
// in a wider fixed-size coefficient and rounded half up to 32 digits once.
// Both roads give the same text for the same operands.
#include "editor/interp/decimal/decimal.h"

#include <cstring>

#include "editor/interp/decimal/wide.h"
#include "lib/messages/messages.h"

using namespace decimal_detail;

namespace {

constexpr std::int16_t kNumericOverflow = MSG_NUMERIC_OVERFLOW;
constexpr std::int16_t kInvalidNumber = MSG_INVALID_NUMBER_ARG;
constexpr std::int16_t kDivideByZero = MSG_DIVIDE_BY_ZERO;

constexpr int kDigits = Decimal::kDigits;
constexpr std::int64_t kMaxExp = Decimal::kMaxExponent;

// A number in the general form. The coefficient may exceed 32 digits only
// between an operation and its rounding.
struct Num {
  int sign = 1;
  Wide c;
  std::int64_t e = 0;
};

bool is_blank(std::uint8_t ch) { return ch == ' ' || ch == '\t'; }
bool is_digit(std::uint8_t ch) { return ch >= '0' && ch <= '9'; }

void write_text(std::uint8_t* out, const char* text, int n) {
  if (n > kDecValueCap) n = kDecValueCap;
  std::memmove(out + 1, text, static_cast<std::size_t>(n));
  out[0] = static_cast<std::uint8_t>(n);
}

void write_zero(std::uint8_t* out) {
  out[0] = 1;
  out[1] = '0';
}

// Decimal text of a 64-bit value into buf (at least 21 bytes); returns the
// length.
int i64_text(std::int64_t v, char* buf) {
  char tmp[24];
  int n = 0;
  std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    tmp[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  int len = 0;
  if (v < 0) buf[len++] = '-';
  while (n > 0) buf[len++] = tmp[--n];
  return len;
}

void write_i64(std::uint8_t* out, std::int64_t v) {
  char tmp[24];
  int n = 0;
  std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    tmp[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  int len = 0;
  if (v < 0) out[++len] = '-';
  while (n > 0) out[++len] = static_cast<std::uint8_t>(tmp[--n]);
  out[0] = static_cast<std::uint8_t>(len);
}

// ---- The integer road ----

constexpr int kFastDigits = 18;

// A plain integer: blanks, optional sign, blanks, digits, blanks, with at
// most 18 significant digits. Anything else (a point, an exponent, a longer
// number, not a number at all) is left to the general road.
bool read_small_int(const std::uint8_t* s, std::int64_t* v) {
  const std::uint8_t* p = s + 1;
  const std::uint8_t* end = p + s[0];
  while (p < end && is_blank(*p)) ++p;
  bool neg = false;
  if (p < end && (*p == '+' || *p == '-')) {
    neg = *p == '-';
    ++p;
    while (p < end && is_blank(*p)) ++p;
  }
  if (p == end || !is_digit(*p)) return false;
  while (p < end && *p == '0') ++p;
  std::int64_t acc = 0;
  int digits = 0;
  while (p < end && is_digit(*p)) {
    if (++digits > kFastDigits) return false;
    acc = acc * 10 + (*p - '0');
    ++p;
  }
  while (p < end && is_blank(*p)) ++p;
  if (p != end) return false;
  *v = neg ? -acc : acc;
  return true;
}

constexpr std::int64_t kFastMulLimit = 1000000000;  // |a|, |b| below: product fits

// ---- Recognition ----

std::int16_t parse_num(const std::uint8_t* s, Num* out) {
  const int len = s[0];
  const std::uint8_t* p = s + 1;
  int i = 0;
  while (i < len && is_blank(p[i])) ++i;
  int sign = 1;
  if (i < len && (p[i] == '+' || p[i] == '-')) {
    if (p[i] == '-') sign = -1;
    ++i;
    while (i < len && is_blank(p[i])) ++i;
  }
  std::uint8_t digs[kDigits];
  int nd = 0;
  std::int64_t exp = 0;
  bool any = false, point = false;
  while (i < len) {
    std::uint8_t ch = p[i];
    if (is_digit(ch)) {
      any = true;
      if (nd == 0 && ch == '0') {
        if (point) --exp;  // a leading zero is no digit, but it holds a place
      } else if (nd < kDigits) {
        digs[nd++] = static_cast<std::uint8_t>(ch - '0');
        if (point) --exp;
      } else if (!point) {
        ++exp;  // dropped, not rounded
      }
      ++i;
    } else if (ch == '.') {
      if (point || i + 1 >= len || !is_digit(p[i + 1])) return kInvalidNumber;
      point = true;
      ++i;
    } else {
      break;
    }
  }
  if (!any) return kInvalidNumber;
  if (i < len && (p[i] == 'E' || p[i] == 'e')) {
    ++i;
    int esign = 1;
    if (i < len && (p[i] == '+' || p[i] == '-')) {
      if (p[i] == '-') esign = -1;
      ++i;
    }
    std::int64_t ev = 0;
    int ed = 0;
    while (i < len && is_digit(p[i])) {
      if (++ed > 9) return kNumericOverflow;
      ev = ev * 10 + (p[i] - '0');
      ++i;
    }
    exp += esign * ev;
  }
  while (i < len && is_blank(p[i])) ++i;
  if (i != len) return kInvalidNumber;
  if (exp < -kMaxExp || exp > kMaxExp) return kNumericOverflow;
  if (out) {
    out->sign = sign;
    out->e = exp;
    Wide& c = out->c;
    c.n = 0;
    for (int end = nd; end > 0; end -= 4) {
      int start = end > 4 ? end - 4 : 0;
      std::uint32_t g = 0;
      for (int k = start; k < end; ++k) g = g * 10 + digs[k];
      c.g[c.n++] = g;
    }
    wide_trim(c);
  }
  return 0;
}

// ---- Rounding and formatting ----

// Rounds the coefficient to 32 digits, half up at the first dropped digit;
// a carry through nines that makes 33 digits is taken into the exponent.
// Returns whether anything nonzero was dropped.
bool round32(Num& r) {
  int nd = wide_digits(r.c);
  if (nd <= kDigits) return false;
  int drop = nd - kDigits;
  bool inexact = false;
  for (int k = 0; k < drop && !inexact; ++k) inexact = wide_digit_at(r.c, k) != 0;
  int first = wide_shift_right(r.c, drop);
  r.e += drop;
  if (first >= 5) {
    wide_increment(r.c);
    if (wide_digits(r.c) > kDigits) {
      wide_shift_right(r.c, 1);
      r.e += 1;
    }
  }
  return inexact;
}

// Text of a number of at most 32 digits with its exponent in range.
void format_num(const Num& r, std::uint8_t* out) {
  if (r.c.zero()) {
    write_zero(out);
    return;
  }
  char digits[kDigits + 4];
  const int n = wide_digits(r.c);
  for (int k = 0; k < n; ++k) digits[k] = static_cast<char>('0' + wide_digit_at(r.c, n - 1 - k));
  char buf[kDecValueCap + 1];
  int len = 0;
  if (r.sign < 0) buf[len++] = '-';
  const std::int64_t e = r.e;
  if (e + n > kDigits || e < -64) {
    buf[len++] = digits[0];
    if (n > 1) {
      buf[len++] = '.';
      for (int k = 1; k < n; ++k) buf[len++] = digits[k];
    }
    buf[len++] = 'E';
    std::int64_t lead = e + n - 1;
    buf[len++] = lead < 0 ? '-' : '+';
    len += i64_text(lead < 0 ? -lead : lead, buf + len);
  } else if (e >= 0) {
    for (int k = 0; k < n; ++k) buf[len++] = digits[k];
    for (std::int64_t k = 0; k < e; ++k) buf[len++] = '0';
  } else {
    const int whole = n + static_cast<int>(e);  // digits before the point
    if (whole > 0) {
      for (int k = 0; k < whole; ++k) buf[len++] = digits[k];
      buf[len++] = '.';
      for (int k = whole; k < n; ++k) buf[len++] = digits[k];
    } else {
      buf[len++] = '0';
      buf[len++] = '.';
      for (int k = 0; k < -whole; ++k) buf[len++] = '0';
      for (int k = 0; k < n; ++k) buf[len++] = digits[k];
    }
  }
  write_text(out, buf, len);
}

// The exponent of the last digit and the one printed for the first digit
// must both lie in the range, so that every result reads back as a number.
bool in_range(const Num& r) {
  return r.e >= -kMaxExp && r.e + wide_digits(r.c) - 1 <= kMaxExp;
}

// Rounds, checks the exponent range and writes the result.
std::int16_t finish(Num& r, std::uint8_t* out) {
  if (r.c.zero()) {
    write_zero(out);
    return 0;
  }
  round32(r);
  if (!in_range(r)) return kNumericOverflow;
  format_num(r, out);
  return 0;
}

// Drops trailing zeros while the exponent is below `limit`.
void strip_zeros_below(Num& r, std::int64_t limit) {
  if (r.c.zero()) return;
  while (r.e < limit && wide_digit_at(r.c, 0) == 0) {
    wide_shift_right(r.c, 1);
    ++r.e;
  }
}

std::int16_t parse_pair(const std::uint8_t* a, const std::uint8_t* b, Num& x, Num& y) {
  std::int16_t rc = parse_num(a, &x);
  std::int16_t rc2 = parse_num(b, &y);
  // A value that is no number at all outweighs an exponent out of range.
  if (rc == kInvalidNumber || rc2 == kInvalidNumber) return kInvalidNumber;
  return rc ? rc : rc2;
}

// ---- General operations on Num ----

// r = a + b, exact (rounded later). An operand lying entirely more than 66
// places below the other only decides the rounding, so it is replaced by a
// single unit 67 places below: same truncated digits, bounded width.
void add_num(const Num& a, const Num& b, Num& r) {
  if (a.c.zero() || b.c.zero()) {
    // Adding zero keeps the other operand; the zero's scale is taken only
    // when the digits fit (0.00 + 5 is 5.00, 1E33 + 0 stays 1E33).
    const Num& x = a.c.zero() ? b : a;
    const Num& z = a.c.zero() ? a : b;
    r = x;
    if (x.c.zero()) return;
    if (z.e < x.e && wide_digits(x.c) + (x.e - z.e) <= kDigits) {
      wide_shift_left(r.c, static_cast<int>(x.e - z.e));
      r.e = z.e;
    }
    return;
  }
  const Num& hi = a.e >= b.e ? a : b;
  const Num& lo = a.e >= b.e ? b : a;
  std::int64_t d = hi.e - lo.e;
  Wide big = hi.c, small = lo.c;
  if (d <= 66) {
    wide_shift_left(big, static_cast<int>(d));
    r.e = lo.e;
  } else {
    wide_shift_left(big, 67);
    wide_set_u64(small, 1);
    r.e = hi.e - 67;
  }
  if (hi.sign == lo.sign) {
    wide_add(big, small);
    r.c = big;
    r.sign = hi.sign;
  } else if (wide_cmp(big, small) >= 0) {
    wide_sub(big, small);
    r.c = big;
    r.sign = hi.sign;
  } else {
    wide_sub(small, big);
    r.c = small;
    r.sign = lo.sign;
  }
}

void mul_num(const Num& a, const Num& b, Num& r) {
  wide_mul(a.c, b.c, r.c);
  r.e = a.e + b.e;
  r.sign = a.sign * b.sign;
}

// r = a / b to 32 digits; b nonzero. An exact quotient loses trailing
// zeros down to the scale of the operands (10 / 4 = 2.5, 1.00 / 1 = 1.00).
std::int16_t div_num(const Num& a, const Num& b, Num& r) {
  if (b.c.zero()) return kDivideByZero;
  r.sign = a.sign * b.sign;
  if (a.c.zero()) {
    r.c.n = 0;
    r.e = 0;
    return 0;
  }
  int na = wide_digits(a.c), nb = wide_digits(b.c);
  int k = 33 + nb - na;  // scale for at least 33 quotient digits
  Wide num = a.c, rem;
  wide_shift_left(num, k);
  wide_divmod(num, b.c, &r.c, &rem);
  r.e = a.e - b.e - k;
  bool inexact = !rem.zero();
  if (round32(r)) inexact = true;
  if (!inexact) strip_zeros_below(r, a.e - b.e);
  return 0;
}

// 10^k mod m for large k, by squaring.
Wide pow10_mod(std::int64_t k, const Wide& m) {
  Wide result, base, t;
  wide_set_u64(result, 1);
  wide_set_u64(base, 10);
  wide_divmod(result, m, nullptr, &t);
  result = t;
  wide_divmod(base, m, nullptr, &t);
  base = t;
  while (k > 0) {
    if (k & 1) {
      wide_mul(result, base, t);
      wide_divmod(t, m, nullptr, &result);
    }
    k >>= 1;
    if (k > 0) {
      wide_mul(base, base, t);
      wide_divmod(t, m, nullptr, &base);
    }
  }
  return result;
}

// Integer part of a / b (b nonzero), exact when it has at most 32 digits.
void idiv_num(const Num& a, const Num& b, Num& r) {
  r.sign = a.sign * b.sign;
  r.e = 0;
  r.c.n = 0;
  if (a.c.zero()) return;
  int na = wide_digits(a.c), nb = wide_digits(b.c);
  std::int64_t k = a.e - b.e;
  if (k >= 0) {
    Wide num = a.c;
    if (k <= 64) {
      wide_shift_left(num, static_cast<int>(k));
      wide_divmod(num, b.c, &r.c, nullptr);
    } else {
      // Only the leading digits can be kept: 33 of them decide the rounding.
      int j = 33 + nb - na;
      wide_shift_left(num, j);
      wide_divmod(num, b.c, &r.c, nullptr);
      r.e = k - j;
    }
  } else {
    std::int64_t m = -k;
    if (nb + m > na) return;  // |b| > |a|
    Wide den = b.c;
    wide_shift_left(den, static_cast<int>(m));
    wide_divmod(a.c, den, &r.c, nullptr);
  }
}

// |a| mod |b| with the sign of the quotient (b nonzero). The remainder is
// always exact: it is below |b| and a multiple of the smaller scale.
void rem_num(const Num& a, const Num& b, Num& r) {
  r.sign = a.sign * b.sign;
  r.c.n = 0;
  r.e = 0;
  if (a.c.zero()) return;
  int na = wide_digits(a.c), nb = wide_digits(b.c);
  std::int64_t k = a.e - b.e;
  if (k >= 0) {
    r.e = b.e;
    if (k <= 64) {
      Wide num = a.c;
      wide_shift_left(num, static_cast<int>(k));
      wide_divmod(num, b.c, nullptr, &r.c);
    } else {
      Wide m = pow10_mod(k, b.c), t;
      wide_mul(a.c, m, t);
      wide_divmod(t, b.c, nullptr, &r.c);
    }
  } else {
    std::int64_t m = -k;
    r.e = a.e;
    if (nb + m > na) {
      r.c = a.c;
    } else {
      Wide den = b.c;
      wide_shift_left(den, static_cast<int>(m));
      wide_divmod(a.c, den, nullptr, &r.c);
    }
  }
  strip_zeros_below(r, 0);
}

// Rounds an intermediate result and checks its range. A zero's scale does
// not matter to any later result of the same operation, so it is reset.
std::int16_t settle(Num& r) {
  if (r.c.zero()) {
    r.e = 0;
    return 0;
  }
  round32(r);
  return in_range(r) ? 0 : kNumericOverflow;
}

// -1, 0, 1 for a against b by value (zeros of either sign are equal).
int cmp_num(const Num& a, const Num& b) {
  bool za = a.c.zero(), zb = b.c.zero();
  if (za || zb) {
    if (za && zb) return 0;
    return za ? -b.sign : a.sign;
  }
  if (a.sign != b.sign) return a.sign;
  int na = wide_digits(a.c), nb = wide_digits(b.c);
  std::int64_t lead_a = a.e + na, lead_b = b.e + nb;
  int mag;
  if (lead_a != lead_b) {
    mag = lead_a < lead_b ? -1 : 1;
  } else {
    Wide x = a.c, y = b.c;
    if (a.e > b.e)
      wide_shift_left(x, static_cast<int>(a.e - b.e));
    else
      wide_shift_left(y, static_cast<int>(b.e - a.e));
    mag = wide_cmp(x, y);
  }
  return a.sign > 0 ? mag : -mag;
}

// The 32-bit pattern of a whole number in -2^31..2^32-1.
std::int16_t to_bits(const std::uint8_t* s, std::uint32_t* bits) {
  std::int64_t v;
  if (!read_small_int(s, &v)) {
    Num x;
    std::int16_t rc = parse_num(s, &x);
    if (rc) return rc;
    if (x.c.zero()) {
      *bits = 0;
      return 0;
    }
    if (x.e < 0) {
      if (-x.e >= wide_digits(x.c)) return kInvalidNumber;  // a nonzero fraction below 1
      for (std::int64_t k = 0; k < -x.e; ++k)
        if (wide_digit_at(x.c, static_cast<int>(k)) != 0) return kInvalidNumber;
      wide_shift_right(x.c, static_cast<int>(-x.e));
      x.e = 0;
    }
    if (wide_digits(x.c) + x.e > 10) return kNumericOverflow;
    wide_shift_left(x.c, static_cast<int>(x.e));
    std::int64_t mag = 0;
    for (int i = x.c.n - 1; i >= 0; --i) mag = mag * kBase + x.c.g[i];
    v = x.sign * mag;
  }
  if (v < -2147483648LL || v > 4294967295LL) return kNumericOverflow;
  *bits = static_cast<std::uint32_t>(v);
  return 0;
}

std::int16_t bitwise(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int op) {
  std::uint32_t x, y;
  std::int16_t rc = to_bits(a, &x);
  std::int16_t rc2 = to_bits(b, &y);
  if (rc == kInvalidNumber || rc2 == kInvalidNumber) return kInvalidNumber;
  if (rc || rc2) return rc ? rc : rc2;
  std::uint32_t v = op == 0 ? (x & y) : op == 1 ? (x | y) : (x ^ y);
  dec_from_int32(static_cast<std::int32_t>(v), out);
  return 0;
}

// Strips blanks from both ends for the string comparison.
void strip_view(const std::uint8_t* s, const std::uint8_t** begin, int* len) {
  const std::uint8_t* p = s + 1;
  int n = s[0];
  while (n > 0 && is_blank(*p)) {
    ++p;
    --n;
  }
  while (n > 0 && is_blank(p[n - 1])) --n;
  *begin = p;
  *len = n;
}

int bytes_compare(const std::uint8_t* a, int na, const std::uint8_t* b, int nb) {
  int n = na < nb ? na : nb;
  for (int i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  if (na == nb) return 0;
  return na < nb ? -1 : 1;
}

enum class Kind { Add, Sub, Mul, Div, IntDiv, Rem };

// The general form of the four-function operations, kept out of line so
// that the integer road does not pay for its working storage.
[[gnu::noinline]] std::int16_t general(Kind kind, const std::uint8_t* a, const std::uint8_t* b,
                                       std::uint8_t* out) {
  Num p, q, r;
  std::int16_t rc = parse_pair(a, b, p, q);
  if (rc) return rc;
  switch (kind) {
    case Kind::Sub:
      q.sign = -q.sign;
      [[fallthrough]];
    case Kind::Add:
      add_num(p, q, r);
      break;
    case Kind::Mul:
      mul_num(p, q, r);
      break;
    case Kind::Div:
      rc = div_num(p, q, r);
      if (rc) return rc;
      break;
    case Kind::IntDiv:
      if (q.c.zero()) return kDivideByZero;
      idiv_num(p, q, r);
      break;
    case Kind::Rem:
      if (q.c.zero()) return kDivideByZero;
      rem_num(p, q, r);
      break;
  }
  return finish(r, out);
}

[[gnu::noinline]] std::int16_t general_compare(const std::uint8_t* a, const std::uint8_t* b, int* result) {
  Num p, q;
  std::int16_t rc = parse_pair(a, b, p, q);
  if (rc) return rc;
  *result = cmp_num(p, q);
  return 0;
}

std::int16_t add_sub(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, bool subtract) {
  std::int64_t x, y;
  if (read_small_int(a, &x) && read_small_int(b, &y)) {
    write_i64(out, subtract ? x - y : x + y);
    return 0;
  }
  return general(subtract ? Kind::Sub : Kind::Add, a, b, out);
}

}  // namespace

// ---- Public interface ----

std::int16_t dec_recognize(const std::uint8_t* s, Decimal* out) {
  Num n;
  std::int16_t rc = parse_num(s, out ? &n : nullptr);
  if (rc || !out) return rc;
  out->sign = static_cast<std::int16_t>(n.sign);
  for (int i = 0; i < Decimal::kGroups; ++i) out->group[i] = i < n.c.n ? n.c.g[i] : 0;
  out->exponent = static_cast<std::int32_t>(n.e);
  return 0;
}

bool dec_is_number(const std::uint8_t* s) {
  std::int64_t v;
  return read_small_int(s, &v) || parse_num(s, nullptr) == 0;
}

std::int16_t dec_add(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  return add_sub(a, b, out, false);
}

std::int16_t dec_sub(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  return add_sub(a, b, out, true);
}

std::int16_t dec_neg(const std::uint8_t* a, std::uint8_t* out) {
  static const std::uint8_t zero[2] = {1, '0'};
  return add_sub(zero, a, out, true);
}

std::int16_t dec_mul(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  std::int64_t x, y;
  if (read_small_int(a, &x) && read_small_int(b, &y) && x < kFastMulLimit && x > -kFastMulLimit &&
      y < kFastMulLimit && y > -kFastMulLimit) {
    write_i64(out, x * y);
    return 0;
  }
  return general(Kind::Mul, a, b, out);
}

std::int16_t dec_div(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  std::int64_t x, y;
  if (read_small_int(a, &x) && read_small_int(b, &y)) {
    if (y == 0) return kDivideByZero;
    if (x % y == 0) {
      write_i64(out, x / y);
      return 0;
    }
  }
  return general(Kind::Div, a, b, out);
}

std::int16_t dec_idiv(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  std::int64_t x, y;
  if (read_small_int(a, &x) && read_small_int(b, &y)) {
    if (y == 0) return kDivideByZero;
    write_i64(out, x / y);  // truncates toward zero
    return 0;
  }
  return general(Kind::IntDiv, a, b, out);
}

std::int16_t dec_rem(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  std::int64_t x, y;
  if (read_small_int(a, &x) && read_small_int(b, &y)) {
    if (y == 0) return kDivideByZero;
    std::int64_t m = (x < 0 ? -x : x) % (y < 0 ? -y : y);
    write_i64(out, (x < 0) != (y < 0) ? -m : m);
    return 0;
  }
  return general(Kind::Rem, a, b, out);
}

std::int16_t dec_pow(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  std::int64_t x, y;
  if (read_small_int(a, &x) && read_small_int(b, &y) && y >= 0 && y <= 64) {
    // Plain integers: multiply while the product stays within 18 digits.
    constexpr std::int64_t kLimit = 1000000000000000000LL;
    std::int64_t r = 1, mag = x < 0 ? -x : x;
    bool fits = true;
    for (std::int64_t i = 0; i < y && fits; ++i) {
      if (mag != 0 && (r < 0 ? -r : r) > kLimit / mag)
        fits = false;
      else
        r *= x;
    }
    if (fits) {
      write_i64(out, r);
      return 0;
    }
  }
  Num base, ex;
  std::int16_t rc = parse_pair(a, b, base, ex);
  if (rc) return rc;
  if (ex.e != 0) return kInvalidNumber;  // 1.5, 2.0 and 1E1 are no integer exponents here
  Num result;
  wide_set_u64(result.c, 1);
  Wide bits = ex.c;
  Num sq = base;
  while (!bits.zero()) {
    bool odd = bits.g[0] & 1;
    std::uint32_t rem = 0;  // bits /= 2
    for (int i = bits.n - 1; i >= 0; --i) {
      std::uint32_t cur = rem * kBase + bits.g[i];
      bits.g[i] = cur / 2;
      rem = cur % 2;
    }
    wide_trim(bits);
    if (odd) {
      Num t;
      mul_num(result, sq, t);
      rc = settle(t);
      if (rc) return rc;
      result = t;
    }
    if (!bits.zero()) {
      Num t;
      mul_num(sq, sq, t);
      rc = settle(t);
      if (rc) return rc;
      sq = t;
    }
  }
  if (ex.sign < 0 && !ex.c.zero()) {
    Num one, t;
    wide_set_u64(one.c, 1);
    rc = div_num(one, result, t);
    if (rc) return rc;
    result = t;
  }
  return finish(result, out);
}

std::int16_t dec_and(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  return bitwise(a, b, out, 0);
}

std::int16_t dec_or(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  return bitwise(a, b, out, 1);
}

std::int16_t dec_xor(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  return bitwise(a, b, out, 2);
}

std::int16_t dec_not(const std::uint8_t* a, std::uint8_t* out) {
  std::uint32_t x;
  std::int16_t rc = to_bits(a, &x);
  if (rc) return rc;
  dec_from_int32(static_cast<std::int32_t>(~x), out);
  return 0;
}

std::int16_t dec_binary(DecOp op, const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  switch (op) {
    case DecOp::Add: return dec_add(a, b, out);
    case DecOp::Sub: return dec_sub(a, b, out);
    case DecOp::Mul: return dec_mul(a, b, out);
    case DecOp::Div: return dec_div(a, b, out);
    case DecOp::IntDiv: return dec_idiv(a, b, out);
    case DecOp::Rem: return dec_rem(a, b, out);
    case DecOp::Pow: return dec_pow(a, b, out);
    case DecOp::And: return dec_and(a, b, out);
    case DecOp::Or: return dec_or(a, b, out);
    case DecOp::Xor: return dec_xor(a, b, out);
  }
  return kInvalidNumber;
}

std::int16_t dec_compare(const std::uint8_t* a, const std::uint8_t* b, int* result) {
  std::int64_t x, y;
  if (read_small_int(a, &x) && read_small_int(b, &y)) {
    *result = x < y ? -1 : x > y ? 1 : 0;
    return 0;
  }
  return general_compare(a, b, result);
}

std::int16_t value_compare(const std::uint8_t* a, const std::uint8_t* b, int* result) {
  std::int16_t rc = dec_compare(a, b, result);
  if (rc != kInvalidNumber) return rc;
  const std::uint8_t *pa, *pb;
  int na, nb;
  strip_view(a, &pa, &na);
  strip_view(b, &pb, &nb);
  *result = bytes_compare(pa, na, pb, nb);
  return 0;
}

int value_compare_exact(const std::uint8_t* a, const std::uint8_t* b) {
  return bytes_compare(a + 1, a[0], b + 1, b[0]);
}

std::int16_t value_relation(ValueRel rel, const std::uint8_t* a, const std::uint8_t* b, bool* holds) {
  int c;
  if (rel >= ValueRel::ExactEq) {
    c = value_compare_exact(a, b);
  } else {
    std::int16_t rc = value_compare(a, b, &c);
    if (rc) return rc;
  }
  switch (rel) {
    case ValueRel::Eq: case ValueRel::ExactEq: *holds = c == 0; break;
    case ValueRel::Ne: case ValueRel::ExactNe: *holds = c != 0; break;
    case ValueRel::Lt: case ValueRel::ExactLt: *holds = c < 0; break;
    case ValueRel::Gt: case ValueRel::ExactGt: *holds = c > 0; break;
    case ValueRel::Le: case ValueRel::ExactLe: *holds = c <= 0; break;
    case ValueRel::Ge: case ValueRel::ExactGe: *holds = c >= 0; break;
  }
  return 0;
}

std::int16_t dec_format(const Decimal& d, std::uint8_t* out) {
  Num n;
  n.sign = d.sign < 0 ? -1 : 1;
  n.e = d.exponent;
  n.c.n = Decimal::kGroups;
  for (int i = 0; i < Decimal::kGroups; ++i) {
    if (d.group[i] >= kBase) return kInvalidNumber;
    n.c.g[i] = d.group[i];
  }
  wide_trim(n.c);
  return finish(n, out);
}

void dec_from_int32(std::int32_t value, std::uint8_t* out) { write_i64(out, value); }

namespace {

// Blanks, optional sign, blanks, digits, blanks; the value in *v. Digits
// beyond the eleventh only make the value "too wide".
bool read_plain_int(const std::uint8_t* s, std::int64_t* v) {
  const std::uint8_t* p = s + 1;
  const std::uint8_t* end = p + s[0];
  while (p < end && is_blank(*p)) ++p;
  bool neg = false;
  if (p < end && (*p == '+' || *p == '-')) {
    neg = *p == '-';
    ++p;
    while (p < end && is_blank(*p)) ++p;
  }
  if (p == end || !is_digit(*p)) return false;
  std::int64_t acc = 0;
  while (p < end && is_digit(*p)) {
    if (acc < 100000000000LL) acc = acc * 10 + (*p - '0');
    ++p;
  }
  while (p < end && is_blank(*p)) ++p;
  if (p != end) return false;
  *v = neg ? -acc : acc;
  return true;
}

}  // namespace

std::int16_t dec_read_int16(const std::uint8_t* s, std::int16_t* out) {
  std::int64_t v;
  if (!read_plain_int(s, &v) || v < -32768 || v > 65535) return kInvalidNumber;
  *out = static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF));
  return 0;
}

std::int16_t dec_read_int32(const std::uint8_t* s, std::int32_t* out) {
  std::int64_t v;
  if (!read_plain_int(s, &v) || v < -2147483648LL || v > 2147483647LL) return kInvalidNumber;
  *out = static_cast<std::int32_t>(v);
  return 0;
}
