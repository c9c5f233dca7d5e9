// The language's own built-ins, called from byte code as the translator
// emits them (arguments pushed, count byte, result pushed or rc set).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "editor/interp/tests/asm.h"

namespace {

// Drives the built-ins through real byte code instead of direct C++ calls. call() assembles a
// one-off procedure, adds it to the store, runs it and turns the outcome into one string for the
// tests to compare. SetUp ties a fresh machine to the fixture's store, so within a test the
// modules and rc carry over from call to call. Order therefore matters: some built-ins continue a
// scan or hand back a value from an earlier call, and rc_value() has to be read before another
// call changes it.
class LangTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_machine(&store); }

  // Calls the built-in with the arguments and returns its value (a function)
  // or rc (others); a halting or reported error gives "ERR" and its code.
  std::string call(Op op, const std::vector<std::string>& args) {
    Asm a;
    // The serial number gives each wrapper its own name, so repeated calls can add their modules
    // to the same store without a clash.
    uint16_t p = a.proc("p" + std::to_string(++serial));
    a.begin_proc(p, 0, 0, 0);
    for (const std::string& s : args) a.str(s);
    a.builtin(OpcodeNo(op), uint8_t(args.size()));
    // Only functions leave a value of their own, so for the other kinds variable 1 is pushed to
    // give opcode 2 something to return.
    if (kOpcodes[OpcodeNo(op)].kind != BuiltinKind::FUNC) a.push(1);
    a.op(2);
    store.add(a);
    // Cleared just before the run, so that an error of an earlier call is not taken for one of
    // this call.
    clear_reports();
    std::string r = run_proc(store, a.name_of(p), {});
    // The codes are negative, so the text has its own sign: -3015 becomes "ERR-3015".
    if (report_count() > 0) return "ERR" + std::to_string(last_report());
    return r;
  }

  TestStore store;
  int serial = 0;
};

struct Case {
  Op op;
  std::vector<std::string> args;
  std::string expect;
};

// Cases worth knowing: CENTER of "abc" to 6 has three blanks to share and puts the odd one on the
// right; cutting "abcdefg" to 4 drops one character on the left and two on the right. SUBSTR to
// 300 stops at 255 characters. CHR takes its number modulo 256, so 321 gives 65, "A". STRIP with
// an explicit blank leaves the tab alone, which the default removes.
TEST_F(LangTest, StringFunctions) {
  const Case cases[] = {
      {Op::LENGTH, {"abc"}, "3"},
      {Op::LENGTH, {""}, "0"},
      {Op::SUBSTR, {"abcdef", "3"}, "cdef"},
      {Op::SUBSTR, {"abcdef", "3", "2"}, "cd"},
      {Op::SUBSTR, {"abcdef", "5", "4"}, "ef  "},
      {Op::SUBSTR, {"abcdef", "5", "4", "*"}, "ef**"},
      {Op::SUBSTR, {"abcdef", "9"}, ""},
      {Op::SUBSTR, {"abcdef", "0"}, "ERR-3015"},
      {Op::SUBSTR, {"abcdef", "2", "-1"}, "ERR-3015"},
      {Op::SUBSTR, {"abcdef", "x"}, "ERR-3009"},
      {Op::SUBSTR, {"ab", "1", "300"}, "ab" + std::string(253, ' ')},
      {Op::CENTER, {"abc", "7"}, "  abc  "},
      {Op::CENTER, {"abc", "6"}, " abc  "},
      {Op::CENTER, {"abcdefg", "4"}, "bcde"},
      {Op::CENTER, {"abc", "5", "-"}, "-abc-"},
      {Op::CENTER, {"abc", "5", "--"}, "ERR-3015"},
      {Op::STRIP, {"\t  ab  "}, "ab"},
      {Op::STRIP, {"\t  ab  ", "B", " "}, "\t  ab"},
      {Op::STRIP, {"  ab  ", "L"}, "ab  "},
      {Op::STRIP, {"  ab  ", "trailing"}, "  ab"},
      {Op::STRIP, {"xxabxx", "B", "x"}, "ab"},
      {Op::STRIP, {"ab", "Q"}, "ERR-3015"},
      {Op::STRIP, {"ab", "B", "xy"}, "ERR-3015"},
      {Op::POS, {"b", "abcb"}, "2"},
      {Op::POS, {"b", "abcb", "3"}, "4"},
      {Op::POS, {"B", "abcb", "1", "I"}, "2"},
      {Op::POS, {"B", "abcb"}, "0"},
      {Op::POS, {"is", "this is", "1", "W"}, "6"},
      {Op::POS, {"b", "abc", "1", "Q"}, "ERR-3015"},
      {Op::LASTPOS, {"a", "abca"}, "4"},
      {Op::LASTPOS, {"a", "abca", "3"}, "1"},
      {Op::LASTPOS, {"ca", "abca"}, "3"},
      {Op::LASTPOS, {"z", "abca"}, "0"},
      {Op::VERIFY, {"12a4", "0123456789"}, "3"},
      {Op::VERIFY, {"12a4", "0123456789", "M"}, "1"},
      {Op::VERIFY, {"1234", "0123456789"}, "0"},
      {Op::VERIFY, {"12a4", "0123456789", "", "4"}, "0"},
      {Op::VERIFY, {"12a4", "0123456789", "X"}, "ERR-3015"},
      {Op::VERIFY, {"12a4", "0123456789", "M", "0"}, "ERR-3015"},
      {Op::TRANSLATE, {"abc"}, "ABC"},
      {Op::TRANSLATE, {"abca", "xy", "ab"}, "xycx"},
      {Op::UPCASE, {"aBc\xe4"}, "ABC\xe4"},
      {Op::LOWCASE, {"AbC"}, "abc"},
      {Op::ASC, {"A"}, "65"},
      {Op::ASC, {""}, "ERR-3015"},
      {Op::ASC, {"AB"}, "ERR-3015"},
      {Op::CHR, {"321"}, "A"},
      {Op::CHR, {"66"}, "B"},
      {Op::CHR, {"x"}, "ERR-3009"},
  };
  for (const Case& c : cases) {
    std::string what = std::string(kOpcodes[OpcodeNo(c.op)].name);
    for (const std::string& s : c.args) what += " [" + s + "]";
    EXPECT_EQ(call(c.op, c.args), c.expect) << what;
  }
}

TEST_F(LangTest, PosReportsTheLastSearch) {
  // Points at the machine's own record, so the values written here are what the one-argument form
  // of POS reads. S asks for a start and an empty text for a length; a digit selects a group.
  VmLastSearch* s = vm_last_search();
  *s = VmLastSearch{};
  s->start = 7;
  s->length = 3;
  s->group_start[1] = 8;
  s->group_length[1] = 2;
  EXPECT_EQ(call(Op::POS, {"S"}), "7");
  EXPECT_EQ(call(Op::POS, {""}), "3");
  EXPECT_EQ(call(Op::POS, {"S1"}), "8");
  EXPECT_EQ(call(Op::POS, {"1"}), "2");
  EXPECT_EQ(call(Op::POS, {"S2"}), "1");  // a group that did not take part
  EXPECT_EQ(call(Op::POS, {"2"}), "0");
  EXPECT_EQ(call(Op::POS, {"X"}), "ERR-3015");
}

TEST_F(LangTest, Environment) {
  setenv("TRV_LANG_A", "one", 1);
  unsetenv("TRV_LANG_MISSING");
  EXPECT_EQ(call(Op::GET_ENV, {"TRV_LANG_A"}), "one");
  EXPECT_EQ(rc_value(), "0");
  // A missing variable and an empty one both read as "", so rc is what tells them apart.
  EXPECT_EQ(call(Op::GET_ENV, {"TRV_LANG_MISSING"}), "");
  EXPECT_EQ(rc_value(), "-3022");
  EXPECT_EQ(call(Op::SET_ENV, {"TRV_LANG_B", "two words"}), "0");
  EXPECT_STREQ(getenv("TRV_LANG_B"), "two words");
  // Without a value argument the variable is removed, not set to an empty text.
  EXPECT_EQ(call(Op::SET_ENV, {"TRV_LANG_B"}), "0");
  EXPECT_EQ(getenv("TRV_LANG_B"), nullptr);
  EXPECT_EQ(call(Op::SET_ENV, {"A=B", "x"}), "ERR-3015");
  EXPECT_EQ(call(Op::SET_ENV, {"", "x"}), "ERR-3015");

  setenv("TRV_MATCH_1", "a", 1);
  setenv("TRV_MATCH_2", "b", 1);
  std::vector<std::string> found;
  // "1" starts a new scan and "0" continues it, so the scan position lives in the machine between
  // calls. The empty name ends the loop.
  std::string name = call(Op::ENV_MATCH, {"TRV_MATCH_", "1"});
  while (!name.empty()) {
    found.push_back(name);
    name = call(Op::ENV_MATCH, {"TRV_MATCH_", "0"});
  }
  EXPECT_EQ(rc_value(), "-3022");
  // Sorted because the environment has no promised order.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"TRV_MATCH_1", "TRV_MATCH_2"}));
  EXPECT_EQ(call(Op::ENV_MATCH, {"trv_match_", "1"}), "");  // exact case
}

TEST_F(LangTest, ControlBuiltins) {
  EXPECT_EQ(call(Op::SIGNAL_HANDLER, {"B"}), "0");
  EXPECT_EQ(call(Op::SIGNAL_HANDLER, {"X"}), "ERR-3015");
  std::string rc_before = rc_value();
  EXPECT_EQ(call(Op::TRACE, {}), rc_before);  // a procedure leaves rc alone
  // With an argument the position is stored and returned; the call without one reads it back.
  EXPECT_EQ(call(Op::ERROR_POS, {"123 some/module"}), "123 some/module");
  EXPECT_EQ(call(Op::ERROR_POS, {}), "123 some/module");
  EXPECT_EQ(call(Op::ERROR_POS, {"abc"}), "ERR-3015");

  EXPECT_EQ(call(Op::LAST_INDEX, {"", "17"}), "17");
  EXPECT_EQ(call(Op::LAST_INDEX, {}), "17");
  EXPECT_EQ(call(Op::PREV_INDEX, {"C", "5"}), "5");
  // An index with no entry behind it is refused, while 0 in the next call is accepted.
  EXPECT_EQ(call(Op::LAST_INDEX, {"K", "99"}), "ERR-3029");
  EXPECT_EQ(call(Op::LAST_INDEX, {"K", "0"}), "0");
  EXPECT_EQ(call(Op::LAST_INDEX, {"Z"}), "ERR-3015");
  pstr_set(vm_index_state()->prefix_keys, "C-X", PSTR_MAX);
  EXPECT_EQ(call(Op::PREV_INDEX, {"P"}), "C-X");

  store.procs["known"] = {1, 28};
  // Replacing the list makes "known" number 1; 40 is beyond the list.
  store.names = {"known"};
  EXPECT_EQ(call(Op::INDEX_CALLABLE, {"1"}), "1");
  EXPECT_EQ(call(Op::INDEX_CALLABLE, {"40"}), "0");

  call(Op::EXIT, {"3"});
  EXPECT_EQ(store.exit_status, 3);
}

TEST_F(LangTest, EditorNameDelayAndFileMatch) {
  vm_set_editor_paths("/opt/torve/torve", "/opt/torve/torve.sta");
  EXPECT_EQ(call(Op::EDITOR_NAME, {}), "/opt/torve/torve");
  EXPECT_EQ(call(Op::EDITOR_NAME, {"S"}), "/opt/torve/torve.sta");
  EXPECT_EQ(call(Op::EDITOR_NAME, {"Q"}), "ERR-3015");

  std::string rc_before = rc_value();
  EXPECT_EQ(call(Op::DELAY, {"1"}), rc_before);
  EXPECT_EQ(call(Op::DELAY, {"1", "K"}), rc_before);
  EXPECT_EQ(call(Op::DELAY, {"1", "X"}), "ERR-3015");
  EXPECT_EQ(call(Op::DELAY, {"soon"}), "ERR-3009");

  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char dir[] = "/tmp/trv_filematch_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Created with b before a, while the expected matches come in name order.
  for (const char* n : {"b.txt", "a.txt", "c.dat"}) std::ofstream(std::string(dir) + "/" + n) << "x";
  std::string pattern = std::string(dir) + "/*.txt";
  std::vector<std::string> got;
  got.push_back(call(Op::FILE_MATCH, {pattern, "1"}));
  EXPECT_EQ(rc_value(), "0");
  got.push_back(call(Op::FILE_MATCH, {pattern, "0"}));
  EXPECT_EQ(call(Op::FILE_MATCH, {pattern, "0"}), "");
  // The end of a scan and a pattern without a match give the same rc, -2.
  EXPECT_EQ(rc_value(), "-2");
  EXPECT_EQ(got, (std::vector<std::string>{std::string(dir) + "/a.txt", std::string(dir) + "/b.txt"}));
  EXPECT_EQ(call(Op::FILE_MATCH, {std::string(dir) + "/*.none", "1"}), "");
  EXPECT_EQ(rc_value(), "-2");
  // rmdir removes only an empty directory, so the files go first.
  for (const char* n : {"b.txt", "a.txt", "c.dat"}) unlink((std::string(dir) + "/" + n).c_str());
  rmdir(dir);
}

}  // namespace
