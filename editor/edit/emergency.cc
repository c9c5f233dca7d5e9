// The emergency save on signals and on losing the terminal.
#include "editor/edit/emergency.h"

#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>

#include "editor/edit/editing.h"
#include "editor/interp/vm.h"
#include "editor/screen/display.h"
#include "engine/buffer.h"
#include "engine/recovery.h"
#include "engine/recovery_image.h"

namespace torve::edit {

namespace {

volatile sig_atomic_t g_pending = 0;      // the signal waiting for a safe point
volatile sig_atomic_t g_in_key_wait = 0;  // the editor sits in its key wait
volatile sig_atomic_t g_saving = 0;
volatile sig_atomic_t g_fatal = 0;        // a fatal signal: touch as little as possible

constexpr int kTerminating[] = {SIGHUP, SIGTERM, SIGQUIT};
constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void write_err(const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(2, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

[[noreturn]] void die_by(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

[[noreturn]] void save_and_exit(int sig) {
    if (g_saving) die_by(sig);  // a second signal while saving: go now
    g_saving = 1;
    // The copies are written with no key read or busy row between: this
    // may run in a signal handler.
    engine_set_poll(nullptr, nullptr);
    // Should the save itself hang, the alarm's default action ends it.
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(10);
    std::string report;
#if TORVE_HAVE_EDITING
    // The line being edited is the buffer's too.
    if (!g_fatal) flush_line();
#endif
    const int n = recovery_write_all(&report);
    // The copies just written hold what the images held.
    if (!g_fatal) recovery_images_remove_all();
    screen::restore_terminal_for_exit();
    if (n > 0) {
        const char head[] = "torve: unsaved changes were written to recovery files:\n";
        write_err(head, sizeof head - 1);
        write_err(report.data(), report.size());
    }
    die_by(sig);
}

// A write past the file size limit (ulimit -f) fails with EFBIG, and the
// save says so and puts back what it wrote over; by default the signal
// would end the editor. A handler, not SIG_IGN: programs the editor starts
// get the default again.
void on_file_too_large(int) {}

void on_signal(int sig) {
    if (sig == SIGALRM) {
        // Inside an engine step the text may be half changed: the step
        // has been asked to stop (the break) and the save waits for it.
        if (engine_in_step()) {
            ::alarm(1);
            return;
        }
        // The running code did not reach a safe point in time.
        save_and_exit(g_pending ? g_pending : SIGTERM);
    }
    for (int f : kFatal)
        if (sig == f) {
            g_fatal = 1;
            save_and_exit(sig);
        }
    if (g_in_key_wait) save_and_exit(sig);
    if (!g_pending) {
        g_pending = sig;
        vm_set_break();
        ::alarm(2);
    }
}

} // namespace

void emergency_install() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : kTerminating) sigaddset(&sa.sa_mask, s);
    sigaddset(&sa.sa_mask, SIGALRM);
    for (int s : kTerminating) sigaction(s, &sa, nullptr);
    sigaction(SIGALRM, &sa, nullptr);
    sa.sa_flags = SA_RESETHAND;
    for (int s : kFatal) sigaction(s, &sa, nullptr);
    struct sigaction fsz;
    std::memset(&fsz, 0, sizeof fsz);
    fsz.sa_handler = on_file_too_large;
    sigemptyset(&fsz.sa_mask);
    fsz.sa_flags = SA_RESTART;
    sigaction(SIGXFSZ, &fsz, nullptr);
}

bool emergency_enter_key_wait() {
    g_in_key_wait = 1;
    return g_pending != 0;
}

void emergency_leave_key_wait() { g_in_key_wait = 0; }

void emergency_run_pending() {
    g_in_key_wait = 0;
    save_and_exit(g_pending ? g_pending : SIGTERM);
}

void emergency_hangup() { save_and_exit(SIGHUP); }

} // namespace torve::edit
