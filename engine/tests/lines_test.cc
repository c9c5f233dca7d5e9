// Line storage: geometry, the line cursor, inserts, replaces and deletes
// across block splits (checked against a plain list of strings), positions,
// the fix-up hook, copying lines, tab columns.
#include <random>

#include "engine/tests/test_util.h"

namespace {

// The length is passed on explicitly, so a zero byte inside a line does not cut the string short.
std::string S(const std::uint8_t* p, std::int32_t l) {
  return std::string(reinterpret_cast<const char*>(p), l);
}

PBuf P(const std::string& s) { return PBuf(s); }

class Lines : public EngineTest {};

TEST(Geometry, BlockSizeChoice) {
  // In each row the last three sizes move together: the allocation is 18 bytes above the payload
  // and the image 3 above it, as in 4421, 4403 and 4406. A change to one constant therefore shows
  // up in several columns.
  struct Row { std::int32_t m; bool ems; std::int32_t s, l, a, i; } rows[] = {
      {0, false, 4096, 4421, 4403, 4406},
      {2, false, 4096, 4421, 4403, 4406},
      {4, false, 4096, 4421, 4403, 4406},
      {600, false, 16384, 17631, 17613, 17616},
      {0, true, 5046, 5443, 5425, 5428},
  };
  for (auto& r : rows) {
    BlockGeometry g = block_geometry_for(r.m, r.ems);
    EXPECT_EQ(g.chunk, r.s) << r.m;
    EXPECT_EQ(g.alloc, r.l) << r.m;
    EXPECT_EQ(g.payload, r.a) << r.m;
    EXPECT_EQ(g.image, r.i) << r.m;
  }
  // The descriptor count depends on the first argument too, although 0 and 4 give the same block
  // sizes above.
  EXPECT_EQ(block_geometry_for(0, false).descriptors, 2);
  EXPECT_EQ(block_geometry_for(4, false).descriptors, 900);
}

TEST_F(Lines, EmptyBuffer) {
  start();
  TBuf b;
  ASSERT_TRUE(b.ok);
  LineCursor c;
  ASSERT_EQ(line_first(c, b), 0);
  EXPECT_EQ(c.line, 1);
  EXPECT_EQ(all_lines(b), std::vector<std::string>{""});
  EXPECT_EQ(b.total_size, 2);  // CR LF
  // The message tells that no line follows the deleted one. The delete has still been done, as the
  // line number and the size of 0 show.
  EXPECT_EQ(line_delete(c), MSG_BOTTOM_OF_FILE);
  EXPECT_EQ(c.line, 0);
  EXPECT_EQ(b.total_size, 0);
  EXPECT_EQ(line_next(c), MSG_BOTTOM_OF_FILE);
  EXPECT_EQ(line_delete(c), MSG_TOP_OF_FILE);  // the sentinel stays
  EXPECT_EQ(line_prev(c), MSG_TOP_OF_FILE);
  // Starting at -5 proves that the call writes the total, since a total left alone could not pass
  // for 0.
  LineNo total = -5;
  EXPECT_EQ(line_number(c, true, &total), 0);
  EXPECT_EQ(total, 0);
}

TEST_F(Lines, LongLinesStayWhole) {
  start();
  TBuf b;
  ASSERT_TRUE(b.ok);
  LineCursor c;
  line_first(c, b);
  // With 300 bytes the length does not fit in a single byte, so a length cut to 8 bits would come
  // back as 44.
  std::string longl(300, 'x');
  ASSERT_EQ(line_insert_bytes(reinterpret_cast<const std::uint8_t*>(longl.data()), 300, c), 0);
  ASSERT_EQ(line_insert_bytes(reinterpret_cast<const std::uint8_t*>(longl.data()), 300, c), 0);
  const std::uint8_t* p;
  std::int32_t l;
  ASSERT_EQ(line_get(c, &p, &l), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), l), longl);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), MSG_LINES_TRUNCATED), 0);
  // LF-only buffers keep one-byte newlines on new lines.
  TBuf lf;
  ASSERT_TRUE(lf.ok);
  // The newline bytes are read when a line is made. Changing them here affects later inserts only,
  // so the buffer then holds a line ending in CR LF and one ending in LF.
  lf.newline1 = lf.newline2 = 10;
  LineCursor d;
  line_first(d, lf);
  auto t = P("abc");
  ASSERT_EQ(line_insert(t, d), 0);
  EXPECT_EQ(lf.total_size, 2 + 4);  // the empty line's CR LF stays as it was made
  PBuf raw;
  // The block's position in the file plus the cursor's offset in the block gives the file position
  // of the line's first byte. Four bytes from there take in the newline, which line_get leaves
  // out.
  ASSERT_EQ(text_range(raw, d, d.block_pos + d.offset, 4), 0);
  EXPECT_EQ(raw.str(), "abc\n");
}

// Random edits checked against a vector of strings, with a view cursor on
// every tenth line kept in place by line_cursor_fix from the hook.
struct Views {
  // cursors and texts run in parallel: entry i of one belongs to entry i of the other.
  std::vector<LineCursor> cursors;
  std::vector<std::string> texts;  // what each view's line held when placed
  int calls = 0;
};

// Runs inside the edit that calls it. Only cursors of the edited buffer are adjusted, because
// block numbers and offsets of another buffer's cursor are not touched by this change; calls
// counts every announcement, splits included.
void fix_views(BufRec& buf, const LineCursor& c, std::int16_t n, std::int32_t d, BlockNo split,
               std::int16_t lines, void* ctx) {
  auto* v = static_cast<Views*>(ctx);
  v->calls++;
  for (auto& r : v->cursors)
    if (r.buf == &buf) line_cursor_fix(r, c, n, d, split, lines);
}

// Applies the same random edit to the buffer and to the model, about half inserts, three tenths
// replaces and the rest deletes, so the text grows over time. The fixed seed makes a failure
// repeatable. It returns void because the ASSERT macros leave with a bare return.
void random_edits(BufRec& b, std::vector<std::string>& model, unsigned seed, int ops,
                  Views* views) {
  std::mt19937 rng(seed);
  LineCursor c;
  for (int op = 0; op < ops; op++) {
    int n = static_cast<int>(model.size());
    int target = n ? static_cast<int>(rng() % n) + 1 : 0;
    // A fresh cursor each round makes line_goto find the line without help from where the last
    // edit ended. Target 0, used when the model is empty, is the sentinel.
    ASSERT_EQ(line_goto(c = LineCursor{.buf = &b}, target), 0) << "op " << op;
    ASSERT_EQ(c.line, target);
    int kind = rng() % 10;
    std::string text(rng() % 120, 'a' + op % 26);
    // A capital at the start marks where a line begins, so text that slips over a line boundary
    // does not compare equal.
    if (!text.empty()) text[0] = static_cast<char>('A' + op % 26);
    if (kind < 5 || n == 0) {
      auto t = P(text);
      ASSERT_EQ(line_insert(t, c), 0);
      // Lines count from 1 and the model from 0, so inserting at index target puts the text after
      // line target, as line_insert does.
      model.insert(model.begin() + target, text);
      ASSERT_EQ(c.line, target + 1);
    } else if (kind < 8) {
      auto t = P(text);
      ASSERT_EQ(line_replace(t, c), 0);
      model[target - 1] = text;
    } else {
      MsgCode rc = line_delete(c);
      model.erase(model.begin() + target - 1);
      // n is the size before the delete, so target == n means the last line went. That case
      // returns a message although the delete succeeded.
      ASSERT_EQ(rc, target == n ? MSG_BOTTOM_OF_FILE : 0);
    }
    if (views && op % 97 == 0) {
      for (size_t i = 0; i < views->cursors.size(); i++) {
        const std::uint8_t* p;
        std::int32_t l;
        ASSERT_EQ(line_get(views->cursors[i], &p, &l), 0) << "view " << i << " op " << op;
        ASSERT_EQ(S(p, l), views->texts[i]) << "view " << i << " op " << op;
      }
    }
  }
}

TEST_F(Lines, RandomEditsAgainstModel) {
  for (std::int32_t kb : {-1, 12}) {  // no limit, then 3 blocks
    SCOPED_TRACE(kb);
    start(kb, 0);                     // D = 2, so the table grows many times
    TBuf b;
    ASSERT_TRUE(b.ok);
    std::vector<std::string> model{""};
    random_edits(b, model, 7, 3000, nullptr);
    EXPECT_EQ(all_lines(b), model);
    LineCursor c;
    ASSERT_EQ(line_bottom(c, b), 0);
    EXPECT_EQ(c.line, static_cast<LineNo>(model.size()));
    // Line numbers computed on demand agree with line_goto's.
    for (int i = 1; i <= static_cast<int>(model.size()); i += 37) {
      LineCursor g{.buf = &b};
      ASSERT_EQ(line_goto(g, i), 0);
      // A line of -1 marks the number as unknown and makes line_number work it out from the
      // cursor's place.
      g.line = -1;
      ASSERT_EQ(line_number(g), 0);
      EXPECT_EQ(g.line, i);
    }
    // Only the run with a limit must spill; without this check the small cache might never have
    // been put under pressure.
    if (kb > 0) {
      EXPECT_GT(cache_stats().spill_writes, 0);
    }
    // The engine is shut down by hand so that the next round can start it with another limit, and
    // the flag is cleared to match.
    engine_shutdown();
    started = false;
  }
}

TEST_F(Lines, ViewsFollowTheirLines) {
  start(12, 0);
  TBuf b;
  ASSERT_TRUE(b.ok);
  std::vector<std::string> model{""};
  // These edits leave blocks filled unevenly, which gives the later splits a less regular layout
  // to work on.
  random_edits(b, model, 3, 800, nullptr);
  // Distinct texts so that a view on the wrong line is seen.
  LineCursor c;
  line_first(c, b);
  for (size_t i = 0; i < model.size(); i++) {
    model[i] = "line " + std::to_string(i);
    auto t = P(model[i]);
    ASSERT_EQ(line_replace(t, c), 0);
    line_next(c);
  }
  Views v;
  for (size_t i = 0; i < model.size(); i += 10) {
    LineCursor r{.buf = &b};
    ASSERT_EQ(line_goto(r, static_cast<LineNo>(i + 1)), 0);
    v.cursors.push_back(r);
    v.texts.push_back(model[i]);
  }
  // Installed only after the views are placed, so the count covers just the edits of the loop
  // below.
  engine_set_fix_positions(fix_views, &v);
  // Edits that never delete a viewed line: inserts and replaces of other lines.
  std::mt19937 rng(11);
  for (int op = 0; op < 2000; op++) {
    int n = static_cast<int>(model.size());
    int target = static_cast<int>(rng() % n) + 1;
    LineCursor e{.buf = &b};
    ASSERT_EQ(line_goto(e, target), 0);
    std::string text = "new " + std::to_string(op) + std::string(rng() % 100, '-');
    auto t = P(text);
    // Searching by text works because no two lines are alike: the old ones read "line N" and the
    // new ones carry their round number.
    bool viewed = std::find(v.texts.begin(), v.texts.end(), model[target - 1]) != v.texts.end();
    if (rng() % 2 || viewed) {
      ASSERT_EQ(line_insert(t, e), 0);
      model.insert(model.begin() + target, text);
    } else {
      ASSERT_EQ(line_replace(t, e), 0);
      model[target - 1] = text;
    }
  }
  // Each of the 2000 edits makes at least one call, and a split adds its own. A count above 2000
  // thus shows that blocks were split while views were being followed.
  EXPECT_GT(v.calls, 2000);
  for (size_t i = 0; i < v.cursors.size(); i++) {
    const std::uint8_t* p;
    std::int32_t l;
    ASSERT_EQ(line_get(v.cursors[i], &p, &l), 0);
    EXPECT_EQ(S(p, l), v.texts[i]);
    LineNo known = v.cursors[i].line;
    v.cursors[i].line = -1;
    ASSERT_EQ(line_number(v.cursors[i]), 0);
    // A view may come out of the fixes with its number unknown, that is negative. If it kept a
    // number, that number must agree with the one worked out afresh.
    if (known >= 0) {
      EXPECT_EQ(known, v.cursors[i].line) << i;
    }
    EXPECT_EQ(model[v.cursors[i].line - 1], v.texts[i]);
  }
  // A view on a deleted line moves to the line that follows it.
  LineCursor del = v.cursors[3];
  // Line numbers start at 1, so this index is already the line after the deleted one.
  std::string follows = model[del.line];
  ASSERT_EQ(line_delete(del), 0);
  const std::uint8_t* p;
  std::int32_t l;
  ASSERT_EQ(line_get(v.cursors[3], &p, &l), 0);
  EXPECT_EQ(S(p, l), follows);
}

// The cursor's fields are copied at the time of the call, because the cursor moves on as the edit
// proceeds.
struct Call {
  BlockNo block;
  EntryIdx index;
  BlockOfs offset;
  std::int16_t n;
  std::int32_t d;
  BlockNo split;
};

void record_call(BufRec&, const LineCursor& c, std::int16_t n, std::int32_t d, BlockNo split,
                 std::int16_t, void* ctx) {
  static_cast<std::vector<Call>*>(ctx)->push_back({c.block, c.index, c.offset, n, d, split});
}

TEST_F(Lines, FixPositionsArguments) {
  start();
  TBuf b;
  ASSERT_TRUE(b.ok);
  std::vector<Call> calls;
  engine_set_fix_positions(record_call, &calls);
  LineCursor c;
  line_first(c, b);  // line 1: the empty line, at offset 1, index -1
  auto t = P("hello");
  ASSERT_EQ(line_insert(t, c), 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].index, -2);
  EXPECT_EQ(calls[0].offset, 3);  // after the sentinel and the empty line's CR LF
  EXPECT_EQ(calls[0].n, 1);
  // Five letters and CR LF make 7. Replacing "hello" with "hi" then gives 2 - 5 = -3, the newline
  // being unchanged, and deleting "hi" takes off 2 + 2 = 4 bytes.
  EXPECT_EQ(calls[0].d, 7);
  EXPECT_EQ(calls[0].split, NO_BLOCK);
  auto u = P("hi");
  ASSERT_EQ(line_replace(u, c), 0);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].n, 0);
  EXPECT_EQ(calls[1].d, -3);
  EXPECT_EQ(calls[1].index, -2);
  ASSERT_EQ(line_delete(c), MSG_BOTTOM_OF_FILE);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].n, -1);
  EXPECT_EQ(calls[2].d, -4);
  EXPECT_EQ(calls[2].index, -2);
  // Filling the block: the split is announced with the new block and the
  // first entry that moved, before the insert that needed it.
  calls.clear();
  std::string line(98, 'z');  // 100-byte entries
  auto z = P(line);
  int inserts = 0;
  // The loop ends on the first insert that splits, so the split and that insert are the last two
  // calls recorded.
  while (std::none_of(calls.begin(), calls.end(), [](const Call& k) { return k.split >= 0; })) {
    ASSERT_EQ(line_insert(z, c), 0);
    inserts++;
  }
  // 3 bytes + 43 entries of 100 bytes and 45 length bytes fit 4403; the next does not.
  EXPECT_EQ(inserts, 44);
  const Call& s = calls[calls.size() - 2];
  EXPECT_EQ(s.n, 0);
  EXPECT_EQ(s.d, 0);
  EXPECT_NE(s.split, NO_BLOCK);
  EXPECT_EQ(calls.back().block, s.split);
  EXPECT_EQ(calls.back().n, 1);
  EXPECT_EQ(c.block, s.split);
  // The empty first line and the 44 inserted ones. The cursor has followed its line into the new
  // block, and a fresh line_goto must find the same place.
  EXPECT_EQ(c.line, 45);
  LineCursor g{.buf = &b};
  ASSERT_EQ(line_goto(g, 45), 0);
  EXPECT_EQ(g.block, c.block);
  EXPECT_EQ(g.index, c.index);
}

TEST_F(Lines, PositionsAndRanges) {
  start(12);
  TBuf b;
  ASSERT_TRUE(b.ok);
  LineCursor c;
  line_first(c, b);
  for (int i = 0; i < 400; i++) {
    auto t = P("line " + std::to_string(i) + std::string(i % 50, '.'));
    ASSERT_EQ(line_insert(t, c), 0);
  }
  // Every line: point_of then goto_point lands on it again.
  LineCursor w;
  line_first(w, b);
  do {
    FilePos pos;
    std::int32_t cnt;
    ASSERT_EQ(point_of(w, &pos, &cnt), 0);
    // Every line here has at least its CR LF, so no two share a position and the count stays 0.
    EXPECT_EQ(cnt, 0);
    LineCursor g;
    line_top(g, b);
    ASSERT_EQ(goto_point(g, pos, cnt), 0);
    EXPECT_EQ(g.block, w.block);
    EXPECT_EQ(g.index, w.index);
    // A position inside the line finds the same line.
    if (pos + 2 < b.total_size) {
      // One byte further is still inside the line even when it is empty, since that line has two
      // bytes.
      ASSERT_EQ(goto_point(g, pos + 1, 0), 0);
      EXPECT_EQ(g.index, w.index);
    }
  } while (line_next(w) == 0);
  LineCursor last;
  ASSERT_EQ(line_bottom(last, b), 0);
  FilePos lp = last.block_pos + last.offset;
  LineCursor g;
  line_top(g, b);
  ASSERT_EQ(goto_point(g, lp, 0), 0);
  EXPECT_EQ(g.index, last.index);
  // Valid positions end at total_size - 1; the size itself is already past the text.
  EXPECT_EQ(goto_point(g, b.total_size, 0), MSG_INVALID_POINT);
  EXPECT_EQ(goto_point(g, -2, 0), MSG_INVALID_POINT);
  // text_range follows the text across block ends.
  PBuf r;
  std::string all;
  for (auto& s : all_lines(b)) all += s + "\r\n";
  // The last start leaves exactly 255 bytes, so that read ends on the final byte of the buffer.
  for (FilePos p : {FilePos(0), FilePos(4000), FilePos(4390), b.total_size - 255}) {
    ASSERT_EQ(text_range(r, g, p, 255), 0) << p;
    EXPECT_EQ(r.str(), all.substr(p, 255)) << p;
  }
  EXPECT_EQ(text_range(r, g, 0, -1), MSG_INVALID_ARGUMENT);
  // Only 3 bytes are left for the 10 asked for. The call fails rather than returning a shorter
  // text.
  EXPECT_EQ(text_range(r, g, b.total_size - 3, 10), MSG_INVALID_POINT);
  EXPECT_EQ(text_range(r, g, b.total_size + 5, 1), MSG_INVALID_POINT);
}

TEST_F(Lines, ZeroLengthEntriesHaveDistinctPoints) {
  start();
  write_file(dir + "/rec", "0123456789abcdefghij");
  TBuf b;
  ASSERT_TRUE(b.ok);
  LineCursor c;
  LoadOptions lo;
  // Records have a fixed length and no newline, so the 20 bytes load as two lines, and an empty
  // one inserted between them takes up no bytes at all.
  lo.rec_len = 10;
  ASSERT_EQ(buf_load(c, b, (dir + "/rec").c_str(), lo), 0);
  PBuf empty("");
  for (int i = 0; i < 3; i++) ASSERT_EQ(line_insert(empty, c), 0);  // records of no bytes
  EXPECT_EQ(all_lines(b), (std::vector<std::string>{"0123456789", "", "", "", "abcdefghij"}));
  LineCursor w;
  line_first(w, b);
  std::vector<std::int32_t> counts;
  do {
    FilePos pos;
    std::int32_t cnt;
    ASSERT_EQ(point_of(w, &pos, &cnt), 0);
    counts.push_back(cnt);
    LineCursor g;
    line_top(g, b);
    ASSERT_EQ(goto_point(g, pos, cnt), 0);
    EXPECT_EQ(g.index, w.index);
  } while (line_next(w) == 0);
  // The first record is at position 0. The three empty ones and "abcdefghij" all start at position
  // 10, and the count 0, 1, 2, 3 tells them apart.
  EXPECT_EQ(counts, (std::vector<std::int32_t>{0, 0, 1, 2, 3}));
}

TEST_F(Lines, CopyLinesInSlices) {
  start(12);
  TBuf src, dst;
  ASSERT_TRUE(src.ok && dst.ok);
  dst.newline1 = dst.newline2 = 10;
  LineCursor c;
  line_first(c, src);
  std::vector<std::string> want{""};
  for (int i = 0; i < 300; i++) {
    std::string s = "copy " + std::to_string(i) + std::string(40, 'c');
    auto t = P(s);
    ASSERT_EQ(line_insert(t, c), 0);
    want.push_back(s);
  }
  LineCursor from, last, d;
  line_first(from, src);
  line_bottom(last, src);
  line_first(d, dst);
  int slices = 0;
  std::int16_t more = 1;
  // Each call copies a part and moves the cursors on, so calling again with the same ones resumes
  // the copy until more is 0.
  while (more) {
    ASSERT_EQ(lines_copy(d, from, last, &more), 0);
    slices++;
  }
  EXPECT_GT(slices, 2);
  std::vector<std::string> got = all_lines(dst);
  // The extra line is the empty one the destination had from the start; the copies come after it.
  ASSERT_EQ(got.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), want);
  // The copies carry the destination's LF newline.
  PBuf r;
  LineCursor g{.buf = &dst};
  ASSERT_EQ(line_goto(g, 3), 0);
  ASSERT_EQ(text_range(r, g, g.block_pos + g.offset, 47), 0);
  EXPECT_EQ(r.str().back(), '\n');
  // Inside the same buffer: copying lines 2-4 after line 1.
  LineCursor f2{.buf = &src}, l2{.buf = &src}, d2{.buf = &src};
  line_goto(f2, 2);
  line_goto(l2, 4);
  line_goto(d2, 1);
  ASSERT_EQ(lines_copy(d2, f2, l2, &more), 0);
  EXPECT_EQ(more, 0);
  std::vector<std::string> s = all_lines(src);
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.begin() + 7),
            (std::vector<std::string>{want[0], want[1], want[2], want[3], want[1], want[2], want[3]}));
  // Copying a range after a line inside it is refused.
  line_goto(f2, 2);
  line_goto(l2, 6);
  line_goto(d2, 3);
  EXPECT_EQ(lines_copy(d2, f2, l2, &more), MSG_SOURCE_DEST_CONFLICT);
}

TEST(Tabs, StopsAndColumns) {
  BufRec b{};
  for (int i = 0; i < TAB_STOP_COUNT; i++) b.tabs[i] = static_cast<std::uint8_t>(1 + 8 * i);
  EXPECT_EQ(tab_next(b, 1), 9);
  EXPECT_EQ(tab_next(b, 8), 9);
  EXPECT_EQ(tab_next(b, 9), 17);
  EXPECT_EQ(tab_next(b, 233), 241);  // past the list: every 8
  b.tabs[0] = 5;
  // A stop of 255 ends the list. From column 5 the next stop is then 9, on the grid of every 8
  // columns from 1.
  b.tabs[1] = 255;
  EXPECT_EQ(tab_next(b, 1), 5);
  EXPECT_EQ(tab_next(b, 5), 9);
  for (int i = 0; i < TAB_STOP_COUNT; i++) b.tabs[i] = static_cast<std::uint8_t>(1 + 8 * i);
  const std::uint8_t line[] = {'a', '\t', 'b'};  // a at 1, tab 2..8, b at 9
  struct Row { char mode; std::int32_t value, want; } rows[] = {
      {'I', 1, 1}, {'I', 2, 2}, {'I', 3, 9}, {'I', 5, 11},
      {'T', 1, 1}, {'T', 2, 2}, {'T', 5, -2}, {'P', 5, 2}, {'T', 9, 3}, {'T', 12, 6},
      {'L', 0, 9},
  };
  for (auto& r : rows) {
    std::int32_t got;
    ASSERT_EQ(column_convert(b, line, 3, r.mode, r.value, &got), 0);
    EXPECT_EQ(got, r.want) << r.mode << r.value;
  }
  std::int32_t got;
  EXPECT_EQ(column_convert(b, line, 3, 'X', 1, &got), MSG_INVALID_ARGUMENT);
  PBuf d;
  line_display(d, b, line, 3, 1, 80, false);
  EXPECT_EQ(d.str(), "a       b");
  // The window covers columns 2 to 4, all within the tab. With the last argument true the tab byte
  // itself is kept in its first column and blanks fill the others.
  line_display(d, b, line, 3, 2, 3, true);
  EXPECT_EQ(d.str(), "\t  ");
  b.tab_display = 1;  // every byte one column
  ASSERT_EQ(column_convert(b, line, 3, 'I', 3, &got), 0);
  EXPECT_EQ(got, 3);
}

}  // namespace
