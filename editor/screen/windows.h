// Buffers, views and windows in their fixed pools, the rings that join
// them, and the properties through which macros read and set their fields.
//
// A record's pool index is the id macros see. The current window, its
// current view and that view's buffer are the three globals that nearly
// every built-in acts on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "editor/screen/screen.h"
// The line storage names a constant LINE_MAX, which the C library's
// <limits.h> also defines as a macro.
#ifdef LINE_MAX
#undef LINE_MAX
#endif
#include "engine/buffer.h"
#include "engine/text_walk.h"
#include "lib/pstr/pstr.h"

namespace torve::screen {

using PoolId = int16_t;      // index in a pool, -1 none

constexpr PoolId kNone = -1;
// The last column (from 0) a view's cursor and left edge can take: lines
// of any length are reached whole (columns are 64-bit; the limit keeps
// their arithmetic far from overflow).
constexpr int64_t kColumnLimit = (int64_t{1} << 48) - 1;
constexpr int kTabStops = TAB_STOP_COUNT;

// A buffer: the line storage's record and what the display and the
// editing layer keep beside it.
struct BufferRec {
    bool in_use = false;
    BufRec text;                   // name, tabs, margins, newline, modified ...
    uint8_t word_wrap_style = 3, show_tabs = 0, indent_with_tabs = 0, backup = 0, buf_flags = 0;
    int32_t undo_steps = 0;
    uint16_t index = 0;
    PoolId view_head = kNone;
    PoolId next = kNone, prev = kNone;
    PoolId saved_position = kNone;
    std::string mode_name = "Fundamental";
    std::string fkey_text;         // the mode table's function-key text
    LineNo line_count = 0;         // kept up to date by the line storage adapter
    bool is_retrieve = false;      // the ".command" history buffer

    std::string_view name() const { return text.name; }
    void set_name(std::string_view n) { text.name = std::string(n.substr(0, PATH_NAME_MAX)); }
};

struct PositionRec {
    bool in_use = false;
    LineCursor cursor;             // the line storage's place of the line
    LineNo line = 0;
    int64_t column = 0;            // the cursor column, from 0
    int16_t row = 0;
    int64_t left_edge = 0;         // the first column shown, from 0
    PoolId buffer = kNone;
    uint8_t mark_type = 0, flags = 0, kind = 0;
    PoolId wnext = kNone, wprev = kNone;
    PoolId bnext = kNone, bprev = kNone;
    PoolId window = kNone;
};

// Property words of a window.
enum WindowWord : int16_t {
    kWordStyle = 12,
    kWordOverlap = 13,
    kWordX = 14,
    kWordY = 15,
    kWordHeight = 16,
    kWordWidth = 17,
    kWordScrollX = 18,
    kWordScrollY = 19,
    kWordTile = 20,
    kWordId = 21,
    kWordMSet = 22,
    kWindowWords = 34,
};

// window-overlap bits.
constexpr uint16_t kOverlapMarkup = 2;
constexpr uint16_t kOverlapSelection = 8;
constexpr uint16_t kOverlapMarkupItem = 16;
constexpr uint16_t kOverlapActiveOnly = 32;
constexpr uint16_t kOverlapNoFrame = 64;
constexpr uint16_t kOverlapHScroll = 128;
constexpr uint16_t kOverlapVScroll = 256;

struct WindowRec {
    bool in_use = false;
    PoolId next = kNone, prev = kNone;
    PoolId view = kNone;
    bool has_subtitle = false;
    std::string subtitle;
    SavedArea saved;
    bool has_saved = false;
    int16_t words[kWindowWords] = {};
    PoolId below = kNone, above = kNone;

    int16_t x() const { return words[kWordX]; }
    int16_t y() const { return words[kWordY]; }
    int16_t width() const { return words[kWordWidth]; }
    int16_t height() const { return words[kWordHeight]; }
    uint16_t overlap() const { return static_cast<uint16_t>(words[kWordOverlap]); }
    int16_t style() const { return words[kWordStyle]; }
    bool framed() const { return (style() & 0xFF) != 0 && !(overlap() & kOverlapNoFrame); }
};

// What the display needs from the line storage and the editing layer. The
// defaults show empty buffers.
struct TextHooks {
    // The text of line n (1-based) of a buffer; false past the end.
    bool (*line_text)(const BufferRec& buf, LineNo n, std::string* out) = nullptr;
    // Bytes [from, from + count) of line n's text, read without gathering
    // the line (appended to *out); *ended when its text ends inside them.
    // `place` (may be null) speeds up the next read further on in the line.
    bool (*line_piece)(const BufferRec& buf, LineNo n, int64_t from, int32_t count, LinePlace* place,
                       std::string* out, bool* ended) = nullptr;
    // The line being edited (the line buffer), when it is this line.
    bool (*edited_line)(const BufferRec& buf, LineNo n, std::string* out) = nullptr;
    bool (*line_being_edited)() = nullptr;
    // A place of a long line that the editing layer knows while the buffer
    // is unchanged since: the last one (byte and column, both from 0, a
    // character's start) at or before column col; false when none.
    bool (*long_line_place)(const BufferRec& buf, LineNo n, int64_t col, int64_t* byte, int64_t* at_col) = nullptr;
    // Approximate byte place of line n (scroll bars); -1 when unknown.
    int64_t (*line_place)(const BufferRec& buf, LineNo n) = nullptr;
    // The mark shown in the buffer: type 1 line, 2 character, 4 block.
    bool (*mark_of)(PoolId buffer, int* type, LineNo* l1, int64_t* c1, LineNo* l2, int64_t* c2,
                    bool* end_exclusive) = nullptr;
    // A buffer's mode is left / entered (names layer).
    void (*mode_changed)(PoolId old_buffer, PoolId new_buffer) = nullptr;
    // Give back a buffer's lines.
    void (*release_text)(BufferRec& buf) = nullptr;
    // The number of lines of a buffer (default: BufferRec::line_count).
    LineNo (*line_count)(BufferRec& buf) = nullptr;
    // A new buffer record gets its empty text.
    int16_t (*init_text)(BufferRec& buf) = nullptr;
    // The editor ends (last window quit, last buffer deleted).
    void (*end_editor)(int status) = nullptr;
    // Mouse support is switched on (scroll bars are shown).
    bool (*mouse_on)() = nullptr;
};
TextHooks& text_hooks();

struct PoolSizes {
    int16_t buffers = 30;
    int16_t positions = 80;
    int16_t windows = 20;
};

struct WindowWorld {
    std::vector<BufferRec> buffers;
    std::vector<PositionRec> positions;
    std::vector<WindowRec> windows;
    int16_t buffer_reserve = 1, position_reserve = 2, window_reserve = 1;
    PoolId current_window = kNone;
    PoolId top_window = kNone;     // top of the stacking order
    PoolId first_buffer = kNone;   // ring entry point
    int16_t first_window_style = 3;
    uint8_t count_cursor_motion = 0;
    PoolId buf_match_last = kNone;
    // The hidden ".command" buffer that holds the command history, and its
    // one view, which no window shows.
    PoolId retrieve_buffer = kNone;
    PoolId retrieve_view = kNone;
};

WindowWorld& world();

// Sizes the pools (start-up); minimums 5, 20 and 8 are enforced.
void init_pools(const PoolSizes& sizes);

// The three globals.
WindowRec* current_window();
PositionRec* current_view();
BufferRec* current_buffer();
PoolId current_buffer_id();

// Allocation. The reserve is the last record(s) of each pool.
int16_t alloc_buffer(PoolId* out);
int16_t alloc_position(PoolId* out);
void free_position(PoolId id);
void release_reserves(bool buffers, bool positions, bool windows);
void restore_reserves();

// A new buffer record with the defaults, entering the ring after the
// current buffer.
int16_t create_buffer(std::string_view name, PoolId* out);
// The hidden ".command" buffer and its view (start-up, once).
int16_t create_retrieve_buffer();
BufferRec* retrieve_buffer();
PositionRec* retrieve_view();
// Frees a buffer record that no view shows (a failed load).
void delete_buffer_record(PoolId id);

int16_t create_window();
bool delete_window();
void bring_to_top(PoolId window);
// Lays the windows out again after the screen changed size (when the
// macros have no "resize-windows" of their own): a window that filled the
// old text area fills the new one, the windows of a tile group are scaled
// together, any other window is moved and cut to lie inside the screen.
void relayout_windows(int16_t old_columns, int16_t old_command_row);
int16_t attach_buffer(PoolId buffer, bool new_view, bool save_position);
void activate_view(PoolId view);
// The cursor row recomputed into the window's height; column clamped.
void fit_view(PositionRec& v, const WindowRec& w);
void fit_window_views(PoolId window);
// Scroll bar thumb (vertical), from the cursor line's place.
int16_t vertical_thumb(const WindowRec& w, const PositionRec& v);

// Lines of a buffer, through the line storage when one is installed.
LineNo buffer_lines(BufferRec& b);

// Built-ins.
int16_t next_window(std::string_view options, bool forward);
void next_view(bool forward);
int16_t next_buffer(std::string_view options, bool forward);
int16_t activate_view_checked(int32_t id);
PoolId view_id();
void quit_view();
void delete_buffer();
int16_t buf_match(std::string_view name, bool restart, std::string_view options, std::string* result);
int16_t window_op(std::string_view option);
// `load-files` with its command line of options and file specifications
// (a word in double quotes is one word, blanks and all).
int16_t load_files(std::string_view command_line);
// The same over words already cut, each word whole (an option or a name).
// With `named`, a file that cannot be opened is named on the message row
// and the names after it still open (start-up's arguments); *named tells
// whether that happened.
int16_t load_file_words(const std::vector<std::string>& words, bool* named = nullptr);
// The ordinary words of the command line, each argument whole: start-up
// fills them, `load-args` loads them after its own options.
std::vector<std::string>& command_line_words();
int16_t load_args(std::string_view options, bool* named = nullptr);

// Properties by number (0-46). Values travel as text.
constexpr int kPropertyCount = 47;
int16_t property_get(int number, std::string* value);
int16_t property_set(int number, std::string_view value);
int property_number(std::string_view name);  // -1 when none

// Colour built-ins.
int16_t color_set(std::string_view letter, bool given, std::string* result);
int16_t color_field(int32_t field, std::string_view value, std::string_view where, std::string_view set,
                    std::string* result);
// The field of the active colour set of a window.
Attr window_colour(const WindowRec& w, int field);

} // namespace torve::screen
