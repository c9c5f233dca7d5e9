/*
 * Runs a child process with its output sent to unlinked temporary files, and offers small file and
 * text helpers. The parent reads those files back only after waiting for the child, so a child
 * that writes a lot cannot block on a full pipe. Parent and child share each file's offset, which
 * is why reading starts with a seek to the front.
 */
#include "tools/unpack/tests/run_program.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testutil {

namespace {

std::string slurp(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

int temp_fd() {
  const char* t = std::getenv("TMPDIR");
  std::string name = std::string(t && *t ? t : "/tmp") + "/trvtest-XXXXXX";
  int fd = mkstemp(name.data());
  // The name goes at once, while the data lives until the last descriptor is closed.
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env,
                      const std::filesystem::path& cwd) {
  RunResult r;
  int out = temp_fd();
  int err = temp_fd();
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const std::string& e : env) envs.push_back(e);
  // These arrays point into argv and envs, so envs must be complete before cenv is filled: growing
  // it would move the strings.
  std::vector<char*> cargv, cenv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // _exit, unlike exit, does not run the exit handlers or flush the stdio buffers that fork
    // copied from the parent.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  int status = 0;
  // A failed fork or a child killed by a signal leaves the status at its default of -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  r.out = slurp(out);
  r.err = slurp(err);
  close(out);
  close(err);
  return r;
}

TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string name = std::string(t && *t ? t : "/tmp") + "/trvtest-XXXXXX";
  // On failure path_ stays empty, and the destructor then removes nothing.
  if (mkdtemp(name.data())) path_ = name;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& p,
                 const std::vector<std::uint8_t>& data) {
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(data.data()),
          static_cast<std::streamsize>(data.size()));
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o << text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

}  // namespace testutil
