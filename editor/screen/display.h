// The display back ends: where the shadow screen's cells end up.
//
// The screen layer (screen.h) owns the shadow screen and decides when cells
// reach the display; a Display only keeps what it was sent and shows it.
// Two back ends exist: the terminal (raw mode, alternate screen, ANSI output
// of only the cells that changed since the last present()) and the headless
// screen (no terminal at all: batch runs and tests).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torve::screen {

// A cell: bits 0-7 a code page 437 character, bits 8-15 the IBM attribute,
// and in bits 16-47 a glyph that, when present, is what the cell shows
// instead (UTF-8 text):
//   0                    none: the code page 437 character is shown;
//   1 .. 0x10FFFF        that Unicode character;
//   kClusterGlyph + n    cluster n of the glyph table (a character with its
//                        combining marks);
//   kRightHalfGlyph      the right half of the wide glyph in the cell before.
// Bit 47 marks a glyph two cells wide. The low byte of a glyph cell holds a
// stand-in ('?'), so that code looking at characters sees something.
using Cell = uint64_t;
using Attr = uint8_t;
using CellPos = int32_t; // row * columns + column

constexpr Cell kBlankCell = 0x0720;
constexpr uint32_t kClusterGlyph = 0x200000;
constexpr uint32_t kRightHalfGlyph = 0x7FFFFFFF;
constexpr Cell kWideBit = Cell(1) << 47;

inline Cell make_cell(uint8_t ch, Attr attr) { return static_cast<Cell>(ch | (attr << 8)); }
inline Cell make_glyph_cell(uint32_t glyph, bool wide, Attr attr) {
    return static_cast<Cell>('?' | (attr << 8)) | (static_cast<Cell>(glyph) << 16) | (wide ? kWideBit : 0);
}
inline uint8_t cell_char(Cell c) { return static_cast<uint8_t>(c & 0xFF); }
inline Attr cell_attr(Cell c) { return static_cast<Attr>((c >> 8) & 0xFF); }
inline uint32_t cell_glyph(Cell c) { return static_cast<uint32_t>((c >> 16) & 0x7FFFFFFF); }
inline bool cell_wide(Cell c) { return (c & kWideBit) != 0; }
inline bool cell_right_half(Cell c) { return cell_glyph(c) == kRightHalfGlyph; }
// The same cell in another attribute (its character or glyph kept).
inline Cell cell_with_attr(Cell c, Attr attr) { return (c & ~Cell(0xFF00)) | (Cell(attr) << 8); }

// The glyph table: clusters (a character with its zero-width marks) get a
// number of their own the first time they are drawn.
uint32_t cluster_glyph(const uint8_t* utf8, size_t n);
// The UTF-8 text of a cell's glyph ("" for none and for a right half).
std::string glyph_utf8(uint32_t glyph);
// The text a terminal gets for a cell (UTF-8 of its glyph, else of its code
// page 437 character), and whether the terminal is to see it as two cells.
std::string cell_utf8(Cell c);

// Cells of a piece of text in the text's own encoding: with UTF-8 text a
// character takes the cells of its width (a glyph, then a right half for a
// wide one), its zero-width marks joined to it; a byte that is not part of
// a character is one cell of its code page 437 picture, its colours
// reversed so that it stands out. Without UTF-8 text, one byte, one cell.
// Tabs are bytes here (callers that expand tabs do it first). Appends at
// most `max_cells` cells; a wide character that does not fit whole is a
// placeholder. Returns the bytes used.
size_t text_cells(const uint8_t* text, size_t n, Attr attr, std::vector<Cell>* out, size_t max_cells);
// The attribute that shows a byte which is no character.
inline Attr odd_byte_attr(Attr a) { return static_cast<Attr>(((a & 0x0F) << 4) | ((a >> 4) & 0x0F)); }
// Drawn where a wide character is cut by a window's edge.
constexpr uint8_t kCutWideLeft = '<', kCutWideRight = '>';

struct DisplayMode {
    bool colour = true;       // the mode letter: 'C' when true, 'M' otherwise
    int16_t rows = 25;
    int16_t columns = 80;
    int16_t v_resolution = 400; // pixels; the cell height is this / rows
};

class Display {
public:
    virtual ~Display() = default;

    // Take the display for the editor (raw mode, alternate screen ...).
    virtual int16_t open() = 0;
    // Give it back exactly as it was found.
    virtual void close() = 0;
    virtual bool is_open() const { return open_; }
    virtual bool is_terminal() const { return false; }
    // The terminal answered a key-report query of the start ('k' the kitty
    // keyboard protocol, 'm' modifyOtherKeys at `level`): it is asked to
    // report Alt in its own sequences. True when it now does, so that a
    // bare ESC is always the Esc key.
    virtual bool use_key_reports(char kind, int level) { (void)kind; (void)level; return false; }

    virtual DisplayMode query_mode() = 0;
    // A new geometry: the display's cells are cleared to blanks.
    void set_geometry(int16_t rows, int16_t columns);
    int16_t rows() const { return rows_; }
    int16_t columns() const { return columns_; }

    // Put a run of cells at a linear position; cut at the last cell.
    void write_cells(CellPos pos, const Cell* cells, int32_t count);
    void fill_cells(CellPos pos, Cell cell, int32_t count);
    void clear(Attr attr);
    void set_cursor(int16_t x, int16_t y) { cursor_x_ = x; cursor_y_ = y; }
    // Scan lines start..end of a cell of height `cell_height`.
    void set_cursor_shape(int16_t start, int16_t end, int16_t cell_height);
    // Send what changed since the last present (terminal: one write).
    virtual void present() {}
    // The next present repaints every cell (after a resize or a child run).
    virtual void invalidate() {}
    // While the screen is given back: keys read one at a time, unechoed
    // (for "Press any key"), or the terminal's own line mode again.
    virtual void raw_keys(bool on) { (void)on; }
    // Mouse reports from the terminal on or off.
    virtual void set_mouse(bool on) { (void)on; }

    const std::vector<Cell>& cells() const { return cells_; }
    int16_t cursor_x() const { return cursor_x_; }
    int16_t cursor_y() const { return cursor_y_; }
    bool cursor_block() const { return cursor_block_; }

    // Bytes written to the terminal so far (benchmarks).
    uint64_t bytes_written() const { return bytes_written_; }

protected:
    bool open_ = false;
    int16_t rows_ = 0, columns_ = 0;
    std::vector<Cell> cells_;
    int16_t cursor_x_ = 0, cursor_y_ = 0;
    bool cursor_block_ = false;
    bool cursor_hidden_ = false;
    uint64_t bytes_written_ = 0;
};

// Headless: 80 x 25 unless told otherwise, colour unless `monochrome`.
std::unique_ptr<Display> make_headless_display(int16_t rows = 25, int16_t columns = 80,
                                               bool monochrome = false);

// The terminal on the given descriptors (normally 0 and 1).
std::unique_ptr<Display> make_terminal_display(int in_fd, int out_fd);

// Set by SIGWINCH, SIGCONT; cleared by whoever re-initialises the screen.
bool take_resize_request();
// Gives the terminal back as it was found (async-signal-safe; nothing to
// do when no terminal display is open).
void restore_terminal_for_exit();

// The text encoding of one cell character for the terminal: UTF-8 of its
// code page 437 glyph, or an ASCII stand-in.
const char* cp437_utf8(uint8_t ch);
char cp437_ascii(uint8_t ch);

} // namespace torve::screen
