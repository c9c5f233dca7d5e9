// The screen layer on the headless display: shadow screen, colours and
// cursor, window and view properties, and the redraw cycle.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "editor/screen/redraw.h"
#include "editor/screen/screen.h"
#include "editor/screen/status.h"
#include "editor/screen/windows.h"
#include "lib/messages/messages.h"

namespace torve::screen {
namespace {

// Tests the screen layer on a headless display by reading characters and attributes back from its
// cells. Buffers hold no text of their own here: add_buffer stores the lines in g_text under the
// address of the buffer record, and the line_text hook serves them to the drawing code. The usual
// path is to add a buffer, set properties, run redraw_cycle(true) and compare row() and attr().
// The state behind screen(), status() and world() is global, so the fixture sets it up again
// before each of its tests, and hooks it does not cover are taken back by the test that set them.
std::map<const BufferRec*, std::vector<std::string>> g_text;
bool g_key_waiting = false;

bool line_text(const BufferRec& b, LineNo n, std::string* out) {
    auto it = g_text.find(&b);
    if (it == g_text.end() || n < 1 || n > static_cast<LineNo>(it->second.size())) return false;
    *out = it->second[static_cast<size_t>(n - 1)];
    return true;
}

// The fixture owns the display, while screen() keeps only a raw pointer to it, so display_ has to
// live as long as the test draws.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override { start(25, 80); }

    // Builds a fresh screen of the given size with empty pools, hooks and text. screen_init has to
    // follow the reset of screen(), which would otherwise wipe the geometry it finds.
    void start(int16_t rows, int16_t cols, PoolSizes sizes = {}) {
        display_ = make_headless_display(rows, cols);
        screen() = ScreenState{};
        status() = StatusState{};
        // A failed ASSERT leaves only this function, but googletest skips the test body after a
        // fatal failure during SetUp.
        ASSERT_EQ(screen_init(display_.get(), {}), 0);
        init_pools(sizes);
        text_hooks() = TextHooks{};
        text_hooks().line_text = line_text;
        g_text.clear();
        g_key_waiting = false;
        RedrawHooks h;
        // The hook reads the global at each call, so a test can flip g_key_waiting later without
        // installing hooks again.
        h.key_waiting = [] { return g_key_waiting; };
        set_redraw_hooks(h);
    }

    // Creates a buffer, gives it text and attaches it to the current window, which makes it the
    // current buffer. The record's address is the key into g_text, so the record must stay in
    // place while its text is wanted.
    PoolId add_buffer(const std::string& name, std::vector<std::string> lines) {
        PoolId id;
        EXPECT_EQ(create_buffer(name, &id), 0);
        BufferRec& b = world().buffers[id];
        // The count is taken before the move below empties lines, and it has to agree with the
        // text that line_text will serve.
        b.line_count = static_cast<LineNo>(lines.size());
        g_text[&b] = std::move(lines);
        EXPECT_EQ(attach_buffer(id, false, true), 0);
        return id;
    }

    // Text of a display row.
    std::string row(int16_t y) {
        // Reads the display and not the shadow screen, so cells written without write-through are
        // not seen. Each cell gives one char, which makes a string index equal to a column.
        std::string s;
        for (int16_t x = 0; x < screen().columns; ++x)
            s.push_back(static_cast<char>(cell_char(display_->cells()[cell_pos(x, y)])));
        return s;
    }
    Attr attr(int16_t x, int16_t y) { return cell_attr(display_->cells()[cell_pos(x, y)]); }
    std::string prop(const char* name) {
        std::string v;
        EXPECT_EQ(property_get(property_number(name), &v), 0);
        return v;
    }
    // Returns the code unchecked, so that tests can also expect a refusal.
    int16_t set(const char* name, const std::string& v) { return property_set(property_number(name), v); }

    std::unique_ptr<Display> display_;
};

// The counts are doubled: 25 x 80 is 2000 cells, giving 4000, and 50 rows give 8000. Going back to
// 25 rows lowers the cells in use but not the capacity.
TEST_F(ScreenTest, ShadowScreenOnlyGrows) {
    EXPECT_EQ(screen().shadow_capacity * 2, 4000);
    screen().options.rows = 50;
    screen_reinit();
    EXPECT_EQ(screen().shadow_capacity * 2, 8000);
    screen().options.rows = 25;
    screen_reinit();
    EXPECT_EQ(screen().shadow_capacity * 2, 8000);
    EXPECT_EQ(screen().shadow_cells * 2, 4000);
}

TEST_F(ScreenTest, ResizeRunsTheResizeCommandOncePerChange) {
    // on_resize is a plain function pointer, so the lambda cannot capture and the counter has to
    // be static. It is zeroed below because it outlives one run of the test.
    static int runs = 0;
    runs = 0;
    screen().on_resize = [] { ++runs; };
    screen_reinit();
    EXPECT_EQ(runs, 0);
    screen().options.rows = 43;
    // Only the first of the two calls sees new geometry; the second finds 43 rows already in force
    // and must not run the command again.
    screen_reinit();
    screen_reinit();
    EXPECT_EQ(runs, 1);
}

TEST_F(ScreenTest, PutCellsCutsAtTheEndAndFills) {
    const CellPos last = screen().shadow_cells - 1;
    // last is 1999, so "x" lands on cell 1998, "y" on 1999, and "z" has no cell and is dropped.
    put_cells(true, last - 1, 0x1F, "xyz");
    EXPECT_EQ(row(24).substr(78), "xy");
    put_cells(true, screen().shadow_cells, 0x1F, "q");  // beyond: nothing
    const uint8_t star = '*';
    // A negative count repeats the one character given: -5 fills five cells and leaves the sixth
    // blank.
    put_cells(true, cell_pos(0, 3), 0x20, -5, &star);
    EXPECT_EQ(row(3).substr(0, 6), "***** ");
    EXPECT_EQ(attr(4, 3), 0x20);
}

TEST_F(ScreenTest, WriteThroughOffWaitsForTheFlush) {
    put_cells(false, 0, 7, "hidden");
    EXPECT_EQ(row(0).substr(0, 6), "      ");
    flush_screen(screen().shadow_cells);
    EXPECT_EQ(row(0).substr(0, 6), "hidden");
}

TEST_F(ScreenTest, WriteXyWrapsToTheNextRowAndRejectsNegatives) {
    // Column 79 takes the "a"; the next linear positions are 80 and 81, which are the first two
    // cells of row 1.
    EXPECT_EQ(write_xy("abc", 79, 0, -1), 0);
    EXPECT_EQ(row(0).substr(79), "a");
    EXPECT_EQ(row(1).substr(0, 2), "bc");
    EXPECT_EQ(attr(0, 1), screen().startup_attr);
    EXPECT_EQ(write_xy("end", 79, 24, 0x4F), 0);  // cut at the last cell
    EXPECT_EQ(row(24).substr(79), "e");
    EXPECT_EQ(write_xy("x", -1, 0, -1), MSG_INVALID_ARGUMENT);
    EXPECT_EQ(write_xy("x", 0, -1, -1), MSG_INVALID_ARGUMENT);
}

TEST_F(ScreenTest, SaveAndRestoreAreaClipsAtTheEdges) {
    put_cells(true, cell_pos(0, 0), 7, "ABCD");
    SavedArea a;
    // Columns -2 to 2 are asked for and 0 to 2 exist, so the width is 3; of rows -1 to 1 two
    // exist, so the height is 2. "D" in column 3 was outside and stays cleared after the restore.
    ASSERT_EQ(save_area(-2, -1, 3, 5, &a), 0);
    EXPECT_EQ(a.width, 3);
    EXPECT_EQ(a.height, 2);
    clear_screen(7);
    restore_area(a);
    EXPECT_EQ(row(0).substr(0, 4), "ABC ");
}

TEST_F(ScreenTest, CursorShape) {
    std::string out;
    // Two numbers replace the first two of the eight; the other six keep their values.
    EXPECT_EQ(set_cursor_shape_text("100 1000", &out), 0);
    EXPECT_EQ(out, "100 1000 920 1000 550 1000 920 1000");
    // The first word that is no number stops with its conversion error.
    EXPECT_EQ(set_cursor_shape_text("200 x 7", &out), -3009);
    EXPECT_EQ(out, "200 1000 920 1000 550 1000 920 1000");
    // A number too large has its own code, and the 300 read before it has still been stored.
    EXPECT_EQ(set_cursor_shape_text("300 99999999999", &out), -3008);
    EXPECT_EQ(out, "300 1000 920 1000 550 1000 920 1000");
    set_cursor_shape_text("550", &out);
    int16_t a, b;
    cursor_scan_lines(0, &a, &b);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 15);
    cursor_scan_lines(1, &a, &b);
    EXPECT_EQ(a, 13);
    screen().cell_height = 8;  // 50 rows on a VGA
    cursor_scan_lines(0, &a, &b);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 7);
}

TEST_F(ScreenTest, ColourSetAndFields) {
    add_buffer("a.c", {"x"});
    std::string out;
    // The letter is accepted in either case and returned as a capital. The failing "x" that
    // follows is a set that does not exist.
    EXPECT_EQ(color_set("m", true, &out), 0);
    EXPECT_EQ(out, "M");
    EXPECT_EQ(color_set("x", true, &out), MSG_INVALID_OPTION);
    EXPECT_EQ(color_set("c", true, &out), 0);
    // In colour mode "30" for the text colour takes effect at once...
    EXPECT_EQ(color_field(4, "30", "", "", &out), 0);
    EXPECT_EQ(out, "30");
    EXPECT_EQ(prop("window-color"), "30");
    // ... for the 'M' set that is not in force nothing changes...
    EXPECT_EQ(color_field(4, "31", "A", "M", &out), 0);
    EXPECT_EQ(out, "7");
    // ... unless the default table is the target.
    EXPECT_EQ(color_field(4, "31", "D", "M", &out), 0);
    EXPECT_EQ(out, "31");
    EXPECT_EQ(screen().default_colours[kSetM][4], 31);
    // Fields run from 0 to 11, so 12 is the first number out of range.
    EXPECT_EQ(color_field(12, "", "", "", &out), MSG_INVALID_ARGUMENT);
    // A bad letter goes on with the default and reports afterwards.
    EXPECT_EQ(color_field(4, "", "Z", "", &out), MSG_INVALID_OPTION);
    EXPECT_EQ(out, "30");
}

TEST_F(ScreenTest, WindowPropertiesAreClamped) {
    add_buffer("a.c", {"x"});
    // The cases run in order on one window and build on each other. Window-x 79 becomes 78 so that
    // the least width of 2 still fits in 80 columns, and the next case finds that width. The
    // height limit of 21 holds only while window-y is still 1, so its case comes before the one
    // that moves the window to row 0.
    const struct { const char* name; const char* set; const char* prop; const char* want; } cases[] = {
        {"window-x", "79", "window-x", "78"},
        {"window-x", "79", "window-width", "2"},
        {"window-height", "0", "window-height", "1"},
        {"window-height", "500", "window-height", "21"},  // command row 22 - y 1
        {"window-y", "-5", "window-y", "0"},
        {"window-width", "1", "window-width", "2"},
        {"col", "0", "col", "1"},
        {"col", "999", "col", "999"},
        {"col", "2000000000", "col", "2000000000"},
        {"col", "5000000000", "col", "5000000000"},              // past 32 bits
        {"col", "99999999999999999", "col", "281474976710656"},  // the last column, from 1
    };
    for (const auto& c : cases) {
        // A value out of range is pulled to the nearest limit and still reports success; the
        // checks after the loop cover values that are refused instead.
        EXPECT_EQ(set(c.name, c.set), 0) << c.name;
        EXPECT_EQ(prop(c.prop), c.want) << c.name << " " << c.set;
    }
    EXPECT_EQ(set("window-style", "6"), MSG_INVALID_ARGUMENT);
    EXPECT_EQ(set("window-id", "1"), MSG_INVALID_ARGUMENT);
    EXPECT_EQ(set("window-x", "abc"), MSG_INVALID_NUMBER_ARG);
    // Tab stops have to rise, and the 5 after the 9 breaks that.
    EXPECT_EQ(set("tabs", "1 9 5"), MSG_TAB_SETTINGS);
    EXPECT_EQ(set("tabs", "4 8"), 0);
    EXPECT_EQ(prop("tabs"), "4 8");
    EXPECT_EQ(set("margins", "10 5 1"), MSG_MARGIN_SETTINGS);
    // A name too long is cut without an error: 20 characters are kept.
    EXPECT_EQ(set("mode-name", "A very long mode name indeed"), 0);
    EXPECT_EQ(prop("mode-name"), "A very long mode nam");
    // What the line storage keeps for the buffer follows the properties.
    EXPECT_EQ(set("show-tabs", "1"), 0);
    EXPECT_EQ(current_buffer()->text.tab_display, 1);
    EXPECT_EQ(set("undo-steps", "40"), 0);
    EXPECT_EQ(current_buffer()->text.undo.steps_limit, 40);
    EXPECT_EQ(set("undo-steps", "-1"), MSG_INVALID_ARGUMENT);
}

TEST_F(ScreenTest, ShrinkingAWindowKeepsTheCursorInside) {
    add_buffer("a.c", std::vector<std::string>(100, "line"));
    EXPECT_EQ(set("line", "50"), 0);
    EXPECT_EQ(set("cursor-y", "15"), 0);  // moves the cursor up five lines
    EXPECT_EQ(prop("line"), "45");
    EXPECT_EQ(set("window-height", "5"), 0);
    // The last row of a window five lines high is 4, so a cursor on row 15 has to come up to it,
    // while its line stays 45.
    EXPECT_EQ(prop("cursor-y"), "4");
    EXPECT_EQ(prop("line"), "45");  // the text does not move
}

TEST(Pools, MinimumWindowPoolGivesSevenWindows) {
    auto d = make_headless_display();
    // screen() may still point at the display of an earlier test, which is gone by now, so it is
    // reset before use.
    screen() = ScreenState{};
    ASSERT_EQ(screen_init(d.get(), {}), 0);
    init_pools({30, 80, 8});
    // A pool of 8 gives 7 windows because one is held in reserve. The eighth can be had only after
    // release_reserves frees it, and restore_reserves sets the reserve up again.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(create_window(), 0) << i;
    EXPECT_EQ(create_window(), MSG_NOT_ENOUGH_MEMORY);
    release_reserves(false, false, true);
    EXPECT_EQ(create_window(), 0);
    restore_reserves();
}

TEST_F(ScreenTest, BufMatchWalksThePoolAndSkipsHidden) {
    add_buffer("alpha.c", {});
    add_buffer("hidden", {});
    // Hides the buffer just added, which is the current one, so that a plain walk passes from
    // alpha.c straight to beta.c.
    world().buffers[current_buffer_id()].buf_flags = 1;
    add_buffer("  beta.c ", {});
    std::string out;
    EXPECT_EQ(buf_match("", true, "", &out), 0);
    EXPECT_EQ(out, "alpha.c");
    EXPECT_EQ(buf_match("", false, "", &out), 0);
    EXPECT_EQ(out, "  beta.c ");
    EXPECT_EQ(buf_match("", false, "", &out), MSG_STRING_NOT_FOUND);
    EXPECT_EQ(out, "");
    // The name is returned with its blanks, yet "BETA.C" with "E" finds it, so matching ignores
    // case and the blanks around the name.
    EXPECT_EQ(buf_match("BETA.C", true, "E", &out), 0);
    // "H" lets the hidden buffer be found, here by the start of its name, and "V" puts three
    // numbers before the name.
    EXPECT_EQ(buf_match("hid", true, "HV", &out), 0);
    EXPECT_EQ(out, "1 0 1 hidden");
    EXPECT_EQ(buf_match("x", true, "Q", &out), MSG_INVALID_ARGUMENT);
}

TEST_F(ScreenTest, NextWindowPassesOverActiveOnlyWindows) {
    add_buffer("one", {});
    const PoolId first = world().current_window;
    ASSERT_EQ(create_window(), 0);
    // A new window can be without a buffer; pool slot 0 is attached in that case, so that both
    // windows have one.
    attach_buffer(current_buffer_id() == kNone ? 0 : current_buffer_id(), true, true);
    world().windows[world().current_window].words[kWordOverlap] = kOverlapActiveOnly;
    const PoolId second = world().current_window;
    next_window("", true);
    EXPECT_EQ(world().current_window, first);
    next_window("", true);
    EXPECT_EQ(world().current_window, first);  // the other one is passed over
    // With "H" the active-only window is no longer passed over.
    next_window("H", true);
    EXPECT_EQ(world().current_window, second);
}

TEST_F(ScreenTest, WindowCloseWithoutPopUpDoesNothing) {
    add_buffer("one", {"text"});
    redraw_cycle(true);
    // A copy of all cells, characters and attributes, so that any change made by the close would
    // show.
    const std::vector<Cell> before = display_->cells();
    EXPECT_EQ(window_op("C"), 0);
    EXPECT_EQ(display_->cells(), before);
    EXPECT_EQ(window_op("Z"), MSG_INVALID_OPTION);
}

TEST_F(ScreenTest, PopUpSavesAndCloseRestores) {
    add_buffer("one", {"under"});
    redraw_cycle(true);
    ASSERT_EQ(create_window(), 0);
    PoolId b2;
    ASSERT_EQ(create_buffer("popup", &b2), 0);
    world().buffers[b2].line_count = 1;
    // Text and line count are in place before the buffer is attached, as in add_buffer.
    g_text[&world().buffers[b2]] = {"OVER"};
    attach_buffer(b2, false, true);
    set("window-x", "10");
    set("window-y", "5");
    set("window-width", "20");
    set("window-height", "3");
    // Taken after the pop-up has its place but before it is drawn. Row 6 is the middle of its rows
    // 5 to 7, so it is covered while the window is open and has to come back on close.
    const std::string under = row(6);
    EXPECT_EQ(window_op("O"), 0);
    EXPECT_EQ(row(5).substr(10, 4), "OVER");
    EXPECT_EQ(window_op("C"), 0);
    EXPECT_EQ(row(6), under);
}

TEST_F(ScreenTest, FrameTitleAndText) {
    add_buffer("demo.txt", {"first", "\tx"});
    redraw_cycle(true);
    const std::string top = row(0);
    // The cast matters because 205 does not fit in a signed char and would compare as a negative
    // number.
    EXPECT_EQ(static_cast<uint8_t>(top[0]), 205);  // style 3: double horizontal line, no corner at x 0
    EXPECT_NE(top.find(" demo.txt "), std::string::npos);
    EXPECT_EQ(attr(static_cast<int16_t>(top.find("demo")), 0), 15);  // buf-name-color of the active window
    EXPECT_EQ(row(1).substr(0, 6), "first ");
    EXPECT_EQ(row(2).substr(0, 9), "        x");  // tab expanded to column 9
    EXPECT_EQ(attr(0, 1), 30);  // the cursor line
    EXPECT_EQ(attr(0, 2), 23);  // window text
    // Modified: " *" after the name.
    set("modify", "1");
    redraw_cycle(true);
    EXPECT_NE(row(0).find(" demo.txt * "), std::string::npos);
}

// The colour rules of window drawing: the active window's frame, title and
// subtitle against an inactive window's, and the mark colours of each kind
// of mark, on and off the cursor line.
struct ShownMark {
    // 0 stands for no mark, 1 for a line mark, 2 for a character mark and 4 for a block.
    int type;
    // First and last marked line, counted from 1, both included.
    LineNo l1, l2;
    // Columns count from 0, unlike the lines. For a block they may come in either order.
    int16_t c1, c2;
    // When set, the cell at the end column no longer belongs to the mark.
    bool exclusive;
};
ShownMark g_mark;
// Serves g_mark for whatever id is asked about, so both windows may show it; the test reads marks
// only from the active window.
bool mark_of(PoolId, int* type, LineNo* l1, int64_t* c1, LineNo* l2, int64_t* c2, bool* excl) {
    if (!g_mark.type) return false;
    *type = g_mark.type;
    *l1 = g_mark.l1;
    *l2 = g_mark.l2;
    *c1 = g_mark.c1;
    *c2 = g_mark.c2;
    *excl = g_mark.exclusive;
    return true;
}

TEST_F(ScreenTest, ColourRulesOfFramesTitlesAndMarks) {
    add_buffer("a.txt", {"line one", "line two", "line three"});
    // The values all differ, so a cell drawn with the wrong field's colour cannot pass by chance.
    const struct { const char* field; int value; } colours[] = {
        {"buf-name-color", 0x11}, {"box-color", 0x22},        {"subtitle-color", 0x33},
        {"active-box-color", 0x44}, {"window-color", 0x55}, {"current-line-color", 0x66},
        {"mark-color", 0x70},     {"marked-cline-color", 0x78},
    };
    for (const auto& c : colours) ASSERT_EQ(set(c.field, std::to_string(c.value)), 0) << c.field;
    ASSERT_EQ(set("window-height", "8"), 0);  // rows 1-8, bottom line on row 9
    ASSERT_EQ(set("subtitle", "subA"), 0);
    // A second window below; it becomes the active one.
    ASSERT_EQ(create_window(), 0);
    add_buffer("b.txt", {"bee"});
    ASSERT_EQ(set("window-y", "12"), 0);
    ASSERT_EQ(set("window-height", "5"), 0);
    ASSERT_EQ(set("subtitle", "subB"), 0);
    text_hooks().mark_of = mark_of;
    g_mark = {};
    redraw_cycle(true);
    // A title that is not found gives npos, which the cast turns into -1, so the ASSERT_GT lines
    // below catch it before it is used as a coordinate.
    const int16_t a_title = static_cast<int16_t>(row(0).find("a.txt"));
    const int16_t b_title = static_cast<int16_t>(row(11).find("b.txt"));
    const int16_t a_sub = static_cast<int16_t>(row(9).find("subA"));
    const int16_t b_sub = static_cast<int16_t>(row(17).find("subB"));
    ASSERT_GT(a_title, 0);
    ASSERT_GT(b_title, 0);
    ASSERT_GT(a_sub, 0);
    ASSERT_GT(b_sub, 0);
    // The inactive window uses the box colour 0x22 for its title and subtitle as well. The active
    // one has a colour for each: 0x44 for the frame, 0x11 for the title, 0x33 for the subtitle.
    // Its text covers rows 12 to 16, so the title is on row 11 and the bottom line on row 17.
    const struct { const char* what; int16_t x, y; int want; } frames[] = {
        {"inactive frame", 0, 0, 0x22},  {"inactive title", a_title, 0, 0x22},
        {"inactive subtitle", a_sub, 9, 0x22}, {"inactive bottom line", 0, 9, 0x22},
        {"active frame", 0, 11, 0x44},   {"active title", b_title, 11, 0x11},
        {"active subtitle", b_sub, 17, 0x33}, {"active bottom line", 0, 17, 0x44},
    };
    for (const auto& f : frames) EXPECT_EQ(attr(f.x, f.y), f.want) << f.what;

    // Marks in the active window's buffer: b.txt gets the lines of a.txt.
    g_text[current_buffer()] = {"line one", "line two", "line three"};
    current_buffer()->line_count = 3;
    const struct { const char* what; ShownMark mark; int16_t x, y; int want; } marks[] = {
        // Rows 12-14 show lines 1-3; line 1 is the cursor line.
        {"no mark, cursor line", {}, 0, 12, 0x66},
        {"no mark", {}, 0, 13, 0x55},
        {"line mark", {1, 2, 2, 0, 0, false}, 7, 13, 0x70},
        {"line mark on the cursor line", {1, 1, 2, 0, 0, false}, 0, 12, 0x78},
        {"char mark before its start", {2, 2, 3, 3, 2, false}, 2, 13, 0x55},
        {"char mark from its start to the row's end", {2, 2, 3, 3, 2, false}, 79, 13, 0x70},
        {"char mark up to its end", {2, 2, 3, 3, 2, false}, 2, 14, 0x70},
        {"char mark past its end", {2, 2, 3, 3, 2, false}, 3, 14, 0x55},
        {"exclusive end", {2, 2, 3, 3, 2, true}, 2, 14, 0x55},
        {"block mark inside", {4, 1, 2, 5, 2, false}, 3, 13, 0x70},
        {"block mark beside", {4, 1, 2, 5, 2, false}, 6, 13, 0x55},
        {"block mark on the cursor line", {4, 1, 2, 5, 2, false}, 4, 12, 0x78},
        {"no mark colours below the end of the text", {1, 1, 9, 0, 0, false}, 0, 15, 0x55},
    };
    for (const auto& m : marks) {
        g_mark = m.mark;
        // g_mark changes without the screen layer being told, so the text has to be marked for
        // drawing by hand.
        mark_redraw(kRedrawWindowText);
        redraw_cycle(true);
        EXPECT_EQ(attr(m.x, m.y), m.want) << m.what;
    }
    // SetUp does not clear g_mark, so it is left empty here.
    g_mark = {};
    text_hooks().mark_of = nullptr;
}

TEST_F(ScreenTest, LongTitleShowsItsRightEnd) {
    add_buffer("/a/very/long/path/name/that/does/not/fit.c", {});
    set("window-x", "5");
    set("window-width", "20");
    redraw_cycle(true);
    // The 19 characters of the name's end and one blank fill the 20 columns; the front of the path
    // is what gives way.
    EXPECT_EQ(row(0).substr(5, 20), "that/does/not/fit.c ");
}

TEST_F(ScreenTest, StatusFieldsAtTheirColumns) {
    add_buffer("a.c", {"x"});
    redraw_cycle(true);
    // The line number has columns 49 to 54 and the column number 60 to 64; the mode field takes
    // the 15 columns from 65 on.
    const std::string r = row(screen().command_row);
    EXPECT_EQ(r.substr(42, 7), "  Line ");
    EXPECT_EQ(r.substr(55, 5), " Col ");
    EXPECT_EQ(r.substr(49, 2), "1 ");
    EXPECT_EQ(r.substr(60, 2), "1 ");
    EXPECT_EQ(r.substr(65), "Fundamental Ins");  // "Ins" in the last three columns
    EXPECT_EQ(attr(60, screen().command_row), 111);
    // A 60-character prompt is cut to 37 and leaves a field of 5.
    status().command.prompt = std::string(60, 'p');
    layout_command_row();
    // 37 columns of prompt and 5 of field make 42, the column where the "Line" field begins.
    EXPECT_EQ(command_row_layout().prompt_len, 37);
    EXPECT_EQ(command_row_layout().field_width, 5);
}

// Line and column numbers longer than their fields are shown whole: what
// follows moves right, the mode field gives up the room when the gap before
// it is used up, and all moves back when the numbers are short again.
TEST_F(ScreenTest, StatusFieldsGrowForLongNumbers) {
    add_buffer("a.c", {"x"});
    // The line field holds 6 digits. 2066308 has 7, so "Col" moves right by one while the mode
    // stays at column 65 because the gap before it shrinks. With column 12345 the gap is down to
    // one blank and the mode starts at 67, keeping 13 of its 15 characters; a ten-digit line
    // leaves it 10. The view counts columns from 0, so 12344 is shown as 12345.
    const struct { LineNo line; int16_t column; const char* want; } cases[] = {
        {2066308, 0, "  Line 2066308 Col 1   Fundamental Ins"},
        {2066308, 12344, "  Line 2066308 Col 12345 Fundamental I"},
        {1234567890, 12344, "  Line 1234567890 Col 12345 Fundamenta"},
        {7, 0, "  Line 7      Col 1    Fundamental Ins"},
    };
    for (const auto& c : cases) {
        current_view()->line = c.line;
        current_view()->column = c.column;
        // The view was changed directly and not through properties, so the two fields have to be
        // marked for drawing.
        mark_redraw(kRedrawLineField | kRedrawColumnField);
        redraw_cycle(true);
        EXPECT_EQ(row(screen().command_row).substr(42), c.want) << c.line;
    }
}

TEST_F(ScreenTest, KeyWaitingSkipsTheRedrawButRefreshDraws) {
    add_buffer("a.c", {"hello"});
    g_key_waiting = true;
    // With a key waiting the cycle returns false and leaves the display blank; passing true draws
    // regardless.
    EXPECT_FALSE(redraw_cycle(false));
    EXPECT_EQ(row(1).substr(0, 5), "     ");
    redraw_cycle(true);
    EXPECT_EQ(row(1).substr(0, 5), "hello");
}

TEST_F(ScreenTest, MacroMessagesWaitTheDelayAndDrawTheScreenFirst) {
    add_buffer("a.c", {"hello"});
    // This hook is separate from the redraw hooks that SetUp replaces, so the test has to clear it
    // at the end.
    set_message_key_waiting([] { return g_key_waiting; });
    // No delay: the screen is brought up to date, then the message shown.
    show_macro_message("first", false);
    EXPECT_EQ(row(1).substr(0, 5), "hello");
    EXPECT_EQ(row(23).substr(0, 6), "first ");
    // With a delay and a key arriving meanwhile, neither message nor error
    // is shown.
    status().message_delay = 2;
    g_key_waiting = true;
    show_macro_message("second", true);
    show_macro_error(-3015, "Invalid argument");
    // The message row still shows the first text, which proves that both the message and the error
    // were dropped.
    EXPECT_EQ(row(23).substr(0, 6), "first ");
    g_key_waiting = false;
    show_macro_message("third", true);
    EXPECT_EQ(row(23).substr(0, 6), "third ");
    EXPECT_TRUE(status().sticky);
    set_message_key_waiting(nullptr);
}

TEST_F(ScreenTest, ScrollBarThumb) {
    // Static because the hook is a plain function and its lambda cannot capture.
    static bool mouse = true;
    text_hooks().mouse_on = [] { return mouse; };
    add_buffer("big", std::vector<std::string>(20000, "l"));
    set("window-overlap", "256");
    set("window-width", "70");
    set("line", "10000");
    redraw_cycle(true);
    // The window covers columns 0 to 69, so its bar stands in the next one.
    const int16_t x = 70;
    int thumb = -1;
    for (int16_t y = 1; y <= 21; ++y)
        if (cell_char(display_->cells()[cell_pos(x, y)]) == 178) thumb = y - 1;
    EXPECT_GE(thumb, 9);
    EXPECT_LE(thumb, 11);
    // A thumb fixed by a macro stays where it was put.
    set("scroll-bar-y", "-3");
    set("line", "1");
    redraw_cycle(true);
    EXPECT_EQ(cell_char(display_->cells()[cell_pos(x, 4)]), 178);
}

} // namespace
} // namespace torve::screen

namespace torve::screen {
namespace {

std::vector<uint16_t> g_script;
// Hands out the scripted keys in order; false on an empty script stands for the end of input.
bool scripted_key(uint32_t* key) {
    if (g_script.empty()) return false;
    *key = g_script.front();
    g_script.erase(g_script.begin());
    return true;
}

TEST_F(ScreenTest, MessageRowInOverlaidModeGivesTheFunctionKeyTextBack) {
    add_buffer("a.c", {"x"});
    RedrawHooks h;
    h.key_waiting = [] { return false; };
    h.read_key_for_message = scripted_key;
    set_redraw_hooks(h);
    ASSERT_EQ(set_fkeytext("F1 help", "O", "R"), 0);
    // Without a row of their own the function keys share the last row, 24, with messages, so the
    // command row moves down from 22 to 23.
    EXPECT_EQ(screen().command_row, 23);  // R-2 without the function-key row
    redraw_cycle(true);
    EXPECT_EQ(row(24).substr(0, 8), "F1 help ");
    show_message("Hello", false);
    EXPECT_EQ(row(24).substr(0, 6), "Hello ");
    g_script = {'k'};
    uint32_t key = 0;
    // Reading the key takes the message away first, so the caller gets 'k' and row 24 shows the
    // function-key text again.
    EXPECT_TRUE(redraw_cycle(false, true, &key));
    EXPECT_EQ(key, 'k');
    EXPECT_EQ(row(24).substr(0, 8), "F1 help ");
    EXPECT_EQ(set_fkeytext("x", "Q", ""), MSG_INVALID_OPTION);
    ASSERT_EQ(set_fkeytext("", "S", ""), 0);
    EXPECT_EQ(screen().command_row, 22);
}

TEST_F(ScreenTest, ErrorMessageGoesAtTheNextKeyEvenWhenSticky) {
    add_buffer("a.c", {"x"});
    RedrawHooks h;
    h.read_key_for_message = scripted_key;
    set_redraw_hooks(h);
    show_error_message(MSG_INVALID_ARGUMENT);
    EXPECT_EQ(row(23).substr(0, 16), "Invalid argument");
    g_script = {'a'};
    uint32_t key;
    EXPECT_TRUE(redraw_cycle(false, true, &key));
    // No character other than a blank is left on the row.
    EXPECT_EQ(row(23).find_first_not_of(' '), std::string::npos);
}

TEST_F(ScreenTest, PromptsWithoutAKeyboardDoNotLoop) {
    set_prompt_key_reader(scripted_key);
    g_script = {'i'};
    // 'i' gives 0 for ignore; the 'x' below gives 1 for another try.
    EXPECT_EQ(prompt_retry(), 0);
    g_script = {'x'};
    EXPECT_EQ(prompt_retry(), 1);
    g_script = {};
    EXPECT_EQ(prompt_retry(), 0);  // end of input: ignore rather than retry forever
    std::string drive;
    g_script = {'d'};
    EXPECT_EQ(prompt_drive(MSG_DRIVE_NOT_READY, &drive), 0);
    EXPECT_EQ(drive, "d:");
    // SetUp does not reset the prompt's key reader, so later tests would still read from g_script.
    set_prompt_key_reader(nullptr);
}

TEST_F(ScreenTest, EchoWords) {
    EXPECT_EQ(set_echo("on"), 0);
    EXPECT_TRUE(status().echo);
    // The words are matched without regard to case.
    EXPECT_EQ(set_echo("OFF"), 0);
    EXPECT_EQ(set_echo("maybe"), MSG_INVALID_ARGUMENT);
}

TEST(TinyScreen, IsDrawnAsTheSmallestUsableSize) {
    auto d = make_headless_display(2, 10);
    screen() = ScreenState{};
    ASSERT_EQ(screen_init(d.get(), {}), 0);
    // The 2 x 10 display is smaller than the screen layer can lay out, so it works with 4 x 16.
    // Three rows below the windows leave the command row at 1.
    EXPECT_EQ(screen().rows, 4);
    EXPECT_EQ(screen().columns, 16);
    EXPECT_GE(screen().command_row, 1);
    init_pools({});
    EXPECT_EQ(create_window(), 0);
    // Nothing is compared here: the cycle only has to get through although the screen is larger
    // than its display.
    redraw_cycle(true);
}

} // namespace
} // namespace torve::screen

namespace torve::screen {
namespace {

TEST_F(ScreenTest, MarkupPiecesAndTheSelectionBar) {
    add_buffer("menu", {"pick ^one^ or ^two^ 2^^3 ^{hidden}end"});
    set("window-overlap", "2");
    redraw_cycle(true);
    // The carets around a piece are not shown, a doubled caret shows as one, and the text in ^{ }
    // is left out altogether.
    EXPECT_EQ(row(1).substr(0, 22), "pick one or two 2^3 en");
    EXPECT_EQ(attr(5, 1), 111);   // a piece in cursor-color
    EXPECT_EQ(attr(0, 1), 30);    // the rest of the cursor line
    // Selection mode with the piece as the item: the bar is "two".
    set("window-overlap", std::to_string(2 | 8 | 16));
    set("col", "14");
    redraw_cycle(true);
    // "two" fills cells 12 to 14, and both its ends take the mark colour 113, while the blank at
    // 11 keeps the cursor line's 30.
    EXPECT_EQ(attr(12, 1), 113);
    EXPECT_EQ(attr(14, 1), 113);
    EXPECT_EQ(attr(11, 1), 30);
    EXPECT_EQ(screen().cursor_x, 0);  // the cursor is parked at the first cell
}

TEST_F(ScreenTest, SelectionBarIsScrolledIntoView) {
    add_buffer("list", {"aaaaaaaaaa bbbbbbbbbbbb"});
    set("window-x", "1");
    set("window-width", "10");
    set("window-overlap", "8");
    property_set(property_number("col"), "13");
    // Undoes any scrolling that setting the column may have done, so that the redraw itself has to
    // bring the bar into view.
    world().positions[view_id()].left_edge = 0;
    redraw_cycle(true);
    // The bar "bbbbbbbbbbbb" (columns 11-22) ends past the window: the text
    // is shown from its start instead (not more than the bar's start).
    EXPECT_EQ(row(1).substr(1, 10), "bbbbbbbbbb");
    EXPECT_EQ(attr(1, 1), 113);
}

} // namespace
} // namespace torve::screen
