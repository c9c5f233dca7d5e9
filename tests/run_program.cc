// Child processes for the end-to-end tests.
#include "tests/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace torve_tests {

std::string bin(const std::string& program) { return std::string(TORVE_BIN_DIR) + "/" + program; }

TempDir::TempDir() {
    char tmpl[] = "/tmp/torve_e2e.XXXXXX";
    const char* d = mkdtemp(tmpl);
    path_ = d ? d : "/tmp";
}

TempDir::~TempDir() {
    if (path_.rfind("/tmp/torve_e2e.", 0) == 0) std::system(("rm -rf '" + path_ + "'").c_str());
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& input,
                      const std::string& cwd) {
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
        dup2(err[1], 2);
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
        if (poll(p, nfds_t(n), 20000) <= 0) break;  // a hung child: give up
        char buf[4096];
        for (int k = 0; k < 2; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP))) continue;
            ssize_t got = read(p[k].fd, buf, sizeof buf);
            if (got > 0) (k ? r.err : r.out).append(buf, size_t(got));
            else (k ? err_open : out_open) = false;
        }
        if (in[1] >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in[1], input.data() + sent, input.size() - sent);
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
