// Undo: a history of every change of a buffer's line storage, kept as
// records in undo blocks.
//
// Undo blocks are engine blocks of their own layout that belong to the
// buffer but not to its chain of text blocks; like text blocks they leave
// memory for the spill file when the cache is full, so the history is
// limited by its step count (BufRec::undo.steps_limit, 0 = off) and not by
// memory. The line primitives (buffer.h) record every insert, delete and
// replace while the limit is not 0. The command loop closes a step after
// every command (undo_end_command); undo_step undoes the newest step by
// replaying its records in reverse with the ordinary primitives, which
// record as usual, so an undo is itself a step that can be undone (redo).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/buffer.h"

// The cursor of the view a command ran in, as a place in the text: the
// cursor line's byte position and zero-length count (point_of), its row in
// the window, the cursor column and the first column shown.
struct UndoView {
  FilePos pos = 0;
  std::int32_t zeros = 0;
  std::int16_t row = 0;
  std::int64_t column = 1;
  std::int64_t left_edge = 0;
};

// ---- recording (called by the line primitives after each change) ----

// A record taken before a change and stored once the change is done.
struct UndoPending {
  std::int32_t size = 0;  // 0 = nothing to store
  std::uint8_t rec[24];
  std::vector<std::uint8_t> text;  // the line's bytes, stored after the record
};

// A line was inserted; c is on the new line.
MsgCode undo_record_insert(LineCursor& c);
// Before the line at c is deleted: its text and the place of the line
// before it. Stored by undo_commit after the delete.
MsgCode undo_prepare_delete(LineCursor& c, UndoPending& p);
// The line at c was replaced: its old text, its new text as stored.
MsgCode undo_record_replace(LineCursor& c, const std::uint8_t* old_text, std::int32_t old_len,
                            const std::uint8_t* new_text, std::int32_t new_len);
MsgCode undo_commit(BufRec& buf, const UndoPending& p);
// Bytes of the text of the line at c were replaced from byte `at`: the
// old_len bytes that were there, and how many bytes took their place.
MsgCode undo_record_splice(LineCursor& c, std::int64_t at, const std::uint8_t* old_bytes,
                           std::int32_t old_len, std::int32_t new_len);
// The line at c got another end; old_end (n bytes) is the end it had.
MsgCode undo_record_end(LineCursor& c, const std::uint8_t* old_end, std::int32_t n);
// True while buf records its changes.
inline bool undo_recording(const BufRec& buf) { return buf.undo.steps_limit != 0; }
// While one lives, the changes of buf are not recorded: changes that put
// back what was there (a change whose record could not be stored, the
// records of a failed operation undone).
class UndoPause {
 public:
  explicit UndoPause(BufRec& buf) : buf_(buf), limit_(buf.undo.steps_limit) { buf.undo.steps_limit = 0; }
  ~UndoPause() { buf_.undo.steps_limit = limit_; }
  UndoPause(const UndoPause&) = delete;
  UndoPause& operator=(const UndoPause&) = delete;

 private:
  BufRec& buf_;
  std::int32_t limit_;
};

// ---- steps ----

// Closes the current step of buf after a command: with text changes in it
// the step also records the cursor of `view` as it was when the step began
// (view: the cursor now, null when the buffer is not the one shown) and the
// modified flag from before the step. With cursor_steps a command that only
// moved the cursor is a step of its own. Drops the oldest steps beyond the
// limit. With the limit 0 the history is discarded. A record that could not
// be stored is reported here (-2031) and the history is discarded, so that
// no later undo works from an incomplete history.
MsgCode undo_end_command(BufRec& buf, const UndoView* view, bool cursor_steps);

// Undoes one step: mode 'U' undoes, 'R' redoes the newest undo not yet
// redone, 'C' undoes like 'U' but takes a run of steps that only moved the
// cursor as one. view: the cursor now; on return *restored tells whether
// *view holds the cursor place the step asks for. -2033 "Nothing to undo",
// -2034 "Nothing to redo", or the first error of a primitive: what the undo
// did so far is then taken back, so a step is undone whole or not at all
// and stays to be undone. With the limit 0 returns 0.
MsgCode undo_step(BufRec& buf, char mode, UndoView* view, bool* restored);

// ---- taking back an operation that failed partway ----

// The history as it stands before an operation of many changes (a copy,
// move, delete or sort of marked text). With undo off the operation records
// a history of its own for as long as it runs, so that it can be taken back
// all the same.
struct UndoSavepoint {
  BufRec* buf = nullptr;
  BlockNo newest = NO_BLOCK;     // the newest undo block then, and its free count
  std::int32_t free = 0;
  bool open = false, open_text = false;
  BlockNo step_blk = NO_BLOCK;   // the first record of the open step
  std::int32_t step_off = 0;
  std::int32_t records = 0;
  MsgCode lost = 0;              // a record lost before the operation began
  std::uint8_t modified = 0;     // the buffer's modified flag before
  bool own_history = false;      // undo was off: the history is dropped again
  bool breakable = false;        // a break may stop the operation (it is then taken back)
};
// Starts an operation on buf. While it runs, a change whose record cannot be
// stored is taken back at once, so the records always tell every change made.
// breakable: the caller takes the operation back (undo_rollback) whenever
// it fails, so that a break may stop it: while it holds the savepoint, the
// changing primitives on buf refuse with -3020 ("Break pressed") once the
// poll hook (buffer.h) asks for a break, and so do the steps that read.
MsgCode undo_savepoint(BufRec& buf, UndoSavepoint* sp, bool breakable = false);
// True when a break stopped a change or a reading step under a breakable
// savepoint that is still held: the operation is to be taken back even
// where it went on past the refusal.
bool undo_break_latched();
// The operation failed: every change recorded since the savepoint is undone,
// newest first, and its records are dropped, so the text, the history and the
// modified flag are as they were. 0, or the first error of the undoing.
MsgCode undo_rollback(UndoSavepoint& sp);
// The operation is over (after undo_rollback or not): undo off again when
// the operation made its own history.
void undo_release(UndoSavepoint& sp);
// True while an operation holds a savepoint on buf.
bool undo_guarded(const BufRec& buf);
// True while undo_rollback takes a failed operation back: the cache then
// goes past its limit rather than fail to bring stored text back.
bool undo_taking_back();
// The same for a line primitive putting its own line back after its change
// failed halfway, while one of these lives.
struct UndoTakingBack {
  UndoTakingBack();
  ~UndoTakingBack();
  UndoTakingBack(const UndoTakingBack&) = delete;
  UndoTakingBack& operator=(const UndoTakingBack&) = delete;
};

// Frees the history (loading, releasing a buffer, undo switched off).
void undo_reset(BufRec& buf);

// For tests and diagnostics: undo blocks held by the buffer's history.
std::int32_t undo_block_count(const BufRec& buf);
