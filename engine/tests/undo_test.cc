// Undo history at the line storage: random edits undone step by step give
// the original text back and redone give the edited text, also when the
// undo blocks go to the spill file; the step limit; what a replace records.
#include <random>

#include "engine/tests/test_util.h"
#include "engine/internal.h"
#include "engine/cache.h"
#include "engine/undo.h"

namespace {

class Undo : public EngineTest {};

MsgCode close(BufRec& b) { return undo_end_command(b, nullptr, false); }

MsgCode step(BufRec& b, char mode) {
  UndoView v;
  bool restored;
  return undo_step(b, mode, &v, &restored);
}

void set_lines(BufRec& b, const std::vector<std::string>& lines) {
  LineCursor c;
  ASSERT_EQ(line_first(c, b), 0);
  ASSERT_EQ(line_replace(PBuf(lines[0]), c), 0);
  for (size_t i = 1; i < lines.size(); i++) ASSERT_EQ(line_insert(PBuf(lines[i]), c), 0);
}

// One random command: a few inserts, replaces and deletes.
void random_command(BufRec& b, std::mt19937& rng) {
  int ops = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < ops; k++) {
    LineCursor c;
    LineNo total;
    ASSERT_EQ(line_first(c, b), 0);
    ASSERT_EQ(line_number(c, true, &total), 0);
    ASSERT_EQ(line_goto(c, 1 + static_cast<LineNo>(rng() % total)), 0);
    std::string text(rng() % 120, 'a' + static_cast<char>(rng() % 26));
    switch (rng() % 3) {
    case 0: ASSERT_EQ(line_insert(PBuf(text), c), 0); break;
    case 1: {
      const std::uint8_t* p;
      std::int32_t l;
      ASSERT_EQ(line_get(c, &p, &l), 0);
      std::string s(reinterpret_cast<const char*>(p), l);
      s.insert(s.size() / 2, text.substr(0, 3));
      ASSERT_EQ(line_replace(PBuf(s), c), 0);
      break;
    }
    default: {
      if (total > 1) {
        MsgCode rc = line_delete(c);
        ASSERT_TRUE(rc == 0 || rc == MSG_BOTTOM_OF_FILE) << rc;
      }
    }
    }
  }
}

TEST_F(Undo, RandomEditsUndoneAndRedone) {
  for (std::int32_t kb : {-1, 12}) {  // no limit, then 3 blocks: undo blocks spill
    SCOPED_TRACE(kb);
    start(kb, 0);
    TBuf b;
    ASSERT_TRUE(b.ok);
    std::vector<std::string> original;
    for (int i = 0; i < 300; i++) original.push_back("line " + std::to_string(i));
    set_lines(b, original);
    b.modified = 0;
    b.undo.steps_limit = 1000;
    ASSERT_EQ(close(b), 0);
    std::mt19937 rng(11);
    const int commands = 400;
    for (int i = 0; i < commands; i++) {
      random_command(b, rng);
      ASSERT_EQ(close(b), 0);
    }
    std::vector<std::string> edited = all_lines(b);
    ASSERT_NE(edited, original);
    EXPECT_EQ(b.undo.steps, commands);
    for (int i = 0; i < commands; i++) ASSERT_EQ(step(b, 'U'), 0) << i;
    EXPECT_EQ(all_lines(b), original);
    EXPECT_EQ(b.modified, 0);
    EXPECT_EQ(step(b, 'U'), MSG_NOTHING_TO_UNDO);
    for (int i = 0; i < commands; i++) ASSERT_EQ(step(b, 'R'), 0) << i;
    EXPECT_EQ(step(b, 'R'), MSG_NOTHING_TO_REDO);
    EXPECT_EQ(all_lines(b), edited);
    EXPECT_EQ(b.modified, 1);
    if (kb > 0) {
      EXPECT_GT(undo_block_count(b), 3);
      EXPECT_GT(cache_stats().spill_reads, 0);
    }
    engine_shutdown();
    started = false;
  }
}

// An operation taken back: after a history of commands, a savepoint, an
// open step's first edits and then many more random edits, the rollback
// leaves the text as it was at the savepoint, the open step still open with
// its edits, and every step before undoable back to the original. With undo
// off the operation's own history goes again. With 3 blocks of cache the
// records spill.
TEST_F(Undo, RollbackTakesBackEveryChangeSinceTheSavepoint) {
  for (std::int32_t kb : {-1, 12}) {
    SCOPED_TRACE(kb);
    start(kb, 0);
    TBuf b;
    ASSERT_TRUE(b.ok);
    std::vector<std::string> original;
    for (int i = 0; i < 300; i++) original.push_back("line " + std::to_string(i));
    set_lines(b, original);
    b.modified = 0;
    b.undo.steps_limit = 1000;
    ASSERT_EQ(close(b), 0);
    std::mt19937 rng(5);
    for (int i = 0; i < 50; i++) {
      random_command(b, rng);
      ASSERT_EQ(close(b), 0);
    }
    random_command(b, rng);  // the open step holds edits before the operation
    const std::vector<std::string> at_savepoint = all_lines(b);
    const std::int32_t records = b.undo.records;
    UndoSavepoint sp;
    ASSERT_EQ(undo_savepoint(b, &sp), 0);
    EXPECT_TRUE(undo_guarded(b));
    for (int i = 0; i < 200; i++) random_command(b, rng);
    ASSERT_NE(all_lines(b), at_savepoint);
    ASSERT_EQ(undo_rollback(sp), 0);
    undo_release(sp);
    EXPECT_FALSE(undo_guarded(b));
    EXPECT_EQ(all_lines(b), at_savepoint);
    EXPECT_EQ(b.undo.records, records);
    ASSERT_EQ(close(b), 0);
    EXPECT_EQ(b.undo.steps, 51);
    for (int i = 0; i < 51; i++) ASSERT_EQ(step(b, 'U'), 0) << i;
    EXPECT_EQ(all_lines(b), original);
    EXPECT_EQ(step(b, 'U'), MSG_NOTHING_TO_UNDO);

    // Undo off: a history of its own for the operation, gone afterwards.
    b.undo.steps_limit = 0;
    ASSERT_EQ(close(b), 0);
    ASSERT_EQ(undo_savepoint(b, &sp), 0);
    for (int i = 0; i < 100; i++) random_command(b, rng);
    ASSERT_EQ(undo_rollback(sp), 0);
    undo_release(sp);
    EXPECT_EQ(all_lines(b), original);
    EXPECT_EQ(b.undo.steps_limit, 0);
    EXPECT_EQ(b.undo.chain, nullptr);
    engine_shutdown();
    started = false;
  }
}

// With the spill file full (3 blocks of cache, no room to grow): inside a
// savepoint an edit whose record cannot be stored is taken back at once and
// the rollback gives the text at the savepoint; outside one the edit is done,
// its record lost, and closing the step reports it and drops the history.
TEST_F(Undo, EditsWhenRecordsFindNoRoom) {
  start(12, 0);
  TBuf b;
  ASSERT_TRUE(b.ok);
  std::vector<std::string> original;
  for (int i = 0; i < 400; i++) original.push_back("line " + std::to_string(i) + std::string(60, 'x'));
  set_lines(b, original);
  b.undo.steps_limit = 100;
  ASSERT_EQ(close(b), 0);
  ASSERT_EQ(all_lines(b), original);
  engine_detail::E.spill_room = cache_stats().spill_size;
  UndoSavepoint sp;
  ASSERT_EQ(undo_savepoint(b, &sp), 0);
  LineCursor c;
  ASSERT_EQ(line_first(c, b), 0);
  MsgCode rc = 0;
  for (int i = 0; i < 2000 && rc == 0; i++) {
    rc = line_insert(PBuf(std::string(100, 'n')), c);
    if (rc == 0) rc = line_next(c);
  }
  EXPECT_EQ(rc, MSG_DISK_FULL);
  EXPECT_EQ(undo_rollback(sp), 0);
  undo_release(sp);
  EXPECT_EQ(all_lines(b), original);

  rc = 0;
  ASSERT_EQ(line_first(c, b), 0);
  for (int i = 0; i < 400 && rc == 0; i++) {
    rc = line_replace(PBuf("changed " + std::to_string(i) + std::string(60, 'y')), c);
    if (rc == 0) rc = line_next(c);
  }
  EXPECT_EQ(rc, MSG_DISK_FULL);
  const std::vector<std::string> changed = all_lines(b);
  EXPECT_NE(changed, original);
  EXPECT_EQ(close(b), MSG_DISK_FULL);
  EXPECT_EQ(step(b, 'U'), MSG_NOTHING_TO_UNDO);
  EXPECT_EQ(all_lines(b), changed);
}

// Undo and redo interleaved, a new edit after undos starting a new branch,
// and the whole history undone through the undos themselves.
TEST_F(Undo, BranchesAndUndoOfUndo) {
  start();
  TBuf b;
  ASSERT_TRUE(b.ok);
  b.undo.steps_limit = 300;
  set_lines(b, {"a"});
  ASSERT_EQ(close(b), 0);
  auto text = [&] {
    std::string s;
    for (const auto& l : all_lines(b)) s += l + "|";
    return s;
  };
  auto append = [&](const char* t) {
    LineCursor c;
    ASSERT_EQ(line_bottom(c, b), 0);
    ASSERT_EQ(line_insert(PBuf(t), c), 0);
    ASSERT_EQ(close(b), 0);
  };
  append("b");
  append("c");
  append("d");
  EXPECT_EQ(text(), "a|b|c|d|");
  struct { char mode; MsgCode rc; const char* want; } seq[] = {
      {'U', 0, "a|b|c|"}, {'U', 0, "a|b|"}, {'R', 0, "a|b|c|"}, {'U', 0, "a|b|"},
      {'U', 0, "a|"},     {'R', 0, "a|b|"}, {'R', 0, "a|b|c|"}, {'R', 0, "a|b|c|d|"},
      {'R', MSG_NOTHING_TO_REDO, "a|b|c|d|"}, {'U', 0, "a|b|c|"},
  };
  for (const auto& s : seq) {
    SCOPED_TRACE(s.want);
    EXPECT_EQ(step(b, s.mode), s.rc);
    EXPECT_EQ(text(), s.want);
  }
  // A new edit: the redo is gone, and the undos are history like any edit:
  // undoing walks back through them.
  append("x");
  EXPECT_EQ(step(b, 'R'), MSG_NOTHING_TO_REDO);
  EXPECT_EQ(step(b, 'U'), 0);
  EXPECT_EQ(text(), "a|b|c|");
  EXPECT_EQ(step(b, 'U'), 0);
  EXPECT_EQ(text(), "a|b|c|d|");
}

TEST_F(Undo, StepLimitAndOff) {
  start();
  TBuf b;
  ASSERT_TRUE(b.ok);
  // Off: nothing recorded, undo does nothing.
  LineCursor c;
  ASSERT_EQ(line_first(c, b), 0);
  ASSERT_EQ(line_insert(PBuf("x"), c), 0);
  ASSERT_EQ(close(b), 0);
  EXPECT_EQ(step(b, 'U'), 0);
  EXPECT_EQ(undo_block_count(b), 0);
  EXPECT_EQ(all_lines(b), (std::vector<std::string>{"", "x"}));
  // On with the default limit: 301 steps, only 300 can be undone.
  b.undo.steps_limit = 300;
  EXPECT_EQ(step(b, 'U'), MSG_NOTHING_TO_UNDO);
  for (int i = 0; i < 301; i++) {
    ASSERT_EQ(line_bottom(c, b), 0);
    ASSERT_EQ(line_insert(PBuf(std::to_string(i)), c), 0);
    ASSERT_EQ(close(b), 0);
  }
  EXPECT_EQ(b.undo.steps, 300);
  for (int i = 0; i < 300; i++) ASSERT_EQ(step(b, 'U'), 0) << i;
  EXPECT_EQ(step(b, 'U'), MSG_NOTHING_TO_UNDO);
  EXPECT_EQ(all_lines(b), (std::vector<std::string>{"", "x", "0"}));
  // Switching undo off discards the history.
  b.undo.steps_limit = 0;
  ASSERT_EQ(close(b), 0);
  EXPECT_EQ(undo_block_count(b), 0);
  EXPECT_EQ(b.undo.steps, 0);
}

TEST_F(Undo, ReplaceRecordsOnlyTheChange) {
  start();
  TBuf b;
  ASSERT_TRUE(b.ok);
  b.undo.steps_limit = 300;
  std::string line(250, 'q');
  set_lines(b, {line});
  ASSERT_EQ(close(b), 0);
  std::int32_t before = b.undo.records;
  // Typing one character in a long line: one record, of a few bytes, that
  // undoes exactly that.
  LineCursor c;
  ASSERT_EQ(line_first(c, b), 0);
  std::string typed = line;
  typed.insert(100, "Z");
  ASSERT_EQ(line_replace(PBuf(typed), c), 0);
  EXPECT_EQ(b.undo.records, before + 1);
  ASSERT_EQ(close(b), 0);
  ASSERT_EQ(step(b, 'U'), 0);
  EXPECT_EQ(all_lines(b), std::vector<std::string>{line});
  // An unchanged replace records nothing.
  before = b.undo.records;
  ASSERT_EQ(line_first(c, b), 0);
  ASSERT_EQ(line_replace(PBuf(line), c), 0);
  EXPECT_EQ(b.undo.records, before);
}

TEST_F(Undo, CursorOnlySteps) {
  start();
  TBuf b;
  ASSERT_TRUE(b.ok);
  b.undo.steps_limit = 300;
  set_lines(b, {"one", "two"});
  UndoView v;
  v.column = 1;
  ASSERT_EQ(undo_end_command(b, &v, true), 0);
  LineCursor c;
  ASSERT_EQ(line_bottom(c, b), 0);
  ASSERT_EQ(line_insert(PBuf("three"), c), 0);
  v.column = 4;
  ASSERT_EQ(undo_end_command(b, &v, true), 0);
  for (int col : {5, 6, 7}) {
    v.column = static_cast<std::int16_t>(col);
    ASSERT_EQ(undo_end_command(b, &v, true), 0);
  }
  bool restored;
  // 'C' takes the three moves as one: back to column 4, text unchanged.
  ASSERT_EQ(undo_step(b, 'C', &v, &restored), 0);
  EXPECT_TRUE(restored);
  EXPECT_EQ(v.column, 4);
  EXPECT_EQ(all_lines(b).size(), 3u);
  // The next undo takes the insert and puts the cursor back at column 1.
  ASSERT_EQ(undo_step(b, 'U', &v, &restored), 0);
  EXPECT_EQ(v.column, 1);
  EXPECT_EQ(all_lines(b), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
