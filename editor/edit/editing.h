// Cursor motion and text editing on the current view: the column model with
// tab stops, the line buffer that holds the line being edited, typing with
// insert/replace and word wrap, and the built-ins that macros call.
//
// The line under the cursor is edited in a line buffer of its own and
// written back to the line storage ("flushed") before the cursor leaves the
// line, before any operation that reads or changes other lines, and before
// a save. Code that reads buffer text through the line storage (searches,
// block operations, file writes) calls flush_line() first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "editor/screen/windows.h"

namespace torve::edit {

// Registers the editing built-ins and their properties with the machine,
// installs the typing hook of the command loop, the display's hooks for
// the line being edited and the cursor state, and the line storage's hook
// that keeps views in place when lines come and go. Call after the screen's
// built-ins are registered.
void install_editing();

// Writes the line buffer back to its line (0 or the line storage's code).
int16_t flush_line();
// Drops the line buffer without writing it back.
void discard_line();

// Types one character at the cursor (insert or replace, word wrap): a byte,
// or the bytes of one UTF-8 character.
void type_char(uint8_t ch);
void type_text(std::string_view ch);
// A paste: the text inserted literally at the cursor (the command line
// takes its first line). CR, LF and CR LF each end a line.
void paste_text(std::string_view text);

// Tab stop and margin texts ("1 +8", "5 60 +5"; "1 254 1"): the parsed
// values, or -2006 / -2005 with the outputs unchanged.
int16_t parse_tab_text(std::string_view text, uint8_t (&stops)[TAB_STOP_COUNT]);
int16_t parse_margin_text(std::string_view text, uint8_t* left, uint8_t* right, uint8_t* para);

// Expansion of a piece of a line: columns from `start` (1-based) for
// `count` columns (-1: to the end); mode 'E' turns tabs into blanks, 'S'
// keeps a tab whose whole expansion lies inside the piece.
std::string expand_piece(const BufRec& buf, std::string_view text, int32_t start, int32_t count, char mode);

} // namespace torve::edit
