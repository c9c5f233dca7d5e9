// The machine's short cuts for whole numbers (in-slot arithmetic, a number
// constant used where it stands, a comparison tested by the jump after it, a
// result stored straight into the variable it is assigned to, the counting
// loop stepped in place) must give what the general decimal arithmetic gives,
// and errors inside them must point at the instruction that failed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "editor/interp/decimal/decimal.h"
#include "editor/interp/tests/asm.h"

namespace {

// The general arithmetic's answer for a op b: the result text, or the code.
std::string general(uint8_t op, const std::string& a, const std::string& b) {
  PBuf x(a), y(b), out;
  int16_t st = 0;
  bool holds = false;
  switch (op) {
    case 13: st = dec_add(x, y, out); break;
    case 14: st = dec_sub(x, y, out); break;
    case 15: st = dec_sub(y, x, out); break;
    case 17: st = dec_mul(x, y, out); break;
    case 19: st = dec_idiv(x, y, out); break;
    case 20: st = dec_idiv(y, x, out); break;
    case 21: st = dec_rem(x, y, out); break;
    case 22: st = dec_rem(y, x, out); break;
    default:
      st = value_relation(ValueRel(op - 27), x, y, &holds);
      return st < 0 ? std::to_string(st) : holds ? "1" : "0";
  }
  return st < 0 ? std::to_string(st) : out.str();
}

// Runs a op b three ways, twice each (the second round finds its stack
// slots ready): both operands pushed from variables, the right one a
// constant, and (comparisons) tested by a conditional jump. Returns the three
// results of the second round, or the reported code.
std::string machine(uint8_t op, const std::string& a, const std::string& b) {
  TestStore store;
  fresh_machine(&store);
  clear_reports();
  Asm m;
  uint16_t va = m.global("a"), vb = m.global("b"), r1 = m.global("r1"), r2 = m.global("r2"),
           r3 = m.global("r3");
  uint16_t p = m.proc("p");
  m.begin_proc(p, 0, 0, 0);
  m.str(a);
  m.assign(va);
  m.str(b);
  m.assign(vb);
  bool compare = op >= 27;
  for (int round = 0; round < 2; ++round) {
    m.push(va);
    m.push(vb);
    m.op(op);
    m.assign(r1);
    m.push(va);
    m.str(b);
    m.op(op);
    m.assign(r2);
    if (compare) {
      m.push(va);
      m.str(b);
      m.op(op);
      size_t no = m.jump_fwd(10);
      m.str("T");
      m.assign(r3);
      size_t end = m.jump_fwd(8);
      m.patch(no);
      m.str("F");
      m.assign(r3);
      m.patch(end);
    }
  }
  m.op(3);
  store.add(m);
  run_proc(store, "p");
  if (last_report() != 0) return std::to_string(last_report());
  std::string out = store.global("r1") + " " + store.global("r2");
  if (compare) out += " " + store.global("r3");
  return out;
}

TEST(FastPath, WholeNumbersAgreeWithTheGeneralArithmetic) {
  const char* const pairs[][2] = {
      {"7", "3"},     {"-7", "3"},         {"7", "-3"},         {"-7", "-3"},  {"0", "5"},
      {"3", "1000"},  {"12", "12"},        {"-0", "0"},         {"007", "2"},  {"-3", "5"},
      {"999999999", "999999999"},          {"-999999999", "1"}, {"1000000000", "3"},
      {" 4", "2"},    {"4", "2.0"},        {"1e1", "5"},        {"-", "1"},    {"", "1"},
  };
  const uint8_t ops[] = {13, 14, 15, 17, 19, 20, 21, 22, 27, 28, 29, 30, 31, 32};
  for (const auto& pr : pairs) {
    for (uint8_t op : ops) {
      std::string want = general(op, pr[0], pr[1]);
      if (want[0] == '-' && want.size() == 5 && want[1] == '3') {
        // A reported error: the machine stops at the first operator.
        EXPECT_EQ(machine(op, pr[0], pr[1]), want) << "'" << pr[0] << "' op" << int(op) << " '" << pr[1] << "'";
        continue;
      }
      std::string expect = want + " " + want;
      if (op >= 27) expect += want == "1" ? " T" : " F";
      EXPECT_EQ(machine(op, pr[0], pr[1]), expect) << "'" << pr[0] << "' op" << int(op) << " '" << pr[1] << "'";
    }
  }
}

// A constant appended at once goes into the left operand's own record; the
// result still stops at 255 characters.
TEST(FastPath, AppendedConstantsStayWithin255) {
  struct Case {
    std::string piece;
    int rounds;
    std::string expect;
  } cases[] = {
      {"abc", 3, "abcabcabc"},
      {"abc", 100, [] { std::string t; while (t.size() < 255) t += "abc"; return t; }()},
      {std::string(200, 'x'), 2, std::string(255, 'x')},
      {"", 3, ""},
  };
  for (const Case& c : cases) {
    TestStore store;
    fresh_machine(&store);
    clear_reports();
    Asm m;
    uint16_t vs = m.global("s");
    uint16_t p = m.proc("p");
    m.begin_proc(p, 0, 0, 0);
    for (int k = 0; k < c.rounds; ++k) {
      m.push(vs);
      m.str(c.piece);
      m.op(11);
      m.assign(vs);
    }
    m.op(3);
    store.add(m);
    run_proc(store, "p");
    EXPECT_EQ(last_report(), 0);
    EXPECT_EQ(store.global("s"), c.expect) << c.piece.size() << " x " << c.rounds;
  }
}

// length of a variable pushed just before is taken where the value is.
TEST(FastPath, LengthOfAPushedVariable) {
  const std::string values[] = {"", "abc", std::string(255, 'z'), "12"};
  for (const std::string& value : values) {
    TestStore store;
    fresh_machine(&store);
    clear_reports();
    Asm m;
    uint16_t vs = m.global("s"), r = m.global("r"), t = m.global("t");
    uint16_t p = m.proc("p");
    m.begin_proc(p, 0, 0, 0);
    m.str(value);
    m.assign(vs);
    for (int round = 0; round < 2; ++round) {
      m.push(vs);
      m.builtin(OpcodeNo(Op::LENGTH), 1);
      m.assign(r);
      m.push(vs);
      m.builtin(OpcodeNo(Op::LENGTH), 1);
      m.str("1");
      m.op(13);
      m.assign(t);
    }
    m.op(3);
    store.add(m);
    run_proc(store, "p");
    EXPECT_EQ(last_report(), 0);
    EXPECT_EQ(store.global("r"), std::to_string(value.size()));
    EXPECT_EQ(store.global("t"), std::to_string(value.size() + 1));
  }
}

// Random expressions over whole numbers, edge values and words, evaluated
// by the machine (twice, so that the second round meets warm stack slots)
// and by the general arithmetic in the same order.
struct Expr {
  uint8_t op = 0;       // 0: a leaf
  std::string leaf;     // the value of a leaf
  bool constant = false;  // a leaf pushed as a string constant, else from a variable
  int left = -1, right = -1;
};

// The general arithmetic's value of node n, or "E" and the first error
// code in evaluation order (left operand first).
bool reference(const std::vector<Expr>& t, int n, std::string* out) {
  const Expr& e = t[size_t(n)];
  if (e.op == 0) {
    *out = e.leaf;
    return true;
  }
  std::string a, b;
  if (!reference(t, e.left, &a)) return *out = a, false;
  if (!reference(t, e.right, &b)) return *out = b, false;
  if (e.op == 11) {
    *out = (a + b).substr(0, 255);
    return true;
  }
  std::string r = general(e.op, a, b);
  if (r.size() == 5 && r[0] == '-' && r[1] == '3') {
    *out = "E" + r;
    return false;
  }
  *out = r;
  return true;
}

void emit(Asm& m, const std::vector<Expr>& t, int n, const std::vector<uint16_t>& vars) {
  const Expr& e = t[size_t(n)];
  if (e.op == 0) {
    if (e.constant)
      m.str(e.leaf);
    else
      m.push(vars[size_t(n)]);
    return;
  }
  emit(m, t, e.left, vars);
  emit(m, t, e.right, vars);
  m.op(e.op);
}

TEST(FastPath, RandomExpressionsAgreeWithTheGeneralArithmetic) {
  std::mt19937 rng(1230);
  const char* const leaves[] = {"0", "1", "7", "-3", "12", "100", "999999999", "-999999999", "2.5",
                                "1e2", " 4", "x", "", "-0", "007", "65535", "123456789"};
  const uint8_t ops[] = {11, 13, 14, 15, 17, 19, 20, 21, 22, 27, 28, 29, 30, 31, 32};
  for (int round = 0; round < 150; ++round) {
    std::vector<Expr> t;
    // A random tree of up to 7 operators, built bottom-up.
    std::vector<int> open;
    int leaves_wanted = 2 + int(rng() % 7);
    for (int k = 0; k < leaves_wanted; ++k) {
      Expr e;
      e.leaf = leaves[rng() % (sizeof leaves / sizeof leaves[0])];
      e.constant = rng() % 2;
      t.push_back(e);
      open.push_back(int(t.size()) - 1);
      while (open.size() >= 2 && rng() % 3 != 0) {
        Expr op;
        op.op = ops[rng() % sizeof ops];
        op.right = open.back();
        open.pop_back();
        op.left = open.back();
        open.pop_back();
        t.push_back(op);
        open.push_back(int(t.size()) - 1);
      }
    }
    while (open.size() >= 2) {
      Expr op;
      op.op = ops[rng() % sizeof ops];
      op.right = open.back();
      open.pop_back();
      op.left = open.back();
      open.pop_back();
      t.push_back(op);
      open.push_back(int(t.size()) - 1);
    }
    int root = open.back();

    TestStore store;
    fresh_machine(&store);
    clear_reports();
    Asm m;
    std::vector<uint16_t> vars(t.size(), 0);
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i].op == 0 && !t[i].constant) vars[i] = m.global("v" + std::to_string(i));
    uint16_t r1 = m.global("r1"), r2 = m.global("r2");
    uint16_t p = m.proc("p");
    m.begin_proc(p, 0, 0, 0);
    for (size_t i = 0; i < t.size(); ++i) {
      if (!vars[i]) continue;
      m.str(t[i].leaf);
      m.assign(vars[i]);
    }
    emit(m, t, root, vars);
    m.assign(r1);
    emit(m, t, root, vars);
    m.assign(r2);
    m.op(3);
    store.add(m);
    run_proc(store, "p");

    std::string want;
    bool ok = reference(t, root, &want);
    if (ok) {
      EXPECT_EQ(last_report(), 0) << "round " << round;
      EXPECT_EQ(store.global("r1"), want) << "round " << round;
      EXPECT_EQ(store.global("r2"), want) << "round " << round;
    } else {
      EXPECT_EQ(std::to_string(last_report()), want.substr(1)) << "round " << round;
      EXPECT_EQ(store.global("r1"), "") << "round " << round;
    }
  }
}

// Each case warms its stack slots with one good round, then fails inside a
// short cut: the error names the failing instruction's offset.
TEST(FastPath, ErrorsPointAtTheFailingInstruction) {
  enum Tail { kAssignBad, kJumpBad, kDivideByZero };
  struct Case {
    const char* what;
    Tail tail;
    int16_t code;
  } cases[] = {
      {"assignment to a variable past the table", kAssignBad, -3014},
      {"conditional jump past the code", kJumpBad, -3014},
      {"division by a zero constant", kDivideByZero, -3017},
  };
  for (const Case& c : cases) {
    TestStore store;
    fresh_machine(&store);
    clear_reports();
    Asm m;
    uint16_t va = m.global("a"), r = m.global("r");
    uint16_t p = m.proc("p");
    m.begin_proc(p, 0, 0, 0);
    m.str("40");
    m.assign(va);
    m.push(va);
    m.str("1");
    m.op(c.tail == kJumpBad ? 27 : 19);
    m.assign(r);
    m.push(va);
    m.str(c.tail == kDivideByZero ? "0" : c.tail == kJumpBad ? "40" : "1");
    uint16_t at = 0;
    if (c.tail == kJumpBad) {
      m.op(27);
      at = uint16_t(m.here());
      m.jump_to(9, 0xFFF0);  // taken: 40 = 40
    } else {
      if (c.tail == kDivideByZero) at = uint16_t(m.here());
      m.op(19);
      if (c.tail == kAssignBad) at = uint16_t(m.here());
      m.op_w(41, 0x0040);
    }
    m.op(3);
    store.add(m, "fast");
    run_proc(store, "p");
    EXPECT_EQ(last_report(), c.code) << c.what;
    PBuf pos;
    vm_error_pos(pos, PSTR_MAX);
    EXPECT_EQ(pos.str(), std::to_string(at) + " fast") << c.what;
    EXPECT_EQ(store.global("r"), c.tail == kJumpBad ? "0" : "40") << c.what;  // the warm-up round
  }
}

// A step limit counts every instruction of a short cut: the run stops after
// exactly as many instructions as the limit allows.
TEST(FastPath, StepLimitCountsEachInstruction) {
  for (uint64_t limit = 2; limit <= 12; ++limit) {
    TestStore store;
    fresh_machine(&store);
    clear_reports();
    Asm m;
    uint16_t va = m.global("a"), n = m.global("n");
    uint16_t p = m.proc("p");
    m.begin_proc(p, 0, 0, 0);
    // n = n + 1, four times: five instructions after the first two.
    m.str("0");
    m.assign(n);
    for (int k = 0; k < 4; ++k) {
      m.push(n);
      m.str("1");
      m.op(13);
      m.assign(n);
    }
    m.push(va);
    m.op(3);
    store.add(m);
    vm_set_step_limit(limit);
    run_proc(store, "p");
    vm_set_step_limit(0);
    // The limit's own step is not executed: limit - 1 instructions ran.
    uint64_t ran = limit - 1;
    uint64_t adds = ran < 2 ? 0 : (ran - 2) / 4;
    EXPECT_EQ(store.global("n"), ran < 2 ? "" : std::to_string(adds)) << "limit " << limit;
    EXPECT_EQ(last_report(), -3020) << "limit " << limit;
  }
}

}  // namespace
