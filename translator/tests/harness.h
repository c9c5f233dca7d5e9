// Test helpers: a scratch directory, running trvc as a process, and reading
// the records of the module files it writes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace trvtest {

// A fresh directory under the system temp directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const;
  bool exists(const std::string& name) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

struct Result {
  int status = -1;
  std::string out;
};

// Runs a program of the build (trvc, trvdump) with `args` in directory `cwd`;
// `env` entries "NAME=value" are added, "NAME" alone removes the variable.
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
