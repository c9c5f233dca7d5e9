// The rows below the windows: command row with its status fields, the
// message row with its lifetime rules, the function-key text row; console
// mode and the one-key prompts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "editor/screen/screen.h"

namespace torve::screen {

struct CommandRowLayout {
    int16_t status_width = 38;  // S
    int16_t field_width = 42;   // W
    int16_t prompt_len = 0;     // p (after cutting)
    int16_t status_start = 42;  // P
    bool labels = true;         // S > 15
    bool wide = true;           // S > 35
    int16_t label_col = 42, line_col = 49, line_width = 6;
    int16_t column_col = 60, column_width = 3;
    int16_t mode_col = 65, mode_width = 15;
};

// The command line as the rows draw it (its editing is the keyboard layer's).
struct CommandLine {
    std::string text;
    int16_t column = 0, left_edge = 0;
    std::string prompt;
    bool cursor_on = false;
    int16_t float_x = -1, float_y = -1, float_width = 0;
    int16_t float_attr = -1, float_window = -1;
    bool insert_mode = true;
};

struct StatusState {
    CommandRowLayout layout;
    CommandLine command;
    std::string message;     // a message's first 80 characters, or an error's text
    int16_t message_code = 0;
    bool sticky = false;
    std::string fkey_root, fkey_mode;
    bool echo = false;
    uint16_t message_delay = 0; // units of 10 ms
    // A message that lasts until the next key was shown by a cycle whose
    // caller reads that key itself: the key reader removes it.
    bool remove_at_next_key = false;
};

StatusState& status();

void layout_command_row();
const CommandRowLayout& command_row_layout();

// Drawing, called by the redraw cycle.
void draw_status_items(uint32_t flags);
void draw_command_line();
// How the command line's text is shown from its left edge (a column) on:
// set by the editing layer, which knows the tab stops its columns count.
using CommandShownFn = std::string (*)(std::string_view text, int32_t left_edge);
void set_command_shown(CommandShownFn fn);
void draw_fkey_row(bool everything);
void draw_message_row(bool everything);
const std::string& shown_fkey_text();

// `message` / `sticky-message`; empty text as `clear-message`.
void show_message(std::string_view text, bool sticky);
void show_error_message(int16_t code);
// An error's text as the reporter composed it.
void show_error_text(int16_t code, std::string_view text);
void clear_message();
bool message_shown();
// The key reader got a key from the keyboard: a message that lasts until
// the next key goes now.
void message_key_arrived();
// The interpreter's way to show a macro message (waits the message delay).
void show_macro_message(std::string_view text);
void show_macro_message(std::string_view text, bool sticky);
// An error of a macro, shown the same way (the reporter's text).
void show_macro_error(int16_t code, std::string_view text);

// A long command's sign of life on the message row, drawn at once; the
// row shows what it held again at end_busy (the next key read).
void show_busy(std::string_view text);
void end_busy();

// Console mode.
void say(std::string_view text, bool line_end);
int16_t pause_for_key();
// Gives the screen back, writes the text and waits for one key ("Hit any
// key to continue" after a program run).
int16_t console_key_prompt(std::string_view text);
int16_t set_echo(std::string_view word);

int16_t set_fkeytext(std::string_view text, std::string_view display, std::string_view table);
int16_t get_fkeytext(std::string* text, char* display, std::string_view table);

// Prompts that need one key from the user in the middle of an operation.
// They read through this hook (the keyboard layer installs it).
void set_prompt_key_reader(bool (*reader)(uint32_t* key));
// Tells whether a key is waiting (for the message delay).
void set_message_key_waiting(bool (*waiting)());
void set_prompt_stop_hook(void (*stop_macros)());
void prompt_key(int16_t code);
int prompt_retry();
// Shows the question on the message row and waits for one key: true for Y.
bool prompt_yes_no(std::string_view question);
int16_t prompt_drive(int16_t code, std::string* drive);

// Installs the reporter's display hooks so that errors reach the message row.
void install_reporter_display();

} // namespace torve::screen
