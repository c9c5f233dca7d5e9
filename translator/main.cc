// trvc: translates a macro source file into a module file.
#include <unistd.h>
#include "lib/version/version.h"

#include "translator/trv.h"

namespace {

const char kUsage[] =
    "Usage: trvc [-q] [-w] [-e errfile] [-f offset] [-dname=value] source[.e] [module[.ex]]\n"
    "Translates a Torve macro source into a module file that the editor loads.\n"
    "The module is written beside the source (same name, extension .ex) unless\n"
    "a second name is given. Exit status 0 after writing the module, 1 after an\n"
    "error (reported with its line and column).\n"
    "\n"
    "  -dname=value  declare a constant for the source\n"
    "  -e errfile    write the error report to errfile as well\n"
    "  -f offset     find the line and column of the code offset of a run-time error\n"
    "  -q            no banner or progress messages\n"
    "  -w            wait for a key after an error (used when the editor compiles)\n"
    "  -h, --help    this text\n"
    "  --version     the version\n"
    "\n"
    "Environment: TORVEEXT (source extension), TORVEINCLUDE and TORVEPATH\n"
    "(directories searched for include files, separated by : or ;).\n";

}  // namespace

int main(int argc, char** argv) {
  if (torve::answered_help_or_version(argc, argv, "trvc", kUsage)) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool wants_key = false;
  int status = trv_run(args, nullptr, &wants_key);
  if (wants_key) {
    char c;
    if (::read(0, &c, 1) < 0) status = 1;
  }
  return status;
}
