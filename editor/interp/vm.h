// The macro machine: a byte-coded stack machine over the variable memory.
//
// Front door for the other subsystems:
//   - the loader and command loop set up calls and run them (vm_call_setup,
//     vm_run, contexts) and plug the module store in through VmHost;
//   - every subsystem registers the routines of its built-in opcodes and
//     properties (vm_register_builtin, vm_register_property);
//   - the reporter reaches the machine through the ReporterInterp hooks that
//     vm_init installs.
//
// Modules are named by a ModuleId chosen by the host (the loader uses the
// module's name number). A module's bytes are its module record payload:
// offset 0 is the payload start, code operands are offsets from there, the
// header gives the string pool (word 24) and the variable table (word 2,
// N at word 4). The loader writes into word 3 of each variable-table entry
// the global slot the entry stands for (variables) or the prologue offset
// (procedures of this module); the machine only reads the bytes and checks
// every offset against the size it was given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "editor/interp/opcodes.h"
#include "editor/interp/varmem.h"
#include "lib/pstr/pstr.h"

using ModuleId = uint16_t;    // 0 = none
using CodeOffset = uint16_t;  // offset from the start of a module record
using CallLevel = uint16_t;

constexpr unsigned VM_MAX_CONTEXTS = 20;
constexpr CallLevel VM_MAX_CALL_LEVEL = 2499;
constexpr unsigned VM_ERROR_MODULE_MAX = 80;

// ---- What the machine needs from the module store ----
class VmHost {
 public:
  virtual ~VmHost() = default;
  // The bytes of module m, made resident and marked most recently used.
  // The pointer stays valid until the module is moved or dropped (then the
  // host calls vm_module_moved). -3003 (argument set) when m has no code.
  virtual int16_t module_code(ModuleId m, const uint8_t** record, uint32_t* size) = 0;
  // The module's name for the error position (at most 80 characters).
  virtual void module_name(ModuleId m, PStr* out, StrPos cap) { (void)m; pstr_set(out, "", cap); }
  // The callee named by variable-table entry `entry` of module m when it is
  // not a procedure of m (kind 2, or a name defined elsewhere): its module and
  // prologue offset. -3003 with the name as the message argument when it has
  // no module.
  virtual int16_t resolve_entry(ModuleId m, uint16_t entry, ModuleId* target, CodeOffset* prologue) = 0;
  // call-index: the command or procedure with names-table number `name`.
  // -3015 when the name is not a command or procedure, -3003 when it has no
  // module.
  virtual int16_t resolve_name(uint16_t name, ModuleId* target, CodeOffset* prologue) = 0;
  // Opcode 42: run a command line as if typed on the command line; quiet is
  // the quiet flag (8) of opcode 43, or 0. Returns the value for `rc`.
  virtual int16_t execute_command_line(const PStr* line, int16_t quiet) {
    (void)line; (void)quiet;
    return -3024;
  }
  // Called when the run loop has ended: perform the first pending deferred
  // action (keyin typing, module-owned context, reload queue) and return
  // true when it set up more code to run.
  virtual bool deferred_action() { return false; }
  // Cheap poll for a break typed at the terminal; call vm_set_break() when
  // one is seen. Called at jumps now and then, and at calls.
  virtual void poll_break() {}

  // Names-table facts the language built-ins need (index-callable,
  // last-index "K"): the module number of a command or procedure (0 when it
  // is not defined or not callable), and whether a name is a key table.
  virtual uint16_t callable_module(uint16_t name) { (void)name; return 0; }
  virtual bool is_key_table(uint16_t name) { (void)name; return false; }
  // delay: a key is waiting / a keyboard macro is being replayed.
  virtual bool key_waiting() { return false; }
  virtual bool replaying_macro() { return false; }
  // exit: restore keyboard, screen and vectors, release the spill file and
  // end the program with `status`. The default only ends the program.
  virtual void exit_editor(int status);
};

// Creates the variable memory (varmem_init) and an empty machine, installs
// the reporter hooks and registers the language's own built-ins (earlier
// registrations of built-ins and properties are dropped: register after). host may be
// null until the loader exists (calls then fail with -3003).
int16_t vm_init(uint32_t slots, uint32_t heap_bytes, VmHost* host);
void vm_set_host(VmHost* host);
VmHost* vm_host();  // null until set

// ---- Calls and runs ----
// Pushes a value on the expression stack (-3013 when it cannot grow).
int16_t vm_push(const PStr* value);
int16_t vm_push_text(const char* text, size_t len);
int16_t vm_push_int(int32_t value);
// Drops the top value.
void vm_pop();
// The value n places below the top (0 = top).
const PStr* vm_peek(uint32_t n);
uint32_t vm_stack_depth();
// Enters the procedure at `prologue` of module m with the `argc` values on
// top of the stack as its arguments; as_command marks a command started by a
// key or by name. Executes nothing: the next vm_run does, the last set-up
// first. Argument errors (-3019, -3018) are reported and returned.
int16_t vm_call_setup(ModuleId m, CodeOffset prologue, uint16_t argc, bool as_command);
// Runs until the call level falls back to the current context's base level
// (called from inside a built-in routine: to the level the routine was called
// at), then performs the host's deferred actions.
void vm_run();
// Runs while the call level is above `floor` (and above the current
// context's base level): for a built-in that runs code to its end, with floor
// = vm_call_level() taken before the set-up.
void vm_run_to(CallLevel floor);
// Calls allowed for a run: a step limit for tests and fuzzing (0 = none).
// A run that reaches it stops the macro with -3020.
void vm_set_step_limit(uint64_t steps);
bool vm_running();
CallLevel vm_call_level();

// ---- Execution contexts ----
// owner: 0 none, the name number of a module run as a command, -1 suspend.
// -3010 when 20 contexts exist.
int16_t vm_context_push(int32_t owner);
void vm_context_pop();
unsigned vm_context_depth();     // 1 = only the top level
int32_t vm_context_owner();
int16_t vm_context_break_word();
void vm_set_context_break_word(int16_t word);
// True when module m is the current module, in a saved call frame or a
// context's saved registers (it must not be dropped).
bool vm_module_in_use(ModuleId m);
// The bytes of module m moved or went away: cached pointers are refetched.
void vm_module_moved(ModuleId m);

// ---- Break flag ----
void vm_set_break();  // async-signal-safe
void vm_clear_break();
bool vm_break_set();

// ---- rc and the error position ----
int16_t vm_set_rc(int32_t value);  // store into the universal variable rc
// Called by a host's execute_command_line when the line ran a macro command:
// rc keeps the value that command left (any number or text), instead of
// taking the 16-bit status the host returns.
void vm_keep_rc();
// "offset module" of the last error raised while a macro ran.
void vm_error_pos(PStr* out, StrPos cap);
int16_t vm_set_error_pos(const PStr* text);

// ---- State kept for the language built-ins ----
// Bookkeeping of the command loop, read (and set) by last-index and
// prev-index; the command loop updates it.
struct VmIndexState {
  uint16_t binding_last = 0, binding_prev = 0;  // key bindings looked up
  uint16_t command_last = 0, command_prev = 0;  // commands started by key or name
  uint16_t answered_table = 0;                  // key table of the last lookup
  PBuf prefix_keys;                             // prefix keys shown so far
};
VmIndexState* vm_index_state();
// The last search of the editor (filled by the search built-ins), reported by
// pos with a single argument. Group 0 is unused; a group that did not take
// part has start 1 and length 0.
struct VmLastSearch {
  StrPos start = 0, length = 0;
  StrPos group_start[10] = {}, group_length[10] = {};
};
VmLastSearch* vm_last_search();
// editor-name: the editor's path as started and the state file's full path
// (each cut to 80 characters).
void vm_set_editor_paths(const char* editor, const char* state_file);

// ---- Built-in routines ----
// A 256-byte result buffer (capacity 255) usable wherever a PStr* is taken;
// unlike PBuf only its length byte is initialised.
struct VmResult {
  PStr data[PSTR_MAX + 1];
  VmResult() { data[0] = 0; }
  operator PStr*() { return data; }
  operator const PStr*() const { return data; }
  StrPos len() const { return data[0]; }
  std::string_view view() const { return pstr_view(data); }
};
// The machine decodes a built-in's operands, checks its argument count
// against the table (a count outside min..max is -3011), resolves output
// variables, calls the routine, and afterwards drops the pushed arguments.
// Argument pointers stay valid until the next store into the variable
// memory (a store may compact the heap): copy a value before storing. A
// routine may run macro code to its end (vm_call_setup, then vm_run, which
// stops at the routine's own level) and may report errors itself; when a
// report halts the macro, whatever the routine returns is ignored.
class BuiltinCall {
 public:
  OpcodeNo opcode = 0;
  uint8_t argc = 0;  // arguments written in the call, outputs included

  // Position p (1-based) was written in the call.
  bool given(unsigned p) const { return p >= 1 && p <= argc; }
  // The value at position p: a pushed argument, or the current value of an
  // output variable; "" for a position not given.
  const PStr* arg(unsigned p) const;
  // The argument as a 16-bit integer: -3009 when it is not an integer;
  // when not given, *value = dflt.
  int16_t int_arg(unsigned p, int32_t dflt, int32_t* value) const;
  // The slot of the output variable at position p (SLOT_NONE otherwise).
  Slot out(unsigned p) const;
  // Stores into the output variable at position p.
  int16_t set_out(unsigned p, const PStr* value) const;
  int16_t set_out_text(unsigned p, const char* text, size_t len) const;

  // Result of a function (pushed by the machine after the routine; starts
  // as ""). Ignored for procedures and commands.
  VmResult result;
  void set_result(std::string_view text) { pstr_set(result, text, PSTR_MAX); }
  void set_result_int(int64_t value);

  // Where the arguments are: the machine's call path (vm.cc) alone sets
  // and reads them.
 private:
  friend struct VmCallSite;
  uint32_t first_slot_ = 0;
  Slot out_slots_[8] = {};
  uint8_t stack_pos_[8] = {};  // 0: output or not given; k: stack slot first_slot_ + k - 1
};

// Routine return value: 0 done; negative: the code is reported (it halts
// by the message's class) — for a command that also sets rc; VM_RC_SET for a
// command whose routine stored rc itself (quietly). A command returning 0
// sets rc to 0.
constexpr int16_t VM_RC_SET = 1;
using BuiltinFn = int16_t (*)(BuiltinCall& call);

// Registers the routine of a built-in opcode (a later registration
// replaces an earlier one). -3015 when `op` is not a built-in of the
// table. A built-in that nobody registered reports -3003 with its own name
// ("Procedure search not found"); an unassigned opcode runs the "Illegal
// opcode" routine (-3014).
int16_t vm_register_builtin(OpcodeNo op, BuiltinFn fn);
bool vm_builtin_registered(OpcodeNo op);

// Properties of the current view or buffer (opcodes 84 and 85), codes 0..46
// as the translator numbers them. get writes the value (capacity 255); set
// receives it. Unregistered: -3003 with the property's name.
using PropertyGetFn = int16_t (*)(uint8_t code, PStr* out);
using PropertySetFn = int16_t (*)(uint8_t code, const PStr* value);
// The names and codes are listed in properties.def.
constexpr unsigned VM_PROPERTY_COUNT = 47;
int16_t vm_register_property(uint8_t code, PropertyGetFn get, PropertySetFn set);
const char* vm_property_name(uint8_t code);  // "buf-name-color" ...; "" beyond

// ---- Pattern search used by parse and pos ----
// Finds `pattern` in text[start-1..] with option letters from "IRWE";
// sets *pos (1-based, 0 = not found) and *len of the match. -3015 for an
// unknown option letter; the regular-expression engine may return -2500.
using PatternSearchFn = int16_t (*)(const PStr* pattern, const PStr* options, const PStr* text,
                                    StrPos start, StrPos* pos, StrPos* len);
// Installs the search engine (null restores the built-in plain search,
// which handles I, W and E and treats R as plain text). The engine must
// leave the editor's own search state (last pattern, match, groups) alone.
void vm_set_pattern_search(PatternSearchFn fn);
int16_t vm_pattern_search(const PStr* pattern, const PStr* options, const PStr* text, StrPos start,
                          StrPos* pos, StrPos* len);
