// Raw machine access from macros: not available on this host.
#include "editor/interp/machine_builtins.h"

#include "editor/interp/opcodes.h"
#include "lib/messages/messages.h"

namespace {

// Binds one routine to the opcodes for interrupts, ports, memory and variable addresses; each call
// gets an empty result and then the not-in-DOS-mode error, whatever its arguments were.
constexpr Op kMachineAccess[] = {Op::INT86X, Op::INP,     Op::OUTP,   Op::PEEK,
                                 Op::POKE,   Op::VAR_SEG, Op::VAR_OFS};

}  // namespace

std::int16_t dos_machine_access_builtin(BuiltinCall& call) {
  call.set_result("");
  return MSG_FN_NOT_IN_DOS_MODE;
}

void dos_register_machine_builtins() {
  for (Op op : kMachineAccess)
    vm_register_builtin(static_cast<OpcodeNo>(op), dos_machine_access_builtin);
}
