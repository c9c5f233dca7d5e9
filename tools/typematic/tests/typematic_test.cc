// trvrate run as a process on the simulated PC/AT, which records every byte
// sent to the keyboard.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/run_program.h"

using torve_tests::lines;
using torve_tests::own_env;
using torve_tests::RunResult;
using torve_tests::TempDir;

namespace {

const std::string kTrvrate = TORVE_BIN_DIR "/trvrate";
const std::string kBanner =
    "Torve trvrate Version 1.1  Copyright (C) the Torve developers";
const std::vector<std::string> kUsage = {
    "",
    "  Sets the keyboard typematic rate and delay",
    "",
    "Syntax",
    "    trvrate  [Rate [Delay]]",
    "",
    "  Specify Rate in characters per second (5-30)",
    "",
    "  Specify Delay in seconds (.25-1)",
    "",
    "Common setting example ",
    "    trvrate  30  .5"};
const std::vector<std::string> kSet = {"Keyboard typematic rate set"};
const std::vector<std::string> kNotAt = {"", "trvrate only supports PC/AT"};

struct RateRun {
  int status;
  std::vector<std::string> out;   // after the banner
  std::vector<std::string> sent;  // the simulated keyboard's log
};

RateRun trvrate(const std::vector<std::string>& args, const std::string& answers,
            const std::string& model = "") {
  TempDir dir;
  std::string log = (dir / "kbd.log").string();
  std::map<std::string, std::string> env = {{"TORVE_KBD_SIM", answers},
                                            {"TORVE_KBD_LOG", log}};
  if (!model.empty()) env["TORVE_KBD_MODEL"] = model;
  RunResult r = torve_tests::run_program(kTrvrate, args, own_env(env), "");
  RateRun run{r.status, lines(r.out), {}};
  EXPECT_FALSE(run.out.empty());
  if (!run.out.empty()) {
    EXPECT_EQ(run.out[0], kBanner);
    run.out.erase(run.out.begin());
  }
  run.sent = lines(torve_tests::read_file(log));
  return run;
}

TEST(Trvrate, RateAndDelayBecomeTheDataByte) {
  struct Case {
    std::vector<std::string> args;
    std::string data;  // second byte sent, after F3
  } cases[] = {
      {{"12"}, "28"},         // 15 cps, the default 500 ms
      {{"30", ".25"}, "00"},
      {{"5", "1"}, "74"},
      {{"40"}, "20"},         // above 30: 30
      {{"0"}, "34"},          // below 5: 5
      {{"-3"}, "34"},
      {{"  +20x", ".75"}, "44"},
      {{"10", "1.5"}, "6C"},  // "1..." is one second
      {{"10", "10"}, "6C"},
      {{"25", ".5"}, "22"},
      {{"30", ".05"}, "00"},  // below 250 ms: 250 ms
      {{"30", ".99"}, "40"},  // 990 ms: 750 ms
      {{"abc"}, "34"},        // no digits: 0, so 5
      {{"-n"}, "20"},         // no rate: 30 at 500 ms
      {{"20", ".5", "extra", "args"}, "24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RateRun r = trvrate(c.args, "ack");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kSet);
    EXPECT_EQ(r.sent, (std::vector<std::string>{"F3", c.data}));
  }
}

TEST(Trvrate, UsageAndMachineCheck) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string model;
    int status;
    std::vector<std::string> out;
    std::vector<std::string> sent;
  } cases[] = {
      {"no arguments", {}, "", 1, kUsage, {}},
      {"delay not starting with 1 or .", {"10", "2"}, "", 1, kUsage, {}},
      {"delay . without a digit", {"10", ".x"}, "", 1, kUsage, {}},
      {"PC/XT", {"12"}, "FE", 1, kNotAt, {}},
      {"PC", {"12"}, "FF", 1, kNotAt, {}},
      {"PCjr", {"12"}, "FD", 1, kNotAt, {}},
      {"the check comes before the delay", {"10", "2"}, "FE", 1, kNotAt, {}},
      {"-n skips the check", {"12", "-n"}, "FE", 0, kSet, {"F3", "28"}},
      {"-N and anything after it", {"-Nocheck", "5", "1"}, "FE", 0, kSet,
       {"F3", "74"}},
      {"PC/AT", {"12"}, "FC", 0, kSet, {"F3", "28"}},
      {"other models pass", {"12"}, "F8", 0, kSet, {"F3", "28"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateRun r = trvrate(c.args, "ack", c.model);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.sent, c.sent);
  }
}

// Each byte gets up to 3 attempts; a byte never acknowledged is marked as
// a transmit error and the program still reports success.
TEST(Trvrate, RetriesAndFailedSends) {
  struct Case {
    std::string answers;
    std::vector<std::string> sent;
  } cases[] = {
      {"resend,ack", {"F3", "F3", "28"}},
      {"none,resend,ack", {"F3", "F3", "F3", "28"}},
      {"ack,resend,none,ack", {"F3", "28", "28", "28"}},
      // The transmit-error bit stays set once it is set.
      {"resend", {"F3", "F3", "F3", "transmit error", "28", "28", "28"}},
      {"none", {"F3", "F3", "F3", "transmit error", "28", "28", "28"}},
      {"ack,none", {"F3", "28", "28", "28", "transmit error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    RateRun r = trvrate({"12"}, c.answers);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kSet);
    EXPECT_EQ(r.sent, c.sent);
  }
}

// Without the simulation trvrate needs a console; a device that is not one
// (here /dev/null, named through TORVE_KBD_CONSOLE) cannot reach it.
TEST(Trvrate, NoConsoleNoKeyboard) {
  RunResult r = torve_tests::run_program(kTrvrate, {"12"},
                                         own_env({{"TORVE_KBD_CONSOLE", "/dev/null"}}), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines(r.out),
            (std::vector<std::string>{kBanner, "Keyboard cannot be reached"}));
}

}  // namespace
