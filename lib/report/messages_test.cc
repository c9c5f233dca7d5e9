/*
 * Checks how message codes become text and flags, and which hook calls one error report makes. The
 * message tests run tables of codes straight through the lookup and composing functions. The
 * reporter tests install one recording object as both hook interfaces, call report_error, and
 * compare the ordered log of calls with the expected one. The message argument, the installed
 * hooks and the last error code outlive a single call, so tests set the argument before composing
 * a chain, and the fixture removes its hooks when it ends.
 */
#include "lib/messages/messages.h"
#include "lib/report/report.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/dos/dos.h"

namespace {

std::string text_of(MsgCode code, MsgFlags* flags = nullptr) {
  return std::string(pstr_view(compose_message(code, flags)));
}

}  // namespace

// Codes fall into separate ranges packed into one table, so an index is the range's first slot
// plus the distance from its first code: -2044 is 44 past -2000, which has slot 41, giving 85. The
// rows probe both sides of range edges, and -32768 has no positive counterpart in 16 bits.
TEST(Messages, RangesGiveTableIndexes) {
  struct Case {
    MsgCode code;
    int index;
  } cases[] = {
      {0, 0},      {-39, 39},    {-40, -1},    {-500, 40},   {-501, -1},  {-2000, 41},
      {-2044, 85}, {-2045, -1},  {-2500, 86},  {-3000, 87},  {-3030, 117}, {-3031, -1},
      {1, -1},     {-1000, -1},  {-32768, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(message_index(c.code), c.index) << c.code;
}

TEST(Messages, ComposesPlainTextsAndUnknownCodes) {
  struct Case {
    MsgCode code;
    const char* text;
  } cases[] = {
      {0, ""},
      {-1, ""},
      {-2, "File not found"},
      {-9, ""},
      {-18, "No more files"},
      {-36, "Insufficient disk space"},
      {-500, "Unable to initialize console"},
      {-2002, "ON"},
      {-2044, "Command line too long.  Place wild card filespecs in double quotes."},
      {-2500, "Invalid regular expression"},
      {-3020, "Break key pressed.  Macro halted"},
      {-3030, "Invalid option"},
      {-1000, "Message not available"},
      {-40, "Message not available"},
      {5, "Message not available"},
  };
  for (const auto& c : cases) {
    // Preset to all ones so that the zero expected for unknown codes must have been written by
    // compose_message.
    MsgFlags flags = 0xFFFF;
    EXPECT_EQ(text_of(c.code, &flags), c.text) << c.code;
    if (message_index(c.code) < 0) {
      EXPECT_EQ(flags, 0) << c.code;
    }
  }
  // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
  // the banner is free to vary.
  EXPECT_EQ(text_of(MSG_BANNER).rfind("Quarnel Version 2.3", 0), 0u);
  MsgFlags flags;
  text_of(-7, &flags);
  EXPECT_TRUE(flags & MSG_FLAG_FATAL);
}

// A chain is entered at the given code and runs on to its end: -2020 yields "Macro file ", the
// argument and " not found", -2021 starts at the argument, and -2022 gives only the tail.
TEST(Messages, ChainsShareTheArgument) {
  message_set_argument(std::string_view("abc"));
  struct Case {
    MsgCode code;
    const char* text;
    MsgFlags last_flags;
  } cases[] = {
      {-2020, "Macro file abc not found", 0},
      {-2021, "abc not found", 0},
      {-2022, " not found", 0},
      {-3003, "Procedure abc not found", MSG_FLAG_INTERP},
      {-3004, "abc not found", MSG_FLAG_INTERP},
      {-3005, " not found", MSG_FLAG_INTERP},
      {-3024, "Command abc not found", 0},
      {-3025, "abc not found", 0},
      {-3026, " not found", 0},
  };
  for (const auto& c : cases) {
    MsgFlags flags;
    EXPECT_EQ(text_of(c.code, &flags), c.text) << c.code;
    EXPECT_EQ(flags, c.last_flags) << c.code;
  }
  // The argument is cut to 200 characters.
  message_set_argument(std::string(300, 'n'));
  EXPECT_EQ(pstr_len(message_argument()), 200);
  EXPECT_EQ(text_of(-3025), std::string(200, 'n') + " not found");
  PBuf arg("xyz");
  message_set_argument(arg);
  EXPECT_EQ(text_of(-2021), "xyz not found");
}

TEST(Messages, InterpreterClassOfEachCode) {
  // The codes from -3000 to -3030 that lack the interpreter flag. The command chain -3024 to -3026
  // is here but the procedure chain -3003 to -3005 is not, which is why only the latter halts a
  // macro by itself.
  const std::set<MsgCode> plain = {-3002, -3006, -3022, -3023, -3024, -3025, -3026, -3029, -3030};
  for (MsgCode c = -3000; c >= -3030; --c) {
    bool interp = (message_flags(c) & MSG_FLAG_INTERP) != 0;
    EXPECT_EQ(interp, plain.count(c) == 0) << c;
  }
  for (MsgCode c = 0; c >= -2044; --c) {
    // Code -7 is skipped because it carries the fatal flag, and the gaps between ranges because
    // they have no table entry.
    if (c == -7 || message_index(c) < 0) continue;
    EXPECT_EQ(message_flags(c) & (MSG_FLAG_FATAL | MSG_FLAG_INTERP), 0) << c;
  }
}

TEST(Messages, DosErrorMapping) {
  struct Case {
    std::int32_t dos;
    MsgCode want;
  } cases[] = {
      {0, 0},    {1, -77},  {2, -2},    {5, -5},    {6, -77},   {7, -7},   {8, -8},
      {9, -77},  {15, -15}, {16, -77},  {17, -77},  {18, -18},  {19, -19}, {31, -31},
      {32, -5},  {33, -77}, {82, -38},  {191, -37}, {192, -77}, {193, -37}, {460, -39},
      {-1, -77}, {1000, -77},
  };
  // The second argument is the fallback for codes without a mapping. No mapped row yields -77, so
  // a result of -77 shows that the fallback was taken.
  for (const auto& c : cases) EXPECT_EQ(os_error_code(c.dos, -77), c.want) << c.dos;
  // Sharing violation reads as "Access denied".
  EXPECT_EQ(text_of(os_error_code(32, -32)), "Access denied");
}

namespace {

// Records what the reporter asks of the interpreter and the message row.
struct Recorder : ReporterInterp, ReporterDisplay {
  bool running = true;
  std::int16_t break_word = 0;
  bool at_once = true;
  std::vector<std::string> log;
  // A start value that no test reports, so a store_rc call that never happened shows up as a
  // mismatch.
  MsgCode rc = 12345;
  bool report_while_storing = false;

  bool macro_running() override { return running; }
  std::int16_t context_break_word() override { return break_word; }
  void record_error_position() override { log.push_back("pos"); }
  void unwind_context() override { log.push_back("unwind"); }
  void shrink_macro_memory() override { log.push_back("shrink"); }
  bool context_shows_at_once() override { return at_once; }
  void end_suspended_context() override { log.push_back("end-suspend"); }
  // Leaves no log entry, so expected logs omit the store. The code is saved before the nested
  // report, so a second store would overwrite it and be noticed.
  void store_rc(MsgCode code) override {
    rc = code;
    if (report_while_storing) report_error(MSG_OUT_OF_STRING_SPACE);
  }
  void show_message(MsgCode, const PStr* text) override {
    log.push_back("show:" + std::string(pstr_view(text)));
  }
  void set_pending_message(MsgCode, const PStr* text) override {
    log.push_back("pending:" + std::string(pstr_view(text)));
  }
  void refresh_message_state() override { log.push_back("refresh"); }
};

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_reporter_interp(&r);
    set_reporter_display(&r);
  }
  // The reporter keeps plain pointers to r, which dies with the fixture. Null brings back the
  // defaults, which the console test relies on.
  void TearDown() override {
    set_reporter_interp(nullptr);
    set_reporter_display(nullptr);
  }
  Recorder r;
};

using Log = std::vector<std::string>;

}  // namespace

// A running macro is unwound when halt is true, the code has the fatal or interpreter flag, or the
// code is 0. For a nonzero code the position is recorded before the unwinding, and the text comes
// after any shrinking. Thus -3002 merely goes pending by default, but with halt set it logs pos,
// unwind, shrink and show.
TEST_F(ReporterTest, HaltingDecisionAndWhereTheTextGoes) {
  struct Case {
    const char* what;
    MsgCode code;
    bool halt;
    bool running;
    bool at_once;
    Log want;
  } cases[] = {
      {"ordinary error goes on", -2, false, true, true, {"pos", "pending:File not found"}},
      {"outside a macro", -2, false, false, true, {"pending:File not found"}},
      {"halting switch", -2, true, true, true, {"pos", "unwind", "show:File not found"}},
      {"interpreter error", -3017, false, true, true, {"pos", "unwind", "show:Divide by zero"}},
      {"fatal error", -7, false, true, true,
       {"pos", "unwind", "show:Memory control blocks destroyed.  Save files and reboot."}},
      {"memory is given back", -3012, false, true, true,
       {"pos", "unwind", "shrink", "show:Out of string space"}},
      {"stack overflow gives memory back", -3013, false, true, true,
       {"pos", "unwind", "shrink", "show:Expression stack overflow"}},
      {"deep recursion gives memory back", -3010, false, true, true,
       {"pos", "unwind", "shrink", "show:Recursion too deep"}},
      {"out of macro memory, halting", -3002, true, true, true,
       {"pos", "unwind", "shrink", "show:Interpreter out of memory"}},
      {"out of macro memory goes on", -3002, false, true, true,
       {"pos", "pending:Interpreter out of memory"}},
      {"other halting codes keep their memory", -3016, false, true, true,
       {"pos", "unwind", "show:Loop stack overflow"}},
      {"break report", -3020, false, true, true,
       {"pos", "unwind", "shrink", "show:Break key pressed.  Macro halted"}},
      {"nested context keeps it pending", -3015, false, true, false,
       {"pos", "unwind", "pending:Invalid argument", "end-suspend"}},
      {"command chain does not halt", -3024, false, true, true,
       {"pos", "pending:Command xy not found"}},
      {"procedure chain halts", -3003, false, true, true,
       {"pos", "unwind", "show:Procedure xy not found"}},
      {"code 0 ends quietly", 0, false, true, true, {"unwind", "refresh"}},
      {"code 0 outside a macro", 0, false, false, true, {"refresh"}},
  };
  for (const auto& c : cases) {
    r.log.clear();
    r.running = c.running;
    r.at_once = c.at_once;
    // The two chain rows take the "xy" in their texts from this argument.
    message_set_argument(std::string_view("xy"));
    EXPECT_EQ(report_error(c.code, c.halt), c.code);
    EXPECT_EQ(r.log, c.want) << c.what;
    EXPECT_EQ(r.rc, c.code) << c.what;
    EXPECT_EQ(last_error_code(), c.code) << c.what;
  }
}

TEST_F(ReporterTest, IgnoredBreakChangesNothing) {
  // Leaves a known code in rc and in the last error code, so the ignored break can be seen to
  // change neither.
  report_error(MSG_FILE_NOT_FOUND);
  r.log.clear();
  r.break_word = -1;
  // Raises the flag first, so that finding it clear afterwards shows report_error did it even
  // though the report was dropped.
  dos_break_set();
  report_error(MSG_BREAK_PRESSED);
  EXPECT_TRUE(r.log.empty());
  EXPECT_EQ(r.rc, MSG_FILE_NOT_FOUND);
  EXPECT_EQ(last_error_code(), MSG_FILE_NOT_FOUND);
  EXPECT_FALSE(dos_break_flag());  // the flag is cleared all the same
  // Other halting codes still halt with breaks ignored.
  report_error(MSG_DIVIDE_BY_ZERO);
  EXPECT_EQ(r.rc, MSG_DIVIDE_BY_ZERO);
}

// The nested report halts and so logs a "show" entry. That entry being last also shows that rc is
// stored after the outer message has gone to the display.
TEST_F(ReporterTest, StoringRcDoesNotRecurse) {
  r.report_while_storing = true;
  report_error(MSG_FILE_NOT_FOUND);
  // The report raised while storing was shown, but did not store again.
  EXPECT_EQ(r.rc, MSG_FILE_NOT_FOUND);
  EXPECT_EQ(r.log.back(), "show:Out of string space");
}

// Runs without the fixture, so the default hooks apply: no macro counts as running, halt has
// nothing to unwind, and both pending and immediate messages come out as lines.
TEST(ReporterConsole, DefaultWritesLinesToStandardOutput) {
  testing::internal::CaptureStdout();
  report_error(MSG_FILE_NOT_FOUND);
  report_error(-9);  // an empty text writes nothing
  report_error(MSG_INVALID_ARGUMENT, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "File not found\nInvalid argument\n");
  EXPECT_EQ(last_error_code(), MSG_INVALID_ARGUMENT);
}
