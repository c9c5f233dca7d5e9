// The machines trvrate runs on: the Linux console, where the keyboard
// command becomes the console's repeat setting, and a simulated PC/AT for
// the tests.
//
// On the console the keyboard is reached through standard input, output or
// error when one of them is a virtual console, else through /dev/tty0 or
// /dev/console; TORVE_KBD_CONSOLE names the one device to try instead.
//
// The simulated machine is chosen by TORVE_KBD_SIM, a comma-separated list
// of the keyboard's answers to successive bytes: "ack", "resend" or "none"
// (no answer); the last one repeats. TORVE_KBD_MODEL gives its model byte
// in hex (default FC, a PC/AT). When TORVE_KBD_LOG names a file, each byte
// sent to the keyboard is appended to it as two hex digits on a line, and
// the moment the BIOS's transmit-error bit gets set (after three failed
// attempts; it stays set) as the line "transmit error".
#pragma once

#include <memory>

#include "tools/typematic/typematic.h"

class HostKeyboardMachine : public KeyboardMachine {
 public:
  // False when there is no keyboard to talk to (no console).
  virtual bool reachable() const = 0;
};

// The simulated machine when TORVE_KBD_SIM is set, else the console.
std::unique_ptr<HostKeyboardMachine> open_keyboard_machine();
