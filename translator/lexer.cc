// Lexer and preprocessor: tokens from the source files, comments, the
// conditional-compilation directives and the include stack.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "translator/trv.h"

namespace {

// Counts include files without the main file: lex_include refuses when more than five readers are
// open, so at most six are open together.
constexpr size_t MAX_INCLUDES = 5;
constexpr size_t MAX_PP_DEPTH = 50;
// A line that cannot fit the reader's 5,120-byte buffer at all.
constexpr size_t MAX_LINE = 5119;

// State of one open #if. PP_TRUE and PP_ELSE mark a branch being compiled, PP_FALSE means that no
// branch has been taken yet, and the two skip states mark branches that can no longer be taken.
// The states are compared as whole values, not tested as bits.
enum PpState : uint8_t { PP_NONE = 0, PP_TRUE = 1, PP_FALSE = 2, PP_ELSE = 4, PP_SKIP = 8, PP_SKIP_ELSE = 24 };

// Needs at least one open reader; lex_position tests for that first.
Reader& cur(Translator& t) { return t.readers.back(); }
const Reader& cur(const Translator& t) { return t.readers.back(); }

// Returns -1 past the end, so callers can look ahead without testing the length. The cast keeps
// byte 0xFF at 255; as a signed char it would look like the end of the text.
int at(const Reader& r, size_t i) {
  return i < r.text.size() ? static_cast<uint8_t>(r.text[i]) : -1;
}

// The innermost #if is enough to decide on skipping, because an #if opened inside skipped text
// starts as PP_SKIP.
uint8_t pp_state(const Translator& t) { return t.pp.empty() ? uint8_t(PP_NONE) : t.pp.back(); }
bool skipping(const Translator& t) {
  uint8_t s = pp_state(t);
  return s == PP_FALSE || s == PP_SKIP || s == PP_SKIP_ELSE;
}

bool is_ident_start(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_char(int c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Makes names independent of case and lets "_" stand for "-": Key_Up becomes key-up. ASCII letters
// are the ones folded.
char map_ident(int c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  if (c == '_') return '-';
  return static_cast<char>(c);
}
// Carriage return counts as a blank, so lines ending in CR LF lex like lines ending in LF.
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == 26; }

// The largest source or include file read. A module's code and names stay
// below 64 KB; a source this large is not one (it is /dev/zero, say), and
// reading it would only fill memory.
constexpr size_t MAX_SOURCE_BYTES = 16u << 20;

// A file that cannot be opened returns 0 with *opened false, so callers must look at *opened
// before the code. Once the file is open, a failure returns E_READ_INPUT.
TrvCode read_file(const std::string& path, std::string* text, bool* opened) {
  *opened = false;
  // Non-blocking, so that a FIFO never waits for a writer; only regular
  // files are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  *opened = true;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > MAX_SOURCE_BYTES) {
    ::close(fd);
    return E_READ_INPUT;
  }
  text->clear();
  text->push_back('\n');
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no error; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    // The size is checked again because the file can grow after fstat. The extra 1 allows for the
    // line feed added in front.
    if (n < 0 || text->size() + static_cast<size_t>(n) > MAX_SOURCE_BYTES + 1) {
      ::close(fd);
      return E_READ_INPUT;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

// A new line starts at r.pos (just after a line feed).
TrvCode start_line(Translator& t) {
  Reader& r = cur(t);
  r.line++;
  // Must be set before the length check, since lex_position takes the line's text and column from
  // it.
  r.line_start = r.pos;
  size_t end = r.text.find('\n', r.pos);
  if (end == std::string::npos) end = r.text.size();
  if (end - r.pos > MAX_LINE) {
    // Reported at the line's first column: the line itself is at fault.
    SourcePos at = lex_position(t);
    at.col = 1;
    return fail_at(t, E_LINE_TOO_LONG, at);
  }
  return 0;
}

TrvCode lex_escapes(Translator& t, std::string& s);

// Reads a quoted string with r.pos at the opening quote and appends to s, which may already hold
// escapes. Quoted parts and escapes that touch form one string: 'a'\13\10"b" gives a, CR, LF, b. A
// part may use either kind of quote.
TrvCode lex_quoted(Translator& t, std::string& s) {
  for (;;) {
    Reader& r = cur(t);
    int q = at(r, r.pos);
    r.pos++;
    for (;;) {
      int c = at(r, r.pos);
      // A string cannot run over the end of a line.
      if (c < 0 || c == '\n') return fail(t, E_STRING_OPEN);
      r.pos++;
      if (c == q) {
        // A doubled quote stands for one quote character, so 'it''s' gives it's.
        if (at(r, r.pos) == q) {
          r.pos++;
        } else {
          break;
        }
      }
      if (s.size() >= TRV_MAX_TEXT) return fail(t, E_STRING_TOO_LONG);
      s.push_back(static_cast<char>(c));
    }
    if (at(r, r.pos) != '\\') return 0;
    if (TrvCode rc = lex_escapes(t, s)) return rc;
    // A quote right after the escapes opens a further part; anything else ends the string.
    int c = at(cur(t), cur(t).pos);
    if (c != '\'' && c != '"') return 0;
  }
}

// Escape sequences at a backslash; stops at the first character that does
// not continue them.
TrvCode lex_escapes(Translator& t, std::string& s) {
  Reader& r = cur(t);
  while (at(r, r.pos) == '\\') {
    r.pos++;
    int c = at(r, r.pos);
    int value;
    if (is_digit(c)) {
      value = 0;
      // Decimal digits are taken greedily, and a leading zero does not mean octal: \065 is 65.
      // Testing after each digit stops \256 at once and keeps the value from overflowing.
      while (is_digit(at(r, r.pos))) {
        value = value * 10 + (at(r, r.pos) - '0');
        r.pos++;
        if (value > 255) return fail(t, E_NUMBER_TOO_LARGE);
      }
    } else if (c == 'x' || c == 'X') {
      r.pos++;
      int h = hex_value(at(r, r.pos));
      if (h < 0) return fail(t, E_ILLEGAL_CHAR);
      r.pos++;
      value = h;
      // The second hex digit is optional and a third is not taken: \x41 gives 65, and \x9 followed
      // by a blank gives 9.
      h = hex_value(at(r, r.pos));
      if (h >= 0) {
        r.pos++;
        value = value * 16 + h;
      }
    } else {
      switch (c) {
        case 'b': case 'B': value = 8; break;
        case 'f': case 'F': value = 12; break;
        case 'n': case 'N': value = 10; break;
        case 'r': case 'R': value = 13; break;
        case 't': case 'T': value = 9; break;
        default: r.pos += c >= 0 ? 1 : 0; return fail(t, E_ILLEGAL_CHAR);
      }
      r.pos++;
    }
    if (s.size() >= TRV_MAX_TEXT) return fail(t, E_STRING_TOO_LONG);
    s.push_back(static_cast<char>(value));
  }
  return 0;
}

// Appends to the token text, which lex_raw has emptied. Decimal numbers keep the spelling of the
// source, while hex numbers are turned into decimal text.
TrvCode lex_number(Translator& t) {
  Reader& r = cur(t);
  std::string& s = t.tok.text;
  t.tok.code = T_NUMBER;
  if (at(r, r.pos) == '0' && (at(r, r.pos + 1) == 'x' || at(r, r.pos + 1) == 'X')) {
    r.pos += 2;
    if (hex_value(at(r, r.pos)) < 0) return fail(t, E_ILLEGAL_CHAR);
    uint32_t v = 0;
    int digits = 0;
    while (hex_value(at(r, r.pos)) >= 0) {
      // Leading zeros count as digits too, so 0x000000001 fails although its value is small.
      if (++digits > 8) {
        r.pos++;
        return fail(t, E_NUMBER_RANGE);
      }
      v = v * 16 + static_cast<uint32_t>(hex_value(at(r, r.pos)));
      r.pos++;
    }
    // The 32 bits are read as a signed number: 0xFFFFFFFF becomes -1 and 0x7FFFFFFF becomes
    // 2147483647.
    s = std::to_string(static_cast<int32_t>(v));
    return 0;
  }
  auto take = [&]() -> TrvCode {
    if (s.size() >= TRV_MAX_TEXT) return fail(t, E_NUMBER_RANGE);
    s.push_back(static_cast<char>(at(r, r.pos)));
    r.pos++;
    return 0;
  };
  // May take no digit at all, since lex_raw also comes here for a number such as .5.
  while (is_digit(at(r, r.pos)))
    if (TrvCode rc = take()) return rc;
  if (at(r, r.pos) == '.') {
    if (TrvCode rc = take()) return rc;
    // A point needs a digit after it: 1.5 passes and "1." fails.
    if (!is_digit(at(r, r.pos))) return fail(t, E_INVALID_NUMERIC);
    while (is_digit(at(r, r.pos)))
      if (TrvCode rc = take()) return rc;
  }
  if (at(r, r.pos) == 'e' || at(r, r.pos) == 'E') {
    if (TrvCode rc = take()) return rc;
    if (at(r, r.pos) == '+' || at(r, r.pos) == '-')
      if (TrvCode rc = take()) return rc;
    // Once the e is taken it must lead to an exponent, so 1e5 and 1e-5 pass but 1e fails.
    if (!is_digit(at(r, r.pos))) return fail(t, E_ILLEGAL_CHAR);
    while (is_digit(at(r, r.pos)))
      if (TrvCode rc = take()) return rc;
  }
  return 0;
}

TrvCode lex_comment(Translator& t) {
  Reader& r = cur(t);
  // The opening position is kept because an unclosed comment is found at the end of the file but
  // reported where it began.
  uint32_t line = r.line;
  uint32_t col = static_cast<uint32_t>(r.pos - r.line_start + 1);
  r.pos += 2;
  unsigned depth = 1;
  while (depth > 0) {
    int c = at(r, r.pos);
    if (c < 0) return fail_position_only(t, E_COMMENT_OPEN, line, col);
    if (c == '/' && at(r, r.pos + 1) == '*') {
      depth++;
      r.pos += 2;
    } else if (c == '*' && at(r, r.pos + 1) == '/') {
      depth--;
      r.pos += 2;
    } else {
      r.pos++;
      // Keeps the line number and line_start right within the comment. No T_EOS is produced, so a
      // statement can go on after a comment that spans lines.
      if (c == '\n')
        if (TrvCode rc = start_line(t)) return rc;
    }
  }
  return 0;
}

// End of the current file: checks the open #ifs, closes include files.
// Sets *more when lexing goes on in the includer.
TrvCode end_of_file(Translator& t, bool* more) {
  // pp_depth is the number of #ifs open when the file was entered; anything above it was opened
  // here and not closed.
  if (t.pp.size() > cur(t).pp_depth)
    return fail_position_only(t, E_IF_OPEN, cur(t).line,
                              static_cast<uint32_t>(cur(t).pos - cur(t).line_start));
  *more = t.readers.size() > 1;
  // Destroys the current reader, so a reference to it held by the caller must not be used
  // afterwards; lex_raw returns at once in this case.
  if (*more) t.readers.pop_back();
  return 0;
}

// One token, without preprocessing.
TrvCode lex_raw(Translator& t) {
  Token& k = t.tok;
  k.text.clear();
  k.line_start = false;
  k.space_before = false;
  for (;;) {
    Reader& r = cur(t);
    // The new line is started when the next token is wanted, not when the line feed is read. An
    // error found at the T_EOS token is thus still reported on the line that ended.
    if (r.pending_newline) {
      r.pending_newline = false;
      if (TrvCode rc = start_line(t)) return rc;
      // A line that begins with ";" is a comment line.
      if (at(r, r.pos) == ';') {
        while (at(r, r.pos) >= 0 && at(r, r.pos) != '\n') r.pos++;
      }
    }
    int c = at(r, r.pos);
    if (c < 0) {
      bool more = false;
      if (TrvCode rc = end_of_file(t, &more)) return rc;
      if (more) {
        // The included text ends a statement of its own.
        k.code = T_EOS;
        k.line_start = true;
        return 0;
      }
      // The main reader stays open, so further calls return T_EOF again and lex_position still
      // works.
      k.code = T_EOF;
      return 0;
    }
    if (is_blank(c)) {
      r.pos++;
      k.space_before = true;
      continue;
    }
    if (c == '\n') {
      r.pos++;
      r.pending_newline = true;
      k.code = T_EOS;
      // Set for a line feed but not for ";", which lets callers tell the two kinds of T_EOS apart.
      k.line_start = true;
      return 0;
    }
    if (c == '/' && at(r, r.pos + 1) == '*') {
      if (TrvCode rc = lex_comment(t)) return rc;
      k.space_before = true;
      continue;
    }
    if (is_ident_start(c)) {
      size_t end = r.pos;
      while (is_ident_char(at(r, end))) end++;
      if (end - r.pos > TRV_MAX_TEXT) {
        // Moves just past the longest allowed name, so the reported column is that of the first
        // character too many.
        r.pos += TRV_MAX_TEXT + 1;
        return fail(t, E_IDENT_TOO_LONG);
      }
      k.text.assign(r.text, r.pos, end - r.pos);
      // Must come before predef_lookup, so that a word is found however its letters are cased in
      // the source.
      for (char& ch : k.text) ch = map_ident(static_cast<uint8_t>(ch));
      r.pos = end;
      k.code = predef_lookup(k.text);
      return 0;
    }
    if (is_digit(c)) return lex_number(t);
    if (c == '.' && is_digit(at(r, r.pos + 1))) {
      // A point right after a letter is a dot token, not the start of a fraction: x.5 gives x,
      // dot, 5, while x .5 gives x and the number .5. The start of a line counts as a blank.
      int before = r.pos > r.line_start ? at(r, r.pos - 1) : ' ';
      bool letter = (before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z');
      if (!letter) return lex_number(t);
    }
    if (c == '\'' || c == '"') {
      k.code = T_STRING;
      return lex_quoted(t, k.text);
    }
    // A string may begin with an escape and go on with quotes, as in \13"abc".
    if (c == '\\') {
      k.code = T_STRING;
      if (TrvCode rc = lex_escapes(t, k.text)) return rc;
      int q = at(cur(t), cur(t).pos);
      if (q == '\'' || q == '"') return lex_quoted(t, k.text);
      return 0;
    }
    int n1 = at(r, r.pos + 1), n2 = at(r, r.pos + 2);
    // Takes the operator's length and sets its code. The cases below test longer operators first,
    // so ">>=" is one token and not ">>" and "=".
    auto op = [&](uint16_t code, size_t len) {
      r.pos += len;
      k.code = code;
      return TrvCode(0);
    };
    switch (c) {
      case '+': return op(T_PLUS, 1);
      case ',': return op(T_COMMA, 1);
      case '|': return n1 == '|' ? op(T_CONCAT, 2) : op(T_BAR, 1);
      case '*': return n1 == '*' ? op(T_POW, 2) : op(T_STAR, 1);
      case '/':
        if (n1 == '/') return op(T_REM, 2);
        if (n1 == '=') {
          if (n2 == '=') return op(T_EXACT_NE, 3);
          r.pos += 2;
          return fail(t, E_ILLEGAL_OPERATOR);
        }
        return op(T_SLASH, 1);
      case '%': return op(T_PERCENT, 1);
      case '.': return op(T_DOT, 1);
      case ':': return op(T_COLON, 1);
      case '=': return n1 == '=' ? op(T_EXACT_EQ, 2) : op(T_EQ, 1);
      case '>':
        if (n1 == '=') return op(T_GE, 2);
        if (n1 == '>') return n2 == '=' ? op(T_STR_GE, 3) : op(T_STR_GT, 2);
        return op(T_GT, 1);
      case '<':
        if (n1 == '=') return op(T_LE, 2);
        if (n1 == '>') return op(T_NE, 2);
        if (n1 == '<') return n2 == '=' ? op(T_STR_LE, 3) : op(T_STR_LT, 2);
        return op(T_LT, 1);
      case '(': return op(T_LPAREN, 1);
      case ')': return op(T_RPAREN, 1);
      case '-': return op(T_MINUS, 1);
      case '&': return op(T_AMP, 1);
      case '~': return op(T_TILDE, 1);
      case ';':
        r.pos++;
        k.code = T_EOS;
        return 0;
      case '#':
        r.pos++;
        // Directives do not nest: a "#" among a directive's operands is an illegal character.
        if (t.in_directive) return fail(t, E_ILLEGAL_CHAR);
        k.code = T_HASH;
        return 0;
      default:
        r.pos++;
        return fail(t, E_ILLEGAL_CHAR);
    }
  }
}

// Reads a constant expression that must fill the rest of the statement. The one false value is the
// text "0"; an empty string or "00" counts as true.
TrvCode directive_operand(Translator& t, bool* truth, std::string* value) {
  if (TrvCode rc = lex_raw(t)) return rc;
  std::string v;
  if (TrvCode rc = expr_constant(t, &v)) return rc;
  if (t.tok.code != T_EOS && t.tok.code != T_EOF) return fail(t, E_INVALID_EXPR);
  *truth = !(v.size() == 1 && v[0] == '0');
  if (value) *value = v;
  return 0;
}

// Handles one directive; the "#" has been read.
TrvCode directive(Translator& t) {
  // Makes lex_next hand over the operand's tokens even inside skipped text, where it would
  // otherwise drop them.
  t.in_directive = true;
  TrvCode rc = lex_raw(t);
  if (rc) return rc;
  uint16_t kw = t.tok.code;
  bool is_say = kw >= SYM_BUILTIN_FIRST && predef(kw).name == "say";
  // "error" is no predefined word, so it is known by its text; "say" is found through its builtin
  // entry.
  bool is_error = kw == T_IDENT && t.tok.text == "error";
  uint8_t s = pp_state(t);
  bool truth = false;
  std::string value;
  if (kw == K_IF) {
    if ((rc = directive_operand(t, &truth, nullptr))) return rc;
    if (t.pp.size() >= MAX_PP_DEPTH) return fail(t, E_PREPROC_DEPTH);
    // Inside skipped text the new #if starts as PP_SKIP whatever its condition, so its #elseif and
    // #else branches are not compiled either.
    uint8_t next = (s == PP_FALSE || s == PP_SKIP || s == PP_SKIP_ELSE) ? PP_SKIP
                   : truth ? PP_TRUE : PP_FALSE;
    t.pp.push_back(next);
  } else if (kw == K_ELSEIF) {
    if ((rc = directive_operand(t, &truth, nullptr))) return rc;
    // Once a branch has been taken, the later ones are skipped whatever their condition. For #if
    // 0, #elseif 1, #else the states run PP_FALSE, PP_TRUE, PP_SKIP_ELSE.
    if (s == PP_TRUE || s == PP_SKIP) {
      t.pp.back() = PP_SKIP;
    } else if (s == PP_FALSE) {
      t.pp.back() = truth ? PP_TRUE : PP_FALSE;
    } else {
      return fail(t, E_ELSE_WITHOUT_IF);
    }
  } else if (kw == K_ELSE) {
    if (s == PP_TRUE || s == PP_SKIP || s == PP_SKIP_ELSE) {
      t.pp.back() = PP_SKIP_ELSE;
    } else if (s == PP_FALSE) {
      t.pp.back() = PP_ELSE;
    } else {
      return fail(t, E_ELSE_WITHOUT_IF);
    }
  } else if (kw == K_ENDIF) {
    // An include file may not close an #if that was opened by its includer.
    if (s == PP_NONE || t.pp.size() <= cur(t).pp_depth) return fail(t, E_ELSE_WITHOUT_IF);
    t.pp.pop_back();
  } else if (is_error || is_say) {
    // In skipped text the operand is still parsed, but nothing is reported or written.
    bool compiling = !skipping(t);
    if ((rc = directive_operand(t, &truth, &value))) return rc;
    if (compiling && is_error) {
      Reader& r = cur(t);
      return fail_position_only(t, E_ERROR_DIRECTIVE, r.line,
                                static_cast<uint32_t>(r.pos - r.line_start), value);
    }
    if (compiling && is_say && t.err) {
      if ((rc = t.err->write(value + "\r\n"))) return rc;
    }
  } else {
    return fail(t, E_PREPROC_KEYWORD);
  }
  t.in_directive = false;
  return 0;
}

}  // namespace

// Describes the current place for an error message. With no reader open the position is returned
// as it was constructed, without being marked valid here.
SourcePos lex_position(const Translator& t) {
  SourcePos at;
  if (t.readers.empty()) return at;
  const Reader& r = cur(t);
  at.valid = true;
  at.file = r.name;
  at.line = r.line;
  size_t pos = r.pos < r.text.size() ? r.pos : r.text.size();
  // Gives the 1-based column of the last character consumed: with line_start 10 and pos 15, the
  // character at 14 is column 5. This is why the lexer steps over an illegal character before it
  // fails.
  at.col = static_cast<uint32_t>(pos >= r.line_start ? pos - r.line_start : 0);
  size_t end = r.text.find('\n', r.line_start);
  if (end == std::string::npos) end = r.text.size();
  std::string line = r.line_start <= r.text.size() ? r.text.substr(r.line_start, end - r.line_start) : "";
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > TRV_MAX_TEXT) line.resize(TRV_MAX_TEXT);
  at.text = line;
  return at;
}

TrvCode fail_at(Translator& t, TrvCode code, const SourcePos& at, const std::string& arg) {
  // The first error is kept and returned; later ones change neither the code nor the position.
  if (t.error) return t.error;
  t.error = code;
  t.error_arg = arg;
  if (at.valid) {
    t.have_position = true;
    t.err_file_name = at.file;
    t.err_line = at.line;
    t.err_col = at.col;
    t.err_line_text = at.text;
  }
  return code;
}

TrvCode fail(Translator& t, TrvCode code, const std::string& arg) {
  return fail_at(t, code, lex_position(t), arg);
}

TrvCode fail_position_only(Translator& t, TrvCode code, uint32_t line, uint32_t col,
                           const std::string& arg) {
  // Tested here as well as in fail_at, because the assignments below would otherwise overwrite the
  // position of an earlier error.
  if (t.error) return t.error;
  fail(t, code, arg);
  t.err_line = line;
  t.err_col = col;
  return code;
}

TrvCode lex_open_main(Translator& t) {
  Reader r;
  r.name = t.opt.input;
  bool opened;
  TrvCode rc = read_file(t.opt.input, &r.text, &opened);
  if (!opened) {
    // Set directly and not through fail, since no source position exists before the first reader
    // is open.
    t.error = E_OPEN_INPUT;
    t.error_arg = t.opt.input;
    return E_OPEN_INPUT;
  }
  if (rc) {
    t.error = rc;
    t.error_arg = t.opt.input;
    return rc;
  }
  r.line = 0;
  r.line_start = 0;
  t.readers.push_back(std::move(r));
  t.input_opened = true;
  return 0;
}

// Delivers the next token that is to be compiled. Directives are carried out on the way, and
// tokens in skipped branches are dropped, including their T_EOS.
TrvCode lex_next(Translator& t) {
  for (;;) {
    if (TrvCode rc = lex_raw(t)) return rc;
    if (t.tok.code == T_HASH) {
      if (TrvCode rc = directive(t)) return rc;
      continue;
    }
    // T_EOF must get through: it repeats on each call, and dropping it would loop forever.
    if (skipping(t) && !t.in_directive && t.tok.code != T_EOF) continue;
    return 0;
  }
}

TrvCode lex_skip_eos(Translator& t) {
  while (t.tok.code == T_EOS)
    if (TrvCode rc = lex_next(t)) return rc;
  return 0;
}

int lex_peek_char(const Translator& t) {
  const Reader& r = cur(t);
  return at(r, r.pos);
}

// Looks past blanks without moving the reader. Comments are not skipped, and *where can be passed
// on to lex_peek_at.
int lex_peek_nonblank(const Translator& t, size_t* where) {
  const Reader& r = cur(t);
  size_t p = r.pos;
  while (is_blank(at(r, p))) p++;
  if (where) *where = p;
  return at(r, p);
}

int lex_peek_at(const Translator& t, size_t p) { return at(cur(t), p); }

// Opens an include file on top of the current one, so the next token comes from it. The directory
// of the including file is tried first, then those in TORVEINCLUDE, then those in TORVEPATH; an
// absolute name is tried alone.
TrvCode lex_include(Translator& t, const std::string& written) {
  if (t.readers.size() > MAX_INCLUDES) return fail(t, E_INCLUDE_DEPTH);
  std::string name = written;
  for (char& c : name)
    if (c == '\\') c = '/';
  std::vector<std::string> tries;
  if (!name.empty() && name[0] == '/') {
    tries.push_back(name);
  } else {
    const std::string& from = cur(t).name;
    size_t slash = from.rfind('/');
    // The slash stays with the directory: "lib/a" including "b" tries "lib/b". Without a slash the
    // name is used as it is.
    tries.push_back((slash == std::string::npos ? "" : from.substr(0, slash + 1)) + name);
    for (const char* var : {"TORVEINCLUDE", "TORVEPATH"}) {
      const char* list = std::getenv(var);
      if (!list) continue;
      const char* p = list;
      while (*p) {
        while (*p == ' ') p++;
        const char* e = p;
        while (*e && *e != ';' && *e != ':') e++;
        std::string dir(p, static_cast<size_t>(e - p));
        if (dir.size() > 200) dir.resize(200);
        if (!dir.empty()) {
          for (char& c : dir)
            if (c == '\\') c = '/';
          if (dir.back() != '/') dir.push_back('/');
          tries.push_back(dir + name);
        }
        // Steps over the separator but not over the terminating zero, so the loop ends. Empty
        // entries, as in "a;;b", are passed over.
        p = *e ? e + 1 : e;
      }
    }
  }
  for (const std::string& path : tries) {
    Reader r;
    bool opened;
    TrvCode rc = read_file(path, &r.text, &opened);
    // A path that cannot be opened moves the search on; a file that opens but cannot be read ends
    // it with an error.
    if (!opened) continue;
    if (rc) return fail(t, E_READ_INPUT, path);
    r.name = path;
    r.line = 0;
    r.line_start = 0;
    // Remembered so that #endif and end_of_file can tell this file's own #ifs from those of its
    // includers.
    r.pp_depth = static_cast<unsigned>(t.pp.size());
    // May move the readers, so references obtained from cur before this call must not be used
    // after it.
    t.readers.push_back(std::move(r));
    return 0;
  }
  return fail(t, E_OPEN_INCLUDE, written);
}
