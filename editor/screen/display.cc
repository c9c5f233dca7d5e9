// What every back end shares: the copy of the cells it was sent.
#include "editor/screen/display.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "lib/text/text.h"

namespace torve::screen {

namespace {

// The two members mirror each other: clusters[i] holds the text of glyph kClusterGlyph + i, and
// numbers maps that text back to the glyph. Entries are only ever appended, so a number stored in
// a cell keeps its meaning.
struct GlyphTable {
    std::vector<std::string> clusters;
    std::unordered_map<std::string, uint32_t> numbers;
};

// One table for the whole process, built on first use and shared by all displays.
GlyphTable& glyphs() {
    static GlyphTable t;
    return t;
}

} // namespace

// Equal bytes get an equal number, so two cells showing the same cluster compare equal as plain
// integers. The first cluster becomes 0x200000, the next 0x200001.
uint32_t cluster_glyph(const uint8_t* utf8, size_t n) {
    GlyphTable& t = glyphs();
    std::string key(reinterpret_cast<const char*>(utf8), n);
    auto it = t.numbers.find(key);
    if (it != t.numbers.end()) return it->second;
    // Clusters are few (distinct combinations seen on screen); the number
    // space is far larger than any session needs.
    if (t.clusters.size() >= kRightHalfGlyph - kClusterGlyph - 1) return '?';
    // Taken before the push, while the size is still the index the new text will get.
    const uint32_t g = kClusterGlyph + static_cast<uint32_t>(t.clusters.size());
    t.clusters.push_back(key);
    // The key is moved from here, so the copy into clusters has to come first.
    t.numbers.emplace(std::move(key), g);
    return g;
}

std::string glyph_utf8(uint32_t glyph) {
    // The right half must be caught before the cluster test, because its number is also above
    // kClusterGlyph.
    if (glyph == 0 || glyph == kRightHalfGlyph) return {};
    if (glyph >= kClusterGlyph) {
        const GlyphTable& t = glyphs();
        const size_t i = glyph - kClusterGlyph;
        return i < t.clusters.size() ? t.clusters[i] : std::string("?");
    }
    uint8_t b[4];
    const int n = text::utf8_encode(glyph, b);
    return std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
}

// The right half of a wide glyph yields an empty string, so joining the texts of a row gives each
// wide character once.
std::string cell_utf8(Cell c) {
    const uint32_t g = cell_glyph(c);
    if (g == 0) return cp437_utf8(cell_char(c));
    return glyph_utf8(g);
}

// Walks the text unit by unit, with i counting bytes and made counting cells. The two drift apart
// for multi-byte and wide characters, so the result tells the caller where to resume when the
// cells run out before the text.
size_t text_cells(const uint8_t* t, size_t n, Attr attr, std::vector<Cell>* out, size_t max_cells) {
    size_t i = 0, made = 0;
    const bool utf8 = text::utf8_on();
    while (i < n && made < max_cells) {
        if (!utf8) {
            out->push_back(make_cell(t[i], attr));
            ++i;
            ++made;
            continue;
        }
        const text::Unit u = text::unit_at(t, n, i);
        if (u.kind != text::Unit::Char) {
            // A tab, a control byte or a byte of no character: its code
            // page 437 picture; never the byte itself.
            const bool odd = t[i] >= 0x80 || (t[i] < 0x20 && t[i] != '\t') || t[i] == 0x7F;
            // Odd bytes get the two halves of the attribute swapped, 0x07 becoming 0x70; a tab
            // keeps its colours.
            out->push_back(make_cell(t[i], odd ? odd_byte_attr(attr) : attr));
            ++i;
            ++made;
            continue;
        }
        if (u.len == 1) {
            out->push_back(make_cell(t[i], attr));
        } else if (u.width == 2 && made + 2 > max_cells) {
            // With a single cell left, '>' fills it and the loop ends, yet the whole character
            // counts as used.
            out->push_back(make_cell(kCutWideRight, attr));
        } else {
            uint32_t cp = 0;
            const int first = text::utf8_sequence(t + i, n - i, &cp);
            uint32_t g = cp;
            if (text::char_width(cp) == 0) {
                // A mark with nothing before it is drawn on a blank.
                std::string on_blank = " " + std::string(reinterpret_cast<const char*>(t + i), static_cast<size_t>(u.len));
                g = cluster_glyph(reinterpret_cast<const uint8_t*>(on_blank.data()), on_blank.size());
            } else if (first != u.len) {
                // The unit is longer than its first character, so it carries marks. An "e" with a
                // combining acute is 3 bytes with first at 1, and all 3 become one cluster.
                g = cluster_glyph(t + i, static_cast<size_t>(u.len));
            }
            out->push_back(make_glyph_cell(g, u.width == 2, attr));
            if (u.width == 2) {
                out->push_back(make_glyph_cell(kRightHalfGlyph, false, attr));
                // The right half is a cell too; with the increment below, a wide character adds 2.
                ++made;
            }
        }
        ++made;
        i += static_cast<size_t>(u.len);
    }
    return i;
}

// Existing contents are dropped, not reflowed. 25 rows of 80 columns give 2000 blank cells.
void Display::set_geometry(int16_t rows, int16_t columns) {
    rows_ = rows;
    columns_ = columns;
    cells_.assign(static_cast<size_t>(rows) * static_cast<size_t>(columns), kBlankCell);
    invalidate();
}

// A run may cross row ends. One starting outside the screen is ignored whole, while one running
// past the end is cut: with 2000 cells, 5 cells at 1998 write 2.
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

// With a height of 16, a start of 7 gives a block and 14 an underline. A height of 0 gives an
// underline.
void Display::set_cursor_shape(int16_t start, int16_t end, int16_t cell_height) {
    (void)end;
    // A shape that starts in the top half of the cell is shown as a block,
    // a low one as an underline: terminals know no other cursor heights.
    cursor_block_ = cell_height > 0 && start < cell_height / 2;
}

namespace {

// Output stays in the inherited cells, since present() and invalidate() keep their empty defaults;
// callers read it through cells().
class HeadlessDisplay final : public Display {
public:
    // 16 pixels a row keeps the cell height, v_resolution / rows, at 16 for any row count: 25 rows
    // give 400.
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
