// Finding a line by its number without walking from the top each time.
// The views and the built-ins name lines by number; the last few places
// found are kept as line-storage cursors with their numbers, kept in step
// with every change through the change hook, so that the next look-up
// steps from the nearest one. An edit or a search running down a file of
// millions of lines then costs the lines it passes, not the file's length.
#pragma once

#include <cstdint>

#include "engine/buffer.h"

namespace torve::screen {

// Puts *out on line n of b (0 is the sentinel), as line_top and line_goto
// do: -2024 when b has fewer lines, *out then on its last line.
MsgCode seek_line(BufRec& b, LineNo n, LineCursor* out);
// Remembers a cursor whose line number is known (one an edit left in place).
void remember_place(const LineCursor& c);
// Applies one change of b's lines to the places (the engine's change hook).
void places_fix(BufRec& b, const LineCursor& c, std::int16_t n, std::int32_t d, BlockNo split,
                std::int16_t lines);
// Forgets b's places: its text is about to be replaced or released.
void places_forget(const BufRec& b);
// Places are kept only while every change reaches places_fix; until then
// each look-up walks from the top.
void places_track(bool on);

} // namespace torve::screen
