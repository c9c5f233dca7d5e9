// Redraw flags and the redraw cycle.
//
// Changes never draw: they set bits here, and the redraw cycle draws what
// the bits ask for into the shadow screen and onto the display.
#pragma once

#include <cstdint>

namespace torve::screen {

// First byte.
constexpr uint32_t kRedrawGroupText = 0x01;
constexpr uint32_t kRedrawWindowText = 0x02;
constexpr uint32_t kRedrawGroupFrames = 0x04;
constexpr uint32_t kRedrawLineField = 0x08;
constexpr uint32_t kRedrawColumnField = 0x10;
constexpr uint32_t kRedrawTitle = 0x20;
constexpr uint32_t kRedrawCursorLine = 0x40;
constexpr uint32_t kRedrawWindowFrame = 0x80;
// Second byte.
constexpr uint32_t kRedrawModeField = 0x0100;
constexpr uint32_t kMessageShown = 0x0200;  // not a redraw request
constexpr uint32_t kRedrawLabels = 0x0400;
constexpr uint32_t kRedrawCommandLine = 0x0800;
constexpr uint32_t kRedrawFkeyRow = 0x1000;
constexpr uint32_t kRedrawScreen = 0x2000;
constexpr uint32_t kRedrawBlankCommand = 0x4000;
constexpr uint32_t kRedrawBufferWindows = 0x8000;
// Third byte.
constexpr uint32_t kRedrawCursor = 0x010000;

constexpr uint32_t kRedrawEverything = 0xFFFFFF & ~kMessageShown;

uint32_t redraw_flags();
void mark_redraw(uint32_t flags);
void clear_redraw(uint32_t flags);
void mark_everything();

// What the cycle needs from the keyboard and the command loop.
struct RedrawHooks {
    // A key is waiting (type-ahead is served first).
    bool (*key_waiting)() = nullptr;
    // Reads the key that ends a message shown until the next key; returns
    // false when no key could be read (end of input).
    bool (*read_key_for_message)(uint32_t* key) = nullptr;
    // A keyboard macro is being played back.
    bool (*playing_macro)() = nullptr;
};
void set_redraw_hooks(const RedrawHooks& hooks);

// The redraw cycle. `forced` draws even with keys waiting (`refresh`).
// `from_main_loop` lets a plain message be removed by the next key, which
// is then returned in *key_out with true; otherwise returns false.
bool redraw_cycle(bool forced, bool from_main_loop = false, uint32_t* key_out = nullptr);

// Draws one window into the shadow screen (frame, title and text).
void draw_window_now(int16_t window, bool active);
// Draws the current view's cursor line at once (`window` "H"/"L").
void draw_cursor_line_now(bool selection_bar);
// Applies the cursor shape and puts the display cursor where the cycle
// puts it (command line, selection bar, or the window cursor).
void set_screen_cursor();

} // namespace torve::screen
