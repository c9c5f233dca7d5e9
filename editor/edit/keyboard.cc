// The key reader.
#include "editor/edit/keyboard.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <poll.h>
#include <unistd.h>

#include "editor/edit/key_translate.h"
#include "editor/edit/term_decoder.h"
#include "editor/screen/highlight.h"
#include "editor/screen/redraw.h"
#include "editor/screen/screen.h"
#include "editor/screen/status.h"
#include "lib/messages/messages.h"
#include "lib/text/text.h"

namespace torve::edit {

namespace {

// A lone ESC is ESC when nothing follows within this time (the esc-delay
// setting; 0 takes ESC as the Esc key always).
constexpr int kEscTimeoutMs = 25;
constexpr int kEscTimeoutMaxMs = 2000;
constexpr uint32_t kBreakPollMs = 20;
constexpr int kIdleMs = 2000;
// A command that runs this long says so on the message row (once), so that
// a long search or change is not taken for a hung editor.
constexpr uint32_t kBusyMs = 1000;
constexpr const char* kBusyText = "Working...  Ctrl-C stops";

// Keys and mouse reports come in one stream from the terminal and are
// taken in the order they came: a key typed after a drag acts on what the
// drag selected. Each carries its place in that order.
struct QueuedKey {
    KeyCode key;
    uint16_t word;
    uint64_t order = 0;
};
struct QueuedMouse {
    InputEvent ev;
    uint64_t order = 0;
};

struct Reader {
    int fd = 0;
    bool terminal = false;
    bool eof = false;
    KeyboardOptions options;
    KeyboardHooks hooks;
    KeyboardSafetyHooks safety;
    TermDecoder decoder{true};
    std::deque<QueuedKey> keys;
    std::deque<std::string> pastes;  // the texts of the KEY_PASTE keys queued
    std::deque<QueuedMouse> mouse_queue;
    uint64_t arrived = 0;  // keys and mouse reports queued so far
    MouseState mouse;
    KeyCode last = 0;
    uint16_t last_word = 0;
    uint32_t last_poll = 0;
    uint32_t command_started = 0;  // when the last key was read
    bool busy_shown = false;
    bool in_step = false;       // polled from inside an engine step
    bool hangup_later = false;  // the terminal went while in_step
    uint8_t hook_switch = 0;
    int esc_delay_ms = kEscTimeoutMs;
    bool alt_reported = false;   // the terminal sends Alt in sequences of its own
    std::string hook_scan_codes;
};

Reader g_reader;
uint32_t (*g_clock)() = nullptr;
void (*volatile g_break_fn)() = nullptr;

uint32_t now_ms() {
    if (g_clock) return g_clock();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec * 1000u + static_cast<uint32_t>(ts.tv_nsec / 1000000));
}

void on_sigint(int) {
    if (auto fn = g_break_fn) fn();
}

void drain_decoder(bool idle) {
    InputEvent ev;
    while (g_reader.decoder.next(&ev, idle)) {
        if (ev.kind == InputEvent::Kind::Mouse) {
            // Clicks are timed when they arrive, so that two quick clicks
            // stay a double click while the editor is busy.
            ev.time_ms = now_ms();
            if (g_reader.mouse_queue.size() < kMouseQueueSize)
                g_reader.mouse_queue.push_back({ev, ++g_reader.arrived});
            continue;
        }
        if (ev.kind == InputEvent::Kind::Report) {
            screen::Display* d = screen::screen().display;
            if (!g_reader.alt_reported && d && d->use_key_reports(ev.report, ev.report_value)) {
                g_reader.alt_reported = true;
                g_reader.decoder.set_esc_prefix(false);
            }
            continue;
        }
        if (ev.kind == InputEvent::Kind::Paste) {
            g_reader.pastes.push_back(std::move(ev.text));
            g_reader.keys.push_back({KEY_PASTE, 0, ++g_reader.arrived});
            continue;
        }
        // A character beyond ASCII is one key that types its UTF-8 bytes.
        const KeyCode k = event_key(ev, g_reader.options.ignore_shift);
        if (ev.codepoint) {
            g_reader.keys.push_back({k, static_cast<uint16_t>(k < 256 ? k : 0), ++g_reader.arrived});
            continue;
        }
        if (k != 0 || ev.word == 0x0300) g_reader.keys.push_back({k, ev.word, ++g_reader.arrived});
    }
}

// The terminal is gone: the unsaved work is saved and the editor ends. From
// inside an engine step the save would find a change half made, so it
// waits for the next pump or key read outside the step, and the break asks
// the step to stop. False when it waits.
bool hang_up() {
    Reader& r = g_reader;
    if (r.in_step) {
        r.hangup_later = true;
        if (r.hooks.set_break) r.hooks.set_break();
        return false;
    }
    r.safety.hangup();
    return true;
}

// Runs a hangup that waited for the engine step to end.
void hangup_waiting() {
    Reader& r = g_reader;
    if (!r.hangup_later || r.in_step) return;
    r.hangup_later = false;
    r.safety.hangup();
}

// Reads what the input has within `timeout_ms` (-1: wait) and decodes it.
// Returns false when poll was interrupted by a signal.
bool pump(int timeout_ms) {
    Reader& r = g_reader;
    hangup_waiting();
    if (r.hangup_later) return true;
    if (r.eof) {
        drain_decoder(true);
        return true;
    }
    struct pollfd p{r.fd, POLLIN, 0};
    const bool blocking = timeout_ms != 0;
    if (blocking && r.safety.enter_wait && r.safety.enter_wait()) return false;
    const int n = ::poll(&p, 1, timeout_ms);
    if (blocking && r.safety.leave_wait) r.safety.leave_wait();
    if (n < 0) return errno != EINTR;
    if (n == 0) {
        if (r.decoder.pending()) drain_decoder(true);
        return true;
    }
    uint8_t buf[4096];
    const ssize_t got = ::read(r.fd, buf, sizeof buf);
    if (got <= 0) {
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return got >= 0 || errno != EINTR;
        // On a terminal, end of input or an error means the terminal is
        // gone (hung up): the unsaved work is saved before the editor ends.
        if (r.safety.hangup && (r.terminal || (got < 0 && errno == EIO)) && !hang_up()) return true;
        r.eof = true;
        drain_decoder(true);
        return true;
    }
    r.decoder.feed(buf, static_cast<size_t>(got));
    drain_decoder(false);
    // An unfinished sequence (a lone ESC, say) is finished by the timeout.
    while (r.decoder.pending() && !r.eof) {
        struct pollfd q{r.fd, POLLIN, 0};
        const int m = ::poll(&q, 1, r.esc_delay_ms > 0 ? r.esc_delay_ms : kEscTimeoutMs);
        if (m <= 0) {
            drain_decoder(true);
            break;
        }
        const ssize_t more = ::read(r.fd, buf, sizeof buf);
        if (more <= 0) {
            if (r.safety.hangup && (more == 0 ? r.terminal : errno == EIO) && !hang_up()) break;
            r.eof = more == 0;
            drain_decoder(true);
            break;
        }
        r.decoder.feed(buf, static_cast<size_t>(more));
        drain_decoder(false);
    }
    return true;
}

// Whether the oldest thing queued is a mouse report.
bool mouse_first() {
    const Reader& r = g_reader;
    return !r.mouse_queue.empty() && (r.keys.empty() || r.mouse_queue.front().order < r.keys.front().order);
}

// Takes the next key of the type-ahead or of the mouse queue, whichever
// came first.
bool take_queued(KeyCode* key) {
    Reader& r = g_reader;
    while (mouse_first()) {
        const InputEvent ev = r.mouse_queue.front().ev;
        r.mouse_queue.pop_front();
        if (!r.mouse.enabled) continue;
        KeyCode k;
        if (mouse_event_key(r.mouse, ev, ev.time_ms, &k)) {
            *key = k;
            r.last_word = 0;
            return true;
        }
    }
    if (r.keys.empty()) return false;
    *key = r.keys.front().key;
    r.last_word = r.keys.front().word;
    r.keys.pop_front();
    return true;
}

bool peek_queued(KeyCode* key) {
    Reader& r = g_reader;
    // A mouse report that makes no key is dropped here, so that it does not
    // count as a key waiting.
    while (mouse_first()) {
        MouseState copy = r.mouse;
        KeyCode k;
        const InputEvent& ev = r.mouse_queue.front().ev;
        if (r.mouse.enabled && mouse_event_key(copy, ev, ev.time_ms, &k)) {
            *key = k;
            return true;
        }
        mouse_event_key(r.mouse, ev, ev.time_ms, &k);
        r.mouse_queue.pop_front();
    }
    if (r.keys.empty()) return false;
    *key = r.keys.front().key;
    return true;
}

bool options_ok(std::string_view options, std::string_view allowed) {
    for (char c : options) {
        const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (allowed.find(u) == std::string_view::npos) return false;
    }
    return true;
}
bool has(std::string_view options, char letter) {
    for (char c : options)
        if (std::toupper(static_cast<unsigned char>(c)) == letter) return true;
    return false;
}

void bring_up_to_date(std::string_view options) {
    if (has(options, 'R')) return;
    if (has(options, 'C')) {
        screen::draw_status_items(screen::kRedrawCommandLine | screen::kRedrawModeField);
        screen::set_screen_cursor();
        screen::screen_sync();
        return;
    }
    screen::redraw_cycle(false);
}

} // namespace

std::string key_string_of(KeyCode value) {
    const KeyString ks = key_string(value);
    return std::string(reinterpret_cast<const char*>(ks.bytes), ks.len);
}

void keyboard_init(int fd, bool is_terminal, const KeyboardOptions& options) {
    Reader& r = g_reader;
    r.fd = fd;
    r.terminal = is_terminal;
    r.eof = false;
    r.options = options;
    r.decoder = TermDecoder(!is_terminal);
    r.decoder.set_esc_prefix(r.esc_delay_ms > 0 && !r.alt_reported);
    r.keys.clear();
    r.mouse_queue.clear();
    r.mouse = MouseState{};
    r.last = 0;
    r.last_word = 0;
}

void keyboard_set_safety_hooks(const KeyboardSafetyHooks& hooks) { g_reader.safety = hooks; }

void keyboard_set_hooks(const KeyboardHooks& hooks) {
    g_reader.hooks = hooks;
    g_break_fn = hooks.set_break;
}

void keyboard_install_break_signal() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
}

void keyboard_set_clock(uint32_t (*clock)()) { g_clock = clock; }

void keyboard_feed(const uint8_t* bytes, size_t n) {
    g_reader.decoder.feed(bytes, n);
    drain_decoder(false);
}

bool input_ended() { return g_reader.eof && g_reader.keys.empty() && g_reader.mouse_queue.empty(); }

bool key_waiting() {
    KeyCode k;
    if (peek_queued(&k)) return true;
    pump(0);
    return peek_queued(&k);
}

bool read_raw_key(KeyCode* key) {
    Reader& r = g_reader;
    hangup_waiting();
    screen::end_busy();
    bool idle_done = false;
    for (;;) {
        if (take_queued(key)) {
            r.last = *key;
            return true;
        }
        if (r.eof) {
            drain_decoder(true);
            if (take_queued(key)) {
                r.last = *key;
                return true;
            }
            return false;
        }
        // Colouring work left for idle time goes on until a key comes;
        // when it is done the windows are drawn with the right colours.
        if (screen::syntax_idle_pending()) {
            pump(0);
            if (!r.keys.empty() || !r.mouse_queue.empty() || r.eof) continue;
            if (screen::syntax_idle_step() && !screen::screen().given_back) {
                screen::mark_redraw(screen::kRedrawBufferWindows);
                screen::redraw_cycle(true);
            }
            continue;
        }
        // The display is brought up to date before waiting.
        screen::screen_sync();
        if (r.safety.idle && r.terminal && !idle_done) {
            // A first stretch of the wait; when no key came, the idle work
            // runs once (the recovery images) and the wait goes on.
            const bool ok = pump(kIdleMs);
            if (!ok) {
                // A signal: a window-size change is drawn while we wait.
                if (!screen::screen().given_back) screen::redraw_cycle(true);
                continue;
            }
            KeyCode k;
            if (!peek_queued(&k) && !r.eof) {
                r.safety.idle();
                idle_done = true;
            }
            continue;
        }
        if (!pump(-1)) {
            // A signal: a window-size change is drawn while we wait.
            if (!screen::screen().given_back) screen::redraw_cycle(true);
        }
    }
}

bool take_paste(std::string* text) {
    Reader& r = g_reader;
    if (r.pastes.empty()) return false;
    *text = std::move(r.pastes.front());
    r.pastes.pop_front();
    return true;
}

namespace {

// A paste answers no prompt: it is dropped, and the user told so.
void drop_paste() {
    std::string text;
    take_paste(&text);
    screen::show_macro_message("Paste ignored: a key is asked for", false);
    screen::redraw_cycle(true);
}

// The next queued key, pastes dropped.
bool peek_key_no_paste(KeyCode* key) {
    while (peek_queued(key)) {
        if (*key != KEY_PASTE) return true;
        g_reader.keys.pop_front();
        drop_paste();
    }
    return false;
}

} // namespace

bool read_key_no_paste(KeyCode* key, bool keyboard_only) {
    for (;;) {
        if (!read_key(key, keyboard_only)) return false;
        if (*key != KEY_PASTE) return true;
        drop_paste();
    }
}

bool read_key(KeyCode* key, bool keyboard_only) {
    Reader& r = g_reader;
    if (!keyboard_only && r.hooks.replay_key && r.hooks.replay_key(key)) {
        r.last = *key;
        return true;
    }
    if (!read_raw_key(key)) return false;
    r.command_started = now_ms();
    r.busy_shown = false;
    if (r.safety.key_arrived) r.safety.key_arrived();
    screen::message_key_arrived();
    if (!keyboard_only && r.hooks.record_key) r.hooks.record_key(*key);
    return true;
}

void poll_break() {
    Reader& r = g_reader;
    const uint32_t t = now_ms();
    if (t - r.last_poll < kBreakPollMs) return;
    r.last_poll = t;
    pump(0);
    if (!(r.hooks.macro_running && r.hooks.macro_running())) return;
    for (auto it = r.keys.begin(); it != r.keys.end(); ++it)
        if (it->key == 3) {
            r.keys.erase(it);
            if (r.hooks.set_break) r.hooks.set_break();
            return;
        }
    if (r.terminal && !r.busy_shown && r.command_started != 0 && t - r.command_started >= kBusyMs) {
        r.busy_shown = true;
        screen::show_busy(kBusyText);
    }
}

bool poll_break_in_step() {
    Reader& r = g_reader;
    const bool was = r.in_step;
    r.in_step = true;
    poll_break();
    r.in_step = was;
    return r.hangup_later;
}

int16_t getkey(std::string_view options, std::string* result) {
    Reader& r = g_reader;
    result->clear();
    if (!options.empty()) {
        const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(options[0])));
        if (first == 'D' || first == 'P' || first == 'T') {
            std::string_view rest = options.substr(1);
            if (first == 'T') {
                r.hook_scan_codes = std::string(rest.substr(0, 20));
                *result = r.hook_scan_codes;
                return 0;
            }
            int32_t n = 0;
            for (char c : rest) {
                if (c == ' ') continue;
                if (c < '0' || c > '9') return MSG_INVALID_NUMBER_ARG;
                n = n * 10 + (c - '0');
                if (n > 65535) return MSG_NUMERIC_OVERFLOW;
            }
            if (first == 'D') {
                screen::status().message_delay = static_cast<uint16_t>(n);
                *result = std::to_string(n);
            } else {
                r.hook_switch = n != 0;
                result->assign(1, r.hook_switch ? '1' : '0');
            }
            return 0;
        }
    }
    if (!options_ok(options, "RKCN")) return MSG_INVALID_ARGUMENT;
    bring_up_to_date(options);
    if (!has(options, 'N') && r.hooks.new_key_count) r.hooks.new_key_count();
    KeyCode k = 0;
    if (!read_key_no_paste(&k, has(options, 'K'))) return 0;
    *result = key_string_of(k);
    return 0;
}

int16_t testkey(std::string_view options, std::string* result) {
    result->clear();
    if (!options_ok(options, "RKC")) return MSG_INVALID_ARGUMENT;
    bring_up_to_date(options);
    KeyCode k;
    // While a keyboard macro is replayed, its next key is the key waiting.
    if (!has(options, 'K') && g_reader.hooks.replaying && g_reader.hooks.replaying()) {
        if (g_reader.hooks.peek_replay && g_reader.hooks.peek_replay(&k)) *result = key_string_of(k);
        return 0;
    }
    if (peek_key_no_paste(&k) || (pump(0), peek_key_no_paste(&k))) *result = key_string_of(k);
    return 0;
}

int16_t lastkey(const std::string* set, std::string* result) {
    Reader& r = g_reader;
    if (set) {
        KeyCode v;
        if (!key_from_string(reinterpret_cast<const uint8_t*>(set->data()), set->size(), &v))
            return MSG_INVALID_ARGUMENT;
        r.last = v;
    }
    *result = key_string_of(r.last);
    return 0;
}

std::string raw_lastkey() {
    std::string s;
    s.push_back(static_cast<char>(g_reader.last_word & 0xFF));
    s.push_back(static_cast<char>(g_reader.last_word >> 8));
    return s;
}

int16_t esc_delay(const int32_t* set, int32_t* result) {
    Reader& r = g_reader;
    if (set) {
        if (*set < 0 || *set > kEscTimeoutMaxMs) return MSG_INVALID_ARGUMENT;
        r.esc_delay_ms = static_cast<int>(*set);
        r.decoder.set_esc_prefix(r.esc_delay_ms > 0 && !r.alt_reported);
    }
    *result = r.esc_delay_ms;
    return 0;
}

KeyCode last_key() { return g_reader.last; }
MouseState& mouse_state() { return g_reader.mouse; }

} // namespace torve::edit
