// trvsort as a program: output against the system sort, the cases of its
// compare rule, messages and exit codes, files larger than the cache.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& p, const std::string& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
}

struct Result {
  int status;
  std::string out;
};

class Trvsort : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char t[] = "/tmp/trvsort_test_XXXXXX";
    dir = mkdtemp(t);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {}
  }
  // Runs a shell command line in the test directory.
  Result sh(const std::string& cmd) {
    std::string full = "cd '" + dir + "' && (" + cmd + ") > '" + dir + "/.stdout' 2>&1";
    int st = std::system(full.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(dir + "/.stdout")};
  }
  Result sort(const std::string& args, const std::string& env = "") {
    return sh(env + " '" TORVE_BIN_DIR "/trvsort' " + args);
  }
  std::string path(const std::string& n) { return dir + "/" + n; }
};

std::string crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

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

TEST_F(Trvsort, MatchesSystemSort) {
  struct Case { const char* name; std::string text; const char* opts; const char* sys; const char* env; };
  std::string big = random_text(3, 60000, 60);  // about 1.9 MB, many block-cache sizes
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
  Case cases[] = {
      {"exact", random_text(1, 3000, 80), "", "-s", ""},
      {"ignore case", random_text(2, 3000, 80), "-i", "-s -f", ""},
      {"duplicates", random_text(4, 5000, 2), "", "-s", ""},
      {"long duplicates", dups, "", "-s", ""},
      {"long duplicates, ignore case", dups, "-i", "-s -f", ""},
      {"larger than the cache", big, "", "-s", "TORVE_CACHE_KB=64"},
      {"larger than the cache, ignore case", big, "-i", "-s -f", "TORVE_CACHE_KB=64"},
  };
  for (auto& c : cases) {
    write_file(path("in"), c.text);
    Result r = sort(std::string(c.opts) + " in out", c.env);
    ASSERT_EQ(r.status, 0) << c.name << r.out;
    EXPECT_EQ(r.out, "") << c.name;
    Result s = sh(std::string("LC_ALL=C sort ") + c.sys + " -o want in");
    ASSERT_EQ(s.status, 0);
    EXPECT_TRUE(read_file(path("out")) == crlf(read_file(path("want")))) << c.name;
  }
  // No spill file is left in the directory it was made in.
  Result ls = sh("ls -A | grep -c '^.trv[.]' || true");
  EXPECT_EQ(ls.out, "0\n");
}

TEST_F(Trvsort, CompareRule) {
  std::string tab_line = "\tb";
  std::string blanks = std::string(8, ' ') + "a";
  struct Case { const char* name; std::string in; const char* opts; std::string out; } cases[] = {
      {"empty file", "", "", "\r\n"},
      {"LF becomes CR LF", "b\na\n", "", "a\r\nb\r\n"},
      {"no final newline", "b\na", "", "a\r\nb\r\n"},
      {"case kept in order with -i", "abc\nAbc\nabc\n", "-i", "abc\r\nAbc\r\nabc\r\n"},
      {"upper case first without -i", "abc\nAbc\n", "", "Abc\r\nabc\r\n"},
      {"prefix first", "abcd\nabc\n", "", "abc\r\nabcd\r\n"},
      {"tab compares as 8 blanks", tab_line + "\n" + blanks + "\n", "",
       blanks + "\r\n" + tab_line + "\r\n"},
      {"300 characters become two lines", std::string(300, 'x') + "\n", "",
       std::string(46, 'x') + "\r\n" + std::string(254, 'x') + "\r\n"},
      {"final ctrl-z dropped", "b\r\na\r\n\x1a", "", "a\r\nb\r\n"},
      {"CR newlines", "b\ra\r", "", "a\r\nb\r\n"},
  };
  for (auto& c : cases) {
    write_file(path("in"), c.in);
    Result r = sort(std::string(c.opts) + " in out");
    ASSERT_EQ(r.status, 0) << c.name << r.out;
    EXPECT_EQ(r.out, "") << c.name;  // "Lines truncated" is not shown
    EXPECT_EQ(read_file(path("out")), c.out) << c.name;
  }
}

// A line longer than an entry is broken into pieces that sort as lines;
// where the line runs across the end of a chunk (the first holds 4095
// bytes) none of its bytes may go missing either.
TEST_F(Trvsort, LongLinesLoseNoBytes) {
  for (int start : {100, 3900, 3990}) {
    std::string head;
    while (static_cast<int>(head.size()) + 50 < start) head += std::string(49, 'h') + "\n";
    head += std::string(start - head.size() - 1, 'g') + "\n";
    std::string in = head + std::string(150, 'M') + std::string(150, 'N') + "\nend\n";
    write_file(path("in"), in);
    Result r = sort("in out");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string out = read_file(path("out")), a, b;
    for (char c : in) if (c != '\n') a += c;
    for (char c : out) if (c != '\n' && c != '\r') b += c;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_TRUE(a == b) << "line from " << start;
  }
}

TEST_F(Trvsort, ArgumentsMessagesAndStatus) {
  const std::string usage =
      "Torve Sort Version 1.0\nSupports spill files and EMS (DOS) memory\n\n"
      "Usage: trvsort [options] source_file dest_file\n"
      "      -i            Ignore case\n      -e            Turn off EMS support\n";
  write_file(path("in"), "b\na\n");
  ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
  struct Case { const char* args; int status; std::string out; } cases[] = {
      {"", 1, usage},
      {"in", 1, usage},
      {"'?' in out", 1, usage},
      {"-h in out", 1, usage},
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
  EXPECT_EQ(read_file(path("out")), "a\r\nb\r\n");
}

TEST_F(Trvsort, SortingAFileOntoItself) {
  std::string text = random_text(9, 20000, 40);
  write_file(path("self"), text);
  Result r = sort("self self", "TORVE_CACHE_KB=32");
  ASSERT_EQ(r.status, 0) << r.out;
  write_file(path("copy"), text);
  sh("LC_ALL=C sort -s -o want copy");
  EXPECT_TRUE(read_file(path("self")) == crlf(read_file(path("want"))));
}

TEST_F(Trvsort, SpillFileCannotBeCreated) {
  // Unchanged chunks are read again from the source and never spilled; a
  // file of one-letter lines overflows every chunk into blocks that have no
  // copy anywhere, and those need the spill file.
  std::string text;
  for (int i = 0; i < 20000; i++) text += static_cast<char>('a' + i % 26) + std::string("\n");
  write_file(path("in"), text);
  ASSERT_EQ(mkdir(path("work").c_str(), 0755), 0);
  // The working directory vanishes under the program: no spill file can be
  // made there, nor in TMP or TMPDIR.
  Result r = sh("cd work && rmdir ../work && TMP=/nonexistent TMPDIR=/nonexistent TORVE_CACHE_KB=16 '"
             TORVE_BIN_DIR "/trvsort' ../in ../out");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable to go to bottom of file.\n");
  // With a usable directory the same sort goes through the spill file.
  Result ok = sort("in out", "TORVE_CACHE_KB=16");
  EXPECT_EQ(ok.status, 0) << ok.out;
  sh("LC_ALL=C sort -s -o want in");
  EXPECT_TRUE(read_file(path("out")) == crlf(read_file(path("want"))));
}

}  // namespace
