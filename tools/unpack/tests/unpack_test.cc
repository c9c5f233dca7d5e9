// trvexp run as a process on archives written into a temporary directory,
// by `compress` or by the format's own encoder (trvpack).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/run_program.h"

namespace fs = std::filesystem;
using torve_tests::lines;
using torve_tests::own_env;
using torve_tests::read_bytes;
using torve_tests::RunResult;
using torve_tests::TempDir;
using torve_tests::write_bytes;
using torve_tests::write_file;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::string kTrvexp = TORVE_BIN_DIR "/trvexp";
const std::string kTrvpack = TRVPACK_PATH;
const std::string kBanner =
    "Torve Trvexp Version 2.0  Copyright (C) the Torve developers";

// A xorshift generator: the same seed gives the same sequence, so a failing input can be made
// again. The seed must not be 0, because shifts and exclusive-ors of 0 stay 0 for good.
struct Rng {
  std::uint64_t s;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // The low 11 bits of the state are dropped and the next 32 are returned.
    return static_cast<std::uint32_t>(s >> 11);
  }
};

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  Rng r{seed};
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(r.next());
  return b;
}

// Text of words from a small vocabulary: compresses, and at any width
// fills the code table again and again.
Bytes word_text(std::size_t n, std::uint64_t seed) {
  static const char* const kWords[] = {
      "buffer", "window", "macro", "key", "table", "line", "block", "view",
      "mark", "search", "replace", "state", "module", "code", "string", "x",
      "\n", "    ", "if", "else", "return", "{", "}", "(", ")", ";", "0x1F"};
  Rng r{seed};
  Bytes b;
  b.reserve(n + 16);
  while (b.size() < n) {
    const char* w = kWords[r.next() % (sizeof kWords / sizeof kWords[0])];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
    // Two words in three get a space behind them, and about one in 97 a random byte of any value,
    // so the data is not pure text.
    if (r.next() % 3) b.push_back(' ');
    if (r.next() % 97 == 0) b.push_back(static_cast<std::uint8_t>(r.next()));
  }
  // The last round can overshoot n by a few bytes: the longest word has 7, plus a space and a
  // random byte. The 16 spare bytes reserved above cover that, and the cut here makes the length
  // exact.
  b.resize(n);
  return b;
}

RunResult trvexp(const std::vector<std::string>& args, const fs::path& cwd) {
  return torve_tests::run_program(kTrvexp, args, own_env(), "", cwd.string());
}

// A failed ASSERT returns from this helper only, so the calling test runs on without its archive
// and reports further failures after this one.
void pack(const fs::path& cwd, const std::vector<std::string>& args) {
  RunResult r = torve_tests::run_program(kTrvpack, args, own_env(), "", cwd.string());
  ASSERT_EQ(r.status, 0) << r.err;
}

// stdout without the banner.
std::vector<std::string> messages(const RunResult& r) {
  std::vector<std::string> v = lines(r.out);
  // EXPECT is used because ASSERT needs a function that returns void. With no output at all the
  // result is an empty list, and the failure is already recorded.
  EXPECT_FALSE(v.empty());
  if (!v.empty()) {
    EXPECT_EQ(v[0], kBanner);
    v.erase(v.begin());
  }
  return v;
}

void set_times(const fs::path& p, std::uint32_t mtime, std::uint32_t atime) {
  // utimensat takes the access time first and the modification time second, the reverse of this
  // function's parameters.
  struct timespec t[2] = {{static_cast<time_t>(atime), 0},
                          {static_cast<time_t>(mtime), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

struct stat stat_of(const fs::path& p) {
  // Zeroed first, so that after a failed stat the caller compares against zeros and not against
  // stack contents.
  struct stat sb {};
  EXPECT_EQ(stat(p.c_str(), &sb), 0) << p;
  return sb;
}

// Every regular file below [root], by relative path.
std::map<std::string, Bytes> tree(const fs::path& root) {
  std::map<std::string, Bytes> m;
  std::error_code ec;
  // With the error code a missing root gives the end iterator at once, so the result is an empty
  // map and no exception. Directories are walked but not listed, so an unexpected empty directory
  // does not show up here.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file())
      m[fs::relative(it->path(), root).string()] = read_bytes(it->path());
  }
  return m;
}

// ---- Round trips ----

bool have_compress() {
  // The static local makes the shell lookup happen once per process, however many tests ask.
  static const bool found =
      torve_tests::run_program("/bin/sh", {"-c", "command -v compress"}, own_env(), "").status == 0;
  return found;
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro: inside a helper
// function it would leave the helper and the test would go on. The do/while makes it one
// statement.
#define REQUIRE_COMPRESS()                               \
  do {                                                   \
    if (!have_compress())                                \
      GTEST_SKIP() << "compress (ncompress) is missing"; \
  } while (0)

struct SourceFile {
  std::string rel;  // path below the source directory, also the stored name
  Bytes data;
  std::uint32_t mtime = 0;  // as set on the source before packing
  std::uint32_t atime = 0;
};

// The shared inputs, written once: small ones whose code table stays below
// the 16-bit limit, a medium set that passes it, and a 10 MB file.
class RoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Together these are 30,000 + 12,000 + 1 = 42,001 bytes. LZW adds at most one table entry per
    // code and a code stands for at least one byte, so the table cannot reach 65,520 entries. The
    // empty files put two directory entries at the same place in the stream, in the middle and at
    // the end.
    small_ = {
        {"text.txt", word_text(30000, 1)},
        {"empty", {}},
        {"sub/deeper/bin.dat", random_bytes(12000, 2)},
        {"sub/one", {'x'}},
        {"tail-empty", {}},
    };
    // 700,000 bytes in all. The 200,000 random ones hardly repeat and so use up table entries
    // quickly, while the run of zeros gives ever longer strings and with them codes that refer to
    // the entry just being made.
    medium_ = {
        {"words.txt", word_text(400000, 3)},
        {"sub/noise.bin", random_bytes(200000, 4)},
        {"sub/empty", {}},
        {"zeros", Bytes(100000, 0)},
    };
    write_set(small_, 1000000000);
    write_set(medium_, 1100000000);
  }
  // The 10 MB set is written only by the test that needs it (each test
  // runs in a process of its own).
  static void make_large() {
    // Starts from a copy of the small set, so small_ must be filled before. The copied time stamps
    // do not matter, since write_set below gives the copies new ones.
    large_ = small_;
    Bytes big = word_text(10 * 1024 * 1024, 5);
    Bytes noise = random_bytes(300000, 6);
    // 300,000 bytes of noise at offset 4 MiB replace part of the text, so a table built for words
    // meets data it does not fit, and then words again.
    std::copy(noise.begin(), noise.end(), big.begin() + 4 * 1024 * 1024);
    large_.insert(large_.begin() + 2, {"big/ten-mb.txt", big});
    write_set(large_, 1200000000);
  }
  static void TearDownTestSuite() { delete dir_; }

  // Writes the files below src/<t0> and records in the set itself the times it gave them, which
  // round_trip later compares with. The start time doubles as the directory name, which keeps the
  // sets apart although they share relative names.
  static void write_set(std::vector<SourceFile>& set, std::uint32_t t0) {
    std::uint32_t t = t0;
    for (SourceFile& f : set) {
      fs::path p = *dir_ / "src" / std::to_string(t0) / f.rel;
      std::error_code ec;
      fs::create_directories(p.parent_path(), ec);
      write_bytes(p, f.data);
      // Files are a day apart and access is an hour after modification: the first small file gets
      // 1000086400 and 1000090000. All stamps within a set differ, so a mix-up of two files or of
      // the two times is noticed. They are set after the write, which would change them.
      f.mtime = t += 86400;
      f.atime = t + 3600;
      set_times(p, f.mtime, f.atime);
    }
  }

  // The set is recognised by its address, so callers must pass one of the fixture's own vectors. A
  // copy of the small set would be looked up in the directory of the large one. The numbers must
  // match those given to write_set.
  static fs::path source_dir(const std::vector<SourceFile>& set) {
    std::uint32_t t0 = &set == &small_ ? 1000000000
                       : &set == &medium_ ? 1100000000 : 1200000000;
    return *dir_ / "src" / std::to_string(t0);
  }

  // Packs [set] with [opts], extracts it with -t and checks every file's
  // bytes and times.
  void round_trip(const std::vector<SourceFile>& set,
                  const std::vector<std::string>& opts, bool backslashes) {
    TempDir work;
    fs::path archive = work / "a.trv";
    std::vector<std::string> args = opts;
    args.push_back(archive.string());
    for (const SourceFile& f : set) {
      if (backslashes) {
        // -N names just the next file, so it is repeated for each one. The stored name becomes
        // sub\one while the file is still opened as sub/one, and the expected output below keeps
        // the forward slash.
        std::string stored = f.rel;
        for (char& c : stored) if (c == '/') c = '\\';
        args.insert(args.end(), {"-N", stored});
      }
      args.push_back(f.rel);
    }
    // Earlier packing read the sources and may have moved their access times.
    for (const SourceFile& f : set)
      set_times(source_dir(set) / f.rel, f.mtime, f.atime);
    // Packing runs inside the source directory, so the relative path serves both to open the file
    // and as its stored name. The archive path comes from the work directory and lands outside the
    // sources.
    pack(source_dir(set), args);
    RunResult r = trvexp({"-t", archive.string(), "out"}, work.path());
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> expect;
    // The whole list is compared, so a missing, extra or reordered message fails too.
    for (const SourceFile& f : set) expect.push_back("decompressing <out/" + f.rel + ">");
    EXPECT_EQ(messages(r), expect);
    for (const SourceFile& f : set) {
      // Times first: reading the file may move its access time.
      struct stat got = stat_of(work / "out" / f.rel);
      EXPECT_EQ(got.st_mtim.tv_sec, static_cast<time_t>(f.mtime)) << f.rel;
      EXPECT_EQ(got.st_atim.tv_sec, static_cast<time_t>(f.atime)) << f.rel;
      EXPECT_TRUE(read_bytes(work / "out" / f.rel) == f.data) << f.rel;
    }
    // The loop above looks only at expected names; the count catches regular files that should not
    // be there.
    EXPECT_EQ(tree(work / "out").size(), set.size());
  }

  static TempDir* dir_;
  static std::vector<SourceFile> small_, medium_, large_;
};

TempDir* RoundTrip::dir_ = nullptr;
std::vector<SourceFile> RoundTrip::small_, RoundTrip::medium_, RoundTrip::large_;

TEST_F(RoundTrip, CompressStreamsWithTenMegabytes) {
  REQUIRE_COMPRESS();
  make_large();
  // 16 is left out because compress would use codes past 65,520 on this much data, and trvpack
  // refuses such an archive without -F.
  for (const char* bits : {"10", "12", "15"}) {
    SCOPED_TRACE(bits);
    round_trip(large_, {"-z", "-b", bits}, false);
  }
}

TEST_F(RoundTrip, CompressSixteenBitsBelowTheTableLimit) {
  REQUIRE_COMPRESS();
  round_trip(small_, {"-z", "-b", "16"}, false);
  round_trip(small_, {"-z", "-b", "16"}, true);
}

TEST_F(RoundTrip, OwnEncoderWidthsAndBlockModes) {
  // The last member picks the input: the medium set is large enough to fill the table at the
  // widths it is used with, the small one gives a shorter run for 9 bits without block mode.
  struct Case {
    const char* name;
    std::vector<std::string> opts;
    bool medium;
  } cases[] = {
      {"9 bits", {"-b", "9"}, true},
      {"9 bits, block mode off", {"-b", "9", "-B"}, false},
      {"11 bits, block mode off", {"-b", "11", "-B"}, true},
      // The 16-bit table fills at 65,520 entries and is cleared, or stays
      // full without block mode.
      {"16 bits", {"-b", "16"}, true},
      {"16 bits, block mode off", {"-b", "16", "-B"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    round_trip(c.medium ? medium_ : small_, c.opts, false);
  }
}

TEST_F(RoundTrip, WithoutKeepPathsNamesLoseTheirDirectories) {
  TempDir work;
  fs::path archive = work / "a.trv";
  pack(source_dir(small_), {archive.string(), "-N", "src\\main.c", "text.txt",
                            "-N", "c:dos\\file", "sub/one", "-N", "../up",
                            "sub/deeper/bin.dat"});
  // Created by hand because without -t a missing output directory is an error, as the edge case
  // with "nowhere" shows.
  fs::create_directory(work / "out");
  RunResult r = trvexp({archive.string(), (work / "out").string() + "/"},
                       work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  fs::path out = work / "out";
  // Whatever stands before the last slash, backslash or drive colon is gone, and so is the leading
  // "..": c:dos\file comes out as file and ../up as up.
  EXPECT_EQ(messages(r), (std::vector<std::string>{
                             "decompressing <" + (out / "main.c").string() + ">",
                             "decompressing <" + (out / "file").string() + ">",
                             "decompressing <" + (out / "up").string() + ">"}));
  EXPECT_TRUE(read_bytes(out / "main.c") == small_[0].data);
  EXPECT_TRUE(read_bytes(out / "file") == Bytes{'x'});
  EXPECT_EQ(tree(out).size(), 3u);
}

// With 16 bits the table stops at 65,520 codes: a stream whose encoder used
// all 65,536 (ours with -F, or `compress -b 16` on a large input) is a good
// stream for `compress -d` but does not come out the same here. trvpack
// refuses to write such an archive unless -F asks for it, and then warns.
TEST_F(RoundTrip, SixteenBitStreamsUsingTheFullTableDiffer) {
  REQUIRE_COMPRESS();
  // Random bytes need a new table entry for nearly every code, so these 200,000 bytes take the
  // encoder well past entry 65,520.
  const SourceFile& noise = medium_[1];
  {
    TempDir work;
    fs::path archive = work / "a.trv";
    RunResult r = torve_tests::run_program(kTrvpack, {"-z", "-b", "16", archive.string(), noise.rel},
                                           own_env(), "", source_dir(medium_).string());
    // The refusal has three signs: status 1, the message, and no archive left behind. trvpack
    // writes the file first, decodes it again and removes it when the result differs.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("trvexp would not read this archive back"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(archive));
  }
  // Taken by value, since the archive and the input name are appended to each option list below.
  for (std::vector<std::string> opts :
       {std::vector<std::string>{"-b", "16", "-B", "-F"},
        std::vector<std::string>{"-z", "-b", "16", "-F"}}) {
    SCOPED_TRACE(opts[0]);
    TempDir work;
    fs::path archive = work / "a.trv";
    opts.push_back(archive.string());
    opts.push_back(noise.rel);
    RunResult p = torve_tests::run_program(kTrvpack, opts, own_env(), "", source_dir(medium_).string());
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find("warning: trvexp does not read this archive back"), std::string::npos)
        << p.err;

    Bytes a = read_bytes(archive);
    // Bytes 5 to 8 hold the directory offset, lowest byte first. The last one is widened to
    // unsigned before the shift, because as an int a value of 128 or more would be shifted into
    // the sign bit.
    std::uint32_t dir = a[5] | a[6] << 8 | a[7] << 16 | std::uint32_t{a[8]} << 24;
    Bytes z(a.begin(), a.begin() + 3);
    // A .Z file is the 3-byte header followed directly by the codes, so the 2-byte file count and
    // the 4-byte offset at positions 3 to 8 are left out, and the directory at the end as well.
    z.insert(z.end(), a.begin() + 9, a.begin() + dir);
    write_bytes(work / "s.Z", z);
    RunResult d = torve_tests::run_program(
        "/bin/sh", {"-c", "compress -dc < s.Z > s.out"}, own_env(), "", work.path());
    // First show that the stream itself is good, so that the difference found below comes from the
    // table limit in trvexp and not from a broken archive.
    ASSERT_EQ(d.status, 0) << d.err;
    ASSERT_TRUE(read_bytes(work / "s.out") == noise.data);

    // The exit status is not looked at; the test claims only that the extracted bytes are not the
    // original ones.
    trvexp({archive.string(), "out"}, work.path());
    EXPECT_FALSE(read_bytes(work / "out/noise.bin") == noise.data);
  }
}

// ---- Messages, options and edge cases ----

struct Entry {
  std::string stored;
  std::string content;
  // False packs the entry with -u, which clears the flag byte that marks its time stamps as valid.
  bool timed = true;
};

// Writes [entries] as files and packs them with the own encoder.
fs::path make_archive(const TempDir& work, const std::vector<Entry>& entries,
                      const std::vector<std::string>& opts = {}) {
  fs::path in = work / "in";
  std::error_code ec;
  fs::create_directories(in, ec);
  std::vector<std::string> args = opts;
  fs::path archive = work / "a.trv";
  args.push_back(archive.string());
  int i = 0;
  for (const Entry& e : entries) {
    // Inputs are called f0, f1 and so on, and the wanted name is given through -N. That way an
    // entry can carry a name that is absolute, too long or leads upwards without a file of that
    // name being created.
    fs::path p = in / ("f" + std::to_string(i++));
    write_file(p, e.content);
    // The index has already moved on here, so the first input is stamped 900000001.
    set_times(p, 900000000 + i, 900000000 + i);
    args.insert(args.end(), {"-N", e.stored});
    if (!e.timed) args.push_back("-u");
    args.push_back(p.string());
  }
  pack(work.path(), args);
  return archive;
}

// Sets the size field of the archive's last entry, whose name has
// [name_length] characters.
void set_last_size(Bytes& a, std::size_t name_length, std::uint32_t size) {
  // A directory entry is 19 fixed bytes, then the name and its zero byte; the size follows the
  // one-byte flag. For "c.txt" that is 6 bytes of name and 19 before it, plus 1 for the flag, so
  // the field starts 24 bytes before the end.
  std::size_t at = a.size() - (name_length + 1) - 19 + 1;
  for (int i = 0; i < 4; ++i) a[at + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

// One run of trvexp: pack the entries, patch the archive if asked, run with the arguments, then
// compare status, messages and files. A file mapped to nullopt must not exist; files that are not
// listed are not checked.
struct EdgeCase {
  const char* name;
  std::vector<Entry> entries;
  std::vector<std::string> args;           // "@" is the archive
  std::function<void(Bytes&)> patch;       // applied to the archive
  int status;
  std::vector<std::string> out;            // stdout after the banner
  std::map<std::string, std::optional<std::string>> files;  // below work/
};  // each case runs in a fresh directory holding the archive and "o/"

TEST(Trvexp, EdgeCases) {
  const std::vector<Entry> three = {
      {"a.txt", "alpha alpha alpha\n"}, {"b.txt", "bravo\n"}, {"c.txt", "charlie\n"}};
  // The patches hit fixed header places: byte 1 is part of the magic, byte 2 holds the width plus
  // 0x80 for block mode (0x91 is 0x80 + 17), bytes 3 and 4 the file count. For the size patches
  // note that "charlie\n" has 8 bytes: a size of 2 leaves 6 bytes unused, a size of 9 asks for one
  // more than the stream has.
  const EdgeCase cases[] = {
      {"no input name", three, {}, nullptr, 1,
       {"", "Usage:  trvexp input_filename [output_directory]"}, {}},
      {"options only", three, {"-t", "-p"}, nullptr, 1,
       {"", "Usage:  trvexp input_filename [output_directory]"}, {}},
      {"unknown option", three, {"-x", "@"}, nullptr, 1, {"Invalid option"},
       {{"a.txt", std::nullopt}}},
      {"options in either case", three, {"-P", "-T", "@", "o"}, nullptr, 0,
       {"decompressing <o/a.txt>", "decompressing <o/b.txt>",
        "decompressing <o/c.txt>"},
       {{"o/c.txt", "charlie\n"}}},
      {"bad magic", three, {"@"}, [](Bytes& a) { a[1] = 0x9E; }, 1,
       {"Incorrect version"}, {{"a.txt", std::nullopt}}},
      {"17 bits", three, {"@"}, [](Bytes& a) { a[2] = 0x91; }, 1,
       {"Something is wrong with this file.  Too many bits."},
       {{"a.txt", std::nullopt}}},
      {"0 files", three, {"@"}, [](Bytes& a) { a[3] = a[4] = 0; }, 0, {},
       {{"a.txt", std::nullopt}}},
      {"output directory without its slash", three, {"@", "o"}, nullptr, 0,
       {"decompressing <o/a.txt>", "decompressing <o/b.txt>",
        "decompressing <o/c.txt>"},
       {{"o/a.txt", "alpha alpha alpha\n"}, {"o/b.txt", "bravo\n"}}},
      // An empty directory argument is the current directory, not the root.
      {"empty output directory", three, {"@", ""}, nullptr, 0,
       {"decompressing <a.txt>", "decompressing <b.txt>",
        "decompressing <c.txt>"},
       {{"a.txt", "alpha alpha alpha\n"}, {"c.txt", "charlie\n"}}},
      {"missing output directory", three, {"@", "nowhere"}, nullptr, 1,
       {"decompressing <nowhere/a.txt>",
        "Error writing to file nowhere/a.txt"},
       {{"nowhere/a.txt", std::nullopt}}},
      {"-t creates the stored directories",
       {{"src\\main.c", "int main;\n"}, {"src/lib/x.h", "x\n"}, {"top", "t"}},
       {"-t", "@", "new/out"}, nullptr, 0,
       {"decompressing <new/out/src/main.c>",
        "decompressing <new/out/src/lib/x.h>", "decompressing <new/out/top>"},
       {{"new/out/src/main.c", "int main;\n"}, {"new/out/src/lib/x.h", "x\n"},
        {"new/out/top", "t"}}},
      {"empty files first, in the middle and last",
       {{"e1", ""}, {"a", "aaaa"}, {"e2", ""}, {"e3", ""}, {"b", "b"},
        {"e4", ""}, {"e5", ""}},
       {"@"}, nullptr, 0,
       {"decompressing <e1>", "decompressing <a>", "decompressing <e2>",
        "decompressing <e3>", "decompressing <b>", "decompressing <e4>",
        "decompressing <e5>"},
       {{"e1", ""}, {"a", "aaaa"}, {"e2", ""}, {"e3", ""}, {"b", "b"},
        {"e4", ""}, {"e5", ""}}},
      {"only an empty file", {{"e", ""}}, {"@"}, nullptr, 0,
       {"decompressing <e>"}, {{"e", ""}}},
      {"bytes past the last file are dropped", three, {"@"},
       [](Bytes& a) { set_last_size(a, 5, 2); }, 0,
       {"decompressing <a.txt>", "decompressing <b.txt>",
        "decompressing <c.txt>"},
       {{"c.txt", "ch"}}},
      {"stream shorter than the files", three, {"@"},
       [](Bytes& a) { set_last_size(a, 5, 9); }, 1,
       {"decompressing <a.txt>", "decompressing <b.txt>",
        "decompressing <c.txt>",
        "Something is wrong with this file.  The compressed data ends early."},
       {{"b.txt", "bravo\n"}, {"c.txt", std::nullopt}}},
      {"last file missing from the stream",
       {{"a", "aaaa"}, {"b", "b"}},
       {"@"}, [](Bytes& a) { set_last_size(a, 1, 257); }, 1,
       {"decompressing <a>", "decompressing <b>",
        "Something is wrong with this file.  The compressed data ends early."},
       {{"a", "aaaa"}, {"b", std::nullopt}}},
      {"file name too long", {{std::string(5000, 'n'), "x"}}, {"@"}, nullptr,
       1, {"Something is wrong with this file.  File name too long."}, {}},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    fs::path archive = make_archive(work, c.entries);
    fs::create_directory(work / "o");
    // Patching has to come after packing, because trvpack decodes what it wrote and would not keep
    // an archive that fails.
    if (c.patch) {
      Bytes a = read_bytes(archive);
      c.patch(a);
      write_bytes(archive, a);
    }
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "@" ? archive.string() : a);
    RunResult r = trvexp(args, work.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(messages(r), c.out);
    for (const auto& [path, content] : c.files) {
      if (!content) {
        EXPECT_FALSE(fs::exists(work / path)) << path;
      } else {
        EXPECT_EQ(fs::exists(work / path) ? read_bytes(work / path) : Bytes{1},
                  Bytes(content->begin(), content->end()))
            << path;
      }
    }
  }
}

TEST(Trvexp, UnreadableInputGoesToStandardError) {
  TempDir work;
  RunResult r = trvexp({"missing.trv"}, work.path());
  EXPECT_EQ(r.status, 1);
  // The banner is still printed, and messages() checks it; only the error itself goes to the other
  // stream.
  EXPECT_EQ(messages(r), std::vector<std::string>{});
  EXPECT_EQ(r.err, "missing.trv: No such file or directory\n");
}

TEST(Trvexp, TimeWarningOnceAndNoStampsAfterIt) {
  struct Case {
    const char* name;
    // The first untimed entry ends time stamping for the rest of the run. In the second case f2
    // has a valid stamp of its own and still does not get it, because f1 came before it.
    std::vector<bool> timed;
    std::vector<std::string> out;
    std::vector<bool> stamped;
  } cases[] = {
      {"first untimed", {false, true, false},
       {"decompressing <f0>", "Warning: time and date not set",
        "decompressing <f1>", "decompressing <f2>"},
       {false, false, false}},
      {"second untimed", {true, false, true},
       {"decompressing <f0>", "decompressing <f1>",
        "Warning: time and date not set", "decompressing <f2>"},
       {true, false, false}},
      {"all timed", {true, true, true},
       {"decompressing <f0>", "decompressing <f1>", "decompressing <f2>"},
       {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < c.timed.size(); ++i)
      entries.push_back({"f" + std::to_string(i), "data " + std::to_string(i),
                         c.timed[i]});
    fs::path archive = make_archive(work, entries);
    // Without a directory argument the files land in the current directory, here next to the
    // archive; the inputs of the same names lie one level down in "in".
    RunResult r = trvexp({archive.string()}, work.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r), c.out);
    for (std::size_t i = 0; i < c.stamped.size(); ++i) {
      // A file left unstamped has the time of its extraction, so comparing with the packed time
      // tells the two apart.
      struct stat sb = stat_of(work / ("f" + std::to_string(i)));
      // make_archive stamps input i with 900000000 + i + 1.
      EXPECT_EQ(sb.st_mtim.tv_sec == static_cast<time_t>(900000001 + i),
                c.stamped[i])
          << i;
    }
  }
}

TEST(Trvexp, WriteErrorStopsTheRun) {
  // A full file system: a small tmpfs (root only).
  TempDir work;
  fs::path mnt = work / "mnt";
  fs::create_directory(mnt);
  // 100,000 bytes cannot fit into 16 KiB, so writing the first file must fail.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  // The archive stays outside the small mount, which receives only the output. From here on the
  // test uses no ASSERT, since an early return would skip the unmount at the end.
  fs::path archive = make_archive(work, {{"a", std::string(100000, 'a')}, {"b", "b"}});
  RunResult r = trvexp({archive.string(), "mnt"}, work.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(messages(r), (std::vector<std::string>{"decompressing <mnt/a>",
                                                   "Error writing to file"}));
  // The partial file is removed, and the second entry is not started after a write error.
  EXPECT_FALSE(fs::exists(mnt / "a"));
  EXPECT_FALSE(fs::exists(mnt / "b"));
  ::umount2(mnt.c_str(), MNT_DETACH);
}

// Symlinks already in the output directory are never followed, whether
// they stand for the file itself or for a directory on its path: those
// entries are refused, nothing is written outside, the others come out.
TEST(Trvexp, SymlinksInTheOutputDirectoryWriteNothingOutsideIt) {
  TempDir work;
  std::error_code ec;
  fs::create_directory(work / "o", ec);
  fs::create_directory(work / "elsewhere", ec);
  std::ofstream(work / "outside.txt") << "keep\n";
  fs::create_symlink(work / "outside.txt", work / "o/a", ec);             // absolute
  // A relative target is resolved from the directory of the link, so from o this leads to
  // work/elsewhere, as does the next one. One check that elsewhere is empty therefore covers both.
  fs::create_symlink("../elsewhere", work / "o/sub", ec);                 // relative, a directory
  fs::create_symlink("../elsewhere/new.txt", work / "o/dangling", ec);    // to a file not yet there
  ASSERT_FALSE(ec);
  fs::path archive = make_archive(work, {{"a", "evil a\n"}, {"sub/x", "evil x\n"},
                                         {"dangling", "evil d\n"}, {"fine", "fine\n"}});
  RunResult r = trvexp({"-t", archive.string(), "o"}, work.path());
  const std::string refused = "Not extracted, a symbolic link or a non-directory is in the way: <";
  EXPECT_EQ(messages(r), (std::vector<std::string>{
                             "decompressing <o/a>", refused + "o/a>",
                             "decompressing <o/sub/x>", refused + "o/sub/x>",
                             "decompressing <o/dangling>", refused + "o/dangling>",
                             "decompressing <o/fine>"}));
  EXPECT_EQ(read_bytes(work / "outside.txt"), Bytes({'k', 'e', 'e', 'p', '\n'}));
  EXPECT_TRUE(fs::is_empty(work / "elsewhere"));
  // The link must also survive: replacing it with a regular file would write nothing outside but
  // is not a refusal.
  EXPECT_TRUE(fs::is_symlink(work / "o/a"));
  EXPECT_EQ(read_bytes(work / "o/fine"), Bytes({'f', 'i', 'n', 'e', '\n'}));
}

// Stored names are printed with the bytes a terminal would act on escaped.
TEST(Trvexp, NamesArePrintedWithControlCharactersEscaped) {
  TempDir work;
  fs::create_directory(work / "o");
  // The literal is split because a hex escape takes all hex digits that follow, and the b would
  // become part of it. The second name holds a two-byte UTF-8 letter, which must come out
  // unchanged although both bytes are above 127.
  fs::path archive = make_archive(work, {{"a\x1b]0;pwned\x07" "b", "x"}, {"caf\xc3\xa9", "y"}});
  RunResult r = trvexp({archive.string(), "o"}, work.path());
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  EXPECT_EQ(messages(r), (std::vector<std::string>{"decompressing <o/a\\x1B]0;pwned\\x07b>",
                                                   "decompressing <o/caf\xc3\xa9>"}));
}

// A file that a failure cut short is removed: the files before it stay, and
// nothing is left that could pass for the original (its size short, its
// time stamp the original's).
TEST(Trvexp, DecodeFailureRemovesThePartialFile) {
  TempDir work;
  // At 12 bits, 3 MiB of text fill the table many times, so the cut falls far into the second
  // file, and the short first one is complete by then.
  write_bytes(work / "big", word_text(3 << 20, 9));
  write_file(work / "first", "first\n");
  pack(work.path(), {"-b", "12", "a.trv", "first", "big"});
  // The stream ends halfway: the directory moves up to meet it.
  Bytes a = read_bytes(work / "a.trv");
  std::uint32_t dir = a[5] | a[6] << 8 | a[7] << 16 | std::uint32_t{a[8]} << 24;
  // Half of the codes are kept, counted from the end of the 9-byte header: with the directory at
  // 1009 the new offset would be 509. Erasing up to the old directory moves it to that place, so
  // the header is consistent and only the data is short.
  std::uint32_t half = 9 + (dir - 9) / 2;
  a.erase(a.begin() + half, a.begin() + dir);
  for (int i = 0; i < 4; ++i) a[5 + i] = static_cast<std::uint8_t>(half >> (8 * i));
  write_bytes(work / "cut.trv", a);
  fs::create_directory(work / "o");
  RunResult r = trvexp({"cut.trv", "o"}, work.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(messages(r),
            (std::vector<std::string>{
                "decompressing <o/first>", "decompressing <o/big>",
                "Something is wrong with this file.  The compressed data ends early."}));
  EXPECT_EQ(read_bytes(work / "o/first"), (Bytes{'f', 'i', 'r', 's', 't', '\n'}));
  EXPECT_FALSE(fs::exists(work / "o/big"));
}

// ---- Hostile archives ----

// Everything below [root] except [inside], which may hold anything.
std::vector<std::string> entries_outside(const fs::path& root,
                                         const fs::path& inside) {
  // Directories are listed as well, so a stray empty one is noticed, and so are the parents of
  // [inside]. The slash in the prefix test keeps a neighbour such as out2 from counting as part of
  // out.
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    fs::path rel = fs::relative(e.path(), root);
    if (e.path() == inside || rel.string().rfind(fs::relative(inside, root).string() + "/", 0) == 0)
      continue;
    v.push_back(rel.string());
  }
  return v;
}

TEST(Trvexp, NamesLeavingTheOutputDirectoryAreRefused) {
  TempDir work;
  // Two levels down, so that names climbing one level would land in work/deep, still within the
  // tree that is searched afterwards. The absolute name below points into the same tree for the
  // same reason.
  fs::path out = work / "deep/out";
  fs::create_directories(out);
  const std::string abs = (work / "abs-target").string();
  fs::path archive = make_archive(
      work,
      {{"ok1", "first\n"}, {"../evil1", "e1"}, {abs, "e2"},
       {"sub\\..\\..\\evil3", "e3"}, {"C:\\evil4", "e4"}, {"c:evil5", "e5"},
       {"\\evil6", "e6"}, {"..", "e7"}, {"fine/../../evil8", "e8"},
       {"sub\\ok2", "second\n"}},
      {"-b", "12"});
  RunResult r = trvexp({"-t", archive.string(), out.string()}, work.path());
  EXPECT_EQ(r.status, 1);
  const std::string refused = "Not extracted, the name leaves the output directory: <";
  // Refused names are shown as stored, without the output directory. The last entry comes after
  // all the refused ones and must still have the right content, which shows that their bytes were
  // skipped in the shared stream.
  EXPECT_EQ(messages(r),
            (std::vector<std::string>{
                "decompressing <" + (out / "ok1").string() + ">",
                refused + "../evil1>", refused + abs + ">",
                refused + "sub\\..\\..\\evil3>", refused + "C:\\evil4>",
                refused + "c:evil5>", refused + "\\evil6>", refused + "..>",
                refused + "fine/../../evil8>",
                "decompressing <" + (out / "sub/ok2").string() + ">"}));
  EXPECT_EQ(tree(out), (std::map<std::string, Bytes>{
                           {"ok1", {'f', 'i', 'r', 's', 't', '\n'}},
                           {"sub/ok2", {'s', 'e', 'c', 'o', 'n', 'd', '\n'}}}));
  // The archive and its inputs, nothing else, outside the output directory.
  for (const std::string& e : entries_outside(work.path(), out))
    EXPECT_TRUE(e == "a.trv" || e == "in" || e.rfind("in/", 0) == 0 || e == "deep")
        << e;
}

// An archive cut short anywhere is reported, never taken for complete.
TEST(Trvexp, TruncatedAtEveryByte) {
  TempDir work;
  fs::path archive = make_archive(
      work, {{"one", "the first file, the first file\n"}, {"e", ""},
             {"sub/two", "two"}}, {"-b", "9"});
  const Bytes full = read_bytes(archive);
  // Which of these appears depends on where the cut falls: in the header, before the directory
  // offset, or inside the directory, which takes 23 + 21 + 27 = 71 bytes here.
  const std::vector<std::string> errors = {
      "Incorrect version", "Error reading file",
      "Something is wrong with this file.  The directory lies beyond its end.",
      "Something is wrong with this file.  The compressed data ends early."};
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    TempDir run;
    write_bytes(run / "cut.trv", Bytes(full.begin(), full.begin() + n));
    fs::create_directory(run / "out");
    // Both modes extract into the same directory, so the second run can meet files from the first.
    for (const char* keep : {"-p", "-t"}) {
      RunResult r = trvexp({keep, "cut.trv", "out"}, run.path());
      EXPECT_EQ(r.status, 1);
      std::vector<std::string> m = lines(r.out);
      // An ASSERT, because back() on an empty vector is undefined.
      ASSERT_FALSE(m.empty());
      EXPECT_NE(std::find(errors.begin(), errors.end(), m.back()), errors.end())
          << m.back();
      EXPECT_EQ(entries_outside(run.path(), run / "out"),
                std::vector<std::string>{"cut.trv"});
    }
  }
}

TEST(Trvexp, RandomBytesAfterAValidHeader) {
  TempDir work;
  fs::path archive = make_archive(
      work, {{"a", std::string(3000, 'a') + "b"}, {"b", "bbb"}, {"c", "c"}});
  const Bytes valid = read_bytes(archive);
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    TempDir run;
    // The first 9 bytes are the header, so magic, width and the file count of 3 stay valid and the
    // decoder gets past them.
    Bytes a(valid.begin(), valid.begin() + 9);
    Bytes tail = random_bytes(200 + seed * 97, seed);
    a.insert(a.end(), tail.begin(), tail.end());
    // Odd seeds move the directory to 60 bytes before the end, which is the least that three
    // entries can take: 19 bytes and an empty name's zero byte each. Even seeds keep the offset of
    // the valid archive.
    if (seed % 2) {
      // Keep the directory offset inside the file, so that the random
      // bytes are decoded and read as a directory.
      std::uint32_t dir = static_cast<std::uint32_t>(a.size() - 60);
      for (int i = 0; i < 4; ++i) a[5 + i] = static_cast<std::uint8_t>(dir >> (8 * i));
    }
    write_bytes(run / "r.trv", a);
    RunResult r = trvexp({"-t", "r.trv", "out"}, run.path());
    // The seeds are fixed, so each input is the same on every run and a failure can be repeated by
    // its number.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(entries_outside(run.path(), run / "out"),
              std::vector<std::string>{"r.trv"});
  }
}

// Codes packed LSB first at a fixed width, as one stream.
Bytes pack_codes(const std::vector<std::uint32_t>& codes, int width) {
  Bytes stream;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint32_t c : codes) {
    // Fewer than 8 bits remain between codes, so up to 16 new ones fit easily. With 9-bit codes
    // 'a' (0x61) and 258 (0x102) the first gives byte 0x61 and leaves one 0 bit, the second is
    // placed above it as 0x204 and gives 0x04, leaving the bits 10.
    acc |= c << bits;
    bits += width;
    while (bits >= 8) {
      stream.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  // The unused high bits of the last byte are 0.
  if (bits) stream.push_back(static_cast<std::uint8_t>(acc));
  return stream;
}

// An archive of one file "x" of [size] bytes holding [stream].
Bytes one_file_archive(std::uint8_t flags, const Bytes& stream, std::uint32_t size) {
  // Built by hand because trvpack keeps only streams that decode to its input, and has no way to
  // take ready-made codes. The fields are the magic, the flags, a count of 1 and the directory
  // offset, lowest byte first.
  Bytes a = {0x1F, 0x9D, flags, 1, 0};
  std::uint32_t dir = static_cast<std::uint32_t>(9 + stream.size());
  for (int i = 0; i < 4; ++i) a.push_back(static_cast<std::uint8_t>(dir >> (8 * i)));
  a.insert(a.end(), stream.begin(), stream.end());
  Bytes entry(19, 0);
  // The entry's time stamp counts as valid, with both times at 0, so no warning about times gets
  // into the output.
  entry[0] = 1;
  for (int i = 0; i < 4; ++i) entry[1 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  a.insert(a.end(), entry.begin(), entry.end());
  a.insert(a.end(), {'x', 0});
  return a;
}

// A 9-bit archive is at its widest from the start: its codes stay 9 bits
// wide when the table is full (512 entries), with or without block mode.
TEST(Trvexp, NineBitArchiveKeepsNineBitCodes) {
  // The low bits give the width of 9; 0x80 in the second value switches block mode on.
  for (std::uint8_t flags : {std::uint8_t{0x09}, std::uint8_t{0x89}}) {
    SCOPED_TRACE(int{flags});
    TempDir work;
    // 700 single bytes: each adds an entry, so the table is full after 255.
    std::vector<std::uint32_t> codes;
    Bytes want;
    for (int i = 0; i < 700; ++i) {
      // All codes are below 256, so each stands for its own byte, the expected output is known
      // without an encoder, and the clear code 256 does not occur. 700 codes of 9 bits take 788
      // bytes. A decoder that went on to 10 bits when the table filled would misread the rest.
      std::uint32_t c = static_cast<std::uint32_t>((i * 37 + i / 5) % 256);
      codes.push_back(c);
      want.push_back(static_cast<std::uint8_t>(c));
    }
    write_bytes(work / "nine.trv",
                one_file_archive(flags, pack_codes(codes, 9), static_cast<std::uint32_t>(want.size())));
    RunResult r = trvexp({"nine.trv"}, work.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(read_bytes(work / "x") == want);
  }
}

// Codes 'a', 258, 'b', 258 make entry 258 its own prefix: a loop.
TEST(Trvexp, CodeTableLoopIsABadCode) {
  TempDir work;
  // 0x90 is 16 bits with block mode, but codes start 9 bits wide whatever the maximum, and four of
  // them are too few to change that.
  write_bytes(work / "loop.trv", one_file_archive(0x90, pack_codes({'a', 258, 'b', 258}, 9), 100));
  RunResult r = trvexp({"loop.trv"}, work.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(messages(r),
            (std::vector<std::string>{"decompressing <x>",
                                      "Something is wrong with this file.  Bad code."}));
  // The file cut short by the bad code is removed.
  EXPECT_FALSE(fs::exists(work / "x"));
}

}  // namespace
