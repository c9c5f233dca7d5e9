// The macro built-ins for raw machine access: int86x, inp, outp, peek, poke,
// var-seg and var-ofs.
//
// This host has no real-mode interrupts, no addressable machine memory and
// no I/O ports, so every one of them reports -3027 ("Function is not
// supported in DOS mode"); the functions among them (int86x, inp, peek,
// var-seg, var-ofs) give the empty string as their value. A library of its
// own (dos_builtins) beside the machine, not in the host layer: it plugs
// into the machine, which is built on the host layer.
#pragma once

#include <cstdint>

#include "editor/interp/vm.h"

// Registers the seven routines with the macro machine. Call it after
// vm_init (which drops earlier registrations), beside the other
// subsystems' registrations.
void dos_register_machine_builtins();

// The one routine behind all seven opcodes.
std::int16_t dos_machine_access_builtin(BuiltinCall& call);
