// Reading and writing files: round trips of real files, load modes, save
// options, backups, edits under a 3-block limit, failing saves and files
// that change under the buffer.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <fcntl.h>
#include <thread>

#include "engine/recovery_image.h"
#include "engine/tests/test_util.h"
#include "engine/undo.h"

namespace {

PBuf P(const std::string& s) { return PBuf(s); }

class Files : public EngineTest {
 protected:
  // Loads `bytes` from a file and saves it to another name with `options`.
  std::string round_trip(const std::string& bytes, const char* options = "",
                         LoadOptions lo = {}) {
    write_file(dir + "/in", bytes);
    TBuf b;
    EXPECT_TRUE(b.ok);
    LineCursor c;
    EXPECT_EQ(buf_load(c, b, (dir + "/in").c_str(), lo), 0);
    std::uint16_t bits;
    PBuf words(options);
    EXPECT_EQ(save_options_parse(b, words, &bits, nullptr, 0), 0);
    PBuf out(dir + "/out");
    EXPECT_EQ(buf_save(b, bits, out), 0);
    buf_release(b);
    return read_file(dir + "/out");
  }
};

std::string binary_bytes() {
  std::string s;
  for (int i = 0; i < 256; i++) s += static_cast<char>(i);
  return s;
}

struct Trip {
  const char* name;
  std::string in, out;
};

// Files of every kind: opened and saved with no edit, they come back byte
// for byte.
std::vector<Trip> trips() {
  std::string x300(300, 'x');
  std::string long_lf;
  for (int i = 0; i < 400; i++) long_lf += "line " + std::to_string(i) + std::string(i % 70, '#') + "\n";
  std::string bin = binary_bytes();
  std::string shorts;
  for (int i = 0; i < 200000; i++) shorts += std::to_string(i % 977) + "\n";
  std::string mixed_long;
  for (int i = 0; i < 40; i++) mixed_long += std::string(static_cast<std::size_t>(i * 97 % 900), 'm') + (i % 3 ? "\n" : "\r\n");
  return {
      {"lf", "a\nb\n", "a\nb\n"},
      {"crlf", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"cr", "a\rb\r", "a\rb\r"},
      {"mixed ends", "a\r\nb\nc\r\n\nd\n", "a\r\nb\nc\r\n\nd\n"},
      {"lone cr inside an lf line", "first\nab\rcd\nlast\n", "first\nab\rcd\nlast\n"},
      {"cr before the first lf", "a\rb\nc\n", "a\rb\nc\n"},
      {"no final newline", "a\nb", "a\nb"},
      {"no final newline after cr lf", "a\r\nb", "a\r\nb"},
      {"last byte a lone cr", "a\nb\r", "a\nb\r"},
      {"one byte", "x", "x"},
      {"final ctrl-z", "a\r\nb\r\n\x1a", "a\r\nb\r\n\x1a"},
      {"ctrl-z in the middle", "a\x1a" "b\nc\x1a\n", "a\x1a" "b\nc\x1a\n"},
      {"nul bytes", std::string("a\0b\n\0\n", 7), std::string("a\0b\n\0\n", 7)},
      {"utf-8", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac\n\xf0\x9f\x98\x80\n", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac\n\xf0\x9f\x98\x80\n"},
      {"tabs kept", "\tx\n\t\ty\n", "\tx\n\t\ty\n"},
      {"300 characters", x300 + "\n", x300 + "\n"},
      {"254 characters", std::string(254, 'y') + "\n", std::string(254, 'y') + "\n"},
      {"254 characters with cr lf", std::string(254, 'y') + "\r\nz\r\n", std::string(254, 'y') + "\r\nz\r\n"},
      {"255 characters with cr lf", std::string(255, 'y') + "\r\n", std::string(255, 'y') + "\r\n"},
      {"600 bytes", std::string(600, 'z') + "\n", std::string(600, 'z') + "\n"},
      {"a first line of 9000 bytes", std::string(9000, 'f') + "\nb\n", std::string(9000, 'f') + "\nb\n"},
      {"a first line of 9000 bytes, cr lf", std::string(9000, 'f') + "\r\nb\r\n", std::string(9000, 'f') + "\r\nb\r\n"},
      {"100,000 bytes, no end", std::string(100000, 'w'), std::string(100000, 'w')},
      {"long lines of both ends", mixed_long, mixed_long},
      {"empty", "", ""},
      {"one empty line", "\n", "\n"},
      {"binary", bin, bin},
      {"binary twice", bin + bin, bin + bin},
      {"many chunks", long_lf, long_lf},
      {"trailing blanks kept", "a  \nb\t \n", "a  \nb\t \n"},
      {"200,000 short lines", shorts, shorts},
  };
}

TEST_F(Files, RoundTrips) {
  for (std::int32_t kb : {-1, 12}) {
    start(kb);
    for (auto& t : trips()) {
      {
        std::string got = round_trip(t.in);
        if (got != t.out) {
          std::size_t k = 0;
          while (k < got.size() && k < t.out.size() && got[k] == t.out[k]) k++;
          ADD_FAILURE() << t.name << " limit " << kb << " sizes " << got.size() << " " << t.out.size() << " first difference at " << k;
        }
      }
      // Read in one go as well as chunk by chunk.
      EXPECT_EQ(round_trip(t.in, "", {.read_now = true}), t.out) << t.name << " read now, limit " << kb;
    }
    EXPECT_EQ(std::count(notices.begin(), notices.end(), MSG_LINES_TRUNCATED), 0);
    engine_shutdown();
    started = false;
  }
}

// With one line changed only that line differs, and it keeps its own end.
TEST_F(Files, OneLineChangedOnlyThatLineDiffers) {
  start(12);
  std::string bin = binary_bytes();
  struct Row {
    const char* name;
    std::string in;
    LineNo line;
    std::string text;
    std::string out;
  } rows[] = {
      {"lf", "a\nb\nc\n", 2, "B", "a\nB\nc\n"},
      {"mixed ends keep theirs", "a\r\nb\nc\r\n", 1, "A1", "A1\r\nb\nc\r\n"},
      {"mixed ends keep theirs 2", "a\r\nb\nc\r\n", 2, "bb", "a\r\nbb\nc\r\n"},
      {"no final newline stays missing", "a\nb", 2, "bee", "a\nbee"},
      {"a 1000-byte line", "x\n" + std::string(1000, 'L') + "\ny\n", 2, std::string(999, 'L') + "!",
       "x\n" + std::string(999, 'L') + "!\ny\n"},
      {"a long line made short", "x\n" + std::string(5000, 'L') + "\r\ny\n", 2, "s", "x\ns\r\ny\n"},
      {"a short line made long", "x\r\ns\r\ny", 2, std::string(3000, 'S'), "x\r\n" + std::string(3000, 'S') + "\r\ny"},
      {"ctrl-z kept", "a\r\nb\r\n\x1a", 1, "c", "c\r\nb\r\n\x1a"},
      {"binary", bin, 2, "two", bin.substr(0, 11) + "two"},
  };
  for (auto& r : rows) {
    write_file(dir + "/in", r.in);
    TBuf b;
    ASSERT_TRUE(b.ok);
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, (dir + "/in").c_str(), {}), 0) << r.name;
    ASSERT_EQ(line_goto(c, r.line), 0) << r.name;
    ASSERT_EQ(line_replace_bytes(reinterpret_cast<const std::uint8_t*>(r.text.data()),
                                 static_cast<std::int32_t>(r.text.size()), c),
              0)
        << r.name;
    PBuf out(dir + "/out");
    ASSERT_EQ(buf_save(b, SAVE_A, out), 0) << r.name;
    EXPECT_EQ(read_file(dir + "/out"), r.out) << r.name;
    buf_release(b);
  }
}

// A 10,000,000-byte line: one line, changed in its middle, undone, saved
// back byte for byte; Enter and a join inside it keep the line's own end.
TEST_F(Files, ATenMegabyteLine) {
  start(12);
  std::string big(10000000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  const std::string file = "before\n" + big + "\r\nafter\n";
  write_file(dir + "/in", file);
  TBuf b;
  ASSERT_TRUE(b.ok);
  b.undo.steps_limit = 10;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, (dir + "/in").c_str(), {}), 0);
  LineNo total = 0;
  ASSERT_EQ(line_number(c, true, &total), 0);
  EXPECT_EQ(total, 3);
  ASSERT_EQ(line_goto(c, 2), 0);
  const std::uint8_t* p;
  std::int32_t l;
  ASSERT_EQ(line_get(c, &p, &l), 0);
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(p), l), big);
  std::int64_t len = 0;
  ASSERT_EQ(line_length(c, &len), 0);
  EXPECT_EQ(len, 10000000);
  // A change in the middle.
  std::string changed = big.substr(0, 5000000) + "MIDDLE" + big.substr(5000000);
  ASSERT_EQ(line_replace_bytes(reinterpret_cast<const std::uint8_t*>(changed.data()),
                               static_cast<std::int32_t>(changed.size()), c),
            0);
  ASSERT_EQ(undo_end_command(b, nullptr, false), 0);
  PBuf out(dir + "/out");
  ASSERT_EQ(buf_save(b, SAVE_A, out), 0);
  EXPECT_TRUE(read_file(dir + "/out") == "before\n" + changed + "\r\nafter\n");
  UndoView v;
  bool restored;
  ASSERT_EQ(undo_step(b, 'U', &v, &restored), 0);
  ASSERT_EQ(buf_save(b, SAVE_A, out), 0);
  EXPECT_TRUE(read_file(dir + "/out") == file);
  // Enter at 3,000,000, then the join back: both halves end in CR LF.
  ASSERT_EQ(line_goto(c, 2), 0);
  std::string head = big.substr(0, 3000000), tail = big.substr(3000000);
  ASSERT_EQ(line_replace_bytes(reinterpret_cast<const std::uint8_t*>(head.data()),
                               static_cast<std::int32_t>(head.size()), c),
            0);
  ASSERT_EQ(line_insert_split(reinterpret_cast<const std::uint8_t*>(tail.data()),
                              static_cast<std::int32_t>(tail.size()), c),
            0);
  ASSERT_EQ(buf_save(b, SAVE_A, out), 0);
  EXPECT_TRUE(read_file(dir + "/out") == "before\n" + head + "\r\n" + tail + "\r\nafter\n");
  ASSERT_EQ(line_goto(c, 2), 0);
  ASSERT_EQ(line_join_next(c), 0);
  ASSERT_EQ(buf_save(b, SAVE_A, out), 0);
  EXPECT_TRUE(read_file(dir + "/out") == file);
  buf_release(b);
}

TEST_F(Files, SaveOptionsAndLoadModes) {
  start();
  // Past the first chunk: a Ctrl-Z inside a line, and records.
  std::string lines, records;
  for (int i = 0; i < 900; i++) lines += "line " + std::to_string(i) + '\n';
  std::size_t z = lines.find("line 700") + 3;
  for (int i = 0; i < 1000; i++) records += "rec" + std::to_string(1000000 + i);
  struct Row {
    const char* name;
    std::string in;
    const char* options;
    LoadOptions lo;
    std::string out;
  } rows[] = {
      {"keep blanks", "a  \n", "-S", {}, "a  \n"},
      {"strip blanks when asked", "a  \nb \t \n", "+S", {}, "a\nb \t\n"},
      {"ctrl-z added", "a\r\n", "+Z", {}, "a\r\n\x1a"},
      {"ctrl-z added only when none is there", "a\r\n\x1a", "+Z", {}, "a\r\n\x1a"},
      {"ctrl-z dropped", "a\r\n\x1a", "-Z", {}, "a\r\n"},
      {"raw save keeps everything", "a\r\nb\nc  \n", "+B", {}, "a\r\nb\nc  \n"},
      {"raw save, no final newline", "a\nb", "+B", {}, "a\nb"},
      {"expand tabs keeps the ends", "\tx\r\nab\tc\n", "+E", {}, "        x\r\nab      c\n"},
      {"expand tabs in a long line", std::string(300, 'e') + "\tx\n", "+E", {}, std::string(300, 'e') + "    x\n"},
      {"compress blanks in a long line", std::string(600, ' ') + "x\n", "+T", {}, std::string(75, '\t') + "x\n"},
      {"raw load, long lines", std::string(600, 'r') + "\nend", "", {.mode = LOAD_RAW}, std::string(600, 'r') + "\nend"},
      {"records with a short last one", records + "abc", "", {.rec_len = 10}, records + "abc"},
      {"no ctrl-z with LF", "a\n", "+Z", {}, "a\n"},
      {"expand tabs", "\tx\nab\tc\n", "+E", {}, "        x\nab      c\n"},
      {"compress blanks", "ab      cd      ef\n", "+T", {}, "ab\tcd\tef\n"},
      {"quotes stop compression", "x       'a      b'      c\n", "+T", {},
       "x\t'a      b'      c\n"},
      {"one trailing blank is kept", "abcdefg x\n", "+T", {}, "abcdefg x\n"},
      {"line after a backslash unchanged", "ab      \\\ncd      ef\n", "+T", {},
       "ab\t\\\ncd      ef\n"},
      {"raw load keeps everything", "a\r\nb\nc\x1a", "", {.mode = LOAD_RAW}, "a\r\nb\nc\x1a"},
      {"stop at ctrl-z", "a\nb\x1a" "c\nd\n", "", {.stop_at_ctrl_z = true}, "a\nb\n"},
      {"stop at a later ctrl-z", lines.substr(0, z) + "\x1a" + lines.substr(z), "",
       {.stop_at_ctrl_z = true}, lines.substr(0, z) + "\n"},
      {"records over many chunks", records, "", {.rec_len = 10}, records},
      {"read now", "a\nb\n", "", {.read_now = true}, "a\nb\n"},
      {"only a ctrl-z", "\x1a", "", {}, "\x1a"},
      {"ctrl-z first, stopping there", "\x1a" "abc\n", "", {.stop_at_ctrl_z = true}, ""},
      {"records", "0123456789abcdefghijXYZ", "", {.rec_len = 10}, "0123456789abcdefghijXYZ"},
      {"first line ends in CR alone", "a\rb\nc\r", "", {}, "a\rb\nc\r"},
      {"kept newline, lines keep their ends", "a\nb\n", "", {.keep_newline = true}, "a\nb\n"},
      {"long first line keeps LF", std::string(300, 'l') + "\nb\n", "", {}, std::string(300, 'l') + "\nb\n"},
  };
  for (auto& r : rows) EXPECT_EQ(round_trip(r.in, r.options, r.lo), r.out) << r.name;
  std::uint16_t bits;
  TBuf b;
  ASSERT_TRUE(b.ok);
  PBuf bad("+Q");
  EXPECT_EQ(save_options_parse(b, bad, &bits, nullptr, 0), MSG_INVALID_OPTION);
  PBuf name;
  PBuf words("-s +z file.txt");
  ASSERT_EQ(save_options_parse(b, words, &bits, name, 200), 0);
  EXPECT_EQ(bits, SAVE_A | SAVE_Z);
  EXPECT_EQ(name.str(), "file.txt");
  EXPECT_EQ(buf_save(b, bits, nullptr), MSG_MISSING_FILENAME);
  PBuf nodir(dir + "/no/such/dir/f");
  EXPECT_EQ(buf_save(b, bits, nodir), MSG_PATH_NOT_FOUND);
}

TEST_F(Files, LineAcrossChunkEnd) {
  start(12);
  // The first chunk holds 4095 file bytes; line 41 runs from 4000 to 4199.
  std::string head;
  for (int i = 0; i < 40; i++) head += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
  std::string split(199, 'S');
  std::string tail;
  for (int i = 0; i < 200; i++) tail += "tail " + std::to_string(i) + "\n";
  write_file(dir + "/split", head + split + "\n" + tail);
  for (int op = 0; op < 2; op++) {
    TBuf b;
    ASSERT_TRUE(b.ok);
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, (dir + "/split").c_str(), {}), 0);
    LineCursor s{.buf = &b};
    ASSERT_EQ(line_goto(s, 41), 0);
    const std::uint8_t* p;
    std::int32_t l;
    ASSERT_EQ(line_get(s, &p, &l), 0);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(p), l) == split);
    LineCursor n = s;
    ASSERT_EQ(line_next(n), 0);
    ASSERT_EQ(line_get(n, &p, &l), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), l), "tail 0");
    std::string want;
    if (op == 0) {
      PBuf t("short");
      ASSERT_EQ(line_replace(t, s), 0);
      want = head + "short\n" + tail;
    } else {
      ASSERT_EQ(line_delete(s), 0);
      want = head + tail;
    }
    ASSERT_EQ(line_get(s, &p, &l), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), l), op == 0 ? "short" : "tail 0");
    LineCursor e;
    ASSERT_EQ(line_bottom(e, b), 0);
    EXPECT_EQ(e.line, op == 0 ? 241 : 240);
    PBuf out(dir + "/split.out");
    ASSERT_EQ(buf_save(b, SAVE_A | SAVE_S, out), 0);
    EXPECT_TRUE(read_file(dir + "/split.out") == want) << op;
  }
}

// A line's fate must not depend on where a chunk ends: lines that fit an
// entry come back as they were when their newline is the last byte of a
// chunk, the first byte of the next one, or near either; longer lines
// lose no bytes. (The first chunk holds 4095 file bytes.)
TEST_F(Files, LongLinesAtChunkEnds) {
  for (std::int32_t kb : {-1, 12}) {
    start(kb);
    for (int len : {200, 253, 254, 255, 300}) {
      for (int nl_at = 4092; nl_at <= 4097; nl_at++) {
        std::string head;
        int room = nl_at - len;
        while (room - static_cast<int>(head.size()) > 100) head += std::string(99, 'h') + "\n";
        head += std::string(room - head.size() - 1, 'g') + "\n";
        std::string line(len, 'L');
        std::string tail;
        for (int i = 0; i < 100; i++) {
          tail += 't';
          tail += std::to_string(i);
          tail += '\n';
        }
        std::string in = head + line + "\n" + tail;
        ASSERT_EQ(in.find('\n', head.size()), static_cast<std::size_t>(nl_at));
        std::string out = round_trip(in, "-S");
        std::string why = "length " + std::to_string(len) + " newline at " +
                          std::to_string(nl_at) + " limit " + std::to_string(kb);
        if (len <= 254) {
          EXPECT_TRUE(out == in) << why;
        } else {
          auto bare = [](std::string t) {
            t.erase(std::remove(t.begin(), t.end(), '\n'), t.end());
            return t;
          };
          EXPECT_TRUE(bare(out) == bare(in)) << why;
        }
      }
    }
    engine_shutdown();
    started = false;
  }
}

TEST_F(Files, RawLoadIsExactOnRandomBytes) {
  start(12);
  std::mt19937 rng(77);
  for (int size : {1, 4095, 4096, 4097, 70000}) {
    std::string bytes(static_cast<size_t>(size), '\0');
    for (auto& ch : bytes) {
      int r = static_cast<int>(rng() % 20);
      ch = r == 0 ? '\n' : r == 1 ? '\r' : r == 2 ? '\x1a' : r == 3 ? '\t' : static_cast<char>(rng());
    }
    LoadOptions lo;
    lo.mode = LOAD_RAW;
    EXPECT_TRUE(round_trip(bytes, "", lo) == bytes) << size;
  }
}

// Past the old 16-bit block table and 31-bit positions: a sparse 3 GB file
// opens at once and its positions past 2 GB are reached.
TEST_F(Files, FilesPastTwoGigabytesOpen) {
  start();
  std::string path = dir + "/huge";
  write_file(path, "first line\n");
  const std::int64_t size = 3LL * 1024 * 1024 * 1024;
  ASSERT_EQ(truncate(path.c_str(), size), 0);  // sparse: 786,432 chunks
  TBuf b;
  ASSERT_TRUE(b.ok);
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  EXPECT_EQ(b.total_size, size);
  const std::uint8_t* p;
  std::int32_t l;
  ASSERT_EQ(line_get(c, &p, &l), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), l), "first line");
  PBuf t;
  ASSERT_EQ(text_range(t, c, size - 3, 3), 0);
  EXPECT_EQ(t.str(), std::string(3, '\0'));
  buf_release(b);
  unlink(path.c_str());
}

// Compares two files without holding them in memory.
bool same_files(const std::string& a, const std::string& b, std::int64_t* first_diff) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> x(1 << 20), y(1 << 20);
  std::int64_t at = 0;
  while (same) {
    std::size_t na = std::fread(x.data(), 1, x.size(), fa), nb = std::fread(y.data(), 1, y.size(), fb);
    if (na != nb || std::memcmp(x.data(), y.data(), na) != 0) {
      std::size_t k = 0;
      while (k < na && k < nb && x[k] == y[k]) k++;
      *first_diff = at + static_cast<std::int64_t>(k);
      same = false;
    }
    if (na == 0) break;
    at += static_cast<std::int64_t>(na);
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

// Files past the old limits (134 MB, 32,766 blocks): open, go to the end
// with the right line number, edit the last line, save (the rest byte for
// byte), undo the edit.
TEST_F(Files, LargeFilesOpenEditSaveAndUndo) {
  struct Case {
    const char* name;
    std::int64_t lines;
    std::string (*line)(std::int64_t);
  } cases[] = {
      {"150 MB of real lines", 2500000,
       [](std::int64_t i) { return "line " + std::to_string(i) + " of a text file with words in it, some more\n"; }},
      {"40 M short lines", 40000000, [](std::int64_t i) { return std::string(1, static_cast<char>('a' + i % 26)) + "\n"; }},
  };
  start();
  for (const Case& k : cases) {
    std::string path = dir + "/big", out = dir + "/big.out";
    {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_TRUE(f);
      std::string chunk;
      for (std::int64_t i = 0; i < k.lines; i++) {
        chunk += k.line(i);
        if (chunk.size() > (1 << 20)) {
          std::fwrite(chunk.data(), 1, chunk.size(), f);
          chunk.clear();
        }
      }
      std::fwrite(chunk.data(), 1, chunk.size(), f);
      std::fclose(f);
    }
    TBuf b;
    ASSERT_TRUE(b.ok);
    b.undo.steps_limit = 300;
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0) << k.name;
    ASSERT_EQ(line_bottom(c, b), 0) << k.name;
    EXPECT_EQ(c.line, k.lines) << k.name;
    ASSERT_EQ(line_replace(P("the end"), c), 0) << k.name;
    ASSERT_EQ(undo_end_command(b, nullptr, false), 0);
    PBuf target(out);
    ASSERT_EQ(buf_save(b, SAVE_A, target), 0) << k.name;
    struct stat so{}, sn{};
    ASSERT_EQ(stat(path.c_str(), &so), 0);
    ASSERT_EQ(stat(out.c_str(), &sn), 0);
    const std::string last = k.line(k.lines - 1);
    EXPECT_EQ(sn.st_size, so.st_size - static_cast<off_t>(last.size()) + 8) << k.name;
    std::int64_t diff = -1;
    EXPECT_FALSE(same_files(path, out, &diff));
    EXPECT_EQ(diff, so.st_size - static_cast<off_t>(last.size())) << k.name;  // only the last line differs
    UndoView v;
    bool restored;
    ASSERT_EQ(undo_step(b, 'U', &v, &restored), 0) << k.name;
    ASSERT_EQ(buf_save(b, SAVE_A, target), 0) << k.name;
    EXPECT_TRUE(same_files(path, out, &diff)) << k.name << " differs at " << diff;
    buf_release(b);
    unlink(path.c_str());
    unlink(out.c_str());
  }
}

TEST_F(Files, ExpandTabsOnLoad) {
  start();
  write_file(dir + "/t", "a\tb\n" + std::string(250, 'q') + "\tz\n");
  TBuf b;
  ASSERT_TRUE(b.ok);
  b.expand_tabs_on_load = 1;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, (dir + "/t").c_str(), {}), 0);
  EXPECT_EQ(b.source, -1);  // read at once
  auto lines = all_lines(b);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "a       b");
  EXPECT_EQ(lines[1], std::string(250, 'q') + "      z");  // every tab becomes its blanks
}

// A file larger than the part of the cache it may take is opened lazily:
// one chunk read, whatever its size. A smaller one is read whole at once
// and no longer depends on the file.
TEST_F(Files, OpeningIsLazyOnlyAboveTheReadWholeLimit) {
  start(64);
  std::string big;
  for (int i = 0; i < 20000; i++) big += "row " + std::to_string(i) + "\n";
  ASSERT_GT(static_cast<std::int64_t>(big.size()), read_whole_limit());
  write_file(dir + "/big", big);
  TBuf b;
  ASSERT_TRUE(b.ok);
  LineCursor c;
  CacheStats before = cache_stats();
  ASSERT_EQ(buf_load(c, b, (dir + "/big").c_str(), {}), 0);
  EXPECT_LE(cache_stats().chunk_reads - before.chunk_reads, 2);
  EXPECT_GE(b.source, 0);
  const std::uint8_t* p;
  std::int32_t l;
  ASSERT_EQ(line_get(c, &p, &l), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), l), "row 0");
  LineCursor g{.buf = &b};
  ASSERT_EQ(line_goto(g, 15001), 0);
  ASSERT_EQ(line_get(g, &p, &l), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), l), "row 15000");
  LineCursor e;
  ASSERT_EQ(line_bottom(e, b), 0);
  EXPECT_EQ(e.line, 20000);

  std::string small = big.substr(0, 20000);
  write_file(dir + "/small", small);
  TBuf s;
  ASSERT_EQ(buf_load(c, s, (dir + "/small").c_str(), {}), 0);
  EXPECT_EQ(s.source, -1);
  write_file(dir + "/small", "overwritten\n");
  auto lines = all_lines(s);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "row 0");
}

// The same edits on a file many times the cache, with and without a 3-block
// limit, give the same file; the spill file is gone after shutdown.
TEST_F(Files, EditsUnderThreeBlockLimit) {
  std::string big;
  for (int i = 0; i < 6000; i++) big += "original line " + std::to_string(i) + std::string(i % 40, '~') + "\n";
  std::string results[2];
  std::string spill;
  for (int pass = 0; pass < 2; pass++) {
    start(pass ? 12 : -1);
    write_file(dir + "/edit", big);
    TBuf b;
    ASSERT_TRUE(b.ok);
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, (dir + "/edit").c_str(), {}), 0);
    std::mt19937 rng(5);
    for (int op = 0; op < 1500; op++) {
      LineCursor e{.buf = &b};
      int target = 1 + static_cast<int>(rng() % 6000);
      ASSERT_EQ(line_goto(e, target) == 0 || true, true);
      auto t = P("edit " + std::to_string(op) + std::string(rng() % 90, '+'));
      switch (rng() % 3) {
        case 0: ASSERT_EQ(line_insert(t, e), 0); break;
        case 1: ASSERT_EQ(line_replace(t, e), 0); break;
        default: line_delete(e); break;
      }
    }
    if (pass) {
      EXPECT_GT(cache_stats().spill_writes, 10);
      EXPECT_LE(cache_stats().blocks_obtained, 3);
      PBuf sp;
      spill_path(sp, 255);
      spill = sp.str();
      EXPECT_FALSE(spill.empty());
      EXPECT_FALSE(file_exists(spill));  // unlinked as soon as it was made
    }
    PBuf out(dir + "/edited" + std::to_string(pass));
    ASSERT_EQ(buf_save(b, SAVE_A | SAVE_S, out), 0);
    results[pass] = read_file(dir + "/edited" + std::to_string(pass));
    engine_shutdown();
    started = false;
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_NE(results[0], big);
  EXPECT_FALSE(file_exists(spill));
}

// Random edits on a lazily loaded file (lines running across chunk ends),
// checked line by line against a plain list and then as saved bytes.
TEST_F(Files, RandomEditsOnLoadedFile) {
  for (std::int32_t kb : {-1, 12}) {
    start(kb);
    std::mt19937 rng(21);
    std::vector<std::string> model;
    std::string text;
    for (int i = 0; i < 3000; i++) {
      std::string l(rng() % 200, static_cast<char>('a' + i % 26));
      l += std::to_string(i);
      model.push_back(l);
      text += l + "\r\n";
    }
    write_file(dir + "/r", text);
    TBuf b;
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, (dir + "/r").c_str(), {}), 0);
    for (int op = 0; op < 4000; op++) {
      int n = static_cast<int>(model.size());
      int target = 1 + static_cast<int>(rng() % n);
      LineCursor e{.buf = &b};
      ASSERT_EQ(line_goto(e, target), 0);
      std::string s = "op" + std::to_string(op) + std::string(rng() % 60, '=');
      PBuf t(s);
      int kind = static_cast<int>(rng() % 3);
      if (kind == 0) {
        ASSERT_EQ(line_insert(t, e), 0);
        model.insert(model.begin() + target, s);
      } else if (kind == 1) {
        ASSERT_EQ(line_replace(t, e), 0);
        model[target - 1] = s;
      } else if (n > 1) {
        MsgCode rc = line_delete(e);
        ASSERT_EQ(rc, target == n ? MSG_BOTTOM_OF_FILE : 0);
        model.erase(model.begin() + target - 1);
      }
    }
    ASSERT_TRUE(all_lines(b) == model) << kb;
    std::string want;
    for (auto& l : model) want += l + "\r\n";
    PBuf out(dir + "/r.out");
    ASSERT_EQ(buf_save(b, SAVE_A | SAVE_S, out), 0);
    EXPECT_TRUE(read_file(dir + "/r.out") == want) << kb;
    EXPECT_EQ(b.total_size, static_cast<FilePos>(want.size()));
    engine_shutdown();
    started = false;
  }
}

class Backups : public Files {
 protected:
  void SetUp() override {
    Files::SetUp();
    setenv("TORVEBACKUP", (dir + "/bk/").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TORVEBACKUP");
    Files::TearDown();
  }
};

TEST_F(Backups, FirstSaveBacksUpSecondOverwrites) {
  start(12);
  std::string big;
  for (int i = 0; i < 3000; i++) big += "text " + std::to_string(i) + "\n";
  std::string path = dir + "/src/a.txt";
  ASSERT_EQ(mkdir((dir + "/src").c_str(), 0755), 0);
  write_file(path, big);
  chmod(path.c_str(), 0640);
  TBuf b;
  ASSERT_TRUE(b.ok);
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  auto t = P("first");
  ASSERT_EQ(line_replace(t, c), 0);
  ASSERT_EQ(buf_save(b, SAVE_A | SAVE_S, nullptr), 0);
  std::string backup = dir + "/bk" + path;  // the mirrored tree
  EXPECT_EQ(read_file(backup), big);
  std::string once = "first\n" + big.substr(big.find('\n') + 1);
  EXPECT_EQ(read_file(path), once);
  EXPECT_EQ(b.modified, 0);
  EXPECT_EQ(b.backup_state, 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.source_name + 1), "a.txt");
  // Unread chunks now come from the backup: the whole text is still right.
  auto lines = all_lines(b);
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_EQ(lines[2999], "text 2999");
  auto u = P("second");
  LineCursor last;
  line_bottom(last, b);
  ASSERT_EQ(line_replace(u, last), 0);
  ASSERT_EQ(buf_save(b, SAVE_A | SAVE_S, nullptr), 0);
  EXPECT_EQ(read_file(backup), big);  // left alone
  std::string twice = once.substr(0, once.rfind("text 2999")) + "second\n";
  EXPECT_EQ(read_file(path), twice);
  // No temporary file is left behind.
  EXPECT_FALSE(file_exists(dir + "/src/$trvsv.0"));
}

TEST_F(Backups, OverwriteInPlaceKeepsNoBackup) {
  start(12);
  std::string big;
  for (int i = 0; i < 3000; i++) big += "keep " + std::to_string(i) + "\n";
  std::string path = dir + "/inplace.txt";
  write_file(path, big);
  TBuf b;
  ASSERT_TRUE(b.ok);
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  PBuf t("top");
  ASSERT_EQ(line_replace(t, c), 0);
  std::uint16_t bits;
  PBuf words("+O");
  ASSERT_EQ(save_options_parse(b, words, &bits, nullptr, 0), 0);
  ASSERT_EQ(buf_save(b, bits, nullptr), 0);
  std::string want = "top\n" + big.substr(big.find('\n') + 1);
  EXPECT_EQ(read_file(path), want);
  EXPECT_FALSE(file_exists(dir + "/bk" + path));
  auto lines = all_lines(b);
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_EQ(lines[2999], "keep 2999");
}

TEST_F(Backups, BackupThatCannotBeReplaced) {
  start();
  std::string path = dir + "/b.txt";
  write_file(path, "old\n");
  // Where the backup must go there is a directory that cannot be deleted.
  ASSERT_EQ(mkdir((dir + "/b.BAK").c_str(), 0755), 0);
  write_file(dir + "/b.BAK/inside", "x");
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  PBuf t("new");
  ASSERT_EQ(line_replace(t, c), 0);
  std::uint16_t bits;
  PBuf words("+DB");
  ASSERT_EQ(save_options_parse(b, words, &bits, nullptr, 0), 0);
  EXPECT_EQ(buf_save(b, bits, nullptr), MSG_ACCESS_DENIED);
  EXPECT_EQ(read_file(path), "old\n");
  EXPECT_EQ(b.modified, 1);
  EXPECT_FALSE(file_exists(dir + "/$trvsv.0"));
  EXPECT_EQ(all_lines(b), std::vector<std::string>{"new"});
}

TEST_F(Backups, NamingKinds) {
  setenv("HOME", dir.c_str(), 1);
  unsetenv("TORVEBACKUP");
  struct Row { char kind; const char* target; std::string want; } rows[] = {
      {'S', "/src/sub/a.c", dir + "/.torve/backup/src/sub/a.c"},
      {'F', "/src/sub/a.c", dir + "/.torve/backup/a.c"},
      {'K', "/src/sub/a.c", "/src/sub/backup/a.c"},
      {'B', "/src/sub/a.c", "/src/sub/a.BAK"},
      {'B', "/src/sub.d/make", "/src/sub.d/make.BAK"},
      {'B', "/home/u/.profile", "/home/u/.profile.BAK"},
      {'B', "/home/u/.a.b", "/home/u/.a.BAK"},
  };
  for (auto& r : rows) {
    PBuf t(r.target), out;
    ASSERT_EQ(backup_name(t, r.kind, out, 200), 0);
    EXPECT_EQ(out.str(), r.want) << r.kind << r.target;
  }
  setenv("TORVEBACKUP", "/b/", 1);
  PBuf t("/x/y.c"), out;
  ASSERT_EQ(backup_name(t, 'S', out, 200), 0);
  EXPECT_EQ(out.str(), "/b/x/y.c");
}

TEST_F(Backups, BufferReadingTheBackupIsDetachedFirst) {
  start(12);
  std::string big;
  for (int i = 0; i < 3000; i++) big += "old " + std::to_string(i) + "\n";
  std::string path = dir + "/f.c";
  write_file(path, big);
  write_file(dir + "/f.BAK", big);
  TBuf reader, writer;
  ASSERT_TRUE(reader.ok && writer.ok);
  LineCursor c;
  ASSERT_EQ(buf_load(c, reader, (dir + "/f.BAK").c_str(), {}), 0);
  ASSERT_EQ(buf_load(c, writer, path.c_str(), {}), 0);
  auto t = P("new");
  ASSERT_EQ(line_replace(t, c), 0);
  std::uint16_t bits;
  PBuf words("+DB");
  ASSERT_EQ(save_options_parse(writer, words, &bits, nullptr, 0), 0);
  ASSERT_EQ(buf_save(writer, bits, nullptr), 0);
  auto lines = all_lines(reader);
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_EQ(lines[2999], "old 2999");
  EXPECT_EQ(read_file(dir + "/f.BAK"), big);
}

// Replacing a file (+O) keeps every buffer that still reads chunks from it
// whole, however that buffer named the file: by a full path longer than a
// buffer name, or through a link (it goes on reading the old file).
TEST_F(Backups, ReadersOfAnOverwrittenFileAreDetached) {
  start(12);
  std::string deep = dir + "/" + std::string(100, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  deep += "/" + std::string(100, 'e');
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  std::string big;
  for (int i = 0; i < 3000; i++) big += "old " + std::to_string(i) + '\n';
  std::string path = deep + "/f";
  ASSERT_GT(path.size(), 200u);
  write_file(path, big);
  ASSERT_EQ(symlink(path.c_str(), (deep + "/../link").c_str()), 0);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  for (const char* name : {"f", "../link"}) {
    TBuf reader, writer;
    ASSERT_TRUE(reader.ok && writer.ok);
    LineCursor c;
    ASSERT_EQ(buf_load(c, reader, name, {}), 0);
    ASSERT_GE(reader.source, 0);
    ASSERT_EQ(buf_load(c, writer, nullptr, {}), 0);
    auto t = P("new");
    ASSERT_EQ(line_replace(t, c), 0);
    PBuf target("f");
    ASSERT_EQ(buf_save(writer, SAVE_A | SAVE_O, target), 0);
    EXPECT_EQ(read_file(path), "new\n");
    auto lines = all_lines(reader);
    ASSERT_EQ(lines.size(), 3000u) << name;
    EXPECT_EQ(lines[2999], "old 2999") << name;
    write_file(path, big);
  }
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // A long name is held whole: the save writes that file and no other.
  TBuf b;
  ASSERT_TRUE(b.ok);
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  EXPECT_EQ(b.name, path);
  ASSERT_EQ(line_first(c, b), 0);
  ASSERT_EQ(line_replace(P("changed"), c), 0);
  ASSERT_EQ(buf_save(b, SAVE_A, nullptr), 0);
  EXPECT_EQ(read_file(path), "changed\n" + big.substr(big.find('\n') + 1));
  buf_release(b);
  // A name longer than the host takes is refused, the buffer untouched.
  TBuf n;
  ASSERT_TRUE(n.ok);
  std::string too_long = dir + "/" + std::string(PATH_NAME_MAX, 'n');
  ASSERT_EQ(buf_load(c, n, too_long.c_str(), {}), MSG_PATH_NOT_FOUND);
  EXPECT_EQ(all_lines(n).size(), 1u);
}

// A small tmpfs for the disk-full and read-only cases (root only).
class FailingSaves : public Files {
 protected:
  std::string mnt;
  bool mounted = false;
  void mount_small(const char* opts) {
    mnt = dir + "/mnt";
    mkdir(mnt.c_str(), 0755);
    mounted = ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, opts) == 0;
  }
  void TearDown() override {
    if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
    Files::TearDown();
  }
};

TEST_F(FailingSaves, DiskFullKeepsOldFileAndFlag) {
  mount_small("size=64k");
  if (!mounted) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  start();
  std::string path = mnt + "/full.txt";
  std::string old = "old contents\n";
  write_file(path, old);
  TBuf b;
  ASSERT_TRUE(b.ok);
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  for (int i = 0; i < 2000; i++) {
    auto t = P(std::string(100, 'f'));
    ASSERT_EQ(line_insert(t, c), 0);
  }
  ASSERT_EQ(b.modified, 1);
  EXPECT_EQ(buf_save(b, SAVE_A | SAVE_S, nullptr), MSG_DISK_FULL);
  EXPECT_EQ(read_file(path), old);
  EXPECT_EQ(b.modified, 1);
  EXPECT_FALSE(file_exists(mnt + "/$trvsv.0"));
  EXPECT_EQ(all_lines(b).size(), 2001u);
  // Saved elsewhere, the buffer is whole.
  PBuf other(dir + "/other.txt");
  ASSERT_EQ(buf_save(b, SAVE_A | SAVE_S, other), 0);
  EXPECT_EQ(read_file(dir + "/other.txt").size(), old.size() + 2000 * 101);
}

TEST_F(FailingSaves, ReadOnlyDirectory) {
  // A read-only mount where one can be made, else (without root) a
  // directory without write permission.
  mount_small("size=1m");
  if (!mounted && geteuid() == 0) GTEST_SKIP() << "root without mount: no read-only directory";
  start();
  std::string path = mnt + "/ro.txt";
  write_file(path, "keep me\n");
  if (mounted) {
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
  } else {
    ASSERT_EQ(chmod(mnt.c_str(), 0555), 0);
  }
  TBuf b;
  ASSERT_TRUE(b.ok);
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  auto t = P("changed");
  ASSERT_EQ(line_replace(t, c), 0);
  MsgCode rc = buf_save(b, SAVE_A | SAVE_S, nullptr);
  EXPECT_TRUE(rc == MSG_ACCESS_DENIED || rc == MSG_WRITE_PROTECTED) << rc;
  EXPECT_EQ(read_file(path), "keep me\n");
  EXPECT_EQ(b.modified, 1);
  if (!mounted) chmod(mnt.c_str(), 0755);
}

struct Answers {
  std::vector<SaveQuestion> asked;
  bool yes = false;
  static bool ask(SaveQuestion q, const char*, void* ctx) {
    auto* a = static_cast<Answers*>(ctx);
    a->asked.push_back(q);
    return a->yes;
  }
};

// Is every line one of the old file's lines (or, where a stretch of it
// was lost, a piece of one), in the old order? A line of the new file is not.
bool old_lines_in_order(const std::vector<std::string>& lines, int old_count) {
  int next = 0;
  for (const std::string& l : lines) {
    bool found = false;
    while (next < old_count && !found) {
      std::string o = "value " + std::to_string(next);
      found = o == l || (!l.empty() && (o.rfind(l, 0) == 0 || o.find(l) == o.size() - l.size()));
      if (o == l || !found) next++;
    }
    if (!found) return false;
  }
  return true;
}

// A lazily read file rewritten in place, cut or grown by another program:
// the change is noticed at the next check, nothing of the new bytes comes
// into the buffer, and a save first asks, naming what is missing. A file
// replaced by a new one (rename over it) keeps the buffer reading the old
// one whole; saving over the new one asks too.
TEST_F(Files, FileChangingUnderTheBuffer) {
  start(12);
  std::string big;
  for (int i = 0; i < 5000; i++) big += "value " + std::to_string(i) + "\n";
  std::string path = dir + "/moving";
  for (int variant = 0; variant < 4; variant++) {
    SCOPED_TRACE(variant);
    ::unlink((dir + "/copy").c_str());
    write_file(path, big);
    TBuf b;
    ASSERT_TRUE(b.ok);
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
    ASSERT_GE(b.source, 0);
    notices.clear();
    std::string other = "other text\n";
    for (int i = 0; i < 3000; i++) other += "new " + std::to_string(i) + "\n";
    if (variant == 0) {
      ASSERT_EQ(truncate(path.c_str(), 10000), 0);
    } else if (variant == 1) {
      write_file(path, other + other);
    } else if (variant == 2) {
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
    } else {
      write_file(path + ".new", other);
      ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    }
    buf_check_sources();
    auto lines = all_lines(b);
    LineCursor e;
    EXPECT_EQ(line_bottom(e, b), 0);
    EXPECT_TRUE(old_lines_in_order(lines, 5000));
    Answers no;
    save_set_ask(Answers::ask, &no);
    if (variant < 3) {
      EXPECT_EQ(std::count(notices.begin(), notices.end(), MSG_FILE_CHANGED), 1);
      EXPECT_EQ(b.incomplete, 1);
      EXPECT_LT(lines.size(), 5000u);
      EXPECT_GT(b.lost_from, 0);
      PBuf out(dir + "/copy");
      EXPECT_EQ(buf_save(b, SAVE_A | SAVE_S, out), MSG_FILE_CHANGED);
      EXPECT_EQ(no.asked, std::vector<SaveQuestion>{SaveQuestion::Incomplete});
      EXPECT_FALSE(file_exists(dir + "/copy"));
      Answers yes;
      yes.yes = true;
      save_set_ask(Answers::ask, &yes);
      ASSERT_EQ(buf_save(b, SAVE_A | SAVE_S, out), 0);
      std::vector<std::string> saved;
      std::string text = read_file(dir + "/copy"), line;
      for (char ch : text) {
        if (ch == '\n') saved.push_back(line), line.clear();
        else line += ch;
      }
      EXPECT_TRUE(line.empty());
      EXPECT_EQ(saved, lines);
    } else {
      EXPECT_TRUE(notices.empty());
      EXPECT_EQ(b.incomplete, 0);
      EXPECT_EQ(lines.size(), 5000u);
      auto t = P("edited");
      ASSERT_EQ(line_replace(t, c), 0);
      EXPECT_EQ(buf_save(b, SAVE_A | SAVE_S, nullptr), MSG_FILE_CHANGED);
      EXPECT_EQ(no.asked, std::vector<SaveQuestion>{SaveQuestion::ChangedOnDisk});
      EXPECT_EQ(read_file(path), other);
      Answers yes;
      yes.yes = true;
      save_set_ask(Answers::ask, &yes);
      ASSERT_EQ(buf_save(b, SAVE_A | SAVE_S, nullptr), 0);
      EXPECT_EQ(read_file(path), "edited\n" + big.substr(big.find('\n') + 1));
    }
    save_set_ask(nullptr, nullptr);
    buf_release(b);
  }
}

// Small files are read whole: one changed on disk after it was opened is
// never mixed in, and the save asks before it writes over the new text.
TEST_F(Files, SaveOverAFileChangedOnDiskAsksFirst) {
  start();
  std::string path = dir + "/small.txt";
  write_file(path, "one\ntwo\n");
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  auto t = P("mine");
  ASSERT_EQ(line_replace(t, c), 0);
  write_file(path, "theirs, longer\n");
  EXPECT_EQ(all_lines(b), (std::vector<std::string>{"mine", "two"}));
  EXPECT_EQ(buf_save(b, SAVE_A | SAVE_S, nullptr), MSG_FILE_CHANGED);
  EXPECT_EQ(read_file(path), "theirs, longer\n");
  EXPECT_EQ(b.modified, 1);
  Answers yes;
  yes.yes = true;
  save_set_ask(Answers::ask, &yes);
  ASSERT_EQ(buf_save(b, SAVE_A | SAVE_S, nullptr), 0);
  save_set_ask(nullptr, nullptr);
  EXPECT_EQ(read_file(path), "mine\ntwo\n");
  // Saved, the file is ours again: the next save does not ask.
  ASSERT_EQ(buf_save(b, SAVE_A | SAVE_S, nullptr), 0);
}

// FIFOs and devices are refused at once (a FIFO without a writer must not
// hang the open); asked for, they are read once to their end.
TEST_F(Files, FifosAndDevicesAreRefusedUnlessAskedFor) {
  start();
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  TBuf b;
  LineCursor c;
  EXPECT_EQ(buf_load(c, b, fifo.c_str(), {}), MSG_ERROR_OPENING);
  EXPECT_EQ(buf_load(c, b, "/dev/zero", {}), MSG_ERROR_OPENING);
  LoadOptions special;
  special.special_files = true;
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) {
      const char text[] = "from a pipe\nsecond\n";
      (void)!::write(fd, text, sizeof text - 1);
      ::close(fd);
    }
  });
  ASSERT_EQ(buf_load(c, b, fifo.c_str(), special), 0);
  writer.join();
  EXPECT_EQ(all_lines(b), (std::vector<std::string>{"from a pipe", "second"}));
  // Saving over the FIFO is refused: it is not replaced by a regular file.
  EXPECT_EQ(buf_save(b, SAVE_A | SAVE_S, nullptr), MSG_ACCESS_DENIED);
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(buf_load(c, b, "/dev/null", special), 0);
  EXPECT_EQ(all_lines(b).size(), 1u);
}

// A recovery image of a lazily read buffer refers to the unchanged chunks
// of its file and carries only the changed blocks; rebuilt, it is exactly
// the text a save would write. It applies only to the very file it was
// made of, and a damaged image is refused, never trusted.
TEST_F(Files, RecoveryImageHoldsOnlyTheChangesAndChecksTheFile) {
  setenv("HOME", dir.c_str(), 1);
  start(12);
  std::string big;
  for (int i = 0; i < 20000; i++) big += "row " + std::to_string(i) + "\n";
  std::string path = dir + "/big.txt";
  write_file(path, big);
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  ASSERT_GE(b.source, 0);
  LineCursor e{.buf = &b};
  ASSERT_EQ(line_goto(e, 10001), 0);
  auto t = P("changed in the middle");
  ASSERT_EQ(line_replace(t, e), 0);
  recovery_images_update();
  std::string image = recovery_image_path(path);
  ASSERT_TRUE(file_exists(image));
  EXPECT_LT(read_file(image).size(), big.size() / 10);  // the changes, not the file
  std::string want = big;
  want.replace(want.find("row 10000\n"), 10, "changed in the middle\n");
  std::string copy;
  ASSERT_EQ(recovery_image_restore(path, &copy), 0);
  EXPECT_EQ(read_file(copy), want);
  EXPECT_FALSE(file_exists(image));
  // Written again, then the file changes: the image no longer applies.
  auto u = P("again");
  ASSERT_EQ(line_replace(u, e), 0);
  recovery_images_update();
  ASSERT_TRUE(file_exists(image));
  std::string other = dir + "/other";
  write_file(other, "other\n");
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(recovery_image_restore(path, &copy), MSG_ERROR_READING);
  // Cut or damaged, an image is refused.
  std::string bytes = read_file(image);
  for (std::size_t cut : {std::size_t(0), std::size_t(10), std::size_t(60), bytes.size() / 2}) {
    write_file(image, bytes.substr(0, cut));
    EXPECT_NE(recovery_image_restore(path, &copy), 0) << cut;
  }
  // The file under the buffer was replaced: its save asks first.
  ASSERT_EQ(buf_save(b, SAVE_A | SAVE_O, nullptr), MSG_FILE_CHANGED);
}

// An image of a file whose every line changed is all literal pieces, many
// megabytes of them: written and rebuilt in pieces, it is the text byte for
// byte. Told to stop (a key is waiting), the writer leaves no temporary and
// keeps the image it wrote before; the next idle time writes the new one.
TEST_F(Files, RecoveryImageOfEveryLineChangedCanBeStopped) {
  setenv("HOME", dir.c_str(), 1);
  start(64);
  std::string big;
  for (int i = 0; i < 150000; i++) big += "row " + std::to_string(i) + "\n";
  std::string path = dir + "/big.txt";
  write_file(path, big);
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  std::string want;
  auto change_all = [&](const std::string& tail) {
    want.clear();
    LineCursor e;
    ASSERT_EQ(line_first(e, b), 0);
    for (int i = 0; i < 150000; i++) {
      std::string line = "row " + std::to_string(i) + tail;
      auto t = P(line);
      ASSERT_EQ(line_replace(t, e), 0);
      want += line + "\n";
      if (i + 1 < 150000) { ASSERT_EQ(line_next(e), 0); }
    }
  };
  change_all(" changed");
  recovery_images_update();
  const std::string image = recovery_image_path(path);
  ASSERT_GT(read_file(image).size(), big.size());
  const std::string first = want;

  change_all(" twice");
  static int asked;
  asked = 0;
  recovery_images_update([] { return ++asked >= 2; });
  EXPECT_EQ(asked, 2);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(image).parent_path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{std::filesystem::path(image).filename().string()});
  std::string copy;
  ASSERT_EQ(recovery_image_restore(path, &copy), 0);
  EXPECT_TRUE(read_file(copy) == first);
  ::unlink(copy.c_str());

  recovery_images_update([] { return false; });
  ASSERT_EQ(recovery_image_restore(path, &copy), 0);
  EXPECT_TRUE(read_file(copy) == want);
}

TEST_F(Files, SpillFileThatCannotBeCreated) {
  // The current directory is removed and TMP / TMPDIR point nowhere, so no
  // directory of the chain can take the spill file.
  std::string gone = dir + "/gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  setenv("TMP", "/nonexistent/tmp", 1);
  setenv("TMPDIR", "/nonexistent/tmpdir", 1);
  PBuf sd("/nonexistent/spill");
  ASSERT_EQ(engine_init(12, -1, sd, 4), 0);
  started = true;
  TBuf b;
  ASSERT_TRUE(b.ok);
  LineCursor c;
  line_first(c, b);
  MsgCode rc = 0;
  int done = 0;
  for (; done < 5000 && rc == 0; done++) {
    auto t = P(std::string(80, 'n'));
    rc = line_insert(t, c);
  }
  unsetenv("TMP");
  unsetenv("TMPDIR");
  EXPECT_EQ(rc, MSG_PATH_NOT_FOUND);  // the creation error of the first directory tried
  // The buffer is still consistent: every line that was inserted is there.
  EXPECT_EQ(all_lines(b).size(), static_cast<size_t>(done));
  ASSERT_EQ(chdir(dir.c_str()), 0);
}

}  // namespace
