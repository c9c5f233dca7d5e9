// Statements and definitions: procedure headers, declarations, control
// structures, parse templates and the implicit returns.
#include "translator/trv.h"

namespace {

// The prologue stores the by-value mask in 16 bits, one bit per parameter, so a higher limit would
// need a wider field in emit_prologue.
constexpr unsigned MAX_PARAMS = 16;
constexpr unsigned MAX_BLOCK_DEPTH = 500;

// The part of the translator's state that an inner loop overwrites. Each loop statement keeps the
// outer values in a local copy while its block is compiled, so the C++ call stack acts as the
// stack of open loops.
struct LoopContext {
  CodeOff iterate_target;
  bool in_loop;
  CodeOff leave_chain;
  unsigned counted;
};

LoopContext save_loop(const Translator& t) {
  return {t.iterate_target, t.in_loop, t.leave_chain, t.counted_loops};
}
void restore_loop(Translator& t, const LoopContext& c) {
  t.iterate_target = c.iterate_target;
  t.in_loop = c.in_loop;
  t.leave_chain = c.leave_chain;
  t.counted_loops = c.counted;
}

// Looks at the current token without consuming it. A keyword that closes or continues an enclosing
// structure also counts, so a parse template directly before endif or else needs no semicolon.
bool ends_statement(const Translator& t) {
  return t.tok.code == T_EOS || t.tok.code == T_EOF || (predef(t.tok.code).flags & F_ENDS_LIST);
}

// Decides where statement_list stops. A token refused here is left current, and the caller checks
// whether it is the closing keyword it expects.
bool can_start_statement(const Token& k) {
  switch (k.code) {
    case T_IDENT: case T_STRING: case T_NUMBER: case T_LPAREN: case T_MINUS:
    case T_PLUS: case T_TILDE: case T_DOT: case K_NOT: case K_ARG:
    case K_IF: case K_WHILE: case K_LOOP: case K_DO: case K_FOR: case K_ITERATE:
    case K_LEAVE: case K_PARSE: case K_RETURN: case K_INCLUDE: case K_QUIET_SHELL:
      return true;
    default: break;
  }
  const Predef& p = predef(k.code);
  // This test must come before the next one: "end" is both a closing keyword and a key name, so by
  // its F_KEY flag alone it would start a statement and the block would not close.
  if (p.flags & F_ENDS_LIST) return false;
  return (p.flags & (F_FUNCTION | F_PROCEDURE | F_COMMAND | F_KEY | F_COMPILE_TIME)) != 0;
}

// Writes the low byte first, over bytes that already exist. It does not grow the code, so the
// caller must have reserved both at and at + 1.
void put16(Translator& t, size_t at, unsigned w) {
  t.code[at] = static_cast<uint8_t>(w & 0xFF);
  t.code[at + 1] = static_cast<uint8_t>(w >> 8);
}

// On a mismatch the offending token stays current when the error is raised; on a match the token
// after it becomes current.
TrvCode expect(Translator& t, uint16_t code, TrvCode error) {
  if (t.tok.code != code) return fail(t, error);
  return lex_next(t);
}

// Whether the identifier at the current token is followed by a single "=".
bool assignment_follows(const Translator& t) {
  size_t at;
  int c = lex_peek_nonblank(t, &at);
  // The second character is checked so that "a == b" stays a comparison and goes to
  // expression_statement. Nothing is consumed, so the name is still the current token.
  return c == '=' && lex_peek_at(t, at + 1) != '=';
}

TrvCode block(Translator& t) {
  // Statement blocks nest by recursion; a bound keeps hostile sources from
  // exhausting the stack.
  if (t.block_depth >= MAX_BLOCK_DEPTH) return fail(t, E_SCOPE_DEPTH);
  // The depth also tells stmt_return whether it stands in the procedure's outermost statement
  // list. It is lowered before rc is returned, so a failing block leaves it balanced too.
  t.block_depth++;
  TrvCode rc = statement_list(t);
  t.block_depth--;
  return rc;
}

// Works with two jump chains. false_chain collects the jumps of the condition being compiled and
// is patched to the start of the next branch; exit_chain collects one jump from the end of each
// branch that has another after it and is patched behind the last one. In "if a then X elseif b
// then Y endif", a false a lands on the test of b, and X ends with a jump past Y.
TrvCode stmt_if(Translator& t) {
  CodeOff false_chain, exit_chain = 0;
  if (TrvCode rc = lex_next(t)) return rc;
  if (TrvCode rc = expr_condition(t, &false_chain)) return rc;
  if (TrvCode rc = expect(t, K_THEN, E_EXPECT_THEN)) return rc;
  if (TrvCode rc = block(t)) return rc;
  for (;;) {
    if (t.tok.code == K_ELSEIF) {
      // The exit jump is emitted before false_chain is patched, so a false condition lands behind
      // that jump. In the other order it would land on the jump and skip the next branch as well.
      if (TrvCode rc = emit_chain_jump(t, 8, &exit_chain)) return rc;
      patch_chain(t, false_chain, code_here(t));
      if (TrvCode rc = lex_next(t)) return rc;
      if (TrvCode rc = expr_condition(t, &false_chain)) return rc;
      if (TrvCode rc = expect(t, K_THEN, E_EXPECT_THEN)) return rc;
      if (TrvCode rc = block(t)) return rc;
      continue;
    }
    if (t.tok.code == K_ELSE) {
      if (TrvCode rc = emit_chain_jump(t, 8, &exit_chain)) return rc;
      patch_chain(t, false_chain, code_here(t));
      // The chain has just been patched. With 0, the empty chain, the patch at endif does not
      // touch those jumps again.
      false_chain = 0;
      if (TrvCode rc = lex_next(t)) return rc;
      if (TrvCode rc = block(t)) return rc;
    }
    // Reached after else or when no further branch follows, so an elseif after else ends in
    // E_EXPECT_ENDIF.
    break;
  }
  if (t.tok.code != K_ENDIF) return fail(t, E_EXPECT_ENDIF);
  // Without an else, a false last condition lands here, at the same place as the exit jumps of the
  // earlier branches.
  patch_chain(t, false_chain, code_here(t));
  patch_chain(t, exit_chain, code_here(t));
  return lex_next(t);
}

// while cond do ... endwhile, and do while cond ... end.
TrvCode stmt_while(Translator& t, bool do_form) {
  // Taken before the condition is compiled, so that both iterate and the jump at the end of the
  // block evaluate the condition again.
  CodeOff top = code_here(t);
  CodeOff exit_chain;
  if (TrvCode rc = lex_next(t)) return rc;
  if (TrvCode rc = expr_condition(t, &exit_chain, !do_form)) return rc;
  // In the do form stmt_do has already consumed the "do", so the block follows the condition
  // directly.
  if (!do_form)
    if (TrvCode rc = expect(t, K_DO, E_EXPECT_DO)) return rc;
  LoopContext saved = save_loop(t);
  t.iterate_target = top;
  t.in_loop = true;
  // The jumps for a false condition start the leave chain, so a false condition and every leave in
  // the block share one exit. The block can move the head of the chain, which is why it is read
  // back before restore_loop overwrites it.
  t.leave_chain = exit_chain;
  TrvCode rc = block(t);
  exit_chain = t.leave_chain;
  restore_loop(t, saved);
  if (rc) return rc;
  if ((rc = emit_op_u16(t, 8, top))) return rc;
  // Patched after the jump back has been emitted; one step earlier, the exits would land on that
  // jump and the loop would not end.
  patch_chain(t, exit_chain, code_here(t));
  if (do_form) return expect(t, K_END, E_EXPECT_END);
  return expect(t, K_ENDWHILE, E_EXPECT_ENDWHILE);
}

// loop ... endloop, and do forever ... end.
TrvCode stmt_loop(Translator& t, bool do_form) {
  CodeOff top = code_here(t);
  if (TrvCode rc = lex_next(t)) return rc;
  LoopContext saved = save_loop(t);
  t.iterate_target = top;
  t.in_loop = true;
  // There is no condition, so the exit chain starts empty and leave statements alone fill it.
  t.leave_chain = 0;
  TrvCode rc = block(t);
  CodeOff leaves = t.leave_chain;
  restore_loop(t, saved);
  if (rc) return rc;
  if ((rc = emit_op_u16(t, 8, top))) return rc;
  patch_chain(t, leaves, code_here(t));
  if (do_form) return expect(t, K_END, E_EXPECT_END);
  return expect(t, K_ENDLOOP, E_EXPECT_ENDLOOP);
}

// for v = e1 to e2 [by e3] ... endfor; the current token is the variable.
TrvCode counted_loop(Translator& t, bool do_form) {
  // Pushes start, limit and step, then emits 57 with its operands, 58, the block, a jump back to
  // 58, and finally 59. The stmt_do and K_FOR paths both arrive with the variable as the current
  // token.
  if (t.tok.code != T_IDENT) return fail(t, E_EXPECT_VARNAME);
  VarIndex var;
  int sym;
  if (TrvCode rc = resolve_target(t, t.tok.text, &var, &sym)) return rc;
  if (TrvCode rc = lex_next(t)) return rc;
  if (TrvCode rc = expect(t, T_EQ, E_EXPECT_EQUAL)) return rc;
  if (TrvCode rc = expr_push(t)) return rc;
  if (TrvCode rc = expect(t, K_TO, E_EXPECT_TO)) return rc;
  if (TrvCode rc = expr_push(t)) return rc;
  if (t.tok.code == K_BY) {
    if (TrvCode rc = lex_next(t)) return rc;
    if (TrvCode rc = expr_push(t)) return rc;
  } else {
    // The default step is pushed like a written one, so 57 finds three pushed values in either
    // case.
    if (TrvCode rc = emit_op_u16(t, 7, 3)) return rc;  // "1"
  }
  // Cleared after start, limit and step have been compiled, so inside those expressions the
  // variable still counts as unassigned if it did before the loop.
  t.syms[sym].unassigned = false;
  size_t at;
  if (TrvCode rc = code_reserve(t, 7, &at)) return rc;
  // The seven bytes are the opcode, the variable, the address of the 58 that follows, and an exit
  // address. With at = 100 the variable is at 101, the loop address at 103, the exit address at
  // 105, and 58 itself at 107, which is top.
  CodeOff top = static_cast<CodeOff>(at + 7);
  t.code[at] = 57;
  put16(t, at + 1, var);
  put16(t, at + 3, top);
  put16(t, at + 5, 0);
  if (TrvCode rc = emit_u8(t, 58)) return rc;
  LoopContext saved = save_loop(t);
  t.iterate_target = top;
  t.in_loop = true;
  // The exit address inside 57 is the first link of the leave chain, and the 0 written there ends
  // the chain. Patching the chain therefore fills in the exit of 57 together with the jumps of all
  // leave statements.
  t.leave_chain = static_cast<CodeOff>(at + 5);
  // Counts the open counted loops for stmt_return. The other loop kinds do not touch it, and
  // restore_loop sets it back.
  t.counted_loops++;
  TrvCode rc = block(t);
  CodeOff leaves = t.leave_chain;
  restore_loop(t, saved);
  if (rc) return rc;
  if ((rc = emit_op_u16(t, 8, top))) return rc;
  // Patched before 59 is emitted, so the exit of 57 and every leave land on the 59 and run it.
  patch_chain(t, leaves, code_here(t));
  if ((rc = emit_u8(t, 59))) return rc;
  if (do_form) return expect(t, K_END, E_EXPECT_END);
  return expect(t, K_ENDFOR, E_EXPECT_ENDFOR);
}

// The token after "do" selects the loop kind, and the do_form argument makes "end" the closing
// keyword. stmt_while and stmt_loop step over their own keyword, whereas counted_loop needs the
// variable still current.
TrvCode stmt_do(Translator& t) {
  if (TrvCode rc = lex_next(t)) return rc;
  if (t.tok.code == T_IDENT) return counted_loop(t, true);
  if (t.tok.code == K_WHILE) return stmt_while(t, true);
  if (t.tok.code == K_FOREVER) return stmt_loop(t, true);
  return fail(t, E_EXPECT_DO_KIND);
}

// A run of decimal digits; values beyond 65535 read as 65535 (every user of
// it refuses numbers of 256 and more).
bool is_integer_text(const std::string& s, unsigned* value) {
  // An empty string is not a number. When the result is false, *value is not written, so callers
  // must test the result before they use it.
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Limiting inside the loop keeps the next step at 655359 or less, so v cannot overflow however
    // long the run is. "70000" reaches 70000 at its last digit and becomes 65535.
    if (v > 65535) v = 65535;
  }
  *value = v;
  return true;
}

// A pattern or option operand: a string, a variable or "(" expression ")".
TrvCode template_operand(Translator& t, bool allow_variable) {
  // On success the code for exactly one pushed value has been emitted and the token behind the
  // operand is current.
  if (t.tok.code == T_STRING) {
    PoolOff off;
    if (TrvCode rc = string_pool_add(t, t.tok.text, &off)) return rc;
    if (TrvCode rc = emit_op_u16(t, 7, off)) return rc;
    return lex_next(t);
  }
  if (t.tok.code == T_LPAREN) {
    if (TrvCode rc = lex_next(t)) return rc;
    if (TrvCode rc = expr_push(t)) return rc;
    return expect(t, T_RPAREN, E_EXPECT_RPAREN);
  }
  if (allow_variable && t.tok.code == T_IDENT) {
    Operand o;
    int id = sym_lookup(t, t.tok.text);
    // A constant is replaced by its text here, so it compiles like a string literal and no
    // variable is read at run time.
    if (id >= 0 && t.syms[id].kind == KIND_CONST) {
      PoolOff off;
      if (TrvCode rc = string_pool_add(t, t.syms[id].value, &off)) return rc;
      if (TrvCode rc = emit_op_u16(t, 7, off)) return rc;
      return lex_next(t);
    }
    VarIndex index;
    int sym;
    if (TrvCode rc = resolve_target(t, t.tok.text, &index, &sym)) return rc;
    // The mark follows source order: local_list sets it, and assignment and counted_loop clear it
    // once the variable gets a value.
    if (t.syms[sym].unassigned) return fail(t, E_NOT_INITIALIZED);
    if (TrvCode rc = emit_op_u16(t, 6, index)) return rc;
    return lex_next(t);
  }
  return fail(t, E_INVALID_EXPR);
}

// Pushes the value, emits 48, and then translates the template from left to right: a signed number
// becomes 47, a plain number 45, a string or parenthesized expression 46, and a run of names and
// dots 49.
TrvCode stmt_parse(Translator& t) {
  if (TrvCode rc = lex_next(t)) return rc;
  if (TrvCode rc = expect(t, K_VALUE, E_EXPECT_VALUE)) return rc;
  if (TrvCode rc = expr_push(t)) return rc;
  if (t.tok.code != K_WITH) return fail(t, E_EXPECT_WITH);
  if (TrvCode rc = emit_u8(t, 48)) return rc;
  if (TrvCode rc = lex_next(t)) return rc;
  bool ended_with_group = false;
  while (!ends_statement(t)) {
    uint16_t code = t.tok.code;
    ended_with_group = false;
    if (code == T_MINUS || code == T_PLUS) {
      if (TrvCode rc = lex_next(t)) return rc;
      unsigned n;
      // The sign and the digits are separate tokens. is_integer_text refuses a number with a
      // decimal point or exponent, and the order of the tests keeps n from being read unset.
      if (t.tok.code != T_NUMBER || !is_integer_text(t.tok.text, &n)) return fail(t, E_INVALID_NUMBER_ARG);
      if (n >= 256) return fail(t, E_NUMBER_RANGE);
      // The range is -255 to 255, which does not fit in one byte, so the value goes out as a
      // 16-bit two's complement number: "-3" is stored as 0xFFFD.
      int v = code == T_MINUS ? -static_cast<int>(n) : static_cast<int>(n);
      if (TrvCode rc = emit_op_u16(t, 47, static_cast<uint16_t>(v))) return rc;
      if (TrvCode rc = lex_next(t)) return rc;
    } else if (code == T_NUMBER) {
      unsigned n;
      if (!is_integer_text(t.tok.text, &n) || n >= 256) return fail(t, E_COLUMN_RANGE);
      if (TrvCode rc = emit_u8(t, 45)) return rc;
      // Column 0 is stored as 1, so "0" and "1" in a template give the same code. The limit of 255
      // keeps the number within its byte.
      if (TrvCode rc = emit_u8(t, n == 0 ? 1 : n)) return rc;
      if (TrvCode rc = lex_next(t)) return rc;
    } else if (code == T_STRING || code == T_LPAREN) {
      if (TrvCode rc = template_operand(t, false)) return rc;
      // A comma introduces a second operand, which may also be a variable. Otherwise pool offset 0
      // is pushed in its place, so 46 finds two pushed values either way.
      if (t.tok.code == T_COMMA) {
        if (TrvCode rc = lex_next(t)) return rc;
        if (TrvCode rc = template_operand(t, true)) return rc;
      } else {
        if (TrvCode rc = emit_op_u16(t, 7, 0)) return rc;
      }
      if (TrvCode rc = emit_u8(t, 46)) return rc;
    } else if (code == T_DOT || code == T_IDENT) {
      std::vector<VarIndex> group;
      while (t.tok.code == T_DOT || t.tok.code == T_IDENT) {
        // The number of targets is emitted as one byte.
        if (group.size() >= 255) return fail(t, E_TOO_COMPLEX);
        if (t.tok.code == T_DOT) {
          // A dot takes a place in the group as variable index 2.
          group.push_back(2);
        } else {
          VarIndex index;
          if (TrvCode rc = resolve_target(t, t.tok.text, &index)) return rc;
          group.push_back(index);
        }
        if (TrvCode rc = lex_next(t)) return rc;
      }
      // The targets are collected first because their number precedes them in the code. "a . b"
      // gives 49, 3, the index of a, 2 and the index of b, with 16 bits for each index.
      if (TrvCode rc = emit_u8(t, 49)) return rc;
      if (TrvCode rc = emit_u8(t, static_cast<unsigned>(group.size()))) return rc;
      for (VarIndex v : group)
        if (TrvCode rc = emit_u16(t, v)) return rc;
      ended_with_group = true;
    } else {
      return fail(t, E_EXPECT_VARNAME);
    }
  }
  // A template whose last element is a group gets one more 49, without a count behind it. One that
  // ends in a number or a pattern gets nothing more, and an empty template consists of the 48
  // alone.
  if (ended_with_group) return emit_u8(t, 49);
  return 0;
}

TrvCode stmt_return(Translator& t) {
  // A return jumps over the 59 at the end of each enclosing counted loop, so it emits one for each
  // of them itself. In a while inside two for loops that makes two. The counter is left alone,
  // because statements after the return still belong to the loops.
  for (unsigned i = 0; i < t.counted_loops; i++)
    if (TrvCode rc = emit_u8(t, 59)) return rc;
  if (TrvCode rc = lex_next(t)) return rc;
  // Entry procedures return no value and end with 3, so no expression is read for them. The others
  // push one and end with 1 in defmain or 2 in procedures and commands.
  if (t.proc == Translator::P_ENTRY) {
    if (TrvCode rc = emit_u8(t, 3)) return rc;
  } else {
    if (TrvCode rc = expr_push(t)) return rc;
    if (TrvCode rc = emit_u8(t, t.proc == Translator::P_MAIN ? 1 : 2)) return rc;
  }
  // A return inside a block may be skipped at run time. For that reason it does not count here,
  // and close_procedure still adds the implicit return.
  if (t.block_depth == 0) t.outer_return = true;
  return 0;
}

TrvCode include_statement(Translator& t) {
  if (TrvCode rc = lex_next(t)) return rc;
  if (t.tok.code != T_STRING) return fail(t, E_EXPECT_STRING);
  // Copied because the next lex_next replaces the token's text.
  std::string name = t.tok.text;
  if (TrvCode rc = lex_next(t)) return rc;
  if (t.tok.code != T_EOS && t.tok.code != T_EOF) return fail(t, E_EXPECT_SEMI);
  if (TrvCode rc = lex_include(t, name)) return rc;
  // If the include was the last statement, the current token is T_EOF, which would make
  // compile_definitions finish at once. An end-of-statement token makes statement_list and
  // compile_definitions read on instead.
  t.tok.code = T_EOS;
  t.tok.line_start = true;
  return 0;
}

// A statement that is an expression: its value is executed as an editor
// command (42), or discarded after a call (56).
TrvCode expression_statement(Translator& t) {
  const Predef& p = predef(t.tok.code);
  // Decided before expr_push, which moves past the name. The "(" must be the very next character,
  // so "f(x)" is a call while "f (x)" is an expression whose value is executed.
  bool call = lex_peek_char(t) == '(' &&
              (t.tok.code == T_IDENT || (p.flags & (F_FUNCTION | F_COMMAND | F_COMPILE_TIME)));
  if (TrvCode rc = expr_push(t)) return rc;
  return emit_u8(t, call ? 56 : 42);
}

TrvCode assignment(Translator& t) {
  VarIndex index;
  int sym;
  if (TrvCode rc = resolve_target(t, t.tok.text, &index, &sym)) return rc;
  if (TrvCode rc = lex_next(t)) return rc;  // "="
  if (TrvCode rc = lex_next(t)) return rc;
  Operand o;
  if (TrvCode rc = expr_value(t, &o)) return rc;
  // If the target is variable 1 and the code ends with the three-byte push that rc_push_at marks,
  // that push is cut off and no store is emitted. With the push at 200 and a code size of 203, the
  // code shrinks back to 200. The size test makes sure that nothing emitted after the push is
  // lost.
  if (index == 1 && o.kind == Operand::COMPUTED && o.rc_push_at >= 0 &&
      static_cast<size_t>(o.rc_push_at) + 3 == t.code.size()) {
    t.code.resize(static_cast<size_t>(o.rc_push_at));
  } else {
    if (TrvCode rc = push_operand(t, o)) return rc;
    if (TrvCode rc = emit_op_u16(t, 41, index)) return rc;
  }
  // Cleared after the right side has been compiled, so in "x = x + 1" a fresh local x still counts
  // as unassigned where it is read.
  t.syms[sym].unassigned = false;
  return 0;
}

// With "=" the value is pushed and stored by 84. Without it, 85 reads the property, and the value
// becomes the start of an expression that is executed as a command.
TrvCode property_statement(Translator& t) {
  unsigned code;
  if (TrvCode rc = property_name(t, &code)) return rc;
  if (t.tok.code == T_EQ) {
    if (TrvCode rc = lex_next(t)) return rc;
    if (TrvCode rc = expr_push(t)) return rc;
    size_t at;
    if (TrvCode rc = code_reserve(t, 2, &at)) return rc;
    t.code[at] = 84;
    t.code[at + 1] = static_cast<uint8_t>(code);
    return 0;
  }
  size_t at;
  if (TrvCode rc = code_reserve(t, 2, &at)) return rc;
  t.code[at] = 85;
  t.code[at + 1] = static_cast<uint8_t>(code);
  // The value that 85 produces is presented as an operand already computed, so expr_continue can
  // go on with whatever follows the property name.
  Operand first;
  first.kind = Operand::COMPUTED;
  first.seq = ++t.emit_seq;
  if (TrvCode rc = expr_continue(t, first)) return rc;
  if (TrvCode rc = push_operand(t, first)) return rc;
  return emit_u8(t, 42);
}

// Entered with the first token of the statement current; on success the token behind the statement
// is current. The code is copied because the handlers replace t.tok.
TrvCode statement(Translator& t) {
  const uint16_t code = t.tok.code;
  const Predef& p = predef(code);
  switch (code) {
    case K_IF: return stmt_if(t);
    case K_WHILE: return stmt_while(t, false);
    case K_LOOP: return stmt_loop(t, false);
    case K_DO: return stmt_do(t);
    case K_FOR:
      if (TrvCode rc = lex_next(t)) return rc;
      return counted_loop(t, false);
    case K_ITERATE:
      if (!t.in_loop) return fail(t, E_ITERATE_OUTSIDE);
      // The start of the loop is already known, so iterate jumps there directly, while leave has
      // to join a chain that the loop patches at its end.
      if (TrvCode rc = emit_op_u16(t, 8, t.iterate_target)) return rc;
      return lex_next(t);
    case K_LEAVE:
      if (!t.in_loop) return fail(t, E_LEAVE_OUTSIDE);
      if (TrvCode rc = emit_chain_jump(t, 8, &t.leave_chain)) return rc;
      return lex_next(t);
    case K_PARSE: return stmt_parse(t);
    case K_RETURN: return stmt_return(t);
    case K_INCLUDE: return include_statement(t);
    case K_QUIET_SHELL:
      if (TrvCode rc = emit_u8(t, 43)) return rc;
      if (TrvCode rc = lex_next(t)) return rc;
      if (TrvCode rc = expr_push(t)) return rc;
      return emit_u8(t, 42);
    case T_IDENT:
      if (assignment_follows(t)) return assignment(t);
      return expression_statement(t);
    case T_DOT: return property_statement(t);
    default: break;
  }
  // A key name (a_b is the key a-b) is a constant: "a_b = 'x'" would compile
  // to a comparison whose result runs as a command.
  if ((p.flags & F_KEY) && assignment_follows(t)) return fail(t, E_ASSIGN_KEY_NAME);
  // Built-in procedures and commands have their own call path. Functions, key names and the
  // remaining tokens are compiled as expressions.
  if (p.flags & (F_PROCEDURE | F_COMMAND)) return builtin_call(t, code, false, false, nullptr);
  return expression_statement(t);
}

TrvCode local_list(Translator& t) {
  if (t.tok.code != K_LOCAL) return 0;
  if (TrvCode rc = lex_next(t)) return rc;
  for (;;) {
    // Line ends and commas both separate names, so the list may run over several lines and has no
    // closing mark of its own.
    while (t.tok.code == T_EOS || t.tok.code == T_COMMA)
      if (TrvCode rc = lex_next(t)) return rc;
    if (t.tok.code != T_IDENT) return 0;
    size_t at;
    int c = lex_peek_nonblank(t, &at);
    // Tells another local from the first statement. A name counts as a local if the text ends
    // after it or if a line end, comma, semicolon or comment follows. After "local a, b", a line
    // "x = 1" ends the list, because "=" follows x.
    bool ok = c < 0 || c == '\n' || c == ',' || c == ';' || (c == '/' && lex_peek_at(t, at + 1) == '*');
    if (!ok) return 0;
    // Parameters are in the same scope, so a local cannot repeat the name of a parameter either.
    for (int id : t.scopes.back())
      if (t.syms[id].name == t.tok.text) return fail(t, E_ALREADY_DEFINED);
    // close_procedure stores the count in one byte of the prologue.
    if (t.locals >= 255) return fail(t, E_TOO_MANY_LOCALS);
    Sym s;
    s.name = t.tok.text;
    s.kind = KIND_UNIVERSAL;
    s.level = static_cast<uint8_t>(t.scopes.size());
    // Locals take the indexes 8001 to 8255, which stay below the parameters that start at 9000.
    s.index = static_cast<VarIndex>(8001 + t.locals);
    s.unassigned = true;
    t.locals++;
    sym_add(t, s);
    if (TrvCode rc = lex_next(t)) return rc;
  }
}

TrvCode begin_procedure(Translator& t, Translator::ProcKind kind) {
  // A procedure has no closing keyword, so the start of the next one ends it. This must come
  // before the resets below, since close_procedure still needs the old kind, the number of locals
  // and outer_return.
  if (TrvCode rc = close_procedure(t)) return rc;
  if (TrvCode rc = scope_open(t)) return rc;
  t.proc = kind;
  t.locals = 0;
  t.outer_return = false;
  t.block_depth = 0;
  t.iterate_target = 0;
  t.in_loop = false;
  t.leave_chain = 0;
  t.counted_loops = 0;
  return 0;
}

// Reserves four bytes: the number of locals, the number of parameters and the 16-bit mask. The
// locals are not known yet, so their byte is 0 until close_procedure fills it in through
// t.prologue.
TrvCode emit_prologue(Translator& t, unsigned params, unsigned mask) {
  t.prologue = code_here(t);
  size_t at;
  if (TrvCode rc = code_reserve(t, 4, &at)) return rc;
  t.code[at] = 0;
  t.code[at + 1] = static_cast<uint8_t>(params);
  put16(t, at + 2, mask);
  return 0;
}

// Locals are accepted at the top of a procedure only. The token that ends the statements is left
// for compile_definitions to judge.
TrvCode body(Translator& t) {
  if (TrvCode rc = lex_skip_eos(t)) return rc;
  if (TrvCode rc = local_list(t)) return rc;
  return statement_list(t);
}

// defmain, definit, defexit, defload.
TrvCode def_entry(Translator& t) {
  uint16_t code = t.tok.code;
  bool* seen = code == K_DEFMAIN ? &t.have_main : code == K_DEFINIT ? &t.have_init
               : code == K_DEFEXIT ? &t.have_exit : &t.have_load;
  if (*seen) return fail(t, code == K_DEFMAIN ? E_DEFMAIN_TWICE : E_PROC_TWICE);
  if (TrvCode rc = begin_procedure(t, code == K_DEFMAIN ? Translator::P_MAIN : Translator::P_ENTRY)) return rc;
  *seen = true;
  // The position in the module header that receives the procedure's start. These bytes must
  // already exist, since put16 does not extend the code.
  size_t word = code == K_DEFMAIN ? 16 : code == K_DEFINIT ? 18 : code == K_DEFEXIT ? 20 : 22;
  if (TrvCode rc = emit_prologue(t, code == K_DEFMAIN ? 1 : 0, 0)) return rc;
  // Must follow emit_prologue, which sets t.prologue to the new procedure.
  put16(t, word, t.prologue);
  if (TrvCode rc = lex_next(t)) return rc;
  return body(t);
}

TrvCode def_proc(Translator& t) {
  if (TrvCode rc = begin_procedure(t, Translator::P_PROC)) return rc;
  if (TrvCode rc = lex_next(t)) return rc;
  bool private_proc = false;
  if (t.tok.code == K_GLOBAL) {
    private_proc = true;
    if (TrvCode rc = lex_next(t)) return rc;
  }
  const Predef& p = predef(t.tok.code);
  if (t.tok.code != T_IDENT && t.tok.code != K_NLS) {
    if (t.tok.code == K_ARG || (p.flags & (F_FUNCTION | F_PROCEDURE | F_COMMAND)))
      return fail(t, E_BUILTIN_REDEFINED);
    return fail(t, E_EXPECT_PROCNAME);
  }
  std::string name = t.tok.code == K_NLS ? "nls" : t.tok.text;
  uint16_t kind = private_proc ? KIND_PRIVATE_PROC : KIND_PROC;
  // Searches all kinds, including the commands that sym_lookup passes over, so a procedure cannot
  // take the name of a command, constant or variable.
  int id = sym_lookup_kinds(t, name, 0xFFFF);
  if (id >= 0) {
    // An entry of kind KIND_UNDEF_PROC is turned into the definition in place. It keeps its index,
    // so code that already refers to it stays valid.
    if (t.syms[id].kind != KIND_UNDEF_PROC) return fail(t, E_ALREADY_DEFINED);
    t.syms[id].kind = kind;
    t.vars[t.syms[id].index].w[1] = kind;
  } else {
    PoolOff off;
    TrvCode rc = private_proc ? string_pool_add(t, name, &off) : names_pool_add(t, name, &off);
    if (rc) return rc;
    Sym s;
    s.name = name;
    s.kind = kind;
    s.level = 0;
    if (TrvCode rc = var_add(t, off, kind, 0, 0, &s.index)) return rc;
    id = sym_add(t, s);
  }
  VarIndex entry = t.syms[id].index;
  if (TrvCode rc = lex_next(t)) return rc;
  unsigned params = 0, mask = 0;
  if (t.tok.code == T_LPAREN) {
    if (TrvCode rc = lex_next(t)) return rc;
    if (TrvCode rc = lex_skip_eos(t)) return rc;
    for (;;) {
      if (t.tok.code == T_RPAREN) break;
      bool by_ref = false;
      if (t.tok.code == K_VAR) {
        by_ref = true;
        if (TrvCode rc = lex_next(t)) return rc;
        if (t.tok.code != T_IDENT) return fail(t, E_EXPECT_IDENT);
      }
      if (t.tok.code != T_IDENT) return fail(t, E_EXPECT_RPAREN);
      // Only this procedure's scope is searched, so a parameter may hide a file-level name.
      for (int sid : t.scopes.back())
        if (t.syms[sid].name == t.tok.text) return fail(t, E_ALREADY_DEFINED);
      if (params >= MAX_PARAMS) return fail(t, E_TOO_MANY_ARGS);
      Sym s;
      s.name = t.tok.text;
      s.kind = KIND_UNIVERSAL;
      s.level = static_cast<uint8_t>(t.scopes.size());
      // Each parameter owns two indexes, and the odd one means by reference. The third parameter
      // gets 9004 by value or 9005 with "var".
      s.index = static_cast<VarIndex>(9000 + 2 * params + (by_ref ? 1 : 0));
      sym_add(t, s);
      // Each parameter shifts the mask, so the first one ends up in the highest bit used, and a 1
      // means by value. For "(a, var b, c)" the mask goes 1, 10, 101 in binary, which is 5.
      mask = (mask << 1) | (by_ref ? 0u : 1u);
      params++;
      if (TrvCode rc = lex_next(t)) return rc;
      if (t.tok.code == T_COMMA) {
        if (TrvCode rc = lex_next(t)) return rc;
        if (TrvCode rc = lex_skip_eos(t)) return rc;
      }
    }
    if (TrvCode rc = lex_next(t)) return rc;
  }
  if (t.tok.code == T_EQ)
    if (TrvCode rc = lex_next(t)) return rc;
  if (TrvCode rc = emit_prologue(t, params, mask)) return rc;
  // The start is known only now, after the header has been read. Until this line a newly added
  // entry holds 0.
  t.vars[entry].w[3] = t.prologue;
  return body(t);
}

TrvCode def_command(Translator& t) {
  if (TrvCode rc = begin_procedure(t, Translator::P_CMD)) return rc;
  if (TrvCode rc = lex_next(t)) return rc;
  // The names receive this offset before the prologue exists, so nothing between here and
  // emit_prologue may emit code.
  CodeOff prologue = code_here(t);
  std::vector<VarIndex> chain;
  // Links the names of one command backwards, with 0xFFFF at the first. For "defc a, b, c", c
  // points to b and b to a.
  uint16_t link = 0xFFFF;
  for (;;) {
    std::string name;
    if (t.tok.code == T_STRING) {
      if (t.tok.text.size() != 1) return fail(t, E_EXPECT_CHAR);
      name = t.tok.text;
      // A one-character name is stored in lower case, so 'A' and 'a' define the same command.
      if (name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] + 32);
    } else if (!(predef(t.tok.code).flags & F_NOT_NAME)) {
      name = t.tok.text;
    } else {
      return fail(t, E_EXPECT_IDENT);
    }
    int id = sym_lookup_kinds(t, name, KIND_PROC | KIND_UNDEF_PROC | KIND_COMMAND | KIND_PRIVATE_PROC);
    VarIndex index;
    if (id >= 0) {
      if (t.syms[id].kind != KIND_UNDEF_PROC) return fail(t, E_ALREADY_DEFINED);
      Sym& s = t.syms[id];
      s.kind = KIND_COMMAND;
      index = s.index;
      t.vars[index].w[1] = KIND_COMMAND;
      t.vars[index].w[2] = link;
      t.vars[index].w[3] = prologue;
    } else {
      PoolOff off;
      if (TrvCode rc = names_pool_add(t, name, &off)) return rc;
      Sym s;
      s.name = name;
      s.kind = KIND_COMMAND;
      s.level = 0;
      if (TrvCode rc = var_add(t, off, KIND_COMMAND, link, prologue, &s.index)) return rc;
      sym_add(t, s);
      index = s.index;
    }
    chain.push_back(index);
    link = index;
    if (TrvCode rc = lex_next(t)) return rc;
    if (t.tok.code != T_COMMA) break;
    if (TrvCode rc = lex_next(t)) return rc;
    if (TrvCode rc = lex_skip_eos(t)) return rc;
  }
  if (t.tok.code == T_LPAREN) {
    if (TrvCode rc = lex_next(t)) return rc;
    std::string value;
    if (TrvCode rc = expr_constant(t, &value)) return rc;
    if (t.tok.code != T_RPAREN) return fail(t, E_EXPECT_RPAREN);
    PoolOff off;
    if (TrvCode rc = string_pool_add(t, value, &off)) return rc;
    // The same word holds either the link or, with KIND_HAS_VALUE, the pool offset of the value. A
    // value therefore replaces the links, and all names share one offset.
    for (VarIndex v : chain) {
      t.vars[v].w[1] = KIND_COMMAND | KIND_HAS_VALUE;
      t.vars[v].w[2] = off;
    }
    if (TrvCode rc = lex_next(t)) return rc;
  }
  if (t.tok.code == T_EQ)
    if (TrvCode rc = lex_next(t)) return rc;
  if (TrvCode rc = emit_prologue(t, 0, 0)) return rc;
  return body(t);
}

TrvCode def_const(Translator& t) {
  if (TrvCode rc = lex_next(t)) return rc;
  // True at the start and after each comma, where a name must follow. Otherwise the first token
  // that is not an identifier ends the list, so definitions on separate lines need no comma.
  bool after_comma = true;
  for (;;) {
    if (t.tok.code != T_IDENT) {
      if (after_comma) return fail(t, E_EXPECT_IDENT);
      return 0;
    }
    std::string name = t.tok.text;
    if (TrvCode rc = lex_next(t)) return rc;
    if (t.tok.code != T_EQ) return fail(t, E_EXPECT_EQUAL);
    if (TrvCode rc = lex_next(t)) return rc;
    std::string value;
    if (TrvCode rc = expr_constant(t, &value)) return rc;
    if (TrvCode rc = define_constant(t, name, value)) return rc;
    after_comma = false;
    if (t.tok.code == T_COMMA) {
      after_comma = true;
      if (TrvCode rc = lex_next(t)) return rc;
    }
    if (TrvCode rc = lex_skip_eos(t)) return rc;
  }
}

TrvCode def_variables(Translator& t) {
  uint16_t kind = t.tok.code == K_GLOBAL ? KIND_GLOBAL : t.tok.code == K_UNIVERSAL ? KIND_UNIVERSAL : KIND_BUFFER;
  if (TrvCode rc = lex_next(t)) return rc;
  for (;;) {
    if (TrvCode rc = lex_skip_eos(t)) return rc;
    if (t.tok.code == T_COMMA) {
      if (TrvCode rc = lex_next(t)) return rc;
      continue;
    }
    if (t.tok.code != T_IDENT) return 0;
    std::string name = t.tok.text;
    int id = sym_lookup(t, name);
    if (id >= 0) {
      const Sym& s = t.syms[id];
      // Declaring a variable again with the same kind is allowed and reuses its entry. Level 127
      // marks variables declared at file level.
      if (s.kind != kind || s.level != 127) return fail(t, E_ALREADY_DEFINED);
    } else {
      PoolOff off;
      TrvCode rc = kind == KIND_GLOBAL ? string_pool_add(t, name, &off) : names_pool_add(t, name, &off);
      if (rc) return rc;
      Sym s;
      s.name = name;
      s.kind = kind;
      s.level = 127;
      if (TrvCode rc = var_add(t, off, kind, 0, 0, &s.index)) return rc;
      id = sym_add(t, s);
    }
    if (TrvCode rc = lex_next(t)) return rc;
    if (t.tok.code == T_EQ) {
      if (TrvCode rc = lex_next(t)) return rc;
      std::string value;
      if (TrvCode rc = expr_constant(t, &value)) return rc;
      // A variable can get one initial value, even when it is declared several times.
      if (t.syms[id].has_value) return fail(t, E_ALREADY_DEFINED);
      PoolOff off;
      if (TrvCode rc = names_pool_add(t, value, &off)) return rc;
      t.syms[id].has_value = true;
      VarEntry& e = t.vars[t.syms[id].index];
      e.w[1] = static_cast<uint16_t>(kind | KIND_HAS_VALUE);
      e.w[2] = off;
    }
  }
}

}  // namespace

// Compiles statements until a token that cannot start one, or until a statement is not followed by
// an end of statement. Either way it returns success with that token current, and the caller
// decides whether it fits.
TrvCode statement_list(Translator& t) {
  for (;;) {
    if (TrvCode rc = lex_skip_eos(t)) return rc;
    if (!can_start_statement(t.tok)) return 0;
    SourcePos at = lex_position(t);
    // Columns count from 1: with two leading blanks the search gives 2 and the column is 3. The
    // position is taken before the statement is compiled, because that moves the reader on.
    at.col = static_cast<uint32_t>(at.text.find_first_not_of(" \t") + 1);  // where the statement starts
    if (TrvCode rc = statement(t)) return rc;
    // The code, the strings and the variables share one payload, checked
    // when the module is written; the statement that filled it is the one
    // that report shows.
    if (!t.overflow_statement.valid && module_too_large(t)) t.overflow_statement = at;
    t.last_statement = at;
    if (t.tok.code != T_EOS) return 0;
  }
}

// Does nothing when no procedure is open, so callers need not check first.
TrvCode close_procedure(Translator& t) {
  if (t.proc == Translator::P_NONE) return 0;
  // Without a return at the outermost level, execution could run off the end of the code.
  // Procedures and commands then push the string at pool offset 0 and end with 2; defmain and the
  // entry procedures end with 3.
  if (!t.outer_return) {
    if (t.proc == Translator::P_PROC || t.proc == Translator::P_CMD) {
      if (TrvCode rc = emit_op_u16(t, 7, 0)) return rc;
      if (TrvCode rc = emit_u8(t, 2)) return rc;
    } else {
      if (TrvCode rc = emit_u8(t, 3)) return rc;
    }
  }
  // The number of locals is final only here, so the byte reserved by emit_prologue is filled in
  // now.
  t.code[t.prologue] = static_cast<uint8_t>(t.locals & 0xFF);
  scope_close(t);
  t.proc = Translator::P_NONE;
  t.outer_return = false;
  return 0;
}

TrvCode compile_definitions(Translator& t) {
  if (TrvCode rc = lex_next(t)) return rc;
  if (TrvCode rc = lex_skip_eos(t)) return rc;
  if (t.tok.code == K_EXTPROC) {
    // the rest of the first line is skipped
    Reader& r = t.readers.back();
    while (r.pos < r.text.size() && r.text[r.pos] != '\n') r.pos++;
    if (TrvCode rc = lex_next(t)) return rc;
  }
  for (;;) {
    if (TrvCode rc = lex_skip_eos(t)) return rc;
    // Each definition leaves the token behind it current. A stray keyword such as endif ends the
    // statements of the open procedure and is then refused by the default case.
    switch (t.tok.code) {
      case T_EOF: return close_procedure(t);
      case K_DEFMAIN: case K_DEFINIT: case K_DEFEXIT: case K_DEFLOAD:
        if (TrvCode rc = def_entry(t)) return rc;
        break;
      case K_DEFPROC:
        if (TrvCode rc = def_proc(t)) return rc;
        break;
      case K_DEFC:
        if (TrvCode rc = def_command(t)) return rc;
        break;
      case K_DEF:
        // Key definitions do not go through begin_procedure, so the open procedure must get its
        // implicit return and lose its scope here.
        if (TrvCode rc = close_procedure(t)) return rc;
        if (TrvCode rc = def_keys(t)) return rc;
        break;
      case K_DEFKEYS:
        if (TrvCode rc = close_procedure(t)) return rc;
        if (TrvCode rc = def_keytable(t)) return rc;
        break;
      case K_DEFMACRO:
        if (TrvCode rc = def_macro(t)) return rc;
        break;
      case K_CONST:
        // Constants and variables emit no code, so an open procedure can wait for a later
        // definition or the end of the file to be closed.
        if (TrvCode rc = def_const(t)) return rc;
        break;
      case K_GLOBAL: case K_UNIVERSAL: case K_BUFFER:
        if (TrvCode rc = def_variables(t)) return rc;
        break;
      case K_NO_CODE_SWAPPING:
        t.module_type = 12;
        if (TrvCode rc = lex_next(t)) return rc;
        break;
      case K_INCLUDE:
        if (TrvCode rc = include_statement(t)) return rc;
        break;
      case K_LEAVE: return fail(t, E_LEAVE_OUTSIDE);
      case K_ITERATE: return fail(t, E_ITERATE_OUTSIDE);
      default: return fail(t, E_EXPECT_DEF);
    }
  }
}
