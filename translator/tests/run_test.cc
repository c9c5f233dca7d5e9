// Programs compiled by trvc and run on the macro machine: the module bytes
// trvc wrote are linked by a small store of our own and executed.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "editor/interp/vm.h"
#include "lib/messages/messages.h"
#include "lib/report/report.h"
#include "translator/tests/harness.h"

using namespace trvtest;

namespace {

// One module, its variables linked to fresh global slots.
class Store : public VmHost {
 public:
  // A copy of the module record that link() patches in place; module_code() hands out a pointer
  // into it, so it must not be resized once linked.
  std::vector<uint8_t> code;
  // Procedure and command names mapped to the offset of their prologue within the module record.
  // Names are as trvc writes them, with '-' where the source has '_', so later_first is found as
  // "later-first".
  std::map<std::string, CodeOffset> procs;
  std::map<std::string, Slot> globals;
  std::map<uint16_t, std::string> entry_names;
  std::vector<std::string> command_lines;

  // Walks the variable table of 8-byte entries, each four low-byte-first words. Word 2 of the
  // module gives the table's offset, word 4 the highest index (inclusive, hence <=) and word 24
  // the string pool. It starts at 3 because entries 0 to 2 are the unused one, rc and ".". Returns
  // false when no global slot can be had.
  bool link(const ModuleFile& m) {
    code = m.module;
    unsigned vt = m.word(2), n = m.word(4), pool = m.word(24);
    for (unsigned i = 3; i <= n; i++) {
      uint8_t* e = code.data() + vt + 8 * i;
      // Bit 0x400 only says that a value is attached, so it is masked out of the kind and tested
      // separately below: 0x404 is kind 4 with a value.
      unsigned name = e[0] | (e[1] << 8), kind = (e[2] | (e[3] << 8)) & ~0x400u;
      unsigned value = e[4] | (e[5] << 8), word3 = e[6] | (e[7] << 8);
      bool has_value = (e[3] & 0x04) != 0;
      // Kinds 32 and 64 are private to the module, so their name offset counts from the string
      // pool, where a length byte precedes the text. The other names are in the names pool.
      std::string nm = (kind == 32 || kind == 64)
                           ? std::string(reinterpret_cast<const char*>(code.data() + pool + name + 1), code[pool + name])
                           : m.name_at(name);
      entry_names[static_cast<uint16_t>(i)] = nm;
      // Variables get a new global slot. Their initial value is text in the names pool, even when
      // the name itself is in the string pool.
      if (kind == 4 || kind == 32 || kind == 512) {
        Slot s;
        if (varmem_alloc_global(&s) < 0) return false;
        if (has_value) {
          std::string v = m.name_at(value);
          varmem_store_text(s, v.data(), v.size());
        }
        globals[nm] = s;
        // The slot number goes into the entry's fourth word, low byte first, so the record the
        // machine is given refers to this store's variables.
        e[6] = static_cast<uint8_t>(s);
        e[7] = static_cast<uint8_t>(s >> 8);
      } else if ((kind == 1 || kind == 16 || kind == 64) && word3) {
        // For code entries the fourth word is the prologue's offset. Zero means there is no
        // definition here, so the name stays out of procs and a call to it ends in resolve_entry's
        // error.
        procs[nm] = static_cast<CodeOffset>(word3);
      }
    }
    return true;
  }

  int16_t module_code(ModuleId, const uint8_t** record, uint32_t* size) override {
    *record = code.data();
    *size = static_cast<uint32_t>(code.size());
    return 0;
  }
  // Goes from table index to name to offset. An index that link() did not record gives an empty
  // name. The missing name becomes the message argument before the negative code is returned.
  int16_t resolve_entry(ModuleId, uint16_t entry, ModuleId* target, CodeOffset* prologue) override {
    auto p = procs.find(entry_names[entry]);
    if (p == procs.end()) {
      message_set_argument(std::string_view(entry_names[entry]));
      return -3003;
    }
    *target = 1;
    *prologue = p->second;
    return 0;
  }
  int16_t resolve_name(uint16_t, ModuleId*, CodeOffset*) override { return -3015; }
  // Nothing is executed: the line is copied for the test to inspect and success is returned.
  int16_t execute_command_line(const PStr* line, int16_t) override {
    command_lines.emplace_back(pstr_view(line));
    return 0;
  }
};

// Shown and pending messages go into one list, so an empty list means that neither kind was
// raised.
struct Log : ReporterDisplay {
  std::vector<MsgCode> codes;
  void show_message(MsgCode code, const PStr*) override { codes.push_back(code); }
  void set_pending_message(MsgCode code, const PStr*) override { codes.push_back(code); }
};

// Compiles one source, links it and then serves any number of calls. Global variables keep their
// values from one call to the next, since nothing is reset in between.
class Machine {
 public:
  explicit Machine(const std::string& source) {
    std::string out;
    module_ = compile(source, &out);
    EXPECT_TRUE(module_.ok) << out;
    vm_init(4000, 200000, &store_);
    vm_set_step_limit(1000000);
    set_reporter_display(&log_);
    // link() reads header words without a bounds check, so it must not run on the empty module of
    // a failed compilation. It comes after vm_init because it takes slots and stores initial
    // values.
    ok_ = module_.ok && store_.link(module_);
  }
  // The reporter holds a pointer to log_, which ends with this object, so it is cleared here.
  ~Machine() { set_reporter_display(nullptr); }

  // Calls procedure `name` with `args` and returns its value.
  std::string call(const std::string& name, const std::vector<std::string>& args = {}) {
    // Failures come back as text in angle brackets, so that the comparison in the test fails and
    // prints the reason.
    if (!ok_) return "<not compiled>";
    auto p = store_.procs.find(name);
    if (p == store_.procs.end()) return "<no procedure " + name + ">";
    // The depth is taken before the arguments go on. Whatever lies above it after the run is the
    // result or left over, and is popped so that the next call starts level.
    uint32_t depth = vm_stack_depth();
    for (const std::string& a : args) vm_push_text(a.data(), a.size());
    if (vm_call_setup(1, p->second, static_cast<uint16_t>(args.size()), false) < 0) return "<setup failed>";
    vm_run();
    std::string result;
    // The text is copied out before the pops below release the stack entry. A run that leaves
    // nothing above the old depth gives "".
    if (vm_stack_depth() > depth) result = std::string(pstr_view(vm_peek(0)));
    while (vm_stack_depth() > depth) vm_pop();
    return result;
  }
  // Reads the variable's slot directly, without running any code of the module.
  std::string global(const std::string& name) {
    auto g = store_.globals.find(name);
    return g == store_.globals.end() ? "<none>" : std::string(pstr_view(varmem_value(g->second)));
  }
  const std::vector<MsgCode>& reports() const { return log_.codes; }
  const std::vector<std::string>& commands() const { return store_.command_lines; }

 private:
  ModuleFile module_;
  Store store_;
  Log log_;
  bool ok_ = false;
};

TEST(Run, ArithmeticStringsAndConditions) {
  Machine m(
      "defproc calc(a, b)\n"
      "  return a * b + a / 4 - b // 3 ** 2\n"
      "defproc words(a, b)\n"
      "  return a b || '!' a'-'b\n"
      "defproc cmp(a, b)\n"
      "  if a < b and not (a == b) then\n"
      "    return 'lt'\n"
      "  elseif a = b or a == 'x' then\n"
      "    return 'eq'\n"
      "  else\n"
      "    return 'gt'\n"
      "  endif\n"
      "defproc logic(a, b)\n"
      "  r = a and b\n"
      "  s = a or b\n"
      "  return r s (not r) (1 - a)\n"
      "defproc strs(s)\n"
      "  return length(s) substr(s, 2, 3) upcase(s) pos('c', s)\n");
  EXPECT_EQ(m.call("calc", {"6", "7"}), "36.5");   // 6*7 + 6/4 - (7 // (3**2))
  // Operands written with a blank between them are joined by one blank, those that touch are
  // joined without: a b gives "ab cd", a'-'b gives "ab-cd".
  EXPECT_EQ(m.call("words", {"ab", "cd"}), "ab cd! ab-cd");
  EXPECT_EQ(m.call("cmp", {"1", "2"}), "lt");
  // = ignores the blanks around an operand while == does not, so this pair fails the < test and is
  // caught by a = b. The next pair gets "eq" only through a == 'x'.
  EXPECT_EQ(m.call("cmp", {"2", " 2 "}), "eq");
  EXPECT_EQ(m.call("cmp", {"x", "a"}), "eq");
  EXPECT_EQ(m.call("cmp", {"3", "2"}), "gt");
  // r is 0 and s is 1, then come not r = 1 and 1 - a = 0.
  EXPECT_EQ(m.call("logic", {"1", "0"}), "0 1 1 0");
  EXPECT_EQ(m.call("logic", {"0", "0"}), "0 0 1 1");
  EXPECT_EQ(m.call("strs", {"abcdef"}), "6 bcd ABCDEF 3");
  EXPECT_TRUE(m.reports().empty());
}

TEST(Run, LoopsLeaveIterateAndReturnInNestedFor) {
  Machine m(
      "defproc sum(n)\n"
      "  t = 0\n"
      "  for i = 1 to n\n"
      "    if i = 3 then iterate endif\n"
      "    if i > 6 then leave endif\n"
      "    t = t + i\n"
      "  endfor\n"
      "  return t\n"
      "defproc find(n)\n"
      "  for i = 1 to 5\n"
      "    for j = 1 to 5\n"
      "      if i * j = n then\n"
      "        return i'x'j\n"
      "      endif\n"
      "    endfor\n"
      "  endfor\n"
      "  return 'none'\n"
      "defproc count(n)\n"
      "  c = 0; k = 0\n"
      "  while k < n do\n"
      "    k = k + 1\n"
      "    if k // 2 = 0 then iterate endif\n"
      "    c = c + 1\n"
      "  endwhile\n"
      "  loop\n"
      "    c = c * 2\n"
      "    if c > 100 then leave endif\n"
      "  endloop\n"
      "  do while c > 150; c = c - 10; end\n"
      "  do j = 10 to 1 by -3; c = c j; end\n"
      "  return c\n"
      "defproc outer()\n"
      "  s = ''\n"
      "  for i = 1 to 3\n"
      "    s = s || find(i * 4)\n"
      "  endfor\n"
      "  return s\n");
  EXPECT_EQ(m.call("sum", {"10"}), "18");  // 1+2+4+5+6
  // Rows 1 and 2 reach at most 5 and 10, so the first product of 12 is 3 times 4.
  EXPECT_EQ(m.call("find", {"12"}), "3x4");
  EXPECT_EQ(m.call("find", {"7"}), "none");
  // The odd k 1, 3 and 5 make c 3. Doubling runs 6, 12, 24, 48, 96, 192 and leaves above 100.
  // Steps of 10 stop at 142, the first value not above 150, and the last loop appends 10, 7, 4 and
  // 1.
  EXPECT_EQ(m.call("count", {"5"}), "142 10 7 4 1");
  // Returns from inside nested for loops leave the caller's own loop intact.
  EXPECT_EQ(m.call("outer"), "1x42x43x4");
  EXPECT_TRUE(m.reports().empty());
}

TEST(Run, CallsByReferenceParseAndCommands) {
  Machine m(
      "universal counter = 5\n"
      "defproc bump(var x, y)\n"
      "  x = x + y\n"
      "  y = 0\n"
      "  counter = counter + 1\n"
      "defproc caller()\n"
      "  a = 1; b = 2\n"
      "  call bump(a, b)\n"
      "  bump(a, b + 1)\n"
      "  return a b counter\n"
      "defproc later_first()\n"
      "  return defined_later(4)\n"
      "defproc defined_later(n)\n"
      "  return n * 2\n"
      "defproc split(s)\n"
      "  parse value s with first second . 12 rest\n"
      "  return first'|'second'|'rest\n"
      "defproc pat(s)\n"
      "  parse value s with head ',' tail\n"
      "  return head'/'tail\n"
      "defc runit\n"
      "  'edit foo'\n"
      "  quiet_shell 'dir'\n"
      "  rc = 7\n");
  // x is passed by reference and y by value, so a goes 1, 3, 6 while the y = 0 in bump leaves b at
  // 2. Each of the two calls raises counter, from 5 to 7.
  EXPECT_EQ(m.call("caller"), "6 2 7");
  EXPECT_EQ(m.global("counter"), "7");
  EXPECT_EQ(m.call("later-first"), "8");
  // The number 12 in the template is a column: rest starts at the 12th character, the first "e" of
  // "three", and the dot swallows the "thr" before it.
  EXPECT_EQ(m.call("split", {"one two three four five"}), "one|two|ee four five");
  EXPECT_EQ(m.call("pat", {"left,right"}), "left/right");
  m.call("runit");
  // Stops the test here if the count is wrong, since the lines below index the list. The
  // quiet_shell command arrives through the same hook as the quoted one.
  ASSERT_EQ(m.commands().size(), 2u);
  EXPECT_EQ(m.commands()[0], "edit foo");
  EXPECT_EQ(m.commands()[1], "dir");
  EXPECT_TRUE(m.reports().empty());
}

}  // namespace

namespace {

// The editor itself runs a module compiled by trvc (say writes to standard
// output when there is no terminal).
TEST(Run, EditorRunsACompiledMainProcedure) {
  TempDir d;
  d.write("p.e",
          "defmain\n"
          "  s = ''\n"
          "  for i = 1 to 5\n"
          "    if i = 2 then iterate endif\n"
          "    s = s || i\n"
          "  endfor\n"
          "  parse value 'alpha beta gamma' with a b c\n"
          "  say s c b a\n"
          "  say fact(10) substr('hello', 2, 3) (name2key('c-a-a') == \\0\\6)\n"
          "  exit\n"
          "defproc fact(n)\n"
          "  if n <= 1 then return 1 endif\n"
          "  return n * fact(n - 1)\n");
  // The source is named without its extension, so this also covers trvc finding p.e.
  ASSERT_EQ(run("trvc", {"-q", "p"}, d.path()).status, 0);
  Result r = run("torve", {"-q", "-x", "p.ex"}, d.path());
  EXPECT_EQ(r.status, 0) << r.out;
  // The loop skips 2, which leaves 1345. The final 1 says that the key name c-a-a yields exactly
  // the two bytes 0 and 6.
  EXPECT_EQ(r.out, "1345 gamma beta alpha\n3628800 ell 1\n");
}

}  // namespace

namespace {

// Short-circuit and/or/not against a truth table, as values and as
// conditions.
TEST(Run, ShortCircuitTruthTable) {
  struct Expr {
    const char* text;
    // The expected result, computed by C++ with explicit grouping. The lambdas capture nothing,
    // which is what lets them convert to this plain function pointer.
    bool (*eval)(bool, bool, bool);
  } exprs[] = {
      {"a and b or c", [](bool a, bool b, bool c) { return (a && b) || c; }},
      {"a or b and c", [](bool a, bool b, bool c) { return (a || b) && c; }},  // equal precedence, left first
      {"not (a or b) and c", [](bool a, bool b, bool c) { return !(a || b) && c; }},
      {"a or (b and not c)", [](bool a, bool b, bool c) { return a || (b && !c); }},
      {"not (a and (b or c))", [](bool a, bool b, bool c) { return !(a && (b || c)); }},
      {"(a or b) and (b or c) and not (a and c)", [](bool a, bool b, bool c) { return (a || b) && (b || c) && !(a && c); }},
      {"a = 1 and b <> 0 or not c", [](bool a, bool b, bool c) { return (a && b) || !c; }},
  };
  // Each expression becomes two procedures, v returning it as a value and c branching on it,
  // because trvc generates different jumps for the two uses.
  std::string src;
  int n = 0;
  for (const Expr& e : exprs) {
    src += "defproc v" + std::to_string(n) + "(a, b, c)\n  return " + e.text + "\n";
    src += "defproc c" + std::to_string(n) + "(a, b, c)\n  if " + e.text + " then\n    return 'yes'\n  endif\n  return 'no'\n";
    n++;
  }
  Machine m(src);
  n = 0;
  for (const Expr& e : exprs) {
    // The bits of the counter are the inputs, a lowest. With bits 1, "a or b and c" must be 0, as
    // (1 or 0) and 0; binding "and" first would give 1.
    for (int bits = 0; bits < 8; bits++) {
      bool a = bits & 1, b = bits & 2, c = bits & 4;
      std::vector<std::string> args = {a ? "1" : "0", b ? "1" : "0", c ? "1" : "0"};
      bool want = e.eval(a, b, c);
      EXPECT_EQ(m.call("v" + std::to_string(n), args), want ? "1" : "0") << e.text << " " << bits;
      EXPECT_EQ(m.call("c" + std::to_string(n), args), want ? "yes" : "no") << e.text << " " << bits;
    }
    n++;
  }
  EXPECT_TRUE(m.reports().empty());
}

}  // namespace

namespace {

// Folding at compile time and the machine's arithmetic agree.
TEST(Run, FoldedConstantsMatchTheMachine) {
  const char* ops[] = {"+", "-", "*", "/", "%", "//", "**", "&", "|", "=", "<>", "<", ">=", "==", ">>", "<<=", "||"};
  const char* pairs[][2] = {{"7", "2"}, {"-7.5", "2"}, {"1.50", "3"}, {"12", "-5"}, {" 3 ", "3"}, {"10", "4"}};
  std::string src;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  int n = 0;
  for (const char* op : ops) {
    src += std::string("defproc r") + std::to_string(n) + "(a, b)\n  return a " + op + " b\n";
    for (auto& p : pairs) {
      // The second character tells | from ||, which concatenates and takes fractions like any
      // other text.
      bool bitwise = op[0] == '&' || (op[0] == '|' && op[1] == 0);
      if (bitwise && (std::string(p[0]).find('.') != std::string::npos)) continue;  // whole numbers only
      // The number of calls so far makes the name unique. The operands are quoted in the source so
      // that " 3 " keeps its blanks and "-7.5" is one literal.
      std::string name = "f" + std::to_string(n) + "x" + std::to_string(calls.size());
      src += "defproc " + name + "\n  return '" + p[0] + "' " + op + " '" + p[1] + "'\n";
      calls.push_back({name, {"r" + std::to_string(n), p[0], p[1]}});
    }
    n++;
  }
  Machine m(src);
  for (auto& [folded, run] : calls) {
    std::string at_run_time = m.call(run[0], {run[1], run[2]});
    // The two results are compared with each other, not with a fixed value;
    // ModuleCode.ConstantFolding holds the fixed ones.
    EXPECT_EQ(m.call(folded), at_run_time) << folded << " " << run[0] << "(" << run[1] << ", " << run[2] << ")";
  }
}

}  // namespace

namespace {

// Random expressions over + - * || & | comparisons, and/or/not and implicit
// concatenation, compiled three ways: every leaf a constant (folded), a
// parameter (pushed when used), or the value of a call (already on the
// stack). The order in which operands reach the machine's stack differs
// between the three, so a wrong reversed opcode or a lost jump shows up as a
// different result.
TEST(Run, RandomExpressionsAgreeAcrossLeafKinds) {
  // Arithmetic needs numbers below it; comparisons, and/or/not take any
  // operand; concatenations give text.
  const char* numeric_ops[] = {"+", "-", "*", "&", "|"};
  // The order matters: where a number is needed only the first six are drawn from, so the
  // concatenations must stay at the end.
  const char* any_ops[] = {"=", "<>", "<", ">=", "==", "and", "or", "||", " "};
  // A fixed seed gives the same expressions on every run. Adding, removing or reordering a call of
  // rnd changes all that follow.
  uint32_t seed = 12345;
  auto rnd = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a short period, so the upper half is used.
    return (seed >> 16) % n;
  };
  // One expression in three spellings that differ only in their leaves; values[i] is the argument
  // for parameter p<i>.
  struct Expr {
    std::string folded, vars, calls;
    std::vector<std::string> values;
  };
  auto add = [](Expr& e, const std::string& s) { e.folded += s, e.vars += s, e.calls += s; };
  // Builds one expression of at most `depth` levels into e; `numeric` asks
  // for a number.
  std::function<void(Expr&, int, bool)> build = [&](Expr& e, int depth, bool numeric) {
    // Six values is where growth stops, not a hard limit: operators already begun still need their
    // right operands, and each of those then becomes one more leaf.
    if (depth == 0 || e.values.size() >= 6 || rnd(4) == 0) {
      std::string v = std::to_string(rnd(4));
      // The parameter's number is the count before the value is added, which keeps p<i> and
      // values[i] in step.
      std::string p = "p" + std::to_string(e.values.size());
      e.values.push_back(v);
      e.folded += v;
      e.vars += p;
      e.calls += "id(" + p + ")";
      return;
    }
    unsigned form = rnd(12);
    if (form == 0) {
      add(e, "not ");
      build(e, depth - 1, false);
      return;
    }
    // Arithmetic is chosen two times in three where a number is asked for, and one time in three
    // elsewhere.
    bool arith = numeric ? rnd(3) != 0 : rnd(3) == 0;
    std::string op = arith ? numeric_ops[rnd(5)] : any_ops[rnd(numeric ? 6 : 9)];
    // A comparison or a concatenation under arithmetic keeps its parentheses,
    // since & and | bind tighter than comparisons.
    bool paren = (numeric && !arith) || rnd(2);
    // Optional parentheses let precedence regroup the operators, but the three spellings share
    // that text and so regroup alike.
    if (paren) add(e, "(");
    build(e, depth - 1, arith);
    add(e, op == " " ? " " : " " + op + " ");
    build(e, depth - 1, arith);
    if (paren) add(e, ")");
  };
  std::vector<Expr> exprs;
  std::string src = "defproc id(x)\n  return x\n";
  for (int n = 0; n < 200; n++) {
    Expr e;
    build(e, 5, rnd(2));
    std::string params;
    // Gives "p0, p1, p2". The list is never empty, since each expression has at least one leaf.
    for (size_t i = 0; i < e.values.size(); i++) params += (i ? ", p" : "p") + std::to_string(i);
    src += "defproc k" + std::to_string(n) + "\n  return " + e.folded + "\n";
    src += "defproc v" + std::to_string(n) + "(" + params + ")\n  return " + e.vars + "\n";
    src += "defproc c" + std::to_string(n) + "(" + params + ")\n  return " + e.calls + "\n";
    src += "defproc t" + std::to_string(n) + "(" + params + ")\n  if " + e.calls +
           " then\n    return 'yes'\n  endif\n  return 'no'\n";
    exprs.push_back(e);
  }
  Machine m(src);
  for (size_t n = 0; n < exprs.size(); n++) {
    const Expr& e = exprs[n];
    std::string k = m.call("k" + std::to_string(n));
    EXPECT_EQ(m.call("v" + std::to_string(n), e.values), k) << e.vars;
    EXPECT_EQ(m.call("c" + std::to_string(n), e.values), k) << e.calls;
    // Only a result of exactly "0" is expected to count as false. Text such as "00", from 0 || 0,
    // has to take the yes branch.
    EXPECT_EQ(m.call("t" + std::to_string(n), e.values), k == "0" ? "no" : "yes") << e.calls;
  }
  EXPECT_TRUE(m.reports().empty());
}

}  // namespace
