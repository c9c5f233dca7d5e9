// The editor's screen and keyboard session: what the start-up and the
// command loop call.
//
//   session_start   picks the display (the terminal when standard input and
//                   output are terminals, otherwise the headless screen with
//                   keys read from standard input as terminal bytes), sizes
//                   the pools, binds buffers to the line storage, installs
//                   the message-row reporter, the break signal and the
//                   built-ins;
//   screen::redraw_cycle(false, true, &key)   before each key read;
//   edit::read_key(&key)                      the key reader;
//   edit::poll_break()                        from VmHost::poll_break;
//   session_end     gives the terminal back (also done at exit and on the
//                   signals that end the process).
#pragma once

#include <cstdint>

#include "editor/edit/keyboard.h"
#include "editor/screen/screen.h"
#include "editor/screen/windows.h"

namespace torve::edit {

struct SessionOptions {
    screen::ScreenOptions screen;   // "-sh", "-sw", "-sc"
    screen::PoolSizes pools;        // "-sf", "-sv", "-so"
    KeyboardOptions keys;           // "-sk"
    bool headless = false;          // force the headless screen
    // Runs the "resize-windows" command after a geometry change.
    void (*resize_windows)() = nullptr;
    // Ends the editor (quitting the last view, deleting the last buffer):
    // gives the screen back and exits with the status.
    void (*end_editor)(int status) = nullptr;
};

// -8 when the shadow screen cannot be had.
int16_t session_start(const SessionOptions& options);
void session_end();
screen::Display* session_display();

} // namespace torve::edit
