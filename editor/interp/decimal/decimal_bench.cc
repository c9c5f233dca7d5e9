// Throughput of the decimal operations, integer road against general form.
// Run by bench/decimal.sh; prints nanoseconds per operation.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "editor/interp/decimal/decimal.h"

namespace {

// Builds the length-prefixed string that the library takes. The length goes into one byte, so a
// text may have at most 255 characters; no terminator is copied.
struct Val {
  PStr b[256];
  explicit Val(const char* s) {
    b[0] = static_cast<PStr>(std::strlen(s));
    std::memcpy(b + 1, s, b[0]);
  }
};

// Storing to a volatile is a visible effect, so the timed loops and the results they compute
// cannot be optimised away.
volatile int sink;

// Both operands are built before the clock starts, so only the calls and the loop around them are
// timed. The return code is dropped: give operands the operation accepts, or the figure shows the
// cost of a failure.
void measure(const char* label, DecOp op, const char* a, const char* b, long iterations) {
  Val x(a), y(b);
  PStr out[256];
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) {
    dec_binary(op, x.b, y.b, out);
    sink = out[0];
  }
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  std::printf("%-34s %9.1f ns/op\n", label, took.count() / static_cast<double>(iterations));
}

// Same scheme as measure, but through value_relation, which takes numbers by value and other texts
// as strings, so both roads can be timed.
void measure_compare(const char* label, const char* a, const char* b, long iterations) {
  Val x(a), y(b);
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) {
    bool holds;
    value_relation(ValueRel::Lt, x.b, y.b, &holds);
    sink = holds;
  }
  std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  std::printf("%-34s %9.1f ns/op\n", label, took.count() / static_cast<double>(iterations));
}

}  // namespace

int main() {
  const long n = 2000000;
  measure("integer add 1234 + 5678", DecOp::Add, "1234", "5678", n);
  measure("integer mul 1234 * 5678", DecOp::Mul, "1234", "5678", n);
  measure("integer idiv 98765 % 43", DecOp::IntDiv, "98765", "43", n);
  measure_compare("integer compare 999 < 1000", "999", "1000", n);
  measure_compare("string compare abc < abd", "abc", "abd", n);
  measure("general add 1.50 + 2.25", DecOp::Add, "1.50", "2.25", n);
  // Slower cases run fewer rounds; dividing by the count passed in keeps all figures in
  // nanoseconds per operation.
  measure("general add 1E40 + 1", DecOp::Add, "1E40", "1", n / 4);
  measure("general mul 32 x 32 digits", DecOp::Mul, "12345678901234567890123456789012",
          "98765432109876543210987654321098", n / 4);
  measure("general div 1 / 3", DecOp::Div, "1", "3", n / 4);
  measure("general div 32 / 32 digits", DecOp::Div, "12345678901234567890123456789012",
          "0.98765432109876543210987654321098", n / 4);
  measure("general rem 1E100 // 7", DecOp::Rem, "1E100", "7", n / 20);
  measure("general pow 1.0001 ** 1000", DecOp::Pow, "1.0001", "1000", n / 20);
  return 0;
}
