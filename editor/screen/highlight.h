// Syntax colouring: languages read from rule files, the colouring of one
// line, and the start state of any line of a buffer.
//
// A language's structure rules (comments, strings, preprocessor lines) cut
// a line into pieces and give the state carried into the next line (inside
// which block comment or string); its token rules colour the plain text
// between the pieces. The state at the start of every 256th line is kept
// per buffer, filled in as lines are walked, and cut back when a line at
// or above it changes, so the first line of a window costs at most 256
// lines of structure scanning once the lines before it have been walked.
//
// The window drawing asks for a colour per byte of each row it draws
// (RowColours); the line text comes through the hooks below, so this file
// knows nothing of the line storage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "editor/screen/windows.h"

namespace torve::screen {

// The state at the start of a line: low byte the structure rule the line
// starts inside (its index + 1, 0 = none); kInPreprocessor when it goes on
// from a preprocessor line ending in a backslash; bits 9..15 the depth of
// a nested block comment, less one.
using SyntaxState = uint16_t;
constexpr SyntaxState kInPreprocessor = 0x100;

// A colour per byte: a foreground colour 0..15, or kNoColour.
constexpr int8_t kNoColour = -1;

struct Language;

// How the colouring reads lines it does not draw.
struct SyntaxTextHooks {
    // Calls visit with the text of lines from, from + 1, ... (1-based) of
    // the buffer until visit returns false or the buffer ends. Returns
    // false when the lines could not be read.
    bool (*walk_lines)(const BufferRec& buf, LineNo from,
                       bool (*visit)(const uint8_t* text, int32_t len, void* ctx), void* ctx) = nullptr;
};
void set_syntax_text_hooks(const SyntaxTextHooks& hooks);

// The directories searched for rule files ("*.syn"), in order; a language
// read later replaces one of the same name. Read when first needed.
void set_syntax_dirs(std::vector<std::string> dirs);
// Reads the rule files again (tests; after a change of the directories).
void reload_syntax();
// Problems found in the rule files ("file line N: ..."), for the message
// shown when they were read.
const std::vector<std::string>& syntax_problems();

// Reads one rule file's text; problems are added to *problems. The
// languages go to the list searched by the functions below.
void read_syntax_text(std::string_view text, std::string_view file, std::vector<std::string>* problems);

const Language* find_language(std::string_view name);
// The language for a file name (its base name against the "files"
// patterns), else for its first line; null for none.
const Language* choose_language(std::string_view file_name, std::string_view first_line);
std::string_view language_name(const Language& lang);

// Colours one line that starts in state `in`: fg[i] for i < min(len, limit)
// gets the colour of byte i. Returns the state the next line starts in.
// Pass fg = null to get the state only.
SyntaxState colour_line(const Language& lang, SyntaxState in, const uint8_t* text, int32_t len,
                        int32_t limit, int8_t* fg);

// ---- Per buffer ----

// Colouring on or off for every buffer (`syntax-color`), on at start.
void set_syntax_colouring(bool on);
bool syntax_colouring();

// The buffer's language name ("" for none), chosen by its name the first
// time it is asked for.
std::string buffer_language(const BufferRec& buf);
// Sets the buffer's language by name; "" for none, "*" to choose it again
// from the file name. -3015 for an unknown language.
int16_t set_buffer_language(const BufferRec& buf, std::string_view name);

// A line of the buffer changed (or lines were inserted or deleted there);
// line < 1 when the line is not known.
void syntax_text_changed(const BufRec& text, LineNo line);
// The buffer's text is new or gone.
void syntax_forget(const BufRec& text);

// Start states still to be found exactly (a window was drawn with one
// guessed from the lines just above it). The key reader calls the step
// while no key is waiting; it returns true when a buffer's states reached
// the line wanted, and its windows should be drawn again.
bool syntax_idle_pending();
bool syntax_idle_step();

// The colours of a window's rows, line after line from the top row.
class RowColours {
public:
    // false when the buffer is not coloured (no language, colouring off,
    // a monochrome screen, a record-mode buffer).
    bool start(const BufferRec& buf, LineNo top);
    // The colours of line `line` (the next after the last one asked for),
    // first `limit` bytes, into fg (resized to min(len, limit)).
    void line(LineNo line, const uint8_t* text, int32_t len, int32_t limit, std::vector<int8_t>* fg);

private:
    const Language* lang_ = nullptr;
    SyntaxState state_ = 0;
    LineNo next_ = 0;
};

// Counters for tests and the benchmark: lines scanned for start states
// (not drawn) since the last reset.
struct SyntaxStats {
    int64_t lines_scanned = 0;
    int64_t bytes_scanned = 0;
};
SyntaxStats& syntax_stats();

} // namespace torve::screen
