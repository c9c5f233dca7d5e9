// The translator tests' helpers: running trvc as a process (on the one set
// of test helpers) and reading the records of the module files it writes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/run_program.h"

namespace trvtest {

using torve_tests::TempDir;

struct Result {
  int status = -1;
  std::string out;
};

// Runs a program of the build (trvc, trvdump) with `args` in directory `cwd`,
// in the test's own environment without TORVEEXT, TORVEINCLUDE and
// TORVEPATH; `env` entries "NAME=value" are added, "NAME" alone removes the
// variable. `out` holds standard output and standard error in order.
Result run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
        const std::vector<std::string>& env = {}, const std::string& input = "");

// The records of a module file.
struct ModuleFile {
  bool ok = false;
  std::vector<uint8_t> names;                    // type 10 payload
  uint8_t module_type = 0;                       // 7 or 12
  std::vector<uint8_t> module;                   // module record payload
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> keytables;  // name offset, body
  unsigned word(size_t at) const { return module[at] | (module[at + 1] << 8); }
  std::vector<uint8_t> code() const;             // bytes 28 .. code size
  std::vector<std::string> strings() const;      // the string pool in order
  std::string name_at(unsigned off) const;       // a names-pool string
};
ModuleFile parse_module(const std::string& bytes);

// Compiles `source` as t.e in a fresh directory; the module, or ok = false
// with the messages in *out.
ModuleFile compile(const std::string& source, std::string* out = nullptr);

std::string bytes(std::initializer_list<int> b);

}  // namespace trvtest
