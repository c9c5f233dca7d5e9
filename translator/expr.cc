// Expressions: precedence climbing over compile-time operands, constant
// folding with the interpreter's decimal arithmetic, short-circuit and/or,
// calls of program procedures and built-ins, properties and the
// compile-time forms.
#include <cstring>

#include "editor/interp/decimal/decimal.h"
#include "lib/keys/keys.h"
#include "translator/trv.h"

namespace {

// Bounds the recursion of parse_primary(). "((1))" uses three levels; a long chain such as a + b +
// c does not add up, since each primary is finished before the next begins.
constexpr unsigned MAX_PRIMARY_DEPTH = 40;
constexpr unsigned MAX_OPERANDS = 40;  // entries of the compile-time operand stack
constexpr unsigned MAX_CALL_ARGS = 16;
// Offsets of "0" and "1" in the string pool. materialise() emits them without adding the strings,
// so the pool has to hold both at these places.
constexpr PoolOff STR_ZERO = 1, STR_ONE = 3;

// The order of the .def file is the numbering: property_code() returns an index into this table,
// and that index is emitted after opcode 85.
const char* const property_names[] = {
#define TRV_PROPERTY(code, ident, name) name,
#include "editor/interp/properties.def"
};
constexpr unsigned PROPERTY_COUNT = sizeof property_names / sizeof property_names[0];

// A string as the decimal routines take it: the length in byte 0, then up to 255 characters.
// Longer text is cut, since the length has to fit one byte.
struct PBuf {
  uint8_t b[256];
  explicit PBuf(const std::string& s) {
    size_t n = s.size() < 255 ? s.size() : 255;
    b[0] = static_cast<uint8_t>(n);
    std::memcpy(b + 1, s.data(), n);
  }
  PBuf() { b[0] = 0; }
  std::string str() const { return std::string(reinterpret_cast<const char*>(b + 1), b[0]); }
};

// Gives the arithmetic's own return codes a translator message. Any code without a case of its own
// is reported as an invalid number.
TrvCode map_decimal_error(Translator& t, int16_t rc) {
  switch (rc) {
    case 0: return 0;
    case -3008: return fail(t, E_NUMERIC_OVERFLOW);
    case -3017: return fail(t, E_DIVIDE_BY_ZERO);
    default: return fail(t, E_INVALID_NUMBER_ARG);
  }
}

// The opcodes of one operator: op for a stack on which the left operand was pushed first, rev for
// one on which the right operand was.
struct BinInfo {
  uint8_t op, rev;
};

// Operators whose operands may be swapped have the same opcode twice. A comparison has its mirror
// image as rev, since a < b with swapped operands is b > a: hence 29/30 for "<" and 30/29 for ">".
// A token that is no binary operator gives 0, 0.
BinInfo bin_info(uint16_t tok) {
  switch (tok) {
    case T_CONCAT: return {11, 12};
    case T_PLUS: return {13, 13};
    case T_MINUS: return {14, 15};
    case T_SLASH: return {16, 18};
    case T_STAR: return {17, 17};
    case T_PERCENT: return {19, 20};
    case T_REM: return {21, 22};
    case T_POW: return {23, 24};
    case K_OR: return {25, 25};
    case K_AND: return {26, 26};
    case T_EQ: return {27, 27};
    case T_NE: return {28, 28};
    case T_LT: return {29, 30};
    case T_GT: return {30, 29};
    case T_LE: return {31, 32};
    case T_GE: return {32, 31};
    case T_EXACT_EQ: return {33, 33};
    case T_EXACT_NE: return {34, 34};
    case T_STR_GT: return {35, 36};
    case T_STR_LT: return {36, 35};
    case T_STR_GE: return {37, 38};
    case T_STR_LE: return {38, 37};
    case T_AMP: return {72, 72};
    case T_BAR: return {73, 73};
    default: return {0, 0};
  }
}

// Works out an operator on two constants during translation. Operands and result are text, a
// relation giving "1" or "0", and an arithmetic error such as a division by zero becomes an error
// of the translation.
TrvCode fold(Translator& t, uint16_t tok, const std::string& a, const std::string& b, std::string* out) {
  PBuf pa(a), pb(b), r;
  auto arith = [&](DecOp op) { return map_decimal_error(t, dec_binary(op, pa.b, pb.b, r.b)); };
  auto rel = [&](ValueRel rl) -> TrvCode {
    bool holds = false;
    if (TrvCode rc = map_decimal_error(t, value_relation(rl, pa.b, pb.b, &holds))) return rc;
    *out = holds ? "1" : "0";
    return 0;
  };
  TrvCode rc = 0;
  switch (tok) {
    case T_CONCAT: {
      std::string s = a + b;
      if (s.size() > TRV_MAX_TEXT) s.resize(TRV_MAX_TEXT);
      *out = s;
      return 0;
    }
    case T_PLUS: rc = arith(DecOp::Add); break;
    case T_MINUS: rc = arith(DecOp::Sub); break;
    case T_STAR: rc = arith(DecOp::Mul); break;
    case T_SLASH: rc = arith(DecOp::Div); break;
    case T_PERCENT: rc = arith(DecOp::IntDiv); break;
    case T_REM: rc = arith(DecOp::Rem); break;
    case T_POW: rc = arith(DecOp::Pow); break;
    case T_AMP: rc = arith(DecOp::And); break;
    case T_BAR: rc = arith(DecOp::Or); break;
    case T_EQ: return rel(ValueRel::Eq);
    case T_NE: return rel(ValueRel::Ne);
    case T_LT: return rel(ValueRel::Lt);
    case T_GT: return rel(ValueRel::Gt);
    case T_LE: return rel(ValueRel::Le);
    case T_GE: return rel(ValueRel::Ge);
    case T_EXACT_EQ: return rel(ValueRel::ExactEq);
    case T_EXACT_NE: return rel(ValueRel::ExactNe);
    case T_STR_GT: return rel(ValueRel::ExactGt);
    case T_STR_LT: return rel(ValueRel::ExactLt);
    case T_STR_GE: return rel(ValueRel::ExactGe);
    case T_STR_LE: return rel(ValueRel::ExactLe);
    // Any text other than exactly "0" counts as true, so "00" and the empty string do as well.
    // combine() lets these two cases be reached in const_mode alone.
    case K_AND: *out = (a == "0" || b == "0") ? "0" : "1"; return 0;
    case K_OR: *out = (a == "0" && b == "0") ? "0" : "1"; return 0;
    default: return fail(t, E_INVALID_EXPR);
  }
  if (rc) return rc;
  *out = r.str();
  return 0;
}

// Tokens that can begin an operand after another one (implicit concatenation).
bool starts_operand(const Token& k) {
  const Predef& p = predef(k.code);
  // Tested first, so a word that ends a list is not taken as an operand whatever its other flags
  // say.
  if (p.flags & F_ENDS_LIST) return false;
  switch (k.code) {
    // Plus and minus are left out although they may start a primary: after an operand they are
    // binary operators.
    case T_IDENT: case T_STRING: case T_NUMBER: case T_LPAREN: case T_TILDE:
    case T_DOT: case K_NOT: case K_ARG:
      return true;
    default: break;
  }
  return (p.flags & (F_FUNCTION | F_COMMAND | F_KEY | F_COMPILE_TIME)) != 0;
}

// Does nothing unless line_mode is above 0, and passes over line ends but not over a separator
// written within a line. *skipped is set to true or left alone, so a caller that reads it has to
// start it at false.
TrvCode skip_line_ends(Translator& t, bool* skipped) {
  while (t.tok.code == T_EOS && t.tok.line_start && t.line_mode > 0) {
    *skipped = true;
    if (TrvCode rc = lex_next(t)) return rc;
  }
  return 0;
}

// Line ends after a binary operator.
TrvCode skip_after_operator(Translator& t) {
  while (t.tok.code == T_EOS && t.tok.line_start)
    if (TrvCode rc = lex_next(t)) return rc;
  return 0;
}

// Emits nothing; the text enters the string pool when push_raw() needs it, so operands that get
// folded leave no trace in the code.
Operand constant(const std::string& v) {
  Operand o;
  o.kind = Operand::CONST;
  o.value = v;
  return o;
}

// Marks the value as lying on the machine's stack. seq grows with each call, so of two computed
// operands the one with the lower seq was pushed first; combine() relies on this to choose between
// op and rev.
void computed(Translator& t, Operand& o) {
  o.kind = Operand::COMPUTED;
  o.seq = ++t.emit_seq;
  o.rc_push_at = -1;
}

// Turns pending jumps into a "1" or "0" on the stack. Each instruction takes three bytes, so from
// H on: the final test at H jumps to H+9 when the value is false; H+3, the target of the true
// list, pushes "1"; H+6 jumps to H+12; H+9, the target of the false list, pushes "0"; H+12 is
// where the code goes on.
TrvCode materialise(Translator& t, Operand& o) {
  CodeOff here = code_here(t);
  if (TrvCode rc = emit_op_u16(t, o.final_test, here + 9u)) return rc;
  patch_chain(t, o.true_list, code_here(t));
  if (TrvCode rc = emit_op_u16(t, 7, STR_ONE)) return rc;
  here = code_here(t);
  if (TrvCode rc = emit_op_u16(t, 8, here + 6u)) return rc;
  patch_chain(t, o.false_list, code_here(t));
  if (TrvCode rc = emit_op_u16(t, 7, STR_ZERO)) return rc;
  o.true_list = o.false_list = 0;
  // The result is an ordinary value again, so it gets back the usual pair of tests: 10 jumps when
  // it is false, 9 when it is true.
  o.final_test = 10;
  o.opposite_test = 9;
  computed(t, o);
  return 0;
}

// Puts the value on the machine's stack without resolving pending jumps.
TrvCode push_raw(Translator& t, Operand& o) {
  // A computed operand is on the stack already and passes through untouched, with its jump lists,
  // which short_circuit() still needs. push_operand() is the variant that resolves them.
  if (o.kind == Operand::VAR) {
    if (TrvCode rc = use_variable_read(t, o)) return rc;
    if (TrvCode rc = emit_op_u16(t, 6, o.index)) return rc;
    computed(t, o);
  } else if (o.kind == Operand::CONST) {
    PoolOff off;
    if (TrvCode rc = string_pool_add(t, o.value, &off)) return rc;
    if (TrvCode rc = emit_op_u16(t, 7, off)) return rc;
    computed(t, o);
  }
  return 0;
}

void mark_assigned(Translator& t, const Operand& o) {
  if (o.sym >= 0) t.syms[o.sym].unassigned = false;
}

// A name becomes a local of the current scope at its first use. Outside any scope there is nowhere
// to put it, and a constant is asked for instead.
TrvCode new_local(Translator& t, const std::string& name, int* id) {
  if (t.scopes.empty()) return fail(t, E_EXPECT_CONST);
  if (t.locals >= 255) return fail(t, E_TOO_MANY_LOCALS);
  Sym s;
  s.name = name;
  s.kind = KIND_UNIVERSAL;
  s.level = static_cast<uint8_t>(t.scopes.size());
  // The first local gets 8001 and, with the limit of 255, the last one 8255.
  s.index = static_cast<VarIndex>(8001 + t.locals);
  // Stays set until an assignment or a by-reference use is translated; a read before that fails in
  // use_variable_read().
  s.unassigned = true;
  t.locals++;
  *id = sym_add(t, s);
  return 0;
}

// Turns a name into an operand without emitting code. In const_mode a constant is required and no
// local is created.
TrvCode resolve_read(Translator& t, const std::string& name, Operand* o) {
  int id = sym_lookup(t, name);
  if (t.const_mode) {
    if (id >= 0 && t.syms[id].kind == KIND_CONST) {
      *o = constant(t.syms[id].value);
      return 0;
    }
    return fail(t, E_EXPECT_CONST);
  }
  // A level-0 name that is no constant, for instance an undefined procedure entered by
  // callee_index(), does not serve as a variable: a new local of the same name is made, so a
  // procedure and a local may share a name.
  if (id < 0 || (t.syms[id].level == 0 && t.syms[id].kind != KIND_CONST)) {
    if (TrvCode rc = new_local(t, name, &id)) return rc;
  }
  // The reference is taken after new_local(), which adds to the symbol table and could leave an
  // earlier reference dangling.
  const Sym& s = t.syms[id];
  if (s.kind == KIND_CONST) {
    *o = constant(s.value);
    return 0;
  }
  if (s.kind & (KIND_UNIVERSAL | KIND_GLOBAL | KIND_BUFFER)) {
    o->kind = Operand::VAR;
    o->index = s.index;
    o->sym = id;
    return 0;
  }
  return fail(t, E_ALREADY_DEFINED);
}

TrvCode parse_primary(Translator& t, Operand& o);
TrvCode parse_binary(Translator& t, Operand& left, unsigned min_prec);

// One argument expression, with the line mode of the caller suspended.
TrvCode argument(Translator& t, Operand* o) {
  unsigned saved = t.line_mode;
  // At 0 a line end stops the argument even inside a parenthesised expression that spans lines.
  // Breaks after a comma are handled by the callers with lex_skip_eos(). The old value comes back
  // on failure too.
  t.line_mode = 0;
  TrvCode rc = expr_value(t, o);
  t.line_mode = saved;
  return rc;
}

// An argument of a program call: plain variables by reference.
TrvCode emit_call_argument(Translator& t, Operand& a, bool by_value) {
  // The called procedure may store into the variable, so it may still be unassigned here and
  // counts as assigned afterwards.
  if (a.kind == Operand::VAR && !by_value) {
    if (TrvCode rc = emit_op_u16(t, 5, a.index)) return rc;
    mark_assigned(t, a);
    computed(t, a);
    return 0;
  }
  return push_operand(t, a);
}

// A procedure may be called before it is defined: an unknown name is entered as undefined at level
// 0, and later calls find that entry and share its index. A name of a kind that cannot be called
// is an error.
TrvCode callee_index(Translator& t, const std::string& name, VarIndex* index) {
  int id = sym_lookup_kinds(t, name, 0xFFFF);
  if (id >= 0) {
    const Sym& s = t.syms[id];
    if (s.kind & (KIND_PROC | KIND_UNDEF_PROC | KIND_PRIVATE_PROC | KIND_COMMAND)) {
      *index = s.index;
      return 0;
    }
    return fail(t, E_ALREADY_DEFINED);
  }
  PoolOff off;
  if (TrvCode rc = names_pool_add(t, name, &off)) return rc;
  Sym s;
  s.name = name;
  s.kind = KIND_UNDEF_PROC;
  s.level = 0;
  // var_add() fills in s.index, so it has to run before the symbol is stored.
  if (TrvCode rc = var_add(t, off, KIND_UNDEF_PROC, 0, 0, &s.index)) return rc;
  sym_add(t, s);
  *index = s.index;
  return 0;
}

// Arguments of a program call; the current token is "(". `first` is an
// argument already parsed (nls), or null.
TrvCode call_arguments(Translator& t, Operand* first, bool last_by_value, unsigned* argc) {
  *argc = 0;
  if (first) {
    if (TrvCode rc = emit_call_argument(t, *first, false)) return rc;
    *argc = 1;
    // The caller has made sure that the current token is ")" or a comma, so whatever is not ")"
    // here is the comma.
    if (t.tok.code == T_RPAREN) return lex_next(t);
    if (TrvCode rc = lex_next(t)) return rc;  // the comma
    if (TrvCode rc = lex_skip_eos(t)) return rc;
  } else {
    if (TrvCode rc = lex_next(t)) return rc;
    if (TrvCode rc = lex_skip_eos(t)) return rc;
    if (t.tok.code == T_RPAREN) return lex_next(t);
  }
  for (;;) {
    // Tested before the next argument is parsed, with an argument passed in as first counted, so
    // 16 are accepted and a 17th fails.
    if (*argc >= MAX_CALL_ARGS) return fail(t, E_TOO_MANY_ARGS);
    Operand a;
    if (TrvCode rc = argument(t, &a)) return rc;
    // Whether an argument is the last one shows only once it is parsed and ")" follows, which is
    // why the choice between reference and value waits until here.
    bool last = t.tok.code == T_RPAREN;
    if (TrvCode rc = emit_call_argument(t, a, last && last_by_value)) return rc;
    ++*argc;
    if (t.tok.code == T_COMMA) {
      if (TrvCode rc = lex_next(t)) return rc;
      if (TrvCode rc = lex_skip_eos(t)) return rc;
      continue;
    }
    if (t.tok.code != T_RPAREN) return fail(t, E_EXPECT_RPAREN);
    return lex_next(t);
  }
}

// The arguments are pushed first, then the call follows: opcode 4, the argument count and the
// index with its low byte first. Index 300 is stored as 44, 1.
TrvCode program_call(Translator& t, const std::string& name, Operand* first, Operand* o) {
  VarIndex index;
  if (TrvCode rc = callee_index(t, name, &index)) return rc;
  unsigned argc;
  if (TrvCode rc = call_arguments(t, first, false, &argc)) return rc;
  size_t at;
  if (TrvCode rc = code_reserve(t, 4, &at)) return rc;
  t.code[at] = 4;
  t.code[at + 1] = static_cast<uint8_t>(argc);
  t.code[at + 2] = static_cast<uint8_t>(index & 0xFF);
  t.code[at + 3] = static_cast<uint8_t>(index >> 8);
  *o = Operand();
  computed(t, *o);
  return 0;
}

TrvCode expect_direct_paren(Translator& t) {
  // The "(" has to touch the name. If it does not, the next token is read before failing, so that
  // fail() runs with the offending token as the current one.
  if (lex_peek_char(t) != '(') {
    if (TrvCode rc = lex_next(t)) return rc;
    return fail(t, E_EXPECT_LPAREN);
  }
  return lex_next(t);
}

// On entry the current token is the form's name, on success the one after ")". The forms K_DEFINED
// and K_NAME2KEY yield a constant and emit no code; K_NLS may, and the remaining form does.
TrvCode compile_time_form(Translator& t, Operand& o) {
  uint16_t form = t.tok.code;
  if (TrvCode rc = expect_direct_paren(t)) return rc;
  if (form == K_DEFINED) {
    if (TrvCode rc = lex_next(t)) return rc;
    if (t.tok.code != T_IDENT) return fail(t, E_EXPECT_IDENT);
    // Looked up directly instead of through resolve_read(), so that asking about a name does not
    // create a local. A variable or procedure of that name gives "0"; the symbol has to be a
    // constant.
    int id = sym_lookup(t, t.tok.text);
    o = constant(id >= 0 && t.syms[id].kind == KIND_CONST ? "1" : "0");
    if (TrvCode rc = lex_next(t)) return rc;
    if (t.tok.code != T_RPAREN) return fail(t, E_EXPECT_RPAREN);
    return lex_next(t);
  }
  if (form == K_NAME2KEY) {
    if (TrvCode rc = lex_next(t)) return rc;
    if (t.tok.code != T_STRING) return fail(t, E_EXPECT_STRING);
    KeyCode v;
    if (!key_value_of_name(t.tok.text.data(), t.tok.text.size(), &v)) return fail(t, E_INVALID_KEY);
    KeyString ks = key_string(v);
    o = constant(std::string(reinterpret_cast<const char*>(ks.bytes), ks.len));
    if (TrvCode rc = lex_next(t)) return rc;
    if (t.tok.code != T_RPAREN) return fail(t, E_EXPECT_RPAREN);
    return lex_next(t);
  }
  if (form == K_NLS) {
    if (TrvCode rc = lex_next(t)) return rc;
    if (TrvCode rc = lex_skip_eos(t)) return rc;
    if (t.tok.code == T_RPAREN) {
      // nls() is a call of a program procedure named nls
      VarIndex index;
      if (TrvCode rc = callee_index(t, "nls", &index)) return rc;
      if (TrvCode rc = lex_next(t)) return rc;
      size_t at;
      if (TrvCode rc = code_reserve(t, 4, &at)) return rc;
      t.code[at] = 4;
      t.code[at + 1] = 0;
      t.code[at + 2] = static_cast<uint8_t>(index & 0xFF);
      t.code[at + 3] = static_cast<uint8_t>(index >> 8);
      o = Operand();
      computed(t, o);
      return 0;
    }
    Operand first;
    if (TrvCode rc = argument(t, &first)) return rc;
    // With a single argument the form is just that argument and no call is made. A comma makes it
    // a call of the procedure nls, with the argument parsed here as the first one.
    if (t.tok.code == T_RPAREN) {
      o = first;
      return lex_next(t);
    }
    if (t.tok.code != T_COMMA) return fail(t, E_EXPECT_RPAREN);
    return program_call(t, "nls", &first, &o);
  }
  // call-index: the procedure index is the last argument, always by value
  unsigned argc;
  if (lex_peek_nonblank(t) == ')') {
    if (TrvCode rc = lex_next(t)) return rc;
    return fail(t, E_PARAM_COUNT);
  }
  if (TrvCode rc = call_arguments(t, nullptr, true, &argc)) return rc;
  if (argc == 0) return fail(t, E_PARAM_COUNT);
  size_t at;
  if (TrvCode rc = code_reserve(t, 2, &at)) return rc;
  // No index follows the opcode as it does for opcode 4: the index is the last value pushed, and
  // argc counts it too. It has to be pushed by value, since a reference would not hold the number.
  t.code[at] = 0;
  t.code[at + 1] = static_cast<uint8_t>(argc);
  o = Operand();
  computed(t, o);
  return 0;
}

TrvCode property_code(Translator& t, unsigned* code) {
  // the current token is "."
  if (TrvCode rc = lex_next(t)) return rc;
  const Predef& p = predef(t.tok.code);
  // A reserved word may name a property too, its text then coming from the predefined table;
  // punctuation and the like are refused.
  if ((p.flags & F_NOT_NAME) && t.tok.code != T_IDENT) return fail(t, E_INVALID_FIELD);
  const std::string& name = t.tok.code == T_IDENT ? t.tok.text : p.name;
  for (unsigned i = 0; i < PROPERTY_COUNT; i++)
    if (name == property_names[i]) {
      *code = i;
      return lex_next(t);
    }
  return fail(t, E_INVALID_FIELD);
}

TrvCode parse_primary_inner(Translator& t, Operand& o) {
  // code and p describe the first token and have to be fetched now, because lex_next() replaces
  // t.tok.
  const uint16_t code = t.tok.code;
  const Predef& p = predef(code);
  o = Operand();
  switch (code) {
    case T_PLUS:
      // A prefix plus emits nothing and does not check that its operand is a number.
      if (TrvCode rc = lex_next(t)) return rc;
      return parse_primary(t, o);
    case T_MINUS:
    case T_TILDE:
    case K_NOT: {
      if (TrvCode rc = lex_next(t)) return rc;
      if (TrvCode rc = parse_primary(t, o)) return rc;
      // A prefix on a constant is worked out at once: -"5" is 0 minus 5, giving "-5". For K_NOT
      // any text but "0" counts as true, the rule fold() uses as well.
      if (o.kind == Operand::CONST) {
        PBuf a(o.value), r;
        if (code == K_NOT) {
          o.value = o.value == "0" ? "1" : "0";
          return 0;
        }
        PBuf zero(std::string("0"));
        int16_t drc = code == T_MINUS ? dec_sub(zero.b, a.b, r.b) : dec_not(a.b, r.b);
        if (TrvCode rc = map_decimal_error(t, drc)) return rc;
        o.value = r.str();
        return 0;
      }
      // Negating pending jumps needs no code. The exits taken when the value was true now mean
      // false, so the two lists trade places, and the two tests with them: final_test has to stay
      // the one that jumps on false.
      if (code == K_NOT && o.has_lists()) {
        std::swap(o.true_list, o.false_list);
        std::swap(o.final_test, o.opposite_test);
        return 0;
      }
      if (TrvCode rc = push_operand(t, o)) return rc;
      if (TrvCode rc = emit_u8(t, code == T_MINUS ? 40 : code == T_TILDE ? 67 : 39)) return rc;
      computed(t, o);
      return 0;
    }
    case T_LPAREN: {
      if (TrvCode rc = lex_next(t)) return rc;
      if (TrvCode rc = lex_skip_eos(t)) return rc;
      // A counter and not a flag, so that leaving an inner pair of parentheses keeps line ends
      // skippable in the outer one.
      t.line_mode++;
      TrvCode rc = expr_value(t, &o);
      t.line_mode--;
      if (rc) return rc;
      bool skipped;
      t.line_mode++;
      rc = skip_line_ends(t, &skipped);
      t.line_mode--;
      if (rc) return rc;
      if (t.tok.code != T_RPAREN) return fail(t, E_EXPECT_RPAREN);
      return lex_next(t);
    }
    case T_STRING:
    case T_NUMBER:
      // A number is kept as its text, like a string; the decimal routines read it when it is used.
      o = constant(t.tok.text);
      return lex_next(t);
    case T_DOT: {
      unsigned prop;
      if (TrvCode rc = property_code(t, &prop)) return rc;
      size_t at;
      if (TrvCode rc = code_reserve(t, 2, &at)) return rc;
      t.code[at] = 85;
      t.code[at + 1] = static_cast<uint8_t>(prop);
      computed(t, o);
      return 0;
    }
    case T_IDENT: {
      std::string name = t.tok.text;
      // "(" has to follow the name directly for a call. With a blank between, "f (x)" is the
      // variable f joined to the value in parentheses.
      if (lex_peek_char(t) == '(') {
        if (TrvCode rc = lex_next(t)) return rc;
        return program_call(t, name, nullptr, &o);
      }
      if (TrvCode rc = resolve_read(t, name, &o)) return rc;
      return lex_next(t);
    }
    default: break;
  }
  if (p.flags & F_COMPILE_TIME) return compile_time_form(t, o);
  bool key = p.flags & F_KEY;
  // A word that is both a key and a command is the command when "(" follows directly, and
  // otherwise the key's string.
  if (key && !((p.flags & F_COMMAND) && lex_peek_char(t) == '(')) {
    KeyString ks = key_string(p.value);
    o = constant(std::string(reinterpret_cast<const char*>(ks.bytes), ks.len));
    return lex_next(t);
  }
  if (p.flags & (F_FUNCTION | F_COMMAND)) return builtin_call(t, code, true, true, &o);
  return fail(t, E_INVALID_EXPR);
}

// Counts the nesting for parse_primary_inner(), which comes back here for prefixes and
// parentheses. The count is lowered again after an error as well.
TrvCode parse_primary(Translator& t, Operand& o) {
  if (t.primary_depth >= MAX_PRIMARY_DEPTH) return fail(t, E_RECURSION);
  t.primary_depth++;
  TrvCode rc = parse_primary_inner(t, o);
  t.primary_depth--;
  return rc;
}

// Joins two operands into left, by folding two constants or by emitting the opcode that suits the
// order in which the values reached the stack.
TrvCode combine(Translator& t, Operand& left, uint16_t tok, Operand& right) {
  bool fold_logic = t.const_mode || (tok != K_AND && tok != K_OR);
  if (left.kind == Operand::CONST && right.kind == Operand::CONST && fold_logic) {
    std::string v;
    if (TrvCode rc = fold(t, tok, left.value, right.value, &v)) return rc;
    left = constant(v);
    return 0;
  }
  BinInfo bi = bin_info(tok);
  // The right operand's code is the latest emitted, so its pending jumps are resolved before
  // anything else is added after it.
  if (right.has_lists())
    if (TrvCode rc = materialise(t, right)) return rc;
  uint8_t op = bi.op;
  bool lc = left.kind == Operand::COMPUTED, rcmp = right.kind == Operand::COMPUTED;
  if (!lc && !rcmp) {
    if (TrvCode rc = push_operand(t, left)) return rc;
    if (TrvCode rc = push_operand(t, right)) return rc;
  } else if (lc && rcmp) {
    if (left.has_lists())
      if (TrvCode rc = materialise(t, left)) return rc;
    // A higher seq on the left means it was pushed after the right operand, so the stack is
    // reversed.
    if (left.seq > right.seq) op = bi.rev;
  } else if (lc) {
    if (left.has_lists())
      if (TrvCode rc = materialise(t, left)) return rc;
    if (TrvCode rc = push_operand(t, right)) return rc;
  } else {
    // A left variable or constant is not pushed until it is needed, so in a - f(x) the call's
    // result is on the stack before a. With a on top, minus needs its reversed opcode 15 instead
    // of 14.
    if (TrvCode rc = push_operand(t, left)) return rc;
    op = bi.rev;
  }
  if (TrvCode rc = emit_u8(t, op)) return rc;
  left = Operand();
  computed(t, left);
  return 0;
}

// Emits and/or as jumps, so the right operand is skipped when the left one decides. For "a and b":
// push a, jump on false into false_list, push b. The test of b is left open in final_test, for the
// code that uses the result to emit.
TrvCode short_circuit(Translator& t, Operand& left, uint16_t tok) {
  if (TrvCode rc = push_raw(t, left)) return rc;
  if (tok == K_AND) {
    if (TrvCode rc = emit_chain_jump(t, left.final_test, &left.false_list)) return rc;
    // The left operand's true exits do not settle an "and", so they lead here, to the start of the
    // right operand. For "or" the same holds for its false exits.
    patch_chain(t, left.true_list, code_here(t));
    left.true_list = 0;
  } else {
    if (TrvCode rc = emit_chain_jump(t, left.opposite_test, &left.true_list)) return rc;
    patch_chain(t, left.false_list, code_here(t));
    left.false_list = 0;
  }
  if (TrvCode rc = lex_next(t)) return rc;
  if (TrvCode rc = skip_after_operator(t)) return rc;
  if (t.pending_operands >= MAX_OPERANDS - 1) return fail(t, E_TOO_COMPLEX);
  t.pending_operands++;
  Operand right;
  TrvCode rc = parse_primary(t, right);
  // The right operand takes in operators of level 3 and up, whether tok is "and" or "or"; for
  // other operators parse_binary() asks for their own level plus one.
  if (!rc) rc = parse_binary(t, right, 3);
  t.pending_operands--;
  if (rc) return rc;
  if ((rc = push_raw(t, right))) return rc;
  bool lists = right.has_lists();
  // An exit from the right operand settles the whole expression, so its lists join those left over
  // from the left one.
  left.true_list = chain_union(t, left.true_list, right.true_list);
  left.false_list = chain_union(t, left.false_list, right.false_list);
  // A right operand with jumps of its own, such as a negated group in parentheses, keeps its
  // tests, which may be swapped. A plain value gets 10 for false and 9 for true.
  left.final_test = lists ? right.final_test : 10;
  left.opposite_test = lists ? right.opposite_test : 9;
  left.kind = Operand::COMPUTED;
  left.seq = right.seq;
  left.rc_push_at = -1;
  return 0;
}

// Extends left for as long as the next operator has at least level min_prec, and returns with the
// first token that does not fit still current. The right operand is parsed at prec + 1, so equal
// operators group from the left: 8 - 3 - 2 folds to 5 and then to 3.
TrvCode parse_binary(Translator& t, Operand& left, unsigned min_prec) {
  for (;;) {
    bool skipped = false;
    if (TrvCode rc = skip_line_ends(t, &skipped)) return rc;
    const uint16_t tok = t.tok.code;
    const Predef& p = predef(tok);
    bool implicit = false;
    unsigned prec;
    if (p.flags & F_BINARY) {
      // Two operands side by side are joined as if by a concatenation of level 4, unless a line
      // end was skipped between them: then the second one begins something new and the expression
      // ends.
      prec = p.value;
    } else if (!skipped && starts_operand(t.tok)) {
      implicit = true;
      prec = 4;
    } else {
      return 0;
    }
    if (prec < min_prec) return 0;
    if ((tok == K_AND || tok == K_OR) && !t.const_mode) {
      if (TrvCode rc = short_circuit(t, left, tok)) return rc;
      continue;
    }
    // The final test of pending jumps has to come directly after the value it tests, so the lists
    // are resolved before code for another operand is emitted.
    if (left.has_lists())
      if (TrvCode rc = materialise(t, left)) return rc;
    if (implicit) {
      // A blank in the source becomes part of the value: "x" "y" gives "x y", while operands that
      // touch are joined without one. There is no lex_next() in this branch, because the current
      // token is already the right operand.
      if (t.tok.space_before) {
        Operand blank = constant(" ");
        if (TrvCode rc = combine(t, left, T_CONCAT, blank)) return rc;
      }
    } else {
      if (TrvCode rc = lex_next(t)) return rc;
      if (TrvCode rc = skip_after_operator(t)) return rc;
    }
    // The left operand waits on the compile-time stack while the right one
    // is parsed.
    if (t.pending_operands >= MAX_OPERANDS - 1) return fail(t, E_TOO_COMPLEX);
    t.pending_operands++;
    Operand right;
    TrvCode rc = parse_primary(t, right);
    if (!rc) rc = parse_binary(t, right, prec + 1);
    t.pending_operands--;
    if (rc) return rc;
    if ((rc = combine(t, left, implicit ? uint16_t(T_CONCAT) : tok, right))) return rc;
  }
}

// oscall, pokemem and pokevar: any number of arguments with type suffixes.
TrvCode typed_call(Translator& t, const Predef& p, bool as_function, Operand* o) {
  bool is_oscall = p.name == "oscall";
  // The first argument of oscall and the first two of the others take no type suffix and add
  // nothing to the type string.
  unsigned typed_from = is_oscall ? 2 : 3;
  // Has to be asked before lex_next(), while the name is still the current token: a "(" after a
  // blank belongs to the first argument.
  bool direct = lex_peek_char(t) == '(';
  if (TrvCode rc = lex_next(t)) return rc;
  if (as_function && !direct) return fail(t, E_EXPECT_LPAREN);
  if (direct) {
    if (TrvCode rc = lex_next(t)) return rc;
    if (TrvCode rc = lex_skip_eos(t)) return rc;
  }
  std::string types;
  std::vector<VarIndex> collected;
  unsigned argc = 0;
  bool none = direct ? t.tok.code == T_RPAREN
                     : (t.tok.code == T_EOS || t.tok.code == T_EOF || (predef(t.tok.code).flags & F_ENDS_LIST));
  // On entry the current token is the colon. The type is read as the text of one token in lower
  // case, so "I2" and "i2" are the same.
  auto read_type = [&](std::string* ty) -> TrvCode {
    if (TrvCode rc = lex_next(t)) return rc;
    std::string s = t.tok.text;
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (t.tok.code == T_NUMBER || s.empty()) return fail(t, E_TYPE_CONVERSION);
    *ty = s;
    return lex_next(t);
  };
  while (!none) {
    argc++;
    Operand a;
    if (TrvCode rc = argument(t, &a)) return rc;
    // An argument without a suffix counts as "b".
    std::string ty = "b";
    bool typed = false;
    if (argc >= typed_from && t.tok.code == T_COLON) {
      if (TrvCode rc = read_type(&ty)) return rc;
      typed = true;
    }
    bool string_arg = is_oscall && ty[0] == 's';
    if (argc >= typed_from) {
      std::string piece;
      if (ty == "b") {
        piece = "b";
      } else if (ty == "i1" || ty == "u1" || ty == "i2" || ty == "u2") {
        // For oscall the one-byte types are described as two bytes wide, like i2 and u2.
        piece = is_oscall ? "2" : (ty[1] == '1' ? "1" : "2");
      } else if (ty == "i4" || ty == "u4") {
        piece = "4";
      } else if (string_arg) {
        unsigned len = 0;
        for (size_t i = 1; i < ty.size(); i++) {
          if (ty[i] < '0' || ty[i] > '9') return fail(t, E_NUMBER_RANGE);
          len = len * 10 + static_cast<unsigned>(ty[i] - '0');
          // Tested after each digit, so len cannot grow past what the multiplication can hold
          // however long the number is.
          if (len > 65535) return fail(t, E_NUMBER_RANGE);
        }
        piece = "s";
        // The length follows the letter as two raw bytes, low byte first: s300 becomes "s", 44, 1,
        // and a plain "s" has length 0.
        piece.push_back(static_cast<char>(len & 0xFF));
        piece.push_back(static_cast<char>(len >> 8));
      } else {
        return fail(t, E_TYPE_CONVERSION);
      }
      (void)typed;
      // For oscall the last argument comes first in the string, for the others the source order is
      // kept: types i2 and then i4 give "42" for oscall and "24" otherwise.
      types = is_oscall ? piece + types : types + piece;
      if (types.size() > 79) return fail(t, E_TOO_MANY_ARGS);
    }
    bool out = (p.out_mask & 1) && argc == 1;
    // These arguments are not pushed. Their variable indexes are collected and written after the
    // opcode, so each has to be a plain variable, and it counts as assigned from here on.
    if (string_arg || out) {
      if (a.kind != Operand::VAR) return fail(t, E_NOT_ASSIGNABLE);
      collected.push_back(a.index);
      mark_assigned(t, a);
    } else if (a.kind == Operand::VAR) {
      // Passed by reference with opcode 5 but meant to be read, so unlike in a program call the
      // variable must already be assigned.
      if (TrvCode rc = use_variable_read(t, a)) return rc;
      if (TrvCode rc = emit_op_u16(t, 5, a.index)) return rc;
      computed(t, a);
    } else {
      if (TrvCode rc = push_operand(t, a)) return rc;
    }
    // The count is emitted as a single byte.
    if (argc > 255) return fail(t, E_TOO_MANY_ARGS);
    if (t.tok.code != T_COMMA) break;
    if (TrvCode rc = lex_next(t)) return rc;
    if (TrvCode rc = lex_skip_eos(t)) return rc;
  }
  if (direct) {
    if (t.tok.code != T_RPAREN) return fail(t, E_EXPECT_RPAREN);
    if (TrvCode rc = lex_next(t)) return rc;
  }
  if (argc < p.min_args) return fail(t, E_EXPECT_COMMA);
  if (is_oscall && direct && t.tok.code == T_COLON) {
    std::string ty;
    if (TrvCode rc = read_type(&ty)) return rc;
    if (ty == "b") return fail(t, E_TYPE_CONVERSION);
    // The type of the result goes last, after the argument types in their reversed order.
    types += ty;
    if (types.size() > 79) return fail(t, E_TOO_MANY_ARGS);
  }
  PoolOff off;
  if (TrvCode rc = string_pool_add(t, types, &off)) return rc;
  if (TrvCode rc = emit_builtin_op(t, p.opcode)) return rc;
  // After the opcode oscall has the count, the offset of the type string and the collected indexes
  // from last to first. The others have the count if it can vary, the indexes in source order and
  // the offset at the end.
  if (is_oscall) {
    if (TrvCode rc = emit_u8(t, argc)) return rc;
    if (TrvCode rc = emit_u16(t, off)) return rc;
    for (size_t i = collected.size(); i-- > 0;)
      if (TrvCode rc = emit_u16(t, collected[i])) return rc;
  } else {
    if (p.min_args != p.max_args)
      if (TrvCode rc = emit_u8(t, argc)) return rc;
    for (VarIndex v : collected)
      if (TrvCode rc = emit_u16(t, v)) return rc;
    if (TrvCode rc = emit_u16(t, off)) return rc;
  }
  // o is null when the caller has no use for an operand describing the result.
  if (o) {
    *o = Operand();
    computed(t, *o);
  }
  return 0;
}

}  // namespace

// The flag follows the order of the source text, not of execution: an assignment translated
// earlier is enough, even if it stands in a branch that may not run. Operands without a symbol
// pass.
TrvCode use_variable_read(Translator& t, Operand& o) {
  if (o.sym >= 0 && t.syms[o.sym].unassigned) return fail(t, E_NOT_INITIALIZED);
  return 0;
}

// On success the operand is one value on the stack with no jumps pending, which is what an opcode
// that takes operands needs.
TrvCode push_operand(Translator& t, Operand& o) {
  if (o.kind == Operand::COMPUTED) {
    if (o.has_lists()) return materialise(t, o);
    return 0;
  }
  return push_raw(t, o);
}

// Parses a whole expression but may emit nothing: a lone variable or constant comes back unpushed,
// so that callers can take its index or its text. *out is set on success alone.
TrvCode expr_value(Translator& t, Operand* out) {
  Operand o;
  if (TrvCode rc = parse_primary(t, o)) return rc;
  if (TrvCode rc = parse_binary(t, o, 1)) return rc;
  *out = o;
  return 0;
}

TrvCode expr_push(Translator& t) {
  Operand o;
  if (TrvCode rc = expr_value(t, &o)) return rc;
  return push_operand(t, o);
}

// Emits a test that falls through when the condition is true and collects in *exit_chain the jumps
// taken when it is false, for the caller to patch. "a and b" becomes push a, jump on false, push
// b, jump on false, without a "1" or "0" being built.
TrvCode expr_condition(Translator& t, CodeOff* exit_chain, bool skip_lines) {
  Operand o;
  if (skip_lines) t.line_mode++;
  TrvCode rc = expr_value(t, &o);
  if (!rc && skip_lines) {
    bool skipped;
    rc = skip_line_ends(t, &skipped);
  }
  if (skip_lines) t.line_mode--;
  if (rc) return rc;
  if (o.has_lists()) {
    if ((rc = emit_chain_jump(t, o.final_test, &o.false_list))) return rc;
    // Exits that already know the condition is true lead here, to the start of the code it guards.
    patch_chain(t, o.true_list, code_here(t));
    *exit_chain = o.false_list;
    return 0;
  }
  if ((rc = push_operand(t, o))) return rc;
  *exit_chain = 0;
  return emit_chain_jump(t, 10, exit_chain);
}

TrvCode expr_condition(Translator& t, CodeOff* exit_chain) { return expr_condition(t, exit_chain, true); }

// Evaluates an expression that has to be constant. const_mode makes resolve_read() refuse
// variables and lets and/or be folded; both saved settings are put back before the result is
// looked at, so an error does not leave them changed.
TrvCode expr_constant(Translator& t, std::string* value) {
  size_t code_size = t.code.size();
  bool saved_const = t.const_mode;
  unsigned saved_lines = t.line_mode;
  t.const_mode = true;
  t.line_mode = 0;
  Operand o;
  TrvCode rc = expr_value(t, &o);
  t.const_mode = saved_const;
  t.line_mode = saved_lines;
  if (rc) return rc;
  // Calls and properties emit code even in const_mode. That code is cut off here, and the test
  // after it rejects their result.
  t.code.resize(code_size);
  if (o.kind != Operand::CONST) return fail(t, E_EXPECT_CONST);
  *value = o.value;
  return 0;
}

// Finds or creates the variable to be assigned but leaves its unassigned flag alone. A caller can
// thus translate the right side first, and a new x in x = x + 1 is still caught as read too early.
TrvCode resolve_target(Translator& t, const std::string& name, VarIndex* index, int* sym) {
  int id = sym_lookup(t, name);
  if (id < 0 || (t.syms[id].level == 0 && t.syms[id].kind != KIND_CONST)) {
    if (TrvCode rc = new_local(t, name, &id)) return rc;
  }
  const Sym& s = t.syms[id];
  if (!(s.kind & (KIND_UNIVERSAL | KIND_GLOBAL | KIND_BUFFER))) return fail(t, E_ALREADY_DEFINED);
  *index = s.index;
  *sym = id;
  return 0;
}

TrvCode resolve_target(Translator& t, const std::string& name, VarIndex* index) {
  int sym;
  if (TrvCode rc = resolve_target(t, name, index, &sym)) return rc;
  // This form is for callers that do not need the symbol: the variable counts as assigned
  // immediately.
  t.syms[sym].unassigned = false;
  return 0;
}

// Translates a built-in whose name is the current token. Input arguments are pushed; after them
// come the opcode, a count if it can vary, and the indexes of the output variables in source
// order.
TrvCode builtin_call(Translator& t, SymIndex s, bool as_function, bool paren, Operand* out) {
  (void)paren;
  const Predef& p = predef(s);
  if (p.name == "oscall" || p.name == "pokemem" || p.name == "pokevar") return typed_call(t, p, as_function, out);
  bool direct = lex_peek_char(t) == '(';
  if (TrvCode rc = lex_next(t)) return rc;
  if (as_function && !direct) return fail(t, E_EXPECT_LPAREN);
  if (direct) {
    if (TrvCode rc = lex_next(t)) return rc;
    if (TrvCode rc = lex_skip_eos(t)) return rc;
  }
  bool none = direct ? t.tok.code == T_RPAREN
                     : (t.tok.code == T_EOS || t.tok.code == T_EOF || (predef(t.tok.code).flags & F_ENDS_LIST));
  std::vector<VarIndex> outs;
  unsigned argc = 0;
  if (!none && p.max_args == 0) {
    // With parentheses an argument here is an error; without them the token is left for the
    // caller, since it may belong to what follows.
    if (direct) return fail(t, E_EXPECT_RPAREN);
    none = true;
  }
  while (!none) {
    if (argc >= p.max_args) return fail(t, E_PARAM_COUNT);
    argc++;
    Operand a;
    if (TrvCode rc = argument(t, &a)) return rc;
    // Bit 0 of the mask stands for the first argument, so a mask of 5 marks arguments 1 and 3 as
    // outputs. From the ninth argument on all are inputs.
    if (argc <= 8 && (p.out_mask & (1u << (argc - 1)))) {
      if (a.kind != Operand::VAR) return fail(t, E_NOT_ASSIGNABLE);
      outs.push_back(a.index);
      mark_assigned(t, a);
    } else {
      if (TrvCode rc = push_operand(t, a)) return rc;
    }
    if (t.tok.code != T_COMMA) break;
    if (TrvCode rc = lex_next(t)) return rc;
    if (TrvCode rc = lex_skip_eos(t)) return rc;
  }
  if (direct) {
    if (t.tok.code != T_RPAREN) return fail(t, E_EXPECT_RPAREN);
    if (TrvCode rc = lex_next(t)) return rc;
  }
  if (argc < p.min_args) return fail(t, E_EXPECT_COMMA);
  if (TrvCode rc = emit_builtin_op(t, p.opcode)) return rc;
  // A built-in with a fixed number of arguments has no count byte.
  if (p.min_args != p.max_args)
    if (TrvCode rc = emit_u8(t, argc)) return rc;
  for (VarIndex v : outs)
    if (TrvCode rc = emit_u16(t, v)) return rc;
  if (out) {
    *out = Operand();
    computed(t, *out);
    // A command used as a function has its result fetched from variable 1 with opcode 6.
    // rc_push_at keeps the place of that instruction and is set after computed(), which resets it
    // to -1.
    if (as_function && (p.flags & F_COMMAND)) {
      out->rc_push_at = code_here(t);
      if (TrvCode rc = emit_op_u16(t, 6, 1)) return rc;
    }
  }
  return 0;
}

// Continues an expression whose first primary is already parsed.
TrvCode expr_continue(Translator& t, Operand& first) { return parse_binary(t, first, 1); }

// Makes property_code() available outside the unnamed namespace. The current token has to be the
// "."; on success it is the one after the property's name.
TrvCode property_name(Translator& t, unsigned* code) { return property_code(t, code); }
