// The terminal input decoder: bytes from the terminal become the BIOS
// keyboard words and shift flags a PC keyboard would have given for the
// same key (NumLock off), and mouse reports.
//
// Understood: UTF-8 and C0 bytes, ESC as an Alt prefix, CSI keys with
// modifier parameters (CSI 1;5C, CSI 15;2~), SS3 keys, xterm's
// modifyOtherKeys (CSI 27;m;c~), CSI c;m u, the Linux console's ESC [[A..,
// SGR mouse reports and bracketed paste (handed over whole, as text).
// Unknown sequences are consumed to their final byte and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "lib/keys/keys.h"

namespace torve::edit {

struct InputEvent {
    enum class Kind : uint8_t { Key, Mouse, Paste, Report };
    Kind kind = Kind::Key;
    uint16_t word = 0;   // Key: scan * 256 + character
    uint32_t codepoint = 0; // Key: a character beyond ASCII typed (word is 0 then)
    uint16_t shift = 0;  // shift flags (key_translate.h)
    int16_t x = 0, y = 0; // Mouse: cell column and row (0-based)
    uint8_t buttons = 0;  // Mouse: bit 0 left, 1 right, 2 middle
    uint32_t time_ms = 0; // Mouse: when the report arrived (the key reader sets it)
    std::string text;     // Paste: the bytes between the paste markers, as sent
    // Report: the terminal's answer to a query made at start: 'k' it speaks
    // the kitty keyboard protocol (CSI ? flags u), 'm' its modifyOtherKeys
    // level (CSI > 4 ; level m) in report_value.
    char report = 0;
    int report_value = 0;
};

class TermDecoder {
public:
    // Batch input (not a terminal): a line feed is ENTER.
    explicit TermDecoder(bool lf_is_enter = false) : lf_is_enter_(lf_is_enter) {}

    void feed(const uint8_t* bytes, size_t n);
    void feed(const std::string& s) { feed(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

    // The next complete event. With `idle` (no byte arrived within the ESC
    // timeout, or input ended) an unfinished sequence is resolved: a lone
    // ESC is ESC, a partial sequence is dropped.
    bool next(InputEvent* ev, bool idle = false);
    // Bytes wait that do not yet make an event.
    bool pending() const { return !in_.empty(); }
    // With the prefix off, ESC followed by anything but "[" or "O" is the
    // Esc key and the next byte a key of its own (for terminals that report
    // Alt in sequences of their own, and by choice).
    void set_esc_prefix(bool on) { esc_prefix_ = on; }
    bool esc_prefix() const { return esc_prefix_; }

private:
    enum class Parse { Event, Need, Skip };
    Parse parse_one(bool idle, InputEvent* ev, size_t* used);
    Parse parse_csi(size_t start, bool idle, InputEvent* ev, size_t* used, uint16_t extra_mod);
    Parse parse_ss3(size_t start, bool idle, InputEvent* ev, size_t* used, uint16_t extra_mod);
    Parse parse_plain(size_t at, bool idle, InputEvent* ev, size_t* used, uint16_t mods);

    std::deque<uint8_t> in_;
    bool lf_is_enter_;
    bool esc_prefix_ = true;
    bool paste_ = false;
    std::string paste_text_;
    std::string paste_marker_;  // a cut end marker set aside while idle
    uint8_t mouse_buttons_ = 0;
};

// The key value of a key event: the BIOS word translated, or for a character
// beyond ASCII its UTF-8 character key (the code page 437 view: that code
// page's byte, where it has one).
KeyCode event_key(const InputEvent& ev, bool ignore_shift = false);

// Helpers shared with the tests.
// The BIOS word for a printable character typed with the given modifiers
// (1 Shift, 2 Alt, 4 Ctrl, as in xterm's parameters minus one); a character
// beyond ASCII is handed on as its code point.
bool char_key_event(uint32_t codepoint, unsigned mods, InputEvent* ev);
// The code page 437 byte of a Unicode character typed (0 when none).
uint8_t cp437_of_codepoint(uint32_t cp);

} // namespace torve::edit
