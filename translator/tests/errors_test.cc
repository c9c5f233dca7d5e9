#include <unistd.h>
#include <sys/stat.h>
#include <fcntl.h>
// trvc's command line and its error reports: every message with its text,
// the source line, the caret and the position block; the -f search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "translator/tests/harness.h"

using namespace trvtest;

namespace {

const char kBanner[] = "Torve Translator version 2.3 - macro source to module translator\r\n\r\n";

std::string repeat(char c, size_t n) { return std::string(n, c); }

std::string source_line(const std::string& src, unsigned line) {
  std::istringstream in(src);
  std::string l;
  for (unsigned i = 0; i < line && std::getline(in, l); i++) {
  }
  return l;
}

std::string with_source(const std::string& msg, const std::string& src, unsigned line, unsigned col) {
  return msg + "\r\n\r\n" + source_line(src, line).substr(0, 255) + "\r\n" + std::string(col > 0 ? col - 1 : 0, ' ') +
         "^\r\nfilename=t.e\r\nline= " + std::to_string(line) + "\r\ncol= " + std::to_string(col) + "\r\n";
}

Result translate(const TempDir& d, const std::string& src, const std::vector<std::string>& args = {"-q", "t.e"},
              const std::vector<std::string>& env = {}) {
  d.write("t.e", src);
  return run("trvc", args, d.path(), env);
}

TEST(Errors, EveryMessageWithSourceLineCaretAndPosition) {
  struct Case {
    std::string src;
    const char* msg;
    unsigned line, col;
  } cases[] = {
      {"defc x\n  a" + repeat('b', 255) + " = 1\n", "Identifier too long", 2, 258},
      // a line longer than the reader's 5,120-byte buffer, shown at its start
      {"defc x\n" + repeat(' ', 5200) + "a = 1\n", "Line too long", 2, 1},
      {"defc x\n  a = 1 /= 2\n", "Illegal operator", 2, 10},
      {"defc x\n  a = 1 ? 2\n", "Illegal character", 2, 9},
      {"defmain\ndefmain\n", "DEFMAIN already defined", 2, 7},
      {"definit\ndefinit\n", "Procedure already defined", 2, 7},
      {"defc x\n  a = 'a'\\256\n", "Number too large", 2, 13},
      {"defc x\n  a = '" + repeat('x', 256) + "'\n", "String too long", 2, 263},
      // 10,901 assignments of 6 bytes after the header and the prologue pass 65,435
      {"defc x\n" + [] { std::string s; for (int i = 0; i < 11000; i++) s += "  a = 1\n"; return s; }(),
       "code size too large", 10902, 8},
      {"defc x\n  a = getkey\n", "Expecting '('", 2, 13},
      {"defc x\n  message 'a', 'b'\n", "Invalid number of parameters", 2, 18},
      {"defc x\n  a = (1 + 2; b\n", "Expecting ')'", 2, 13},
      {"defc x\n  while 1\n  endwhile\n", "Expecting DO", 3, 10},
      {"defc x\n  a = * 2\n", "Invalid expression", 2, 7},
      {"x = 1\n", "Expecting DEFinition primitive", 1, 1},
      {"const c = d\n", "Expecting constant expression", 1, 11},
      {"defc x\n  while 1 do\n  endif\n", "Expecting ENDWHILE to terminate WHILE", 3, 7},
      {"defc x\n  loop\n  endif\n", "Expecting ENDLOOP to terminate LOOP", 3, 7},
      {"defc x\n  do 1\n", "Expecting DO WHILE or DO FOREVER", 2, 6},
      {"defc x\n  do forever\n  endloop\n", "Expecting END to DO loop", 3, 9},
      {"defc x\n  if 1; a = 1\n", "Expecting THEN", 2, 7},
      {"defc x\n  if 1 then\n  endwhile\n", "Expecting ENDIF to terminate IF statement", 3, 10},
      {"defc x\n  parse a with b\n", "Expecting VALUE", 2, 9},
      {"defc x\n  parse value 'a'; b\n", "Expecting WITH", 2, 18},
      {"defc x\n  parse value 'a' with 256 b\n", "Column specification out of range", 2, 26},
      {"defc x\n  parse value 'a' with b +12345678 c\n", "Number out of range or Expecting number", 2, 34},
      {"defc x\n  parse value 'a' with b -x c\n", "Invalid number argument", 2, 27},
      {"defc x\n  a = 0x123456789\n", "Number out of range or Expecting number", 2, 17},
      {"include 'a' 'b'\n", "Expecting ';'", 1, 15},
      {"defc x\n  for 1 = 1 to 2\n", "Expecting variable name", 2, 7},
      {"defc x\n  iterate\n", "ITERATE may only be executed inside a loop", 2, 9},
      {"include x\n", "Expecting quoted string", 1, 9},
      {"def 'q-x' = foo\n", "Invalid key name", 1, 9},
      {"def a_x foo\n", "Expecting '='", 1, 11},
      {"def fkeytext = '" + repeat('y', 161) + "'\n", "FUNCTIONKEYTEXT exceeds 160 characters", 1, 179},
      {"leave\n", "LEAVE may only be executed inside a loop", 1, 5},
      {"defc x\n  for i = 1 to 2\n  endif\n", "Expecting ENDFOR", 3, 7},
      {"defc x\n  for i = 1 by 2\n", "Expecting TO", 2, 14},
      {"const c = 1\nconst c = 2\n", "Identifier already defined as same or different type", 2, 12},
      {"defproc 'a'\n", "Expecting procedure name", 1, 11},
      {"defkeys 'a'\n", "Expecting an identifier", 1, 11},
      {"defc x\n  a = .nosuch\n", "Invalid field name", 2, 13},
      {"defc x\n  get_line 'x'\n", "Expression not assignment compatible", 2, 15},
      {"defc x\n  message\n", "Expecting ','", 2, 10},
      {"defc x\n  a = 'abc\n", "String not terminated", 2, 10},
      {"defproc p(a1,a2,a3,a4,a5,a6,a7,a8,a9,a10,a11,a12,a13,a14,a15,a16,a17)\n", "Too many arguments", 1, 68},
      {"defc x\n  a = 1.x\n", "Invalid numeric expresion", 2, 8},
      {"defc x\n  a = b\n", "Variable not initialized", 2, 8},
      {"const c = 1e999999999 * 10\n", "Numeric overflow or underflow", 1, 27},
      {"const c = 'a' + 1\n", "Invalid number argument", 1, 18},
      {"const c = 1 / 0\n", "Divide by zero", 1, 16},
      {"defc 'ab'\n", "Expecting string of length one", 1, 9},
      {"defproc substr\n", "Cannot redefine built-in function", 1, 14},
      {"defc x\n  a = " + repeat('(', 40) + "b" + repeat(')', 40) + "\n", "Recursion too deep", 2, 47},
      {"defc x\n  a = " + [] { std::string s; for (int i = 0; i < 40; i++) s += "1+("; return s; }() + "b\n",
       "Expression too complex", 2, 126},
      {"#foo\n", "Invalid preprocessor keyword", 1, 4},
      {"#endif\n", "Must use #if preprocessor keyword before #else/#elseif/#endif", 1, 6},
      {"#if 0\n#else\n#else\n#endif\n", "Must use #if preprocessor keyword before #else/#elseif/#endif", 3, 5},
      {[] { std::string s; for (int i = 0; i < 51; i++) s += "#if 1\n"; return s; }(),
       "Preprocessing nested too deep", 51, 6},
      {"defc x\n  pokemem 1, 2, 3:zz\n", "Invalid type conversion", 2, 21},
      // the prologue counts locals in one byte: 255 is the limit
      {"defc x\n" + [] { std::string s; for (int i = 1; i <= 256; i++) s += "  v" + std::to_string(i) + " = 1\n"; return s; }(),
       "More than 255 local variables", 257, 6},
      // statement blocks nest at most 500 deep
      {"defc x\n" + [] { std::string s; for (int i = 0; i < 501; i++) s += "if 1 then\n"; return s; }(),
       "Scope blocks nested too deep", 502, 10},
      {"defproc a\n  x = 1\ndefc a\n", "Identifier already defined as same or different type", 3, 6},
      {"defc a\ndefproc a\n", "Identifier already defined as same or different type", 2, 9},
      {"global a = 1\nglobal a = 2\n", "Identifier already defined as same or different type", 2, 13},
      {"global a\nuniversal a\n", "Identifier already defined as same or different type", 2, 11},
      {"defmacro m = 'x'\ndefmacro m = 'y'\n", "Identifier already defined as same or different type", 2, 10},
      {"defmacro m = (x)\n", "Expecting quoted string", 1, 15},
      {"defc x\n  a = name2key('nokey')\n", "Invalid key name", 2, 22},
      {"defc x\n  a = call_index()\n", "Invalid number of parameters", 2, 18},
      // Key names are constants (a_b is the key a-b, not an identifier):
      // assigning to one would compile to a comparison run as a command.
      {"defc x\n  a_b = 'ab'\n", "A key name cannot be assigned to", 2, 5},
      {"defc x\n  c_x = 1\n", "A key name cannot be assigned to", 2, 5},
      {"defc x\n  s_tab='x'\n", "A key name cannot be assigned to", 2, 7},
      {"defc x\n  f1 = 1\n", "A key name cannot be assigned to", 2, 4},
      {"defc x\n  if 1 then\n    a_x = 2\n  endif\n", "A key name cannot be assigned to", 3, 7},
      // variable indexes end at 8000: 8001 is the first local's
      {[] { std::string s; for (int i = 3; i <= 8001; i++) s += "universal v" + std::to_string(i) + "\n"; return s; }(),
       "Out of symbol table space", 7999, 15},
      {"defc x\n" + [] { std::string s; for (int i = 4; i <= 8001; i++) s += "  call p" + std::to_string(i) + "()\n"; return s; }(),
       "Out of symbol table space", 7999, 13},
  };
  for (const Case& c : cases) {
    TempDir d;
    Result r = translate(d, c.src);
    EXPECT_EQ(r.status, 1) << c.msg;
    EXPECT_EQ(r.out, with_source(c.msg, c.src, c.line, c.col)) << c.src;
    EXPECT_FALSE(d.exists("t.ex")) << c.msg;
  }
}

// The payload (code, strings and variables) fills up in the middle of the
// source: the statement that fills it is shown, not the end of the file.
TEST(Errors, ModuleTooLargeShowsTheStatementThatFillsIt) {
  std::string src = "defc x\n";
  for (int i = 0; i < 1300; i++) src += "  a = '" + repeat('s', 40) + std::to_string(10000 + i) + "'\n";
  TempDir d;
  Result r = translate(d, src);
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.out.rfind("code size too large\r\n\r\n", 0), 0u) << r.out;
  size_t at = r.out.find("line= ");
  ASSERT_NE(at, std::string::npos);
  unsigned line = static_cast<unsigned>(std::stoul(r.out.substr(at + 6)));
  EXPECT_GT(line, 2u);
  EXPECT_LT(line, 1300u);
  EXPECT_EQ(r.out, with_source("code size too large", src, line, 3)) << r.out;
  // Without that statement (and the one before, whose end leaves too
  // little room for the procedure's ending) the module fits.
  std::string fits;
  std::istringstream in(src);
  std::string l;
  for (unsigned i = 1; i < line - 1 && std::getline(in, l); i++) fits += l + "\n";
  EXPECT_EQ(translate(d, fits).status, 0);
}

TEST(Errors, PositionOnlyAndTextOnlyReports) {
  struct Case {
    std::string src;
    std::string out;
  } cases[] = {
      {"defc x\n  /* a /* b */\n  c\n", "Comment not terminated\r\n\r\nfilename=t.e\r\nline= 2\r\ncol= 3\r\n"},
      {"#if 1\ndefc x\n", "#if not terminated with #endif\r\n\r\nfilename=t.e\r\nline= 3\r\ncol= 0\r\n"},
      {"#error 'stop ' || __version__\n", "stop 2300\r\n\r\nfilename=t.e\r\nline= 1\r\ncol= 30\r\n"},
      {"defc x\n  include 'none.e'\n",
       "Unable to open include file: none.e\r\n\r\nfilename=t.e\r\nline= 2\r\ncol= 19\r\n"},
  };
  for (const Case& c : cases) {
    TempDir d;
    Result r = translate(d, c.src);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out) << c.src;
  }
}

TEST(Driver, CommandLine) {
  TempDir d;
  d.write("a.e", "defc a\n");
  d.write("a.mac", "defc a\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;
    const char* creates;
  } cases[] = {
      {{"-q"}, {}, 1, "No source file specified\r\n", nullptr},
      {{"-q", "a", "b", "c"}, {}, 1, "Extraneous parameters\r\n", nullptr},
      {{"-z", "a"}, {}, 1, "Invalid option\r\n", nullptr},
      {{"-f", "28", "a"}, {}, 1, "Invalid option\r\n", nullptr},
      {{"a", "-f"}, {}, 1, "Invalid option\r\n", nullptr},
      // -d needs a name
      {{"-q", "-d", "a"}, {}, 1, "Invalid option\r\n", nullptr},
      {{"-q", "-d=1", "a"}, {}, 1, "Invalid option\r\n", nullptr},
      {{"-q", "a", "-e"}, {}, 1, "Unable to open error file\r\n", nullptr},
      {{"-q", "-e", "nodir/err.txt", "a", "b.txt"}, {}, 1, "Unable to open error file\r\n", nullptr},
      {{"-q", "a", "b.txt"}, {}, 1, "Expecting ex extension for output filename\r\n", nullptr},
      {{"-q", "missing"}, {}, 1, "Unable to open input file: missing.e\r\n", nullptr},
      {{"-q", "a", "nodir/a"}, {}, 1, "Unable to create output file: nodir/a.ex\r\n", nullptr},
      {{"-q", "."}, {}, 1, "Unable to read input file: .\r\n", nullptr},
      {{"a"}, {}, 0, kBanner, "a.ex"},
      {{"-q", "a.mac"}, {}, 0, "", "a.ex"},
      {{"-q", "a", "b"}, {}, 0, "", "b.ex"},
      {{"-Q", "a", "c.EX"}, {}, 0, "", "c.EX"},
      {{"-q", "a"}, {"TORVEEXT=.mac"}, 0, "", "a.macx"},
  };
  for (const Case& c : cases) {
    Result r = run("trvc", c.args, d.path(), c.env);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    if (c.creates) {
      EXPECT_TRUE(d.exists(c.creates)) << c.creates;
      std::remove(d.file(c.creates).c_str());
    }
  }
  // No arguments: banner and the ten usage lines.
  Result r = run("trvc", {}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, sizeof kBanner - 1), kBanner);
  EXPECT_NE(r.out.find("\r\n   TRVC [-e errfile] [-f offset] inputfile[.e] [outputfile[.ex]]\r\n\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("      -w             Wait for a key if an error occurs\r\n"), std::string::npos);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 12);
  // TORVEEXT also names the default source extension.
  d.write("s.s", "defc s\n");
  r = run("trvc", {"-q", "s"}, d.path(), {"TORVEEXT=.s"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(d.exists("s.sx"));
}

TEST(Driver, ErrorFileDefinesAndExistingOutput) {
  TempDir d;
  // -e takes every message, including the option-free ones.
  Result r = run("trvc", {"-e", "err.txt", "-w"}, d.path(), {}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(d.read("err.txt"), "No source file specified\r\n");
  // A failed translation leaves an existing module untouched.
  d.write("t.ex", "old");
  r = translate(d, "defc x\n  a = b\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(d.read("t.ex"), "old");
  // A write that fails (a device that is always full) is reported with the
  // output name.
  if (std::filesystem::exists("/dev/full")) {
    std::filesystem::create_symlink("/dev/full", d.file("full.ex"));
    d.write("full.e", "defc x\n");
    r = run("trvc", {"-q", "full"}, d.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to write output file: full.ex\r\n");
  }
  // -d defines constants: names lower-cased, "_" as "-"; without "=" the value is empty.
  r = translate(d, "#if debug_mode = 1 and x == ''\ndefc ok\n#else\n#error 'not defined'\n#endif\n",
                {"-q", "-dDEBUG_MODE=1", "-dX", "t.e"});
  EXPECT_EQ(r.status, 0) << r.out;
  r = translate(d, "const debug_mode = 2\n", {"-q", "-dDEBUG_MODE=1", "t.e"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, 52), "Identifier already defined as same or different type");
  // #say writes to the error output and goes on.
  r = translate(d, "#say 'hello' 1+1\n#say \\n'x'\ndefc x\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello 2\r\n\r\nx\r\n");
  // extproc on the first line skips that line.
  r = translate(d, "extproc whatever ( } ?\ndefc x\n");
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(Driver, RuntimeErrorSearch) {
  TempDir d;
  std::string src = "defc x\n  a = 1\n  b = a + 2\n  message b\n";
  // 29: the first byte after the header, the prologue of x.
  Result r = translate(d, src, {"-q", "-f", "29", "t.e"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, 30), "Runtime error position found\r\n");
  EXPECT_NE(r.out.find("line= 1\r\n"), std::string::npos) << r.out;
  // The code of line 3 spans offsets 38..47 (push a, push "2", +, assign b).
  r = translate(d, src, {"-q", "-f", "40", "t.e"});
  EXPECT_EQ(r.out, with_source("Runtime error position found", src, 3, 12));
  EXPECT_FALSE(d.exists("t.ex"));
  // An offset beyond the code: the module is written.
  r = translate(d, src, {"-q", "-f", "9999", "t.e"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(d.exists("t.ex"));
}

TEST(Lexer, IncludesAndSearchPath) {
  TempDir d;
  std::filesystem::create_directories(d.file("inc"));
  std::filesystem::create_directories(d.file("lib"));
  d.write("lib/common.e", "const from_lib = 'lib'\n");
  d.write("inc/a.e", "include 'b.e'\n");  // found next to a.e
  d.write("inc/b.e", "const from_b = 'b'\n");
  Result r = translate(d,
                    "include 'inc/a.e'\ninclude 'common.e'\n"
                    "#if from_b <> 'b' or from_lib <> 'lib'\n#error 'wrong'\n#endif\ndefc x\n",
                    {"-q", "t.e"}, {"TORVEINCLUDE= /nonexistent;" + d.file("lib")});
  EXPECT_EQ(r.status, 0) << r.out;
  // TORVEPATH is searched after TORVEINCLUDE; an absolute name is used as written.
  r = translate(d, "include 'common.e'\ninclude '" + d.file("inc/b.e") + "'\ndefc x\n", {"-q", "t.e"},
                {"TORVEINCLUDE=/nonexistent", "TORVEPATH=" + d.file("lib") + "/"});
  EXPECT_EQ(r.status, 0) << r.out;
  r = translate(d, "include 'common.e'\n", {"-q", "t.e"});
  EXPECT_EQ(r.out.substr(0, 39), "Unable to open include file: common.e\r\n");
  // Five nested include files are allowed, a sixth is not.
  for (int i = 1; i <= 6; i++)
    d.write("n" + std::to_string(i) + ".e", i < 6 ? "include 'n" + std::to_string(i + 1) + ".e'\n" : "");
  r = translate(d, "include 'n2.e'\n");
  EXPECT_EQ(r.status, 0) << r.out;
  r = translate(d, "include 'n1.e'\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, 26), "INCLUDES nested too deep\r\n");
  EXPECT_NE(r.out.find("filename=n5.e\r\n"), std::string::npos) << r.out;
  // An #if left open in an include file is reported there, even if the
  // includer closes it.
  d.write("open.e", "#if 1\n");
  r = translate(d, "include 'open.e'\n#endif\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, 32), "#if not terminated with #endif\r\n");
  EXPECT_NE(r.out.find("filename=open.e\r\n"), std::string::npos) << r.out;
}

// Devices, FIFOs and files too large to be a source are refused at once:
// nothing is read without end, and a FIFO without a writer does not hang.
TEST(Lexer, IncludeOfADeviceOrFifoIsRefused) {
  TempDir d;
  ASSERT_EQ(mkfifo(d.file("pipe.e").c_str(), 0644), 0);
  for (const std::string& name : std::vector<std::string>{"/dev/zero", "/dev/null", d.file("pipe.e")}) {
    Result r = translate(d, "include '" + name + "'\ndefc x\n", {"-q", "t.e"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out.substr(0, 27), "Unable to read input file: ") << name << r.out;
  }
  // A source past the limit (16 MB): a sparse file costs no disk.
  int fd = ::open(d.file("huge.e").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (16 << 20) + 1), 0);
  ::close(fd);
  Result r = translate(d, "include 'huge.e'\ndefc x\n", {"-q", "t.e"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.substr(0, 27), "Unable to read input file: ") << r.out;
}

TEST(Lexer, TokensCommentsAndConditionals) {
  struct Case {
    std::string src;
    bool ok;
  } cases[] = {
      {"defc x\n  my_b = 1\n  c = MY_B\n", true},  // my_b is the one identifier my-b
      {"defc x\n  a_b = 1\n  c = a_b\n", false},  // a_b is the key a-b, a constant
      {"defc x\n  a = 1\n  c = A-B\n", false},    // A-B is a minus b: b not initialized
      {"; comment line\ndefc x\n ;\n  a = 1\n", true},
      {"defc x\n  /* one /* two */ three */ a = 1\n", true},
      {"defc x\n  a = 'it''s'\n", true},
      {"defc x\n  a" + repeat('b', 254) + " = 1\n", true},
      {"#if 0\n  anything ( at all\n#else\ndefc x\n#endif\n", true},
      {"#if ''\ndefc x\n#else\n#error 'empty is true'\n#endif\n", true},
      {"#if 0\n  a = 'open\n#endif\n", false},        // skipped text is still tokenised
      {"#if 0\n#elseif 1\ndefc x\n#elseif 1\n#error 'taken twice'\n#endif\n", true},
      {"#if 1\n#if 0\n#else\n#endif\n#endif\ndefc x\n", true},
      {"defc x\n  a = 1.\n", false},
      {"defc x\n  a = 1e\n", false},
      {"defc x\n  a = 1.5e-3 .5\n", true},
      {"defc x\n  a = 0x\n", false},
      {"defc x\n  a = 'a'\\q\n", false},
      {"defc x\n  a = \\65\\x42'C'\n", true},
      {"defc x\n  a = 'x' @\n", false},
  };
  for (const Case& c : cases) {
    TempDir d;
    Result r = translate(d, c.src);
    EXPECT_EQ(r.status, c.ok ? 0 : 1) << c.src << r.out;
  }
}

}  // namespace
