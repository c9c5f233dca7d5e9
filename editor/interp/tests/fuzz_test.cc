// Random bytes as a module's code never crash the machine: every run ends
// (a step limit stands in for Ctrl-Break) with the machine idle and usable.
#include <gtest/gtest.h>

#include <random>

#include "editor/interp/tests/asm.h"

namespace {

int16_t quiet_builtin(BuiltinCall& c) {
  c.set_result("r");
  return 0;
}

// Opcodes that would wait or leave the process are replaced by quiet ones.
void neutralise_slow_builtins() {
  for (Op op : {Op::DELAY, Op::EXIT, Op::FILE_MATCH, Op::SET_ENV}) vm_register_builtin(OpcodeNo(op), quiet_builtin);
}

TEST(FuzzTest, RandomCodeNeverCrashes) {
  std::mt19937 rng(20261230);
  TestStore store;
  fresh_machine(&store, 3000, 40000);
  neutralise_slow_builtins();
  vm_set_step_limit(3000);
  // Biased towards the opcodes the translator emits, with operands that are
  // often small and therefore in range.
  const uint8_t common[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 27, 29, 39, 41, 42, 45, 46, 47, 48,
                            49, 56, 57, 58, 59, 68, 69, 70, 74, 84, 85, 255};
  for (int program = 0; program < 3000; ++program) {
    Asm a;
    uint16_t g1 = a.global("g1");
    a.global("g2");
    uint16_t p = a.proc("p");
    uint16_t other = a.proc("other");
    a.external("missing");
    a.begin_proc(p, uint8_t(rng() % 4), uint8_t(rng() % 3), uint16_t(rng()));
    size_t len = 1 + rng() % 120;
    for (size_t i = 0; i < len; ++i) {
      uint32_t r = rng();
      if (r % 3 == 0) {
        a.b(common[rng() % sizeof common]);
      } else if (r % 3 == 1) {
        a.b(uint8_t(rng() % 8));  // small operand bytes
      } else {
        a.b(uint8_t(rng()));
      }
      if (rng() % 16 == 0) a.w(uint16_t(28 + rng() % (a.here() + 8)));  // plausible jump target
    }
    a.begin_proc(other, 1, 1, 1);
    a.push(g1);
    a.op(2);
    store = TestStore();
    fresh_machine(&store, 3000, 40000);
    neutralise_slow_builtins();
    vm_set_step_limit(3000);
    std::vector<std::string> args;
    for (uint32_t k = rng() % 4; k > 0; --k) args.push_back(std::string(rng() % 5, 'a'));
    store.add(a, "fuzz");
    run_proc(store, "p", args, rng() % 2 == 0);
    // Whatever happened, the machine ends idle (suspended contexts aside).
    while (vm_context_depth() > 1) {
      vm_context_pop();
      vm_run();
    }
    ASSERT_EQ(vm_call_level(), 0) << "program " << program;
  }
  vm_set_step_limit(0);
}

// Damaged module headers are refused before any code runs.
TEST(FuzzTest, DamagedHeadersAreRefused) {
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    TestStore store;
    fresh_machine(&store);
    Asm a;
    uint16_t p = a.proc("p");
    a.begin_proc(p, 0, 0, 0);
    a.str("x");
    a.op(2);
    store.add(a);
    std::vector<uint8_t>& bytes = store.modules[0].bytes;
    size_t at = rng() % 28;
    bytes[at] = uint8_t(rng());
    if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
    run_proc(store, "p");
    ASSERT_EQ(vm_call_level(), 0);
  }
}

}  // namespace
