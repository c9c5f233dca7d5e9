// The loop of bench/interp.sh, assembled into byte code and run by the
// machine: adds, divides, compares and concatenates one million times. Prints the
// final values (to compare with the REXX version) and the seconds taken.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "editor/interp/tests/asm.h"

int main(int argc, char** argv) {
  const char* count = argc > 1 ? argv[1] : "1000000";
  TestStore store;
  fresh_machine(&store);
  Asm a;
  uint16_t x = a.global("x"), s = a.global("s"), i = a.global("i");
  uint16_t p = a.proc("bench");
  a.begin_proc(p, 0, 0, 0);
  a.str("0");
  a.assign(x);
  a.str("");
  a.assign(s);
  // for i = 1 to count
  a.str("1");
  a.str(count);
  a.str("1");
  size_t loop = a.here() + 1;
  a.op(57);
  a.w(i);
  a.w(0);
  a.w(0);
  uint16_t top = uint16_t(a.here());
  a.op(58);
  //   x = x + i // 7
  a.push(x);
  a.push(i);
  a.str("7");
  a.op(21);
  a.op(13);
  a.assign(x);
  //   if x > 1000 then x = x - 1000
  a.push(x);
  a.str("1000");
  a.op(30);
  size_t skip1 = a.jump_fwd(10);
  a.push(x);
  a.str("1000");
  a.op(14);
  a.assign(x);
  a.patch(skip1);
  //   s = s || 'a'
  a.push(s);
  a.str("a");
  a.op(11);
  a.assign(s);
  //   if length(s) > 50 then s = ''
  a.push(s);
  a.builtin(OpcodeNo(Op::LENGTH), 1);
  a.str("50");
  a.op(30);
  size_t skip2 = a.jump_fwd(10);
  a.str("");
  a.assign(s);
  a.patch(skip2);
  a.jump_to(8, top);
  uint16_t exit = uint16_t(a.here());
  a.op(59);
  a.op(3);
  a.patch_to(loop + 2, top);
  a.patch_to(loop + 4, exit);
  store.add(a, "bench");

  auto t0 = std::chrono::steady_clock::now();
  run_proc(store, "bench");
  auto t1 = std::chrono::steady_clock::now();
  std::printf("%s %zu\n", store.global("x").c_str(), store.global("s").size());
  std::fprintf(stderr, "%.3f\n", std::chrono::duration<double>(t1 - t0).count());
  return 0;
}
