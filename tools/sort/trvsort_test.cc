// trvsort as a program: output against the system sort, the cases of its
// compare rule, messages and exit codes, files larger than the cache.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/run_program.h"

namespace {

using torve_tests::read_file;
using torve_tests::write_file;

struct Result {
  int status;
  std::string out;
};

class Trvsort : public ::testing::Test {
 protected:
  torve_tests::TempDir tmp;
  const std::string dir = tmp.path();
  // Runs a shell command line in the test directory; out is what it wrote
  // to standard output and standard error, in order.
  Result sh(const std::string& cmd) {
    torve_tests::RunResult r =
        torve_tests::run_program("/bin/sh", {"-c", "(" + cmd + ") 2>&1"}, torve_tests::own_env(), "", dir);
    return {r.status, r.out};
  }
  Result sort(const std::string& args, const std::string& env = "") {
    return sh(env + " '" TORVE_BIN_DIR "/trvsort' " + args);
  }
  std::string path(const std::string& n) { return dir + "/" + n; }
};

std::string random_text(unsigned seed, int lines, int maxlen) {
  std::mt19937 rng(seed);
  const std::string alphabet = "abcABC xyzXYZ019!~-_.\x7f\x80\xe9\xff";
  std::string s;
  for (int i = 0; i < lines; i++) {
    int n = static_cast<int>(rng() % (maxlen + 1));
    for (int k = 0; k < n; k++) s += alphabet[rng() % alphabet.size()];
    s += '\n';
  }
  return s;
}

// Output equal to the system sort where the tab rule does not apply, in
// memory and as merged runs: TORVE_CACHE_KB=16 gives pieces of about 40 KB
// and more runs than one merge reads, so runs are merged in passes.
TEST_F(Trvsort, MatchesSystemSort) {
  struct Case { const char* name; std::string text; const char* opts; const char* sys; const char* env; };
  std::string big = random_text(3, 60000, 60);  // about 1.9 MB
  // Long lines from a few patterns that differ late, in both cases.
  std::string dups;
  {
    std::mt19937 rng(8);
    const char* tails[] = {"x", "X", "y", "", "xx"};
    for (int i = 0; i < 4000; i++) {
      std::string l(60, (rng() % 2) ? 'q' : 'Q');
      dups += l + tails[rng() % 5] + "\n";
    }
  }
  // Lines far longer than the memory limit, each one line.
  std::string longs;
  for (int i = 0; i < 6; i++) longs += std::string(300000 + i * 7, static_cast<char>('f' - i)) + "\n";
  longs += random_text(5, 200, 10) + std::string(1000000, 'b') + "\n";
  Case cases[] = {
      {"exact", random_text(1, 3000, 80), "", "-s", ""},
      {"ignore case", random_text(2, 3000, 80), "-i", "-s -f", ""},
      {"duplicates", random_text(4, 5000, 2), "", "-s", ""},
      {"long duplicates", dups, "", "-s", ""},
      {"long duplicates, ignore case", dups, "-i", "-s -f", ""},
      {"dozens of runs", big, "", "-s", "TORVE_CACHE_KB=64"},
      {"dozens of runs, ignore case", big, "-i", "-s -f", "TORVE_CACHE_KB=64"},
      {"merged in passes", big, "", "-s", "TORVE_CACHE_KB=16"},
      {"duplicates across runs", dups + dups + dups, "-i", "-s -f", "TORVE_CACHE_KB=16"},
      {"lines longer than the limit", longs, "", "-s", "TORVE_CACHE_KB=16"},
      // Pieces this large are sorted in parts on threads and merged.
      {"in memory, in parts", random_text(6, 150000, 30), "", "-s", ""},
      {"in memory, in parts, ignore case", random_text(7, 150000, 30), "-i", "-s -f", ""},
  };
  for (auto& c : cases) {
    write_file(path("in"), c.text);
    Result r = sort(std::string(c.opts) + " in out", c.env);
    ASSERT_EQ(r.status, 0) << c.name << r.out;
    EXPECT_EQ(r.out, "") << c.name;
    Result s = sh(std::string("LC_ALL=C sort ") + c.sys + " -o want in");
    ASSERT_EQ(s.status, 0);
    EXPECT_TRUE(read_file(path("out")) == read_file(path("want"))) << c.name;
  }
  // No spill file is left in the directory it was made in.
  Result ls = sh("ls -A | grep -c '^.trv[.]' || true");
  EXPECT_EQ(ls.out, "0\n");
}

// Line ends, the tab rule and the case rule, in memory and through runs.
TEST_F(Trvsort, CompareRule) {
  std::string tab_line = "\tb";
  std::string blanks = std::string(8, ' ') + "a";
  // Past 255 columns the expanded forms still decide.
  std::string wide_tab = "\t" + std::string(300, 'x') + "b";
  std::string wide_blanks = std::string(8, ' ') + std::string(300, 'x') + "a";
  struct Case { const char* name; std::string in; const char* opts; std::string out; } cases[] = {
      {"empty file", "", "", ""},
      {"LF stays LF", "b\na\n", "", "a\nb\n"},
      {"each line keeps its end", "c\r\nb\na\r\n", "", "a\r\nb\nc\r\n"},
      {"no final newline", "b\na", "", "a\nb\n"},
      {"one line without newline", "a", "", "a\n"},
      {"case kept in order with -i", "abc\nAbc\nabc\n", "-i", "abc\nAbc\nabc\n"},
      {"upper case first without -i", "abc\nAbc\n", "", "Abc\nabc\n"},
      {"prefix first", "abcd\nabc\n", "", "abc\nabcd\n"},
      {"tab compares as 8 blanks", tab_line + "\n" + blanks + "\n", "",
       blanks + "\n" + tab_line + "\n"},
      {"tab rule over the whole line", wide_tab + "\n" + wide_blanks + "\n", "",
       wide_blanks + "\n" + wide_tab + "\n"},
      {"300 characters stay one line", std::string(300, 'x') + "\nb\n", "",
       "b\n" + std::string(300, 'x') + "\n"},
      {"final ctrl-z stays last", "b\r\na\r\n\x1a", "", "a\r\nb\r\n\x1a"},
      {"ctrl-z inside is text", "b\x1a\na\n", "", "a\nb\x1a\n"},
      {"CR newlines", "b\ra\r", "", "a\rb\r"},
      {"a lone CR in an LF file is text", "b\rz\na\n", "", "a\nb\rz\n"},
      {"NUL bytes", std::string("b\0\na\0\n", 6), "", std::string("a\0\nb\0\n", 6)},
  };
  for (const char* env : {"", "TORVE_CACHE_KB=0"}) {
    for (auto& c : cases) {
      std::string in = c.in, out = c.out;
      if (*env) {
        // Enough lines before the case's own to need runs; they sort last.
        const char* end = c.in.find('\n') == std::string::npos && c.in.find('\r') != std::string::npos
                              ? "\r" : "\n";
        std::string pad;
        for (int i = 0; i < 8000; i++) pad += std::string("~~~~~~~~~~") + end;
        in = pad + in;
        bool z = !out.empty() && out.back() == '\x1a';
        if (z) out.pop_back();
        out += pad;
        if (z) out += '\x1a';
      }
      write_file(path("in"), in);
      Result r = sort(std::string(c.opts) + " in out", env);
      ASSERT_EQ(r.status, 0) << c.name << r.out;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_TRUE(read_file(path("out")) == out) << c.name << " " << env;
    }
  }
}

// A piece large enough to be sorted in parts on threads, of lines whose
// keys are equal in groups though their bytes differ (tab or blanks, the
// line end, with -i the case): each group keeps its input order.
TEST_F(Trvsort, EqualKeysKeepInputOrderInParts) {
  const char* variants[] = {"\tx\n", "   x\n", "\tx\r\n", "   x\r\n", "\tX\n", "   X\r\n"};
  std::mt19937 rng(11);
  std::string in;
  std::vector<std::string> lines;
  for (int i = 0; i < 120000; i++) {
    char group[8];
    std::snprintf(group, sizeof group, "%05u", static_cast<unsigned>(rng() % 700));
    lines.push_back(group + std::string(variants[rng() % 6]));
    in += lines.back();
  }
  write_file(path("in"), in);
  for (const char* opts : {"", "-i"}) {
    // The key: the group, then with case the letter; stable within a key.
    auto key = [&](const std::string& l) {
      return l.substr(0, 5) + (*opts ? 'x' : l[l.find_first_of("xX")]);
    };
    std::vector<std::string> want = lines;
    std::stable_sort(want.begin(), want.end(),
                     [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    std::string expected;
    for (const std::string& l : want) expected += l;
    Result r = sort(std::string(opts) + " in out");
    ASSERT_EQ(r.status, 0) << opts << r.out;
    EXPECT_EQ(r.out, "") << opts;
    EXPECT_TRUE(read_file(path("out")) == expected) << opts;
  }
}

TEST_F(Trvsort, ArgumentsMessagesAndStatus) {
  const std::string usage =
      "Usage: trvsort [-i] [-e] source_file dest_file\n"
      "Sorts the lines of a text file of any size into a new file; what does not\n"
      "fit in memory (a quarter of it, or TORVE_CACHE_KB) is sorted in pieces in\n"
      "a spill file and merged. Lines keep their own line ends.\n"
      "\n"
      "  -i          ignore case\n"
      "  -e          accepted and without effect on Linux (there is no EMS memory)\n"
      "  -h, --help  this text\n"
      "  --version   the version\n";
  write_file(path("in"), "b\na\n");
  ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
  struct Case { const char* args; int status; std::string out; } cases[] = {
      {"", 1, usage},
      {"in", 1, usage},
      {"'?' in out", 1, usage},
      {"-h in out", 0, usage},
      {"--help", 0, usage},
      {"-x in out", 0, "trvsort: unknown option '-x'; ignored\n"},
      {"-E -I in out", 0, ""},
      {"missing out", 1, "Error opening file\n"},
      {"ro in", 1, "Error opening file\n"},
      {"in ro", 1, "Unable to open output file: ro\n"},
      {"in nodir/out", 1, "Unable to open output file: nodir/out\n"},
      {"in out extra ignored", 0, ""},
  };
  for (auto& c : cases) {
    Result r = sort(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  EXPECT_EQ(read_file(path("out")), "a\nb\n");
}

TEST_F(Trvsort, SortingAFileOntoItself) {
  std::string text = random_text(9, 20000, 40);
  write_file(path("self"), text);
  Result r = sort("self self", "TORVE_CACHE_KB=32");
  ASSERT_EQ(r.status, 0) << r.out;
  write_file(path("copy"), text);
  sh("LC_ALL=C sort -s -o want copy");
  EXPECT_TRUE(read_file(path("self")) == read_file(path("want")));
}

TEST_F(Trvsort, SpillFileCannotBeCreated) {
  std::string text = random_text(6, 20000, 20);
  write_file(path("in"), text);
  ASSERT_EQ(mkdir(path("work").c_str(), 0755), 0);
  // The working directory vanishes under the program: no spill file can be
  // made there, nor in TMP or TMPDIR.
  Result r = sh("cd work && rmdir ../work && TMP=/nonexistent TMPDIR=/nonexistent TORVE_CACHE_KB=16 '"
             TORVE_BIN_DIR "/trvsort' ../in ../out");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error reading file\n");
  EXPECT_FALSE(std::ifstream(path("out")).good());
  // With a usable directory the same sort goes through the spill file.
  Result ok = sort("in out", "TORVE_CACHE_KB=16");
  EXPECT_EQ(ok.status, 0) << ok.out;
  sh("LC_ALL=C sort -s -o want in");
  EXPECT_TRUE(read_file(path("out")) == read_file(path("want")));
}

}  // namespace
