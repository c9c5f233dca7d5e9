// Test helpers: a temporary directory per test, and running a program as a
// process with its output captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testutil {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs [argv] (argv[0] a path) with [env] ("NAME=value") added to the
// environment, in [cwd] when given.
RunResult run_program(const std::vector<std::string>& argv,
                      const std::vector<std::string>& env = {},
                      const std::filesystem::path& cwd = {});

// A fresh directory under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p,
                 const std::vector<std::uint8_t>& data);
void write_text(const std::filesystem::path& p, const std::string& text);

// Every line of [text] without its line end.
std::vector<std::string> lines(const std::string& text);

}  // namespace testutil
