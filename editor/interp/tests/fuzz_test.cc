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

// Opcodes that would wait or leave the process are replaced by quiet ones;
// with `all`, so is every built-in no subsystem here provides, so that runs
// go on past them.
void neutralise_slow_builtins(bool all = false) {
  for (Op op : {Op::DELAY, Op::EXIT, Op::FILE_MATCH, Op::SET_ENV}) vm_register_builtin(OpcodeNo(op), quiet_builtin);
  if (all)
    for (OpcodeNo op = 0; op < kOpcodeCount; ++op)
      if (!vm_builtin_registered(op)) vm_register_builtin(op, quiet_builtin);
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
  for (int program = 0; program < 5000; ++program) {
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

// Well-formed instructions (every opcode with the operands its layout asks
// for) whose operands are random but mostly near the valid ranges: runs get
// much deeper into calls, loops, parse and the built-ins than raw bytes do.
TEST(FuzzTest, RandomInstructionStreamsNeverCrash) {
  std::mt19937 rng(4242);
  auto small_var = [&]() -> uint16_t {
    switch (rng() % 4) {
      case 0: return uint16_t(1 + rng() % 4);          // globals
      case 1: return uint16_t(8001 + rng() % 4);       // locals
      case 2: return uint16_t(9000 + rng() % 6);       // parameters
      default: return rng() % 8 ? uint16_t(3 + rng() % 2) : uint16_t(rng());
    }
  };
  for (int program = 0; program < 10000; ++program) {
    TestStore store;
    fresh_machine(&store, 3000, 40000);
    neutralise_slow_builtins(true);
    vm_set_step_limit(2000);
    Asm a;
    a.global("g1");
    a.global("g2");
    uint16_t p = a.proc("p");
    uint16_t q = a.proc("q");
    a.external("missing");
    a.begin_proc(p, uint8_t(rng() % 4), 0, 0);
    size_t start = a.here();
    bool group_open = false;
    for (int n = 1 + int(rng() % 60); n > 0; --n) {
      OpcodeNo op = OpcodeNo(rng() % kOpcodeCount);
      if (rng() % 3 == 0) op = OpcodeNo(rng() % 4 == 0 ? 7 : 6);  // plenty of pushes
      if (op == 255) continue;
      const OpcodeInfo& e = kOpcodes[op];
      if (op >= 256) {
        a.b(255);
        a.b(uint8_t(op - 256));
      } else {
        a.b(uint8_t(op));
      }
      auto code_target = [&]() { return uint16_t(start + rng() % (a.here() - start + 16)); };
      switch (e.layout) {
        case OperandLayout::U8: a.b(uint8_t(rng() % 300)); break;
        case OperandLayout::U8_COUNT: a.b(uint8_t(rng() % 4)); break;
        case OperandLayout::PROPERTY: a.b(uint8_t(rng() % 50)); break;
        case OperandLayout::I16: a.w(uint16_t(int16_t(rng() % 20) - 10)); break;
        case OperandLayout::VAR: a.w(small_var()); break;
        case OperandLayout::STR: a.w(uint16_t(rng() % 8)); break;
        case OperandLayout::CODE: a.w(code_target()); break;
        case OperandLayout::CALL:
          a.b(uint8_t(rng() % 4));
          a.w(uint16_t(1 + rng() % 8));
          break;
        case OperandLayout::FOR:
          a.w(small_var());
          a.w(code_target());
          a.w(code_target());
          break;
        case OperandLayout::TARGETS:
          if (!group_open) {
            uint8_t c = uint8_t(rng() % 4);
            a.b(c);
            for (uint8_t i = 0; i < c; ++i) a.w(small_var());
          }
          group_open = !group_open;
          break;
        case OperandLayout::BUILTIN: {
          unsigned argc = e.min_args + (e.max_args > e.min_args ? rng() % (e.max_args - e.min_args + 2) : 0);
          if (e.count_byte) a.b(uint8_t(argc));
          for (unsigned k = 1; k <= argc && k <= 8; ++k)
            if (e.out_mask & (1u << (k - 1))) a.w(small_var());
          break;
        }
        default: break;
      }
    }
    a.op(3);
    a.begin_proc(q, 1, 1, 1);
    a.push(9000);
    a.op(2);
    std::vector<std::string> args;
    for (uint32_t k = rng() % 4; k > 0; --k) args.push_back(std::to_string(rng() % 5));
    store.add(a, "fuzz");
    run_proc(store, "p", args, rng() % 2 == 0);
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
