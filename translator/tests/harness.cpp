/*
 * Gives the tests temporary directories, a way to run a built program with its output captured,
 * and a reader for translated modules. compile chains them: it writes the source, runs the
 * translator in that directory and parses the file it leaves. run forks and joins the child
 * through two pipes, while parse_module walks the records that the ModuleFile accessors later
 * slice.
 */
#include "translator/tests/harness.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace trvtest {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trvc-test-XXXXXX").string();
  // mkdtemp overwrites the X's, so it needs a writable buffer with its own closing NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* p = mkdtemp(buf.data());
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  // After a failed mkdtemp the path is the shared /tmp, which must not be deleted. The error_code
  // overload keeps a failed removal from throwing in the destructor.
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
  std::ofstream f(file(name), std::ios::binary);
  f << text;
}

bool TempDir::exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

std::string TempDir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns the exit status and everything the program printed, with stdout and stderr merged in the
// order written. The child alone changes directory and environment, so the test process keeps its
// own.
Result run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
        const std::vector<std::string>& env, const std::string& input) {
  Result r;
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // If the child kept this write end, it would never see the end of its own input.
    close(in[1]);
    close(out[0]);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    unsetenv("TORVEEXT");
    unsetenv("TORVEINCLUDE");
    unsetenv("TORVEPATH");
    for (const std::string& e : env) {
      size_t eq = e.find('=');
      if (eq == std::string::npos)
        unsetenv(e.c_str());
      else
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::string path = std::string(TORVE_BIN_DIR) + "/" + program;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  close(in[0]);
  // The read loop ends only when no write end is open, so the parent must drop its copy first.
  close(out[1]);
  if (!input.empty()) {
    ssize_t w = write(in[1], input.data(), input.size());
    (void)w;
  }
  // Ends the child's input; with an empty input it reads end of file at once.
  close(in[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st;
  waitpid(pid, &st, 0);
  // A death by signal becomes 128 plus its number, so signal 11 gives 139 and cannot pass for an
  // exit status of 0 or 1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

namespace {
// Reads two bytes, low byte first. The casts stop a char above 0x7F from being sign-extended. The
// caller must make sure that at + 1 is inside the string.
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
    if (u16(b, at) != 2300 || b[at + 2] != 1) return m;
    uint8_t type = static_cast<uint8_t>(b[at + 3]);
    size_t len = u16(b, at + 4);
    at += 6;
    // The length comes from the file, so it is checked before the payload is copied.
    if (at + len > b.size()) return m;
    std::vector<uint8_t> p(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
    at += len;
    if (type == 10) {
      m.names = p;
    } else if (type == 7 || type == 12) {
      m.module_type = type;
      m.module = p;
    } else if (type == 11 && len == 2) {
      // The value stays in force for the type 8 records that follow, until another type 11 record
      // replaces it; before the first one it is 0.
      table_name = static_cast<uint16_t>(p[0] | (p[1] << 8));
    } else if (type == 8) {
      m.keytables.emplace_back(table_name, p);
    } else {
      return m;
    }
  }
  m.ok = at == b.size() && m.module.size() >= 28;
  return m;
}

std::vector<uint8_t> ModuleFile::code() const {
  // The code lies between the 28-byte header and the offset in word(24), where the strings begin.
  // Call it only on a module whose ok is set, as the range is not checked here.
  return std::vector<uint8_t>(module.begin() + 28, module.begin() + word(24));
}

std::vector<std::string> ModuleFile::strings() const {
  // "" is stored once, at offset 0; later zero bytes are the padding.
  std::vector<std::string> out;
  size_t at = word(24), end = word(2);
  while (at < end && at + 1 + module[at] <= end) {
    size_t n = module[at];
    if (n == 0 && !out.empty()) break;
    out.emplace_back(reinterpret_cast<const char*>(module.data() + at + 1), n);
    at += 1 + n;
  }
  return out;
}

std::string ModuleFile::name_at(unsigned off) const {
  // For off = 3 and a length byte of 4, the table must hold at least 8 bytes. Anything shorter
  // gives "<bad>", not a read past the end.
  if (off >= names.size() || off + 1 + names[off] > names.size()) return "<bad>";
  return std::string(reinterpret_cast<const char*>(names.data() + off + 1), names[off]);
}

ModuleFile compile(const std::string& source, std::string* out) {
  TempDir d;
  d.write("t.e", source);
  Result r = run("trvc", {"-q", "t.e"}, d.path());
  // The output is handed over before the status check, so a caller can still see the messages of a
  // failed translation.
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
