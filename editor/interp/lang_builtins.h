// The built-ins of the language itself (string functions, the environment,
// execution control), as the machine sees them. They reach the machine only
// through vm.h; the machine reaches them only through this header.
#pragma once

#include <cstdint>

#include "editor/interp/vm.h"

// Registers the language's own built-ins (vm_init calls it).
void lang_register_builtins();
// The routine of `length`: while it is the one registered, the machine
// answers `length` inline instead of calling it.
int16_t lang_length(BuiltinCall& call);
