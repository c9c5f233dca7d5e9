// Registers the screen's built-ins and the 47 properties with the macro
// machine's dispatch table. Call once after vm_init.
#pragma once

namespace torve::screen {

void register_screen_builtins();

} // namespace torve::screen
