// Inside view of the machine state: the dispatch loop and the built-in call
// path in vm.cc, and nothing else. Other subsystems (the language built-ins
// too) use vm.h.
#pragma once

#include <cstdint>
#include <vector>

#include "editor/interp/vm.h"

// The register block, saved at every call and restored at every return.
struct VmRegs {
  ModuleId module = 0;
  uint32_t ip = 0;          // offset of the next code byte
  uint32_t arg_base = 0;    // stack index of the first argument
  uint32_t local_base = 0;  // stack index of the first local
  uint16_t argc = 0;
  uint16_t nlocals = 0;
  uint32_t loop_depth = 0;  // loop records in force at entry
  bool command = false;
};

// Where a module's parts are, checked against its size when entered.
struct VmModView {
  const uint8_t* rec = nullptr;
  uint32_t size = 0;
  uint32_t code_end = 0;  // header word 24: the string pool starts here
  uint32_t pool_end = 0;  // header word 2: the variable table starts here
  uint32_t nvars = 0;     // header word 4: the highest variable index
};

struct VmLoop {
  Slot var = 0;             // the loop variable (references resolved)
  uint32_t start = 0, limit = 0, step = 0;  // stack indices
  int sign = 1;             // sign of the step
  uint32_t test = 0, exit = 0;
};

struct VmContext {
  VmRegs regs;
  uint32_t depth = 0;
  CallLevel level = 0;
  CallLevel base = 0;
  uint32_t loop_depth = 0;
  int32_t owner = 0;
  int16_t break_word = 0;
};

struct VmParse {
  PBuf source;
  StrPos pos = 1, section = 1;
  bool open = false;  // a target group is waiting for its end
  uint8_t ntargets = 0;
  Slot targets[255] = {};
};

struct Machine {
  VmHost* host = nullptr;
  VmRegs r;
  VmModView mv;
  uint32_t depth = 0;  // expression stack slots in use
  CallLevel level = 0;
  std::vector<VmRegs> frames;  // frames[l]: caller registers saved at level l
  std::vector<VmContext> contexts;
  std::vector<VmLoop> loops;
  VmParse parse;
  uint32_t insn = 0;  // offset of the instruction being executed
  uint32_t unwinds = 0;
  bool rc_kept = false;  // the command line just run left rc as its command set it
  uint32_t code_epoch = 0;  // raised whenever module bytes move
  int run_depth = 0;
  CallLevel callout_level = 0;  // level of the innermost built-in call-out
  uint64_t step_limit = 0;
  uint64_t steps_left = 0;
  int16_t quiet = 0;
  PBuf error_module;
  uint32_t error_offset = 0;
  bool have_error_pos = false;
};

extern Machine g_machine;

// Reports `code` as the machine's own error (it halts); when the reporter did
// not unwind (no reporter hooks) the machine unwinds the context itself.
void vm_raise(int16_t code);
// Unwinds to the start of the current context.
void vm_unwind_context();
