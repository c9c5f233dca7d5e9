/*
 * Runs the translator for the tests and takes its output module apart. A source goes through
 * compile into a temporary directory, run starts the program there, and parse_module splits the
 * resulting file into records. The ModuleFile accessors then cut code, strings and names out of
 * the stored bytes, and rely on a parse that ended with ok set.
 */
#include "translator/tests/harness.h"

#include <map>

namespace trvtest {

Result run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
        const std::vector<std::string>& env, const std::string& input) {
  std::map<std::string, std::string> vars = torve_tests::own_env();
  // The three variables are dropped before env is applied, so a test sees only the values it
  // passes itself.
  for (const char* name : {"TORVEEXT", "TORVEINCLUDE", "TORVEPATH"}) vars.erase(name);
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    // An entry without "=" removes the variable; "TORVEEXT=.mac" sets TORVEEXT to ".mac". Later
    // entries win.
    if (eq == std::string::npos)
      vars.erase(e);
    else
      vars[e.substr(0, eq)] = e.substr(eq + 1);
  }
  torve_tests::RunResult t = torve_tests::run_program(torve_tests::bin(program), args, vars, input, cwd, true);
  Result r;
  r.status = t.status;
  r.out = t.out;
  return r;
}

namespace {
unsigned u16(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}
}  // namespace

ModuleFile parse_module(const std::string& b) {
  ModuleFile m;
  size_t at = 0;
  std::vector<uint8_t> pending_name;
  uint16_t table_name = 0;
  while (at + 6 <= b.size()) {
    // Each record starts with six bytes: the version 2300 (bytes FC 08, low byte first), a 1, the
    // type and a two-byte length. A mismatch returns what was gathered so far, with ok not set
    // here.
    if (u16(b, at) != 2300 || b[at + 2] != 1) return m;
    uint8_t type = static_cast<uint8_t>(b[at + 3]);
    size_t len = u16(b, at + 4);
    at += 6;
    if (at + len > b.size()) return m;
    std::vector<uint8_t> p(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
    at += len;
    if (type == 10) {
      m.names = p;
    } else if (type == 7 || type == 12) {
      m.module_type = type;
      m.module = p;
    } else if (type == 11 && len == 2) {
      table_name = static_cast<uint16_t>(p[0] | (p[1] << 8));
    } else if (type == 8) {
      m.keytables.emplace_back(table_name, p);
    } else {
      return m;
    }
  }
  // Leftover bytes too short for a header leave at below the size, so the file is not ok.
  m.ok = at == b.size() && m.module.size() >= 28;
  return m;
}

std::vector<uint8_t> ModuleFile::code() const {
  return std::vector<uint8_t>(module.begin() + 28, module.begin() + word(24));
}

std::vector<std::string> ModuleFile::strings() const {
  // "" is stored once, at offset 0; later zero bytes are the padding.
  std::vector<std::string> out;
  size_t at = word(24), end = word(2);
  // An entry is a length byte and that many characters; one that would cross the end stops the
  // walk.
  while (at < end && at + 1 + module[at] <= end) {
    size_t n = module[at];
    if (n == 0 && !out.empty()) break;
    out.emplace_back(reinterpret_cast<const char*>(module.data() + at + 1), n);
    at += 1 + n;
  }
  return out;
}

std::string ModuleFile::name_at(unsigned off) const {
  if (off >= names.size() || off + 1 + names[off] > names.size()) return "<bad>";
  return std::string(reinterpret_cast<const char*>(names.data() + off + 1), names[off]);
}

ModuleFile compile(const std::string& source, std::string* out) {
  TempDir d;
  d.write("t.e", source);
  Result r = run("trvc", {"-q", "t.e"}, d.path());
  if (out) *out = r.out;
  if (r.status != 0) return ModuleFile();
  return parse_module(d.read("t.ex"));
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace trvtest
