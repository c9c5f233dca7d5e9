// The text buffer engine: lines held in chains of fixed-size blocks.
//
// Every buffer is a chain of text blocks linked through one table of block
// descriptors. A block holds whole line entries (the line's bytes and its
// newline bytes) from the front of its payload and one length byte per entry
// from the back. Blocks move between memory and the spill file (cache.h);
// blocks of a file that was opened but not yet touched stay in that file
// and are read the first time one of their lines is needed (files.h).
//
// Line 0 of every buffer is a sentinel that is not text (one newline byte,
// or R bytes in record mode); line 1 is the first line of text. Byte
// positions count from the first byte after the sentinel, so the first
// block starts at position -1 (or -R).
//
// A line is the run of entries (at most 255 bytes each) up to the first
// entry whose last byte is the line-end byte (newline2), so a line of any
// length is one line; in record mode every entry is a line. Each line
// keeps its own end as it was read (LF, CR LF, or the buffer's line-end
// byte); lines made new get the buffer's.
//
// Every fallible operation returns 0 or a negative message code
// (lib/messages/messages.h) and gives results through out-parameters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/messages/messages.h"
#include "lib/pstr/pstr.h"

using BlockNo = std::int32_t;    // index into the descriptor table, -1 = none
using BlockOfs = std::uint16_t;  // byte offset inside a block's text
using EntryIdx = std::int16_t;   // entry index in a block: 0, -1, -2, ...
using FilePos = std::int64_t;    // byte position in a buffer or a file
using LineNo = std::int64_t;     // line number, -1 = not yet known

constexpr BlockNo NO_BLOCK = -1;
constexpr int TAB_STOP_COUNT = 30;
constexpr int LINE_TEXT_MAX = 255;       // the longest record; the longest macro value
constexpr int BUF_NAME_CAP = 200;   // names held as PStr (the spill directory)
// The longest file name a buffer takes (the host's PATH_MAX); a longer one
// is refused, never cut to another name.
constexpr std::size_t PATH_NAME_MAX = 4095;

struct BufRec;

// What tells one version of a file from another: where it lives and its
// size and modification time. valid = 0: no file (a new buffer).
struct FileId {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_ns = 0;
  std::uint8_t valid = 0;
};

// A run of the source's bytes as a save wrote them: len bytes from source
// offset src are at offset at of the file written.
struct SavedRun {
  std::int64_t src = 0, len = 0, at = 0;
};

// A position on one line of one buffer: the engine's part of every view and
// mark end, and of every temporary cursor. The byte position of the line is
// block_pos + offset.
struct LineCursor {
  BlockNo block = NO_BLOCK;
  BlockOfs offset = 0;   // first byte of the line's entry in the block's text
  EntryIdx index = 0;    // entry index counted downward (0, -1, -2, ...)
  FilePos block_pos = 0; // buffer position of the block's first text byte
  LineNo line = -1;      // line number, -1 until computed on demand
  BufRec* buf = nullptr;
};

// Undo bookkeeping belongs to the undo module; the engine only keeps the
// fields in the buffer record and clears them when a buffer is loaded or
// released.
struct UndoState {
  std::int32_t steps_limit = 0;   // 0 = undo off
  void* chain = nullptr;          // owned by the undo module
  std::int32_t steps = 0, records = 0, undone_in_row = 0;
  std::uint8_t step_flags = 0;
};

// The buffer record. The editor keeps a fixed pool of these; a record must
// stay at one address from buf_init to buf_release. Fields are public for
// the editor's properties; the engine keeps the ones marked "engine" right.
struct BufRec {
  std::uint8_t in_use = 0;
  std::uint8_t rec_len = 0;        // record length R, 0 = text; 1 after a raw load
  std::uint8_t newline1 = 13, newline2 = 10;
  BlockNo first_block = NO_BLOCK;  // engine
  std::int32_t source = -1;        // engine: handle of the file that supplies unread chunks
  std::uint8_t modified = 0;
  std::string name;                // the file name, whole (up to PATH_NAME_MAX)
  std::uint8_t tabs[TAB_STOP_COUNT];  // ascending columns, 255 ends the list early
  std::uint8_t margin_left = 1, margin_right = 254, margin_para = 1;
  std::int16_t first_view = -1;    // the editor's: first position record on this buffer
  std::uint8_t unbacked = 0;       // chunks read are not remembered as backed by the file
  std::uint8_t block_read = 0;     // set to 1 whenever a block is brought into memory
  PStr status[33] = {0};           // e.g. "Read only"
  std::uint8_t trunc_reported = 0; // "Lines truncated" has been shown for this buffer
  std::uint16_t expand_tabs_on_load = 0;
  std::uint8_t tab_display = 0;    // 1 = every byte is one column
  std::uint8_t backup_state = 1;   // 1 after loading, 0 after a save to its own name, 2 renamed
  UndoState undo;
  LineNo saved_line = 1;           // the view position kept for when it is shown again
  std::int32_t saved_col = 0;
  std::int16_t saved_top = 0;
  std::uint16_t keep_open = 0;     // bit 15: the source handle stays open after all chunks
  FilePos total_size = 0;          // engine: text bytes, sentinel excluded
  PStr source_name[13] = {0};      // engine: name.ext of the file unread chunks come from

  // ---- engine-private ----
  std::string source_path;         // full path of the source, for detaching
  std::uint8_t divide_mode = 0;    // how chunks are cut: 0 text, 2 raw, 3 record
  std::uint8_t stop_at_ctrl_z = 0;
  std::uint8_t any_truncated = 0;  // some line of the buffer was broken or cut
  std::int32_t kept_handle = -1;   // the source handle kept open after all chunks were read
  FilePos source_size = 0;         // bytes of the source taken as text
  std::int32_t chunk_step = 0;     // the source's chunk size (chunk k >= 1 starts at k * step - R)
  std::uint8_t detect_newline = 0; // the newline is still to be found in the first chunk
  BufRec* next_loaded = nullptr;   // the engine's list of initialised buffers
  std::uint8_t no_final_newline = 0; // the file's last line had no end: the bytes of the end put
                                   // after it in the text (1 or 2), which a save leaves out
  std::uint8_t ctrl_z_end = 0;     // the file ended with a Ctrl-Z (kept out of the text, written back)
  std::uint8_t empty_origin = 1;   // the text came from an empty or new file: empty stays empty
  FileId source_id;                // the open source as it was read (checked while reading)
  FileId disk_id;                  // the file under the name as last read or saved
  std::string disk_path;           // the full name disk_id was taken under
  std::uint8_t source_changed = 0; // the source changed under unread chunks: no more reads
  std::uint8_t incomplete = 0;     // chunks of a changed source were dropped, never read
  LineNo lost_from = -1;           // first line that was never read (-1 = not known)
  std::int64_t lost_bytes = 0;     // bytes of the old file that were never read
  std::uint32_t checked_epoch = 0; // the source check that last looked at this buffer
  std::uint16_t reads_unchecked = 0;
  std::uint32_t change_count = 0;  // engine: every change of the text counts one
  std::uint32_t imaged_count = 0;  // change_count when the recovery image was last written
  std::uint8_t has_image = 0;      // a recovery image of this buffer is on disk
  // Where the bytes still read from the source are in the file the last
  // save to the buffer's own name wrote (identity saved_id, valid once
  // such a save was made while a source was open), which is no longer the
  // source: what a recovery image refers to instead. Sorted by source
  // offset; bytes in none of them (a line a save changed, S, E, T) are in
  // no file under the name, and an image carries them.
  std::vector<SavedRun> saved_runs;
  FileId saved_id;
};

// ---- Start-up ----

// Picks the block size, allocates the descriptor table and three reserve
// blocks and sets the cache limits. mem_kb: -1 = no limit of its own (the
// host default then applies: blocks worth a quarter of physical memory);
// TORVE_CACHE_KB caps either. sec_kb: -1 = no limit, 0 = secondary cache
// off (this host has none). spill_dir
// may be null or empty. size_setting is the -sm value M (0 by default).
// -2029 when memory is missing. A second call is a no-op returning 0.
MsgCode engine_init(std::int32_t mem_kb, std::int32_t sec_kb, const PStr* spill_dir,
                    std::int32_t size_setting);
// Releases every buffer, closes and deletes the spill file, frees all memory.
// engine_init may be called again afterwards (tests).
void engine_shutdown();

// The block geometry chosen by engine_init.
struct BlockGeometry {
  std::int32_t chunk;       // S, the nominal chunk size
  std::int32_t alloc;       // L, the in-memory block size
  std::int32_t payload;     // A = L - 18, text plus length table
  std::int32_t image;       // I = L - 15, the stored image
  std::int32_t descriptors; // D, the initial descriptor count
};
const BlockGeometry& engine_geometry();
// The geometry engine_init would pick (pure arithmetic, for tests).
BlockGeometry block_geometry_for(std::int32_t size_setting, bool ems_present);

// ---- Buffers ----

// Gives the record its defaults (tab stops 1, 9, ... 233, margins, CR LF)
// and the empty text (sentinel plus one empty line), and registers it with
// the engine. The record must not already be in use.
MsgCode buf_init(BufRec& buf);
// Gives a buffer that holds only its empty first line (as buf_init made it)
// the line end nl1 nl2, that line included; -3015 for any other buffer.
MsgCode buf_set_empty_line_end(BufRec& buf, std::uint8_t nl1, std::uint8_t nl2);
// Frees every block of the buffer, closes its handles, clears the undo
// fields and unregisters it; in_use becomes 0.
MsgCode buf_release(BufRec& buf);
// Reads every chunk still in the source into blocks and closes (or keeps,
// per keep_open bit 15) the source handle.
MsgCode buf_read_all(BufRec& buf);

// ---- Line cursor ----

void line_top(LineCursor& c, BufRec& buf);      // line 0
MsgCode line_first(LineCursor& c, BufRec& buf); // line 1 (an empty buffer is no error)
MsgCode line_next(LineCursor& c);               // -2024 at the last line
MsgCode line_prev(LineCursor& c);               // -2025 on line 0
MsgCode line_bottom(LineCursor& c, BufRec& buf);// last line, with its number
// Line n (0 = the sentinel); -2024 when the buffer has fewer lines (cursor
// on the last line, its number set).
MsgCode line_goto(LineCursor& c, LineNo n);
// Computes c.line when it is -1; with count_all also *total = the number of
// the buffer's last line (its line count). total may be null.
MsgCode line_number(LineCursor& c, bool count_all = false, LineNo* total = nullptr);

// The line's whole text without its end (or whole in record mode). *text
// points into the block or into a shared scratch line and stays valid
// until the next engine call.
MsgCode line_get(LineCursor& c, const std::uint8_t** text, std::int32_t* len);
// The first cap bytes of the text (cut quietly).
MsgCode line_get_copy(PStr* dst, StrPos cap, LineCursor& c);
// All the bytes of the line, its end included, as line_get gives them.
MsgCode line_get_raw(LineCursor& c, const std::uint8_t** bytes, std::int32_t* len);
// The text's length in bytes, without gathering it.
MsgCode line_length(LineCursor& c, std::int64_t* len);
// How many bytes at the end of p[0, l) are the line's end: 2 for CR LF
// (a CR before the LF belongs to the end), 1 for the line-end byte, 0 for
// none (and in record mode).
std::int32_t line_end_len(const BufRec& buf, const std::uint8_t* p, std::int32_t l);

// Inserts a new line after the cursor's line, with the buffer's line end,
// and moves the cursor onto it. Any length; a record is cut at 255 bytes
// ("Lines truncated" once per buffer; the insert itself succeeds).
MsgCode line_insert(const PStr* text, LineCursor& c);
MsgCode line_insert_bytes(const std::uint8_t* text, std::int32_t len, LineCursor& c);
// The same with the line's bytes exactly as given, its end included
// (bytes without an end get the buffer's).
MsgCode line_insert_raw(const std::uint8_t* bytes, std::int32_t len, LineCursor& c);
// Inserts a new line of exactly these bytes (their end included) in front
// of the cursor's line, without walking the line before it (which may be
// gigabytes long); the cursor moves onto the new line. Not on line 0, not
// in record mode, not for bytes without a line end (-3015).
MsgCode line_insert_raw_before(const std::uint8_t* bytes, std::int32_t len, LineCursor& c);
// Inserts a new line after the cursor's line that takes the cursor line's
// own line end (the second half of a line broken in two); the cursor moves
// onto it.
MsgCode line_insert_split(const std::uint8_t* text, std::int32_t len, LineCursor& c);
// Joins the next line to the cursor's line: the cursor line's end goes, so
// the next line's text continues it and its end ends the joined line. The
// cursor stays. -2024 on the last line, -2025 on line 0.
MsgCode line_join_next(LineCursor& c);
// Gives the line at c the end `end` (n bytes, 0-2) in place of its own;
// its text stays. Nothing in record mode.
MsgCode line_set_end(const std::uint8_t* end, std::int32_t n, LineCursor& c);
// Replaces the line's text whole; the line keeps its own end.
MsgCode line_replace(const PStr* text, LineCursor& c);
MsgCode line_replace_bytes(const std::uint8_t* text, std::int32_t len, LineCursor& c);
// Deletes the cursor's line; the cursor moves to the following line, or to
// the previous one when the last line was deleted (then -2024). Line 0
// cannot be deleted (-2025).
MsgCode line_delete(LineCursor& c);

// count raw bytes (at most 255, newline bytes included) from buffer
// position pos into dst. -3015 for a negative count, -2026 when pos lies
// outside the buffer or the text ends first.
MsgCode text_range(PStr* dst, LineCursor& c, FilePos pos, std::int32_t count);
// The cursor line's byte position and the number of zero-length entries
// passed going back to the nearest entry with text.
MsgCode point_of(LineCursor& c, FilePos* pos, std::int32_t* count);
// The line holding byte position pos, then count lines forward. -2026 when
// pos is before the start or at or past the end.
MsgCode goto_point(LineCursor& c, FilePos pos, std::int32_t count);

// ---- Editing inside a line ----

// count raw bytes from buffer position pos on (fewer where the text ends),
// appended to *out: the bytes of a long line read where they lie, without
// gathering the line. -2026 when pos lies outside the buffer.
MsgCode text_bytes(LineCursor& c, FilePos pos, std::int32_t count, std::string* out);
// The most bytes one line_splice takes out or puts in.
constexpr std::int32_t SPLICE_MAX = 1 << 24;
// Replaces `remove` bytes of the text of c's line from byte `at` (0 = the
// first) by text[0, len), touching only the entries around them, so an edit
// inside a line of any length costs its neighbourhood. The line's end
// stays (-2026 when the bytes reach into it or past it); the cursor stays on
// the line. With undo on the change is recorded as such a splice.
MsgCode line_splice(LineCursor& c, std::int64_t at, std::int64_t remove, const std::uint8_t* text,
                    std::int32_t len);

// Copies the lines from `from` through `last` (the same or another buffer)
// after the line of `dest`, one slice of about one block per call, so that
// the caller can check for Ctrl-Break between slices. `dest` ends on the
// last line inserted and `from` on the next line still to copy; *more is 1
// while lines remain. Lines get the destination's newline when the two
// buffers' newlines or record lengths differ.
MsgCode lines_copy(LineCursor& dest, LineCursor& from, const LineCursor& last,
                   std::int16_t* more);

// ---- Keeping other cursors in place ----

// Called after every change of a buffer's entries, before the operation
// returns. c is the place of the change: for an insert the new entry (its
// block, offset, index, block start, and line number when known), for a
// delete the removed entry's former place, for a replace the changed
// entry, for a split the first entry that moved (then n = d = 0 and split is
// the new block that took the entries from c on). n = entries added (> 0)
// or removed (< 0), d = bytes added or removed, split = -1 otherwise;
// lines = the lines added (1) or removed (-1) by it: 0 for an entry that
// is only a piece of a line (then c.line is -1). A line of several
// entries comes and goes entry by entry, the entry with its end counting
// as the line.
using FixPositionsFn = void (*)(BufRec& buf, const LineCursor& c, std::int16_t n,
                                std::int32_t d, BlockNo split, std::int16_t lines, void* ctx);
void engine_set_fix_positions(FixPositionsFn fn, void* ctx);

// Applies one such change to one cursor r of the same buffer: line number,
// block start, entry index and offset, a move into the split-off block, and
// a cursor on a removed line moved to the line that now follows it (or to
// the last line when none follows). The engine does this for its own
// cursors; the editor calls it for every view and mark end from its
// fix_positions hook, adding what marks need beyond it.
void line_cursor_fix(LineCursor& r, const LineCursor& c, std::int16_t n, std::int32_t d,
                     BlockNo split, std::int16_t lines);

// ---- Long steps ----

// A step that can run for seconds on a large buffer (counting the lines of
// unread text, going to a far line or position, an undo of a huge step, an
// operation of many changes) asks the poll hook between its pieces of work.
// The hook is cheap to ask: a counter of work done, then a clock check, and
// the hook itself at most once per interval. It may read and queue typed
// keys and show that the editor is busy, but must not call the engine. It
// answers true when a break was asked for. A step that only reads then
// stops with -3020 ("Break pressed") and leaves its cursor where it was; a
// change stops only where it can be taken back whole (an operation that
// holds a breakable savepoint, undo.h); any other change goes on to its end.
// may_stop tells whether the step would stop at a break now. No hook (the
// default): nothing stops.
using PollFn = bool (*)(void* ctx, bool may_stop);
struct PollPace {
  std::uint32_t interval_ms = 20;  // the least time between two calls of the hook
  std::uint32_t work = 256;        // the work (about a line each) between two clock checks
};
void engine_set_poll(PollFn fn, void* ctx, PollPace pace = {});

// While one lives, the steps that only read (counting lines, going to a
// line, a position or the end) stop at a break. Held by commands that do
// nothing else with what the step finds than show it, so that no change
// is left half made.
struct BreakableRead {
  BreakableRead();
  ~BreakableRead();
  // Did a step stop at a break while this one lived? (For callers that
  // get the step's answer through a path that gives no code.)
  bool stopped() const;
  std::uint32_t stops_before;
  BreakableRead(const BreakableRead&) = delete;
  BreakableRead& operator=(const BreakableRead&) = delete;
};

// For a loop of the caller's own that only reads, or fills a scratch
// buffer, line by line: the engine's own answer (true: stop, a break came;
// only inside a BreakableRead or under a breakable savepoint).
bool engine_read_stop();

// True while the engine is inside a step that polls, or an operation of many
// changes holds one open (EngineStep): a signal handler that would write the
// buffers out waits until it ends. Async-signal-safe.
bool engine_in_step();
struct EngineStep {
  EngineStep();
  ~EngineStep();
  EngineStep(const EngineStep&) = delete;
  EngineStep& operator=(const EngineStep&) = delete;
};

// Non-fatal notices ("Lines truncated", "Spill file too large ..."). The
// default shows them through report_error; a program that must stay quiet
// installs its own (null restores the default).
using NoticeFn = void (*)(MsgCode code, void* ctx);
void engine_set_notice(NoticeFn fn, void* ctx);

// ---- Tab stops and display columns ----

// The first tab stop after column k (columns from 1): the first listed stop
// greater than k, then every 8 columns (9, 17, 25, ...).
std::int32_t tab_next(const BufRec& buf, std::int32_t k);
// True when tabs are expanded for display (not in record mode, tab_display
// not 1).
bool tabs_expand(const BufRec& buf);
// Column conversions over one line's text: mode 'T' and 'P' turn display
// column `value` into a text position (a column inside a tab's expansion
// gives the tab's position, negated for 'T'); 'I' turns text position
// `value` into a display column; 'L' gives the display width of the line.
// Columns and positions from 1; beyond the line's end they convert one to
// one. *result receives the answer; -3015 for an unknown mode.
MsgCode column_convert(const BufRec& buf, const std::uint8_t* text, std::int32_t len,
                       char mode, std::int32_t value, std::int32_t* result);
// The display form of columns k .. k + w - 1 (w <= 255) of the line into
// dst: tabs become blanks up to the next stop; with show_tabs the first
// column of a tab's expansion shows the tab byte itself.
void line_display(PStr* dst, const BufRec& buf, const std::uint8_t* text, std::int32_t len,
                  std::int32_t k, std::int32_t w, bool show_tabs);
