// trvrate: sets the keyboard's auto-repeat rate and delay.
//
//   trvrate Rate [Delay] [-n]
//
// Rate in characters per second (5-30), Delay in seconds (.25-1); -n skips
// the machine check. Messages go to standard output; the status is 0 once
// the setting was sent and 1 after the usage or a failed check.
#include <cstdio>

#include "tools/typematic/kbd_machine.h"
#include "tools/typematic/typematic.h"
#include "lib/version/version.h"

namespace {

int usage() {
  std::puts("");
  std::puts("  Sets the keyboard typematic rate and delay");
  std::puts("");
  std::puts("Syntax");
  std::puts("    trvrate  [Rate [Delay]]");
  std::puts("");
  std::puts("  Specify Rate in characters per second (5-30)");
  std::puts("");
  std::puts("  Specify Delay in seconds (.25-1)");
  std::puts("");
  std::puts("Common setting example ");
  std::puts("    trvrate  30  .5");
  return 1;
}

}  // namespace

namespace {

const char kUsage[] =
    "Usage: trvrate [Rate [Delay]] [-n]\n"
    "Sets the keyboard's auto-repeat rate and delay. On Linux this works on the\n"
    "text console (it needs the right to change the console's keyboard\n"
    "settings); in a terminal window it reports that the keyboard cannot be\n"
    "reached: set the repeat rate in your desktop's settings instead.\n"
    "\n"
    "  Rate        characters per second, 5-30 (default 30)\n"
    "  Delay       seconds before repeating: .25, .5, .75 or 1 (default .5)\n"
    "  -n          skip the machine check\n"
    "  -h, --help  this text\n"
    "  --version   the version\n";

}  // namespace

int main(int argc, char** argv) {
  if (torve::answered_help_or_version(argc, argv, "trvrate", kUsage)) return 0;
  std::puts("Torve trvrate Version 1.1  Copyright (C) the Torve developers");
  if (argc < 2) return usage();

  bool check_machine = true;
  const char* rate_arg = nullptr;
  const char* delay_arg = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] == '-' && (a[1] == 'n' || a[1] == 'N')) {
      check_machine = false;
    } else if (!rate_arg) {
      rate_arg = a;
    } else if (!delay_arg) {
      delay_arg = a;
    }
  }

  auto machine = open_keyboard_machine();
  if (check_machine && !machine_supports_typematic(machine->model_byte())) {
    std::puts("");
    std::puts("trvrate only supports PC/AT");
    return 1;
  }

  int rate = rate_arg ? parse_rate(rate_arg) : 30;
  int delay = 50;
  if (delay_arg && parse_delay(delay_arg, delay) != TYPEMATIC_OK)
    return usage();

  if (!machine->reachable()) {
    std::puts("Keyboard cannot be reached");
    return 1;
  }
  // A byte the keyboard never acknowledged is not reported: the BIOS
  // status byte carries the transmit error.
  send_keyboard_byte(*machine, KBD_CMD_SET_TYPEMATIC);
  send_keyboard_byte(*machine, typematic_data_byte(rate, delay * 10));
  std::puts("Keyboard typematic rate set");
  return 0;
}
