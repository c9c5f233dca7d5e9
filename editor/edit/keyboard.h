// The key reader: terminal (or batch) input through the decoder and the key
// translation into key values, with type-ahead, the mouse queue, the
// Ctrl-Break poll and the key-reading built-ins.
//
// The command loop reads keys with read_key(); the redraw cycle asks
// key_waiting() so that type-ahead is served before any drawing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "editor/edit/mouse.h"
#include "lib/keys/keys.h"

namespace torve::edit {

struct KeyboardOptions {
    bool ignore_shift = false;  // "-sk"
};

// What the key reader needs from the keyboard-macro layer and the machine.
struct KeyboardHooks {
    // A replayed keyboard macro gives the next key (false: none).
    bool (*replay_key)(KeyCode* key) = nullptr;
    bool (*replaying)() = nullptr;
    // The key the replay gives next, left there (testkey).
    bool (*peek_replay)(KeyCode* key) = nullptr;
    // A key read from the keyboard is offered for recording.
    void (*record_key)(KeyCode key) = nullptr;
    // A new count of the keys recorded for the current command starts.
    void (*new_key_count)() = nullptr;
    // A macro is running: Ctrl-C typed is then a break.
    bool (*macro_running)() = nullptr;
    // Sets the machine's break flag (async-signal-safe).
    void (*set_break)() = nullptr;
};

// What keeps work safe while keys are read; set on its own, so that the
// hooks above can be replaced without losing these.
struct KeyboardSafetyHooks {
    // A key arrived from the keyboard (the files under lazily read buffers
    // are looked at before the command runs).
    void (*key_arrived)() = nullptr;
    // Around the blocking wait for a key: enter returns true when the
    // editor must stop waiting and end (an emergency is pending).
    bool (*enter_wait)() = nullptr;
    void (*leave_wait)() = nullptr;
    // The terminal is gone: a read error or end of input on a terminal.
    void (*hangup)() = nullptr;
    // No key for a while (about two seconds) while waiting: once per wait.
    void (*idle)() = nullptr;
};

// Starts reading from `fd`. A terminal is read raw (the screen's terminal
// back end sets the mode); other input is batch input, where a line feed
// is ENTER and the end of the input ends reading.
void keyboard_init(int fd, bool is_terminal, const KeyboardOptions& options = {});
void keyboard_set_hooks(const KeyboardHooks& hooks);
void keyboard_set_safety_hooks(const KeyboardSafetyHooks& hooks);
// Installs the SIGINT handler that sets the break flag.
void keyboard_install_break_signal();
// The clock used for double clicks (tests replace it).
void keyboard_set_clock(uint32_t (*now_ms)());

// Batch input: bytes handed in directly (tests, scripted keys).
void keyboard_feed(const uint8_t* bytes, size_t n);

bool key_waiting();
// Blocks for the next key from the keyboard and mouse; false when the input
// has ended.
bool read_raw_key(KeyCode* key);
// The command loop's key read: a replayed keyboard macro first (unless
// `keyboard_only`), then the keyboard; keys from the keyboard are recorded.
bool read_key(KeyCode* key, bool keyboard_only = false);
// The same, but a paste (KEY_PASTE) answers nothing here: it is dropped with
// a message and the next key read (prompts, `getkey`).
bool read_key_no_paste(KeyCode* key, bool keyboard_only = false);
// The text of the KEY_PASTE key read last (false when none is kept).
bool take_paste(std::string* text);
// Cheap poll for Ctrl-C while a macro runs (at most every 20 ms).
void poll_break();
// The same from inside an engine step (its poll hook): keys are read and
// queued, but a lost terminal's emergency save waits for the next key read
// or pump outside the step (true then; the break flag is set).
bool poll_break_in_step();
bool input_ended();

// Built-ins.
int16_t getkey(std::string_view options, std::string* result);
int16_t testkey(std::string_view options, std::string* result);
int16_t lastkey(const std::string* set, std::string* result);
std::string raw_lastkey();
KeyCode last_key();
// esc-delay: the milliseconds a lone ESC waits for a following byte before
// it is the Esc key (a following byte makes it the Alt prefix); 0 takes ESC
// as the Esc key always. With `set`, first sets it (0..2000, else -3015).
int16_t esc_delay(const int32_t* set, int32_t* result);

MouseState& mouse_state();

// The key string of a key value as a std::string.
std::string key_string_of(KeyCode value);

} // namespace torve::edit
