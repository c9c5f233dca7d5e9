// Wiring of screen, keyboard, line storage and machine.
#include "editor/edit/session.h"

#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "editor/edit/emergency.h"
#if TORVE_HAVE_EDITING
#include "editor/edit/editing.h"
#endif
#include "editor/edit/input_builtins.h"
#include "editor/interp/vm.h"
#include "editor/screen/engine_text.h"
#include "editor/screen/redraw.h"
#include "editor/screen/screen_builtins.h"
#include "editor/screen/status.h"
#include "engine/files.h"
#include "editor/interp/machine_builtins.h"
#include "engine/recovery_image.h"
#include "lib/text/text.h"

namespace torve::edit {

namespace {

std::unique_ptr<screen::Display> g_display;

// TORVE_BREAK_AT_POLL=K:N (for tests): in the K-th command (from a key) that
// comes to a poll where an engine step would stop at a break, its N-th such
// poll acts as a Ctrl-C typed then, once. Every poll then reaches the hook,
// so that where the break lands does not depend on time.
struct BreakKnob {
    long long command = 0, poll = 0;  // K and N; 0: off
    long long commands = 0, polls = 0;
    bool counted = false, fired = false;
} g_knob;

void read_break_knob() {
    const char* v = std::getenv("TORVE_BREAK_AT_POLL");
    if (!v) return;
    char* end = nullptr;
    const long long k = std::strtoll(v, &end, 10);
    if (!end || *end != ':') return;
    const long long n = std::strtoll(end + 1, &end, 10);
    if (*end != '\0' || k < 1 || n < 1) return;
    g_knob.command = k;
    g_knob.poll = n;
}

bool engine_poll(void*, bool may_stop) {
    BreakKnob& b = g_knob;
    if (b.command && !b.fired && may_stop) {
        if (!b.counted) {
            b.counted = true;
            ++b.commands;
        }
        if (b.commands == b.command && ++b.polls == b.poll) {
            b.fired = true;
            vm_set_break();
        }
    }
    poll_break_in_step();
    return vm_break_set();
}

bool read_for_screen(uint32_t* key) {
    KeyCode k;
    if (!read_key_no_paste(&k)) return false;
    *key = k;
    return true;
}

} // namespace

int16_t session_start(const SessionOptions& o) {
    text::set_utf8(true);
    const bool tty = !o.headless && isatty(0) && isatty(1);
    g_display = tty ? screen::make_terminal_display(0, 1)
                    : screen::make_headless_display(25, 80, false);
    if (int16_t rc = screen::screen_init(g_display.get(), o.screen); rc != 0) return rc;
    screen::screen().on_resize = o.resize_windows;
    screen::init_pools(o.pools);
    screen::use_engine_text();
    screen::text_hooks().end_editor = o.end_editor;
    keyboard_init(0, tty, o.keys);
    KeyboardHooks kh;
    kh.macro_running = [] { return vm_running(); };
    kh.set_break = vm_set_break;
    keyboard_set_hooks(kh);
    KeyboardSafetyHooks sh;
    sh.key_arrived = [] {
        g_knob.counted = false;
        g_knob.polls = 0;
        buf_check_sources();
    };
    sh.enter_wait = [] {
        if (emergency_enter_key_wait()) emergency_run_pending();
        return false;
    };
    sh.leave_wait = emergency_leave_key_wait;
    sh.hangup = [] { emergency_hangup(); };
    sh.idle = [] {
#if TORVE_HAVE_EDITING
        // The line being typed is part of the text the image keeps.
        flush_line();
#endif
        // A key that comes while a large image is written is not kept
        // waiting: the image is given up until the next idle time.
        recovery_images_update(key_waiting);
    };
    keyboard_set_safety_hooks(sh);
    // The engine's long steps ask here between their pieces of work: keys
    // are read (a Ctrl-C while a macro runs sets the break), the busy row
    // shows after a second, and the step stops where it can.
    read_break_knob();
    engine_set_poll(engine_poll, nullptr, g_knob.command ? PollPace{0, 1} : PollPace{});
    emergency_install();
    keyboard_install_break_signal();
    screen::RedrawHooks rh;
    rh.key_waiting = [] { return key_waiting(); };
    rh.read_key_for_message = read_for_screen;
    screen::set_redraw_hooks(rh);
    screen::set_prompt_key_reader(read_for_screen);
    screen::set_message_key_waiting([] { return key_waiting(); });
    screen::text_hooks().mouse_on = [] { return mouse_state().enabled; };
    screen::install_reporter_display();
    screen::register_screen_builtins();
    register_input_builtins();
    dos_register_machine_builtins();
    return 0;
}

void session_end() {
    engine_set_poll(nullptr, nullptr);
    screen::screen_shutdown();
}

screen::Display* session_display() { return g_display.get(); }

} // namespace torve::edit
