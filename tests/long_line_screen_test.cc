// A line far longer than the screen, in a real terminal through the shipped
// keys: the rows show exactly the columns the window is on, at its start,
// at its end, after typing there and stepping back along it, with tabs,
// UTF-8 and wide characters; the saved file has exactly the typed change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

bool have_tmux() { return !shell_output("command -v tmux").empty(); }

int cursor_x(Terminal& t) { return std::atoi(shell_output(t.tmux() + " display -p -t 0 '#{cursor_x}'").c_str()); }

// The status line's column (1-based), 0 when not shown.
long status_col(const std::string& screen) {
    const size_t at = screen.rfind("Col ");
    return at == std::string::npos ? 0 : std::atol(screen.c_str() + at + 4);
}

// What each column of the line shows: "" for the second half of a wide
// character. Tab stops every 8 columns.
std::vector<std::string> columns_of(const std::string& line) {
    std::vector<std::string> cols;
    for (size_t i = 0; i < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '\t') {
            do cols.push_back(" ");
            while (cols.size() % 8);
            ++i;
        } else if (c == 0xC3) {
            cols.push_back(line.substr(i, 2));
            i += 2;
        } else if (c == 0xE6) {
            cols.push_back(line.substr(i, 3));
            cols.push_back("");
            i += 3;
        } else {
            cols.push_back(line.substr(i, 1));
            ++i;
        }
    }
    return cols;
}

// The 80 columns from `left` as the terminal shows them (trailing blanks
// dropped): a wide character cut by an edge shows '<' or '>'.
std::string row_from(const std::vector<std::string>& cols, long left) {
    std::string out;
    for (long c = 0; c < 80; ++c) {
        const long k = left + c;
        if (k >= static_cast<long>(cols.size())) {
            out += ' ';
        } else if (cols[static_cast<size_t>(k)].empty()) {
            if (c == 0) out += '<';
        } else if (c == 79 && k + 1 < static_cast<long>(cols.size()) && cols[static_cast<size_t>(k + 1)].empty()) {
            out += '>';
        } else {
            out += cols[static_cast<size_t>(k)];
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

} // namespace

TEST(LongLineScreen, RowsShowTheColumnsOfTheWindowAnywhereOnAHugeLine) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    const std::string unit = "ab\tc\xC3\xA9 \xE6\xBC\xA2 xyz ";
    std::string longl;
    for (int k = 0; longl.size() < 300 * 1024; ++k) longl += unit + std::to_string(k) + (k % 3 ? "" : "\t");
    longl += "END-MARK";
    d.write("f.txt", "first\n" + longl + "\nlast\n");
    Terminal t("trvlong");
    start_torve(t, d, "f.txt", "LC_ALL=C.UTF-8 ");
    ASSERT_TRUE(t.wait_text("first")) << t.screen();
    std::vector<std::string> cols = columns_of(longl);
    EXPECT_TRUE(t.wait_until([&](const std::string&) { return t.row(2) == row_from(cols, 0); })) << t.screen();
    EXPECT_EQ("last", t.row(3)) << t.screen();
    // The window as the status line and the cursor place it.
    auto shown_right = [&](long want_col) {
        return t.wait_until([&](const std::string& s) {
            const long col = status_col(s);
            return col == want_col && t.row(2) == row_from(cols, col - 1 - cursor_x(t));
        });
    };
    t.keys("Down End");
    EXPECT_TRUE(shown_right(static_cast<long>(cols.size()) + 1)) << t.screen();
    EXPECT_NE(std::string::npos, t.row(2).find("END-MARK")) << t.screen();
    t.keys("'Q'");
    cols.push_back("Q");
    EXPECT_TRUE(shown_right(static_cast<long>(cols.size()) + 1)) << t.screen();
    std::string lefts;
    for (int i = 0; i < 150; ++i) lefts += "Left ";
    t.keys(lefts);
    // Left steps over whole characters: the column is one a character starts at.
    ASSERT_TRUE(t.wait_until([&](const std::string& s) { return status_col(s) < static_cast<long>(cols.size()) - 120; }))
        << t.screen();
    const long col = status_col(t.screen());
    EXPECT_TRUE(shown_right(col)) << t.screen();
    t.keys("Home");
    EXPECT_TRUE(t.wait_until([&](const std::string& s) { return status_col(s) == 1 && t.row(2) == row_from(cols, 0); }))
        << t.screen();
    t.keys("F2");
    ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
    EXPECT_EQ("first\n" + longl + "Q\nlast\n", read_file(d.file("f.txt")));
}
