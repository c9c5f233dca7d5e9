// Runs one of the built programs as a child process with a given
// environment and standard input, and collects what it wrote and its status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace torve_tests {

struct RunResult {
    int status = -1;     // exit status, or 128 + signal
    std::string out, err;
};

// `env` replaces the whole environment (PATH is added when missing).
// `cwd` empty: the current directory.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& input,
                      const std::string& cwd = "");

// A fresh directory under /tmp, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& text) const;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string bin(const std::string& program);  // TORVE_BIN_DIR/program

}  // namespace torve_tests

namespace torve_tests {

// Writes `name`.e into the directory and compiles it with trvc; returns the
// translator's output when it fails (empty on success).
std::string compile(const TempDir& dir, const std::string& name, const std::string& source);

// torve -q with the arguments, in the directory, keys from `input`.
RunResult run_torve(const TempDir& dir, const std::vector<std::string>& args, const std::string& input,
                    const std::map<std::string, std::string>& env = {});

}  // namespace torve_tests
