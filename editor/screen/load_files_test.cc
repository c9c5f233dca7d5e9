// `load-files` on real files through the line storage, and windows drawing
// the stored lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "editor/screen/engine_text.h"
#include "editor/screen/redraw.h"
#include "editor/screen/screen.h"
#include "editor/screen/windows.h"
#include "lib/messages/messages.h"
#include "engine/buffer.h"
#include "tests/run_program.h"

namespace torve::screen {
namespace {

class LoadFiles : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        ASSERT_EQ(engine_init(-1, 0, nullptr, 0), 0);
        display_ = make_headless_display();
        screen() = ScreenState{};
        ASSERT_EQ(screen_init(display_.get(), {}), 0);
        init_pools({});
        text_hooks() = TextHooks{};
        use_engine_text();
        write("a.txt", "one\ntwo\nthree\n");
        write("b.txt", "bee\n");
        write("c.log", "sea\n");
    }
    void TearDown() override {
        init_pools({});
        engine_shutdown();
        if (chdir(old_) != 0) {}
        std::free(old_);
    }
    void write(const char* name, const char* text) { std::ofstream(name) << text; }
    std::string prop(const char* name) {
        std::string v;
        property_get(property_number(name), &v);
        return v;
    }
    int buffers_in_use() {
        int n = 0;
        for (const BufferRec& b : world().buffers) n += b.in_use;
        return n;
    }
    std::string row(int16_t y) {
        std::string s;
        for (int16_t x = 0; x < screen().columns; ++x)
            s.push_back(static_cast<char>(cell_char(display_->cells()[cell_pos(x, y)])));
        return s;
    }

    torve_tests::TempDir tmp_;
    std::string dir_ = tmp_.path();
    char* old_ = nullptr;
    std::unique_ptr<Display> display_;
};

TEST_F(LoadFiles, LoadsFilesAndDrawsTheirLines) {
    ASSERT_EQ(load_files("a.txt b.txt"), 0);
    EXPECT_EQ(prop("buf-name"), "b.txt");
    EXPECT_EQ(buffers_in_use(), 2);
    ASSERT_EQ(next_buffer("", false), 0);
    EXPECT_EQ(prop("buf-name"), "a.txt");
    EXPECT_EQ(prop("noflines"), "3");
    redraw_cycle(true);
    EXPECT_EQ(row(1).substr(0, 4), "one ");
    EXPECT_EQ(row(3).substr(0, 6), "three ");
    // A loaded file is shown again, not loaded twice; "D" loads it anew.
    ASSERT_EQ(load_files("b.txt"), 0);
    EXPECT_EQ(buffers_in_use(), 2);
    ASSERT_EQ(load_files("+D b.txt"), 0);
    EXPECT_EQ(buffers_in_use(), 3);
}

TEST_F(LoadFiles, WildcardsNewFilesAndReadOnlyFiles) {
    ASSERT_EQ(load_files("*.txt"), 0);
    EXPECT_EQ(buffers_in_use(), 2);
    EXPECT_EQ(load_files("missing.txt"), MSG_NEW_FILE);
    EXPECT_EQ(prop("buf-name"), "missing.txt");
    EXPECT_EQ(buffers_in_use(), 3);
    if (geteuid() != 0) {  // root may write anything
        chmod("c.log", 0444);
        ASSERT_EQ(load_files("c.log"), 0);
        EXPECT_EQ(prop("mode-name"), "Read only");
    }
}

TEST_F(LoadFiles, Options) {
    ASSERT_EQ(load_files("a.txt"), 0);
    const struct { const char* line; int16_t rc; } cases[] = {
        {"+Z a.txt", MSG_INVALID_OPTION},
        {"+ a.txt", MSG_INVALID_OPTION},
        {"+B", MSG_INVALID_OPTION},
        {"+B nothere.txt", MSG_FILE_NOT_FOUND},
        {"+BI 99", MSG_INVALID_ARGUMENT},
        {"+BI 29", MSG_INVALID_ARGUMENT},  // a free record
        {"+Q +U:5 b.txt", 0},
        {"+FX b.txt", MSG_INVALID_OPTION},
    };
    for (const auto& c : cases) EXPECT_EQ(load_files(c.line), c.rc) << c.line;
    EXPECT_EQ(prop("undo-steps"), "5");
    ASSERT_EQ(load_files("+B a.txt"), 0);
    EXPECT_EQ(prop("buf-name"), "a.txt");
    // The name after "B" is the rest of the line after that word, even when
    // an earlier word holds the same letters.
    EXPECT_EQ(load_files("x+B +B a.txt"), MSG_NEW_FILE);
    EXPECT_EQ(prop("buf-name"), "a.txt");
    // "W" gives the file its own window, "C" its own view.
    const PoolId before = world().current_window;
    ASSERT_EQ(load_files("+W c.log"), 0);
    EXPECT_NE(world().current_window, before);
    const PoolId view = view_id();
    ASSERT_EQ(load_files("+C a.txt"), 0);
    EXPECT_NE(view_id(), view);
    // "T": a new buffer without a file.
    const int n = buffers_in_use();
    ASSERT_EQ(load_files("+T"), 0);
    EXPECT_EQ(buffers_in_use(), n + 1);
    EXPECT_EQ(prop("buf-name"), "");
    // Its lines end with LF, as a new file's do; "T" with an end named keeps that end.
    const BufRec& text = current_buffer()->text;
    EXPECT_EQ(text.newline1, 10);
    EXPECT_EQ(text.newline2, 10);
    EXPECT_EQ(text.total_size, 1);  // its one empty line is a lone LF
    ASSERT_EQ(load_files("+TD"), 0);
    const BufRec& dos = current_buffer()->text;
    EXPECT_EQ(dos.newline1, 13);
    EXPECT_EQ(dos.newline2, 10);
    EXPECT_EQ(dos.total_size, 2);
}

TEST_F(LoadFiles, TooManyFilesLeavesNoHalfMadeRecord) {
    init_pools({5, 80, 20});
    for (int i = 0; i < 4; ++i) write(("f" + std::to_string(i)).c_str(), "x\n");
    EXPECT_EQ(load_files("f0 f1 f2 f3"), 0);
    write("f4", "x\n");
    EXPECT_EQ(load_files("f4"), MSG_TOO_MANY_FILES);
    EXPECT_EQ(buffers_in_use(), 4);
    // The reserved record can be had for one call.
    EXPECT_EQ(load_files("+FR f4"), 0);
    EXPECT_EQ(buffers_in_use(), 5);
}

} // namespace
} // namespace torve::screen
