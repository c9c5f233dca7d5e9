// Unread extents: a file read lazily is described by a few descriptors that
// are cut as lines are needed. Every way of reaching a line (by number,
// from the end backwards, by byte position, counting) must agree with the
// same file read whole, and a save must give the file's bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "engine/internal.h"
#include "engine/text_walk.h"
#include "engine/tests/test_util.h"

namespace {

using engine_detail::E;

std::string text_of(LineCursor& c) {
  const std::uint8_t* p;
  std::int32_t l;
  if (line_get(c, &p, &l) != 0) return "<error>";
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(l));
}

FilePos sentinel_len_of(const BufRec& b) { return b.rec_len ? b.rec_len : 1; }

std::int32_t chain_length(const BufRec& b) {
  std::int32_t n = 0;
  for (BlockNo x = b.first_block; x != NO_BLOCK; x = E.desc[x].next) n++;
  return n;
}

struct Case {
  const char* name;
  std::string bytes;
  LoadOptions opt;
};

std::vector<Case> cases() {
  std::mt19937 rng(15);
  std::string lf, crlf, cr, longs, bare;
  for (int i = 0; i < 9000; i++) lf += "line " + std::to_string(i) + std::string(rng() % 60, 'a' + i % 26) + "\n";
  for (int i = 0; i < 5000; i++) crlf += std::to_string(i) + std::string(rng() % 90, '-') + "\r\n";
  for (int i = 0; i < 6000; i++) cr += "r" + std::to_string(i) + "\r";
  // Lines longer than an entry and than a chunk, and empty ones.
  for (int i = 0; i < 400; i++) longs += std::string(rng() % 9000, 'L') + (i % 7 ? "\n" : "\n\n");
  for (int i = 0; i < 7000; i++) bare += "w" + std::to_string(i) + "\n";
  bare += "no end at the last line";
  std::string bin;
  for (int i = 0; i < 120000; i++) bin += static_cast<char>(rng() % 7 == 0 ? '\n' : rng() % 256);
  return {
      {"lf", lf, {}},
      {"cr lf", crlf, {}},
      {"cr", cr, {}},
      {"long and empty lines", longs, {}},
      {"no final newline", bare, {}},
      {"records of 7", lf, {.rec_len = 7}},
      {"raw", bin, {.mode = LOAD_RAW}},
      {"raw, lines longer than an entry", longs, {.mode = LOAD_RAW}},
  };
}

class Extents : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    start(64);  // far below the files: they are read lazily
    engine_detail::extent_max = 5 * engine_geometry().chunk;
  }
  void TearDown() override {
    engine_detail::extent_max = std::int64_t{1} << 30;
    EngineTest::TearDown();
  }
};

TEST_F(Extents, LazyBufferAgreesWithTheFileReadWhole) {
  // Extents of a few chunks, and of more than one large read.
  for (std::int64_t chunks : {5, 100})
  for (const Case& k : cases()) {
    engine_detail::extent_max = chunks * engine_geometry().chunk;
    SCOPED_TRACE(std::string(k.name) + ", extents of " + std::to_string(chunks) + " chunks");
    std::string path = dir + "/f";
    write_file(path, k.bytes);
    LoadOptions whole = k.opt;
    whole.read_now = true;
    TBuf ref;
    LineCursor rc;
    ASSERT_EQ(buf_load(rc, ref, path.c_str(), whole), 0);
    std::vector<std::string> lines = all_lines(ref);
    const LineNo count = static_cast<LineNo>(lines.size());
    ASSERT_GT(count, 100);

    {  // Opening makes no descriptor per chunk; the end has the right number.
      TBuf b;
      LineCursor c;
      ASSERT_EQ(buf_load(c, b, path.c_str(), k.opt), 0);
      EXPECT_GE(b.source, 0);
      EXPECT_LE(chain_length(b), 3 + static_cast<std::int32_t>(k.bytes.size() / (chunks * b.chunk_step)));
      LineCursor e;
      ASSERT_EQ(line_bottom(e, b), 0);
      EXPECT_EQ(e.line, count);
      EXPECT_EQ(text_of(e), lines.back());
      // Back from the end, line by line.
      for (LineNo n = count - 1; n > count - 300 && n > 0; n--) {
        ASSERT_EQ(line_prev(e), 0);
        ASSERT_EQ(text_of(e), lines[static_cast<std::size_t>(n - 1)]) << "line " << n;
      }
      // The number of a line reached by position is counted on demand.
      LineNo total = 0;
      LineCursor f = e;
      f.line = -1;
      ASSERT_EQ(line_number(f, true, &total), 0);
      EXPECT_EQ(f.line, count - 299);
      EXPECT_EQ(total, count);
    }
    {  // Lines by number in any order, each once in a while twice.
      TBuf b;
      LineCursor c;
      ASSERT_EQ(buf_load(c, b, path.c_str(), k.opt), 0);
      std::mt19937 rng(7);
      for (int i = 0; i < 200; i++) {
        LineNo n = 1 + static_cast<LineNo>(rng() % static_cast<std::uint32_t>(count));
        LineCursor g{.buf = &b};
        ASSERT_EQ(line_goto(g, n), 0) << "line " << n;
        ASSERT_EQ(text_of(g), lines[static_cast<std::size_t>(n - 1)]) << "line " << n;
        if (i % 3 == 0) {
          ASSERT_EQ(line_prev(g), 0);
          if (n > 1) {
            ASSERT_EQ(text_of(g), lines[static_cast<std::size_t>(n - 2)]);
          }
        }
      }
      LineCursor g{.buf = &b};
      EXPECT_EQ(line_goto(g, count + 5), MSG_BOTTOM_OF_FILE);
      EXPECT_EQ(g.line, count);
      // Saved after all that cutting: the file's bytes.
      PBuf out(dir + "/out");
      ASSERT_EQ(buf_save(b, 0, out), 0);
      EXPECT_TRUE(read_file(dir + "/out") == k.bytes);
    }
    {  // Lines by byte position agree with the whole file's.
      TBuf b;
      LineCursor c;
      ASSERT_EQ(buf_load(c, b, path.c_str(), k.opt), 0);
      std::mt19937 rng(9);
      for (int i = 0; i < 150; i++) {
        FilePos pos = static_cast<FilePos>(rng() % static_cast<std::uint32_t>(ref.total_size));
        LineCursor g = c, h = rc;
        ASSERT_EQ(goto_point(h, pos, 0), 0);
        ASSERT_EQ(goto_point(g, pos, 0), 0) << "position " << pos;
        ASSERT_EQ(text_of(g), text_of(h)) << "position " << pos;
        PBuf t1, t2;
        ASSERT_EQ(text_range(t1, c, pos, 40), text_range(t2, rc, pos, 40));
        EXPECT_EQ(t1.str(), t2.str());
      }
    }
    {  // Saved at once, unread: the file's bytes.
      TBuf b;
      LineCursor c;
      ASSERT_EQ(buf_load(c, b, path.c_str(), k.opt), 0);
      PBuf out(dir + "/out2");
      ASSERT_EQ(buf_save(b, 0, out), 0);
      EXPECT_TRUE(read_file(dir + "/out2") == k.bytes);
    }
  }
}

// An edit in the middle of a lazy file, then the end and a save: the rest
// of the file stays byte for byte, and the line numbers after the edit move.
TEST_F(Extents, EditInTheMiddleThenEndAndSave) {
  std::string big;
  for (int i = 0; i < 20000; i++) big += "row " + std::to_string(i) + "\n";
  std::string path = dir + "/big";
  write_file(path, big);
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  LineCursor g{.buf = &b};
  ASSERT_EQ(line_goto(g, 10001), 0);
  ASSERT_EQ(text_of(g), "row 10000");
  PBuf extra("inserted");
  ASSERT_EQ(line_insert(extra, g), 0);
  LineCursor e;
  ASSERT_EQ(line_bottom(e, b), 0);
  EXPECT_EQ(e.line, 20001);
  EXPECT_EQ(text_of(e), "row 19999");
  LineCursor h{.buf = &b};
  ASSERT_EQ(line_goto(h, 15002), 0);
  EXPECT_EQ(text_of(h), "row 15000");
  PBuf out(dir + "/out");
  ASSERT_EQ(buf_save(b, 0, out), 0);
  std::string want = big;
  want.insert(big.find("row 10001\n"), "inserted\n");
  EXPECT_TRUE(read_file(dir + "/out") == want);
}

// Random inserts, replaces, deletes and joins all over a lazy file of many
// extents, with the end and positions asked for between them: the lines
// are the model's, and so is the saved file.
TEST_F(Extents, RandomEditsAcrossExtents) {
  std::mt19937 rng(33);
  std::vector<std::string> model;
  std::string text;
  for (int i = 0; i < 6000; i++) {
    std::string l(rng() % 120, static_cast<char>('a' + i % 26));
    l += std::to_string(i);
    model.push_back(l);
    text += l + "\n";
  }
  std::string path = dir + "/r";
  write_file(path, text);
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  for (int op = 0; op < 3000; op++) {
    const int n = static_cast<int>(model.size());
    const int target = 1 + static_cast<int>(rng() % static_cast<std::uint32_t>(n));
    LineCursor e{.buf = &b};
    ASSERT_EQ(line_goto(e, target), 0) << "op " << op;
    ASSERT_EQ(text_of(e), model[static_cast<std::size_t>(target - 1)]) << "op " << op;
    std::string s = "op" + std::to_string(op) + std::string(rng() % 300, '=');
    PBuf t(s.substr(0, 250));
    switch (rng() % 6) {
      case 0:
        ASSERT_EQ(line_insert(t, e), 0);
        model.insert(model.begin() + target, s.substr(0, 250));
        break;
      case 1:
        ASSERT_EQ(line_replace(t, e), 0);
        model[static_cast<std::size_t>(target - 1)] = s.substr(0, 250);
        break;
      case 2:
        if (n > 1) {
          ASSERT_EQ(line_delete(e), target == n ? MSG_BOTTOM_OF_FILE : 0);
          model.erase(model.begin() + target - 1);
        }
        break;
      case 3:
        if (target < n) {
          ASSERT_EQ(line_join_next(e), 0);
          model[static_cast<std::size_t>(target - 1)] += model[static_cast<std::size_t>(target)];
          model.erase(model.begin() + target);
        }
        break;
      case 4: {
        LineCursor last;
        ASSERT_EQ(line_bottom(last, b), 0);
        ASSERT_EQ(last.line, n);
        ASSERT_EQ(text_of(last), model.back());
        ASSERT_EQ(line_prev(last), 0);
        if (n > 1) {
          ASSERT_EQ(text_of(last), model[static_cast<std::size_t>(n - 2)]);
        }
        break;
      }
      default: {
        FilePos pos = static_cast<FilePos>(rng() % static_cast<std::uint32_t>(b.total_size));
        LineCursor g = c;
        ASSERT_EQ(goto_point(g, pos, 0), 0);
        ASSERT_EQ(line_number(g), 0);
        ASSERT_EQ(text_of(g), model[static_cast<std::size_t>(g.line - 1)]) << "position " << pos;
        break;
      }
    }
  }
  ASSERT_TRUE(all_lines(b) == model);
  std::string want;
  for (auto& l : model) want += l + "\n";
  PBuf out(dir + "/r.out");
  ASSERT_EQ(buf_save(b, 0, out), 0);
  EXPECT_TRUE(read_file(dir + "/r.out") == want);
}

// The source rewritten under a lazy buffer: no extent is read or counted
// from the changed file; the buffer keeps what it had.
TEST_F(Extents, ChangedSourceIsNotCounted) {
  std::string big;
  for (int i = 0; i < 20000; i++) big += "row " + std::to_string(i) + "\n";
  std::string path = dir + "/big";
  write_file(path, big);
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  {
    std::string other(big.size() + 10, 'x');
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
    ::close(fd);
  }
  LineCursor e;
  EXPECT_NE(line_bottom(e, b), 0);
  buf_check_sources();
  EXPECT_EQ(b.incomplete, 1);
  LineCursor f;
  ASSERT_EQ(line_bottom(f, b), 0);
  EXPECT_LT(f.line, 20000);
}

// A walk over the blocks of a lazy buffer, forwards and backwards, gives
// the file's bytes, the right line numbers and the lines at any offset.
TEST_F(Extents, TextWalkOverExtents) {
  for (std::int64_t chunks : {5, 100}) {
    engine_detail::extent_max = chunks * engine_geometry().chunk;
    SCOPED_TRACE("extents of " + std::to_string(chunks) + " chunks");
    std::mt19937 rng(3);
    std::string big;
    // Many short lines: a chunk divides into more than one block.
    for (int i = 0; i < 60000; i++) big += (i % 5 ? "" : "w" + std::to_string(i)) + std::string(rng() % 3, 'x') + "\n";
    big += "end\n";
    std::string path = dir + "/w";
    write_file(path, big);
    std::vector<std::size_t> starts{0};  // where each line starts
    for (std::size_t i = 0; i + 1 < big.size(); i++)
      if (big[i] == '\n') starts.push_back(i + 1);
    for (int pass = 0; pass < 2; pass++) {
      TBuf b;
      LineCursor c;
      ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
      TextReadAhead ahead;
      TextWalk w;
      LineCursor top;
      line_top(top, b);
      ASSERT_EQ(text_walk_start(w, top), 0);
      std::string seen;
      std::vector<TextWalk> walks;
      bool more = true;
      while (more) {
        const std::uint8_t* p;
        std::int32_t n;
        ASSERT_EQ(text_walk_bytes(w, &p, &n), 0);
        ASSERT_EQ(w.block_pos, static_cast<FilePos>(seen.size()) - 1);
        seen.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        walks.push_back(w);
        ASSERT_EQ(text_walk_step(w, 1, &more), 0);
      }
      ASSERT_TRUE(seen == "\n" + big);
      if (pass == 0) {
        // Lines at offsets in blocks met on the way.
        for (int i = 0; i < 100; i++) {
          TextWalk at = walks[rng() % walks.size()];
          const std::uint8_t* p;
          std::int32_t n;
          ASSERT_EQ(text_walk_bytes(at, &p, &n), 0);
          if (n == 0) continue;
          std::int32_t off = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(n));
          LineCursor lc;
          FilePos lp;
          ASSERT_EQ(text_walk_line(at, off, &lc, &lp), 0);
          FilePos pos = at.block_pos + off;
          if (pos < 0) continue;
          std::size_t line = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), static_cast<std::size_t>(pos)) - starts.begin());
          EXPECT_EQ(lc.line, static_cast<LineNo>(line)) << "position " << pos;
          EXPECT_EQ(lp, static_cast<FilePos>(starts[line - 1]));
          std::size_t e = big.find('\n', starts[line - 1]);
          EXPECT_EQ(text_of(lc), big.substr(starts[line - 1], e - starts[line - 1]));
        }
      } else {
        // Backwards from the end, block by block.
        std::string back;
        more = true;
        while (more) {
          const std::uint8_t* p;
          std::int32_t n;
          ASSERT_EQ(text_walk_bytes(w, &p, &n), 0);
          back.insert(0, reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
          ASSERT_EQ(w.block_pos, static_cast<FilePos>(big.size() - back.size()));
          ASSERT_EQ(text_walk_step(w, -1, &more), 0);
        }
        EXPECT_TRUE(back == "\n" + big);
        EXPECT_EQ(w.ends_before, 0);
      }
    }
  }
}

// A walk over the lines in place, forwards or backwards, sees every line's
// stored bytes and number as reading them one by one does (ends of every kind, lines longer than a
// chunk and crossing chunk ends, a last line without an end, records, raw
// entries); a walk that stops nowhere leaves the unread text undivided, and
// a stop gives a cursor on the line it stopped on.
TEST_F(Extents, LineWalkInPlace) {
  for (std::int64_t chunks : {5, 100})
  for (const Case& k : cases()) {
    engine_detail::extent_max = chunks * engine_geometry().chunk;
    SCOPED_TRACE(std::string(k.name) + ", extents of " + std::to_string(chunks) + " chunks");
    std::string path = dir + "/f";
    write_file(path, k.bytes);
    LoadOptions whole = k.opt;
    whole.read_now = true;
    TBuf ref;
    LineCursor r;
    ASSERT_EQ(buf_load(r, ref, path.c_str(), whole), 0);
    std::vector<std::string> want;
    for (LineCursor c = (line_top(r, ref), r); line_next(c) == 0;) {
      const std::uint8_t* p;
      std::int32_t l;
      ASSERT_EQ(line_get_raw(c, &p, &l), 0);
      want.emplace_back(reinterpret_cast<const char*>(p), static_cast<std::size_t>(l));
    }
    ASSERT_GT(want.size(), 100u);
    const bool text = !k.opt.rec_len && k.opt.mode != LOAD_RAW;

    {  // The whole walk, from the top and from a line inside.
      TBuf b;
      LineCursor c;
      ASSERT_EQ(buf_load(c, b, path.c_str(), k.opt), 0);
      const std::int32_t before = chain_length(b);
      TextReadAhead ahead;
      for (LineNo from : {LineNo{0}, LineNo{57}}) {
        LineCursor top;
        line_top(top, b);
        if (from > 0) { ASSERT_EQ(line_goto(top, from), 0); }
        std::vector<std::string> seen;
        LineNo expect = from + 1;
        const LineVisit all = [&](LineNo n, const std::uint8_t* p, std::int32_t l) -> MsgCode {
          if (n != expect++) return MSG_INVALID_POINT;
          seen.emplace_back(reinterpret_cast<const char*>(p), static_cast<std::size_t>(l));
          return 0;
        };
        bool found = true;
        LineCursor at;
        ASSERT_EQ(text_walk_lines(top, all, &found, &at), 0);
        EXPECT_FALSE(found);
        ASSERT_EQ(seen.size(), want.size() - static_cast<std::size_t>(from));
        for (std::size_t i = 0; i < seen.size(); i++)
          ASSERT_EQ(seen[i], want[i + static_cast<std::size_t>(from)]) << "line " << i + 1 + static_cast<std::size_t>(from);
      }
      // Backwards, from the last line and from a line inside.
      for (LineNo from : {static_cast<LineNo>(want.size()), LineNo{90}}) {
        LineCursor last;
        line_top(last, b);
        ASSERT_EQ(line_goto(last, from), 0);
        std::vector<std::string> seen;
        LineNo expect = from - 1;
        const LineVisit all = [&](LineNo n, const std::uint8_t* p, std::int32_t l) -> MsgCode {
          if (n != expect--) return MSG_INVALID_POINT;
          seen.emplace_back(reinterpret_cast<const char*>(p), static_cast<std::size_t>(l));
          return 0;
        };
        bool found = true;
        LineCursor at;
        ASSERT_EQ(text_walk_lines_back(last, all, &found, &at), 0);
        EXPECT_FALSE(found);
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(from - 1));
        for (std::size_t i = 0; i < seen.size(); i++)
          ASSERT_EQ(seen[i], want[static_cast<std::size_t>(from) - 2 - i]) << "line " << from - 1 - static_cast<LineNo>(i);
      }
      // Text lines are looked at where they lie: beyond the line it began
      // on and the first chunk, the walk only parts a long extent into the
      // window's pieces (a quarter of its 128 KB), and reads the piece that
      // holds the last chunk (its missing line end is added) chunk by chunk.
      const std::int32_t piece = 32 * 1024, tail = piece / engine_geometry().chunk;
      if (text) {
        EXPECT_LE(chain_length(b), before + 6 + tail + static_cast<std::int32_t>(k.bytes.size() / piece))
            << "before the walk: " << before;
      }
    }

    {  // Stops: on the first line, on lines that cross chunk ends, the last.
      std::vector<LineNo> stops{1, static_cast<LineNo>(want.size())};
      FilePos pos = 0;
      const FilePos chunk = engine_geometry().chunk;
      for (std::size_t i = 0; i < want.size() && stops.size() < 12; i++) {
        const FilePos end = pos + static_cast<FilePos>(want[i].size());
        if (pos / chunk != (end - 1) / chunk) stops.push_back(static_cast<LineNo>(i + 1));
        pos = end;
      }
      for (LineNo stop : stops) {
        TBuf b;
        LineCursor c;
        ASSERT_EQ(buf_load(c, b, path.c_str(), k.opt), 0);
        TextReadAhead ahead;
        LineCursor top;
        line_top(top, b);
        const LineVisit until = [&](LineNo n, const std::uint8_t*, std::int32_t) -> MsgCode { return n == stop; };
        for (int back = 0; back < 2; back++) {
          if (back && stop == static_cast<LineNo>(want.size())) continue;
          LineCursor from;
          line_top(from, b);
          if (back) { ASSERT_EQ(line_bottom(from, b), 0); }
          bool found = false;
          LineCursor at;
          ASSERT_EQ(back ? text_walk_lines_back(from, until, &found, &at) : text_walk_lines(from, until, &found, &at), 0);
          ASSERT_TRUE(found) << "line " << stop << (back ? " backwards" : "");
          EXPECT_EQ(at.line, stop);
          const std::uint8_t* p;
          std::int32_t l;
          ASSERT_EQ(line_get_raw(at, &p, &l), 0);
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(l)),
                    want[static_cast<std::size_t>(stop - 1)]) << "line " << stop << (back ? " backwards" : "");
          EXPECT_EQ(line_number(at), 0);
          EXPECT_EQ(at.line, stop);
        }
      }
    }
  }
}

// Every full walk over a file of many extents (the bytes forwards and
// backwards, as a literal search reads them; the lines both ways, as a
// pattern search or a save with line options reads them; the end) leaves
// the descriptor count where it was, give or take the few chunks that must
// be read (the file's last, where a walk stops), in every load mode (a save
// line by line too):
// the unread text is looked at in place, not cut into pieces that stay.
TEST_F(Extents, FullWalksLeaveTheDescriptorsAsTheyWere) {
  std::mt19937 rng(21);
  std::string text, bin;
  while (text.size() < 3u << 20) text += "line " + std::to_string(text.size()) + std::string(rng() % 70, 'x') + "\n";
  while (bin.size() < 3u << 20) bin += static_cast<char>(rng() % 9 == 0 ? '\n' : rng() % 256);
  const struct {
    const char* name;
    const std::string* bytes;
    LoadOptions opt;
  } shapes[] = {
      {"text", &text, {}},
      {"records of 9", &text, {.rec_len = 9}},
      {"raw", &bin, {.mode = LOAD_RAW}},
  };
  constexpr std::int32_t kFew = 8;  // the last chunk, the one a walk starts in, a line's chunks
  for (std::int64_t chunks : {5, 1 << 18})
  for (const auto& k : shapes) {
    engine_detail::extent_max = chunks * engine_geometry().chunk;
    SCOPED_TRACE(std::string(k.name) + ", extents of " + std::to_string(chunks) + " chunks");
    const std::string path = dir + "/f";
    write_file(path, *k.bytes);
    TBuf b;
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, path.c_str(), k.opt), 0);
    const std::int32_t before = chain_length(b);
    const std::int32_t reads_before = cache_stats().chunk_reads;
    TextReadAhead ahead;
    LineCursor top;
    line_top(top, b);
    {  // The bytes, forwards then backwards.
      TextWalk w;
      ASSERT_EQ(text_walk_start(w, top), 0);
      std::size_t seen = 0;
      for (bool more = true; more;) {
        const std::uint8_t* p;
        std::int32_t n;
        ASSERT_EQ(text_walk_bytes(w, &p, &n), 0);
        seen += static_cast<std::size_t>(n);
        ASSERT_EQ(text_walk_step(w, 1, &more), 0);
      }
      EXPECT_GE(seen, k.bytes->size());
      const LineNo last_ends = w.ends_before;
      for (bool more = true; more;) ASSERT_EQ(text_walk_step(w, -1, &more), 0);
      EXPECT_EQ(w.ends_before, 0);
      EXPECT_EQ(w.block_pos, -sentinel_len_of(b));
      EXPECT_GT(last_ends, 1000);
      EXPECT_LE(chain_length(b), before + kFew) << "after the bytes";
    }
    LineNo lines = 0;
    {  // The lines, forwards then backwards, each once.
      LineNo expect = 1;
      bool found = true;
      LineCursor at;
      ASSERT_EQ(text_walk_lines(top, [&](LineNo n, const std::uint8_t*, std::int32_t) -> MsgCode {
        return n == expect++ ? 0 : MSG_INVALID_POINT;
      }, &found, &at), 0);
      EXPECT_FALSE(found);
      lines = expect - 1;
      LineCursor e;
      ASSERT_EQ(line_bottom(e, b), 0);
      EXPECT_EQ(e.line, lines);
      ASSERT_EQ(text_walk_lines_back(e, [&](LineNo n, const std::uint8_t*, std::int32_t) -> MsgCode {
        return n == --expect - 1 ? 0 : MSG_INVALID_POINT;
      }, &found, &at), 0);
      EXPECT_FALSE(found);
      EXPECT_EQ(expect, 2);
      EXPECT_LE(chain_length(b), before + kFew) << "after the lines";
    }
    {  // A stop in the middle reads only the chunk of that line.
      bool found = false;
      LineCursor at;
      ASSERT_EQ(text_walk_lines(top, [&](LineNo n, const std::uint8_t*, std::int32_t) -> MsgCode {
        return n == lines / 2;
      }, &found, &at), 0);
      ASSERT_TRUE(found);
      EXPECT_EQ(at.line, lines / 2);
      LineCursor again;
      line_top(again, b);
      ASSERT_EQ(line_goto(again, lines / 2), 0);
      EXPECT_EQ(text_of(at), text_of(again));
      EXPECT_LE(chain_length(b), before + 2 * kFew) << "after the stop";
    }
    EXPECT_LE(cache_stats().chunk_reads - reads_before, 3 * kFew);
    TBuf ref;
    LineCursor rc;
    LoadOptions whole = k.opt;
    whole.read_now = true;
    ASSERT_EQ(buf_load(rc, ref, path.c_str(), whole), 0);
    {  // A save line by line (records and raw entries always go so).
      const std::uint16_t opt = b.rec_len ? SAVE_B : SAVE_E;
      PBuf want_out(dir + "/want"), got_out(dir + "/got");
      ASSERT_EQ(buf_save(ref, opt, want_out), 0);
      const std::int32_t reads = cache_stats().chunk_reads;
      ASSERT_EQ(buf_save(b, opt, got_out), 0);
      EXPECT_LE(cache_stats().chunk_reads - reads, kFew);
      EXPECT_TRUE(read_file(dir + "/got") == read_file(dir + "/want"));
      if (b.rec_len) { EXPECT_TRUE(read_file(dir + "/got") == *k.bytes); }
      EXPECT_LE(chain_length(b), before + 2 * kFew) << "after the save";
    }
    // The counts carried over by the cuts agree with the file read whole.
    LineCursor re;
    ASSERT_EQ(line_bottom(re, ref), 0);
    EXPECT_EQ(re.line, lines);
    LineCursor mid{.buf = &b};
    ASSERT_EQ(line_goto(mid, lines - 7), 0);
    LineCursor rmid{.buf = &ref};
    ASSERT_EQ(line_goto(rmid, lines - 7), 0);
    EXPECT_EQ(text_of(mid), text_of(rmid));
  }
}

// A save with line options (tabs expanded or made, blanks stripped) of a
// file read lazily writes what the same save of the file read whole writes,
// and reads the lines of unread chunks in place: they stay unread.
TEST_F(Extents, SaveWithLineOptionsLeavesUnreadTextUnread) {
  std::mt19937 rng(8);
  std::string text;
  for (int i = 0; i < 12000; i++)
    text += std::string(rng() % 3, '\t') + "word " + std::to_string(i) + std::string(rng() % 12, ' ') +
            (i % 9 ? "x\tx" : "") + std::string(rng() % 2, ' ') + (i % 1000 == 0 ? std::string(5000, 'L') : "") + "\n";
  text += "last line, no end  ";
  engine_detail::extent_max = std::int64_t{1} << 30;
  const std::string path = dir + "/f";
  write_file(path, text);
  for (std::uint16_t opt : {SAVE_E, SAVE_T, SAVE_S, static_cast<std::uint16_t>(SAVE_E | SAVE_S)}) {
    SCOPED_TRACE("options " + std::to_string(opt));
    TBuf ref;
    LineCursor r;
    ASSERT_EQ(buf_load(r, ref, path.c_str(), {.read_now = true}), 0);
    PBuf want_out(dir + "/want");
    ASSERT_EQ(buf_save(ref, opt, want_out), 0);
    TBuf b;
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
    const std::int32_t before = chain_length(b);
    PBuf got_out(dir + "/got");
    ASSERT_EQ(buf_save(b, opt, got_out), 0);
    EXPECT_TRUE(read_file(dir + "/got") == read_file(dir + "/want"));
    EXPECT_NE(read_file(dir + "/got"), text);
    // A strip after the save changes only the lines that end in blanks.
    if (opt & SAVE_S) {
      std::vector<std::string> want = all_lines(ref), got = all_lines(b);
      EXPECT_TRUE(got == want);
    } else {
      EXPECT_LE(chain_length(b), before + 8);
    }
  }
}

// A strip after a save with S changes the few lines that end in blanks and
// leaves the rest of the file unread.
TEST_F(Extents, StripAfterASaveReadsOnlyTheLinesItChanges) {
  engine_detail::extent_max = std::int64_t{1} << 30;
  std::string text, want;
  for (int i = 0; i < 60000; i++) {
    const std::string line = "line " + std::to_string(i) + (i % 7 ? " of words" : "");
    const bool blanks = i == 3 || i == 31000 || i == 59998;
    text += line + (blanks ? "   " : "") + "\n";
    want += line + "\n";
  }
  const std::string path = dir + "/f";
  write_file(path, text);
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  const std::int32_t before = chain_length(b);
  PBuf out(dir + "/out");
  ASSERT_EQ(buf_save(b, SAVE_S, out), 0);
  EXPECT_TRUE(read_file(dir + "/out") == want);
  EXPECT_LE(chain_length(b), before + 3 * 4 + 4);
  std::string now;
  for (const std::string& l : all_lines(b)) now += l + "\n";
  EXPECT_TRUE(now == want);
}

// A sparse file past 4 GB (its hole is one line of NULs): the end is found
// by counting, with the right number; the last line is edited and undone.
TEST_F(EngineTest, ASparseFilePastFourGigabytes) {
  start();
  std::string path = dir + "/sparse";
  write_file(path, "first line\n");
  const std::int64_t size = 5LL << 30;
  const std::string tail = "\nnext to last\nlast line\n";
  ASSERT_EQ(truncate(path.c_str(), size - static_cast<std::int64_t>(tail.size())), 0);
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  EXPECT_EQ(b.total_size, size);
  EXPECT_LE(chain_length(b), 8);
  LineCursor e;
  ASSERT_EQ(line_bottom(e, b), 0);
  EXPECT_EQ(e.line, 4);
  EXPECT_EQ(text_of(e), "last line");
  ASSERT_EQ(line_prev(e), 0);
  EXPECT_EQ(text_of(e), "next to last");
  LineNo total = 0;
  LineCursor f = e;
  f.line = -1;
  ASSERT_EQ(line_number(f, true, &total), 0);
  EXPECT_EQ(f.line, 3);
  EXPECT_EQ(total, 4);
  LineCursor p{.buf = &b};
  ASSERT_EQ(goto_point(p, size - 5, 0), 0);
  EXPECT_EQ(text_of(p), "last line");
  // An edit of the last line, and its undo.
  b.undo.steps_limit = 10;
  ASSERT_EQ(line_goto(p, 4), 0);
  PBuf now("last line, edited");
  ASSERT_EQ(line_replace(now, p), 0);
  ASSERT_EQ(line_bottom(e, b), 0);
  EXPECT_EQ(text_of(e), "last line, edited");
  EXPECT_EQ(b.total_size, size + 8);
  buf_release(b);
  unlink(path.c_str());
}

// A walk over the whole of a file far larger than its share of the cache
// keeps memory to that share: the blocks it reads go first; a block in use
// before it (shown, or changed) is still in memory after it.
TEST_F(EngineTest, AWalkDoesNotFillTheCache) {
  start(4096);
  const std::int32_t limit = cache_stats().limit_blocks;
  std::string big;
  // The walk reads chunks into blocks: a read-ahead without the window
  // that would let it look at them in place.
  for (int i = 0; i < 150000; i++) big += "record " + std::to_string(100000 + i) + " of fifty\n";
  ASSERT_GT(static_cast<std::int64_t>(big.size()), read_whole_limit());
  std::string path = dir + "/r";
  write_file(path, big);
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {.rec_len = 25}), 0);
  LineCursor shown{.buf = &b};
  ASSERT_EQ(line_goto(shown, 40), 0);
  std::string before = text_of(shown);
  LineCursor edited{.buf = &b};
  ASSERT_EQ(line_goto(edited, 60000), 0);
  PBuf now("changed record, kept in memory");
  ASSERT_EQ(line_replace(now, edited), 0);
  {
    engine_detail::ReadAheadScope ahead;
    TextWalk w;
    LineCursor top;
    line_top(top, b);
    ASSERT_EQ(text_walk_start(w, top), 0);
    std::size_t seen = 0;
    bool more = true;
    while (more) {
      const std::uint8_t* p;
      std::int32_t n;
      ASSERT_EQ(text_walk_bytes(w, &p, &n), 0);
      seen += static_cast<std::size_t>(n);
      ASSERT_EQ(text_walk_step(w, 1, &more), 0);
    }
    EXPECT_GT(seen, big.size() - 100);
  }
  CacheStats after = cache_stats();
  EXPECT_LT(after.blocks_obtained, limit / 4) << "limit " << limit;
  EXPECT_EQ(after.spill_writes, 0);
  // What was in use is still there: no read brings it back.
  LineCursor again{.buf = &b};
  ASSERT_EQ(line_goto(again, 40), 0);
  EXPECT_EQ(text_of(again), before);
  ASSERT_EQ(line_goto(again, 60000), 0);
  EXPECT_EQ(text_of(again), "changed record, kept in memory");
  EXPECT_EQ(cache_stats().chunk_reads, after.chunk_reads);
  EXPECT_EQ(cache_stats().spill_reads, after.spill_reads);
}

}  // namespace
