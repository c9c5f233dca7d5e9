// The shell built-in and the built-ins of processes and memory that only
// the other operating system's build provides.
#include "editor/files/shell.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "editor/files/file_commands.h"
#include "editor/files/options.h"
#include "editor/interp/opcodes.h"
#include "editor/interp/vm.h"
#include "editor/names/editor_machine.h"
#include "editor/screen/redraw.h"
#include "editor/screen/screen.h"
#include "editor/screen/status.h"
#include "lib/messages/messages.h"
#include "lib/dos/dos.h"
#include "lib/pstr/pstr.h"

namespace torve::files {

namespace {

constexpr size_t kRedirectNameCap = 200;
constexpr char kShellSyntax[] = "<>|;&$`*?()\"'";

bool has_shell_syntax(std::string_view s) { return s.find_first_of(kShellSyntax) != std::string_view::npos; }

std::string trim_blanks(std::string_view s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return std::string();
    return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
}

// The redirections the editor does itself, taken out of the line.
struct Redirection {
    std::string out_file;       // "" = standard output stays
    bool error_follows = false; // "2>&1": standard error goes where standard output goes
};

// Takes "2>&1" and one plain "> name" out of the line, where no double
// quote comes before them. A ">" that is part of ">>", "2>", ">&", ">|"
// or "&>" stays for the interpreter, and so does one whose file name holds
// shell syntax (the interpreter would expand it).
void take_redirections(std::string* line, Redirection* r) {
    size_t limit = line->find('"');
    if (limit == std::string::npos) limit = line->size();
    const size_t both = line->find("2>&1");
    if (both != std::string::npos && both < limit) {
        line->erase(both, 4);
        r->error_follows = true;
        limit -= 4;
    }
    for (size_t p = 0; p < limit; ++p) {
        if ((*line)[p] != '>') continue;
        const char before = p > 0 ? (*line)[p - 1] : ' ';
        const char after = p + 1 < line->size() ? (*line)[p + 1] : ' ';
        if (after == '>' || after == '&' || after == '|' || before == '>' || before == '&' ||
            std::isdigit(static_cast<unsigned char>(before)))
            continue;
        size_t b = p + 1;
        while (b < line->size() && (*line)[b] == ' ') ++b;
        size_t e = b;
        while (e < line->size() && (*line)[e] != ' ') ++e;
        const std::string name = line->substr(b, e - b);
        if (name.empty() || name.size() > kRedirectNameCap || has_shell_syntax(name)) return;
        r->out_file = name;
        line->erase(p, e - p);
        return;
    }
}

// Blank-separated words; the caller has made sure no quotes are left.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        const size_t b = i;
        while (i < line.size() && line[i] != ' ') ++i;
        words.push_back(line.substr(b, i - b));
    }
    return words;
}

// The duplicate of standard output made on the first run, kept until the
// editor ends; standard error gets its own, so that each goes back where
// it was.
int saved_fd(int fd) {
    static int saved[3] = {-1, -1, -1};
    if (saved[fd] < 0) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    return saved[fd];
}

// Copies what the child writes into the pipe to the file and to the
// editor's own standard output until the child has ended and the pipe is
// empty (a program the child left running cannot hold the editor).
class OutputCopier {
public:
    OutputCopier(int from, int file, int screen) : from_(from), file_(file), screen_(screen) {
        thread_ = std::thread([this] { pump(); });
    }
    void finish() {
        done_ = true;
        thread_.join();
        close(from_);
    }

private:
    void pump() {
        char buf[4096];
        for (;;) {
            pollfd p{from_, POLLIN, 0};
            const int ready = poll(&p, 1, done_ ? 0 : 50);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                if (done_) return;
                continue;
            }
            const ssize_t n = read(from_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            write_all(file_, buf, static_cast<size_t>(n));
            if (screen_ >= 0) write_all(screen_, buf, static_cast<size_t>(n));
        }
    }
    static void write_all(int fd, const char* b, size_t n) {
        while (n > 0) {
            const ssize_t w = write(fd, b, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            b += w;
            n -= static_cast<size_t>(w);
        }
    }
    int from_, file_, screen_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A program that had the screen leaves its output on the terminal until a
// key is typed, so that it can be read before the editor draws again.
void pause_after_program() {
    screen::console_key_prompt(pstr_view(compose_message(MSG_HIT_ANY_KEY)));
}

// The screen around a child: on a terminal the child gets the screen and
// the keyboard unless the run is quiet; in batch use, and in a quiet run
// that leaves the screen to the editor, it gets no input, so that it reads
// nothing of the editor's own. The screen is given back before any
// redirection, so that the terminal's own sequences and the pause reach the
// terminal and not the redirection file.
class ScreenHandover {
public:
    explicit ScreenHandover(const RunOptions& o) : o_(o) {
        screen::ScreenState& s = screen::screen();
        terminal_ = s.display && s.display->is_terminal();
        had_screen_ = s.given_back;
        give_back_ = terminal_ && !o.quiet && !had_screen_;
        if (give_back_) screen::give_back_screen();
    }
    bool child_keyboard() const { return give_back_ || (terminal_ && had_screen_); }
    void end(bool child_ran) {
        screen::ScreenState& s = screen::screen();
        if (give_back_) {
            if (o_.pause && child_ran) pause_after_program();
            screen::take_screen();
        } else if (terminal_ && o_.quiet && !had_screen_) {
            // What the child wrote went over the editor's screen.
            s.display->invalidate();
            screen::mark_everything();
        }
    }

private:
    RunOptions o_;
    bool terminal_ = false, had_screen_ = false, give_back_ = false;
};

// ---- Built-ins ----

int16_t b_shell(BuiltinCall& c) {
    const std::string line(pstr_view(c.arg(1)));
    bool program_only = false, quiet = false, show = false;
    for (char o : pstr_view(c.arg(2))) {
        switch (std::toupper(static_cast<unsigned char>(o))) {
            case 'P': program_only = true; break;
            case 'Q': quiet = true; break;
            case 'E': show = true; break;
            case ' ': break;
            default: return MSG_INVALID_ARGUMENT;
        }
    }
    // Argument 3 is accepted and not used.
    std::string text = trim_blanks(line);
    // A leading number before more text is the memory the program needs.
    size_t d = 0;
    while (d < text.size() && std::isdigit(static_cast<unsigned char>(text[d]))) ++d;
    if (d > 0 && d < text.size() && text[d] == ' ') text = trim_blanks(std::string_view(text).substr(d));
    if (text.empty()) return MSG_FILE_NOT_FOUND;
    if (!program_only && !is_interpreter_command(text)) {
        // A macro module of that name runs as a one-shot command (compiled
        // first when only its source is there).
        EditorMachine& em = editor_machine();
        const size_t e = text.find(' ');
        const std::string word = text.substr(0, e);
        const std::string rest = e == std::string::npos ? std::string() : trim_blanks(std::string_view(text).substr(e));
        const std::string found = find_macro_file(em.world, word);
        if (!found.empty()) {
            if (int16_t rc = em.world.run_module_file(found, rest)) return rc < 0 ? rc : quiet_rc(rc);
            vm_run();
            return 0;
        }
    }
    int32_t code = 0;
    RunOptions o;
    o.quiet = quiet;
    o.show_output = show;
    if (int16_t rc = run_program_line(text, o, &code)) return rc;
    return quiet_rc(static_cast<int16_t>(code));
}

int16_t b_shell_state(BuiltinCall& c) {
    c.set_result_int(screen::screen().given_back ? 1 : 0);
    return 0;
}

int16_t b_concur_shell(BuiltinCall&) { return MSG_FN_NOT_IN_DOS_MODE; }

int16_t b_process_info(BuiltinCall& c) {
    c.set_result_int(0);
    return 0;
}

int16_t b_stop_process(BuiltinCall&) { return 0; }

// The memory and system-call built-ins: the machine has already read their
// operands (output variables included) when this reports.
int16_t b_other_system_only(BuiltinCall&) { return MSG_ILLEGAL_OPCODE; }

}  // namespace

std::string command_interpreter() {
    for (const char* v : {"COMSPEC", "SHELL"}) {
        const char* s = env_get(v);
        if (s && *s) return s;
    }
    return "/bin/sh";
}

bool is_interpreter_command(const std::string& line) {
    // The shell's own commands: those that act on the shell itself (and
    // so only mean something inside one), the special built-ins among them.
    static const char* const kOwnCommands[] = {
        "cd",    "export", "set",   "ulimit",  "umask", "alias", "unalias", "source", ".",       "exec",
        "eval",  "exit",   "unset", "readonly", "shift", "trap",  "times",   "return", "break", "continue",
        ":",     "read",   "wait",  "type",    "hash",  "command", "getopts", "jobs", "fg",    "bg"};
    if (has_shell_syntax(line)) return true;
    const std::string text = trim_blanks(line);
    const std::string first = text.substr(0, text.find(' '));
    for (const char* b : kOwnCommands)
        if (first == b) return true;
    return false;
}

int16_t run_program_line(const std::string& line, const RunOptions& o, int32_t* exit_code) {
    *exit_code = 0;
    std::string text = trim_blanks(line);
    // A leading number before more text is the memory the program needs:
    // not needed here.
    size_t d = 0;
    while (d < text.size() && std::isdigit(static_cast<unsigned char>(text[d]))) ++d;
    if (d > 0 && d < text.size() && text[d] == ' ') text = trim_blanks(std::string_view(text).substr(d));
    Redirection r;
    take_redirections(&text, &r);
    text = trim_blanks(text);
    if (text.empty()) return MSG_FILE_NOT_FOUND;
    std::vector<std::string> words;
    if (is_interpreter_command(text)) words = {command_interpreter(), "-c", text};
    else words = split_words(text);

    std::fflush(stdout);
    std::fflush(stderr);
    const int out_saved = saved_fd(1);
    const int err_saved = r.error_follows ? saved_fd(2) : -1;
    if (out_saved < 0 || (r.error_follows && err_saved < 0)) return MSG_TOO_MANY_OPEN_FILES;
    FileHandle file = -1;
    int pipe_fds[2] = {-1, -1};
    OutputCopier* copier = nullptr;
    if (!r.out_file.empty())
        if (int16_t rc = file_open(r.out_file.c_str(), FILE_WRITE_NEW, &file)) return rc;
    ScreenHandover screen_handover(o);
    if (file >= 0) {
        int target = file;
        if (o.show_output && pipe2(pipe_fds, O_CLOEXEC) == 0) target = pipe_fds[1];
        dup2(target, 1);
    }
    if (r.error_follows) dup2(1, 2);
    if (pipe_fds[1] >= 0) {
        copier = new OutputCopier(pipe_fds[0], file, out_saved);
        close(pipe_fds[1]);
    }
    const int16_t rc = run_child_words(words, screen_handover.child_keyboard(), exit_code);
    std::fflush(stdout);
    std::fflush(stderr);
    if (r.error_follows) dup2(err_saved, 2);
    if (file >= 0) dup2(out_saved, 1);
    if (copier) {
        copier->finish();
        delete copier;
    }
    screen_handover.end(rc == 0);
    if (file >= 0) file_close(file);
    return rc;
}

void register_shell_builtins() {
    struct Entry {
        Op op;
        BuiltinFn fn;
    };
    static const Entry kTable[] = {
        {Op::SHELL, b_shell},
        {Op::SHELL_STATE, b_shell_state},
        {Op::CONCUR_SHELL, b_concur_shell},
        {Op::PROCESS_INFO, b_process_info},
        {Op::STOP_PROCESS, b_stop_process},
        {Op::OSCALL, b_other_system_only},
        {Op::OSPROCADDR, b_other_system_only},
        {Op::ALLOCMEM, b_other_system_only},
        {Op::FREEMEM, b_other_system_only},
        {Op::PEEKMEM, b_other_system_only},
        {Op::PEEKVAR, b_other_system_only},
        {Op::POKEMEM, b_other_system_only},
        {Op::POKEVAR, b_other_system_only},
        {Op::POSMEM, b_other_system_only},
    };
    for (const Entry& e : kTable) vm_register_builtin(static_cast<OpcodeNo>(e.op), e.fn);
}

// ---- Child programs ----

namespace {
int16_t run_child(const std::vector<std::string>& given, bool keep_input, int32_t* exit_code, bool* exited);
}  // namespace

int16_t run_child_program(const std::string& command_line, bool keep_input) {
    // Blanks separate the words; a word in double quotes keeps its blanks.
    // No shell sees the line, so nothing in a file name is taken as syntax.
    std::vector<std::string> words;
    size_t i = 0;
    while (i < command_line.size()) {
        while (i < command_line.size() && command_line[i] == ' ') ++i;
        if (i >= command_line.size()) break;
        if (command_line[i] == '"') {
            size_t e = command_line.find('"', i + 1);
            if (e == std::string::npos) e = command_line.size();
            words.push_back(command_line.substr(i + 1, e - i - 1));
            i = e + 1;
            continue;
        }
        size_t b = i;
        while (i < command_line.size() && command_line[i] != ' ') ++i;
        words.push_back(command_line.substr(b, i - b));
    }
    // A leading number is the memory the program asks for: not needed here.
    if (!words.empty() && words[0].find_first_not_of("0123456789") == std::string::npos) words.erase(words.begin());
    int32_t code = 0;
    bool exited = false;
    if (int16_t rc = run_child(words, keep_input, &code, &exited)) return rc;
    if (exited && code == 127) return MSG_FILE_NOT_FOUND;
    // The program's own exit status (128 + the signal that ended it), as a
    // program run from the command line gives it.
    return static_cast<int16_t>(code);
}

int16_t run_child_words(const std::vector<std::string>& words, bool keep_input, int32_t* exit_code) {
    bool exited = false;
    return run_child(words, keep_input, exit_code, &exited);
}

namespace {
int16_t run_child(const std::vector<std::string>& given, bool keep_input, int32_t* exit_code, bool* exited) {
    *exit_code = 0;
    std::vector<std::string> words = given;
    if (words.empty() || words[0].empty()) return MSG_FILE_NOT_FOUND;
    std::string prog = words[0];
    std::string exe;
    if (prog.find('/') != std::string::npos) {
        exe = prog;
    } else {
        std::error_code ec;
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            std::filesystem::path cand = self.parent_path() / prog;
            if (access(cand.c_str(), X_OK) == 0) exe = cand.string();
        }
        if (exe.empty()) {
            const char* path = std::getenv("PATH");
            std::string p = path ? path : "/usr/bin:/bin";
            size_t s = 0;
            while (exe.empty() && s <= p.size()) {
                size_t e = p.find(':', s);
                if (e == std::string::npos) e = p.size();
                std::string dir = p.substr(s, e - s);
                if (dir.empty()) dir.assign(1, '.');
                std::string cand = dir;
                cand += '/';
                cand += prog;
                if (access(cand.c_str(), X_OK) == 0) exe = cand;
                s = e + 1;
            }
        }
    }
    if (exe.empty()) return MSG_FILE_NOT_FOUND;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    // The child reports a failed exec through this pipe (closed on exec).
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return MSG_INSUFFICIENT_MEMORY;
    // Ctrl-C and Ctrl-\ typed while the child runs are the child's alone:
    // the editor ignores them until it is back (its unsaved work must not
    // die with the child's signal).
    struct sigaction ignore{}, old_int{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    auto restore_signals = [&] {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
    };
    pid_t pid = fork();
    if (pid < 0) {
        restore_signals();
        close(report[0]);
        close(report[1]);
        return MSG_INSUFFICIENT_MEMORY;
    }
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        close(report[0]);
        if (!keep_input) {
            int devnull = open("/dev/null", O_RDONLY);
            if (devnull >= 0) dup2(devnull, 0);
        }
        execv(exe.c_str(), argv.data());
        int err = errno;
        ssize_t ignored = write(report[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int exec_errno = 0;
    ssize_t got;
    do got = read(report[0], &exec_errno, sizeof exec_errno);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            restore_signals();
            return MSG_FILE_NOT_FOUND;
        }
    }
    restore_signals();
    if (got == static_cast<ssize_t>(sizeof exec_errno))
        return exec_errno == E2BIG ? MSG_COMMAND_LINE_TOO_LONG : MSG_FILE_NOT_FOUND;
    *exited = WIFEXITED(status);
    if (WIFEXITED(status)) *exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) *exit_code = 128 + WTERMSIG(status);
    else *exit_code = 256;
    return 0;
}
}  // namespace

}  // namespace torve::files
