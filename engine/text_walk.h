// Reading a buffer's text in place, block by block: for scans (search)
// that look at the stored bytes without gathering lines. The bytes of a
// block are its entries as stored, each line with its own end; a line of
// any length may run on over several blocks. Positions are buffer byte
// positions (block_pos + offset), as everywhere in the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/buffer.h"

namespace engine_detail {
struct ReadAheadScope;
}

// A read-only walk over one buffer's blocks. Any change of the buffer
// ends it (start again from a line cursor).
// An unread extent is looked at a piece at a time where it lies in the
// file (a few chunks, see text_walk_bytes): the walk then stands on the
// extent's piece at byte `piece` of it, and block_pos and ends_before are
// the piece's.
struct TextWalk {
  BufRec* buf = nullptr;
  BlockNo block = NO_BLOCK;
  FilePos block_pos = 0;  // buffer position of the block's (piece's) first byte
  LineNo ends_before = 0; // line ends before that byte (line 0's end counts)
  std::int32_t piece = 0; // in an unread extent: the piece's offset in it
  LineNo ext_base = -1;   // line ends before that extent's first byte, -1 = not known
};

// Starts the walk at the block of c's line (its number is computed when
// not known).
MsgCode text_walk_start(TextWalk& w, LineCursor& c);
// The current block's bytes: valid until the next engine call. A chunk
// still in the file is looked at in place while a TextReadAhead lives (an
// unread extent a piece at a time); no descriptor is made for it.
MsgCode text_walk_bytes(TextWalk& w, const std::uint8_t** bytes, std::int32_t* len);
// To the next block (dir > 0) or the previous one; *more = false (and the
// walk unchanged) at the end of the chain.
MsgCode text_walk_step(TextWalk& w, int dir, bool* more);
// To the block (or the piece of an unread extent) that holds buffer
// position `at`; MSG_STRING_NOT_FOUND past either end of the text.
MsgCode text_walk_to(TextWalk& w, FilePos at);
// The line that holds byte `off` of the current block: a cursor on its
// first entry with its number set, and the buffer position of its first byte.
// A chunk looked at in place is read into blocks here (only the one that
// holds the byte), and the walk stands on its block.
MsgCode text_walk_line(TextWalk& w, std::int32_t off, LineCursor* out, FilePos* line_pos);

// Looks at the lines after c's line in order: visit(number, bytes, len)
// gets each line's stored bytes (its end included; a last line may have
// none), valid only during the call, and returns 0 to go on, 1 to stop on
// that line, or an error code. Lines of a chunk still in the file are
// looked at where they lie in the read-ahead window (while a
// TextReadAhead lives), so a walk that stops nowhere keeps no block for
// them; a line that crosses blocks is gathered from its pieces. On a stop,
// *found and *out is a cursor on that line (its chunk read into blocks).
// Records and raw entries are taken one by one.
using LineVisit = std::function<MsgCode(LineNo, const std::uint8_t*, std::int32_t)>;
MsgCode text_walk_lines(LineCursor& c, const LineVisit& visit, bool* found, LineCursor* out);
// The same for the lines before c's line, the nearest first (line 0, the
// top, is never visited).
MsgCode text_walk_lines_back(LineCursor& c, const LineVisit& visit, bool* found, LineCursor* out);

// While one lives, chunks still in the file are read with a large
// read-ahead (for walks that read block after block).
class TextReadAhead {
 public:
  TextReadAhead();
  ~TextReadAhead();
  TextReadAhead(const TextReadAhead&) = delete;
  TextReadAhead& operator=(const TextReadAhead&) = delete;

 private:
  std::unique_ptr<engine_detail::ReadAheadScope> scope_;
};

// A place inside a line to read on from: the block that holds the line's
// text byte `at` (0 = the first), kept from one read to the next while the
// buffer is unchanged.
struct LinePlace {
  const BufRec* buf = nullptr;
  std::uint32_t stamp = 0;   // the buffer's change count when it was taken
  FilePos line_pos = 0;      // the line's first byte
  std::int64_t at = 0;
  BlockNo block = NO_BLOCK;
  FilePos block_pos = 0;
};

// Bytes [from, from + count) of the text of c's line (its end left out),
// read from its blocks without gathering the line: appended to *out.
// *ended: the text ends inside them (or before `from`). `place`, when not
// null, is where to start reading when it is a place of this line at or
// before `from` (else the line's start), and is set to the place reached.
// The read costs the bytes from that place on.
MsgCode line_piece(LineCursor& c, std::int64_t from, std::int32_t count, LinePlace* place,
                   std::string* out, bool* ended);

// text_bytes (buffer.h) that finds the block from `place` (its buf, stamp,
// block and block_pos) when it is a place of this buffer as it is now, and
// sets it to the block where the bytes began: reads that go along a line
// of gigabytes piece by piece cost their bytes, not a walk from the line's
// start each time.
MsgCode text_bytes_at(LineCursor& c, FilePos pos, std::int32_t count, LinePlace* place, std::string* out);
