// Breaks inside long steps: a stand-in poll hook answers "break" at its
// N-th call, for every N until a step runs through without reaching it.
// A step that only reads stops with its cursor where it was and the counts
// it keeps right; a change under a breakable savepoint is taken back whole;
// any other change runs to its end.
#include <string>
#include <vector>

#include "engine/internal.h"
#include "engine/sort.h"
#include "engine/tests/test_util.h"
#include "engine/undo.h"

namespace {

// Answers true at its `at`-th call (from 1); counts every call.
struct StandIn {
  int calls = 0;
  int at = 0;
  static bool poll(void* ctx, bool) {
    auto* s = static_cast<StandIn*>(ctx);
    return ++s->calls == s->at;
  }
};

// Every poll reaches the hook: no clock, no counter.
constexpr PollPace kEveryPoll{0, 1};

// The polls a break is tried at: each of the first ones, then ever fewer.
int next_at(int at) { return at < 24 ? at + 1 : at + at / 6; }

class Breaks : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    start(64);  // far below the files: they are read lazily
    engine_detail::extent_max = 3 * engine_geometry().chunk;
  }
  void TearDown() override {
    engine_set_poll(nullptr, nullptr);
    engine_detail::extent_max = std::int64_t{1} << 30;
    EngineTest::TearDown();
  }
  void hook(StandIn& s, int at) {
    s = StandIn{0, at};
    engine_set_poll(StandIn::poll, &s, kEveryPoll);
  }
  std::string lines_file(int n) {
    std::string t;
    for (int i = 1; i <= n; i++) t += "line " + std::to_string(i) + std::string(i % 37, 'x') + "\n";
    const std::string path = dir + "/f";
    write_file(path, t);
    return path;
  }
};

std::string joined(BufRec& b) {
  std::string s;
  for (const std::string& l : all_lines(b)) s += l + "\n";
  return s;
}

// Reading steps: to the end, to a far line, the count of all lines, to a
// far position. Each either stops (the cursor as it was) or is done whole.
TEST_F(Breaks, ReadingStepsStopWithTheCursorInPlaceAndCountsRight) {
  constexpr int kLines = 40000;
  const std::string path = lines_file(kLines);
  struct Step {
    const char* name;
    MsgCode (*run)(LineCursor& c, BufRec& b);
    LineNo want;  // the line reached
  };
  const Step steps[] = {
      {"end", [](LineCursor& c, BufRec& b) { return line_bottom(c, b); }, kLines},
      {"far line", [](LineCursor& c, BufRec&) { return line_goto(c, 31234); }, 31234},
      {"count all",
       [](LineCursor& c, BufRec&) {
         LineNo total = 0;
         LineCursor t = c;
         MsgCode rc = line_number(t, true, &total);
         if (rc == 0) c.line = total;
         return rc;
       },
       kLines},
      {"far position",
       [](LineCursor& c, BufRec&) {
         LineCursor t = c;
         MsgCode rc = goto_point(t, 900000, 0);
         if (rc == 0) rc = line_number(t);
         if (rc == 0) c = t;
         return rc;
       },
       -2},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    int stopped = 0;
    for (int at = 1;; at = next_at(at)) {
      SCOPED_TRACE("break at poll " + std::to_string(at));
      TBuf b;
      LineCursor c;
      ASSERT_EQ(buf_load(c, b, path.c_str(), LoadOptions{}), 0);
      ASSERT_EQ(line_goto(c, 5), 0);
      const LineCursor before = c;
      StandIn s;
      hook(s, at);
      MsgCode rc;
      {
        BreakableRead reading;
        rc = st.run(c, b);
        EXPECT_EQ(reading.stopped(), rc == MSG_BREAK_PRESSED);
      }
      engine_set_poll(nullptr, nullptr);
      if (rc == MSG_BREAK_PRESSED) {
        stopped++;
        EXPECT_EQ(c.block, before.block);
        EXPECT_EQ(c.offset, before.offset);
        EXPECT_EQ(c.line, 5);
      } else {
        ASSERT_EQ(rc, 0);
        if (st.want > 0) {
          EXPECT_EQ(c.line, st.want);
        }
      }
      // Whatever was counted before the break, the end and a far line are
      // reached with the right numbers afterwards, and the text is the file's.
      LineCursor e;
      ASSERT_EQ(line_bottom(e, b), 0);
      EXPECT_EQ(e.line, kLines);
      LineCursor g{.buf = &b};
      ASSERT_EQ(line_goto(g, 20001), 0);
      const std::uint8_t* p;
      std::int32_t l;
      ASSERT_EQ(line_get(g, &p, &l), 0);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(l)),
                "line 20001" + std::string(20001 % 37, 'x'));
      if (rc != MSG_BREAK_PRESSED) break;
      ASSERT_LT(at, 100000);
    }
    EXPECT_GT(stopped, 2);
  }
}

// A sort of lines (collecting them, ordering them by their first bytes,
// then by the rest) stops in any of its phases and leaves nothing behind;
// run through it gives the order.
TEST_F(Breaks, ASortStopsInAnyPhase) {
  std::string t;
  for (int i = 0; i < 3000; i++) t += "k" + std::to_string((i * 7919) % 3000) + (i % 3 ? "" : "\tz") + "\n";
  write_file(dir + "/s", t);
  for (const LineCompare& cmp : {line_compare_exact(), line_compare_ignore_case()}) {
    int stopped = 0;
    for (int at = 1;; at = next_at(at)) {
      SCOPED_TRACE("break at poll " + std::to_string(at));
      TBuf b;
      LineCursor first, last;
      ASSERT_EQ(buf_load(first, b, (dir + "/s").c_str(), LoadOptions{}), 0);
      ASSERT_EQ(line_first(first, b), 0);
      ASSERT_EQ(line_bottom(last, b), 0);
      StandIn s;
      hook(s, at);
      SortEntry* entries = nullptr;
      std::int32_t count = 0;
      MsgCode rc;
      {
        BreakableRead reading;
        rc = lines_sort(first, last, cmp, 1, -2, &entries, &count);
      }
      engine_set_poll(nullptr, nullptr);
      if (rc == MSG_BREAK_PRESSED) {
        stopped++;
        ASSERT_EQ(joined(b), t);
        continue;
      }
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(count, 3000);
      mem_release(entries);
      break;
    }
    EXPECT_GT(stopped, 2);
  }
}

// Outside a BreakableRead and a breakable savepoint nothing stops: the
// hook is asked (for the busy row) and its answer is left for the caller.
TEST_F(Breaks, NothingStopsWhereNoOneTakesTheStepBack) {
  const std::string path = lines_file(20000);
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), LoadOptions{}), 0);
  StandIn s;
  hook(s, 1);
  LineCursor e;
  ASSERT_EQ(line_bottom(e, b), 0);
  EXPECT_EQ(e.line, 20000);
  // A change with no savepoint goes on, and so does one under a savepoint
  // that is not breakable.
  hook(s, 1);
  ASSERT_EQ(line_first(c, b), 0);
  for (int i = 0; i < 50; i++) ASSERT_EQ(line_delete(c), 0);
  UndoSavepoint sp;
  ASSERT_EQ(undo_savepoint(b, &sp), 0);
  hook(s, 1);
  for (int i = 0; i < 50; i++) ASSERT_EQ(line_delete(c), 0);
  undo_release(sp);
  EXPECT_GT(s.calls, 0);
  ASSERT_EQ(line_bottom(e, b), 0);
  EXPECT_EQ(e.line, 19900);
}

// A change of many lines under a breakable savepoint: broken at any poll,
// it is taken back to the bytes and line count before; unbroken, it is whole.
TEST_F(Breaks, ChangesUnderABreakableSavepointAreTakenBackWhole) {
  const std::string path = lines_file(3000);
  struct Change {
    const char* name;
    MsgCode (*run)(BufRec& b);
  };
  const Change changes[] = {
      {"delete every other line",
       [](BufRec& b) {
         LineCursor c;
         MsgCode rc = line_first(c, b);
         for (int i = 0; rc == 0 && i < 1000; i++) {
           rc = line_delete(c);
           if (rc == 0) rc = line_next(c);
         }
         return rc;
       }},
      {"replace and insert",
       [](BufRec& b) {
         LineCursor c;
         MsgCode rc = line_first(c, b);
         for (int i = 0; rc == 0 && i < 1000; i++) {
           const std::string t = "new " + std::to_string(i);
           rc = line_replace_bytes(reinterpret_cast<const std::uint8_t*>(t.data()),
                                   static_cast<std::int32_t>(t.size()), c);
           if (rc == 0) rc = line_insert_bytes(reinterpret_cast<const std::uint8_t*>("+"), 1, c);
           if (rc == 0) rc = line_next(c);
         }
         return rc;
       }},
      {"copy of the lines into their middle",
       [](BufRec& b) {
         LineCursor dest{.buf = &b}, from{.buf = &b}, last{.buf = &b};
         MsgCode rc = line_goto(dest, 1500);
         if (rc == 0) rc = line_goto(from, 1);
         if (rc == 0) rc = line_goto(last, 1200);
         for (std::int16_t more = 1; rc == 0 && more;) rc = lines_copy(dest, from, last, &more);
         return rc;
       }},
      // A caller that goes on past a refused change: the latch still
      // tells that the operation is to be taken back.
      {"errors passed over",
       [](BufRec& b) {
         LineCursor c;
         MsgCode rc = line_first(c, b);
         for (int i = 0; rc == 0 && i < 800; i++) {
           (void)line_insert_bytes(reinterpret_cast<const std::uint8_t*>("x"), 1, c);
           rc = line_next(c);
         }
         return rc;
       }},
  };
  for (bool undo_on : {false, true})
  for (const Change& ch : changes) {
    SCOPED_TRACE(std::string(ch.name) + (undo_on ? ", undo on" : ", undo off"));
    std::string done;  // the text of the change run through
    int stopped = 0;
    for (int at = 1;; at = next_at(at)) {
      SCOPED_TRACE("break at poll " + std::to_string(at));
      TBuf b;
      LineCursor c;
      ASSERT_EQ(buf_load(c, b, path.c_str(), LoadOptions{}), 0);
      b.undo.steps_limit = undo_on ? 100 : 0;
      const std::string before = joined(b);
      UndoSavepoint sp;
      ASSERT_EQ(undo_savepoint(b, &sp, true), 0);
      StandIn s;
      hook(s, at);
      MsgCode rc = ch.run(b);
      const bool latched = undo_break_latched();
      engine_set_poll(nullptr, nullptr);
      if (rc == 0 && latched) rc = MSG_BREAK_PRESSED;
      if (rc != 0) {
        ASSERT_EQ(rc, MSG_BREAK_PRESSED);
        ASSERT_EQ(undo_rollback(sp), 0);
      }
      undo_release(sp);
      EXPECT_FALSE(undo_break_latched());
      if (rc == MSG_BREAK_PRESSED) {
        stopped++;
        ASSERT_EQ(joined(b), before);
        EXPECT_EQ(b.modified, 0);
      } else {
        done = joined(b);
        break;
      }
      ASSERT_LT(at, 100000);
    }
    EXPECT_GT(stopped, 2);
    // The change run through changed the text.
    TBuf ref;
    LineCursor c;
    ASSERT_EQ(buf_load(c, ref, path.c_str(), LoadOptions{}), 0);
    EXPECT_NE(done, joined(ref));
  }
}

// An undo (and a redo) of one huge step broken partway leaves the text as
// it was and the step still to be undone; unbroken it undoes it whole.
TEST_F(Breaks, UndoOfOneLargeStepIsWholeOrNotDone) {
  const std::string path = lines_file(2000);
  for (char mode : {'U', 'R'}) {
    SCOPED_TRACE(std::string("mode ") + mode);
    int stopped = 0;
    for (int at = 1;; at = next_at(at)) {
      SCOPED_TRACE("break at poll " + std::to_string(at));
      TBuf b;
      LineCursor c;
      ASSERT_EQ(buf_load(c, b, path.c_str(), LoadOptions{}), 0);
      b.undo.steps_limit = 100;
      const std::string original = joined(b);
      ASSERT_EQ(undo_end_command(b, nullptr, false), 0);
      ASSERT_EQ(line_first(c, b), 0);
      for (int i = 0; i < 1500; i++) ASSERT_EQ(line_delete(c), 0);
      ASSERT_EQ(undo_end_command(b, nullptr, false), 0);
      const std::string changed = joined(b);
      UndoView v;
      bool restored = false;
      if (mode == 'R') {
        ASSERT_EQ(undo_step(b, 'U', &v, &restored), 0);
      }
      const std::string from = mode == 'R' ? original : changed;
      const std::string to = mode == 'R' ? changed : original;
      ASSERT_EQ(joined(b), from);
      StandIn s;
      hook(s, at);
      MsgCode rc = undo_step(b, mode, &v, &restored);
      engine_set_poll(nullptr, nullptr);
      if (rc == MSG_BREAK_PRESSED) {
        stopped++;
        ASSERT_EQ(joined(b), from);
        // The step is still there, and goes whole now.
        ASSERT_EQ(undo_step(b, mode, &v, &restored), 0);
        ASSERT_EQ(joined(b), to);
        continue;
      }
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(joined(b), to);
      break;
    }
    EXPECT_GT(stopped, 2);
  }
}

// The hook is asked at most once per interval, and only after the work
// set between two looks at the clock.
TEST_F(Breaks, TheHookIsAskedAfterTheWorkSet) {
  const std::string path = lines_file(20000);
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), LoadOptions{.read_now = true}), 0);
  StandIn s;
  s.at = -1;
  for (std::uint32_t work : {1u, 64u, 100000u}) {
    s.calls = 0;
    engine_set_poll(StandIn::poll, &s, PollPace{0, work});
    UndoSavepoint sp;
    ASSERT_EQ(undo_savepoint(b, &sp, true), 0);
    ASSERT_EQ(line_first(c, b), 0);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(line_replace_bytes(reinterpret_cast<const std::uint8_t*>("r"), 1, c), 0);
    undo_release(sp);
    EXPECT_EQ(s.calls, 1000 / static_cast<int>(work)) << "work " << work;
  }
}

}  // namespace
