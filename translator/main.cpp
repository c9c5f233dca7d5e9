// trvc: translates a macro source file into a module file.
#include <unistd.h>

#include "translator/trv.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool wants_key = false;
  int status = trv_run(args, nullptr, &wants_key);
  if (wants_key) {
    char c;
    if (::read(0, &c, 1) < 0) status = 1;
  }
  return status;
}
