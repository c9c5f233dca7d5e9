// The shadow screen and the operations that put cells on it.
#include "editor/screen/screen.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "editor/screen/redraw.h"
#include "editor/screen/status.h"

namespace torve::screen {

namespace {

constexpr int16_t kInsufficientMemory = -8;
constexpr int16_t kInvalidArgument = -3015;
constexpr int16_t kNumericOverflow = -3008;
constexpr int16_t kInvalidNumber = -3009;
constexpr int16_t kMinRows = 4;
constexpr int16_t kMinColumns = 16;
constexpr int16_t kMaxExtent = 1000;

ScreenState g_screen;

void dump_at_exit() {
    if (const char* path = std::getenv("TORVE_SCREEN_DUMP"); path && *path && g_screen.shadow)
        dump_shadow_screen(path);
}

// Makes the shadow screen hold rows x columns cells. It only grows: a
// smaller geometry keeps the block.
int16_t size_shadow(int16_t rows, int16_t columns) {
    ScreenState& s = g_screen;
    const int32_t need = static_cast<int32_t>(rows) * columns;
    if (need > s.shadow_capacity) {
        std::unique_ptr<Cell[]> block(new (std::nothrow) Cell[static_cast<size_t>(need)]);
        if (!block) return kInsufficientMemory;
        std::fill(block.get(), block.get() + need, kBlankCell);
        s.shadow = std::move(block);
        s.shadow_capacity = need;
    }
    s.shadow_cells = need;
    return 0;
}

} // namespace

ScreenState& screen() { return g_screen; }

int16_t screen_init(Display* display, const ScreenOptions& options) {
    ScreenState& s = g_screen;
    s.display = display;
    s.options = options;
    s.rows = 0;
    s.columns = 0;
    if (int16_t rc = display->open(); rc != 0) return rc;
    s.given_back = false;
    static bool dump_registered = false;
    if (!dump_registered) {
        dump_registered = true;
        std::atexit(dump_at_exit);
    }
    s.initialised = false;
    int16_t rc = screen_reinit();
    s.initialised = true;
    return rc;
}

int16_t screen_reinit() {
    ScreenState& s = g_screen;
    const int16_t old_rows = s.rows, old_columns = s.columns, old_command_row = s.command_row;
    DisplayMode mode = s.display->query_mode();
    s.mode_letter = mode.colour ? 'C' : 'M';
    int16_t rows = mode.rows, columns = mode.columns;
    s.cell_height = mode.v_resolution > 0 && rows > 0 ? static_cast<int16_t>(mode.v_resolution / rows) : 8;
    if (s.options.cell_height > 0) s.cell_height = s.options.cell_height;
    if (s.options.rows > 0) rows = s.options.rows;
    if (s.options.columns > 0) columns = s.options.columns;
    // The rows below the windows need room; a tiny or absurd terminal is
    // drawn as if it had the smallest (largest) usable size.
    rows = std::clamp<int16_t>(rows, kMinRows, kMaxExtent);
    columns = std::clamp<int16_t>(columns, kMinColumns, kMaxExtent);
    if (int16_t rc = size_shadow(rows, columns); rc != 0) return rc;
    s.rows = rows;
    s.columns = columns;
    if (s.display->rows() != rows || s.display->columns() != columns) s.display->set_geometry(rows, columns);
    const char letter = s.chosen_letter ? s.chosen_letter : s.mode_letter;
    s.selector = letter == 'M' ? 22 : 0;
    layout_rows();
    if (s.initialised && (rows != old_rows || columns != old_columns) && s.on_resize) {
        s.previous_columns = old_columns;
        s.previous_command_row = old_command_row;
        s.on_resize();
    }
    return 0;
}

void layout_rows() {
    ScreenState& s = g_screen;
    s.fkey_row = static_cast<int16_t>(s.rows - 1);
    s.command_row = static_cast<int16_t>(s.fkey_mode == FkeyMode::Shown ? s.rows - 3 : s.rows - 2);
    s.message_row = static_cast<int16_t>(s.command_row + 1);
    layout_command_row();
}

void screen_shutdown() {
    ScreenState& s = g_screen;
    if (const char* path = std::getenv("TORVE_SCREEN_DUMP"); path && *path && s.shadow)
        dump_shadow_screen(path);
    if (s.display) s.display->close();
    s.given_back = true;
}

int16_t dump_shadow_screen(const char* path) {
    ScreenState& s = g_screen;
    FILE* f = std::fopen(path, "w");
    if (!f) return -5;
    std::fprintf(f, "%d %d\n", s.rows, s.columns);
    for (int16_t r = 0; r < s.rows; ++r) {
        for (int16_t c = 0; c < s.columns; ++c) std::fputs(cell_utf8(shadow_cell(c, r)).c_str(), f);
        std::fputc('\n', f);
    }
    for (int16_t r = 0; r < s.rows; ++r) {
        for (int16_t c = 0; c < s.columns; ++c) std::fprintf(f, "%02x", cell_attr(shadow_cell(c, r)));
        std::fputc('\n', f);
    }
    std::fprintf(f, "cursor %d %d\n", s.cursor_x, s.cursor_y);
    std::fclose(f);
    return 0;
}

void give_back_screen() {
    ScreenState& s = g_screen;
    if (s.given_back || s.quiet_shell) return;
    s.given_back = true;
    s.display->close();
}

int16_t take_screen() {
    ScreenState& s = g_screen;
    if (!s.given_back) return 0;
    if (int16_t rc = s.display->open(); rc != 0) return rc;
    s.given_back = false;
    s.display->invalidate();
    int16_t rc = screen_reinit();
    std::fill(s.shadow.get(), s.shadow.get() + s.shadow_cells, kBlankCell);
    s.display->clear(7);
    mark_everything();
    apply_cursor_shape();
    return rc;
}

Cell shadow_cell(int16_t x, int16_t y) {
    const ScreenState& s = g_screen;
    if (x < 0 || y < 0 || x >= s.columns || y >= s.rows) return kBlankCell;
    return s.shadow[static_cast<size_t>(y) * s.columns + x];
}

void put_cells(bool write_through, CellPos position, Attr attr, int32_t count, const uint8_t* text) {
    ScreenState& s = g_screen;
    if (position < 0 || position >= s.shadow_cells || count == 0) return;
    if (count < 0) {
        put_fill(write_through, position, attr, -count, text ? text[0] : ' ');
        return;
    }
    count = std::min(count, s.shadow_cells - position);
    Cell* dst = s.shadow.get() + position;
    for (int32_t i = 0; i < count; ++i) dst[i] = make_cell(text[i], attr);
    if (write_through) s.display->write_cells(position, dst, count);
}

void put_fill(bool write_through, CellPos position, Attr attr, int32_t count, uint8_t ch) {
    ScreenState& s = g_screen;
    if (position < 0 || position >= s.shadow_cells || count <= 0) return;
    count = std::min(count, s.shadow_cells - position);
    const Cell cell = make_cell(ch, attr);
    std::fill(s.shadow.get() + position, s.shadow.get() + position + count, cell);
    if (write_through) s.display->fill_cells(position, cell, count);
}

void put_cell_run(bool write_through, CellPos position, const Cell* cells, int32_t count) {
    ScreenState& s = g_screen;
    if (position < 0 || position >= s.shadow_cells || count <= 0) return;
    count = std::min(count, s.shadow_cells - position);
    std::copy_n(cells, count, s.shadow.get() + position);
    if (write_through) s.display->write_cells(position, s.shadow.get() + position, count);
}

int32_t put_text(bool write_through, CellPos position, Attr attr, std::string_view text, int32_t max_cells) {
    ScreenState& s = g_screen;
    if (position < 0 || position >= s.shadow_cells || max_cells <= 0) return 0;
    std::vector<Cell> cells;
    text_cells(reinterpret_cast<const uint8_t*>(text.data()), text.size(), attr, &cells,
               static_cast<size_t>(std::min(max_cells, s.shadow_cells - position)));
    put_cell_run(write_through, position, cells.data(), static_cast<int32_t>(cells.size()));
    return static_cast<int32_t>(cells.size());
}

void put_text_padded(int16_t x, int16_t y, std::string_view text, int16_t width, Attr attr) {
    if (width <= 0) return;
    const CellPos p = cell_pos(x, y);
    const int32_t n = put_text(g_screen.write_through, p, attr, text, width);
    if (width > n) put_fill(g_screen.write_through, p + n, attr, width - n, ' ');
}

void set_cell_attribute(int16_t x, int16_t y, Attr attr) {
    ScreenState& s = g_screen;
    if (x < 0 || y < 0 || x >= s.columns || y >= s.rows) return;
    const Cell c = cell_with_attr(shadow_cell(x, y), attr);
    put_cell_run(s.write_through, cell_pos(x, y), &c, 1);
}

void flush_screen(int32_t count) {
    ScreenState& s = g_screen;
    count = std::clamp<int32_t>(count, 0, s.shadow_cells);
    s.display->write_cells(0, s.shadow.get(), count);
}

int16_t save_area(int16_t x, int16_t y, int16_t height, int16_t width, SavedArea* out) {
    ScreenState& s = g_screen;
    // Clipped at the left and top edges and at the screen's end.
    if (x < 0) { width = static_cast<int16_t>(width + x); x = 0; }
    if (y < 0) { height = static_cast<int16_t>(height + y); y = 0; }
    width = std::min<int16_t>(width, static_cast<int16_t>(s.columns - x));
    height = std::min<int16_t>(height, static_cast<int16_t>(s.rows - y));
    out->cells.clear();
    out->x = x;
    out->y = y;
    out->width = std::max<int16_t>(width, 0);
    out->height = std::max<int16_t>(height, 0);
    if (out->width == 0 || out->height == 0) return 0;
    out->cells.reserve(static_cast<size_t>(out->width) * out->height);
    for (int16_t r = 0; r < out->height; ++r)
        for (int16_t c = 0; c < out->width; ++c) out->cells.push_back(shadow_cell(static_cast<int16_t>(x + c), static_cast<int16_t>(y + r)));
    return 0;
}

void restore_area(const SavedArea& area) {
    ScreenState& s = g_screen;
    for (int16_t r = 0; r < area.height; ++r) {
        const int16_t y = static_cast<int16_t>(area.y + r);
        if (y >= s.rows) break;
        const int16_t w = std::min<int16_t>(area.width, static_cast<int16_t>(s.columns - area.x));
        if (w <= 0) break;
        const CellPos p = cell_pos(area.x, y);
        std::copy_n(area.cells.begin() + static_cast<size_t>(r) * area.width, w, s.shadow.get() + p);
        s.display->write_cells(p, s.shadow.get() + p, w);
    }
}

void clear_screen(Attr attr) {
    ScreenState& s = g_screen;
    s.display->clear(attr);
    std::fill(s.shadow.get(), s.shadow.get() + s.shadow_cells, kBlankCell);
}

void place_cursor(int16_t x, int16_t y) {
    ScreenState& s = g_screen;
    if (y < 0) return;
    s.cursor_x = x;
    s.cursor_y = y;
    s.display->set_cursor(x, y);
}

void cursor_scan_lines(int pair, int16_t* start, int16_t* end) {
    const ScreenState& s = g_screen;
    const int32_t h = s.cell_height;
    const int32_t a = static_cast<int32_t>(s.cursor_shape[2 * pair]) * h / 1000 - 1;
    const int32_t b = static_cast<int32_t>(s.cursor_shape[2 * pair + 1]) * h / 1000 - 1;
    *start = static_cast<int16_t>(std::clamp<int32_t>(a, 0, 255));
    *end = static_cast<int16_t>(std::clamp<int32_t>(b, 0, 255));
}

void apply_cursor_shape() {
    ScreenState& s = g_screen;
    bool insert = true, beyond = false;
    if (s.cursor_state) s.cursor_state(&insert, &beyond);
    int16_t start, end;
    cursor_scan_lines((insert ? 0 : 1) + (beyond ? 2 : 0), &start, &end);
    s.display->set_cursor_shape(start, end, s.cell_height);
}

void screen_sync() {
    ScreenState& s = g_screen;
    if (s.display && !s.given_back) s.display->present();
}

int16_t write_xy(std::string_view text, int32_t x, int32_t y, int32_t attr) {
    ScreenState& s = g_screen;
    if (x < 0 || y < 0) return kInvalidArgument;
    const Attr a = attr < 0 ? s.startup_attr : static_cast<Attr>(attr);
    // Linear: text past a row's end continues on the next row; past the
    // screen's end it is cut.
    const int64_t pos = static_cast<int64_t>(y) * s.columns + x;
    if (pos >= s.shadow_cells) return 0;
    put_text(true, static_cast<CellPos>(pos), a, text, s.shadow_cells);
    return 0;
}

int16_t set_cursor_shape_text(std::string_view values, std::string* result) {
    ScreenState& s = g_screen;
    int16_t rc = 0;
    size_t i = 0;
    for (int entry = 0; entry < 8; ++entry) {
        while (i < values.size() && values[i] == ' ') ++i;
        if (i >= values.size()) break;
        size_t j = i;
        while (j < values.size() && values[j] != ' ') ++j;
        std::string_view word = values.substr(i, j - i);
        i = j;
        // The conversion errors of macro numbers: not a number, or one
        // that does not fit the table's 16 bits.
        bool ok = !word.empty();
        uint32_t v = 0;
        for (char c : word) {
            if (c < '0' || c > '9') { ok = false; break; }
            if (v <= 65535) v = v * 10 + static_cast<uint32_t>(c - '0');
        }
        if (!ok || v > 65535) {
            rc = ok ? kNumericOverflow : kInvalidNumber;
            break;
        }
        s.cursor_shape[entry] = static_cast<uint16_t>(v);
    }
    result->clear();
    for (int entry = 0; entry < 8; ++entry) {
        if (entry) *result += ' ';
        *result += std::to_string(s.cursor_shape[entry]);
    }
    if (!s.given_back) apply_cursor_shape();
    return rc;
}

} // namespace torve::screen
