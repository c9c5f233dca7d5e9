// The macro machine: dispatch loop, calls and returns, contexts, loops,
// parse, built-in and property dispatch.
#include "editor/interp/vm.h"

#include <cstdlib>
#include <cstring>

#include "editor/interp/decimal/decimal.h"
#include "editor/interp/lang_builtins.h"
#include "editor/interp/machine.h"
#include "editor/interp/varmem_impl.h"
#include "lib/messages/messages.h"
#include "lib/report/report.h"
#include "lib/dos/dos.h"

// Runs compiled macro code: a loop fetches one opcode at a time and works on an expression stack
// that lives in the variable memory. A caller pushes arguments, sets up a frame and then runs;
// calls save the caller's registers, and returns bring them back. The handlers, built-ins,
// properties and error hooks share this one object, while the loop keeps its instruction pointer
// and step count in locals that it must publish before calling out. Errors go through one raise
// routine that puts the state back to that of the newest context, and a counter of such unwinds
// tells callers that their frame is gone. Initialisation has to come first, since it clears the
// built-in and property tables that other subsystems fill afterwards.
Machine g_machine;

// The machine's side of a built-in call: where its arguments are.
struct VmCallSite {
  // Parameter numbers start at 1 and the arrays at 0, hence p - 1.
  static void output(BuiltinCall& c, unsigned p, Slot s) { c.out_slots_[p - 1] = s; }
  // k counts the pushed arguments from 1, because BuiltinCall::arg reads a stored 0 as "not on the
  // stack" and answers with the empty string.
  static void pushed(BuiltinCall& c, unsigned p, unsigned k) { c.stack_pos_[p - 1] = uint8_t(k); }
  static void set_first_slot(BuiltinCall& c, uint32_t at) { c.first_slot_ = at; }
  static uint32_t first_slot(const BuiltinCall& c) { return c.first_slot_; }
};

namespace {

Machine& M = g_machine;

// Every code here is negative, since the machine tests st < 0 for failure. kBreak is special in
// vm_raise, which does not unwind for it by itself.
constexpr int16_t kIncorrectVersion = -3000;
constexpr int16_t kProcNotFound = -3003;
constexpr int16_t kNumberArg = -3009;
constexpr int16_t kRecursion = -3010;
constexpr int16_t kParamCount = -3011;
constexpr int16_t kStackOverflow = -3013;
constexpr int16_t kIllegalOpcode = -3014;
constexpr int16_t kInvalidArgument = -3015;
constexpr int16_t kLoopOverflow = -3016;
constexpr int16_t kCallByRef = -3018;
constexpr int16_t kNeedsMoreArgs = -3019;
constexpr int16_t kBreak = -3020;
constexpr int16_t kCommandNotFound = -3024;

// An instruction's opcode byte, named through the one opcode list.
constexpr uint8_t op_byte(Op o) { return static_cast<uint8_t>(o); }

// The whole-number operators the fast paths answer on small numbers: + - *
// // % and the numeric comparisons (/, ** and the rest take the general
// arithmetic).
constexpr bool int_operator(uint8_t o) {
  // An operator listed here can jump straight to int_result, whose default branch takes whatever
  // it does not name to be a division or remainder. A new operator therefore needs a case there as
  // well as one in vm_handler.
  switch (Op(o)) {
    case Op::ADD: case Op::SUB: case Op::SUB_REV: case Op::MUL: case Op::IDIV: case Op::IDIV_REV:
    case Op::REM: case Op::REM_REV: case Op::EQ: case Op::NE: case Op::LT: case Op::GT:
    case Op::LE: case Op::GE:
      return true;
    default:
      return false;
  }
}
// An operator that divides by its right operand (x // y, x % y) or by its
// left one (the reversed forms): a zero divisor is the general path's error.
constexpr bool divides_by_right(uint8_t o) { return o == op_byte(Op::IDIV) || o == op_byte(Op::REM); }
// In the fast paths x is the left operand and y the right one, so for these operators the zero
// test is made on x.
constexpr bool divides_by_left(uint8_t o) { return o == op_byte(Op::IDIV_REV) || o == op_byte(Op::REM_REV); }

// The handlers of the dispatch loop, in the order of its label table.
#define VM_HANDLERS(X)                                                                      \
  X(call_index) X(ret) X(call) X(ref) X(push) X(str) X(jump) X(cond) X(concat) X(addsub)    \
  X(binop) X(unary) X(assign) X(exec) X(quiet) X(stop) X(pcol) X(ppat) X(prel) X(pstart)    \
  X(ptarg) X(discard) X(for_start) X(for_step) X(for_end) X(arg) X(length) X(prop) X(escape) \
  X(builtin)
enum class VmHandler : uint8_t {
#define VM_HANDLER_NAME(h) h,
  VM_HANDLERS(VM_HANDLER_NAME)
#undef VM_HANDLER_NAME
};

// The handler that runs each opcode, named as the switch of the dispatch
// loop names it: the instructions the loop runs itself; every other opcode
// is a built-in routine or unassigned, which the built-in call path runs.
constexpr VmHandler vm_handler(Op op) {
  switch (op) {
    case Op::CALL_INDEX: return VmHandler::call_index;
    case Op::RETURN_RC: case Op::RETURN_VALUE: case Op::RETURN: return VmHandler::ret;
    case Op::CALL: return VmHandler::call;
    case Op::PUSH_REF: return VmHandler::ref;
    case Op::PUSH_VAR: return VmHandler::push;
    case Op::PUSH_STR: return VmHandler::str;
    case Op::JUMP: return VmHandler::jump;
    case Op::JUMP_TRUE: case Op::JUMP_FALSE: return VmHandler::cond;
    case Op::CONCAT: return VmHandler::concat;
    case Op::ADD: case Op::SUB: case Op::SUB_REV: case Op::MUL: case Op::IDIV: case Op::IDIV_REV:
    case Op::REM: case Op::REM_REV: case Op::EQ: case Op::NE: case Op::LT: case Op::GT:
    case Op::LE: case Op::GE:
      return VmHandler::addsub;
    case Op::CONCAT_REV: case Op::DIV: case Op::DIV_REV: case Op::POW: case Op::POW_REV:
    case Op::OR: case Op::AND: case Op::STR_EQ: case Op::STR_NE: case Op::STR_GT:
    case Op::STR_LT: case Op::STR_GE: case Op::STR_LE: case Op::BIT_AND: case Op::BIT_OR:
      return VmHandler::binop;
    case Op::NOT: case Op::NEG: case Op::BIT_NOT: return VmHandler::unary;
    case Op::ASSIGN: return VmHandler::assign;
    case Op::EXECUTE_LINE: return VmHandler::exec;
    case Op::QUIET_SHELL: return VmHandler::quiet;
    case Op::STOP: return VmHandler::stop;
    case Op::PARSE_COLUMN: return VmHandler::pcol;
    case Op::PARSE_PATTERN: return VmHandler::ppat;
    case Op::PARSE_RELATIVE: return VmHandler::prel;
    case Op::PARSE_START: return VmHandler::pstart;
    case Op::PARSE_TARGETS: return VmHandler::ptarg;
    case Op::CALL_DISCARD: return VmHandler::discard;
    case Op::FOR_START: return VmHandler::for_start;
    case Op::FOR_STEP: return VmHandler::for_step;
    case Op::FOR_END: return VmHandler::for_end;
    case Op::ARG: return VmHandler::arg;
    case Op::LENGTH: return VmHandler::length;
    case Op::SET_PROPERTY: case Op::GET_PROPERTY: return VmHandler::prop;
    case Op::ESCAPE: return VmHandler::escape;
    default: return VmHandler::builtin;
  }
}

// The handler of every opcode byte, from the opcode list.
struct VmHandlerTable {
  VmHandler of[256];
};
constexpr VmHandlerTable make_handler_table() {
  VmHandlerTable t{};
  // Only the first 256 opcodes fit a single byte. Higher numbers are reached through the escape
  // byte and have no entry here.
  for (OpcodeNo i = 0; i < 256 && i < kOpcodeCount; ++i) t.of[i] = vm_handler(Op(kOpcodes[i].number));
  for (OpcodeNo i = kOpcodeCount; i < 256; ++i) t.of[i] = VmHandler::builtin;
  return t;
}
constexpr VmHandlerTable kHandlerOf = make_handler_table();

// Every instruction of the list that is not a built-in routine has a handler
// of its own, and the escape byte leads to the escaped opcodes.
constexpr bool every_instruction_handled() {
  for (OpcodeNo i = 0; i < 256 && i < kOpcodeCount; ++i) {
    const OperandLayout l = kOpcodes[i].layout;
    if (l != OperandLayout::BUILTIN && l != OperandLayout::ILLEGAL && kHandlerOf.of[i] == VmHandler::builtin)
      return false;
  }
  return kHandlerOf.of[kEscapeByte] == VmHandler::escape;
}
static_assert(every_instruction_handled(), "an instruction of opcodes.def has no handler in the dispatch loop");

// The threaded dispatch table: the label of each opcode byte's handler.
struct VmDispatch {
  const void* at[256];
};
// Label addresses exist only inside run_loop, so it passes them in. Joining both tables once
// leaves one load and one jump per instruction. The switch build never calls this, hence the
// attribute.
[[maybe_unused]] VmDispatch make_dispatch(const void* const* labels) {
  VmDispatch d;
  for (unsigned i = 0; i < 256; ++i) d.at[i] = labels[size_t(kHandlerOf.of[i])];
  return d;
}

// Also the lowest valid code offset: jump targets, loop targets and procedure prologues below it
// are refused.
constexpr uint32_t kHeaderSize = 28;
constexpr uint32_t kCallStackStep = 100;
constexpr uint32_t kLoopStep = 20;
constexpr uint32_t kLoopMax = 4000;
// Counted in executed jumps. The count is a local of run_loop that starts again at zero whenever
// the frame is reloaded.
constexpr uint32_t kBreakPollEvery = 4096;

// Indexed by the full opcode number, escaped ones included. A null entry means that nothing is
// registered, and calling it gives kProcNotFound.
BuiltinFn g_builtins[kOpcodeCount] = {};
PropertyGetFn g_prop_get[VM_PROPERTY_COUNT] = {};
PropertySetFn g_prop_set[VM_PROPERTY_COUNT] = {};
PatternSearchFn g_search = nullptr;

// The macro drops the code and keeps the name, so a property's code must equal its place in
// properties.def for the lookup by code to hold.
const char* const kPropertyNames[VM_PROPERTY_COUNT] = {
#define TRV_PROPERTY(code, ident, name) name,
#include "editor/interp/properties.def"
};

// Low byte first, read bytewise, so p needs no alignment: operands may start at any offset in the
// code.
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Full-size buffers, like every value the stores copy from.
const PStr kZero[256] = {1, '0'};
const PStr kOne[256] = {1, '1'};

// ---- Arithmetic fast path ----

// Short copies are common (numbers, flags): a plain loop beats a call.
inline void copy_bytes(uint8_t* dst, const uint8_t* src, unsigned n) {
  // vm_copy_small needs ranges that do not overlap and at most 16 bytes; memmove takes both the
  // overlapping and the longer copies.
  if (n <= 16 && (dst >= src + n || src >= dst + n))
    vm_copy_small(dst, src, n);
  else
    std::memmove(dst, src, n);
}

// A short plain integer: optional "-", 1..9 digits, nothing else.
inline __attribute__((always_inline)) bool small_int(const PStr* s, int64_t* v) {
  unsigned n = s[0];
  // The unsigned subtraction catches both ends with one test: an empty string wraps to a huge
  // number, and eleven or more characters exceed 9.
  if (n - 1u > 9u) return false;  // 1..10 characters
  const uint8_t* p = s + 1;
  bool neg = p[0] == '-';
  p += neg;
  n -= neg;
  // After the sign is taken off, a lone "-" leaves 0 and wraps, while ten digits without a sign
  // leave 10; both are refused. Nine digits keep the value within 999,999,999, so the sum,
  // difference or product of two such numbers (below 10^18) fits in 64 bits.
  if (n - 1u > 8u) return false;  // 1..9 digits
  uint64_t x = 0;
  bool ok = true;
#pragma GCC unroll 9
  for (unsigned i = 0; i < 9; ++i) {
    if (i == n) break;
    // A character below '0' wraps to a large unsigned number, so the one test d <= 9 covers both
    // sides. The loop does not stop at a bad character; x is then meaningless, but ok is false and
    // *v stays untouched.
    unsigned d = unsigned(p[i]) - '0';
    ok &= d <= 9;
    x = x * 10 + d;
  }
  if (!ok) return false;
  *v = neg ? -int64_t(x) : int64_t(x);
  return true;
}

// kPow10[n] is the smallest number with n + 1 digits. For 12345 digit_count starts at n = 4,
// passes 10000, stops at 100000 and returns 5. The bound n < 20 keeps the index inside the table
// for 20-digit values.
constexpr uint64_t kPow10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

// Decimal digits of u.
inline __attribute__((always_inline)) unsigned digit_count(uint64_t u) {
  if (u < 10) return 1;
  if (u < 100) return 2;
  if (u < 1000) return 3;
  unsigned n = 4;
  while (n < 20 && u >= kPow10[n]) ++n;
  return n;
}

// Characters of the text of v: its digits and a "-" for negatives.
inline __attribute__((always_inline)) unsigned int_text_len(int64_t v) {
  // Negating in unsigned arithmetic is defined even for the lowest int64_t, whose magnitude has no
  // signed form.
  uint64_t u = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  return digit_count(u) + (v < 0 ? 1 : 0);
}

// Writes the text of v as a PStr at out (length byte first); out has room
// for int_text_len(v) characters.
inline __attribute__((always_inline)) void put_int(int64_t v, PStr* out) {
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  bool neg = v < 0;
  uint64_t u = neg ? 0 - uint64_t(v) : uint64_t(v);
  unsigned nd = digit_count(u);
  unsigned len = nd + (neg ? 1 : 0);
  out[0] = uint8_t(len);
  if (neg) out[1] = '-';
  // The text is filled from its end, two digits per division. For -1234 the length is 5: the pair
  // 34 goes to places 4 and 5, then 12 to places 2 and 3, with the "-" already in place 1.
  unsigned k = len;  // last character
  while (u >= 100) {
    unsigned r = unsigned(u % 100);
    u /= 100;
    out[k--] = uint8_t(kPairs[2 * r + 1]);
    out[k--] = uint8_t(kPairs[2 * r]);
  }
  if (u >= 10) {
    out[k--] = uint8_t(kPairs[2 * u + 1]);
    out[k] = uint8_t(kPairs[2 * u]);
  } else {
    out[k] = uint8_t('0' + u);
  }
}

inline __attribute__((always_inline)) void format_int(int64_t v, PStr* out) { put_int(v, out); }

// Stores the text of v into physical slot p: straight into the slot's own
// record when it is large enough, else through the general store. `plain`:
// a reference slot is overwritten (stack pushes) instead of stored through.
inline __attribute__((always_inline)) int16_t store_int(uint32_t p, int64_t v, bool plain) {
  // A word that is neither zero nor tagged means the slot owns a record. The byte before the
  // length byte is that record's capacity, so the text length is worked out and compared before
  // anything is written.
  uint32_t w = g_varmem.table[p];
  if (w != 0 && !(w & VM_WORD_TAGS)) {
    uint8_t* s = g_varmem.heap.data() + w;
    if (s[-1] >= int_text_len(v)) {
      put_int(v, s);
      return 0;
    }
  }
  // Empty and reference slots, and records that are too small, come here. The text is built
  // outside the heap first, as the general store may have to find a new record.
  PStr buf[256];
  put_int(v, buf);
  return plain ? vm_phys_store_plain_slow(p, buf) : vm_phys_store(p, buf);
}

// A loop variable holding a plain whole number (digits only, no leading
// zero) is stepped by 1 in its own record: the text of value + 1 when that
// has as many digits. False (nothing changed) for any other value.
inline __attribute__((always_inline)) bool step_digits_by_one(uint32_t p) {
  uint32_t w = g_varmem.table[p];
  // An empty slot has no record to change, and a reference slot's word is not a heap offset.
  if (w == 0 || (w & VM_WORD_TAGS)) return false;
  uint8_t* s = g_varmem.heap.data() + w;
  unsigned n = s[0];
  // A leading zero is refused because do_for_step afterwards compares digit strings by length
  // first.
  if (n == 0 || n > 30 || (s[1] == '0' && n > 1)) return false;
  unsigned last_non9 = 0;
  for (unsigned i = 1; i <= n; ++i) {
    unsigned d = unsigned(s[i]) - '0';
    if (d > 9) return false;
    if (d != 9) last_non9 = i;
  }
  if (last_non9 == 0) return false;  // 99..9 + 1 needs one more digit
  // Writing starts only now that all characters have been checked. The last digit that is not 9
  // goes up and the nines after it become zeros: "1299" has it at place 2 and turns into "1300".
  // The length byte stays as it is.
  ++s[last_non9];
  for (unsigned i = last_non9 + 1; i <= n; ++i) s[i] = '0';
  return true;
}

// Plain whole number as above: digits only, no leading zero.
inline bool plain_digits(const PStr* s) {
  // do_for_step relies on this form: without leading zeros the longer string is the larger number,
  // and strings of equal length compare byte by byte.
  unsigned n = s[0];
  if (n == 0 || n > 30 || (s[1] == '0' && n > 1)) return false;
  for (unsigned i = 1; i <= n; ++i)
    if (unsigned(s[i]) - '0' > 9) return false;
  return true;
}

// ---- Modules ----

int16_t view_module(ModuleId m, VmModView* out) {
  if (!M.host) {
    message_set_argument(std::string_view("module"));
    return kProcNotFound;
  }
  const uint8_t* rec = nullptr;
  uint32_t size = 0;
  int16_t st = M.host->module_code(m, &rec, &size);
  if (st < 0) return st;
  // The fixed fields read below reach up to offset 25, so a record shorter than the header is
  // refused before they are touched.
  if (!rec || size < kHeaderSize) return kIncorrectVersion;
  uint32_t vt = rd16(rec + 2);
  uint32_t n = rd16(rec + 4);
  uint32_t code_end = rd16(rec + 24);
  // The record holds the header, code up to code_end, string constants up to vt, then the variable
  // table. Later bounds checks compare against these offsets alone, so their order must be settled
  // here.
  if (code_end < kHeaderSize || code_end > size || vt < code_end) return kIncorrectVersion;
  // Variable numbers start at 1 and entry v stands at vt + 8 * v, so n variables need n + 1
  // entries. With vt = 200 and n = 3 the record must have at least 232 bytes. The sum is made in
  // 64 bits so that it cannot wrap.
  if (uint64_t(vt) + (uint64_t(n) + 1) * 8 > size) return kIncorrectVersion;
  // The view borrows the host's bytes and does not copy them, which is why vm_module_moved drops
  // the current view.
  out->rec = rec;
  out->size = size;
  out->code_end = code_end;
  out->pool_end = vt;
  out->nvars = n;
  return 0;
}

// Refetches the current module's bytes (after a call-out that may have
// moved them). On failure the context is unwound.
bool refresh_view() {
  // With no macro frame there is no code to look at; an empty view is then the right state and not
  // a failure.
  if (M.level == 0 || M.r.module == 0) {
    M.mv = VmModView{};
    return true;
  }
  int16_t st = view_module(M.r.module, &M.mv);
  if (st < 0) {
    M.mv = VmModView{};
    vm_raise(st);
    return false;
  }
  return true;
}

// The call level at which the newest context was pushed. run_loop runs only frames above it, so a
// nested run leaves the frames of the suspended macro alone.
CallLevel context_base() { return M.contexts.empty() ? 0 : M.contexts.back().base; }

// ---- Operands ----

// The slot a variable operand stands for, references followed; 0 when the
// operand names nothing in the current frame or module.
inline __attribute__((always_inline)) Slot operand_slot(uint16_t v) {
  // Operand numbers fall into three ranges: up to SLOT_GLOBAL_MAX an index into the module's
  // variable table, from 9000 up an argument of the current frame, and between them a local of the
  // current frame.
  if (__builtin_expect(v <= SLOT_GLOBAL_MAX, 1)) {
    if (v == 0 || v > M.mv.nvars) return 0;
    // The last word of the 8-byte table entry holds the global slot number. A zero or released
    // slot fails the test that follows, so stale code cannot reach a slot on the free list.
    Slot s = rd16(M.mv.rec + M.mv.pool_end + uint32_t(v) * 8 + 6);
    return vm_global_in_use(s) ? s : 0;
  }
  if (v >= 9000) {
    // Arguments are numbered in steps of two: 9000 and 9001 both give k = 0, and 9004 gives k = 2.
    // Both the limit of 16 and the frame's actual argument count apply.
    uint32_t k = uint32_t(v - 9000) / 2;
    if (k >= 16 || k >= M.r.argc) return 0;
    uint32_t i = M.r.arg_base + k;
    if (i >= g_varmem.s_cap) return 0;
    Slot ref = varmem_stack_ref(i);
    // An argument passed by reference stands for the caller's variable, so the slot it refers to
    // is returned, provided it still names one.
    if (ref) return vm_slot_phys(ref) ? ref : 0;
    return Slot(SLOT_STACK + i);
  }
  uint32_t k = uint32_t(v - SLOT_STACK);
  if (k >= M.r.nlocals) return 0;
  uint32_t i = M.r.local_base + k;
  if (i >= g_varmem.s_cap) return 0;
  return Slot(SLOT_STACK + i);
}

// The physical slot a variable operand stands for (references followed), 0
// when it names nothing: the hot paths of push and assign.
inline __attribute__((always_inline)) uint32_t operand_phys(uint16_t v) {
  if (__builtin_expect(v <= SLOT_GLOBAL_MAX, 1)) {
    if (v == 0 || v > M.mv.nvars) return 0;
    Slot s = rd16(M.mv.rec + M.mv.pool_end + uint32_t(v) * 8 + 6);
    // For globals the slot number is also the physical index, so no conversion is needed.
    return vm_global_in_use(s) ? s : 0;
  }
  // Locals are taken without a look for references; only arguments go through operand_slot, which
  // follows them.
  if (v < 9000) {
    uint32_t k = uint32_t(v - SLOT_STACK);
    if (k >= M.r.nlocals) return 0;
    uint32_t i = M.r.local_base + k;
    return i < g_varmem.s_cap ? vm_stack_phys(i) : 0;
  }
  Slot s = operand_slot(v);
  return s ? vm_slot_phys(s) : 0;
}

// ---- Stack ----

inline __attribute__((always_inline)) int16_t push_value(const PStr* v) {
  if (M.depth >= g_varmem.s_cap) {
    if (varmem_stack_reserve(M.depth + 1) < 0) return kStackOverflow;
  }
  // Popping only lowers M.depth, so the slot may still hold an old value or reference. The plain
  // store overwrites a leftover reference; an ordinary store would write through it into some
  // variable. M.depth rises only after success, so a failed push leaves the stack as it was.
  int16_t st = vm_phys_store_plain(vm_stack_phys(M.depth), v);
  if (st < 0) return st;
  ++M.depth;
  return 0;
}

inline __attribute__((always_inline)) const PStr* stack_value(uint32_t i) {
  return vm_phys_value(vm_stack_phys(i));
}

// ---- Calls ----

int16_t enter(ModuleId m, CodeOffset prologue, uint16_t argc, bool as_command) {
  // Checks that need no change to the machine come first, so a call refused here leaves registers
  // and stack as they were.
  if (M.level >= VM_MAX_CALL_LEVEL) return kRecursion;
  VmModView nv;
  // A call within the same module reuses the view in hand and saves a trip to the host.
  if (m == M.r.module && M.level > 0 && M.mv.rec) {
    nv = M.mv;
  } else {
    int16_t st = view_module(m, &nv);
    if (st < 0) return st;
  }
  // The prologue takes four bytes: the number of locals, the number of parameters and a 16-bit
  // mask of by-value parameters. Code begins right after it.
  if (prologue < kHeaderSize || uint32_t(prologue) + 4 > nv.code_end) return kIllegalOpcode;
  if (argc > M.depth) return kIllegalOpcode;
  uint8_t nlocals = nv.rec[prologue];
  uint8_t nparams = nv.rec[prologue + 1];
  uint16_t mask = rd16(nv.rec + prologue + 2);
  if (nparams > 16) return kIllegalOpcode;

  CallLevel next = CallLevel(M.level + 1);
  if (next >= M.frames.size()) {
    size_t want = M.frames.size() + kCallStackStep;
    // Entry next holds the caller's registers, and next can equal VM_MAX_CALL_LEVEL, so the table
    // needs one entry more than that limit.
    if (want > size_t(VM_MAX_CALL_LEVEL) + 1) want = size_t(VM_MAX_CALL_LEVEL) + 1;
    M.frames.resize(want);
  }
  if (varmem_stack_reserve(M.depth + nlocals) < 0) return kStackOverflow;
  // Locals must start out empty, but their stack slots carry leftovers from earlier use. Setting
  // the length byte to zero empties a record and keeps its room; a leftover reference is cleared,
  // since a store to the local would otherwise go through it.
  for (uint32_t i = 0; i < nlocals; ++i) {
    uint32_t p = vm_stack_phys(M.depth + i);
    uint32_t w = g_varmem.table[p];
    if (w != 0 && !(w & VM_WORD_TAGS))
      g_varmem.heap[w] = 0;  // keep the record for reuse, empty it
    else
      g_varmem.table[p] = 0;
  }
  M.frames[next] = M.r;
  VmModView saved_view = M.mv;
  uint32_t saved_depth = M.depth;
  VmRegs nr;
  nr.module = m;
  nr.ip = uint32_t(prologue) + 4;
  nr.argc = argc;
  // The arguments are already on the stack and the locals go directly above them. With depth 7,
  // two arguments and three locals, the arguments are at 5 and 6, the locals at 7 to 9, and the
  // new depth is 10.
  nr.arg_base = M.depth - argc;
  nr.local_base = M.depth;
  nr.nlocals = nlocals;
  nr.loop_depth = uint32_t(M.loops.size());
  nr.command = as_command;
  M.depth += nlocals;
  M.level = next;
  M.r = nr;
  M.mv = nv;

  int16_t err = 0;
  if (argc < nparams) {
    err = kNeedsMoreArgs;
  } else {
    // Arguments beyond the declared parameters have no mask bit and are turned into plain values.
    for (uint32_t k = nparams; k < argc && err == 0; ++k) err = varmem_stack_deref(nr.arg_base + k);
    // The lowest mask bit belongs to the last parameter, so the walk goes backwards. With three
    // parameters and mask 100 in binary, the third and second are by reference and the first is by
    // value.
    for (int k = int(nparams) - 1; k >= 0 && err == 0; --k) {
      bool by_value = mask & 1;
      mask >>= 1;
      uint32_t i = nr.arg_base + uint32_t(k);
      bool is_ref = varmem_stack_ref(i) != SLOT_NONE;
      // A by-reference parameter insists on a reference, as there would be no variable to write
      // back to. A by-value one that was given a reference gets its own copy, so the callee cannot
      // change the caller's variable.
      if (!by_value && !is_ref)
        err = kCallByRef;
      else if (by_value && is_ref)
        err = varmem_stack_deref(i);
    }
  }
  // The frame was already switched, so a rejected argument list has to put back registers, level,
  // view and depth before the error is reported in the caller's name.
  if (err < 0) {
    M.r = M.frames[next];
    M.level = CallLevel(next - 1);
    M.mv = saved_view;
    M.depth = saved_depth;
    return err;
  }
  return 0;
}

// After a successful call: the break flag stops the macro unless the
// context ignores breaks.
void check_break_after_call() {
  if (M.host) M.host->poll_break();
  if (dos_break_flag() && vm_context_break_word() != -1) vm_raise(kBreak);
}

// Opcodes 1, 2, 3.
int16_t do_return(uint8_t op) {
  // A copy, because M.r is replaced by the caller's registers further down while the old frame's
  // limits are still needed.
  const VmRegs cur = M.r;
  if (M.level == 0) return kIllegalOpcode;
  if (op == op_byte(Op::RETURN)) {
    if (M.depth < cur.arg_base) return kIllegalOpcode;
    M.depth = cur.arg_base;
  } else {
    if (M.depth < 1 || M.depth - 1 < cur.arg_base) return kIllegalOpcode;
    // The result takes the place of the first argument, so the caller finds one value where its
    // arguments were. With arg_base 5 and depth 12 the result moves from 11 to 5 and the depth
    // becomes 6.
    if (M.depth - 1 != cur.arg_base) varmem_stack_swap(M.depth - 1, cur.arg_base);
    M.depth = cur.arg_base + 1;
    // A macro started as a command has no expression waiting for its value: the result goes to the
    // RC variable and nothing stays on the stack.
    if (op == op_byte(Op::RETURN_RC) || cur.command) {
      int16_t st = varmem_store(SLOT_RC, stack_value(cur.arg_base));
      M.depth = cur.arg_base;
      if (st < 0) return st;
    }
  }
  // A return from inside a loop skips that loop's FOR_END, so the loops this frame opened are
  // dropped here.
  if (M.loops.size() > cur.loop_depth) M.loops.resize(cur.loop_depth);
  M.r = M.frames[M.level];
  M.level = CallLevel(M.level - 1);
  // The view is fetched again only when the caller lives in another module. A result of 1 means
  // that fetch failed and was raised already; run_loop then simply reloads its state.
  if (M.level > 0 && M.r.module != cur.module) return refresh_view() ? 0 : 1;
  if (M.level == 0) M.mv = VmModView{};
  return 0;
}

// ---- Loops ----

int16_t do_for_start(uint16_t var, uint16_t test, uint16_t exit) {
  // Start, limit and step lie on top of the stack, above the frame's locals, and stay there while
  // the loop runs.
  if (M.depth < 3 || M.depth - 3 < M.r.local_base + M.r.nlocals) return kIllegalOpcode;
  Slot s = operand_slot(var);
  if (!s) return kIllegalOpcode;
  if (test < kHeaderSize || test >= M.mv.code_end || exit < kHeaderSize || exit >= M.mv.code_end)
    return kIllegalOpcode;
  // The limit counts the open loops of all frames and contexts together, since they share M.loops.
  if (M.loops.size() >= kLoopMax) return kLoopOverflow;
  if (M.loops.size() == M.loops.capacity()) M.loops.reserve(M.loops.size() + kLoopStep);
  VmLoop l;
  l.var = s;
  l.start = M.depth - 3;
  l.limit = M.depth - 2;
  l.step = M.depth - 1;
  l.test = test;
  l.exit = exit;
  int cmp = 0;
  int16_t st = dec_compare(stack_value(l.step), kZero, &cmp);
  if (st < 0) return st;
  // A zero step counts as upward, so the loop ends only when the variable is above the limit.
  l.sign = cmp < 0 ? -1 : 1;
  PBuf v;
  // FOR_STEP adds the step before the first test, so the variable starts one step early: for 1 to
  // 3 by 1 it is set to 0 here and becomes 1 before the body runs.
  st = dec_sub(stack_value(l.start), stack_value(l.step), v);
  if (st < 0) return st;
  st = varmem_store(s, v);
  if (st < 0) return st;
  // Pushed last, so a start that fails leaves no loop record behind.
  M.loops.push_back(l);
  return 0;
}

// Returns 1 when the loop ends (jump to exit), 0 to run the body.
inline __attribute__((always_inline)) int16_t do_for_step(uint32_t* jump) {
  if (M.loops.size() <= M.r.loop_depth) return kIllegalOpcode;
  const VmLoop& l = M.loops.back();
  if (l.step >= M.depth) return kIllegalOpcode;
  // The record keeps a slot number and the physical index is worked out afresh at each step, so
  // nothing here depends on where the table placed the slot last time.
  uint32_t vp = vm_slot_phys(l.var);
  if (vp == 0) return kIllegalOpcode;
  int cmp = 0;
  const PStr* step_text = stack_value(l.step);
  const PStr* limit_text = stack_value(l.limit);
  // The in-place step changes the variable only when it returns true, so after a false the other
  // branch still finds the old value. Going from 8 to 9 is done here; from 9 to 10 needs another
  // digit and takes the branch below.
  if (step_text[0] == 1 && step_text[1] == '1' && step_digits_by_one(vp)) {
    // The common counting loop: stepped in place, compared as digit strings.
    const PStr* cur = vm_phys_value(vp);
    if (plain_digits(limit_text)) {
      unsigned n = cur[0], m = limit_text[0];
      // Both strings are free of leading zeros, so "9" is below "10" by length alone. Only the
      // sign of cmp is used later, so memcmp's result will do as it is.
      cmp = n < m ? -1 : n > m ? 1 : std::memcmp(cur + 1, limit_text + 1, n);
    } else {
      int16_t st = dec_compare(cur, limit_text, &cmp);
      if (st < 0) return st;
    }
  } else {
    int64_t x, step, limit;
    const PStr* cur = vm_phys_value(vp);
    // Works on the variable's present value, so an assignment to it in the body moves the loop
    // along.
    if (small_int(cur, &x) && small_int(step_text, &step) && small_int(limit_text, &limit)) {
      x += step;
      cmp = x < limit ? -1 : x > limit ? 1 : 0;
      int16_t st = store_int(vp, x, false);
      if (st < 0) return st;
    } else {
      PStr v[256];
      int16_t st = dec_add(cur, step_text, v);
      if (st < 0) return st;
      st = vm_phys_store(vp, v);
      if (st < 0) return st;
      // The limit is read again instead of through limit_text: that pointer leads into the heap,
      // and the store just made may have moved it.
      st = dec_compare(v, stack_value(l.limit), &cmp);
      if (st < 0) return st;
    }
  }
  // Equality runs the body, so the limit is included. The variable was stored before the test: a
  // loop from 1 to 3 by 1 leaves it at 4. The loop record stays on M.loops until do_for_end
  // removes it.
  bool done = l.sign < 0 ? cmp < 0 : cmp > 0;
  if (done) {
    *jump = l.exit;
    return 1;
  }
  return 0;
}

int16_t do_for_end() {
  if (M.loops.size() <= M.r.loop_depth) return kIllegalOpcode;
  const VmLoop l = M.loops.back();
  M.loops.pop_back();
  if (l.start > M.depth) return kIllegalOpcode;
  // Takes off start, limit and step together with anything the body left above them.
  M.depth = l.start;
  return 0;
}

// ---- parse ----

bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

// Splits source[section .. end-1] among the pending group's targets.
int16_t parse_assign(StrPos end) {
  VmParse& P = M.parse;
  // Cleared before the stores, so a group is handed out once even if one of them fails.
  P.open = false;
  StrPos len = P.source.len();
  StrPos from = P.section < 1 ? 1 : P.section;
  StrPos to = end - 1;
  if (to > len) to = len;
  const uint8_t* s = P.source.data;
  StrPos at = from;
  // Each target but the last takes one word and the single blank that ends it; the last takes the
  // rest, inner blanks included. For "ab cd ef" and two targets, the first gets "ab", the position
  // becomes 4 and the second gets "cd ef".
  for (unsigned t = 0; t < P.ntargets; ++t) {
    PBuf part;
    if (t + 1 == P.ntargets) {
      if (at <= to) pstr_set(part, std::string_view(reinterpret_cast<const char*>(s + at), size_t(to - at + 1)), PSTR_MAX);
    } else {
      while (at <= to && is_blank(s[at])) ++at;
      StrPos w = at;
      while (at <= to && !is_blank(s[at])) ++at;
      if (at > w) pstr_set(part, std::string_view(reinterpret_cast<const char*>(s + w), size_t(at - w)), PSTR_MAX);
      if (at <= to) ++at;  // the blank that ends the word
    }
    // The dot target uses up its word without storing it.
    if (P.targets[t] == SLOT_DOT) continue;
    int16_t st = varmem_store(P.targets[t], part);
    if (st < 0) return st;
  }
  return 0;
}

// A column pattern (45, 47): the pending group ends at the new position, and
// the next section starts there.
int16_t parse_move(StrPos to) {
  VmParse& P = M.parse;
  if (to < 1) to = 1;
  // 256 is one past the longest string, so a group that ends there takes everything up to the end
  // of the source.
  if (to > 256) to = 256;
  P.pos = to;
  int16_t st = 0;
  if (P.open) st = parse_assign(to);
  // The new section starts where the group ended. Moving back is allowed: a group whose end lies
  // before its start gets no text, and the next one reads from the earlier position.
  P.section = to;
  return st;
}

int16_t parse_pattern() {
  if (M.depth < 2) return kIllegalOpcode;
  VmParse& P = M.parse;
  PBuf options, pattern;
  // Options are on top and the pattern below. Both are copied out before the pop, as the search
  // may be a registered routine and the slots are free for reuse from then on.
  pstr_copy(options, stack_value(M.depth - 1), PSTR_MAX);
  pstr_copy(pattern, stack_value(M.depth - 2), PSTR_MAX);
  M.depth -= 2;
  StrPos at = 0, len = 0;
  int16_t st = vm_pattern_search(pattern, options, P.source, P.section, &at, &len);
  if (st < 0) return st;
  StrPos end, next;
  // On a match the pending group ends before it and the next section starts after it. In
  // "key=value" the pattern "=" is found at 4: the group gets "key" and the section becomes 5,
  // while relative moves count from 4. Without a match the group takes the rest and nothing is
  // left for later sections.
  if (at > 0) {
    end = at;
    next = at + len;
  } else {
    end = 256;
    next = 256;
  }
  P.pos = end;
  if (P.open) st = parse_assign(end);
  P.section = next;
  return st;
}

// ---- Built-ins and properties ----

void dispatch_builtin(OpcodeNo op, const uint8_t* code, uint32_t code_end, uint32_t* ip_io);

int16_t property_op(bool set, uint8_t code) {
  if (code >= VM_PROPERTY_COUNT) return kIllegalOpcode;
  if (set) {
    if (M.depth < 1) return kIllegalOpcode;
    if (!g_prop_set[code]) {
      message_set_argument(std::string_view(kPropertyNames[code]));
      return kProcNotFound;
    }
    PBuf v;
    // Copied and popped before the setter runs, so the setter sees a settled stack and its value
    // does not lie in a slot that may be reused.
    pstr_copy(v, stack_value(M.depth - 1), PSTR_MAX);
    --M.depth;
    return g_prop_set[code](code, v);
  }
  if (!g_prop_get[code]) {
    message_set_argument(std::string_view(kPropertyNames[code]));
    return kProcNotFound;
  }
  PBuf v;
  int16_t st = g_prop_get[code](code, v);
  // A value is pushed even when the getter fails, because the expression around it expects one.
  // The getter's error takes precedence over that of the push.
  int16_t pst = push_value(v);
  return st < 0 ? st : pst;
}

// Touches no stack slot: out must be a buffer apart from a and b, which may point straight into
// the heap. For the reversed operators a is still the left stack operand and the swap happens in
// here.
int16_t binary_op(uint8_t op, const PStr* a, const PStr* b, PStr* out) {
  int64_t x, y;
  switch (static_cast<Op>(op)) {
    case Op::CONCAT:
    case Op::CONCAT_REV: {
      if (op == op_byte(Op::CONCAT_REV)) std::swap(a, b);
      unsigned la = a[0], lb = b[0];
      // Strings end at 255 characters, and what does not fit is cut from the right: 200 and 100
      // characters keep only 55 of the second.
      if (la + lb > 255) lb = 255 - la;
      std::memmove(out + 1, a + 1, la);
      std::memmove(out + 1 + la, b + 1, lb);
      out[0] = uint8_t(la + lb);
      return 0;
    }
    case Op::ADD:
      if (small_int(a, &x) && small_int(b, &y)) return format_int(x + y, out), 0;
      return dec_add(a, b, out);
    case Op::SUB:
      if (small_int(a, &x) && small_int(b, &y)) return format_int(x - y, out), 0;
      return dec_sub(a, b, out);
    case Op::SUB_REV:
      if (small_int(a, &x) && small_int(b, &y)) return format_int(y - x, out), 0;
      return dec_sub(b, a, out);
    case Op::DIV: return dec_div(a, b, out);
    case Op::MUL:
      if (small_int(a, &x) && small_int(b, &y)) return format_int(x * y, out), 0;
      return dec_mul(a, b, out);
    case Op::DIV_REV: return dec_div(b, a, out);
    case Op::IDIV:
    case Op::IDIV_REV:
    case Op::REM:
    case Op::REM_REV:
      if (op == op_byte(Op::IDIV_REV) || op == op_byte(Op::REM_REV)) std::swap(a, b);
      if (small_int(a, &x) && small_int(b, &y) && y != 0) {
        // Truncating division; the remainder has the quotient's sign.
        int64_t q = x / y;
        // Worked out on magnitudes because C++ would give the remainder the sign of x. For 7 and
        // -2 the quotient is -3 and the result here is -1, where x % y would be 1.
        int64_t r = (x < 0 ? -x : x) % (y < 0 ? -y : y);
        if ((x < 0) != (y < 0)) r = -r;
        // Relies on the opcode order: both whole divisions are numbered below both remainders.
        return format_int(op <= op_byte(Op::IDIV_REV) ? q : r, out), 0;
      }
      return op <= op_byte(Op::IDIV_REV) ? dec_idiv(a, b, out) : dec_rem(a, b, out);
    case Op::POW: return dec_pow(a, b, out);
    case Op::POW_REV: return dec_pow(b, a, out);
    case Op::OR:
      pstr_copy(out, (value_is_true(a) || value_is_true(b)) ? kOne : kZero, PSTR_MAX);
      return 0;
    case Op::AND:
      pstr_copy(out, (value_is_true(a) && value_is_true(b)) ? kOne : kZero, PSTR_MAX);
      return 0;
    case Op::BIT_AND: return dec_and(a, b, out);
    case Op::BIT_OR: return dec_or(a, b, out);
    default: break;
  }
  bool holds = false;
  // The numeric comparisons must stay a contiguous run of opcode numbers from EQ to GE. Strings
  // that are not short whole numbers go to value_relation.
  if (op >= op_byte(Op::EQ) && op <= op_byte(Op::GE) && small_int(a, &x) && small_int(b, &y)) {
    switch (static_cast<Op>(op)) {
      case Op::EQ: holds = x == y; break;
      case Op::NE: holds = x != y; break;
      case Op::LT: holds = x < y; break;
      case Op::GT: holds = x > y; break;
      case Op::LE: holds = x <= y; break;
      default: holds = x >= y; break;
    }
  } else {
    static const ValueRel rel[] = {ValueRel::Eq,      ValueRel::Ne,      ValueRel::Lt,      ValueRel::Gt,
                                   ValueRel::Le,      ValueRel::Ge,      ValueRel::ExactEq, ValueRel::ExactNe,
                                   ValueRel::ExactGt, ValueRel::ExactLt, ValueRel::ExactGe, ValueRel::ExactLe};
    // The index is the opcode number less 27, so the table must follow the order of the opcodes.
    // The exact relations are listed greater before less, unlike the numeric ones; changing one
    // list alone would swap results without any error.
    int16_t st = value_relation(rel[op - 27], a, b, &holds);
    if (st < 0) return st;
  }
  out[0] = 1;
  out[1] = holds ? '1' : '0';
  return 0;
}

// ---- Reporter hooks ----

class VmReporterHooks : public ReporterInterp {
 public:
  bool macro_running() override { return M.run_depth > 0 && M.level > 0; }
  int16_t context_break_word() override { return vm_context_break_word(); }
  void record_error_position() override {
    if (M.level == 0) return;
    PBuf name;
    if (M.host) M.host->module_name(M.r.module, name, VM_ERROR_MODULE_MAX);
    pstr_copy(M.error_module, name, VM_ERROR_MODULE_MAX);
    // M.insn is the start of the current instruction as last published by SYNC, which is why the
    // loop syncs before it raises or calls out.
    M.error_offset = M.insn;
    M.have_error_pos = true;
  }
  void unwind_context() override { vm_unwind_context(); }
  void shrink_macro_memory() override {
    varmem_shrink_stack(M.depth);
    size_t keep = size_t(M.level) + 1;
    // Rounded up to whole steps of 100: at level 120 the entries 0 to 120 are needed and 200 are
    // kept, so calls made soon after do not have to grow the table again.
    keep = ((keep + kCallStackStep - 1) / kCallStackStep) * kCallStackStep;
    if (M.frames.size() > keep) {
      M.frames.resize(keep);
      M.frames.shrink_to_fit();
    }
  }
  bool context_shows_at_once() override {
    return M.contexts.size() <= 1 || M.contexts.back().owner > 0;
  }
  void end_suspended_context() override {
    // The bottom context is never removed here; the machine needs one to unwind to.
    if (M.contexts.size() > 1 && M.contexts.back().owner == -1 && M.contexts.back().break_word == 0)
      M.contexts.pop_back();
  }
  void store_rc(MsgCode code) override {
    // An error can be reported before the variable memory exists, and then there is no RC to store
    // into.
    if (!g_varmem.table.empty()) varmem_store_int(SLOT_RC, code);
  }
};

VmReporterHooks g_reporter_hooks;

// ---- The dispatch loop ----

void run_loop(CallLevel floor) {
  // Each pass loads the current frame into locals and runs until something may have changed the
  // frame, the module's bytes or the step count. Such handlers must leave through next_frame; NEXT
  // would go on with old pointers.
  for (;;) {
    if (!(M.level > floor && M.level > context_base())) return;
    // The view is empty after an unwind or after the module moved. If fetching it fails, the raise
    // may have changed the level, so the loop condition is tested again first.
    if (!M.mv.rec) {
      if (!refresh_view()) continue;
      if (!M.mv.rec) return;
    }
    const uint8_t* code = M.mv.rec;
    uint32_t code_end = M.mv.code_end;
    uint32_t ip = M.r.ip;
    int16_t err = 0;
    uint32_t polls = 0;
    uint8_t op = 0;
    uint32_t insn = ip;
    // Steps left before the limit; without a limit a count that never runs
    // out, so that each instruction pays one decrement.
    const bool unlimited = M.steps_left == 0;
    uint64_t steps = unlimited ? UINT64_MAX : M.steps_left;
    int64_t x = 0, y = 0;  // operands of the whole-number fast path
    uint32_t pa = 0;       // its left operand's physical slot

// Publishes the locals. It has to come before anything that raises, calls the host or enters a
// frame: error positions read M.insn, and enter saves M.r, whose ip is then the return address.
#define SYNC() (M.r.ip = ip, M.insn = insn, M.steps_left = unlimited ? 0 : steps)
#define NEED(n)                  \
  do {                           \
    if (ip + (n) > code_end) {   \
      err = kIllegalOpcode;      \
      goto fail;                 \
    }                            \
  } while (0)
#define FAIL(code_)   \
  do {                \
    err = (code_);    \
    goto fail;        \
  } while (0)
#define JUMP_TO(t_)                                      \
  do {                                                   \
    uint32_t t__ = (t_);                                 \
    if (t__ < kHeaderSize || t__ >= code_end) FAIL(kIllegalOpcode); \
    ip = t__;                                            \
  } while (0)

#if defined(__GNUC__) && !defined(TORVE_VM_SWITCH)
    // Threaded dispatch: every handler ends with its own fetch and indirect
    // jump, which the branch predictor tells apart.
    static const void* const kLabels[] = {
#define VM_HANDLER_LABEL(h) &&L_##h,
        VM_HANDLERS(VM_HANDLER_LABEL)
#undef VM_HANDLER_LABEL
    };
    // Built once, on the first entry, from the label addresses above.
    static const VmDispatch kDispatch = make_dispatch(kLabels);
#define OP_LABEL(l) l:
#define NEXT                                                   \
  do {                                                         \
    insn = ip;                                                 \
    if (__builtin_expect(ip >= code_end, 0)) FAIL(kIllegalOpcode); \
    if (__builtin_expect(--steps == 0, 0)) goto step_limit;    \
    op = code[ip++];                                           \
    goto *kDispatch.at[op];                                       \
  } while (0)
#else
#define OP_LABEL(l)
#define NEXT break
#endif
    // In the threaded build only the first instruction after a reload comes through this switch,
    // and NEXT then jumps from handler to handler. In the switch build NEXT is a break that leads
    // to the continue below.
    for (;;) {
      insn = ip;
      if (ip >= code_end) FAIL(kIllegalOpcode);
      if (__builtin_expect(--steps == 0, 0)) goto step_limit;
      op = code[ip++];
      switch (static_cast<Op>(op)) {
        case Op::CALL_INDEX: {  // call-index
        OP_LABEL(L_call_index)
          NEED(1);
          uint8_t count = code[ip++];
          // The count includes the procedure index, which lies on top of the arguments: a count of
          // 3 means two arguments.
          if (count < 1 || M.depth < count) FAIL(kIllegalOpcode);
          int16_t n = 0;
          if (dec_read_int16(stack_value(M.depth - 1), &n) < 0) FAIL(kNumberArg);
          --M.depth;
          SYNC();
          ModuleId target = 0;
          CodeOffset prologue = 0;
          int16_t st = M.host ? M.host->resolve_name(uint16_t(n), &target, &prologue) : kInvalidArgument;
          if (st < 0) FAIL(st);
          st = enter(target, prologue, uint16_t(count - 1), false);
          if (st < 0) FAIL(st);
          check_break_after_call();
          goto next_frame;
        }
        case Op::RETURN_RC:
        OP_LABEL(L_ret)
        case Op::RETURN_VALUE:
        case Op::RETURN: {
          SYNC();
          int16_t st = do_return(op);
          if (st < 0) FAIL(st);
          goto next_frame;
        }
        case Op::CALL: {  // call a procedure through the variable table
        OP_LABEL(L_call)
          NEED(3);
          uint8_t count = code[ip];
          uint16_t v = rd16(code + ip + 1);
          ip += 3;
          SYNC();
          if (v == 0 || v > M.mv.nvars) FAIL(kIllegalOpcode);
          const uint8_t* e = code + M.mv.pool_end + uint32_t(v) * 8;
          // The low ten bits of the entry's second word are the kind. For three kinds a nonzero
          // last word is the prologue's offset in this same module; for the rest the host finds
          // both module and offset.
          uint16_t kind = rd16(e + 2) & 0x03FF;
          uint16_t word3 = rd16(e + 6);
          ModuleId target = M.r.module;
          CodeOffset prologue = word3;
          int16_t st = 0;
          if (!((kind == 1 || kind == 16 || kind == 64) && word3 != 0)) {
            st = M.host ? M.host->resolve_entry(M.r.module, v, &target, &prologue) : kProcNotFound;
            if (st == kProcNotFound && !M.host) message_set_argument(std::string_view("?"));
          }
          if (st < 0) FAIL(st);
          st = enter(target, prologue, count, false);
          if (st < 0) FAIL(st);
          check_break_after_call();
          goto next_frame;
        }
        case Op::PUSH_REF: {  // push a reference
        OP_LABEL(L_ref)
          NEED(2);
          uint16_t v = rd16(code + ip);
          ip += 2;
          // operand_slot has followed a reference already, so no reference to a reference arises.
          // Reading a value follows a single one and would give the empty string for a chain.
          Slot s = operand_slot(v);
          if (!s) FAIL(kIllegalOpcode);
          if (M.depth >= g_varmem.s_cap && varmem_stack_reserve(M.depth + 1) < 0) FAIL(kStackOverflow);
          varmem_stack_set_ref(M.depth, s);
          ++M.depth;
          NEXT;
        }
        case Op::PUSH_VAR: {  // push a variable's value
        OP_LABEL(L_push)
          NEED(2);
          uint16_t v = rd16(code + ip);
          ip += 2;
          uint32_t p = operand_phys(v);
          if (!p) FAIL(kIllegalOpcode);
          const PStr* val = vm_phys_value(p);
          // Up to two further instructions may be run along with this push, so the limit must be
          // at least that far off and both stack slots must exist already. A shortcut may then
          // never skip an error or a step stop that the plain sequence would have met.
          if (steps > 2 && ip < code_end && M.depth + 1 < g_varmem.s_cap) {
            // The value is read where it is when the next instructions take
            // it at once, provided its push could only have succeeded (the
            // slot's record holds it): its length, or a whole-number
            // operator with a number constant.
            uint32_t w0 = g_varmem.table[vm_stack_phys(M.depth)];
            if (w0 != 0 && !(w0 & VM_WORD_TAGS) && g_varmem.heap[w0 - 1] >= val[0]) {
              uint8_t nx = code[ip];
              if (nx == op_byte(Op::LENGTH) && g_builtins[op_byte(Op::LENGTH)] == lang_length) {
                // Moving insn and taking a step keeps the error position and the step count the
                // same as if the second instruction had been fetched on its own.
                insn = ip;
                --steps;
                ++ip;
                pa = vm_stack_phys(M.depth);
                ++M.depth;
                int16_t st = store_int(pa, val[0], true);
                if (st < 0) FAIL(st);
                NEXT;
              }
              // The left operand is on the stack and this variable is the right one. A zero
              // divisor is left to the ordinary push and the general operator, which reports the
              // error.
              if (int_operator(nx) && M.depth >= 1) {
                // The right operand of an operator that follows at once.
                pa = vm_stack_phys(M.depth - 1);
                if (small_int(vm_phys_value(pa), &x) && small_int(val, &y) &&
                    !(divides_by_right(nx) && y == 0) && !(divides_by_left(nx) && x == 0)) {
                  insn = ip;
                  --steps;
                  op = nx;
                  ++ip;
                  ++M.depth;  // the value's place; its slot is not read
                  goto int_result;
                }
              }
              // Push variable, push constant, operator: the constant's instruction takes three
              // bytes, so the operator is at ip + 3. The range tests on the constant come before
              // its length and digits are read.
              if (nx == op_byte(Op::PUSH_STR) && ip + 4 <= code_end) {
                uint8_t o2 = code[ip + 3];
                uint32_t at = code_end + rd16(code + ip + 1);
                uint32_t w1 = g_varmem.table[vm_stack_phys(M.depth + 1)];
                if (int_operator(o2) &&
                    at < M.mv.pool_end && at + 1 + code[at] <= M.mv.pool_end && w1 != 0 &&
                    !(w1 & VM_WORD_TAGS) && g_varmem.heap[w1 - 1] >= code[at] && small_int(val, &x) &&
                    small_int(code + at, &y) && !(divides_by_right(o2) && y == 0) &&
                    !(divides_by_left(o2) && x == 0)) {
                  insn = ip + 3;
                  steps -= 2;
                  op = o2;
                  ip += 4;
                  pa = vm_stack_phys(M.depth);
                  // int_result expects both operands to be counted and takes one off. From depth 6
                  // it becomes 8 here and 7 afterwards, with the result in slot 6, just as the
                  // separate pushes would leave it.
                  M.depth += 2;  // the value's and the constant's places; neither slot is read
                  goto int_result;
                }
              }
            }
          }
          int16_t st = push_value(val);
          if (st < 0) FAIL(st);
          NEXT;
        }
        case Op::PUSH_STR: {  // push a string constant
        OP_LABEL(L_str)
          NEED(2);
          uint32_t at = code_end + rd16(code + ip);
          ip += 2;
          // Constants are length-prefixed strings between code_end and pool_end, addressed from
          // code_end. The first test must pass before code[at] may be read as a length.
          if (at >= M.mv.pool_end || at + 1 + code[at] > M.mv.pool_end) FAIL(kIllegalOpcode);
          if (steps > 1 && ip < code_end && M.depth >= 1 && M.depth < g_varmem.s_cap) {
            // A number constant taken at once by an arithmetic or comparison
            // operator is used where it stands, when the push could only
            // have succeeded (the slot's record holds it).
            uint8_t nx = code[ip];
            if (nx == op_byte(Op::CONCAT)) {
              // Appended at once: straight into the left operand's record
              // when it has room.
              uint32_t w0 = g_varmem.table[vm_stack_phys(M.depth)];
              uint32_t wa = g_varmem.table[vm_stack_phys(M.depth - 1)];
              // Needs a left operand that owns its record. Appending to a reference would change
              // the variable it refers to, so that case takes the ordinary push and the CONCAT
              // handler.
              if (w0 != 0 && !(w0 & VM_WORD_TAGS) && g_varmem.heap[w0 - 1] >= code[at] && wa != 0 &&
                  !(wa & VM_WORD_TAGS)) {
                uint8_t* a = g_varmem.heap.data() + wa;
                unsigned la = a[0], lb = code[at];
                if (la + lb > 255) lb = 255 - la;
                if (unsigned(a[-1]) >= la + lb) {
                  insn = ip;
                  --steps;
                  ++ip;
                  copy_bytes(a + 1 + la, code + at + 1, lb);
                  a[0] = uint8_t(la + lb);
                  // The constant was never pushed and the operator would have taken it off again,
                  // so M.depth does not change.
                  NEXT;
                }
              }
            } else if (int_operator(nx)) {
              uint32_t w = g_varmem.table[vm_stack_phys(M.depth)];
              if (w != 0 && !(w & VM_WORD_TAGS) && g_varmem.heap[w - 1] >= code[at]) {
                pa = vm_stack_phys(M.depth - 1);
                if (small_int(vm_phys_value(pa), &x) && small_int(code + at, &y) &&
                    !(divides_by_right(nx) && y == 0) && !(divides_by_left(nx) && x == 0)) {
                  insn = ip;
                  --steps;  // the operator's own step
                  op = nx;
                  ++ip;
                  ++M.depth;  // the constant's place; its slot is not read
                  goto int_result;
                }
              }
            }
          }
          int16_t st = push_value(code + at);

          if (st < 0) FAIL(st);
          NEXT;
        }
        case Op::JUMP: {  // jump
        OP_LABEL(L_jump)
          NEED(2);
          uint16_t t = rd16(code + ip);
          // The jump is made before the break checks, so SYNC publishes the target and the macro
          // goes on there if the break is ignored.
          JUMP_TO(t);
          if (++polls >= kBreakPollEvery) {
            polls = 0;
            if (M.host) {
              SYNC();
              M.host->poll_break();
            }
          }
          if (dos_break_flag()) {
            SYNC();
            uint32_t u = M.unwinds;
            vm_raise(kBreak);
            // Reporting a break need not unwind. Only a changed unwind count means that this frame
            // is gone; otherwise the macro carries on.
            if (M.unwinds != u) goto next_frame;
          }
          NEXT;
        }
        case Op::JUMP_TRUE:
        OP_LABEL(L_cond)
        case Op::JUMP_FALSE: {  // conditional jumps
          NEED(2);
          if (M.depth < 1) FAIL(kIllegalOpcode);
          uint16_t t = rd16(code + ip);
          ip += 2;
          // The truth value is taken before the pop, while the slot still belongs to the operand.
          bool truth = value_is_true(stack_value(M.depth - 1));
          --M.depth;
          if (truth == (op == op_byte(Op::JUMP_TRUE))) JUMP_TO(t);
          NEXT;
        }
        case Op::CONCAT: {  // a || b, appended in a's own record when it fits
        OP_LABEL(L_concat)
          if (M.depth < 2) FAIL(kIllegalOpcode);
          uint32_t pa = vm_stack_phys(M.depth - 2);
          uint32_t w = g_varmem.table[pa];
          const PStr* b = stack_value(M.depth - 1);
          // An operand that is a reference or has no record yet must not be appended to in place.
          // The code below builds the joined text apart and stores it as a plain string in the
          // operand's slot.
          if (w != 0 && !(w & VM_WORD_TAGS)) {
            uint8_t* a = g_varmem.heap.data() + w;
            unsigned la = a[0], lb = b[0];
            if (la + lb > 255) lb = 255 - la;
            if (unsigned(a[-1]) >= la + lb) {
              copy_bytes(a + 1 + la, b + 1, lb);
              a[0] = uint8_t(la + lb);
              --M.depth;
              NEXT;
            }
          }
          PStr out[256];
          int16_t st = binary_op(op, stack_value(M.depth - 2), b, out);
          if (st == 0) st = vm_phys_store_plain(pa, out);
          if (st < 0) FAIL(st);
          --M.depth;
          NEXT;
        }
        case Op::ADD: case Op::SUB: case Op::SUB_REV: case Op::MUL: case Op::IDIV: case Op::IDIV_REV: case Op::REM: case Op::REM_REV:
        case Op::EQ: case Op::NE: case Op::LT: case Op::GT: case Op::LE: case Op::GE:
        OP_LABEL(L_addsub) {
          // Whole-number operands of up to nine digits: computed exactly in
          // 64 bits and written straight into the left operand's slot.
          if (M.depth < 2) FAIL(kIllegalOpcode);
          pa = vm_stack_phys(M.depth - 2);
          // Anything but two short whole numbers goes to decimal arithmetic or the general
          // comparison, with both operands still on the stack.
          if (!small_int(vm_phys_value(pa), &x) || !small_int(stack_value(M.depth - 1), &y)) goto general_binop;
          if ((op == op_byte(Op::IDIV) || op == op_byte(Op::REM)) && y == 0) goto general_binop;
          if ((op == op_byte(Op::IDIV_REV) || op == op_byte(Op::REM_REV)) && x == 0) goto general_binop;
        }
        // Reached by falling through from the operator handler or by a jump from the combined
        // pushes. In both cases pa is the slot at M.depth - 2 and M.depth counts both operands,
        // though the slots themselves may not have been written.
        int_result: {
          // x op y with the left operand in physical slot pa and the right
          // one on top; division by zero is ruled out.
          int64_t r = 0;
          bool holds = false;
          switch (static_cast<Op>(op)) {
            case Op::ADD: r = x + y; break;
            case Op::SUB: r = x - y; break;
            case Op::SUB_REV: r = y - x; break;
            case Op::MUL: r = x * y; break;
            case Op::EQ: holds = x == y; break;
            case Op::NE: holds = x != y; break;
            case Op::LT: holds = x < y; break;
            case Op::GT: holds = x > y; break;
            case Op::LE: holds = x <= y; break;
            case Op::GE: holds = x >= y; break;
            default: {
              if (op == op_byte(Op::IDIV_REV) || op == op_byte(Op::REM_REV)) std::swap(x, y);
              if (op <= op_byte(Op::IDIV_REV)) {
                r = x / y;  // truncating
              } else {
                // What is left of |x|, with the quotient's sign.
                r = (x < 0 ? -x : x) % (y < 0 ? -y : y);
                if ((x < 0) != (y < 0)) r = -r;
              }
              break;
            }
          }
          // Relies on the comparisons being numbered above the arithmetic operators.
          if (op >= op_byte(Op::EQ)) {
            int16_t st = vm_phys_store_plain(pa, holds ? kOne : kZero);
            if (st < 0) FAIL(st);
            --M.depth;
            // A comparison tested at once by a conditional jump.
            if (steps > 1 && ip + 3 <= code_end && (code[ip] == op_byte(Op::JUMP_TRUE) || code[ip] == op_byte(Op::JUMP_FALSE))) {
              insn = ip;
              --steps;
              uint8_t jop = code[ip];
              uint16_t t = rd16(code + ip + 1);
              ip += 3;
              --M.depth;
              if (holds == (jop == op_byte(Op::JUMP_TRUE))) JUMP_TO(t);
            }
            NEXT;
          }
          if (steps > 1 && ip + 3 <= code_end && code[ip] == op_byte(Op::ASSIGN)) {
            // A result assigned at once goes straight into the variable
            // when its stack slot would have held it in place.
            uint32_t w = g_varmem.table[pa];
            // The capacity test stands in for the store to the stack slot that is left out: as
            // that store could not have failed, skipping it hides no error.
            if (w != 0 && !(w & VM_WORD_TAGS) && g_varmem.heap[w - 1] >= int_text_len(r)) {
              insn = ip;
              --steps;
              uint32_t p = operand_phys(rd16(code + ip + 1));
              ip += 3;
              // Popped in two parts to match the plain sequence: the operator leaves its result
              // counted, and a bad variable operand then fails with that value still on the stack.
              --M.depth;
              if (!p) FAIL(kIllegalOpcode);
              --M.depth;
              int16_t st = store_int(p, r, false);
              if (st < 0) FAIL(st);
              NEXT;
            }
          }
          int16_t st = store_int(pa, r, true);
          if (st < 0) FAIL(st);
          --M.depth;
          NEXT;
        }
        case Op::CONCAT_REV: case Op::DIV: case Op::DIV_REV: case Op::POW: case Op::POW_REV: case Op::OR: case Op::AND:
        case Op::STR_EQ: case Op::STR_NE:
        case Op::STR_GT: case Op::STR_LT: case Op::STR_GE: case Op::STR_LE: case Op::BIT_AND: case Op::BIT_OR: {
        OP_LABEL(L_binop)
        general_binop:
          if (M.depth < 2) FAIL(kIllegalOpcode);
          // The operands point into the heap, so the result is built apart and stored only when
          // the operator has succeeded. On an error both operands stay on the stack until the
          // unwind.
          PStr out[256];
          int16_t st = binary_op(op, stack_value(M.depth - 2), stack_value(M.depth - 1), out);
          if (st < 0) FAIL(st);
          st = vm_phys_store_plain(vm_stack_phys(M.depth - 2), out);
          if (st < 0) FAIL(st);
          --M.depth;
          NEXT;
        }
        case Op::NOT:
        OP_LABEL(L_unary)
        case Op::NEG:
        case Op::BIT_NOT: {  // not, negate, bitwise not
          if (M.depth < 1) FAIL(kIllegalOpcode);
          PStr out[256];
          const PStr* a = stack_value(M.depth - 1);
          int16_t st = 0;
          if (op == op_byte(Op::NOT))
            pstr_copy(out, value_is_true(a) ? kZero : kOne, PSTR_MAX);
          else if (op == op_byte(Op::NEG))
            st = dec_neg(a, out);
          else
            st = dec_not(a, out);
          if (st < 0) FAIL(st);
          st = vm_phys_store_plain(vm_stack_phys(M.depth - 1), out);
          if (st < 0) FAIL(st);
          NEXT;
        }
        case Op::ASSIGN: {  // assign
        OP_LABEL(L_assign)
          NEED(2);
          uint16_t v = rd16(code + ip);
          ip += 2;
          if (M.depth < 1) FAIL(kIllegalOpcode);
          uint32_t p = operand_phys(v);
          if (!p) FAIL(kIllegalOpcode);
          const PStr* val = stack_value(M.depth - 1);
          // operand_phys has followed any reference, so the usual case is a copy into the
          // variable's own record; an empty variable or one whose record is too small takes the
          // general store.
          int16_t st = vm_store_in_place(p, val) == 0 ? 0 : vm_phys_store(p, val);
          --M.depth;
          if (st < 0) FAIL(st);
          NEXT;
        }
        case Op::EXECUTE_LINE: {  // execute a command line
        OP_LABEL(L_exec)
          if (M.depth < 1) FAIL(kIllegalOpcode);
          PBuf line;
          // The line is copied out because the command may run macros that reuse this stack slot.
          pstr_copy(line, stack_value(M.depth - 1), PSTR_MAX);
          --M.depth;
          SYNC();
          int16_t q = M.quiet;
          // QUIET_SHELL holds for one command line: the value is taken and cleared before the line
          // runs, so commands nested inside it do not inherit it.
          M.quiet = 0;
          uint32_t u = M.unwinds;
          int16_t rc;
          if (M.host) {
            CallLevel saved_floor = M.callout_level;
            // A vm_run made while the command executes stops at this level, so this macro does not
            // run on inside the nested run. The old value is put back for call-outs further out.
            M.callout_level = M.level;
            M.rc_kept = false;
            rc = M.host->execute_command_line(line, q);
            M.callout_level = saved_floor;
          } else {
            PBuf word;
            pstr_word(1, line, word, PSTR_MAX);
            message_set_argument(word);
            rc = report_error(kCommandNotFound);
          }
          // RC gets the command's status unless the frame was unwound or the command called
          // vm_keep_rc to keep the value it had set itself.
          if (M.unwinds == u && !M.rc_kept) vm_set_rc(rc);
          M.rc_kept = false;
          goto next_frame;
        }
        case Op::QUIET_SHELL:
        OP_LABEL(L_quiet)
          M.quiet = 8;
          NEXT;
        case Op::STOP: {  // stop
        OP_LABEL(L_stop)
          SYNC();
          uint32_t u = M.unwinds;
          report_error(0);
          // Reporting may already have unwound through the hook. The counter shows it, so the
          // context is not unwound twice.
          if (M.unwinds == u) vm_unwind_context();
          goto next_frame;
        }
        case Op::PARSE_COLUMN: {
        OP_LABEL(L_pcol)
          NEED(1);
          uint8_t col = code[ip++];
          int16_t st = parse_move(col == 0 ? 1 : col);
          if (st < 0) FAIL(st);
          NEXT;
        }
        case Op::PARSE_PATTERN: {
        OP_LABEL(L_ppat)
          SYNC();
          int16_t st = parse_pattern();
          if (st < 0) FAIL(st);
          NEXT;
        }
        case Op::PARSE_RELATIVE: {
        OP_LABEL(L_prel)
          NEED(2);
          int16_t off = int16_t(rd16(code + ip));
          ip += 2;
          int16_t st = parse_move(M.parse.pos + off);
          if (st < 0) FAIL(st);
          NEXT;
        }
        case Op::PARSE_START: {
        OP_LABEL(L_pstart)
          if (M.depth < 1) FAIL(kIllegalOpcode);
          // The source is copied, so a target that is the very variable being parsed can be
          // overwritten without spoiling the words after it.
          pstr_copy(M.parse.source, stack_value(M.depth - 1), PSTR_MAX);
          --M.depth;
          M.parse.pos = 1;
          M.parse.section = 1;
          M.parse.open = false;
          M.parse.ntargets = 0;
          NEXT;
        }
        case Op::PARSE_TARGETS: {
        OP_LABEL(L_ptarg)
          if (M.parse.open) {
            M.parse.pos = 256;
            int16_t st = parse_assign(256);
            M.parse.section = 256;
            if (st < 0) FAIL(st);
            NEXT;
          }
          NEED(1);
          uint8_t count = code[ip++];
          NEED(2u * count);
          for (unsigned i = 0; i < count; ++i) {
            Slot s = operand_slot(rd16(code + ip + 2 * i));
            if (!s) FAIL(kIllegalOpcode);
            // Targets are settled to slots now and stored into later, when the next pattern or the
            // closing instruction shows where the section ends.
            M.parse.targets[i] = s;
          }
          ip += 2u * count;
          M.parse.ntargets = count;
          M.parse.open = true;
          NEXT;
        }
        case Op::CALL_DISCARD:  // discard
        OP_LABEL(L_discard)
          if (M.depth < 1) FAIL(kIllegalOpcode);
          --M.depth;
          NEXT;
        case Op::FOR_START: {
        OP_LABEL(L_for_start)
          NEED(6);
          uint16_t v = rd16(code + ip), test = rd16(code + ip + 2), exit = rd16(code + ip + 4);
          ip += 6;
          int16_t st = do_for_start(v, test, exit);
          if (st < 0) FAIL(st);
          NEXT;
        }
        case Op::FOR_STEP: {
        OP_LABEL(L_for_step)
          uint32_t target = 0;
          int16_t st = do_for_step(&target);
          if (st < 0) FAIL(st);
          if (st == 1) JUMP_TO(target);
          NEXT;
        }
        case Op::FOR_END: {
        OP_LABEL(L_for_end)
          int16_t st = do_for_end();
          if (st < 0) FAIL(st);
          NEXT;
        }
        case Op::ARG: {  // arg
        OP_LABEL(L_arg)
          NEED(1);
          uint8_t count = code[ip++];
          if (count > 1) FAIL(kParamCount);
          int16_t st;
          if (count == 0) {
            PStr out[256];
            format_int(M.r.argc, out);
            st = push_value(out);
          } else {
            if (M.depth < 1) FAIL(kIllegalOpcode);
            int16_t n = 0;
            if (dec_read_int16(stack_value(M.depth - 1), &n) < 0) FAIL(kNumberArg);
            --M.depth;
            const PStr* v = g_empty_pstr;
            // Numbers outside 1 to argc are no error and give the empty string.
            if (n >= 1 && n <= M.r.argc) v = stack_value(M.r.arg_base + uint32_t(n - 1));
            st = push_value(v);
          }
          if (st < 0) FAIL(st);
          NEXT;
        }
        case Op::LENGTH:
        OP_LABEL(L_length) {
          // length is common in loops: answered here unless replaced.
          if (g_builtins[op_byte(Op::LENGTH)] != lang_length || M.depth < 1) goto builtin_call;
          uint32_t pa = vm_stack_phys(M.depth - 1);
          int16_t st = store_int(pa, vm_phys_value(pa)[0], true);
          if (st < 0) FAIL(st);
          NEXT;
        }
        case Op::SET_PROPERTY:
        OP_LABEL(L_prop)
        case Op::GET_PROPERTY: {
          NEED(1);
          uint8_t pc = code[ip++];
          SYNC();
          uint32_t u = M.unwinds;
          CallLevel saved_floor = M.callout_level;
          M.callout_level = M.level;
          int16_t st = property_op(op == op_byte(Op::SET_PROPERTY), pc);
          M.callout_level = saved_floor;
          if (M.unwinds != u) goto next_frame;
          if (st < 0) {
            // An unknown property or a malformed instruction unwinds the macro. Other errors from
            // the getter or setter are only reported, and the macro goes on unless reporting
            // unwinds it.
            if (st == kIllegalOpcode || st == kProcNotFound) FAIL(st);
            report_error(st);
          }
          goto next_frame;
        }
        case Op::ESCAPE: {
        OP_LABEL(L_escape)
          NEED(1);
          uint8_t n = code[ip++];
          if (n > kOpcodeCount - 1 - 256) FAIL(kIllegalOpcode);
          uint32_t at = ip;  // ip itself stays a register
          // The byte after the escape counts from 256, so 3 stands for opcode 259. The check above
          // keeps the sum inside the opcode list.
          dispatch_builtin(OpcodeNo(256 + n), code, code_end, &at);
          goto next_frame;
        }
        default:
        OP_LABEL(L_builtin)
        builtin_call: {
          SYNC();
          uint32_t at = ip;  // ip itself stays a register
          dispatch_builtin(op, code, code_end, &at);
          goto next_frame;
        }
      }
      continue;
    fail:
      SYNC();
      vm_raise(err);
      goto next_frame;
    step_limit:
      // Out of steps: stays at the limit until the next run resets it.
      steps = 1;
      // M.steps_left = 0 means "no limit", so a spent count is held at 1: the next decrement
      // reaches zero and comes back here.
      SYNC();
      vm_raise(kBreak);
      // vm_raise does not unwind for kBreak, and a context may ignore breaks. The step limit has
      // to stop the macro regardless, so it unwinds itself.
      vm_unwind_context();
      goto next_frame;
    }
  next_frame:
    // Writes the local count back over whatever a nested run has left in M.steps_left, so the
    // outer run continues its own budget.
    M.steps_left = unlimited ? 0 : steps;
#undef SYNC
#undef NEED
#undef FAIL
#undef JUMP_TO
#undef NEXT
#undef OP_LABEL
  }
}

// Decodes and calls one built-in; *ip_io points after the opcode. Always
// leaves M.r.ip synchronised (the caller reloads its locals).
void dispatch_builtin(OpcodeNo op, const uint8_t* code, uint32_t code_end, uint32_t* ip_io) {
  uint32_t ip = *ip_io;
  const OpcodeInfo& e = kOpcodes[op];
  // Published before the first check, so a malformed call is raised with the machine in step with
  // the code read so far.
  M.r.ip = ip;
  if (e.layout != OperandLayout::BUILTIN) {
    vm_raise(kIllegalOpcode);
    return;
  }
  BuiltinCall call;
  call.opcode = op;
  // Without a count byte the call has exactly min_args arguments.
  unsigned argc = e.min_args;
  if (e.count_byte) {
    if (ip + 1 > code_end) {
      vm_raise(kIllegalOpcode);
      return;
    }
    argc = code[ip++];
  }
  if (argc < e.min_args || argc > e.max_args) {
    M.r.ip = ip;
    vm_raise(kParamCount);
    return;
  }
  unsigned pushed = 0;
  for (unsigned p = 1; p <= argc; ++p) {
    // Output parameters are variable operands in the code; the others were pushed and are numbered
    // in push order. With three arguments and only the second an output, parameters 1 and 3 get
    // stack places 1 and 2, and the first slot is M.depth - 2.
    if (e.out_mask & (1u << (p - 1))) {
      if (ip + 2 > code_end) {
        M.r.ip = ip;
        vm_raise(kIllegalOpcode);
        return;
      }
      Slot s = operand_slot(rd16(code + ip));
      ip += 2;
      if (!s) {
        M.r.ip = ip;
        vm_raise(kIllegalOpcode);
        return;
      }
      VmCallSite::output(call, p, s);
    } else {
      VmCallSite::pushed(call, p, ++pushed);
    }
  }
  M.r.ip = ip;
  *ip_io = ip;
  if (M.depth < pushed) {
    vm_raise(kIllegalOpcode);
    return;
  }
  call.argc = uint8_t(argc);
  VmCallSite::set_first_slot(call, M.depth - pushed);
  BuiltinFn fn = g_builtins[op];
  if (!fn) {
    message_set_argument(std::string_view(e.name));
    vm_raise(kProcNotFound);
    return;
  }
  uint32_t u = M.unwinds;
  // The routine may cause modules to move. A changed epoch afterwards means that the code view
  // must be fetched again.
  uint32_t epoch = M.code_epoch;
  CallLevel saved_floor = M.callout_level;
  M.callout_level = M.level;
  int16_t st = fn(call);
  M.callout_level = saved_floor;
  // After an unwind the stack and registers belong to the restored context, so neither the
  // arguments nor a result may be touched.
  if (M.unwinds != u) return;
  // The arguments stay on the stack during the call, because BuiltinCall::arg reads them there on
  // demand, and come off only now.
  if (M.depth > VmCallSite::first_slot(call)) M.depth = VmCallSite::first_slot(call);
  if (st < 0) {
    report_error(st);
    if (M.unwinds != u) return;
  }
  // A function pushes its result even after a reported error, since the expression that called it
  // needs a value to go on with.
  if (e.kind == BuiltinKind::FUNC) {
    int16_t ps = push_value(call.result);
    if (ps < 0) vm_raise(ps);
  } else if (e.kind == BuiltinKind::CMD && st >= 0 && st != VM_RC_SET) {
    vm_set_rc(st);
  }
  if (M.level > 0 && M.unwinds == u && M.code_epoch != epoch) refresh_view();
  // A loop of built-ins that each take long (an insert into a huge buffer)
  // reaches the jump's poll too rarely: the break is looked for here as
  // well (the host throttles it by time, so this stays cheap).
  if (M.host && M.unwinds == u) M.host->poll_break();
}

// The plain pattern search: I ignore case, W whole words ([A-Za-z0-9_$]
// around the match are not allowed), E exact case; R is taken as plain text.
bool word_char(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

uint8_t fold(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c; }

int16_t plain_search(const PStr* pattern, const PStr* options, const PStr* text, StrPos start, StrPos* pos,
                     StrPos* len) {
  bool nocase = false, words = false;
  for (StrPos i = 1; i <= options[0]; ++i) {
    switch (fold(options[i])) {
      case 'I': nocase = true; break;
      case 'E': nocase = false; break;
      case 'W': words = true; break;
      case 'R': break;
      default: return kInvalidArgument;
    }
  }
  *pos = 0;
  *len = 0;
  StrPos n = pattern[0], L = text[0];
  if (start < 1) start = 1;
  // An empty pattern counts as not found. That also is status 0: callers tell a match by *pos
  // being above 0.
  if (n == 0) return 0;
  for (StrPos a = start; a + n - 1 <= L; ++a) {
    StrPos k = 0;
    while (k < n && (nocase ? fold(text[a + k]) == fold(pattern[1 + k]) : text[a + k] == pattern[1 + k])) ++k;
    if (k != n) continue;
    // A neighbour that is a word character rejects this place only, and the search goes on:
    // whole-word "cat" in "concat cat" fails at 4 and is found at 8.
    if (words && ((a > 1 && word_char(text[a - 1])) || (a + n <= L && word_char(text[a + n])))) continue;
    *pos = a;
    *len = n;
    return 0;
  }
  return 0;
}

}  // namespace

// ---- Public interface ----

void VmHost::exit_editor(int status) { std::exit(status); }

void vm_raise(int16_t code) {
  uint32_t u = M.unwinds;
  report_error(code, true);
  // Reporting can unwind through the hook by itself, so the counter is compared first. Outside a
  // run there is no macro to stop, and a break is left to the reporter's decision.
  if (M.unwinds == u && code != kBreak && M.run_depth > 0) vm_unwind_context();
}

void vm_unwind_context() {
  if (M.contexts.empty()) return;
  const VmContext& c = M.contexts.back();
  // Restores the state saved when the newest context was pushed; the context itself stays. As its
  // level equals its base, run_loop finds nothing left to run and returns.
  M.r = c.regs;
  M.level = c.level;
  M.depth = c.depth;
  if (M.loops.size() > c.loop_depth) M.loops.resize(c.loop_depth);
  M.parse.open = false;
  M.quiet = 0;
  M.mv = VmModView{};
  // Code that called out compares this counter before and after; without the increment it would go
  // on working with a frame that no longer exists.
  ++M.unwinds;
}

int16_t vm_init(uint32_t slots, uint32_t heap_bytes, VmHost* host) {
  int16_t st = varmem_init(slots, heap_bytes);
  if (st < 0) return st;
  M.host = host;
  M.r = VmRegs{};
  M.mv = VmModView{};
  M.depth = 0;
  M.level = 0;
  M.frames.assign(kCallStackStep, VmRegs{});
  M.contexts.clear();
  // The bottom context. vm_context_pop refuses to remove it, so errors have a state to return to.
  M.contexts.push_back(VmContext{});
  M.loops.clear();
  M.loops.reserve(kLoopStep);
  M.parse = VmParse{};
  M.run_depth = 0;
  M.callout_level = 0;
  M.quiet = 0;
  M.have_error_pos = false;
  pstr_set(M.error_module, "", PSTR_MAX);
  M.error_offset = 0;
  set_reporter_interp(&g_reporter_hooks);
  // A fresh machine knows only the language's own built-ins; the other
  // subsystems register theirs after this.
  for (BuiltinFn& f : g_builtins) f = nullptr;
  for (unsigned i = 0; i < VM_PROPERTY_COUNT; ++i) g_prop_get[i] = nullptr, g_prop_set[i] = nullptr;
  lang_register_builtins();
  return 0;
}

void vm_set_host(VmHost* host) { M.host = host; }
VmHost* vm_host() { return M.host; }

int16_t vm_push(const PStr* value) { return push_value(value); }

int16_t vm_push_text(const char* text, size_t len) {
  PBuf b;
  pstr_set(b, std::string_view(text, len), PSTR_MAX);
  return push_value(b);
}

int16_t vm_push_int(int32_t value) {
  PStr out[256];
  format_int(value, out);
  return push_value(out);
}

void vm_pop() {
  if (M.depth > 0) --M.depth;
}

const PStr* vm_peek(uint32_t n) {
  // n counts from the top, 0 being the newest value. The result may point into the heap, so it
  // should be used or copied before the next push or store.
  if (n >= M.depth) return g_empty_pstr;
  return stack_value(M.depth - 1 - n);
}

uint32_t vm_stack_depth() { return M.depth; }

int16_t vm_call_setup(ModuleId m, CodeOffset prologue, uint16_t argc, bool as_command) {
  // Only builds the frame; the arguments must be on the stack already, and vm_run then executes
  // it. During a run a failure unwinds the calling macro, while outside one it is only reported.
  int16_t st = enter(m, prologue, argc, as_command);
  if (st < 0) {
    if (M.run_depth > 0)
      vm_raise(st);
    else
      report_error(st, true);
    return st;
  }
  return 0;
}

void vm_run_to(CallLevel floor) {
  dos_break_clear();
  ++M.run_depth;
  // Each run, nested ones too, starts with the full step budget; run_loop puts the outer count
  // back when a nested run returns.
  M.steps_left = M.step_limit;
  for (;;) {
    run_loop(floor);
    // A true answer means the host has done something that may have left more to run, so the loop
    // is entered again with the same floor.
    if (M.host && M.host->deferred_action()) continue;
    break;
  }
  --M.run_depth;
}

// Inside a built-in (or another call-out of the machine) a run stops at the
// level the call-out was made from, so that the calling macro never runs on
// in a nested run.
void vm_run() { vm_run_to(M.run_depth > 0 ? M.callout_level : 0); }

void vm_set_step_limit(uint64_t steps) { M.step_limit = steps; }

bool vm_running() { return M.run_depth > 0; }
CallLevel vm_call_level() { return M.level; }

int16_t vm_context_push(int32_t owner) {
  if (M.contexts.size() >= VM_MAX_CONTEXTS) return kRecursion;
  VmContext c;
  c.regs = M.r;
  c.depth = M.depth;
  c.level = M.level;
  // From here on the current level is the floor: frames below it do not run until this context is
  // popped.
  c.base = M.level;
  c.loop_depth = uint32_t(M.loops.size());
  c.owner = owner;
  c.break_word = 0;
  M.contexts.push_back(c);
  return 0;
}

void vm_context_pop() {
  if (M.contexts.size() > 1) M.contexts.pop_back();
}

unsigned vm_context_depth() { return unsigned(M.contexts.size()); }
int32_t vm_context_owner() { return M.contexts.empty() ? 0 : M.contexts.back().owner; }
int16_t vm_context_break_word() { return M.contexts.empty() ? 0 : M.contexts.back().break_word; }
void vm_set_context_break_word(int16_t word) {
  if (!M.contexts.empty()) M.contexts.back().break_word = word;
}

bool vm_module_in_use(ModuleId m) {
  if (m == 0) return false;
  if (M.level > 0 && M.r.module == m) return true;
  // frames[l] holds the registers of the caller of level l, so frames[1] describes level 0, where
  // no macro runs, and is skipped. The running frame is in M.r, and contexts may hold registers of
  // their own.
  for (CallLevel l = 1; l <= M.level && l < M.frames.size(); ++l)
    if (l > 1 && M.frames[l].module == m) return true;
  for (const VmContext& c : M.contexts)
    if (c.level > 0 && c.regs.module == m) return true;
  return false;
}

void vm_module_moved(ModuleId m) {
  // The epoch tells a built-in call in progress to refetch its code. Clearing the view makes
  // run_loop fetch the bytes again before it reads another instruction.
  ++M.code_epoch;
  if (M.r.module == m) M.mv = VmModView{};
}

void vm_set_break() { dos_break_set(); }
void vm_clear_break() { dos_break_clear(); }
bool vm_break_set() { return dos_break_flag(); }

int16_t vm_set_rc(int32_t value) {
  if (g_varmem.table.empty()) return 0;
  return varmem_store_int(SLOT_RC, value);
}

void vm_keep_rc() { M.rc_kept = true; }

void vm_error_pos(PStr* out, StrPos cap) {
  PBuf b;
  // The text is the offset, a blank and the module name, the form vm_set_error_pos takes apart
  // again.
  pstr_set(b, std::to_string(M.error_offset), PSTR_MAX);
  PBuf blank(" ");
  pstr_concat(b, blank, PSTR_MAX);
  pstr_concat(b, M.error_module, PSTR_MAX);
  pstr_copy(out, b, cap);
}

int16_t vm_set_error_pos(const PStr* text) {
  PBuf t;
  pstr_copy(t, text, PSTR_MAX);
  PBuf word;
  StrPos next = pstr_word(1, t, word, PSTR_MAX);
  int32_t offset = 0;
  // Checked before anything is stored, so a malformed text leaves the old position in place. "120
  // ABC" gives offset 120 and module ABC.
  if (dec_read_int32(word, &offset) < 0 || offset < 0) return kInvalidArgument;
  PBuf name;
  if (next > 0) pstr_substr(name, t, next, PSTR_MAX, PSTR_MAX);
  M.error_offset = uint32_t(offset);
  pstr_copy(M.error_module, name, VM_ERROR_MODULE_MAX);
  M.have_error_pos = true;
  return 0;
}

// ---- Registration ----

int16_t vm_register_builtin(OpcodeNo op, BuiltinFn fn) {
  if (op >= kOpcodeCount || kOpcodes[op].layout != OperandLayout::BUILTIN) return kInvalidArgument;
  // The loop has handlers of its own for these three and would never call a registered routine.
  // LENGTH may be replaced, because its fast paths check the table first.
  if (op == OpcodeNo(Op::STOP) || op == OpcodeNo(Op::CALL_DISCARD) || op == OpcodeNo(Op::ARG))
    return kInvalidArgument;  // executed by the machine itself
  g_builtins[op] = fn;
  return 0;
}

bool vm_builtin_registered(OpcodeNo op) {
  if (op == OpcodeNo(Op::STOP) || op == OpcodeNo(Op::CALL_DISCARD) || op == OpcodeNo(Op::ARG)) return true;
  return op < kOpcodeCount && g_builtins[op] != nullptr;
}

int16_t vm_register_property(uint8_t code, PropertyGetFn get, PropertySetFn set) {
  if (code >= VM_PROPERTY_COUNT) return kInvalidArgument;
  // Either pointer may be null: property_op then answers a read or a write of this property with
  // kProcNotFound and the property's name.
  g_prop_get[code] = get;
  g_prop_set[code] = set;
  return 0;
}

const char* vm_property_name(uint8_t code) { return code < VM_PROPERTY_COUNT ? kPropertyNames[code] : ""; }

void vm_set_pattern_search(PatternSearchFn fn) { g_search = fn; }

int16_t vm_pattern_search(const PStr* pattern, const PStr* options, const PStr* text, StrPos start,
                          StrPos* pos, StrPos* len) {
  // A registered search replaces the plain one completely, options included; parse patterns go
  // through here as well.
  if (g_search) return g_search(pattern, options, text, start, pos, len);
  return plain_search(pattern, options, text, start, pos, len);
}

// ---- BuiltinCall ----

const PStr* BuiltinCall::arg(unsigned p) const {
  if (!given(p)) return g_empty_pstr;
  // For an output parameter this is the variable's present value, so a routine can read what it is
  // about to replace.
  if (out_slots_[p - 1]) return varmem_value(out_slots_[p - 1]);
  uint8_t k = stack_pos_[p - 1];
  if (k == 0) return g_empty_pstr;
  uint32_t i = first_slot_ + k - 1;
  if (i >= g_varmem.s_cap) return g_empty_pstr;
  // The position is kept as a stack index and turned into a physical slot at each call, so it
  // holds even if the memory is rearranged between two reads.
  return vm_phys_value(vm_stack_phys(i));
}

int16_t BuiltinCall::int_arg(unsigned p, int32_t dflt, int32_t* value) const {
  if (!given(p)) {
    *value = dflt;
    return 0;
  }
  int16_t v = 0;
  // Although the result is 32 bits wide, the text must be a number that fits 16 bits; anything
  // else gives kNumberArg and leaves *value unchanged.
  int16_t st = dec_read_int16(arg(p), &v);
  if (st < 0) return kNumberArg;
  *value = v;
  return 0;
}

// A pushed argument has no variable behind it, and set_out then refuses with kInvalidArgument.
Slot BuiltinCall::out(unsigned p) const { return given(p) ? out_slots_[p - 1] : SLOT_NONE; }

int16_t BuiltinCall::set_out(unsigned p, const PStr* value) const {
  Slot s = out(p);
  if (!s) return kInvalidArgument;
  return varmem_store(s, value);
}

int16_t BuiltinCall::set_out_text(unsigned p, const char* text, size_t len) const {
  PBuf b;
  pstr_set(b, std::string_view(text, len), PSTR_MAX);
  return set_out(p, b);
}

void BuiltinCall::set_result_int(int64_t value) { format_int(value, result.data); }
