// Editing a line too long to be gathered into the line buffer: the cursor
// line is read a piece at a time where it lies in the line storage, its
// columns counted from kept places, and every edit goes into the storage
// at a byte of the line (line_splice), so memory stays bounded by the
// cache whatever the line's length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "editor/edit/editing_impl.h"
#include "lib/text/text.h"

namespace torve::edit {

// A line of more bytes than this is edited in place: 1 MB, or
// TORVE_LONG_LINE_KB. Below it the line buffer (one copy of the line in
// memory) is cheaper per key, and a megabyte is a price any machine pays;
// above it a copy per line, with the column memo beside it, grows with the
// line without bound.
int64_t long_edit_bytes();

// The cursor line of a context, long and not in the line buffer. Positions
// and columns are 1-based, as column_convert's; all of them 64-bit.
class LongLine {
public:
    int64_t size() const { return len_; }
    // column_convert's modes 'I', 'T', 'P' and 'L' over the whole line.
    int64_t convert(char mode, int64_t value);
    int64_t display_len() { return convert('L', 0); }
    // The column just after the character at position pos.
    int64_t column_after(int64_t pos);
    // Is column col (from 0) past the text's last column?
    bool beyond(int64_t col) { return convert('P', col + 1) > len_; }
    // The unit at, holding, and before position pos (as unit_at,
    // unit_start_at and unit_before_at of the line buffer's text).
    text::Unit unit_at(int64_t pos);
    int64_t unit_start(int64_t pos);
    int64_t unit_before(int64_t pos);
    // Up to n bytes of the text from position pos.
    std::string bytes(int64_t pos, int32_t n);
    // Replaces `remove` bytes from position pos by text; marks on the line
    // follow. The line's last byte + 1 appends.
    int16_t splice(int64_t pos, int64_t remove, std::string_view text);
    // Splits a tab whose expansion holds column col (from 0) into blanks;
    // the text position at that column (beyond the text: len + 1 + the gap).
    int64_t split_tab_at(int64_t col, int16_t* rc);
    // The bytes of the line's end (LF or CR LF).
    std::string line_end();
    LineNo line() const { return line_no_; }

    // Internal: the state of the line open now.
    const screen::BufferRec* b_ = nullptr;
    screen::PoolId id_ = -1;
    LineCursor c_;
    LineNo line_no_ = 0;
    int64_t line_pos_ = 0;
    uint32_t stamp_ = 0;
    int64_t len_ = 0;
};

// The cursor line when it is long and the line buffer does not hold it;
// null otherwise (the line buffer's path). With `any`, a line of any length
// that the line buffer does not hold (a short line about to become long).
LongLine* long_line(const Ctx& x, bool any = false);
// The last place the walks along a long line kept at or before column col
// (from 0), while the buffer is unchanged since (for the display).
bool long_line_place(const screen::BufferRec& b, LineNo n, int64_t col, int64_t* byte, int64_t* at_col);
// The same for line n of the current buffer (its length, by which it is
// told long).
bool line_is_long(const Ctx& x, LineNo n, int64_t* len);

// Enter and join on long lines: the text moves between the two lines a
// piece at a time, the shorter part moving.
int16_t long_break_line(const Ctx& x, LongLine& l, int64_t pos);
int16_t long_join_line(const Ctx& x);

} // namespace torve::edit
