// What every back end shares: the copy of the cells it was sent.
#include "editor/screen/display.h"

#include <algorithm>

namespace torve::screen {

void Display::set_geometry(int16_t rows, int16_t columns) {
    rows_ = rows;
    columns_ = columns;
    cells_.assign(static_cast<size_t>(rows) * static_cast<size_t>(columns), kBlankCell);
    invalidate();
}

void Display::write_cells(CellPos pos, const Cell* cells, int32_t count) {
    const CellPos total = static_cast<CellPos>(cells_.size());
    if (pos < 0 || pos >= total || count <= 0) return;
    count = std::min<int32_t>(count, total - pos);
    std::copy(cells, cells + count, cells_.begin() + pos);
}

void Display::fill_cells(CellPos pos, Cell cell, int32_t count) {
    const CellPos total = static_cast<CellPos>(cells_.size());
    if (pos < 0 || pos >= total || count <= 0) return;
    count = std::min<int32_t>(count, total - pos);
    std::fill(cells_.begin() + pos, cells_.begin() + pos + count, cell);
}

void Display::clear(Attr attr) { std::fill(cells_.begin(), cells_.end(), make_cell(' ', attr)); }

void Display::set_cursor_shape(int16_t start, int16_t end, int16_t cell_height) {
    (void)end;
    // A shape that starts in the top half of the cell is shown as a block,
    // a low one as an underline: terminals know no other cursor heights.
    cursor_block_ = cell_height > 0 && start < cell_height / 2;
}

namespace {

class HeadlessDisplay final : public Display {
public:
    HeadlessDisplay(int16_t rows, int16_t columns, bool monochrome)
        : mode_{!monochrome, rows, columns, static_cast<int16_t>(16 * rows)} {}
    int16_t open() override { open_ = true; return 0; }
    void close() override { open_ = false; }
    DisplayMode query_mode() override { return mode_; }

private:
    DisplayMode mode_;
};

} // namespace

std::unique_ptr<Display> make_headless_display(int16_t rows, int16_t columns, bool monochrome) {
    return std::make_unique<HeadlessDisplay>(rows, columns, monochrome);
}

} // namespace torve::screen
