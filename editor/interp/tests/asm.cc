/*
 * Builds module records in memory and lets the machine run them without the editor. Asm gathers
 * code, pooled strings and variables, and finish() lays them out as one byte record.
 * TestStore::add links that record's globals to slots and registers its procedures, after which
 * the machine's requests are answered from the store's tables. Slots come from the machine's
 * variable memory, so call fresh_machine before add, then run_proc. The report log is shared by
 * the whole process, and fresh_machine resets it.
 */
#include "editor/interp/tests/asm.h"

#include <cstring>

#include "lib/messages/messages.h"
#include "lib/report/report.h"

// The 28 zero bytes hold the header's place, so here() is already an offset from the start of the
// record. Variables 0 to 2 are taken, so the first declared one gets index 3.
Asm::Asm() : code_(28, 0) {
  pool_offset("");
  pool_offset("0");
  pool_offset("1");
  vars_.push_back({0, 0, ""});
  vars_.push_back({4, 1, "rc"});
  vars_.push_back({4, 2, "."});
}

// A repeated name gets a new entry here; TestStore::add later gives both entries the same slot.
uint16_t Asm::global(const std::string& name) {
  vars_.push_back({32, 0, name});
  return uint16_t(vars_.size() - 1);
}

uint16_t Asm::proc(const std::string& name) {
  vars_.push_back({1, 0, name});
  return uint16_t(vars_.size() - 1);
}

uint16_t Asm::external(const std::string& name) {
  vars_.push_back({2, 0, name});
  return uint16_t(vars_.size() - 1);
}

uint16_t Asm::begin_proc(uint16_t entry, uint8_t nlocals, uint8_t nparams, uint16_t mask) {
  uint16_t at = uint16_t(here());
  b(nlocals);
  b(nparams);
  w(mask);
  vars_[entry].word3 = at;
  return at;
}

// Equal strings share one offset, counted from the start of the pool. The constructor's three
// strings land at 0, 1 and 3. One byte holds the length, so a string must not exceed 255
// characters.
uint16_t Asm::pool_offset(const std::string& s) {
  auto it = pool_index_.find(s);
  if (it != pool_index_.end()) return it->second;
  uint16_t at = uint16_t(pool_.size());
  pool_.push_back(uint8_t(s.size()));
  pool_.insert(pool_.end(), s.begin(), s.end());
  pool_index_[s] = at;
  return at;
}

void Asm::str(const std::string& s) { op_w(7, pool_offset(s)); }

void Asm::builtin(OpcodeNo op, uint8_t argc, std::vector<uint16_t> outs) {
  // Opcode 300, for example, is written as 255, 44.
  if (op >= 256) {
    b(255);
    b(uint8_t(op - 256));
  } else {
    b(uint8_t(op));
  }
  if (kOpcodes[op].count_byte) b(argc);
  for (uint16_t v : outs) w(v);
}

// With here() at 40 the opcode goes to 40 and 41 is returned; patching later fills bytes 41 and
// 42, low byte first.
size_t Asm::jump_fwd(uint8_t o) {
  b(o);
  size_t at = here();
  w(0);
  return at;
}

void Asm::patch_to(size_t at, uint16_t target) {
  code_[at] = uint8_t(target);
  code_[at + 1] = uint8_t(target >> 8);
}

// A new Asm gives 28 bytes of header and 5 of pool, padded from 33 to 36; three 8-byte variables
// then end the record at 60. Works on a copy, so code_ stays unchanged.
std::vector<uint8_t> Asm::finish() const {
  std::vector<uint8_t> out = code_;
  size_t code_size = out.size();
  out.insert(out.end(), pool_.begin(), pool_.end());
  while (out.size() % 4) out.push_back(0);
  size_t vt = out.size();
  for (const Var& v : vars_) {
    uint16_t words[4] = {0, v.kind, 0, v.word3};
    for (uint16_t x : words) {
      out.push_back(uint8_t(x));
      out.push_back(uint8_t(x >> 8));
    }
  }
  auto put = [&](size_t at, size_t v) {
    out[at] = uint8_t(v);
    out[at + 1] = uint8_t(v >> 8);
  };
  put(0, out.size());
  put(2, vt);
  put(4, vars_.size() - 1);
  put(16, main_);
  put(24, code_size);
  return out;
}

// ---- TestStore ----

ModuleId TestStore::add(const Asm& a, const std::string& name) {
  Module m;
  m.bytes = a.finish();
  m.name = name;
  ModuleId id = ModuleId(modules.size() + 1);
  size_t vt = size_t(m.bytes[2] | (m.bytes[3] << 8));
  size_t n = size_t(m.bytes[4] | (m.bytes[5] << 8));
  // Entries 0 to 2 are the built-in ones and need no linking.
  for (size_t i = 3; i <= n; ++i) {
    uint8_t* e = m.bytes.data() + vt + 8 * i;
    uint16_t kind = uint16_t(e[2] | (e[3] << 8));
    uint16_t word3 = uint16_t(e[6] | (e[7] << 8));
    const std::string& nm = a.name_of(uint16_t(i));
    if (kind == 32) {
      Slot s;
      auto it = globals.find(nm);
      if (it != globals.end()) {
        s = it->second;
      } else {
        if (varmem_alloc_global(&s) < 0) s = 0;
        globals[nm] = s;
      }
      e[6] = uint8_t(s);
      e[7] = uint8_t(s >> 8);
    } else {
      m.entry_names[uint16_t(i)] = nm;
      // Prologues lie past the header, so a zero word3 means begin_proc was not called for this
      // entry.
      if ((kind == 1 || kind == 16) && word3) {
        // A later module's procedure replaces an earlier one of the same name, and both name
        // numbers then lead to the newer one.
        procs[nm] = {id, word3};
        names.push_back(nm);
      }
    }
  }
  modules.push_back(std::move(m));
  return id;
}

Slot TestStore::global_slot(const std::string& name) const {
  auto it = globals.find(name);
  return it == globals.end() ? 0 : it->second;
}

std::string TestStore::global(const std::string& name) const {
  return std::string(pstr_view(varmem_value(global_slot(name))));
}

int16_t TestStore::module_code(ModuleId m, const uint8_t** record, uint32_t* size) {
  if (m == 0 || m > modules.size()) return -3003;
  *record = modules[m - 1].bytes.data();
  *size = uint32_t(modules[m - 1].bytes.size());
  return 0;
}

void TestStore::module_name(ModuleId m, PStr* out, StrPos cap) {
  pstr_set(out, (m >= 1 && m <= modules.size()) ? modules[m - 1].name : std::string(), cap);
}

int16_t TestStore::resolve_entry(ModuleId m, uint16_t entry, ModuleId* target, CodeOffset* prologue) {
  std::string nm;
  if (m >= 1 && m <= modules.size()) {
    auto it = modules[m - 1].entry_names.find(entry);
    if (it != modules[m - 1].entry_names.end()) nm = it->second;
  }
  auto p = procs.find(nm);
  if (p == procs.end()) {
    message_set_argument(std::string_view(nm));
    return -3003;
  }
  *target = p->second.first;
  *prologue = p->second.second;
  return 0;
}

int16_t TestStore::resolve_name(uint16_t name, ModuleId* target, CodeOffset* prologue) {
  if (name == 0 || name > names.size()) return -3015;
  // Needs no check for a miss, since add puts a name in both tables together.
  auto p = procs.find(names[name - 1]);
  *target = p->second.first;
  *prologue = p->second.second;
  return 0;
}

int16_t TestStore::execute_command_line(const PStr* line, int16_t quiet) {
  command_lines.push_back(std::string(pstr_view(line)) + (quiet ? " [quiet]" : ""));
  return 0;
}

uint16_t TestStore::callable_module(uint16_t name) {
  if (name == 0 || name > names.size()) return 0;
  return procs[names[name - 1]].first;
}

// ---- Reports ----

namespace {
struct Log : ReporterDisplay {
  void show_message(MsgCode code, const PStr*) override { record(code); }
  void set_pending_message(MsgCode code, const PStr*) override { record(code); }
  void record(MsgCode code) {
    last = code;
    ++count;
  }
  MsgCode last = 0;
  int count = 0;
};
Log g_log;
}  // namespace

void install_report_log() { set_reporter_display(&g_log); }
int16_t last_report() { return g_log.last; }
int report_count() { return g_log.count; }
void clear_reports() {
  g_log.last = 0;
  g_log.count = 0;
}

void fresh_machine(TestStore* store, uint32_t slots, uint32_t heap) {
  vm_init(slots, heap, store);
  vm_set_step_limit(0);
  install_report_log();
  // Comes last so that nothing logged during the setup is counted.
  clear_reports();
}

std::string run_proc(TestStore& store, const std::string& proc, const std::vector<std::string>& args,
                     bool as_command) {
  uint32_t depth0 = vm_stack_depth();
  for (const std::string& a : args) vm_push_text(a.data(), a.size());
  auto it = store.procs.find(proc);
  if (it == store.procs.end()) return "<no such proc>";
  if (vm_call_setup(it->second.first, it->second.second, uint16_t(args.size()), as_command) < 0) {
    while (vm_stack_depth() > depth0) vm_pop();
    return "<setup failed>";
  }
  vm_run();
  std::string result;
  // Copies the text before the loop below pops its stack slot.
  if (vm_stack_depth() > depth0) result = std::string(pstr_view(vm_peek(0)));
  while (vm_stack_depth() > depth0) vm_pop();
  return result;
}

std::string rc_value() { return std::string(pstr_view(varmem_value(SLOT_RC))); }
