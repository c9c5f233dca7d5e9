// Unsigned integers of up to kWideGroups groups of four decimal digits, the
// working width of the decimal routines: wide enough for a 32-digit operand
// shifted by 67 places (addition), a double-length product, and a dividend
// scaled for 34 quotient digits. Fixed size, no allocation.
#pragma once

#include <cstdint>

namespace decimal_detail {

constexpr int kWideGroups = 30;  // 120 digits
constexpr std::uint32_t kBase = 10000;

struct Wide {
  std::uint32_t g[kWideGroups];  // least significant group first
  int n = 0;                     // groups in use; g[n-1] != 0 unless n == 0

  bool zero() const { return n == 0; }
};

inline constexpr std::uint32_t kPow10[5] = {1, 10, 100, 1000, 10000};

inline void wide_trim(Wide& w) {
  while (w.n > 0 && w.g[w.n - 1] == 0) --w.n;
}

inline void wide_set_u64(Wide& w, std::uint64_t v) {
  w.n = 0;
  while (v != 0) {
    w.g[w.n++] = static_cast<std::uint32_t>(v % kBase);
    v /= kBase;
  }
}

// Number of decimal digits (0 for zero).
inline int wide_digits(const Wide& w) {
  if (w.n == 0) return 0;
  std::uint32_t top = w.g[w.n - 1];
  int d = 1;
  while (d < 4 && top >= kPow10[d]) ++d;
  return (w.n - 1) * 4 + d;
}

// The decimal digit at position pos (0 = units).
inline int wide_digit_at(const Wide& w, int pos) {
  int gi = pos / 4;
  if (gi >= w.n) return 0;
  return static_cast<int>(w.g[gi] / kPow10[pos % 4] % 10);
}

inline int wide_cmp(const Wide& a, const Wide& b) {
  if (a.n != b.n) return a.n < b.n ? -1 : 1;
  for (int i = a.n - 1; i >= 0; --i)
    if (a.g[i] != b.g[i]) return a.g[i] < b.g[i] ? -1 : 1;
  return 0;
}

// w *= 10^k. The caller guarantees the result fits.
inline void wide_shift_left(Wide& w, int k) {
  if (w.n == 0 || k == 0) return;
  int groups = k / 4;
  std::uint32_t mul = kPow10[k % 4];
  if (mul != 1) {
    std::uint32_t carry = 0;
    for (int i = 0; i < w.n; ++i) {
      std::uint32_t v = w.g[i] * mul + carry;
      w.g[i] = v % kBase;
      carry = v / kBase;
    }
    if (carry) w.g[w.n++] = carry;
  }
  if (groups) {
    for (int i = w.n - 1; i >= 0; --i) w.g[i + groups] = w.g[i];
    for (int i = 0; i < groups; ++i) w.g[i] = 0;
    w.n += groups;
  }
}

// w = floor(w / 10^k); returns the first dropped digit (the one at k - 1).
inline int wide_shift_right(Wide& w, int k) {
  if (k <= 0) return 0;
  int first = wide_digit_at(w, k - 1);
  int groups = k / 4;
  if (groups >= w.n) {
    w.n = 0;
    return first;
  }
  for (int i = groups; i < w.n; ++i) w.g[i - groups] = w.g[i];
  w.n -= groups;
  std::uint32_t div = kPow10[k % 4];
  if (div != 1) {
    std::uint32_t rem = 0;
    for (int i = w.n - 1; i >= 0; --i) {
      std::uint32_t cur = rem * kBase + w.g[i];
      w.g[i] = cur / div;
      rem = cur % div;
    }
    wide_trim(w);
  }
  return first;
}

// w += 1 in the units place.
inline void wide_increment(Wide& w) {
  for (int i = 0; i < w.n; ++i) {
    if (++w.g[i] < kBase) return;
    w.g[i] = 0;
  }
  w.g[w.n++] = 1;
}

inline void wide_add(Wide& a, const Wide& b) {
  int n = a.n > b.n ? a.n : b.n;
  std::uint32_t carry = 0;
  for (int i = 0; i < n; ++i) {
    std::uint32_t v = (i < a.n ? a.g[i] : 0) + (i < b.n ? b.g[i] : 0) + carry;
    a.g[i] = v % kBase;
    carry = v / kBase;
  }
  a.n = n;
  if (carry) a.g[a.n++] = carry;
}

// a -= b, requiring a >= b.
inline void wide_sub(Wide& a, const Wide& b) {
  std::int32_t borrow = 0;
  for (int i = 0; i < a.n; ++i) {
    std::int32_t v = static_cast<std::int32_t>(a.g[i]) - (i < b.n ? static_cast<std::int32_t>(b.g[i]) : 0) - borrow;
    borrow = v < 0;
    if (borrow) v += kBase;
    a.g[i] = static_cast<std::uint32_t>(v);
  }
  wide_trim(a);
}

// out = a * b; a.n + b.n must not exceed kWideGroups. out may not alias.
inline void wide_mul(const Wide& a, const Wide& b, Wide& out) {
  if (a.n == 0 || b.n == 0) {
    out.n = 0;
    return;
  }
  int n = a.n + b.n;
  for (int i = 0; i < n; ++i) out.g[i] = 0;
  for (int i = 0; i < a.n; ++i) {
    std::uint32_t carry = 0;
    std::uint32_t ai = a.g[i];
    for (int j = 0; j < b.n; ++j) {
      std::uint32_t v = ai * b.g[j] + out.g[i + j] + carry;  // < 10^8 + 2 * 10^4
      out.g[i + j] = v % kBase;
      carry = v / kBase;
    }
    out.g[i + b.n] = carry;
  }
  out.n = n;
  wide_trim(out);
}

// q = floor(u / v), r = u mod v; v must be nonzero. Long division on the
// groups with the usual normalisation so that each trial quotient group is
// at most two too large. q and r may be null; neither may alias u or v.
inline void wide_divmod(const Wide& u, const Wide& v, Wide* q, Wide* r) {
  Wide qq;
  qq.n = 0;
  if (wide_cmp(u, v) < 0) {
    if (q) q->n = 0;
    if (r) *r = u;
    return;
  }
  if (v.n == 1) {
    std::uint32_t d = v.g[0], rem = 0;
    qq.n = u.n;
    for (int i = u.n - 1; i >= 0; --i) {
      std::uint32_t cur = rem * kBase + u.g[i];
      qq.g[i] = cur / d;
      rem = cur % d;
    }
    wide_trim(qq);
    if (q) *q = qq;
    if (r) wide_set_u64(*r, rem);
    return;
  }
  const int n = v.n, m = u.n - v.n;
  std::uint32_t d = kBase / (v.g[n - 1] + 1);
  std::int64_t un[kWideGroups + 1], vn[kWideGroups];
  std::uint32_t carry = 0;
  for (int i = 0; i < n; ++i) {
    std::uint32_t x = v.g[i] * d + carry;
    vn[i] = x % kBase;
    carry = x / kBase;
  }
  carry = 0;
  for (int i = 0; i < u.n; ++i) {
    std::uint32_t x = u.g[i] * d + carry;
    un[i] = x % kBase;
    carry = x / kBase;
  }
  un[u.n] = carry;
  qq.n = m + 1;
  for (int j = m; j >= 0; --j) {
    std::int64_t num = un[j + n] * kBase + un[j + n - 1];
    std::int64_t qhat = num / vn[n - 1];
    std::int64_t rhat = num % vn[n - 1];
    while (qhat >= kBase || qhat * vn[n - 2] > rhat * kBase + un[j + n - 2]) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= kBase) break;
    }
    std::int64_t borrow = 0, mcarry = 0;
    for (int i = 0; i < n; ++i) {
      std::int64_t p = qhat * vn[i] + mcarry;
      mcarry = p / kBase;
      std::int64_t t = un[i + j] - (p % kBase) - borrow;
      borrow = t < 0;
      un[i + j] = borrow ? t + kBase : t;
    }
    std::int64_t t = un[j + n] - mcarry - borrow;
    if (t < 0) {
      // The trial group was one too large: add the divisor back once.
      un[j + n] = t + kBase;
      --qhat;
      std::int64_t c = 0;
      for (int i = 0; i < n; ++i) {
        std::int64_t s = un[i + j] + vn[i] + c;
        un[i + j] = s % kBase;
        c = s / kBase;
      }
      un[j + n] = (un[j + n] + c) % kBase;
    } else {
      un[j + n] = t;
    }
    qq.g[j] = static_cast<std::uint32_t>(qhat);
  }
  wide_trim(qq);
  if (q) *q = qq;
  if (r) {
    r->n = n;
    std::int64_t rem = 0;
    for (int i = n - 1; i >= 0; --i) {
      std::int64_t cur = rem * kBase + un[i];
      r->g[i] = static_cast<std::uint32_t>(cur / d);
      rem = cur % d;
    }
    wide_trim(*r);
  }
}

}  // namespace decimal_detail
