// A small assembler for module records, and a module store for the machine,
// used by the interpreter's tests, fuzzing and benchmark.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "editor/interp/vm.h"

// Builds a module record payload: header, code, string pool, variable table.
class Asm {
 public:
  Asm();
  size_t here() const { return code_.size(); }

  // Variable-table entries; the index is the variable operand.
  uint16_t global(const std::string& name);           // kind 32, linked to a global slot
  uint16_t proc(const std::string& name);             // kind 1, defined later with begin_proc
  uint16_t external(const std::string& name);         // kind 2, resolved by the store
  // Writes a prologue at the current offset for `entry` and returns its offset.
  uint16_t begin_proc(uint16_t entry, uint8_t nlocals, uint8_t nparams, uint16_t by_value_mask);
  void set_main(uint16_t prologue) { main_ = prologue; }

  void b(uint8_t v) { code_.push_back(v); }
  void w(uint16_t v) { b(uint8_t(v)); b(uint8_t(v >> 8)); }
  void op(uint8_t o) { b(o); }
  void op_w(uint8_t o, uint16_t v) { b(o); w(v); }
  void str(const std::string& s);          // 7 + pool offset
  void push(uint16_t var) { op_w(6, var); }
  void ref(uint16_t var) { op_w(5, var); }
  void assign(uint16_t var) { op_w(41, var); }
  void call(uint16_t entry, uint8_t argc) { b(4); b(argc); w(entry); }
  // A built-in call: escape for 256.., the count byte when the table has one,
  // then the output-variable operands.
  void builtin(OpcodeNo op, uint8_t argc, std::vector<uint16_t> outs = {});
  // Forward jump: emits op + placeholder, returns the operand's offset.
  size_t jump_fwd(uint8_t o);
  void patch(size_t at) { patch_to(at, uint16_t(here())); }
  void patch_to(size_t at, uint16_t target);
  void jump_to(uint8_t o, uint16_t target) { op_w(o, target); }

  uint16_t pool_offset(const std::string& s);
  std::vector<uint8_t> finish() const;
  const std::string& name_of(uint16_t entry) const { return vars_[entry].name; }
  uint16_t kind_of(uint16_t entry) const { return vars_[entry].kind; }

 private:
  struct Var {
    uint16_t kind;
    uint16_t word3;
    std::string name;
  };
  std::vector<uint8_t> code_;
  std::vector<uint8_t> pool_;
  std::map<std::string, uint16_t> pool_index_;
  std::vector<Var> vars_;
  uint16_t main_ = 0;
};

// The module store: module ids are 1-based indexes; procedures are found by
// name across modules (externals and call-index).
class TestStore : public VmHost {
 public:
  struct Module {
    std::vector<uint8_t> bytes;
    std::string name;
    std::map<uint16_t, std::string> entry_names;  // kind 1, 2 and 16 entries
  };
  // Links the module's globals to slots (named globals are shared across
  // modules) and registers its procedures by name.
  ModuleId add(const Asm& a, const std::string& name = "test");
  Slot global_slot(const std::string& name) const;
  std::string global(const std::string& name) const;

  int16_t module_code(ModuleId m, const uint8_t** record, uint32_t* size) override;
  void module_name(ModuleId m, PStr* out, StrPos cap) override;
  int16_t resolve_entry(ModuleId m, uint16_t entry, ModuleId* target, CodeOffset* prologue) override;
  int16_t resolve_name(uint16_t name, ModuleId* target, CodeOffset* prologue) override;
  int16_t execute_command_line(const PStr* line, int16_t quiet) override;
  uint16_t callable_module(uint16_t name) override;
  void exit_editor(int status) override { exit_status = status; }

  std::vector<Module> modules;
  std::map<std::string, std::pair<ModuleId, CodeOffset>> procs;  // by name
  std::vector<std::string> names;                               // name numbers for call-index (1-based)
  std::map<std::string, Slot> globals;
  std::vector<std::string> command_lines;
  int exit_status = -1;
};

// Records what the reporter shows.
struct ReportLog;
void install_report_log();
int16_t last_report();      // last code shown or left pending, 0 when none
int report_count();
void clear_reports();

// Sets up a fresh machine with the store (default memory sizes unless given).
void fresh_machine(TestStore* store, uint32_t slots = VARMEM_DEFAULT_SLOTS, uint32_t heap = VARMEM_DEFAULT_HEAP);
// Pushes the arguments, sets up a call of `proc` and runs it; returns the
// value left on the stack ("" when none, which is then popped).
std::string run_proc(TestStore& store, const std::string& proc, const std::vector<std::string>& args = {},
                     bool as_command = false);
std::string rc_value();
