// Marks: line, character and block selections held in position records of
// the position pool, the shown mark that the display colours, and the block
// operations on marked text.
//
// A mark's id is the index of its begin record. A two-record mark has an
// end record as well; both records carry the buffer and follow the text as
// lines come and go (the editing layer's line fix-up), and their columns
// follow edits inside a line through marks_fix_columns.
#pragma once

#include <cstdint>

#include "editor/screen/windows.h"

namespace torve::edit {

// Registers the mark built-ins, supplies the display's mark hook, the
// command loop's on-mark test, and empties marks of buffers that go.
void install_marks();

// Columns of records on one line changed: `count` columns were inserted at
// 0-based column `col` (insert) or removed from it (!insert). Every mark end
// of the buffer on that line at or after col follows.
void marks_fix_columns(screen::PoolId buffer, LineNo line, int64_t col, int64_t count, bool insert);

// Where the last search found its match: the searches report it here so
// that mark-match can select it (0-based columns, end exclusive).
void marks_set_last_match(screen::PoolId buffer, LineNo line, int32_t col, int32_t end_col);
void marks_clear_last_match();

} // namespace torve::edit
