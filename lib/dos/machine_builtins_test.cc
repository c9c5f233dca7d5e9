// The machine-access built-ins on the macro machine.
#include "lib/dos/machine_builtins.h"

#include <gtest/gtest.h>

#include "editor/interp/opcodes.h"
#include "editor/startup/messages.h"

// Checks the opcodes before and after registration, so a pass cannot come from vm_init having
// registered them already.
TEST(MachineBuiltins, RegisteredAndNotSupported) {
  ASSERT_EQ(vm_init(200, 4000, nullptr), 0);
  const Op ops[] = {Op::INT86X, Op::INP,     Op::OUTP,   Op::PEEK,
                    Op::POKE,   Op::VAR_SEG, Op::VAR_OFS};
  for (Op op : ops) EXPECT_FALSE(vm_builtin_registered(static_cast<OpcodeNo>(op)));
  dos_register_machine_builtins();
  for (Op op : ops) {
    const OpcodeNo n = static_cast<OpcodeNo>(op);
    // Adds the opcode's name to failure messages from this round of the loop.
    SCOPED_TRACE(kOpcodes[n].name);
    EXPECT_TRUE(vm_builtin_registered(n));
    BuiltinCall call;
    call.opcode = n;
    // Puts text in the result beforehand, to show that the built-in empties it as well as
    // returning the error code.
    call.set_result("left over");
    EXPECT_EQ(dos_machine_access_builtin(call), MSG_FN_NOT_IN_DOS_MODE);
    EXPECT_EQ(call.result.view(), "");
  }
  // Neighbours in the table are left alone.
  EXPECT_FALSE(vm_builtin_registered(static_cast<OpcodeNo>(Op::SET_KEYTAB_POINTER)));
  EXPECT_EQ(pstr_view(compose_message(MSG_FN_NOT_IN_DOS_MODE)),
            "Function is not supported in DOS mode");
}
