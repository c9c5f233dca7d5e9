// Module files written by trvc, byte for byte where the layout is fixed, and
// the variable table, pools and key tables of small programs.
#include <gtest/gtest.h>

#include <algorithm>

#include "translator/tests/harness.h"

using namespace trvtest;

namespace {

std::string compile_bytes(const std::string& source, const std::vector<std::string>& extra = {}) {
  TempDir d;
  d.write("t.e", source);
  std::vector<std::string> args = {"-q", "t.e"};
  args.insert(args.end(), extra.begin(), extra.end());
  Result r = run("trvc", args, d.path());
  EXPECT_EQ(r.status, 0) << r.out;
  return d.read("t.ex");
}

const std::string kEmptyNames = bytes({0xFC, 0x08, 1, 10, 6, 0, 0, 2, 'r', 'c', 1, '.'});

std::string empty_module(int type) {
  return bytes({0xFC, 0x08, 1, type, 60, 0,
                // header: length, variable table, highest index, 10 zero bytes
                60, 0, 36, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                // entry points, code size, 2 zero bytes
                0, 0, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0,
                // string pool "", "0", "1" and 3 bytes of padding
                0, 1, '0', 1, '1', 0, 0, 0,
                // variables 0 (unused), rc, "."
                0, 0, 4, 0, 0, 0, 0, 0, 1, 0, 4, 0, 0, 0, 1, 0, 4, 0, 4, 0, 0, 0, 2, 0});
}

std::string key_table(uint16_t name_off, const std::vector<std::pair<unsigned, uint16_t>>& slots) {
  std::string s = bytes({0xFC, 0x08, 1, 11, 2, 0, name_off & 0xFF, name_off >> 8});
  s += bytes({0xFC, 0x08, 1, 8, 0x24, 0x04});
  std::string body(1060, '\0');
  for (auto [slot, off] : slots) {
    body[slot * 2] = static_cast<char>(off & 0xFF);
    body[slot * 2 + 1] = static_cast<char>(off >> 8);
  }
  body[898] = static_cast<char>(255);
  return s + body;
}

bool contains(const std::vector<uint8_t>& code, std::initializer_list<int> seq) {
  std::vector<uint8_t> s(seq.begin(), seq.end());
  return std::search(code.begin(), code.end(), s.begin(), s.end()) != code.end();
}

TEST(ModuleBytes, FixedLayouts) {
  // A source without definitions: the 6-byte names pool and the 60-byte
  // module record.
  EXPECT_EQ(compile_bytes(""), kEmptyNames + empty_module(7));
  EXPECT_EQ(compile_bytes("; only a comment\n\n"), kEmptyNames + empty_module(7));
  // no-code-swapping changes the module record type and nothing else.
  EXPECT_EQ(compile_bytes("no_code_swapping\n"), kEmptyNames + empty_module(12));

  // Code that ends at 47 bytes is padded with one zero byte.
  std::string names = bytes({0xFC, 0x08, 1, 10, 8, 0, 0, 2, 'r', 'c', 1, '.', 1, 'a'});
  std::string module = bytes({0xFC, 0x08, 1, 7, 80, 0,
                              80, 0, 48, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0,
                              0, 0, 0, 0,          // prologue
                              7, 5, 0, 42,         // 'x' executed as a command
                              7, 0, 0, 2,          // implicit return of ""
                              0, 1, '0', 1, '1', 1, 'x',
                              0,                   // padding
                              0, 0, 4, 0, 0, 0, 0, 0, 1, 0, 4, 0, 0, 0, 1, 0,
                              4, 0, 4, 0, 0, 0, 2, 0,
                              6, 0, 16, 0, 0xFF, 0xFF, 28, 0});
  EXPECT_EQ(compile_bytes("defc a\n  'x'\n"), names + module);
}

TEST(ModuleBytes, KeyTables) {
  // A table without bindings is still written: 449 zero slots, no text.
  std::string names = bytes({0xFC, 0x08, 1, 10, 13, 0, 0, 2, 'r', 'c', 1, '.', 6, 'm', 'y', 'k', 'e', 'y', 's'});
  EXPECT_EQ(compile_bytes("defkeys mykeys\n"), names + empty_module(7) + key_table(6, {}));

  // A prefix key leads to the sub-table default-keys.c-x; tables are written
  // newest first.
  std::string pool = bytes({0, 2, 'r', 'c', 1, '.', 12}) + "default-keys" + bytes({16}) +
                     "default-keys.c-x" + bytes({4}) + "save";
  std::string expected = bytes({0xFC, 0x08, 1, 10, static_cast<int>(pool.size()), 0}) + pool +
                         empty_module(7) + key_table(19, {{19, 36}}) + key_table(6, {{24, 19}});
  EXPECT_EQ(compile_bytes("def c_x c_s = save\n"), expected);

  ModuleFile m = compile(
      "defkeys edit_keys\n"
      "def 'a'-'z' = self_insert\n"
      "def 'z'-'a' = nothing\n"
      "def enter, 'A_X', s_left, f1 = cmd\n"
      "def fkeytext = 'F1 help'\n"
      "def c_x c_f = find\n"
      "def c_s = save\n");
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.keytables.size(), 2u);
  const auto& [sub_name, sub] = m.keytables[0];
  const auto& [main_name, body] = m.keytables[1];
  EXPECT_EQ(m.name_at(main_name), "edit-keys");
  EXPECT_EQ(m.name_at(sub_name), "edit-keys.c-x");
  auto slot = [&](const std::vector<uint8_t>& b, unsigned s) { return m.name_at(b[2 * s] | (b[2 * s + 1] << 8)); };
  int bound = 0;
  for (unsigned s = 0; s < 449; s++) bound += (body[2 * s] | body[2 * s + 1]) != 0;
  EXPECT_EQ(bound, 26 + 4 + 2);  // a-z, the four keys, the c-x prefix, c-s
  EXPECT_EQ(slot(body, 'a'), "self-insert");
  EXPECT_EQ(slot(body, 'z'), "self-insert");
  EXPECT_EQ(slot(body, 388 - 127), "cmd");             // enter
  EXPECT_EQ(slot(body, 348 - 127), "cmd");             // A+X as written: Alt-X upper case
  EXPECT_EQ(slot(body, 454 - 127), "cmd");             // s-left, a raw key value
  EXPECT_EQ(slot(body, 468 - 127), "cmd");             // f1
  EXPECT_EQ(slot(body, 24), "edit-keys.c-x");
  EXPECT_EQ(slot(sub, 6), "find");
  EXPECT_EQ(slot(body, 19), "save");  // the sub-table is for the rest of that def only
  EXPECT_EQ(body[898], 7);
  EXPECT_EQ(std::string(body.begin() + 899, body.begin() + 906), "F1 help");
  EXPECT_EQ(sub[898], 255);
}

TEST(ModuleBytes, VariableTableAndPools) {
  ModuleFile m = compile(
      "universal u = 'init'\n"
      "global g\n"
      "buffer b = 5\n"
      "defproc caller\n"
      "  call later(1)\n"
      "  call missing()\n"
      "defproc later(a)\n"
      "  return a\n"
      "defproc global private\n"
      "  return 1\n"
      "defc first, second\n"
      "defc tagged ('help text')\n"
      "defmacro mac = 'ab' enter ('c-a'), s_left ('pad-star')\n");
  ASSERT_TRUE(m.ok);
  auto entry = [&](unsigned i, unsigned w) { return m.word(m.word(2) + i * 8 + w * 2); };
  ASSERT_EQ(m.word(4), 13u);
  // u, g, b
  EXPECT_EQ(m.name_at(entry(3, 0)), "u");
  EXPECT_EQ(entry(3, 1), 4u | 0x400);
  EXPECT_EQ(m.name_at(entry(3, 2)), "init");
  EXPECT_EQ(entry(4, 1), 32u);
  EXPECT_EQ(entry(5, 1), 512u | 0x400);
  EXPECT_EQ(m.name_at(entry(5, 2)), "5");
  // caller, later (referenced first, then defined: the same entry), missing
  EXPECT_EQ(m.name_at(entry(7, 0)), "later");
  EXPECT_EQ(entry(7, 1), 1u);
  EXPECT_NE(entry(7, 3), 0u);
  EXPECT_EQ(m.name_at(entry(8, 0)), "missing");
  EXPECT_EQ(entry(8, 1), 2u);
  EXPECT_EQ(entry(8, 3), 0u);
  // a module-private procedure is named in the string pool
  EXPECT_EQ(entry(9, 1), 64u);
  std::vector<std::string> strings = m.strings();
  EXPECT_NE(std::find(strings.begin(), strings.end(), "private"), strings.end());
  EXPECT_NE(std::find(strings.begin(), strings.end(), "g"), strings.end());
  // the names of one defc are chained; an attached string replaces the link
  EXPECT_EQ(entry(10, 1), 16u);
  EXPECT_EQ(entry(10, 2), 0xFFFFu);
  EXPECT_EQ(entry(11, 2), 10u);
  EXPECT_EQ(entry(10, 3), entry(11, 3));
  EXPECT_EQ(entry(12, 1), 16u | 0x400);
  unsigned at = m.word(24) + entry(12, 2);
  EXPECT_EQ(std::string(m.module.begin() + at + 1, m.module.begin() + at + 1 + m.module[at]), "help text");
  // the keyboard macro's text follows its name in the names pool; raw keys
  // (s-left, pad-star) are held as their codes 454 and 392, so that replay
  // gives the key and not the two bytes of its raw word
  EXPECT_EQ(entry(13, 1), 256u | 0x400);
  unsigned name = entry(13, 0);
  EXPECT_EQ(m.name_at(name), "mac");
  EXPECT_EQ(m.name_at(name + 4), bytes({'a', 'b', 0, 133, 1, 0, 199, 0, 137}));
  // the variable table starts at a multiple of 4
  EXPECT_EQ(m.word(2) % 4, 0u);
}

TEST(ModuleCode, CodeShapes) {
  struct Case {
    const char* body;
    std::initializer_list<int> seq;
    bool present;
  } cases[] = {
      // a = x y: push x, push " ", ||, push y, ||, assign a
      {"  x = 1; y = 2; a = x y", {6, 0x41, 0x1F, 7, 7, 0, 11, 6, 0x42, 0x1F, 11, 41, 0x43, 0x1F}, true},
      // a = x||y concatenates without the blank
      {"  x = 1; y = 2; a = x||y", {6, 0x41, 0x1F, 6, 0x42, 0x1F, 11, 41}, true},
      // 1 - f(): the right operand is on the stack first, so the reversed opcode
      {"  a = 1 - f()", {4, 0, 3, 0, 7, 3, 0, 15}, true},
      // rc = search('x') leaves out "push rc" and the assignment
      {"  rc = search('x')", {207, 1, 7}, true},
      {"  rc = search('x')", {6, 1, 0}, false},
      {"  a = search('x')", {207, 1, 6, 1, 0, 41}, true},
      // 'edit foo' alone is executed; foo(1) alone is called and discarded
      {"  'edit foo'", {7, 5, 0, 42}, true},
      {"  foo(1)", {7, 3, 0, 4, 1, 4, 0, 56}, true},
      // return inside two for loops ends both loops first
      {"  for i = 1 to 2\n  for j = 1 to 2\n  return 5\n  endfor\n  endfor", {59, 59, 7}, true},
      // a condition uses the jumps themselves, a value is materialised
      {"  a = 1; b = 2\n  if a and b then\n  'x'\n  endif", {7, 3, 0, 8}, false},
      {"  a = 1; b = 2\n  c = a and b", {7, 3, 0, 8}, true},
      // properties
      {"  .line = 5", {84, 25}, true},
      {"  a = .col", {85, 27, 41}, true},
      // built-ins of 256 and more are escaped; a count byte when min != max
      {"  echo 'x'", {255, 0}, true},
      {"  a = substr('abc', 2)", {69, 2, 41}, true},
      {"  get_line a", {147, 0x41, 0x1F}, true},
  };
  for (const Case& c : cases) {
    std::string src = std::string("defc f\n") + c.body + "\n";
    ModuleFile m = compile(src);
    ASSERT_TRUE(m.ok) << c.body;
    EXPECT_EQ(contains(m.code(), c.seq), c.present) << c.body;
  }
}

TEST(ModuleCode, ConstantFolding) {
  struct Case {
    const char* expr;
    const char* value;
  } cases[] = {
      {"'a' 'b'", "a b"}, {"'a''b'", "a'b"}, {"'a'||'b'", "ab"}, {"1 + 2", "3"},
      {"7 // 2", "1"}, {"7 % 2", "3"}, {"7 / 2", "3.5"}, {"2 ** 10", "1024"},
      {"-5 + 1", "-4"}, {"1.50 + 1", "2.50"}, {"3 > 2", "1"}, {"' a ' = 'a'", "1"},
      {"' a ' == 'a'", "0"}, {"'b' >> 'a'", "1"}, {"6 & 3", "2"}, {"6 | 3", "7"},
      {"~0", "-1"}, {"not 0", "1"}, {"0x10", "16"}, {"0xFFFFFFFF", "-1"}, {"enter", "\x01"},
      {"name2key('c-a-a')", ""}, {"defined(k)", "1"}, {"defined(nope)", "0"}, {"nls('x')", "x"},
      {"__version__", "2300"}, {"'it''s'", "it's"}, {"'a'\\n'b'", "a\nb"}, {"\\27", "\x1b"},
      {"'ab'\\t\"cd\"", "ab\tcd"}, {"'x'\\x41", "xA"},
  };
  for (const Case& c : cases) {
    ModuleFile m = compile(std::string("const k = 1\ndefc f\n  a = ") + c.expr + "\n");
    ASSERT_TRUE(m.ok) << c.expr;
    std::vector<std::string> s = m.strings();
    std::string want = c.value;
    if (std::string(c.expr) == "enter") want = std::string("\0\x85", 2);
    if (std::string(c.expr) == "name2key('c-a-a')") want = std::string("\0\x06", 2);
    EXPECT_NE(std::find(s.begin(), s.end(), want), s.end()) << c.expr;
    EXPECT_EQ(m.code().size(), 4u + 6u + 4u) << c.expr;  // prologue, push + assign, return
  }
}

}  // namespace

namespace {

TEST(Dump, ListsRecordsAndRejectsDamagedFiles) {
  TempDir d;
  d.write("t.e",
          "defc f\n  a = 1 + x()\n  parse value a with b . 3 c\n  for i = 1 to 2\n  endfor\n"
          "  pokemem 1, 2, a:u1\n  c = oscall(1, a:i1, b:s12):u2\n"
          "def c_x c_s = save\n");
  ASSERT_EQ(run("trvc", {"-q", "t.e"}, d.path()).status, 0);
  Result r = run("trvdump", {"t.ex"}, d.path());
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* line : {"record 10 length ", "  name @1 \"rc\"", "record 7 length ",
                           "    28: prologue locals 4 params 0 mask 0x0000",
                           "    32: 4 call-proc 0 4 0  (args 0, entry 4)",
                           "    36: 7 push-str 3 0  \"1\"", "    39: 13 add",
                           "49 parse-targets 2 ", "57 for-start", "  string @3 \"1\"",
                           // the type-string operands of pokemem and oscall, and the
                           // instruction after each
                           ": 276 pokemem 3 ", ": 275 oscall 3 ", "\"s\\x0C\\x002u2\"",
                           ": 41 assign 67 31  (8003)",
                           "  key table \"default-keys.c-x\"", "  slot 19 -> \"save\"",
                           "  no function-key text"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // The zero bytes that align the variable table are padding, not empty
  // strings: the pool has one empty string, at offset 0.
  size_t empties = 0;
  for (size_t at = r.out.find("  string @"); at != std::string::npos; at = r.out.find("  string @", at + 1))
    empties += r.out.compare(r.out.find(' ', at + 10), 4, " \"\"\n") == 0;
  EXPECT_EQ(empties, 1u) << r.out;
  EXPECT_NE(r.out.find("  padding @"), std::string::npos) << r.out;
  // Every cut of the file, and damaged bytes, give a listing or a message,
  // never a crash.
  std::string good = d.read("t.ex");
  for (size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 40) {
    d.write("cut.ex", good.substr(0, cut));
    Result c = run("trvdump", {"cut.ex"}, d.path());
    EXPECT_TRUE(c.status == 0 || c.status == 1) << cut;
  }
  for (size_t at = 6; at < good.size(); at += 1 + good.size() / 60) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0xA5);
    d.write("bad.ex", bad);
    Result c = run("trvdump", {"bad.ex"}, d.path());
    EXPECT_TRUE(c.status == 0 || c.status == 1) << at;
  }
}

}  // namespace

namespace {

TEST(Declarations, RepeatsOneCharacterCommandsAndLocals) {
  struct Case {
    const char* src;
    bool ok;
  } cases[] = {
      {"const x = 1\nconst x = 1\n", true},
      {"const x = 1, y = x + 1\nconst y = 2\n", true},
      {"global a = 1\nglobal a\n", true},
      {"universal u\nuniversal u = 2\n", true},
      {"defproc p(a1,a2,a3,a4,a5,a6,a7,a8,a9,a10,a11,a12,a13,a14,a15,var a16)\n  return a16\n", true},
      {"defproc p(a, a)\n", false},
      {"defproc p(var)\n", false},
      {"defc x\n  k = 1\n  k = k + 1\n", true},
      {"defc x\n  c = 5\n  c = c\n  const c = 7\n", true},
      {"const c = 7\ndefc x\n  c = 1\n", false},   // a constant is no assignment target
      {"defproc a\ndefc x\n  a = 1\n", true},        // a variable named like a procedure is a local
      {"defc x\n  y = undefined_proc(1)\n", true},
  };
  for (const Case& c : cases) {
    std::string out;
    ModuleFile m = compile(c.src, &out);
    EXPECT_EQ(m.ok, c.ok) << c.src << out;
  }
  // defc with a one-character string names the command "?" (lower-cased).
  ModuleFile m = compile("defc '?', 'Q'\n");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.name_at(m.word(m.word(2) + 3 * 8)), "?");
  EXPECT_EQ(m.name_at(m.word(m.word(2) + 4 * 8)), "q");
  // An outer-level return is not followed by an implicit one; one inside a
  // block is.
  m = compile("defproc p\n  return 5\n");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.code(), (std::vector<uint8_t>{0, 0, 0, 0, 7, 5, 0, 2}));
  m = compile("defproc p\n  if 1 then\n  return 5\n  endif\n");
  ASSERT_TRUE(m.ok);
  std::vector<uint8_t> code = m.code();
  EXPECT_EQ(std::vector<uint8_t>(code.end() - 4, code.end()), (std::vector<uint8_t>{7, 0, 0, 2}));
  m = compile("definit\n  return\ndefmain\n  return arg(1)\n");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.code(), (std::vector<uint8_t>{0, 0, 0, 0, 3, 0, 1, 0, 0, 7, 3, 0, 70, 1, 1}));
  EXPECT_EQ(m.word(18), 28u);  // definit
  EXPECT_EQ(m.word(16), 33u);  // defmain
  // After "local a" on its own line, a line holding only a name declares
  // that name as a local too (nothing is executed).
  m = compile("defproc p\n  local a\n  cmd\n");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.code(), (std::vector<uint8_t>{2, 0, 0, 0, 7, 0, 0, 2}));
  std::string many = "defproc p\n";
  for (int i = 1; i <= 255; i++) many += "  v" + std::to_string(i) + " = 1\n";
  m = compile(many);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.code()[0], 255);
  m = compile("defproc p\n  local a, b /* comment */\n  c = 1\n");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.code()[0], 3);
}

}  // namespace
