// The command line: the one-line editor on the command row, its history
// (the command retrieve lines) and the running of a command line.
//
// The text, cursor column (a display column: tabs expand with the current
// buffer's tab stops), left edge, prompt and floating placement live in
// screen::status().command, which the command row draws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torve::edit {

constexpr size_t kCommandTextMax = 255;
constexpr size_t kHistoryMax = 100;

// The command history lives in the hidden ".command" buffer (its lines,
// and the line where its one view stands); this is what the retrieve
// built-ins keep beside it.
struct CommandHistory {
    bool after_execute = false;  // the next retrieve-prev stays on the place
};
CommandHistory& command_history();

// Registers the command-line built-ins and takes over the typing of
// characters while the cursor is on the command line. Called by
// install_editing().
void install_cmdline();

// A character typed while the cursor is on the command line (insert or
// replace as for text; the cursor moves right).
void command_type(std::string_view ch);  // one character: a byte or a UTF-8 sequence
// Cursor motion and deletion on the command line.
void command_left();
void command_right();
void command_delete_char();
void command_rubout();
// retrieve-prev / retrieve-next.
void retrieve_prev();
void retrieve_next();
// Adds a line to the history as execute does (not empty, not equal to the
// last line; the oldest goes past kHistoryMax lines).
void remember_command(const std::string& text);
// Replaces the command line text and cursor (column and left edge 0-based);
// the column is scrolled into the field.
void set_command_text(std::string_view text, int32_t column, int32_t left_edge);
// The command line's text as shown from column left_edge (0-based) on: a
// tab is blanks to the next stop, as wide as the columns count it.
std::string command_shown_text(std::string_view text, int32_t left_edge);
// Puts the cursor on the command line (true) or in the text.
void set_command_cursor(bool on);

// Runs a command line: a command of the names table by its name, else a
// macro module or a program found along the search path. The result is the
// command's return code; -2007 when the name is found nowhere.
int16_t run_command_line(std::string_view line);

// The parts of a command line as run_command_line splits it.
struct CommandParts {
    std::string name;       // empty for an empty line
    std::string argument;   // leading blanks removed
    int32_t swap_mode = -1; // a leading number; -1 when none
    bool quoted = false;    // the name was in double quotes
};
CommandParts split_command_line(std::string_view line);

} // namespace torve::edit
