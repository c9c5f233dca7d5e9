// The translator on any source text: one report or a module, never a crash
// or a hang.
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "translator/trv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool once = [] {
    unsetenv("TORVEINCLUDE");
    unsetenv("TORVEPATH");
    unsetenv("TORVEEXT");
    return true;
  }();
  (void)once;
  std::string src = fuzz::write_input("f.e", data, size);
  std::string out;
  bool key = false;
  int status = trv_run({"-q", src}, &out, &key);
  if (status != 0 && status != 1) __builtin_trap();
  if (status == 1 && out.empty()) __builtin_trap();
  return 0;
}
