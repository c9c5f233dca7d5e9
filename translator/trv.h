// The translator: one macro source file in, one module file out.
//
// A single pass: the lexer (with the preprocessor and include files) feeds
// the parser, which resolves names, folds constants and emits code as it
// goes; the module file is written at the very end. Every fallible routine
// returns 0 or a negative message code (-1000..-1111); the first error stops
// the translation and is reported by the driver, with the source position
// captured where the error was raised.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

using TrvCode = int16_t;      // 0 or a translator message code
using CodeOff = uint16_t;     // offset from the start of the module payload
using VarIndex = uint16_t;    // variable-table index, 8001.. locals, 9000.. parameters
using SymIndex = uint16_t;    // predefined symbol = token code
using PoolOff = uint16_t;     // offset in the string pool or the names pool

constexpr uint16_t TRV_VERSION = 2300;
constexpr uint16_t TRV_NO_SEARCH = 0xFFFF;
constexpr size_t TRV_MAX_TEXT = 255;
constexpr size_t TRV_POOL_LIMIT = 65435;
constexpr size_t TRV_PAYLOAD_LIMIT = 65434;
constexpr CodeOff TRV_HEADER_SIZE = 28;

// Message codes raised by the translator.
enum : TrvCode {
  E_BANNER = -1007, E_USAGE = -1008,
  E_IDENT_TOO_LONG = -1018, E_LINE_TOO_LONG = -1019, E_POSITION_FOUND = -1020,
  E_ILLEGAL_OPERATOR = -1021, E_ILLEGAL_CHAR = -1022, E_DEFMAIN_TWICE = -1023,
  E_PROC_TWICE = -1024, E_NUMBER_TOO_LARGE = -1025, E_STRING_TOO_LONG = -1026,
  E_CODE_TOO_LARGE = -1027, E_TOO_COMPLEX = -1028, E_INTERNAL_POPS = -1029,
  E_ERRFILE = -1030, E_EXPECT_LPAREN = -1031, E_EXPECT_RPAREN = -1032,
  E_PARAM_COUNT = -1033, E_INVALID_EXPR = -1034, E_EXPECT_DEF = -1035,
  E_EXPECT_CONST = -1036, E_EXPECT_DO = -1037, E_EXPECT_ENDWHILE = -1038,
  E_EXPECT_ENDLOOP = -1039, E_EXPECT_DO_KIND = -1040, E_EXPECT_END = -1041,
  E_EXPECT_THEN = -1042, E_EXPECT_ENDIF = -1043, E_EXPECT_VALUE = -1044,
  E_EXPECT_WITH = -1045, E_COLUMN_RANGE = -1046, E_NUMBER_RANGE = -1047,
  E_EXPECT_SEMI = -1048, E_EXPECT_VARNAME = -1049, E_ITERATE_OUTSIDE = -1050,
  E_EXPECT_STRING = -1051, E_INCLUDE_DEPTH = -1052, E_INVALID_KEY = -1053,
  E_EXPECT_EQUAL = -1054, E_FKEYTEXT_LONG = -1055, E_LEAVE_OUTSIDE = -1058,
  E_EXPECT_ENDFOR = -1059, E_EXPECT_TO = -1060, E_SYMBOL_SPACE = -1061,
  E_ALREADY_DEFINED = -1062, E_EXPECT_PROCNAME = -1063, E_EXPECT_IDENT = -1064,
  E_INVALID_FIELD = -1065, E_NOT_ASSIGNABLE = -1066, E_EXPECT_COMMA = -1067,
  E_STRING_OPEN = -1069, E_READ_INPUT = -1070, E_OPEN_INPUT = -1072,
  E_CREATE_OUTPUT = -1074, E_WRITE_OUTPUT = -1076, E_OPEN_INCLUDE = -1078,
  E_NO_SOURCE = -1080, E_INVALID_OPTION = -1087, E_EXTRA_PARAMS = -1088,
  E_COMMENT_OPEN = -1089, E_NO_MEMORY = -1090, E_SCOPE_DEPTH = -1091,
  E_TOO_MANY_LOCALS = -1092, E_TOO_MANY_ARGS = -1095, E_INVALID_NUMERIC = -1096,
  E_NOT_INITIALIZED = -1097, E_EXPECT_EX = -1098, E_NUMERIC_OVERFLOW = -1100,
  E_INVALID_NUMBER_ARG = -1101, E_DIVIDE_BY_ZERO = -1102, E_EXPECT_CHAR = -1103,
  E_BUILTIN_REDEFINED = -1104, E_RECURSION = -1105, E_IF_OPEN = -1106,
  E_PREPROC_KEYWORD = -1107, E_ELSE_WITHOUT_IF = -1108, E_ERROR_DIRECTIVE = -1109,
  E_PREPROC_DEPTH = -1110, E_TYPE_CONVERSION = -1111, E_ASSIGN_KEY_NAME = -1112,
};

// Composes the report of `code` (its pieces joined per the message table)
// with `arg` for the pieces that print a name or a text; lines end in CR LF.
// Returns the presentation bits: 1 source line + caret + position, 2 position
// only, 0 text only.
unsigned trv_message_text(TrvCode code, const std::string& arg, std::string* out);

// ---- Tokens ----
enum Tok : uint16_t {
  T_PLUS = 0, T_COMMA = 1, T_CONCAT = 2, T_STAR = 3, T_SLASH = 4, T_REM = 5,
  T_PERCENT = 6, T_POW = 7, T_DOT = 8, T_COLON = 9, T_EOF = 10, T_HASH = 11,
  T_EQ = 12, T_EXACT_EQ = 13, T_GT = 14, T_GE = 15, T_IDENT = 16, T_LPAREN = 19,
  T_STRING = 20, T_LT = 21, T_LE = 22, T_NE = 23, T_EXACT_NE = 24,
  T_STR_LE = 25, T_STR_LT = 26, T_STR_GE = 27, T_STR_GT = 28, T_NUMBER = 29,
  T_RPAREN = 30, T_EOS = 31, T_MINUS = 32, T_AMP = 33, T_BAR = 34, T_TILDE = 35,
  // keywords
  K_EXTPROC = 36, K_FKEYTEXT, K_CALL_INDEX, K_NLS, K_DEFINED, K_NAME2KEY, K_ARG,
  K_DEF, K_DEFC, K_DEFMACRO, K_DEFKEYS, K_DEFMAIN, K_DEFPROC, K_DEFINIT,
  K_DEFEXIT, K_DEFLOAD, K_NO_CODE_SWAPPING, K_ELSE, K_ELSEIF, K_END, K_ENDFOR,
  K_ENDIF, K_ENDLOOP, K_ENDWHILE, K_CONST, K_BUFFER, K_GLOBAL, K_UNIVERSAL,
  K_LOCAL, K_BY, K_DO, K_FOR, K_FOREVER, K_IF, K_INCLUDE, K_ITERATE, K_LEAVE,
  K_LOOP, K_NOT, K_PARSE, K_QUIET_SHELL, K_RETURN, K_THEN, K_TO, K_VALUE,
  K_WHILE, K_WITH, K_VAR, K_AND, K_OR,  // 85
  SYM_BUILTIN_FIRST = 86,
  SYM_KEY_FIRST = 300,
  SYM_COUNT = 493,
};

// Flag bits of predefined symbols.
enum : uint16_t {
  F_BINARY = 0x0001, F_ENDS_LIST = 0x0002, F_NOT_NAME = 0x0004,
  F_FUNCTION = 0x0010, F_PROCEDURE = 0x0020, F_KEY = 0x0040,
  F_PREFIX = 0x0100, F_COMMAND = 0x0200, F_COMPILE_TIME = 0x0800,
};

struct Predef {
  std::string name;
  uint16_t flags = 0;
  uint16_t value = 0;     // precedence of a binary operator, key value of a key
  uint16_t opcode = 0;    // built-ins
  uint8_t min_args = 0, max_args = 0;
  uint8_t out_mask = 0;   // bit p-1: argument p is an output variable
};
const Predef& predef(SymIndex s);
// The symbol index of a predefined name (mapped text), or T_IDENT.
SymIndex predef_lookup(const std::string& name);

// ---- Program symbols ----
enum : uint16_t {
  KIND_PROC = 1, KIND_UNDEF_PROC = 2, KIND_UNIVERSAL = 4, KIND_COMMAND = 16,
  KIND_GLOBAL = 32, KIND_PRIVATE_PROC = 64, KIND_CONST = 128, KIND_MACRO = 256,
  KIND_BUFFER = 512, KIND_HAS_VALUE = 0x0400,
};

struct Sym {
  std::string name;
  uint16_t kind = 0;
  uint8_t level = 0;
  VarIndex index = 0;      // variable index (not for constants)
  std::string value;       // a constant's value
  bool has_value = false;
  bool unassigned = false;
  bool dead = false;
};

struct VarEntry {
  uint16_t w[4] = {0, 0, 0, 0};
};

struct KeyTable {
  std::string name;
  PoolOff name_off = 0;
  uint16_t slots[449] = {};
  bool has_text = false;
  std::string text;
};

// One open source file.
struct Reader {
  std::string name;       // as printed in messages
  std::string text;       // the whole file, a line feed put in front
  size_t pos = 0;         // next character
  size_t line_start = 1;  // index of the first character of the current line
  uint32_t line = 1;
  unsigned pp_depth = 0;  // preprocessor depth when the file was opened
  // A line end was returned as a token; the next line starts at the next
  // read, so that errors at that token still quote the line it ended.
  bool pending_newline = false;
};

struct Token {
  uint16_t code = T_EOS;
  std::string text;
  bool line_start = false;   // an end of statement from a line end
  bool space_before = false; // blanks stood before the token
};

// Compile-time operand of the expression parser.
struct Operand {
  enum Kind : uint8_t { VAR, COMPUTED, CONST } kind = CONST;
  VarIndex index = 0;
  int sym = -1;             // program symbol of a variable, -1 for none
  std::string value;
  CodeOff true_list = 0, false_list = 0;
  uint8_t final_test = 10, opposite_test = 9;
  int32_t rc_push_at = -1;  // offset of a trailing "push rc" of a command call
  uint32_t seq = 0;         // when the value reached the machine's stack
  bool has_lists() const { return true_list || false_list; }
};

struct Options {
  std::string input, output;
  std::vector<std::string> defines;  // "name=value" or "name"
  std::string err_file;              // "" = standard output
  bool has_err_file = false;
  bool quiet = false, wait = false;
  uint16_t search = TRV_NO_SEARCH;
  std::string src_ext = ".e";
};

// Where messages go: standard output, or a file created at the first message.
struct ErrOut {
  std::string file;
  bool pending = false;  // -e given, file not yet created
  int fd = 1;
  std::string* capture = nullptr;  // in-process runs collect the text here
  TrvCode write(const std::string& text);
};

// A place in the source as an error report shows it: the file, the line
// number, the column (1-based, 0 for none) and the line's text.
struct SourcePos {
  bool valid = false;
  std::string file, text;
  uint32_t line = 0, col = 0;
};

struct Translator {
  Options opt;
  ErrOut* err = nullptr;

  // error position captured when the first error was raised
  TrvCode error = 0;
  std::string error_arg;
  bool have_position = false;
  std::string err_file_name, err_line_text;
  uint32_t err_line = 0;
  uint32_t err_col = 0;
  // The start of the first statement after which the module was too large,
  // and of the last statement: a module found too large when it is written
  // is reported at the first (or, when only its procedure endings pass the
  // limit, at the last).
  SourcePos overflow_statement, last_statement;

  // lexer
  std::vector<Reader> readers;   // main file first, include files after it
  Token tok;
  std::vector<uint8_t> pp;       // preprocessor states of the open #ifs
  bool in_directive = false;
  bool input_opened = false;
  bool eof_reported = false;

  // module
  std::vector<uint8_t> code;
  std::vector<uint8_t> strings;
  std::unordered_map<std::string, PoolOff> string_index;
  std::vector<uint8_t> names;
  std::vector<VarEntry> vars;
  std::vector<KeyTable> keytables;
  int current_table = -1;
  std::unordered_map<std::string, PoolOff> binding_names;
  uint8_t module_type = 7;

  // symbols
  std::vector<Sym> syms;
  std::unordered_map<std::string, std::vector<int>> sym_chain;  // newest last
  std::vector<std::vector<int>> scopes;

  // the procedure being compiled
  enum ProcKind : uint8_t { P_NONE, P_MAIN, P_ENTRY, P_PROC, P_CMD } proc = P_NONE;
  CodeOff prologue = 0;
  unsigned locals = 0;
  bool outer_return = false;
  bool have_main = false, have_init = false, have_exit = false, have_load = false;
  unsigned block_depth = 0;      // statement nesting inside the body

  // loops
  CodeOff iterate_target = 0;
  bool in_loop = false;
  CodeOff leave_chain = 0;
  unsigned counted_loops = 0;

  // expressions
  std::vector<Operand> stack;
  unsigned primary_depth = 0;
  unsigned pending_operands = 0;  // left operands waiting for their right one
  bool const_mode = false;
  unsigned line_mode = 0;   // > 0: line ends are skipped between operands
  uint32_t emit_seq = 0;
};

// ---- lexer.cc ----
TrvCode lex_open_main(Translator& t);
TrvCode lex_next(Translator& t);
TrvCode lex_skip_eos(Translator& t);
TrvCode lex_include(Translator& t, const std::string& name);
// The raw character right after the current token (0 at the end).
int lex_peek_char(const Translator& t);
// The next character after blanks (not comments).
int lex_peek_nonblank(const Translator& t, size_t* at = nullptr);
int lex_peek_at(const Translator& t, size_t at);
// Records the position for the report and returns code.
TrvCode fail(Translator& t, TrvCode code, const std::string& arg = "");
// Where the current token stands, as an error report shows it.
SourcePos lex_position(const Translator& t);
// An error reported at a position taken earlier.
TrvCode fail_at(Translator& t, TrvCode code, const SourcePos& at, const std::string& arg = "");
TrvCode fail_position_only(Translator& t, TrvCode code, uint32_t line, uint32_t col,
                           const std::string& arg = "");

// ---- module.cc ----
TrvCode code_reserve(Translator& t, size_t n, size_t* at);
TrvCode emit_u8(Translator& t, unsigned b);
TrvCode emit_u16(Translator& t, unsigned w);
TrvCode emit_op_u16(Translator& t, unsigned op, unsigned w);
TrvCode emit_builtin_op(Translator& t, unsigned opcode);
CodeOff code_here(const Translator& t);
void patch_chain(Translator& t, CodeOff head, CodeOff target);
CodeOff chain_union(Translator& t, CodeOff a, CodeOff b);
TrvCode emit_chain_jump(Translator& t, unsigned op, CodeOff* chain);
TrvCode string_pool_add(Translator& t, const std::string& s, PoolOff* off);
TrvCode names_pool_add(Translator& t, const std::string& s, PoolOff* off);
// Appends a variable-table entry. Indexes 8001 and up are the locals' and
// parameters' own, so the table holds at most TRV_MAX_VARIABLE entries after
// entry 0: one more is "Out of symbol table space".
constexpr VarIndex TRV_MAX_VARIABLE = 8000;
TrvCode var_add(Translator& t, uint16_t w0, uint16_t kind, uint16_t w2, uint16_t w3, VarIndex* index);
void module_init(Translator& t);
// Whether the code, strings and variables pass the payload limit, or the
// names pass the pool limit.
bool module_too_large(const Translator& t);
TrvCode module_bytes(Translator& t, std::vector<uint8_t>* out);

// ---- symbols.cc ----
int sym_lookup(Translator& t, const std::string& name);                 // plain
int sym_lookup_kinds(Translator& t, const std::string& name, uint16_t kinds);
int sym_add(Translator& t, const Sym& s);
TrvCode scope_open(Translator& t);
void scope_close(Translator& t);
TrvCode define_constant(Translator& t, const std::string& name, const std::string& value);

// ---- expr.cc ----
TrvCode expr_value(Translator& t, Operand* out);   // full expression, not pushed
TrvCode expr_push(Translator& t);                  // expression, value on the stack
TrvCode expr_condition(Translator& t, CodeOff* exit_chain);
TrvCode expr_condition(Translator& t, CodeOff* exit_chain, bool skip_lines);
TrvCode expr_continue(Translator& t, Operand& first);
TrvCode property_name(Translator& t, unsigned* code);
TrvCode resolve_target(Translator& t, const std::string& name, VarIndex* index, int* sym);
TrvCode expr_constant(Translator& t, std::string* value);
TrvCode push_operand(Translator& t, Operand& o);
TrvCode use_variable_read(Translator& t, Operand& o);
TrvCode resolve_target(Translator& t, const std::string& name, VarIndex* index);
TrvCode builtin_call(Translator& t, SymIndex s, bool as_function, bool paren, Operand* out);

// ---- stmt.cc ----
TrvCode compile_definitions(Translator& t);
TrvCode statement_list(Translator& t);
TrvCode close_procedure(Translator& t);

// ---- keydefs.cc ----
TrvCode def_keys(Translator& t);
TrvCode def_keytable(Translator& t);
TrvCode def_macro(Translator& t);

// ---- driver.cc ----
// Runs the translator on a command line (argv[0] excluded); the messages go
// to `capture` when it is not null, else to standard output or the -e file.
// Returns the exit status (0 or 1); *waited tells whether -w asked for a key.
int trv_run(const std::vector<std::string>& args, std::string* capture, bool* wants_key);
