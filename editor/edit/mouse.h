// Mouse events into key codes, with double and triple clicks from timing.
#pragma once

#include <cstdint>
#include <string>

#include "editor/edit/term_decoder.h"
#include "lib/keys/keys.h"

namespace torve::edit {

struct MouseState {
    bool enabled = true;
    uint16_t double_click_ms = 0;  // 0 means 500
    uint32_t masks = 0x7700FFFF;   // low word screen mask, high word cursor mask
    uint16_t sensitivity = 0;
    bool report_moves = false;     // `mou-mode`: button-up and MOUSE-MOVE events
    int16_t last_x = 0, last_y = 0;
    uint8_t last_buttons = 0;
    // The click counter.
    int clicks = 0;
    uint32_t click_time = 0;
    int click_button = -1;
    KeyCode click_base = 0;
    int16_t click_x = -1, click_y = -1;
};

// The queue of mouse reports waiting (10 entries, like the driver's).
constexpr int kMouseQueueSize = 10;

// Turns one report into a key; false when it produces none. `now_ms` is
// the time of day in milliseconds.
bool mouse_event_key(MouseState& m, const InputEvent& ev, uint32_t now_ms, KeyCode* key);

// `mou-config` with its settings text; the result is the four values.
int16_t mouse_config(MouseState& m, std::string_view settings, std::string* result);

} // namespace torve::edit
