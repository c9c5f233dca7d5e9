// The undo history: records in undo blocks, steps, the step limit, and
// undoing and redoing step by step.
//
// An undo block is an engine block whose stored image holds no line
// entries (entry count 0, no bytes used, so the cache moves it like any
// other block) and whose text area holds: the free count (16 bits), then
// the record area. Records go from the end of the area towards its start:
// the newest record has the lowest offset, and reading upward goes from
// newer to older. The blocks of one history are linked through their
// descriptors: `next` leads to the older block, `prev` to the newer one.
//
// Record header byte: bits 0-4 the type, bit 7 the first record of a step,
// bit 6 nothing from this record on may be undone (dropped by the limit),
// bit 5 the step only moved the cursor. Multi-byte fields are little-endian.
//   1  col(1) first-col(1)                               cursor column
//   3  pos(8) row(2) zeros(4)                            cursor line
//   6  pos(8) zeros(4)                                   a line inserted at pos
//   7  pos(4) zeros(4) flags(1) n(2) text(n) 0(2)        a line deleted after pos
//   8  pos(4) zeros(2) col(1) new-n(1) old-n(1) old(n)   a line's middle replaced
//  10  modified(1) save-count(2)                        modified flag before
//  11  n(2) text(n)                                      a piece of the text of the
//                                                        older record next to it
//  12  pos(8) zeros(4) n(4)                              a line deleted after pos; its
//                                                        n bytes (end included) in 11s
//  13  pos(8) zeros(4) col(4) new-n(4) old-n(4)          a line's middle replaced; the
//                                                        old middle in 11s
//  14  col(8) first-col(8)                               cursor column
//  15  pos(8) zeros(4) n(1) end(2)                       the line at pos had the end
//                                                        end[0, n) before
//  16  pos(8) zeros(4) at(8) new-n(4) old-n(4)          bytes of a line's text from
//                                                        byte at replaced (a long line
//                                                        edited in place); the old
//                                                        bytes in 11s
// A record that holds text (12, 13, 16) is stored first, then its text in
// pieces, so that reading from newer to older meets the pieces first.
#include "engine/undo.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/internal.h"
#include "lib/text/text.h"

using namespace engine_detail;

namespace {

constexpr std::uint8_t REC_COL = 1, REC_LINE = 3, REC_INSERT = 6, REC_DELETE = 7,
                       REC_REPLACE = 8, REC_MODIFIED = 10, REC_TEXT = 11, REC_DELETE_W = 12,
                       REC_REPLACE_W = 13, REC_COL_W = 14, REC_END = 15,
                       REC_SPLICE = 16;
constexpr std::int32_t TEXT_PIECE = 500;  // bytes of text in one record 11
constexpr std::uint8_t HDR_FIRST = 0x80, HDR_END = 0x40, HDR_CURSOR = 0x20, HDR_TYPE = 0x1F;
constexpr std::int32_t BLK_HDR = 2;  // the free count
constexpr std::int32_t REC_MAX = 14 + 512;

std::int32_t area_end() { return E.g.payload; }

struct Loc {
  BlockNo blk = NO_BLOCK;
  std::int32_t off = 0;
  bool valid() const { return blk != NO_BLOCK; }
};

struct RedoEntry {
  Loc undo_step;  // the step an undo recorded: redoing undoes it
  Loc undone;     // the step that undo undid: where undoing goes on after a redo
};

struct Chain {
  BlockNo newest = NO_BLOCK, oldest = NO_BLOCK;
  bool open = false;          // records since the last close
  bool open_text = false;     // ... and some of them changed text
  Loc step_first;             // the first record of the open step
  Loc live;                   // the first record of the oldest step that may be undone
  bool in_run = false;        // undos in a row: `next` is the next step to undo
  std::int32_t run_steps = 0; // steps written by the undos and redos of the run
  Loc next;
  std::vector<RedoEntry> redo;
  bool have_view = false;
  UndoView view;              // the cursor when the open step began
  std::uint8_t mod_before = 0;
  bool mod_known = false;
  std::uint16_t saves = 0;    // saves seen (the modified flag going back to 0)
  MsgCode lost = 0;           // a record could not be stored
  std::int32_t guards = 0;    // operations holding a savepoint (undo_savepoint)
  std::int32_t breakable = 0; // those of them a break may stop
};

Chain* chain_of(BufRec& buf) { return static_cast<Chain*>(buf.undo.chain); }

Chain* chain_make(BufRec& buf) {
  Chain* ch = chain_of(buf);
  if (ch) return ch;
  ch = new (std::nothrow) Chain;
  buf.undo.chain = ch;
  return ch;
}

void put16(std::uint8_t* p, std::int32_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}
void put32(std::uint8_t* p, std::int32_t v) {
  std::uint32_t u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>((u >> (8 * i)) & 0xFF);
}
std::int32_t get16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(p[0] | (p[1] << 8));
}
void put64(std::uint8_t* p, std::int64_t v) {
  std::uint64_t u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; i++) p[i] = static_cast<std::uint8_t>((u >> (8 * i)) & 0xFF);
}
std::int64_t get64(const std::uint8_t* p) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; i++) u |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return static_cast<std::int64_t>(u);
}
std::int32_t get32(const std::uint8_t* p) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; i++) u |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return static_cast<std::int32_t>(u);
}

// The block's memory; keeps the buffer's block-was-read flag as it was,
// since that flag tells about text blocks only.
MsgCode undo_fetch(BufRec& buf, BlockNo b, TextBlock** t) {
  std::uint8_t was = buf.block_read;
  MsgCode rc = block_fetch(buf, b, t);
  buf.block_read = was;
  return rc;
}

// The free count, kept inside the record area even when a damaged image
// says otherwise.
std::int32_t block_free(TextBlock* t) {
  std::int32_t f = static_cast<std::uint16_t>(get16(blk_text(t)));
  return f > area_end() - BLK_HDR ? area_end() - BLK_HDR : f;
}

// Size of the record whose bytes start at p, with `avail` bytes readable;
// 0 for a record that does not make sense (a damaged block).
std::int32_t rec_size(const std::uint8_t* p, std::int32_t avail) {
  if (avail < 1) return 0;
  std::int32_t n = 0;
  switch (p[0] & HDR_TYPE) {
  case REC_COL: n = 3; break;
  case REC_LINE: n = 15; break;
  case REC_INSERT: n = 13; break;
  case REC_DELETE:
    if (avail < 12) return 0;
    n = 14 + static_cast<std::uint16_t>(get16(p + 10));
    break;
  case REC_REPLACE:
    if (avail < 10) return 0;
    n = 10 + p[9];
    break;
  case REC_MODIFIED: n = 4; break;
  case REC_TEXT:
    if (avail < 3) return 0;
    n = 3 + static_cast<std::uint16_t>(get16(p + 1));
    break;
  case REC_DELETE_W: n = 17; break;
  case REC_REPLACE_W: n = 25; break;
  case REC_COL_W: n = 17; break;
  case REC_END: n = 16; break;
  case REC_SPLICE: n = 29; break;
  default: return 0;
  }
  return n <= avail && n <= REC_MAX ? n : 0;
}

// Space for one record of n bytes in the newest block (a new block when it
// does not fit). *out points into the block, which stays in memory until
// the next engine call.
MsgCode undo_reserve(BufRec& buf, Chain& ch, std::int32_t n, Loc* at, std::uint8_t** out) {
  TextBlock* t = nullptr;
  if (ch.newest != NO_BLOCK) {
    MsgCode rc = undo_fetch(buf, ch.newest, &t);
    if (rc) return rc;
    if (block_free(t) < n) t = nullptr;
  }
  if (!t) {
    BlockNo b;
    // What kept the block from being had (a full disk, no memory) is what
    // the user is told.
    MsgCode rc = block_new(buf, &b, &t);
    if (rc) return rc;
    put16(blk_text(t), area_end() - BLK_HDR);
    E.desc[b].next = ch.newest;
    E.desc[b].prev = NO_BLOCK;
    if (ch.newest != NO_BLOCK) E.desc[ch.newest].prev = b;
    ch.newest = b;
    if (ch.oldest == NO_BLOCK) ch.oldest = b;
  }
  std::int32_t fr = block_free(t) - n;
  put16(blk_text(t), fr);
  t->changed = 1;
  at->blk = t->number;
  at->off = BLK_HDR + fr;
  *out = blk_text(t) + at->off;
  return 0;
}

// Stores one record; the first of a step is remembered so that the step's
// close can flag it.
MsgCode store(BufRec& buf, const std::uint8_t* rec, std::int32_t n, bool text) {
  Chain* ch = chain_make(buf);
  if (!ch) return MSG_SPILL_IO_ERROR;
  if (ch->lost) return 0;
  Loc at;
  std::uint8_t* p;
  MsgCode rc = undo_reserve(buf, *ch, n, &at, &p);
  if (rc) {
    ch->lost = rc;
    return rc;
  }
  std::memcpy(p, rec, n);
  if (!ch->open) ch->step_first = at;
  ch->open = true;
  if (text) ch->open_text = true;
  buf.undo.records++;
  return 0;
}

bool recording(const BufRec& buf) { return buf.undo.steps_limit != 0; }

void free_blocks_from(BlockNo b) {
  while (b != NO_BLOCK) {
    BlockNo older = E.desc[b].next;
    desc_free(b);
    b = older;
  }
}

// Drops every record newer than the place where the newest block was
// `newest` with `free` bytes free (a record that was stored only in part).
MsgCode truncate_to(BufRec& buf, Chain& ch, BlockNo newest, std::int32_t free) {
  while (ch.newest != NO_BLOCK && ch.newest != newest) {
    BlockNo b = ch.newest;
    ch.newest = E.desc[b].next;
    if (ch.newest != NO_BLOCK) E.desc[ch.newest].prev = NO_BLOCK;
    if (ch.oldest == b) ch.oldest = NO_BLOCK;
    desc_free(b);
  }
  if (ch.newest == NO_BLOCK) return 0;
  TextBlock* t;
  MsgCode rc = undo_fetch(buf, ch.newest, &t);
  if (rc) return rc;
  put16(blk_text(t), free);
  t->changed = 1;
  return 0;
}

// The newest block and its free count, for truncate_to.
MsgCode newest_mark(BufRec& buf, Chain& ch, BlockNo* newest, std::int32_t* free) {
  *newest = ch.newest;
  *free = 0;
  if (ch.newest == NO_BLOCK) return 0;
  TextBlock* t;
  MsgCode rc = undo_fetch(buf, ch.newest, &t);
  if (rc) return rc;
  *free = block_free(t);
  return 0;
}

// Is the step start at l still held by the history?
bool loc_live(const Chain& ch, Loc l) {
  if (!l.valid()) return false;
  for (BlockNo b = ch.newest; b != NO_BLOCK; b = E.desc[b].next) {
    if (b == l.blk) return b != ch.live.blk || l.off <= ch.live.off;
    if (b == ch.live.blk) return false;
  }
  return false;
}

void clear_history(BufRec& buf, Chain& ch) {
  free_blocks_from(ch.newest);
  ch = Chain{};
  buf.undo.steps = buf.undo.records = buf.undo.undone_in_row = 0;
}

// Gives up the oldest step that may still be undone: the next newer step
// start becomes the oldest, the record just older than it gets the end
// flag, and blocks with nothing left to undo are freed.
MsgCode drop_oldest(BufRec& buf, Chain& ch) {
  Loc best;
  BlockNo b = ch.live.blk;
  std::int32_t bound = ch.live.off;
  while (b != NO_BLOCK && !best.valid()) {
    TextBlock* t;
    MsgCode rc = undo_fetch(buf, b, &t);
    if (rc) return rc;
    std::int32_t off = BLK_HDR + block_free(t);
    while (off < bound) {
      const std::uint8_t* p = blk_text(t) + off;
      std::int32_t n = rec_size(p, area_end() - off);
      if (!n) return MSG_ERROR_READING;
      if (p[0] & HDR_FIRST) best = {b, off};
      off += n;
    }
    b = E.desc[b].prev;
    bound = area_end();
  }
  if (!best.valid()) {
    clear_history(buf, ch);
    return 0;
  }
  BlockNo older = E.desc[best.blk].next;
  if (older != NO_BLOCK) {
    free_blocks_from(older);
    E.desc[best.blk].next = NO_BLOCK;
    ch.oldest = best.blk;
  }
  TextBlock* t;
  MsgCode rc = undo_fetch(buf, best.blk, &t);
  if (rc) return rc;
  std::int32_t n = rec_size(blk_text(t) + best.off, area_end() - best.off);
  if (!n) return MSG_ERROR_READING;
  if (best.off + n < area_end()) {
    blk_text(t)[best.off + n] |= HDR_END;
    t->changed = 1;
  }
  ch.live = best;
  buf.undo.steps--;
  // Places that now lie in the dropped part are forgotten.
  if (ch.in_run && !loc_live(ch, ch.next)) ch.in_run = false;
  std::vector<RedoEntry> kept;
  for (const RedoEntry& r : ch.redo)
    if (loc_live(ch, r.undo_step)) kept.push_back(r);
  ch.redo.swap(kept);
  buf.undo.undone_in_row = static_cast<std::int32_t>(ch.redo.size());
  return 0;
}

void write_cursor(std::uint8_t* rec, std::uint8_t* col, const UndoView& v) {
  rec[0] = REC_LINE;
  put64(rec + 1, v.pos);
  put16(rec + 9, v.row);
  put32(rec + 11, v.zeros);
  col[0] = REC_COL_W;
  put64(col + 1, v.column < 0 ? 0 : v.column);
  put64(col + 9, v.left_edge < 0 ? 0 : v.left_edge);
}

bool same_view(const UndoView& a, const UndoView& b) {
  return a.pos == b.pos && a.zeros == b.zeros && a.column == b.column &&
         a.left_edge == b.left_edge;
}

// Closes the open step. from_undo: the step was written by an undo or a
// redo, which keeps the run of undos and the redos going.
MsgCode close_step(BufRec& buf, Chain& ch, const UndoView* now, bool cursor_steps,
                   bool from_undo) {
  MsgCode rc = 0;
  bool text = ch.open_text;
  bool moved = cursor_steps && now && ch.have_view && !same_view(*now, ch.view);
  if (!ch.lost && (text || moved)) {
    std::uint8_t line[15], col[17];
    if (text && ch.mod_known) {
      std::uint8_t m[4] = {REC_MODIFIED, ch.mod_before, 0, 0};
      put16(m + 2, ch.saves);
      store(buf, m, sizeof m, false);
    }
    if (ch.have_view && now) {
      write_cursor(line, col, ch.view);
      store(buf, line, sizeof line, false);
      store(buf, col, sizeof col, false);
    }
  }
  if (ch.lost) {
    rc = ch.lost;
    clear_history(buf, ch);
  } else if (ch.open && (text || moved)) {
    TextBlock* t;
    rc = undo_fetch(buf, ch.step_first.blk, &t);
    if (rc == 0) {
      blk_text(t)[ch.step_first.off] |= text ? HDR_FIRST : (HDR_FIRST | HDR_CURSOR);
      t->changed = 1;
      if (!ch.live.valid()) ch.live = ch.step_first;
      buf.undo.steps++;
      if (!from_undo) {
        ch.in_run = false;
        ch.run_steps = 0;
        ch.redo.clear();
        buf.undo.undone_in_row = 0;
      } else {
        ch.run_steps++;
      }
      // The steps an undo run writes do not push out the steps it undoes.
      while (rc == 0 && buf.undo.steps - ch.run_steps > buf.undo.steps_limit && ch.live.valid())
        rc = drop_oldest(buf, ch);
    }
  }
  // The text was saved: a modified flag recorded before holds only while
  // undoing gets back to the saved text.
  if (!from_undo && ch.mod_known && buf.modified == 0 && (ch.mod_before || text)) ch.saves++;
  ch.open = ch.open_text = false;
  ch.lost = 0;
  ch.have_view = now != nullptr;
  if (now) ch.view = *now;
  ch.mod_before = buf.modified;
  ch.mod_known = true;
  return rc;
}

// What applying records gives back besides the text.
struct Applied {
  std::vector<std::uint8_t> text;  // the pieces (records 11) read so far
  bool have_view = false;
  bool have_col = false;
  UndoView view;
  bool have_mod = false;
  std::uint8_t modified = 0;
  std::uint16_t saves = 0;
  // The place of the record applied last: records of one step lie near one
  // another, so the next place is looked for from there, not from the top
  // (undoing a change of every line of a large file stays linear). Every
  // change of a step's replay goes through this cursor, which keeps it valid.
  LineCursor at;
};

MsgCode apply_record(BufRec& buf, const std::uint8_t* r, Applied& a) {
  LineCursor& c = a.at;
  if (c.buf != &buf || c.block < 0) line_top(c, buf);
  switch (r[0] & HDR_TYPE) {
  case REC_COL:
    a.view.column = r[1];
    a.view.left_edge = r[2];
    a.have_col = true;
    return 0;
  case REC_COL_W:
    a.view.column = get64(r + 1);
    a.view.left_edge = get64(r + 9);
    a.have_col = true;
    return 0;
  case REC_TEXT: {
    // Pieces come newest first: each goes in front of those read before.
    std::int32_t n = static_cast<std::uint16_t>(get16(r + 1));
    a.text.insert(a.text.begin(), r + 3, r + 3 + n);
    return 0;
  }
  case REC_DELETE_W: {
    std::vector<std::uint8_t> text;
    text.swap(a.text);
    if (static_cast<std::int64_t>(text.size()) != get32(r + 13)) return MSG_ERROR_READING;
    MsgCode rc = goto_point(c, get64(r + 1), get32(r + 9));
    if (rc) return rc;
    return line_insert_raw(text.data(), static_cast<std::int32_t>(text.size()), c);
  }
  case REC_REPLACE_W: {
    std::vector<std::uint8_t> mid;
    mid.swap(a.text);
    MsgCode rc = goto_point(c, get64(r + 1), get32(r + 9));
    if (rc) return rc;
    const std::uint8_t* text;
    std::int32_t len;
    rc = line_get(c, &text, &len);
    if (rc) return rc;
    std::int64_t col = get32(r + 13), nn = get32(r + 17), on = get32(r + 21);
    if (col < 0 || nn < 0 || on != static_cast<std::int64_t>(mid.size()) || col + nn > len)
      return MSG_INVALID_POINT;
    std::vector<std::uint8_t> line(text, text + col);
    line.insert(line.end(), mid.begin(), mid.end());
    line.insert(line.end(), text + col + nn, text + len);
    return line_replace_bytes(line.data(), static_cast<std::int32_t>(line.size()), c);
  }
  case REC_SPLICE: {
    std::vector<std::uint8_t> mid;
    mid.swap(a.text);
    MsgCode rc = goto_point(c, get64(r + 1), get32(r + 9));
    if (rc) return rc;
    const std::int64_t at = get64(r + 13), nn = get32(r + 21), on = get32(r + 25);
    if (at < 0 || nn < 0 || on != static_cast<std::int64_t>(mid.size())) return MSG_INVALID_POINT;
    return line_splice(c, at, nn, mid.data(), static_cast<std::int32_t>(on));
  }
  case REC_END: {
    if (r[13] > 2) return MSG_ERROR_READING;
    MsgCode rc = goto_point(c, get64(r + 1), get32(r + 9));
    if (rc) return rc;
    return line_set_end(r + 14, r[13], c);
  }
  case REC_LINE:
    a.view.pos = get64(r + 1);
    a.view.row = static_cast<std::int16_t>(get16(r + 9));
    a.view.zeros = get32(r + 11);
    a.have_view = true;
    return 0;
  case REC_INSERT: {
    MsgCode rc = goto_point(c, get64(r + 1), get32(r + 9));
    if (rc) return rc;
    rc = line_delete(c);
    return rc == MSG_BOTTOM_OF_FILE ? 0 : rc;
  }
  case REC_DELETE: {
    MsgCode rc = goto_point(c, get32(r + 1), get32(r + 5));
    if (rc) return rc;
    return line_insert_bytes(r + 12, static_cast<std::uint16_t>(get16(r + 10)), c);
  }
  case REC_REPLACE: {
    MsgCode rc = goto_point(c, get32(r + 1), get16(r + 5));
    if (rc) return rc;
    const std::uint8_t* text;
    std::int32_t len;
    rc = line_get(c, &text, &len);
    if (rc) return rc;
    std::int32_t col = r[7], nn = r[8], on = r[9];
    if (col + nn > len) return MSG_INVALID_POINT;
    std::uint8_t line[3 * 256];
    std::memcpy(line, text, col);
    std::memcpy(line + col, r + 10, on);
    std::memcpy(line + col + on, text + col + nn, len - col - nn);
    return line_replace_bytes(line, len - nn + on, c);
  }
  case REC_MODIFIED:
    a.modified = r[1];
    a.saves = static_cast<std::uint16_t>(get16(r + 2));
    a.have_mod = true;
    return 0;
  }
  return MSG_ERROR_READING;
}

// Copies the record at l (moving l to an older block when it is at a
// block's end). False at the end of the history.
MsgCode read_record(BufRec& buf, Chain& ch, Loc& l, std::uint8_t* rec, std::int32_t* n,
                    bool* end) {
  *end = false;
  for (;;) {
    TextBlock* t;
    MsgCode rc = undo_fetch(buf, l.blk, &t);
    if (rc) return rc;
    if (l.off < BLK_HDR + block_free(t)) l.off = BLK_HDR + block_free(t);
    if (l.off < area_end()) {
      const std::uint8_t* p = blk_text(t) + l.off;
      *n = rec_size(p, area_end() - l.off);
      if (!*n) return MSG_ERROR_READING;
      std::memcpy(rec, p, *n);
      *end = (rec[0] & HDR_END) != 0 || (l.blk == ch.live.blk && l.off > ch.live.off);
      return 0;
    }
    BlockNo older = E.desc[l.blk].next;
    if (older == NO_BLOCK || l.blk == ch.live.blk) {
      *end = true;
      return 0;
    }
    l = {older, 0};
  }
}

// Applies the step that starts at `from`; *next = the place after it.
// *count = records applied. In cursor mode a run of steps that only moved
// the cursor goes as one.
MsgCode apply_step(BufRec& buf, Chain& ch, Loc from, bool cursor_run, Loc* next,
                   std::int32_t* count, Applied& a) {
  Loc l = from;
  *count = 0;
  std::uint8_t rec[REC_MAX];
  bool cursor_only = true;
  for (;;) {
    std::int32_t n;
    bool end;
    MsgCode rc = read_record(buf, ch, l, rec, &n, &end);
    if (rc) return rc;
    if (end) break;
    rc = apply_record(buf, rec, a);
    if (rc) return rc;
    l.off += n;
    ++*count;
    std::uint8_t type = rec[0] & HDR_TYPE;
    if (type != REC_COL && type != REC_COL_W && type != REC_LINE) cursor_only = false;
    if (!(rec[0] & HDR_FIRST)) continue;
    // The step is complete. A cursor run goes on while the next step also
    // only moved the cursor.
    *next = l;
    if (!cursor_run || !cursor_only || !(rec[0] & HDR_CURSOR)) return 0;
    Loc peek = l;
    bool more = false;
    for (;;) {
      rc = read_record(buf, ch, peek, rec, &n, &end);
      if (rc || end) break;
      if (rec[0] & HDR_FIRST) {
        more = (rec[0] & HDR_CURSOR) != 0;
        break;
      }
      std::uint8_t ty = rec[0] & HDR_TYPE;
      if (ty != REC_COL && ty != REC_COL_W && ty != REC_LINE) break;
      peek.off += n;
    }
    if (!more) return 0;
  }
  *next = l;
  return 0;
}

Loc newest_start(BufRec& buf, Chain& ch) {
  TextBlock* t;
  if (ch.newest == NO_BLOCK || undo_fetch(buf, ch.newest, &t) != 0) return Loc{};
  return Loc{ch.newest, BLK_HDR + block_free(t)};
}

}  // namespace

// A record that cannot be taken leaves the history incomplete: it is
// discarded at the step's close.
static MsgCode lose(BufRec& buf, MsgCode rc) {
  Chain* ch = chain_make(buf);
  if (ch && !ch->lost) ch->lost = rc;
  return rc;
}

MsgCode undo_record_insert(LineCursor& c) {
  if (!c.buf || !recording(*c.buf)) return 0;
  FilePos pos;
  std::int32_t zeros;
  MsgCode rc = point_of(c, &pos, &zeros);
  if (rc) return lose(*c.buf, rc);
  std::uint8_t rec[13];
  rec[0] = REC_INSERT;
  put64(rec + 1, pos);
  put32(rec + 9, zeros);
  return store(*c.buf, rec, sizeof rec, true);
}

static MsgCode store_pieces(BufRec& buf, const std::uint8_t* rec, std::int32_t n,
                            const std::uint8_t* text, std::size_t len);

// Stores a record that holds text, then the text in pieces.
static MsgCode store_with_text(BufRec& buf, const std::uint8_t* rec, std::int32_t n,
                               const std::uint8_t* text, std::size_t len) {
  Chain* ch = chain_make(buf);
  if (!ch) return MSG_NOT_ENOUGH_MEMORY;
  if (ch->lost) return 0;
  // A record whose text cannot all be stored goes whole, so that the
  // records left tell only whole changes.
  BlockNo newest;
  std::int32_t free;
  MsgCode rc = newest_mark(buf, *ch, &newest, &free);
  if (rc) return lose(buf, rc);
  const bool open = ch->open, open_text = ch->open_text;
  const Loc step_first = ch->step_first;
  const std::int32_t records = buf.undo.records;
  rc = store_pieces(buf, rec, n, text, len);
  if (rc && truncate_to(buf, *ch, newest, free) == 0) {
    ch->open = open;
    ch->open_text = open_text;
    ch->step_first = step_first;
    buf.undo.records = records;
  }
  return rc;
}

static MsgCode store_pieces(BufRec& buf, const std::uint8_t* rec, std::int32_t n,
                            const std::uint8_t* text, std::size_t len) {
  MsgCode rc = store(buf, rec, n, true);
  if (rc) return rc;
  std::uint8_t piece[3 + TEXT_PIECE];
  for (std::size_t at = 0; at < len; at += TEXT_PIECE) {
    std::int32_t k = static_cast<std::int32_t>(len - at < TEXT_PIECE ? len - at : TEXT_PIECE);
    piece[0] = REC_TEXT;
    put16(piece + 1, k);
    std::memcpy(piece + 3, text + at, static_cast<std::size_t>(k));
    rc = store(buf, piece, 3 + k, true);
    if (rc) return rc;
  }
  return 0;
}

MsgCode undo_prepare_delete(LineCursor& c, UndoPending& p) {
  p.size = 0;
  if (!c.buf || !recording(*c.buf)) return 0;
  const std::uint8_t* bytes;
  std::int32_t len;
  MsgCode rc = line_get_raw(c, &bytes, &len);
  if (rc) return lose(*c.buf, rc);
  p.text.assign(bytes, bytes + len);
  LineCursor before = c;
  rc = line_prev(before);
  FilePos pos = 0;
  std::int32_t zeros = 0;
  if (rc == 0) rc = point_of(before, &pos, &zeros);
  if (rc) return lose(*c.buf, rc);
  std::uint8_t* rec = p.rec;
  rec[0] = REC_DELETE_W;
  put64(rec + 1, pos);
  put32(rec + 9, zeros);
  put32(rec + 13, len);
  p.size = 17;
  return 0;
}

MsgCode undo_commit(BufRec& buf, const UndoPending& p) {
  if (!p.size || !recording(buf)) return 0;
  return store_with_text(buf, p.rec, p.size, p.text.data(), p.text.size());
}

MsgCode undo_record_replace(LineCursor& c, const std::uint8_t* old_text, std::int32_t old_len,
                            const std::uint8_t* new_text, std::int32_t new_len) {
  if (!c.buf || !recording(*c.buf)) return 0;
  const auto pre = static_cast<std::int32_t>(
      torve::text::same_prefix(old_text, new_text, static_cast<std::size_t>(std::min(old_len, new_len))));
  const auto suf = static_cast<std::int32_t>(
      torve::text::same_suffix(old_text, static_cast<std::size_t>(old_len), new_text,
                               static_cast<std::size_t>(new_len), static_cast<std::size_t>(std::min(old_len, new_len) - pre)));
  std::int32_t on = old_len - pre - suf, nn = new_len - pre - suf;
  if (on == 0 && nn == 0) return 0;
  FilePos pos;
  std::int32_t zeros;
  MsgCode rc = point_of(c, &pos, &zeros);
  if (rc) return lose(*c.buf, rc);
  std::uint8_t rec[25];
  rec[0] = REC_REPLACE_W;
  put64(rec + 1, pos);
  put32(rec + 9, zeros);
  put32(rec + 13, pre);
  put32(rec + 17, nn);
  put32(rec + 21, on);
  return store_with_text(*c.buf, rec, 25, old_text + pre, static_cast<std::size_t>(on));
}

MsgCode undo_record_splice(LineCursor& c, std::int64_t at, const std::uint8_t* old_bytes,
                           std::int32_t old_len, std::int32_t new_len) {
  if (!c.buf || !recording(*c.buf)) return 0;
  if (old_len == 0 && new_len == 0) return 0;
  FilePos pos;
  std::int32_t zeros;
  MsgCode rc = point_of(c, &pos, &zeros);
  if (rc) return lose(*c.buf, rc);
  std::uint8_t rec[29];
  rec[0] = REC_SPLICE;
  put64(rec + 1, pos);
  put32(rec + 9, zeros);
  put64(rec + 13, at);
  put32(rec + 21, new_len);
  put32(rec + 25, old_len);
  return store_with_text(*c.buf, rec, 29, old_bytes, static_cast<std::size_t>(old_len));
}

MsgCode undo_record_end(LineCursor& c, const std::uint8_t* old_end, std::int32_t n) {
  if (!c.buf || !recording(*c.buf)) return 0;
  if (n < 0 || n > 2) return lose(*c.buf, MSG_INVALID_POINT);
  FilePos pos;
  std::int32_t zeros;
  MsgCode rc = point_of(c, &pos, &zeros);
  if (rc) return lose(*c.buf, rc);
  std::uint8_t rec[16] = {};
  rec[0] = REC_END;
  put64(rec + 1, pos);
  put32(rec + 9, zeros);
  rec[13] = static_cast<std::uint8_t>(n);
  std::memcpy(rec + 14, old_end, static_cast<std::size_t>(n));
  return store(*c.buf, rec, sizeof rec, true);
}

MsgCode undo_end_command(BufRec& buf, const UndoView* view, bool cursor_steps) {
  if (!recording(buf)) {
    if (chain_of(buf)) undo_reset(buf);
    return 0;
  }
  Chain* ch = chain_make(buf);
  if (!ch) return MSG_NOT_ENOUGH_MEMORY;
  return close_step(buf, *ch, view, cursor_steps, false);
}

MsgCode undo_step(BufRec& buf, char mode, UndoView* view, bool* restored) {
  *restored = false;
  if (!recording(buf)) return 0;
  bool redo = mode == 'R';
  MsgCode none = redo ? MSG_NOTHING_TO_REDO : MSG_NOTHING_TO_UNDO;
  Chain* ch = chain_make(buf);
  if (!ch) return MSG_NOT_ENOUGH_MEMORY;
  // What was done before this call is a step of its own.
  MsgCode rc = close_step(buf, *ch, view, false, false);
  if (rc) return rc;
  if (ch->newest == NO_BLOCK) return none;
  Loc from, after_redo;
  if (redo) {
    if (ch->redo.empty()) return none;
    from = ch->redo.back().undo_step;
    after_redo = ch->redo.back().undone;
    if (!loc_live(*ch, from)) return none;
  } else {
    if (!ch->in_run) {
      ch->in_run = true;
      ch->next = newest_start(buf, *ch);
    }
    from = ch->next;
    if (!loc_live(*ch, from)) return none;
  }
  Applied a;
  a.view = *view;
  const UndoView before = *view;
  Loc next;
  std::int32_t count = 0;
  // An undo (or redo) that cannot be done whole is not done: when room
  // runs out partway, what it undid so far is put back from the records it
  // wrote, and the step stays to be undone again.
  // A break stops it the same way.
  EngineStep step;
  UndoSavepoint sp;
  rc = undo_savepoint(buf, &sp, true);
  if (rc) return rc;
  rc = apply_step(buf, *ch, from, mode == 'C', &next, &count, a);
  if (rc) {
    MsgCode back = undo_rollback(sp);
    undo_release(sp);
    return back ? back : rc;
  }
  undo_release(sp);
  if (count == 0) return none;
  // Text from before the last save differs from the file whatever the flag was.
  if (a.have_mod) buf.modified = a.saves == ch->saves ? a.modified : 1;
  if (a.have_view || a.have_col) {
    *view = a.view;
    *restored = true;
  }
  bool wrote = ch->open;
  // The records of this undo form the newest step; its cursor records are
  // the place before the undo, so that undoing the undo brings it back.
  MsgCode rc2 = close_step(buf, *ch, &before, false, true);
  ch->view = *view;
  if (rc2 && !rc) rc = rc2;
  if (!chain_of(buf) || ch->newest == NO_BLOCK) return rc;
  if (redo) {
    ch->redo.pop_back();
    ch->next = after_redo;
    ch->in_run = true;
  } else {
    ch->next = next;
    if (wrote) ch->redo.push_back({newest_start(buf, *ch), from});
  }
  buf.undo.undone_in_row = static_cast<std::int32_t>(ch->redo.size());
  return rc;
}

void undo_reset(BufRec& buf) {
  Chain* ch = chain_of(buf);
  if (ch) {
    free_blocks_from(ch->newest);
    delete ch;
  }
  buf.undo.chain = nullptr;
  buf.undo.steps = buf.undo.records = buf.undo.undone_in_row = 0;
  buf.undo.step_flags = 0;
}

std::int32_t undo_block_count(const BufRec& buf) {
  const Chain* ch = static_cast<const Chain*>(buf.undo.chain);
  std::int32_t n = 0;
  if (ch)
    for (BlockNo b = ch->newest; b != NO_BLOCK; b = E.desc[b].next) n++;
  return n;
}

// ---- taking back an operation that failed partway ----

MsgCode undo_savepoint(BufRec& buf, UndoSavepoint* sp, bool breakable) {
  *sp = UndoSavepoint{};
  sp->buf = &buf;
  if (!recording(buf)) {
    buf.undo.steps_limit = 1;
    sp->own_history = true;
  }
  Chain* ch = chain_make(buf);
  if (!ch) {
    if (sp->own_history) buf.undo.steps_limit = 0;
    sp->buf = nullptr;
    return MSG_NOT_ENOUGH_MEMORY;
  }
  MsgCode rc = newest_mark(buf, *ch, &sp->newest, &sp->free);
  if (rc) {
    if (sp->own_history) undo_release(*sp);
    sp->buf = nullptr;
    return rc;
  }
  // A record lost earlier in the command still discards the history when
  // the step closes; the operation's own records are kept meanwhile.
  sp->lost = ch->lost;
  ch->lost = 0;
  sp->open = ch->open;
  sp->open_text = ch->open_text;
  sp->step_blk = ch->step_first.blk;
  sp->step_off = ch->step_first.off;
  sp->records = buf.undo.records;
  sp->modified = buf.modified;
  ch->guards++;
  if (breakable) {
    sp->breakable = true;
    ch->breakable++;
    breakable_hold();
  }
  return 0;
}

namespace {
std::int32_t g_taking_back = 0;  // undo_rollback calls under way
}  // namespace

bool undo_taking_back() { return g_taking_back > 0; }
UndoTakingBack::UndoTakingBack() { g_taking_back++; }
UndoTakingBack::~UndoTakingBack() { g_taking_back--; }

bool engine_detail::undo_breakable(const BufRec& buf) {
  const Chain* ch = static_cast<const Chain*>(buf.undo.chain);
  return ch && ch->breakable > 0;
}

bool undo_guarded(const BufRec& buf) {
  const Chain* ch = static_cast<const Chain*>(buf.undo.chain);
  return ch && ch->guards > 0;
}

MsgCode undo_rollback(UndoSavepoint& sp) {
  if (!sp.buf) return 0;
  BufRec& buf = *sp.buf;
  Chain* ch = chain_of(buf);
  if (!ch) return 0;
  EngineStep step;
  // Undoing records nothing; each record is taken off the history before
  // it is applied, and each block emptied is given back at once, so the
  // space the records held serves the text they bring back.
  const std::int32_t limit = buf.undo.steps_limit;
  buf.undo.steps_limit = 0;
  g_taking_back++;
  Applied a;
  std::uint8_t rec[REC_MAX];
  MsgCode first = 0;
  while (ch->newest != NO_BLOCK) {
    const BlockNo b = ch->newest;
    TextBlock* t;
    MsgCode rc = undo_fetch(buf, b, &t);
    if (rc) {
      first = rc;
      break;
    }
    const std::int32_t off = BLK_HDR + block_free(t);
    const std::int32_t stop = b == sp.newest ? BLK_HDR + sp.free : area_end();
    if (off >= stop) {
      if (b == sp.newest) break;
      ch->newest = E.desc[b].next;
      if (ch->newest != NO_BLOCK) E.desc[ch->newest].prev = NO_BLOCK;
      if (ch->oldest == b) ch->oldest = NO_BLOCK;
      desc_free(b);
      continue;
    }
    const std::int32_t n = rec_size(blk_text(t) + off, stop - off);
    if (!n) {
      first = MSG_ERROR_READING;
      break;
    }
    std::memcpy(rec, blk_text(t) + off, n);
    put16(blk_text(t), off + n - BLK_HDR);
    t->changed = 1;
    buf.undo.records--;
    rc = apply_record(buf, rec, a);
    if (rc) {
      first = rc;
      break;
    }
  }
  buf.undo.steps_limit = limit;
  g_taking_back--;
  if (first) {
    // What is left cannot be undone in order: the history goes at the
    // step's close, and the failure is reported there too.
    ch->lost = first;
    return first;
  }
  ch->open = sp.open;
  ch->open_text = sp.open_text;
  ch->step_first = Loc{sp.step_blk, sp.step_off};
  buf.undo.records = sp.records;
  buf.modified = sp.modified;
  ch->lost = 0;
  return 0;
}

void undo_release(UndoSavepoint& sp) {
  if (!sp.buf) return;
  BufRec& buf = *sp.buf;
  Chain* ch = chain_of(buf);
  if (ch && ch->guards > 0) ch->guards--;
  if (sp.breakable) {
    if (ch && ch->breakable > 0) ch->breakable--;
    breakable_release();
    sp.breakable = false;
  }
  if (sp.own_history) {
    undo_reset(buf);
    buf.undo.steps_limit = 0;
  } else if (ch && sp.lost && !ch->lost) {
    ch->lost = sp.lost;
  }
  sp.buf = nullptr;
}
