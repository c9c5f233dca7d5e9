// Child processes, files and a real terminal for the end-to-end tests.
#include "tests/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace torve_tests {

std::string bin(const std::string& program) { return std::string(TORVE_BIN_DIR) + "/" + program; }

TempDir::TempDir() {
    char tmpl[] = "/tmp/torve_e2e.XXXXXX";
    const char* d = mkdtemp(tmpl);
    path_ = d ? d : "/tmp";
}

TempDir::~TempDir() {
    if (path_.rfind("/tmp/torve_e2e.", 0) != 0) return;
    const std::string cmd = "chmod -R u+w '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {}
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

std::string TempDir::read(const std::string& name) const { return read_file(file(name)); }
bool TempDir::exists(const std::string& name) const { return file_exists(file(name)); }

namespace {

// A child that ends (or closes its input) before it has read all the keys
// it was given is no fault of the test: the write fails with EPIPE instead
// of the SIGPIPE killing the test process. SIGPIPE is blocked only around
// the write, and one it raised is taken off again, so the children started
// later still get the default disposition and mask.
ssize_t write_to_child(int fd, const char* data, size_t size) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const ssize_t w = write(fd, data, size);
    if (w < 0 && errno == EPIPE) {
        const struct timespec none = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {}
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return w;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& input,
                      const std::string& cwd, bool merge_err) {
    RunResult r;
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return r;
    std::vector<std::string> envs;
    bool has_path = false;
    for (auto& [k, v] : env) {
        envs.push_back(k + "=" + v);
        has_path |= k == "PATH";
    }
    if (!has_path) envs.push_back("PATH=/usr/bin:/bin");
    // The test's own home (set by the test main) reaches every child that
    // was not given one, so no save falls back to the account's real home;
    // a caller that names a HOME wants the backups below it.
    if (!env.count("HOME") && !env.count("TORVEBACKUP")) {
        for (const char* name : {"HOME", "TORVEBACKUP"})
            if (const char* v = std::getenv(name)) envs.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> argv, envp;
    std::string prog = program;
    argv.push_back(prog.data());
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(merge_err ? out[1] : err[1], 2);
        close(in[1]); close(out[0]); close(err[0]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(prog.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]); close(out[1]); close(err[1]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t sent = 0;
    if (input.empty()) { close(in[1]); in[1] = -1; }
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        struct pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        int n = in[1] >= 0 ? 3 : 2;
        // A child silent this long is hung: give up (a sanitizer build on a
        // loaded machine may work for a minute and more between lines).
        if (poll(p, nfds_t(n), 280000) <= 0) break;
        char buf[4096];
        for (int k = 0; k < 2; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP))) continue;
            ssize_t got = read(p[k].fd, buf, sizeof buf);
            if (got > 0) (k ? r.err : r.out).append(buf, size_t(got));
            else (k ? err_open : out_open) = false;
        }
        if (in[1] >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write_to_child(in[1], input.data() + sent, input.size() - sent);
            if (w > 0) sent += size_t(w);
            if (w < 0 || sent == input.size()) { close(in[1]); in[1] = -1; }
        }
    }
    if (in[1] >= 0) close(in[1]);
    close(out[0]); close(err[0]);
    int status = 0;
    if (out_open || err_open) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::map<std::string, std::string> own_env(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto& [k, v] : extra) env[k] = v;
    return env;
}

}  // namespace torve_tests

namespace torve_tests {

std::string compile(const TempDir& dir, const std::string& name, const std::string& source) {
    dir.write(name + ".e", source);
    RunResult r = run_program(bin("trvc"), {"-q", name + ".e"}, {}, "", dir.path());
    if (r.status == 0) return "";
    return "trvc " + name + ".e failed (" + std::to_string(r.status) + "): " + r.out + r.err;
}

RunResult run_torve(const TempDir& dir, const std::vector<std::string>& args, const std::string& input,
                    const std::map<std::string, std::string>& env) {
    std::vector<std::string> a{"-q"};
    a.insert(a.end(), args.begin(), args.end());
    std::map<std::string, std::string> e = env;
    e.emplace("PATH", std::string(TORVE_BIN_DIR) + ":/usr/bin:/bin");
    return run_program(bin("torve"), a, e, input, dir.path());
}

}  // namespace torve_tests

namespace torve_tests {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
}

std::string said(const std::string& out) {
    std::string r, line;
    std::istringstream in(out);
    while (std::getline(in, line))
        if (line.rfind("= ", 0) == 0) r += line.substr(2) + "\n";
    return r;
}

std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Each terminal has a server of its own: a server still shutting down after
// the last terminal of the same name must never take the next one's session.
Terminal::Terminal(const std::string& name) {
    static int made = 0;
    socket_ = name + std::to_string(getpid()) + "_" + std::to_string(++made);
}
Terminal::~Terminal() { kill_server(); }
std::string Terminal::tmux() const { return "tmux -L " + socket_ + " -f /dev/null"; }
void Terminal::start(const std::string& command) {
    shell_output(tmux() + " new-session -d -x 80 -y 25 \"" + command + "\"");
}
void Terminal::kill_server() {
    const int pid = std::atoi(shell_output(tmux() + " display -p '#{pid}' 2>/dev/null").c_str());
    shell_output(tmux() + " kill-server 2>/dev/null");
    if (pid <= 0) return;
    // Gone, or a zombie not yet reaped by whoever adopted it.
    auto running = [pid] {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
void Terminal::keys(const std::string& k) { shell_output(tmux() + " send-keys -t 0 " + k); }
std::string Terminal::screen(bool colours) {
    return shell_output(tmux() + (colours ? " capture-pane -e -p -t 0" : " capture-pane -p -t 0"));
}
std::string Terminal::row(int n) {
    std::istringstream in(screen());
    std::string line;
    for (int i = 0; i <= n && std::getline(in, line); ++i) {}
    return line;
}
int Terminal::cursor_row() {
    return std::atoi(shell_output(tmux() + " display -p -t 0 '#{cursor_y}'").c_str());
}
bool Terminal::escape() {
    const int before = cursor_row();
    keys("Escape");
    return wait_until([&](const std::string&) { return cursor_row() != before; });
}
bool Terminal::wait_until(const std::function<bool(const std::string&)>& seen, bool colours) {
    // A minute: far more than a loaded machine (or a sanitizer build) ever
    // needs, and still well inside the test's own time limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        if (seen(screen(colours))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    } while (std::chrono::steady_clock::now() < deadline);
    return seen(screen(colours));
}
bool Terminal::wait_text(const std::string& needle) {
    return wait_until([&](const std::string& s) { return s.find(needle) != std::string::npos; });
}

void start_torve(Terminal& t, const TempDir& d, const std::string& args, const std::string& env) {
    t.start("cd " + d.path() + " && HOME=" + d.path() + " TORVEBACKUP=" + d.path() + "/backup/ " + env + bin("torve") +
            " " + args + "; echo EDITOR-ENDED; sleep 30");
}

}  // namespace torve_tests
