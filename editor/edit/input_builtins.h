// Registers the key-reading and mouse built-ins with the macro machine.
#pragma once

namespace torve::edit {

void register_input_builtins();

} // namespace torve::edit
