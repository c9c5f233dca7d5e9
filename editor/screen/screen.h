// The shadow screen, its geometry, colour fields and the text cursor.
//
// Every cell the editor draws goes into the shadow screen; with
// write-through on it also goes to the display at once, otherwise a later
// flush_screen copies it. The display (display.h) sends what changed to the
// terminal when screen_sync() runs: at the end of a redraw cycle and before
// the key reader waits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "editor/screen/display.h"

namespace torve::screen {

constexpr int kColourFieldCount = 12;
enum ColourField : int16_t {
    kBufNameColor = 0,
    kBoxColor = 1,
    kMessageColor = 2,
    kFkeytextColor = 3,
    kWindowColor = 4,
    kCommandColor = 5,
    kMarkColor = 6,
    kSubtitleColor = 7,
    kCursorColor = 8,
    kActiveBoxColor = 9,
    kCurrentLineColor = 10,
    kMarkedClineColor = 11,
};

// Sets of the default table, in their order.
enum ColourSet : int16_t { kSetC = 0, kSetM = 1, kSetU = 2, kSetN = 3 };

// Function-key display mode.
enum class FkeyMode : char { Shown = 'S', Hidden = 'H', Overlaid = 'O' };

struct ScreenOptions {
    int16_t rows = -1;        // "-sh"
    int16_t columns = -1;     // "-sw"
    int16_t cell_height = -1; // "-sc"
};

struct ScreenState {
    Display* display = nullptr;
    ScreenOptions options;

    int16_t rows = 0, columns = 0;
    int16_t cell_height = 16;
    char mode_letter = 'C';
    char chosen_letter = 0;   // 'C', 'M' or 0 (automatic)
    int16_t selector = 0;     // 0 for 'C', 22 for 'M'
    Attr startup_attr = 7;
    bool write_through = true;
    bool given_back = true;   // console mode: the screen belongs to the shell
    bool quiet_shell = false; // a quiet shell runs: the screen is not given back
    bool initialised = false;
    // The geometry before the last change of size (for on_resize).
    int16_t previous_columns = 0, previous_command_row = 0;

    std::unique_ptr<Cell[]> shadow; // only grows
    int32_t shadow_capacity = 0;    // cells allocated
    int32_t shadow_cells = 0;       // rows * columns in use

    uint16_t cursor_shape[8] = {550, 1000, 920, 1000, 550, 1000, 920, 1000};
    int16_t cursor_x = 0, cursor_y = 0;

    uint16_t default_colours[4][kColourFieldCount] = {
        {15, 14, 15, 3, 23, 111, 113, 15, 111, 14, 30, 111},
        {15, 7, 7, 7, 7, 112, 112, 15, 112, 7, 15, 127},
        {0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 1},
        {15, 14, 15, 3, 23, 111, 113, 15, 111, 14, 30, 111},
    };

    // Rows below the windows.
    FkeyMode fkey_mode = FkeyMode::Shown;
    int16_t command_row = 22, message_row = 23, fkey_row = 24;

    // Run when a re-initialisation changed the geometry; normally runs the
    // "resize-windows" command.
    void (*on_resize)() = nullptr;
    // Tells the cursor-shape choice whether insert mode is on and whether
    // the cursor lies beyond the text of its line.
    void (*cursor_state)(bool* insert, bool* beyond) = nullptr;
};

ScreenState& screen();

// Start-up: take the display, detect the geometry, size the shadow screen.
// -8 when the shadow screen cannot be had.
int16_t screen_init(Display* display, const ScreenOptions& options);
// The re-initialisation (start, after a shell run, `color-set` "?",
// a window-size change): runs on_resize when the geometry changed.
int16_t screen_reinit();
// Gives the display back for good (the editor ends); writes the shadow
// screen dump when TORVE_SCREEN_DUMP names a file.
void screen_shutdown();
// Writes the shadow screen (text rows, then attribute rows) to a file.
int16_t dump_shadow_screen(const char* path);

void give_back_screen();
int16_t take_screen();

// Lays out the command, message and function-key rows for the mode.
void layout_rows();

void put_cells(bool write_through, CellPos position, Attr attr, int32_t count, const uint8_t* text);
inline void put_cells(bool write_through, CellPos position, Attr attr, std::string_view text) {
    put_cells(write_through, position, attr, static_cast<int32_t>(text.size()),
              reinterpret_cast<const uint8_t*>(text.data()));
}
void put_fill(bool write_through, CellPos position, Attr attr, int32_t count, uint8_t ch);
// Cells made already (text_cells) at a linear position.
void put_cell_run(bool write_through, CellPos position, const Cell* cells, int32_t count);
// Text in its own encoding (display.h, text_cells), at most max_cells cells
// from a linear position; returns the cells written.
int32_t put_text(bool write_through, CellPos position, Attr attr, std::string_view text, int32_t max_cells);
void put_text_padded(int16_t x, int16_t y, std::string_view text, int16_t width, Attr attr);
void set_cell_attribute(int16_t x, int16_t y, Attr attr);
void flush_screen(int32_t count);
inline CellPos cell_pos(int16_t x, int16_t y) { return static_cast<CellPos>(y) * screen().columns + x; }
Cell shadow_cell(int16_t x, int16_t y);

struct SavedArea {
    std::vector<Cell> cells;
    int16_t x = 0, y = 0, height = 0, width = 0;
    bool empty() const { return cells.empty(); }
};
int16_t save_area(int16_t x, int16_t y, int16_t height, int16_t width, SavedArea* out);
void restore_area(const SavedArea& area);

void clear_screen(Attr attr);
void place_cursor(int16_t x, int16_t y);
void apply_cursor_shape();
// Scan lines of a pair of the shape table for the current cell height.
void cursor_scan_lines(int pair, int16_t* start, int16_t* end);

// Sends pending display changes to the terminal.
void screen_sync();

// `write-xy`: -3015 on a negative coordinate.
int16_t write_xy(std::string_view text, int32_t x, int32_t y, int32_t attr /* -1 = startup */);
// `cursor-shape` with the text of up to 8 numbers; `result` gets the table.
int16_t set_cursor_shape_text(std::string_view values, std::string* result);

} // namespace torve::screen
