// Editing inside a line in place: line_splice against a model of the line,
// in LF and CR LF buffers, in a small cache, the ends it refuses, and its
// undo record undone and redone; text_bytes reading a line where it lies.
#include <random>

#include "engine/tests/test_util.h"
#include "engine/internal.h"
#include "engine/undo.h"

namespace {

class Splice : public EngineTest {
 public:
  void begin(std::int32_t mem_kb) { start(mem_kb); }
};

const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::string line_text_of(BufRec& b, LineNo n) {
  LineCursor c;
  EXPECT_EQ(line_first(c, b), 0);
  EXPECT_EQ(line_goto(c, n), 0);
  const std::uint8_t* p;
  std::int32_t l;
  EXPECT_EQ(line_get(c, &p, &l), 0);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(l));
}

// Lines "head", a long line, "tail"; c ends on the long line.
void make_text(BufRec& b, const std::string& longl, LineCursor* c) {
  ASSERT_EQ(line_first(*c, b), 0);
  ASSERT_EQ(line_replace(PBuf("head"), *c), 0);
  ASSERT_EQ(line_insert_bytes(u8(longl), static_cast<std::int32_t>(longl.size()), *c), 0);
  LineCursor t = *c;
  ASSERT_EQ(line_insert(PBuf("tail"), t), 0);
}

std::string random_bytes(std::mt19937& rng, size_t n) {
  static const char pool[] = "abc\t xyz\xc3\xa9";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += pool[rng() % (sizeof pool - 1)];
  return s;
}

void random_splices(Splice& t, std::uint8_t nl1, std::uint8_t nl2, std::int32_t mem_kb, bool undo) {
  t.begin(mem_kb);
  TBuf b;
  ASSERT_TRUE(b.ok);
  b.newline1 = nl1;
  b.newline2 = nl2;
  std::mt19937 rng(7);
  std::string model = random_bytes(rng, 40000);
  LineCursor c;
  make_text(b, model, &c);
  if (undo) b.undo.steps_limit = 1000;
  std::vector<std::string> versions{model};
  ASSERT_EQ(undo_end_command(b, nullptr, false), 0);
  for (int k = 0; k < 300; ++k) {
    const std::int64_t at = static_cast<std::int64_t>(rng() % (model.size() + 1));
    const std::int64_t most = static_cast<std::int64_t>(model.size()) - at;
    const std::int64_t remove = std::min<std::int64_t>(most, k % 5 == 0 ? rng() % 2000 : rng() % 4);
    const std::string text = random_bytes(rng, k % 7 == 0 ? rng() % 1500 : rng() % 3);
    ASSERT_EQ(line_splice(c, at, remove, u8(text), static_cast<std::int32_t>(text.size())), 0)
        << "step " << k;
    model.replace(static_cast<size_t>(at), static_cast<size_t>(remove), text);
    if (undo && (remove > 0 || !text.empty())) {
      ASSERT_EQ(undo_end_command(b, nullptr, false), 0);
      versions.push_back(model);
    }
    // The cursor stays on the line, its neighbours as they were.
    const std::uint8_t* p;
    std::int32_t l;
    ASSERT_EQ(line_get(c, &p, &l), 0);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(l)), model) << "step " << k;
    std::int64_t counted = -1;
    ASSERT_EQ(line_length(c, &counted), 0);
    ASSERT_EQ(counted, static_cast<std::int64_t>(model.size())) << "step " << k;
    if (k % 50 == 0) {
      // Stepping over the long line both ways lands on its neighbours.
      LineCursor s = c;
      ASSERT_EQ(line_next(s), 0);
      const std::uint8_t* q;
      std::int32_t ql;
      ASSERT_EQ(line_get(s, &q, &ql), 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(q), static_cast<size_t>(ql)), "tail");
      ASSERT_EQ(line_prev(s), 0);
      EXPECT_EQ(s.block_pos + s.offset, c.block_pos + c.offset);
      ASSERT_EQ(line_prev(s), 0);
      ASSERT_EQ(line_get(s, &q, &ql), 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(q), static_cast<size_t>(ql)), "head");
      EXPECT_EQ(line_text_of(b, 1), "head");
      EXPECT_EQ(line_text_of(b, 3), "tail");
      LineCursor e;
      LineNo total = 0;
      ASSERT_EQ(line_first(e, b), 0);
      ASSERT_EQ(line_number(e, true, &total), 0);
      EXPECT_EQ(total, 3);
    }
  }
  if (!undo) return;
  UndoView v;
  bool restored;
  for (size_t i = versions.size() - 1; i > 0; --i) {
    ASSERT_EQ(undo_step(b, 'U', &v, &restored), 0) << i;
    ASSERT_EQ(line_text_of(b, 2), versions[i - 1]) << i;
  }
  for (size_t i = 1; i < versions.size(); ++i) {
    ASSERT_EQ(undo_step(b, 'R', &v, &restored), 0) << i;
    ASSERT_EQ(line_text_of(b, 2), versions[i]) << i;
  }
  EXPECT_EQ(line_text_of(b, 1), "head");
  EXPECT_EQ(line_text_of(b, 3), "tail");
}

TEST_F(Splice, RandomSplicesLf) { random_splices(*this, 10, 10, -1, false); }
TEST_F(Splice, RandomSplicesCrLfSmallCache) { random_splices(*this, 13, 10, 64, false); }
TEST_F(Splice, UndoneAndRedoneStepByStep) { random_splices(*this, 13, 10, 64, true); }

TEST_F(Splice, RefusesTheLineEndAndPlacesOutsideTheText) {
  start();
  TBuf b;
  ASSERT_TRUE(b.ok);
  LineCursor c;
  make_text(b, std::string(1000, 'q'), &c);
  struct Case {
    std::int64_t at, remove;
    MsgCode rc;
  } cases[] = {
      {1000, 0, 0},                       // at the end: an insert
      {999, 1, 0},                        // the last byte
      {1000, 1, MSG_INVALID_POINT},       // the CR of the end
      {998, 3, MSG_INVALID_POINT},        // through the end
      {5000, 0, MSG_INVALID_POINT},       // past the line (into the next one)
      {-1, 0, MSG_INVALID_ARGUMENT},
  };
  const std::string before(1000, 'q');
  for (const Case& k : cases) {
    ASSERT_EQ(line_replace_bytes(u8(before), 1000, c), 0);
    LineCursor d = c;
    EXPECT_EQ(line_splice(d, k.at, k.remove, u8("Z"), 1), k.rc) << k.at << " " << k.remove;
    if (k.rc != 0) { EXPECT_EQ(line_text_of(b, 2), before); }
  }
  EXPECT_EQ(line_text_of(b, 3), "tail");
  LineCursor top;
  line_top(top, b);
  EXPECT_EQ(line_splice(top, 0, 0, u8("Z"), 1), MSG_TOP_OF_FILE);
}

TEST_F(Splice, TextBytesReadsALineWhereItLies) {
  start(64);
  TBuf b;
  ASSERT_TRUE(b.ok);
  std::string longl;
  for (int i = 0; i < 30000; ++i) longl += static_cast<char>('a' + i % 26);
  LineCursor c;
  make_text(b, longl, &c);
  const FilePos line_pos = c.block_pos + c.offset;
  for (std::int64_t from : {0L, 1L, 254L, 255L, 4095L, 29990L}) {
    std::string got;
    ASSERT_EQ(text_bytes(c, line_pos + from, 300, &got), 0);
    // The bytes past the text are its end and the next line.
    const std::string want = (longl + "\r\ntail\r\n").substr(static_cast<size_t>(from), 300);
    EXPECT_EQ(got, want) << from;
  }
  std::string none;
  EXPECT_EQ(text_bytes(c, b.total_size, 10, &none), MSG_INVALID_POINT);
}

}  // namespace

namespace {

// A file read lazily, its long line spread over unread extents of a few
// chunks: the steps over it both ways, its length, and a splice in the
// middle of an extent never read before.
class SpliceLazy : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    start(64);
    engine_detail::extent_max = 3 * engine_geometry().chunk;
  }
  void TearDown() override {
    engine_detail::extent_max = std::int64_t{1} << 30;
    EngineTest::TearDown();
  }
};

TEST_F(SpliceLazy, StepsOverALongLineInUnreadExtents) {
  std::string longl;
  for (int i = 0; longl.size() < 400000; ++i) longl += "word" + std::to_string(i) + " ";
  for (const char* nl : {"\n", "\r\n"}) {
    SCOPED_TRACE(nl[0] == '\r' ? "CR LF" : "LF");
    const std::string path = dir + "/f";
    write_file(path, std::string("head") + nl + longl + nl + "tail" + nl);
    TBuf b;
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, path.c_str(), LoadOptions{}), 0);
    ASSERT_EQ(line_first(c, b), 0);
    // From the last line back: the long line is passed by its extents.
    LineCursor t;
    ASSERT_EQ(line_bottom(t, b), 0);
    EXPECT_EQ(t.line, 3);
    ASSERT_EQ(line_prev(t), 0);
    LineCursor l = c;
    ASSERT_EQ(line_next(l), 0);
    EXPECT_EQ(t.block_pos + t.offset, l.block_pos + l.offset);
    std::int64_t len = 0;
    ASSERT_EQ(line_length(t, &len), 0);
    EXPECT_EQ(len, static_cast<std::int64_t>(longl.size()));
    ASSERT_EQ(line_splice(t, 200001, 3, u8("XY"), 2), 0);
    std::string want = longl;
    want.replace(200001, 3, "XY");
    EXPECT_EQ(line_text_of(b, 2), want);
    ASSERT_EQ(line_next(t), 0);
    EXPECT_EQ(line_text_of(b, 3), "tail");
    ASSERT_EQ(line_prev(t), 0);
    ASSERT_EQ(line_prev(t), 0);
    const std::uint8_t* p;
    std::int32_t n;
    ASSERT_EQ(line_get(t, &p, &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)), "head");
  }
}

}  // namespace
