// Runs one of the built programs as a child process with a given
// environment and standard input, and collects what it wrote and its status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace torve_tests {

struct RunResult {
    int status = -1;     // exit status, or 128 + signal
    std::string out, err;
};

// `env` replaces the whole environment. PATH is added when missing, and the
// test's own HOME and TORVEBACKUP when it names neither.
// `cwd` empty: the current directory. `merge_err`: standard error goes into
// `out` too, in the order written (`err` stays empty).
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& input,
                      const std::string& cwd = "", bool merge_err = false);

// The test's own environment with `extra` set over it, for a child that is
// to see everything the test sees (its HOME, TORVEBACKUP, locale, ...).
std::map<std::string, std::string> own_env(const std::map<std::string, std::string>& extra = {});

// A fresh directory under /tmp, removed with everything in it (read-only
// parts too) by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string write(const std::string& name, const std::string& text) const;
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string read(const std::string& name) const;  // "" when it cannot be read
    bool exists(const std::string& name) const;
    std::filesystem::path operator/(const std::string& name) const {
        return std::filesystem::path(path_) / name;
    }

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

namespace torve_tests {

// The whole contents of a file ("" when it cannot be read).
std::string read_file(const std::string& path);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
// Makes or replaces a file with exactly these bytes.
void write_file(const std::string& path, const std::string& bytes);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
bool file_exists(const std::string& path);

// Every line of `text` without its line end.
std::vector<std::string> lines(const std::string& text);

// The lines of `out` that start with "= ", without that mark: what a test
// macro reported with say.
std::string said(const std::string& out);

// Standard output of a shell command line.
std::string shell_output(const std::string& command);

// A tmux server of its own (80 x 25) with one pane, for driving the editor
// in a real terminal. `name` starts the server's socket name.
class Terminal {
public:
    explicit Terminal(const std::string& name);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    std::string tmux() const;
    void start(const std::string& command);
    // Ends the server and waits until its process is gone, so that the next
    // start makes a new one instead of reaching the one on its way out.
    void kill_server();
    void keys(const std::string& k);
    // The pane's text; with `colours`, its attributes as escape sequences.
    std::string screen(bool colours = false);
    // Row n (0-based) of the pane.
    std::string row(int n);
    // The row (0-based) the pane's cursor is on.
    int cursor_row();
    // Sends Esc, then waits until the cursor has changed rows (the shipped
    // Esc moves it between the text and the command line). A lone Esc is
    // told from the start of a key sequence by the pause after it, so the
    // next keys must not follow before the editor has taken it.
    bool escape();
    // Polls the pane until `seen` holds; the deadline only keeps a broken
    // editor from hanging the test.
    bool wait_until(const std::function<bool(const std::string&)>& seen, bool colours = false);
    bool wait_text(const std::string& needle);

private:
    std::string socket_;
};

// Starts torve on `args` in the pane, in the directory of `d` with HOME
// there and backups under its backup/, `env` (assignments such as
// "TORVE_CACHE_KB=64 ") before the program; when it ends the pane shows
// EDITOR-ENDED.
void start_torve(Terminal& t, const TempDir& d, const std::string& args, const std::string& env = "");

}  // namespace torve_tests
