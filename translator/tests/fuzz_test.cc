// trvc never crashes or hangs on damaged sources: a mutation loop over
// small programs, run in-process (and in the sanitizer build).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "translator/trv.h"

namespace {

// Adjacent literals join into one program and a comma ends it, so there are two entries. The test
// picks one by i % 2, which must stay in step with that number.
const char* const seeds[] = {
    "const k = 1 + 2\n"
    "universal u = 'x'\n"
    "defproc add(a, var b)\n"
    "   b = a + k\n"
    "   return a * 2\n"
    "defc hello, hi ('help')\n"
    "   x = 'a' 'b' \\n'c'\n"
    "   if x = 'a b' and not (x == 'q' or 0x1F) then\n"
    "      message 'yes'\n"
    "   elseif x then\n"
    "      say 'no'\n"
    "   else\n"
    "      z = add(3, x)\n"
    "   endif\n"
    "   for i = 1 to 10 by 2\n"
    "      if i > 5 then leave endif\n"
    "      do j = 1 to 2; iterate; end\n"
    "   endfor\n"
    "   parse value 'a b c' with w1 w2 . 3 w3 'x', 'c' w4 +2 w5 -1 (x)\n"
    "   rc = search('x', 'e', 1, w6)\n"
    "   .line = .col + 1\n"
    "   do while x <> ''; x = substr(x, 2); end\n"
    "   loop; leave; endloop\n"
    "   return call_index(1, 2, nls('x'))\n",
    "/* header /* nested */ */\n"
    "#if defined(__pcdos__) and __version__ >= 2300\n"
    "def c_x c_s = save, 'a'-'z' = self_insert\n"
    "#elseif 1\n"
    "#say 'x'\n"
    "#else\n"
    "#endif\n"
    "defkeys my_keys\n"
    "def fkeytext = 'F1 help'\n"
    "def enter, s_left, a_f1 = cmd\n"
    "defmacro m = 'ab' enter, ('c-a')\n"
    "defmain\n"
    "  local a, b\n"
    "  a = arg(1); b = a || name2key('c-x')\n"
    "  get_line c; insert_line c\n"
    "  x = oscall(1, 2:i2, y:s10):u2\n"
    "  quiet_shell 'dir'\n"
    "  return b\n"
    "definit\n"
    "  return\n",
};

// Makes one to four edits on a copy. Each position is drawn from the current length, and the loop
// stops once the text is empty, since a modulo by zero would follow.
std::string mutate(const std::string& s, std::mt19937& rng) {
  std::string m = s;
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !m.empty(); e++) {
    size_t at = rng() % m.size();
    switch (rng() % 6) {
      case 0: m[at] = static_cast<char>(rng() & 0xFF); break;
      // The modulus 17 is the number of characters in the literal, so its closing NUL is not
      // drawn.
      case 1: m.insert(at, 1, "()'\"\\/*#;,=\n_-+x9"[rng() % 17]); break;
      // An erase that runs past the end is cut off there by std::string.
      case 2: m.erase(at, 1 + rng() % 8); break;
      case 3: m.resize(at); break;
      case 4: m.insert(at, m.substr(rng() % m.size(), 1 + rng() % 40)); break;
      // A run of up to 300 equal characters can pass the 255 limit on identifiers and strings, or
      // nest parentheses deeply.
      case 5: m.insert(at, std::string(1 + rng() % 300, "(a'"[rng() % 3])); break;
    }
  }
  return m;
}

TEST(Fuzz, DamagedSourcesGiveOneReport) {
  // trv_run works in this process, so variables inherited from the caller's shell would reach it.
  unsetenv("TORVEINCLUDE");
  unsetenv("TORVEPATH");
  unsetenv("TORVEEXT");
  // A directory of its own, so that builds running side by side do not share
  // the source file.
  std::string pattern = (std::filesystem::temp_directory_path() / "trvc-fuzz.XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern holds the real name afterwards.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  std::string dir = pattern;
  std::mt19937 rng(12345);
  std::string src = dir + "/f.e";
  int failures = 0;
  for (int i = 0; i < 3000; i++) {
    std::string text = mutate(seeds[i % 2], rng);
    {
      // The inner block closes the stream, which flushes the text before trv_run opens the file.
      std::ofstream f(src, std::ios::binary);
      f << text;
    }
    std::string out;
    bool key;
    int status = trv_run({"-q", src}, &out, &key);
    ASSERT_TRUE(status == 0 || status == 1);
    if (status == 1) {
      failures++;
      // This check must come first: on an empty report, size() - 2 would wrap round and substr
      // would throw.
      ASSERT_FALSE(out.empty()) << text;
      ASSERT_EQ(out.substr(out.size() - 2), "\r\n") << text;
    }
  }
  EXPECT_GT(failures, 100);
  // Reached only if no ASSERT returned early, so a failing source stays on disk.
  std::filesystem::remove_all(dir);
}

}  // namespace
