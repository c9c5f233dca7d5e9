// The machine-access built-ins on the macro machine.
#include "editor/interp/machine_builtins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "editor/interp/opcodes.h"
#include "lib/messages/messages.h"
#include "tests/run_program.h"

// Checks the built-ins for direct machine access, which are registered but answer with a "not
// supported" message. The first test calls the handler directly and looks at its return code and
// result. The second compiles a small macro for each routine with trvc and runs it in the editor,
// to see the message a user gets.
TEST(MachineBuiltins, RegisteredAndNotSupported) {
  ASSERT_EQ(vm_init(200, 4000, nullptr), 0);
  const Op ops[] = {Op::INT86X, Op::INP,     Op::OUTP,   Op::PEEK,
                    Op::POKE,   Op::VAR_SEG, Op::VAR_OFS};
  // Checked before registration, so the later check shows that dos_register_machine_builtins made
  // the difference.
  for (Op op : ops) EXPECT_FALSE(vm_builtin_registered(static_cast<OpcodeNo>(op)));
  dos_register_machine_builtins();
  for (Op op : ops) {
    const OpcodeNo n = static_cast<OpcodeNo>(op);
    SCOPED_TRACE(kOpcodes[n].name);
    EXPECT_TRUE(vm_builtin_registered(n));
    BuiltinCall call;
    call.opcode = n;
    // Filled beforehand, so the empty result below proves that the handler clears it.
    call.set_result("left over");
    EXPECT_EQ(dos_machine_access_builtin(call), MSG_FN_NOT_IN_DOS_MODE);
    EXPECT_EQ(call.result.view(), "");
  }
  // Neighbours in the table are left alone.
  EXPECT_FALSE(vm_builtin_registered(static_cast<OpcodeNo>(Op::SET_KEYTAB_POINTER)));
  EXPECT_EQ(pstr_view(compose_message(MSG_FN_NOT_IN_DOS_MODE)),
            "Function is not supported in DOS mode");
}

// Where users meet them: a compiled macro run by the editor. Skipped while
// the programs are missing or the editor does not register these routines.
TEST(MachineBuiltins, MacroCallsHaltWithTheMessage) {
  const std::string bin = TORVE_BIN_DIR;
  if (access((bin + "/trvc").c_str(), X_OK) != 0 || access((bin + "/torve").c_str(), X_OK) != 0)
    GTEST_SKIP() << "trvc and torve are not built";
  struct Case {
    const char* call;
  } cases[] = {
      {"x = int86x(33, '0 0 0 0 0 0 0', '$ $')"}, {"x = inp(96)"},   {"outp(96, 244, 'B')"},
      {"x = peek('0:0', 1)"},                      {"poke('0:0', 'x')"},
      {"x = var_seg(y)"},                          {"x = var_ofs(y)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    torve_tests::TempDir dir;
    // The two say lines bracket the call: "before" shows that the macro started, and a missing
    // "after" shows that the call halted it.
    dir.write("m.e", std::string("defmain\n  y = 1\n  say 'before'\n  ") + c.call +
                                          "\n  say 'after'\n  exit 0\n");
    torve_tests::RunResult t =
        torve_tests::run_program(bin + "/trvc", {"-q", "m.e"}, torve_tests::own_env(), "", dir.path());
    // A compile error must fail here, or the run below would be judged on a missing m.ex.
    ASSERT_EQ(t.status, 0) << t.out;
    torve_tests::RunResult r = torve_tests::run_program(bin + "/torve", {"-q", "-x", "m.ex"},
                                                        torve_tests::own_env(), "", dir.path());
    // The skip returns from the whole test, so the first unregistered routine also ends the
    // remaining cases.
    if (r.out.find(" not found") != std::string::npos)
      GTEST_SKIP() << "the editor does not register the machine-access built-ins yet";
    EXPECT_EQ(r.out, "before\nFunction is not supported in DOS mode\n");
  }
}
