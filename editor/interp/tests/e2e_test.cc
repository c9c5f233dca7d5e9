// Macro programs compiled by trvc and run by torve as child processes:
// the machine where users meet it. Skipped when the programs are not built.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "tests/run_program.h"

namespace {

using torve_tests::bin;

bool exists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!exists(bin("trvc")) || !exists(bin("torve"))) GTEST_SKIP() << "trvc and torve are not built";
  }

  // Compiles the source and runs it; returns what it said.
  std::string run_macro(const std::string& name, const std::string& source) {
    dir_.write(name + ".e", source);
    torve_tests::RunResult r =
        torve_tests::run_program(bin("trvc"), {"-q", name + ".e"}, torve_tests::own_env(), "", dir_.path());
    if (r.status != 0) return "trvc failed: " + r.out;
    return torve_tests::run_program(bin("torve"), {"-q", "-x", name + ".ex"}, torve_tests::own_env(), "",
                                    dir_.path())
        .out;
  }

  torve_tests::TempDir dir_;
};

TEST_F(E2eTest, CompiledProgramsRun) {
  struct Case {
    const char* name;
    const char* source;
    const char* expect;
  } cases[] = {
      {"loops",
       "defmain\n"
       "  s = ''\n"
       "  for i = 1 to 5\n    s = s || i\n  endfor\n"
       "  for i = 3 to 1 by -1\n    s = s i\n  endfor\n"
       "  for i = 1 to 0\n    s = 'never'\n  endfor\n"
       "  n = 0\n  while n < 4 do\n    n = n + 1\n  endwhile\n"
       "  say s '/' n\n"
       "  exit 0\n",
       "12345 3 2 1 / 4\n"},
      {"calls",
       "defmain\n"
       "  say fact(20) swap_test() opt(1, 2, 3)\n"
       "  exit 0\n"
       "defproc fact(n)\n"
       "  if n <= 1 then\n    return 1\n  endif\n"
       "  return n * fact(n - 1)\n"
       "defproc set_it(var x)\n"
       "  x = 'changed'\n"
       "  return ''\n"
       "defproc swap_test()\n"
       "  v = 'orig'\n"
       "  call set_it(v)\n"
       "  return v\n"
       "defproc opt(a)\n"
       "  return arg() arg(3) '[' || arg(9) || ']'\n",
       "2432902008176640000 changed 3 3 []\n"},
      {"strings",
       "defmain\n"
       "  parse value 'key=value and more' with k '=' v rest\n"
       "  say k'|'v'|'rest\n"
       "  say substr('abcdef', 5, 4)'|' center('abc', 6)'|' strip('  ab  ')'|' verify('12a4', '0123456789')\n"
       "  say pos('b', 'abcb', 3) lastpos('b', 'abcb') upcase('aBc') asc('A') chr(321) length('')\n"
       "  say (10 / 4) (10 % 4) (-10 // 4) (2 ** -1) ('1e3' = 1000) (' abc' == 'abc')\n"
       "  exit 0\n",
       "key|value|and more\nef  |  abc  | ab| 3\n4 4 ABC 65 A 0\n2.5 2 -2 0.5 1 0\n"},
      {"errors",
       "defmain\n"
       "  say 'before'\n"
       "  call two(1)\n"
       "  say 'not reached'\n"
       "defproc two(a, b)\n"
       "  return a b\n",
       "before\nProcedure needs more arguments\n"},
      // Each level keeps its argument and temporaries on the expression stack,
      // which runs out (default memory) before the call stack does.
      {"runaway",
       "defmain\n"
       "  call deep(0)\n"
       "defproc deep(n)\n"
       "  return deep(n + 1)\n",
       "Expression stack overflow\n"},
      // Without arguments nothing stays on the stack: the call stack's limit
      // of 2500 levels is what stops it.
      {"bottomless",
       "defmain\n"
       "  call deep()\n"
       "defproc deep()\n"
       "  return deep()\n",
       "Recursion too deep\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_macro(c.name, c.source), c.expect) << c.name;
}

}  // namespace
