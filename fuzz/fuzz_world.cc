// The module loader (FUZZ_MODULE) or the state-file loader on any bytes:
// a clear code, never a crash.
#include <string>
#include <vector>

#include "editor/names/machine_port.h"
#include "editor/names/world.h"
#include "fuzz/fuzz_util.h"

namespace {

using namespace torve;

// The machine side, kept to what loading needs.
class QuietMachine : public MachinePort {
public:
    std::vector<std::string> slots{"", "0", ""};
    // A slot is the index of the entry just added: three exist at the start, so the first call
    // gives 3. The last one given is 9000; after that size is 9001 and the call returns -3002.
    int16_t alloc_global(VarSlot& s) override {
        if (slots.size() > 9000) return -3002;
        slots.push_back("");
        s = static_cast<VarSlot>(slots.size() - 1);
        return 0;
    }
    // Slots are not reused, so released ones still count towards the limit in alloc_global.
    void release_global(VarSlot) override {}
    // Values are cut to 255 bytes; a slot that was never allocated gives -3015 and stores nothing.
    int16_t store_global(VarSlot s, std::string_view v) override {
        if (s >= slots.size()) return -3015;
        slots[s] = std::string(v.substr(0, 255));
        return 0;
    }
    std::string read_global(VarSlot s) override { return s < slots.size() ? slots[s] : ""; }
    int16_t push_context(NameNo) override { return 0; }
    void pop_context() override {}
    int16_t push_value(std::string_view) override { return 0; }
    int16_t setup_call(NameNo, uint16_t, uint16_t, bool) override { return 0; }
    void run() override {}
    bool module_in_use(NameNo) override { return false; }
    int16_t save_memory(std::vector<uint8_t>& h, std::vector<uint8_t>& b) override {
        h.assign(32, 0);
        b.clear();
        return 0;
    }
    int16_t restore_memory(const std::vector<uint8_t>&, const std::vector<uint8_t>& b) override {
        // 65535 bytes pass, 65536 give -3000; the first vector is not looked at.
        return b.size() > 65535 ? -3000 : 0;
    }
    int16_t run_program(const std::string&) override { return -2; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path = fuzz::write_input("in.bin", data, size);
  // Declared before w, which keeps a pointer to it, so that it is destroyed after w.
  QuietMachine m;
  World w{&m};
  if (w.create_predefined() != 0) return 0;
#if FUZZ_MODULE
  NameNo mod = 0;
  (void)w.load_module_file(path, true, mod);
#else
  (void)w.read_state(path, " a", 0, false);
  // Many inputs run in one process, so a descriptor left open by each would add up.
  if (w.state_fd >= 0) ::close(w.state_fd);
#endif
  return 0;
}
