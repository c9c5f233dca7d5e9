// Shared inside the editing layer: the current context, the line buffer's
// access and the column and scrolling helpers the built-ins use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "editor/screen/status.h"
#include "editor/screen/windows.h"
#include "lib/text/text.h"

namespace torve::edit {

// The current window, its view and the view's buffer.
struct Ctx {
    screen::WindowRec* w = nullptr;
    screen::PositionRec* v = nullptr;
    screen::BufferRec* b = nullptr;
    static bool get(Ctx* out);  // false when one is missing
};

struct EditState {
    char scroll_letter = 'C';
    int32_t scroll_margin = 0;
    // Insert mode is the one the status row shows.
    bool insert_mode() const { return screen::status().command.insert_mode; }
};
EditState& edit_state();

// Line n of a buffer from the line storage ("" and true for the top line).
bool stored_line(BufRec& b, LineNo n, std::string* out);
// The cursor line: the line buffer's text when it holds that line.
std::string cursor_line(const Ctx& x);
// Loads the cursor line into the line buffer (flushing another line first).
int16_t load_line(const Ctx& x);
std::string& line_text();
void set_edited(const Ctx& x);
bool line_is_being_edited();
// The line buffer holds the cursor line (loaded, edited or not).
bool line_buffer_holds(const Ctx& x);
// Drops the line buffer when it holds the cursor line; writes back any
// other line it holds.
void discard_cursor_line(const Ctx& x);
// A buffer gives back its text: a line buffer of it goes with it.
void buffer_released(const screen::BufferRec& b);
bool edited_text_of(const screen::BufferRec& buf, LineNo n, std::string* out);

int32_t convert(const BufRec& b, std::string_view text, char mode, int32_t value);
int32_t display_len(const BufRec& b, std::string_view text);
// The same for values of any size (columns of a short line far beyond its
// end).
int64_t convert64(const BufRec& b, std::string_view text, char mode, int64_t value);
// The 1-based column just after the character at text position pos.
int32_t column_after(const BufRec& b, std::string_view text, int32_t pos);
// Characters with their marks as units of a line (lib/text), by 1-based
// text positions: the start of the unit holding pos, its length in bytes
// (0 beyond the text), and the start of the unit before pos (0 at 1).
inline const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int32_t unit_start_at(std::string_view text, int32_t pos);
int32_t unit_length_at(std::string_view text, int32_t pos);
int32_t unit_before_at(std::string_view text, int32_t pos);
// Splits a tab whose expansion holds 0-based column col into blanks; the
// text position at that column.
int32_t split_tab_at(const BufRec& b, std::string& text, int32_t col);
// The longest line text the buffer stores (its newline takes the rest).
size_t max_line_length(const BufRec& b);
std::string fill_columns(const screen::BufferRec& b, int32_t from, int32_t to);

// The row after a move by `moved` lines (the line already changed).
void scroll_after_lines(const Ctx& x, LineNo moved);
// The column with horizontal scrolling.
void set_column(const Ctx& x, int64_t column);
// Views on lines past the end come back to the last line.
void settle_views(screen::BufferRec& b);
void install_fix_positions();

} // namespace torve::edit
