// The machine run on byte code assembled in the test: calls, argument
// checks, recursion, loops, parse, contexts, built-in and property dispatch,
// break handling, and code that points outside its module.
#include <gtest/gtest.h>

#include "editor/interp/tests/asm.h"
#include "lib/dos/dos.h"

namespace {

// Assembles small procedures with Asm, adds them to a TestStore, runs them, and reads the outcome
// from return values, globals, rc and the last reported error. SetUp starts a machine on the
// fixture's store; tests that loop over cases replace the store and then the machine, so that
// globals and modules do not carry over. Plain functions play the editor's built-ins and
// properties and pass what they saw back through file-level variables. Forward addresses are
// written as 0 and patched once known. Many error tests also check that the call level is back at
// 0.
class VmTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh_machine(&store); }
  TestStore store;
};

// for v = start to limit by step: count = count + 1
std::string run_loop(TestStore& store, const char* start, const char* limit, const char* step) {
  Asm a;
  uint16_t v = a.global("v"), count = a.global("count");
  uint16_t p = a.proc("loop");
  a.begin_proc(p, 0, 0, 0);
  a.str("0");
  a.assign(count);
  a.str(start);
  a.str(limit);
  a.str(step);
  // The operands start one byte after the opcode. They are three words: the variable at +0, the
  // loop top at +2 and the exit at +4. The last two are not known yet and are patched at the end.
  size_t operands = a.here() + 1;
  a.op(57);
  a.w(v);
  a.w(0);
  a.w(0);
  uint16_t top = uint16_t(a.here());
  a.op(58);
  a.push(count);
  a.str("1");
  a.op(13);
  a.assign(count);
  // Goes back to opcode 58, not to the body, so that opcode runs again in each round.
  a.jump_to(8, top);
  uint16_t exit = uint16_t(a.here());
  a.op(59);
  a.op(3);
  a.patch_to(operands + 2, top);
  a.patch_to(operands + 4, exit);
  store.add(a);
  run_proc(store, "loop");
  // Both are globals, so they can still be read after the procedure has returned.
  return store.global("count") + " " + store.global("v");
}

// The variable ends one step past the limit: 1 to 10 by 4 runs with 1, 5 and 9, so the count is 3
// and v is 13. A start of "007" counts 7, 8, 9, 10 and leaves 11, without the zeros. A loop whose
// start is already past the limit runs no round and keeps the start value.
TEST_F(VmTest, ForLoopsCountAndStepBothWays) {
  struct Case {
    const char *start, *limit, *step, *expect;
  } cases[] = {
      {"1", "3", "1", "3 4"},
      {"3", "1", "-1", "3 0"},
      {"1", "0", "1", "0 1"},
      {"1", "10", "4", "3 13"},
      {"0.5", "2", "0.5", "4 2.5"},
      // Counting by 1: digits stepped in place, and the values that are not
      // plain digits or grow a digit.
      {"98", "101", "1", "4 102"},
      {"9", "9", "1", "1 10"},
      {"007", "10", "1", "4 11"},
      {"98", "1e2", "1", "3 101"},
      {"98", " 100 ", "1", "3 101"},
      {"-2", "1", "1", "4 2"},
      {"1.5", "3", "1", "2 3.5"},
      {"999999998", "1000000000", "1", "3 1000000001"},
      {"99999999999999999999999999998", "99999999999999999999999999999", "1", "2 100000000000000000000000000000"},
  };
  for (const Case& c : cases) {
    // The store is replaced before the machine is set up on it, so each case defines "loop" once
    // and starts with unset globals.
    store = TestStore();
    fresh_machine(&store);
    EXPECT_EQ(run_loop(store, c.start, c.limit, c.step), c.expect) << c.start << " to " << c.limit << " by " << c.step;
  }
}

// proc two(a, b) returns arg(3) || "/" || arg() ; called with n arguments.
TEST_F(VmTest, ArgumentCountsAndArg) {
  Asm a;
  uint16_t two = a.proc("two");
  a.begin_proc(two, 0, 2, 0x3);
  // arg(3) is beyond the two declared parameters. It gives "z" when a third argument was passed
  // and an empty text otherwise, so extra arguments are allowed.
  a.str("3");
  a.builtin(OpcodeNo(Op::ARG), 1);
  a.str("/");
  a.op(11);
  a.builtin(OpcodeNo(Op::ARG), 0);
  a.op(11);
  a.str("/");
  a.op(11);
  // arg(0) adds nothing, which is why the expected texts end with the slash.
  a.str("0");
  a.builtin(OpcodeNo(Op::ARG), 1);
  a.op(11);
  a.op(2);
  store.add(a);

  EXPECT_EQ(run_proc(store, "two", {"x", "y", "z"}), "z/3/");
  EXPECT_EQ(run_proc(store, "two", {"x", "y"}), "/2/");
  clear_reports();
  run_proc(store, "two", {"x"});
  // One argument for two parameters is too few. The code goes to rc as well, and no frame may stay
  // behind.
  EXPECT_EQ(last_report(), -3019);
  EXPECT_EQ(rc_value(), "-3019");
  EXPECT_EQ(vm_call_level(), 0);
}

// swap(var x) assigns through the reference; passing a value is -3018.
TEST_F(VmTest, CallByReference) {
  Asm a;
  uint16_t g = a.global("g");
  uint16_t setter = a.proc("setter");
  uint16_t caller = a.proc("caller");
  uint16_t bad = a.proc("bad");
  // A set bit in the mask marks a parameter taken by value, and the lowest bit belongs to the last
  // parameter. So 0x1 covers the second one here, and the sole parameter of f in add_recursive.
  a.begin_proc(setter, 0, 2, 0x1);  // first by reference, second by value
  a.push(9002);
  a.assign(9000);
  a.op(3);
  a.begin_proc(caller, 1, 0, 0);
  a.str("old");
  a.assign(8001);
  // Pushes a reference to the local and not its value, so the assignment to 9000 in setter changes
  // the caller's variable.
  a.ref(8001);
  a.str("new");
  a.call(setter, 2);
  // Copied to a global because the local is gone once caller returns.
  a.push(8001);
  a.assign(g);
  a.op(3);
  a.begin_proc(bad, 0, 0, 0);
  a.str("value");
  a.str("new");
  a.call(setter, 2);
  a.op(3);
  store.add(a);

  run_proc(store, "caller");
  EXPECT_EQ(store.global("g"), "new");
  clear_reports();
  run_proc(store, "bad");
  EXPECT_EQ(last_report(), -3018);
  EXPECT_EQ(vm_call_level(), 0);
}

// f(n): if n > 0 then call f(n - 1); return n
void add_recursive(Asm& a) {
  // Each level holds its frame while the next one runs, so f(n) needs n + 1 levels: f(2) calls
  // f(1), which calls f(0). That lets the tests pick an exact depth by the argument.
  uint16_t f = a.proc("f");
  a.begin_proc(f, 0, 1, 0x1);
  a.push(9000);
  a.str("0");
  a.op(30);
  // Opcode 10 jumps when the comparison gave 0, so at n = 0 the recursion ends and the value is
  // returned.
  size_t skip = a.jump_fwd(10);
  a.push(9000);
  a.str("1");
  a.op(14);
  a.call(f, 1);
  a.op(56);
  a.patch(skip);
  a.push(9000);
  a.op(2);
}

TEST_F(VmTest, RecursionStopsAt2500Levels) {
  fresh_machine(&store, 20000, 200000);  // room for the stack of 2500 frames
  Asm a;
  add_recursive(a);
  store.add(a);
  clear_reports();
  EXPECT_EQ(run_proc(store, "f", {"2498"}), "2498");  // 2499 levels
  EXPECT_EQ(report_count(), 0);
  run_proc(store, "f", {"2499"});  // 2500 levels
  // The error must clear away the whole chain of calls, leaving neither frames nor values on the
  // stack.
  EXPECT_EQ(last_report(), -3010);
  EXPECT_EQ(vm_call_level(), 0);
  EXPECT_EQ(vm_stack_depth(), 0u);
  // The machine is usable afterwards.
  EXPECT_EQ(run_proc(store, "f", {"10"}), "10");
}

TEST_F(VmTest, SmallStackOverflowsAndRecovers) {
  // f(500) would need 501 frames, more than the 200 slots can hold, so the stack limit strikes
  // long before the level limit. The 21 frames of f(20) fit.
  fresh_machine(&store, 200, 20000);
  Asm a;
  add_recursive(a);
  store.add(a);
  clear_reports();
  run_proc(store, "f", {"500"});
  EXPECT_EQ(last_report(), -3013);
  EXPECT_EQ(vm_call_level(), 0);
  EXPECT_EQ(run_proc(store, "f", {"20"}), "20");
}

// Strings that grow in a small heap leave garbage behind; compaction
// recovers it while the program runs, and no value is damaged.
TEST_F(VmTest, HeapCompactionDuringARun) {
  // The small heap cannot hold the garbage of 300 ever longer strings, so the run has to compact
  // on the way.
  fresh_machine(&store, 300, 2500);
  Asm a;
  uint16_t s = a.global("s"), keep = a.global("keep"), i = a.global("i");
  uint16_t p = a.proc("p");
  a.begin_proc(p, 0, 0, 0);
  a.str("kept value");
  // Stored once and not touched again, so a compaction that moves it wrongly shows up at the end.
  a.assign(keep);
  a.str("1");
  a.str("300");
  a.str("1");
  size_t operands = a.here() + 1;
  a.op(57);
  a.w(i);
  a.w(0);
  a.w(0);
  uint16_t top = uint16_t(a.here());
  a.op(58);
  a.push(s);
  a.str("ab");
  a.op(12);  // s = 'ab' || s: a new, longer record every time
  a.assign(s);
  a.push(s);
  a.builtin(OpcodeNo(Op::LENGTH), 1);
  a.str("200");
  a.op(30);
  size_t skip = a.jump_fwd(10);
  a.str("");
  a.assign(s);
  a.patch(skip);
  a.jump_to(8, top);
  uint16_t exit = uint16_t(a.here());
  a.op(59);
  a.op(3);
  a.patch_to(operands + 2, top);
  a.patch_to(operands + 4, exit);
  store.add(a);
  // Taken before the run, so the check counts only the compactions of this program.
  uint32_t before = varmem_stats().compactions;
  clear_reports();
  run_proc(store, "p");
  EXPECT_EQ(report_count(), 0);
  EXPECT_GT(varmem_stats().compactions, before);
  // 300 rounds: emptied after reaching 202 characters (every 101 rounds).
  std::string expect;
  // The string is emptied in rounds 101 and 202. The remaining 98 rounds each add "ab", which
  // leaves 196 characters.
  for (int k = 0; k < 300 % 101; ++k) expect += "ab";
  EXPECT_EQ(store.global("s"), expect);
  EXPECT_EQ(store.global("keep"), "kept value");
}

TEST_F(VmTest, ReturnsGiveValueOrRc) {
  Asm a;
  uint16_t r1 = a.proc("r1"), r2 = a.proc("r2");
  a.begin_proc(r1, 0, 0, 0);
  a.str("to-rc");
  // Opcode 1 puts the value in rc and returns an empty text; opcode 2 hands it to the caller.
  // Called as a command, the same opcode 2 leaves its value in rc.
  a.op(1);
  // Two locals and a parameter are in the frame, so the value has to come out from above them when
  // the frame is dropped.
  a.begin_proc(r2, 2, 1, 0x1);
  a.str("value");
  a.op(2);
  store.add(a);

  EXPECT_EQ(run_proc(store, "r1"), "");
  EXPECT_EQ(rc_value(), "to-rc");
  EXPECT_EQ(run_proc(store, "r2", {"arg"}), "value");
  EXPECT_EQ(run_proc(store, "r2", {"arg"}, /*as_command=*/true), "");
  EXPECT_EQ(rc_value(), "value");
}

TEST_F(VmTest, SetupExecutesNothingAndRunsLastFirst) {
  Asm a;
  uint16_t log = a.global("log");
  uint16_t p1 = a.proc("p1"), p2 = a.proc("p2");
  // Both procedures append their own tag to log, so the final text shows the order in which they
  // ran.
  for (auto [p, tag] : {std::pair{p1, "1"}, std::pair{p2, "2"}}) {
    a.begin_proc(p, 0, 0, 0);
    a.push(log);
    a.str(tag);
    a.op(11);
    a.assign(log);
    a.op(3);
  }
  store.add(a);
  auto [m1, o1] = store.procs["p1"];
  auto [m2, o2] = store.procs["p2"];
  // Setup only stacks a frame. The second frame lies on top of the first, so vm_run finishes p2
  // and then returns into p1, giving "21".
  ASSERT_EQ(vm_call_setup(m1, o1, 0, true), 0);
  ASSERT_EQ(vm_call_setup(m2, o2, 0, true), 0);
  EXPECT_EQ(store.global("log"), "");
  EXPECT_EQ(vm_call_level(), 2);
  vm_run();
  EXPECT_EQ(store.global("log"), "21");
  EXPECT_EQ(vm_call_level(), 0);
}

// parse value <source> with <template>
struct Item {
  // The kind decides which fields count: vars for TARGETS, n for COLUMN and RELATIVE, pattern and
  // options for PATTERN. The rest keep their defaults.
  enum Kind { TARGETS, COLUMN, RELATIVE, PATTERN } kind;
  std::vector<const char*> vars;  // TARGETS: names ("." is the placeholder)
  int n = 0;
  const char* pattern = "";
  const char* options = "";
};

// Turns the items into parse code, runs it and lists each variable as name=[value], so that blanks
// at the ends of a value can be seen.
std::string run_parse(TestStore& store, const char* source, const std::vector<Item>& items) {
  Asm a;
  // An ordered map: the output is sorted by name, whatever the order in the template.
  std::map<std::string, uint16_t> vars;
  for (const Item& it : items)
    for (const char* v : it.vars)
      if (std::string(v) != "." && !vars.count(v)) vars[v] = a.global(v);
  uint16_t p = a.proc("parse");
  a.begin_proc(p, 0, 0, 0);
  a.str(source);
  a.op(48);
  for (const Item& it : items) {
    switch (it.kind) {
      case Item::TARGETS:
        a.b(49);
        a.b(uint8_t(it.vars.size()));
        // The placeholder is written as variable 2, so its word is consumed without any named
        // variable being set.
        for (const char* v : it.vars) a.w(std::string(v) == "." ? 2 : vars[v]);
        break;
      case Item::COLUMN:
        a.b(45);
        a.b(uint8_t(it.n));
        break;
      case Item::RELATIVE:
        // Converted through a signed 16-bit value, so a step back survives in the word: -1 is
        // written as 0xFFFF.
        a.op_w(47, uint16_t(int16_t(it.n)));
        break;
      case Item::PATTERN:
        a.str(it.pattern);
        a.str(it.options);
        a.op(46);
        break;
    }
  }
  if (!items.empty() && items.back().kind == Item::TARGETS) a.op(49);
  a.op(3);
  store.add(a);
  run_proc(store, "parse");
  std::string out;
  for (auto& [name, index] : vars) out += name + "=[" + store.global(name) + "]";
  return out;
}

// The last target takes the rest of its section, with only one blank removed after the word before
// it: "  a  b c" gives x "a" and y " b c". A pattern that is not found gives the whole text to the
// targets before it. A relative move after a pattern counts from where the match starts: in "x=1"
// the "=" is at column 2, so -1 leads back to column 1 and v gets "x=1".
TEST_F(VmTest, ParseTemplates) {
  using K = Item;
  struct Case {
    const char* source;
    std::vector<Item> items;
    const char* expect;
  } cases[] = {
      {"a b c", {{K::TARGETS, {"x", "y"}}}, "x=[a]y=[b c]"},
      {"  a  b c", {{K::TARGETS, {"x", "y"}}}, "x=[a]y=[ b c]"},
      {"abc", {{K::TARGETS, {"x", "y", "z"}}}, "x=[abc]y=[]z=[]"},
      {"one two three", {{K::TARGETS, {".", "x"}}}, "x=[two three]"},
      {"key=val", {{K::TARGETS, {"x"}}, {K::PATTERN, {}, 0, "="}, {K::TARGETS, {"y"}}}, "x=[key]y=[val]"},
      {"a,b", {{K::TARGETS, {"x"}}, {K::PATTERN, {}, 0, ";"}, {K::TARGETS, {"y"}}}, "x=[a,b]y=[]"},
      {"KeyXval", {{K::TARGETS, {"x"}}, {K::PATTERN, {}, 0, "x", "I"}, {K::TARGETS, {"y"}}}, "x=[Key]y=[val]"},
      {"KeyXval", {{K::TARGETS, {"x"}}, {K::PATTERN, {}, 0, "x"}, {K::TARGETS, {"y"}}}, "x=[KeyXval]y=[]"},
      {"abcdef", {{K::TARGETS, {"x"}}, {K::COLUMN, {}, 3}, {K::TARGETS, {"y"}}}, "x=[ab]y=[cdef]"},
      {"abcdef", {{K::COLUMN, {}, 3}, {K::TARGETS, {"x"}}, {K::RELATIVE, {}, 2}, {K::TARGETS, {"y"}}},
       "x=[cd]y=[ef]"},
      {"abcdef", {{K::TARGETS, {"x"}}, {K::COLUMN, {}, 0}, {K::TARGETS, {"y"}}}, "x=[]y=[abcdef]"},
      {"a:b:c",
       {{K::TARGETS, {"x"}}, {K::PATTERN, {}, 0, ":"}, {K::TARGETS, {"y"}}, {K::PATTERN, {}, 0, ":"},
        {K::TARGETS, {"z"}}},
       "x=[a]y=[b]z=[c]"},
      {"x=1", {{K::TARGETS, {"k"}}, {K::PATTERN, {}, 0, "="}, {K::RELATIVE, {}, -1}, {K::TARGETS, {"v"}}},
       "k=[x]v=[x=1]"},
  };
  for (const Case& c : cases) {
    store = TestStore();
    fresh_machine(&store);
    EXPECT_EQ(run_parse(store, c.source, c.items), c.expect) << c.source;
  }
}

TEST_F(VmTest, ParseRejectsUnknownPatternOption) {
  // Option "I" is accepted in the table above; an unknown letter must be reported and not ignored.
  run_parse(store, "abc", {{Item::TARGETS, {"x"}}, {Item::PATTERN, {}, 0, "b", "Q"}, {Item::TARGETS, {"y"}}});
  EXPECT_EQ(last_report(), -3015);
}

int16_t g_echo_calls = 0;
std::string g_echo_arg;
// Counts its calls and copies the argument into a string of its own, since the test looks at it
// after the call is over. Arguments are numbered from 1.
int16_t fake_echo(BuiltinCall& c) {
  ++g_echo_calls;
  g_echo_arg = std::string(pstr_view(c.arg(1)));
  return 0;
}
// Sets the break flag from inside a running program, as if the user had pressed the key at that
// moment.
int16_t breaking_echo(BuiltinCall&) {
  ++g_echo_calls;
  vm_set_break();
  return 0;
}

TEST_F(VmTest, BuiltinsRouteThroughTheIndex) {
  Asm a;
  uint16_t p = a.proc("p");
  a.begin_proc(p, 0, 0, 0);
  a.str("hello");
  // Byte 255 is an escape: the opcode is 256 plus the byte after it.
  a.b(255);
  a.b(0);  // opcode 256: echo
  a.op(3);
  uint16_t q = a.proc("q");
  a.begin_proc(q, 0, 0, 0);
  a.b(115);  // unassigned
  a.op(3);
  store.add(a);

  clear_reports();
  run_proc(store, "p");
  EXPECT_EQ(last_report(), -3003);  // echo exists but nobody registered it
  PBuf text;
  EXPECT_EQ(std::string(pstr_view(compose_message(-3003))), "Procedure echo not found");

  ASSERT_EQ(vm_register_builtin(256, fake_echo), 0);
  g_echo_calls = 0;
  clear_reports();
  run_proc(store, "p");
  EXPECT_EQ(g_echo_calls, 1);
  EXPECT_EQ(g_echo_arg, "hello");
  EXPECT_EQ(report_count(), 0);
  // The machine has to remove the argument of the built-in, as the handler does not.
  EXPECT_EQ(vm_stack_depth(), 0u);

  run_proc(store, "q");
  EXPECT_EQ(last_report(), -3014);
  // Registration is refused for the unassigned number 115 and also for 13, the addition, which the
  // machine carries out itself.
  EXPECT_EQ(vm_register_builtin(115, fake_echo), -3015);
  EXPECT_EQ(vm_register_builtin(13, fake_echo), -3015);
}

std::string g_prop;
int16_t get_prop(uint8_t code, PStr* out) {
  // The property number is added to the text, so the test sees that the index passed the right
  // code.
  pstr_set(out, g_prop + "#" + std::to_string(code), PSTR_MAX);
  return 0;
}
int16_t set_prop(uint8_t, const PStr* v) {
  g_prop = std::string(pstr_view(v));
  return 0;
}

TEST_F(VmTest, PropertiesRouteThroughTheIndex) {
  Asm a;
  uint16_t g = a.global("g");
  uint16_t p = a.proc("p");
  a.begin_proc(p, 0, 0, 0);
  a.str("name.c");
  // Byte 84 sets and byte 85 reads a property; the byte after each is the property's number, here
  // 28.
  a.b(84);
  a.b(28);
  a.b(85);
  a.b(28);
  a.assign(g);
  a.op(3);
  store.add(a);
  clear_reports();
  run_proc(store, "p");
  EXPECT_EQ(last_report(), -3003);
  EXPECT_EQ(std::string(pstr_view(compose_message(-3003))), "Procedure buf-name not found");
  // The same code that failed above now works, so the lookup is made at run time and not when the
  // module is added.
  vm_register_property(28, get_prop, set_prop);
  run_proc(store, "p");
  EXPECT_EQ(store.global("g"), "name.c#28");
}

// loop: echo(); jump loop — the break flag set inside stops it, unless the
// context switched breaks off.
TEST_F(VmTest, BreakStopsEndlessLoopUnlessSwitchedOff) {
  Asm a;
  uint16_t p = a.proc("spin"), q = a.proc("spin-guarded");
  a.begin_proc(p, 0, 0, 0);
  uint16_t top = uint16_t(a.here());
  a.str("x");
  a.b(255);
  a.b(0);
  a.jump_to(8, top);
  a.begin_proc(q, 0, 0, 0);
  a.str("B");
  a.str("-1");
  // Switches breaks off for the current context, so the test below runs this procedure in a
  // context of its own and drops it afterwards.
  a.builtin(OpcodeNo(Op::SIGNAL_HANDLER), 2);
  a.op(56);
  // Jumps into the loop of "spin". Both procedures lie in the same module, so they share the loop
  // and differ only in the break setting.
  a.jump_to(8, top);
  store.add(a);
  vm_register_builtin(256, breaking_echo);

  g_echo_calls = 0;
  clear_reports();
  run_proc(store, "spin");
  EXPECT_EQ(last_report(), -3020);
  // The flag is noticed before the loop comes round to a second call.
  EXPECT_EQ(g_echo_calls, 1);

  vm_context_push(0);
  g_echo_calls = 0;
  clear_reports();
  // With breaks off nothing else would end the loop. Reaching the limit is not reported as an
  // error.
  vm_set_step_limit(4000);
  run_proc(store, "spin-guarded");
  vm_set_step_limit(0);
  vm_context_pop();
  EXPECT_GT(g_echo_calls, 500);
  EXPECT_EQ(report_count(), 0);
  // The guarded loop set the flag without anything acting on it, so it is cleared here or it could
  // stop a later program.
  dos_break_clear();
}

// A handler is a plain function without room for extra data, so the store reaches runs_inner
// through this pointer. It must be set before the program runs.
TestStore* g_nested_store = nullptr;
int16_t runs_inner(BuiltinCall&) {
  auto [m, o] = g_nested_store->procs["inner"];
  vm_call_setup(m, o, 0, false);
  // Has to return when inner ends, although the frame of outer still waits below it.
  vm_run();
  vm_pop();  // inner's value
  Slot g = g_nested_store->global_slot("g");
  // Built in a separate string first, because the store below may overwrite or move the record
  // that the view points into.
  std::string v = std::string(pstr_view(varmem_value(g))) + "+builtin";
  varmem_store_text(g, v.data(), v.size());
  return 0;
}

// A built-in that runs code to its end gets control back before its caller
// goes on.
TEST_F(VmTest, NestedRunStopsAtTheBuiltin) {
  Asm a;
  uint16_t g = a.global("g");
  uint16_t outer = a.proc("outer"), inner = a.proc("inner");
  a.begin_proc(inner, 0, 0, 0);
  a.push(g);
  a.str("inner");
  a.op(11);
  a.assign(g);
  a.str("");
  a.op(2);
  a.begin_proc(outer, 0, 0, 0);
  a.str("x");
  a.b(255);
  a.b(0);
  a.push(g);
  a.str("+outer");
  a.op(11);
  a.assign(g);
  a.op(3);
  store.add(a);
  g_nested_store = &store;
  vm_register_builtin(256, runs_inner);
  run_proc(store, "outer");
  // The order is the proof: had vm_run gone on into outer, "+outer" would stand before "+builtin".
  EXPECT_EQ(store.global("g"), "inner+builtin+outer");
}

TEST_F(VmTest, ContextsNestTwentyDeep) {
  EXPECT_EQ(vm_context_depth(), 1u);
  // The top level counts as the first context, so 19 pushes reach the limit of 20 and the next one
  // is refused.
  for (int i = 1; i < 20; ++i) ASSERT_EQ(vm_context_push(0), 0) << i;
  EXPECT_EQ(vm_context_push(0), -3010);
  for (int i = 1; i < 20; ++i) vm_context_pop();
  EXPECT_EQ(vm_context_depth(), 1u);
  vm_context_pop();  // the top level stays
  EXPECT_EQ(vm_context_depth(), 1u);
}

// A suspends itself; B, run in the suspended context, resumes it and A
// finishes after B.
TEST_F(VmTest, SuspendAndResume) {
  Asm a;
  uint16_t g = a.global("g");
  uint16_t pa = a.proc("A"), pb = a.proc("B");
  a.begin_proc(pa, 0, 0, 0);
  a.str("before");
  a.assign(g);
  // run_proc returns here with A unfinished. Its frame stays, which is why the call level is 1 and
  // the depth 2 below.
  a.builtin(OpcodeNo(Op::SUSPEND), 0);
  a.push(g);
  a.str("+after");
  a.op(11);
  a.assign(g);
  a.op(3);
  a.begin_proc(pb, 0, 0, 0);
  a.push(g);
  a.str("+B");
  a.op(11);
  a.assign(g);
  // Ends the suspended context. A then goes on with its "+after", so that text comes after "+B".
  a.builtin(OpcodeNo(Op::RESUME), 0);
  a.op(3);
  store.add(a);

  run_proc(store, "A");
  EXPECT_EQ(store.global("g"), "before");
  EXPECT_EQ(vm_context_depth(), 2u);
  EXPECT_EQ(vm_context_owner(), -1);
  EXPECT_EQ(vm_call_level(), 1);
  run_proc(store, "B");
  EXPECT_EQ(store.global("g"), "before+B+after");
  EXPECT_EQ(vm_context_depth(), 1u);
  EXPECT_EQ(vm_call_level(), 0);
}

// A halting error inside a nested context stops only that context.
TEST_F(VmTest, HaltUnwindsToContextStart) {
  Asm a;
  uint16_t g = a.global("g");
  uint16_t p = a.proc("p");
  a.begin_proc(p, 0, 0, 0);
  a.str("1");
  a.str("0");
  a.op(16);  // divide by zero
  a.assign(g);
  a.op(3);
  store.add(a);
  // Pushed before the context starts, so the error must leave it alone, while "dropped", pushed
  // inside the context, has to go.
  vm_push_text("keep", 4);
  vm_context_push(0);
  vm_push_text("dropped", 7);
  clear_reports();
  run_proc(store, "p");
  EXPECT_EQ(last_report(), -3017);
  EXPECT_EQ(rc_value(), "-3017");
  EXPECT_EQ(vm_stack_depth(), 1u);
  EXPECT_EQ(std::string(pstr_view(vm_peek(0))), "keep");
  // The context is closed before "keep" is popped, since that value belongs to the level below.
  vm_context_pop();
  vm_pop();
}

TEST_F(VmTest, StopEndsQuietly) {
  Asm a;
  uint16_t g = a.global("g");
  uint16_t p = a.proc("p"), inner = a.proc("inner");
  a.begin_proc(inner, 0, 0, 0);
  // Called from the inner procedure to show that the callers end as well: p does not reach its
  // assignment, and no error is reported.
  a.builtin(OpcodeNo(Op::STOP), 0);
  a.op(3);
  a.begin_proc(p, 0, 0, 0);
  a.call(inner, 0);
  a.str("reached");
  a.assign(g);
  a.op(3);
  store.add(a);
  clear_reports();
  run_proc(store, "p");
  EXPECT_EQ(store.global("g"), "");
  EXPECT_EQ(vm_call_level(), 0);
  EXPECT_EQ(last_report(), 0);
}

TEST_F(VmTest, ProcedureWithoutModuleIsReportedByName) {
  Asm a;
  // Records just the name. It is looked up when the call runs, so the module can be added before
  // the procedure exists.
  uint16_t ext = a.external("elsewhere");
  uint16_t p = a.proc("p");
  a.begin_proc(p, 0, 0, 0);
  a.call(ext, 0);
  a.op(3);
  store.add(a);
  clear_reports();
  run_proc(store, "p");
  EXPECT_EQ(last_report(), -3003);
  EXPECT_EQ(std::string(pstr_view(compose_message(-3003))), "Procedure elsewhere not found");

  // Defined in a second module, the same call works.
  Asm b;
  uint16_t e = b.proc("elsewhere");
  uint16_t g = b.global("g");
  b.begin_proc(e, 0, 0, 0);
  b.str("there");
  b.assign(g);
  b.op(3);
  store.add(b, "second");
  // The unchanged p finds the procedure now, so the earlier failure was not remembered.
  run_proc(store, "p");
  EXPECT_EQ(store.global("g"), "there");
}

TEST_F(VmTest, CommandLinesAndCallIndex) {
  Asm a;
  uint16_t g = a.global("g");
  uint16_t target = a.proc("target"), p = a.proc("p");
  a.begin_proc(target, 0, 1, 1);
  a.push(9000);
  a.assign(g);
  a.str("r");
  a.op(2);
  a.begin_proc(p, 0, 0, 0);
  a.str("edit foo");
  a.op(42);
  // Affects the command line that follows: "edit foo" was already handed over, and "dir" is the
  // one marked quiet.
  a.op(43);
  a.str("dir");
  a.op(42);
  a.str("argument");
  a.str("1");  // name number of "target"
  a.b(0);
  // The count of 2 takes in the argument and the name number on top of it; target itself receives
  // just the argument.
  a.b(2);
  a.op(56);
  a.op(3);
  store.add(a);
  run_proc(store, "p");
  ASSERT_EQ(store.command_lines.size(), 2u);
  EXPECT_EQ(store.command_lines[0], "edit foo");
  EXPECT_EQ(store.command_lines[1], "dir [quiet]");
  EXPECT_EQ(store.global("g"), "argument");
}

TEST_F(VmTest, ErrorPositionNamesModuleAndOffset) {
  Asm a;
  uint16_t p = a.proc("p");
  a.begin_proc(p, 0, 0, 0);
  a.str("x");
  a.str("1");
  // Taken before the opcode is emitted, so it is the offset of the addition that fails. The
  // position is then this number, a blank and the module name.
  uint16_t at = uint16_t(a.here());
  a.op(13);  // x + 1
  a.op(3);
  store.add(a, "mymod");
  run_proc(store, "p");
  EXPECT_EQ(last_report(), -3009);
  PBuf pos;
  vm_error_pos(pos, PSTR_MAX);
  EXPECT_EQ(pos.str(), std::to_string(at) + " mymod");
}

// Code that points outside its module is reported, never followed.
TEST_F(VmTest, OutOfModuleOperandsAreIllegal) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
  } cases[] = {
      {"jump past the code", {8, 0xF0, 0xFF}},
      {"jump into the header", {8, 4, 0}},
      {"string past the pool", {7, 0xF0, 0x7F, 3}},
      {"variable past the table", {6, 0x40, 0x00, 3}},
      {"local beyond the frame", {6, 0x45, 0x1F, 3}},
      {"parameter not passed", {6, 0x2A, 0x23, 3}},
      {"pop from an empty stack", {41, 3, 0, 3}},
      {"truncated operand", {6}},
      {"loop end without loop", {59, 3}},
      {"call of entry 0", {4, 0, 0, 0, 3}},
      {"property beyond the list", {85, 200, 3}},
      {"escape beyond 278", {255, 40, 3}},
      {"argument count outside the table", {69, 9, 3}},
  };
  for (const Case& c : cases) {
    store = TestStore();
    fresh_machine(&store);
    Asm a;
    uint16_t p = a.proc("p");
    // One local and no parameters, so the variable cases are out of range: words are stored low
    // byte first, which makes 0x45, 0x1F the number 8005, while the single local is 8001. Likewise
    // 0x2A, 0x23 is 9002, a parameter.
    a.begin_proc(p, 1, 0, 0);
    // Written as raw bytes, since some cases end in the middle of an instruction on purpose.
    for (uint8_t b : c.code) a.b(b);
    store.add(a);
    clear_reports();
    run_proc(store, "p");
    EXPECT_TRUE(last_report() == -3014 || last_report() == -3011) << c.what << ": " << last_report();
    EXPECT_EQ(vm_call_level(), 0) << c.what;
  }
}

// The first text pushed is the left operand: opcode 14 gives 7 - 5 = 2, and 15 works the other way
// round and gives -2. Opcode 27 compares numbers by value and ignores outer blanks, so "1e3"
// equals "1000"; opcode 33 keeps the blanks. For "9" and "10", opcode 29 compares as numbers and
// gives 1, and opcode 36 compares as text and gives 0.
TEST_F(VmTest, OperatorsOnTheStack) {
  struct Case {
    const char *a, *b;
    uint8_t op;
    const char* expect;
  } cases[] = {
      {"ab", "cd", 11, "abcd"},   {"ab", "cd", 12, "cdab"}, {"7", "5", 14, "2"},       {"7", "5", 15, "-2"},
      {"10", "4", 16, "2.5"},     {"10", "4", 19, "2"},     {"-10", "4", 21, "-2"},    {"2", "10", 23, "1024"},
      {"0", "", 25, "1"},         {"0", "0", 25, "0"},      {"1", "0", 26, "0"},       {" 12 ", "12", 27, "1"},
      {"abc ", " abc", 27, "1"},  {"abc ", " abc", 33, "0"}, {"1e3", "1000", 27, "1"}, {"b", "a", 35, "1"},
      {"ab", "abc", 36, "1"},     {"9", "10", 29, "1"},     {"9", "10", 36, "0"},      {"6", "3", 72, "2"},
      {"6", "3", 73, "7"},        {"999999999", "1", 13, "1000000000"},                {"-5", "5", 13, "0"},
  };
  for (const Case& c : cases) {
    store = TestStore();
    fresh_machine(&store);
    Asm a;
    uint16_t p = a.proc("p");
    a.begin_proc(p, 0, 0, 0);
    a.str(c.a);
    a.str(c.b);
    a.op(c.op);
    a.op(2);
    store.add(a);
    EXPECT_EQ(run_proc(store, "p"), c.expect) << c.a << " op" << int(c.op) << " " << c.b;
  }
}

TEST_F(VmTest, ConcatenationStaysWithin255) {
  Asm a;
  uint16_t p = a.proc("p");
  a.begin_proc(p, 0, 0, 0);
  // Already at the limit, so the appended "x" is dropped without an error and the left text comes
  // back unchanged.
  a.str(std::string(255, 'a'));
  a.str("x");
  a.op(11);
  a.op(2);
  store.add(a);
  EXPECT_EQ(run_proc(store, "p"), std::string(255, 'a'));
}

}  // namespace
