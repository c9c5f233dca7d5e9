// screen_probe: a small editor-shaped driver of the screen and input layers,
// for end-to-end tests in a real terminal and for the benchmark.
//
//   screen_probe [-sh rows] [-sw columns] [-q] [-stats file] [-repaint n] file...
//
// Each file is shown in its own buffer. Keys: the cursor keys, Home, End,
// PgUp and PgDn move; characters are typed into the line; F2 shows a
// message, F3 a sticky message, F4 splits the screen into a second window,
// F5 goes to the next window, F6 gives the screen back for a `say` and a
// `pause`, F10 (or C-Q) ends. The bottom frame line of
// the current window shows the name and value of the last key (not with -q).
//
// For the benchmark: -stats appends, after every redraw, the bytes written
// to the terminal so far and the microseconds from the key to the end of
// its redraw; -repaint first times n full repaints of the whole screen.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "editor/edit/keyboard.h"
#include "editor/screen/display.h"
#include "editor/screen/redraw.h"
#include "editor/screen/screen.h"
#include "editor/screen/status.h"
#include "editor/screen/windows.h"
#include "lib/keys/keys.h"

using namespace torve;
using screen::BufferRec;


namespace {

std::map<const BufferRec*, std::vector<std::string>> g_lines;

bool line_text(const BufferRec& b, LineNo n, std::string* out) {
    auto it = g_lines.find(&b);
    if (it == g_lines.end() || n < 1 || n > static_cast<LineNo>(it->second.size())) return false;
    *out = it->second[static_cast<size_t>(n - 1)];
    return true;
}

void fit_windows() {
    // Every window is laid out again for the new screen: stacked halves
    // when there are two.
    auto& ww = screen::world();
    const screen::ScreenState& s = screen::screen();
    std::vector<screen::PoolId> ids;
    for (size_t i = 0; i < ww.windows.size(); ++i)
        if (ww.windows[i].in_use) ids.push_back(static_cast<screen::PoolId>(i));
    const int16_t avail = static_cast<int16_t>(s.command_row - 2);
    const int16_t each = static_cast<int16_t>(std::max<int>(1, (avail - static_cast<int>(ids.size()) + 1) / std::max<size_t>(ids.size(), 1)));
    int16_t y = 1;
    for (screen::PoolId id : ids) {
        screen::WindowRec& w = ww.windows[id];
        w.words[screen::kWordX] = 0;
        w.words[screen::kWordY] = y;
        w.words[screen::kWordWidth] = s.columns;
        w.words[screen::kWordHeight] = std::min<int16_t>(each, static_cast<int16_t>(s.command_row - y));
        screen::fit_window_views(id);
        y = static_cast<int16_t>(y + each + 1);
    }
    screen::mark_everything();
}

void show_last_key(KeyCode k) {
    char name[KEY_NAME_MAX + 1];
    key_name(k, name, sizeof name);
    char text[80];
    std::snprintf(text, sizeof text, "key %s %u", name, static_cast<unsigned>(k));
    screen::property_set(screen::property_number("subtitle"), text);
}

void move(int lines, int cols) {
    screen::PositionRec* v = screen::current_view();
    screen::WindowRec* w = screen::current_window();
    screen::BufferRec* b = screen::current_buffer();
    if (!v || !w || !b) return;
    const LineNo last = std::max<LineNo>(b->line_count, 1);
    const LineNo to = std::clamp<LineNo>(v->line + lines, 1, last);
    const int32_t moved = static_cast<int32_t>(to - v->line);  // at most lines
    v->line = to;
    int32_t row = v->row + moved;
    if (row < 0 || row >= w->height()) screen::mark_redraw(screen::kRedrawWindowText);
    v->row = static_cast<int16_t>(std::clamp<int32_t>(row, 0, w->height() - 1));
    screen::fit_view(*v, *w);
    v->column = std::clamp<int64_t>(v->column + cols, 0, screen::kColumnLimit);
    if (v->column < v->left_edge || v->column >= v->left_edge + w->width()) {
        v->left_edge = std::max<int64_t>(0, v->column - w->width() + 1);
        if (v->column < v->left_edge) v->left_edge = v->column;
        screen::mark_redraw(screen::kRedrawWindowText);
    }
    screen::mark_redraw(screen::kRedrawCursorLine | screen::kRedrawLineField | screen::kRedrawColumnField |
                        screen::kRedrawCursor);
}

void type_char(uint8_t ch) {
    screen::PositionRec* v = screen::current_view();
    screen::BufferRec* b = screen::current_buffer();
    if (!v || !b) return;
    auto& lines = g_lines[b];
    if (lines.empty()) {
        lines.emplace_back();
        b->line_count = 1;
    }
    std::string& line = lines[static_cast<size_t>(v->line - 1)];
    if (line.size() < static_cast<size_t>(v->column)) line.resize(static_cast<size_t>(v->column), ' ');
    if (line.size() < 255) line.insert(line.begin() + v->column, static_cast<char>(ch));
    const bool first_change = !b->text.modified;
    b->text.modified = 1;
    screen::mark_redraw(screen::kRedrawCursorLine);
    if (first_change) screen::mark_redraw(screen::kRedrawTitle);
    move(0, 1);
}

bool g_quit = false;
bool g_echo_keys = true;

void handle(KeyCode k) {
    if (g_echo_keys) show_last_key(k);
    const int ch = key_char(k);
    switch (key_code_of_value(k)) {
    case KEY_SPECIAL + SK_UP: move(-1, 0); return;
    case KEY_SPECIAL + SK_DOWN: move(1, 0); return;
    case KEY_SPECIAL + SK_LEFT: move(0, -1); return;
    case KEY_SPECIAL + SK_RIGHT: move(0, 1); return;
    case KEY_SPECIAL + SK_PGUP: move(-20, 0); return;
    case KEY_SPECIAL + SK_PGDN: move(20, 0); return;
    case KEY_SPECIAL + SK_HOME: move(0, -255); return;
    case KEY_SPECIAL + SK_END: move(0, 255); return;
    case KEY_F1 + 1: screen::show_message("Plain message", false); return;
    case KEY_F1 + 2: screen::show_message("Sticky message", true); return;
    case KEY_F1 + 3: {
        const screen::PoolId b = screen::current_buffer_id();
        if (screen::create_window() == 0) {
            screen::attach_buffer(b, true, true);
            fit_windows();
        }
        return;
    }
    case KEY_F1 + 4: screen::next_window("", true); return;
    case KEY_F1 + 5: screen::say("Said in console mode", true); screen::pause_for_key(); return;
    case KEY_F1 + 9: g_quit = true; return;
    case 17: g_quit = true; return;
    }
    if (ch >= 32 && k < KEY_CODE_COUNT) type_char(static_cast<uint8_t>(ch));
}

} // namespace

int main(int argc, char** argv) {
    screen::ScreenOptions opt;
    std::vector<std::string> files;
    const char* stats_path = nullptr;
    int repaints = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-stats") && i + 1 < argc) {
            stats_path = argv[++i];
            continue;
        }
        if (!std::strcmp(argv[i], "-q")) {
            g_echo_keys = false;
            continue;
        }
        if (!std::strcmp(argv[i], "-repaint") && i + 1 < argc) {
            repaints = std::atoi(argv[++i]);
            continue;
        }
        if ((!std::strcmp(argv[i], "-sh") || !std::strcmp(argv[i], "-sw")) && i + 1 < argc) {
            const int n = std::atoi(argv[i + 1]);
            (argv[i][2] == 'h' ? opt.rows : opt.columns) = static_cast<int16_t>(n);
            ++i;
        } else {
            files.emplace_back(argv[i]);
        }
    }
    const bool tty = isatty(0) && isatty(1);
    std::unique_ptr<screen::Display> display =
        tty ? screen::make_terminal_display(0, 1) : screen::make_headless_display();
    if (screen::screen_init(display.get(), opt) != 0) {
        std::fprintf(stderr, "screen_probe: no screen\n");
        return 1;
    }
    screen::screen().on_resize = fit_windows;
    screen::init_pools({});
    screen::text_hooks().line_text = line_text;
    edit::keyboard_init(0, tty);
    screen::RedrawHooks rh;
    rh.key_waiting = [] { return edit::key_waiting(); };
    rh.read_key_for_message = [](uint32_t* key) {
        KeyCode k;
        if (!edit::read_key(&k)) return false;
        *key = k;
        return true;
    };
    screen::set_redraw_hooks(rh);
    screen::set_prompt_key_reader(rh.read_key_for_message);
    if (files.empty()) files.emplace_back("untitled");
    for (const std::string& f : files) {
        screen::PoolId id;
        if (screen::create_buffer(f, &id) != 0) break;
        BufferRec& b = screen::world().buffers[id];
        std::ifstream in(f);
        std::string line;
        auto& lines = g_lines[&b];
        while (std::getline(in, line)) lines.push_back(line.substr(0, 255));
        b.line_count = static_cast<LineNo>(lines.size());
        screen::attach_buffer(id, false, true);
    }
    // Room for the bottom frame line, where the last key is shown.
    screen::property_set(screen::property_number("window-height"),
                         std::to_string(screen::screen().command_row - 2));
    screen::set_fkeytext("1Help 2Msg 3Sticky 4Split 5Next 10Quit", "", "R");
    using Clock = std::chrono::steady_clock;
    FILE* stats = stats_path ? std::fopen(stats_path, "a") : nullptr;
    if (repaints > 0) {
        screen::redraw_cycle(true);
        const uint64_t b0 = display->bytes_written();
        const auto t0 = Clock::now();
        for (int i = 0; i < repaints; ++i) {
            display->invalidate();
            screen::mark_everything();
            screen::redraw_cycle(true);
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (stats)
            std::fprintf(stats, "repaint %d bytes %llu us %.1f\n", repaints,
                         static_cast<unsigned long long>((display->bytes_written() - b0) / repaints), us / repaints);
    }
    auto key_time = Clock::now();
    while (!g_quit) {
        KeyCode k;
        uint32_t after_message;
        const bool got = screen::redraw_cycle(false, true, &after_message);
        if (stats && !edit::key_waiting()) {
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - key_time).count();
            std::fprintf(stats, "bytes %llu us %.1f\n", static_cast<unsigned long long>(display->bytes_written()), us);
            std::fflush(stats);
        }
        if (got) k = after_message;
        else if (!edit::read_key(&k)) break;
        key_time = Clock::now();
        handle(k);
    }
    if (stats) std::fclose(stats);
    // The final state is drawn, so that a dump of the shadow screen shows
    // it even when type-ahead never let a redraw happen.
    screen::redraw_cycle(true);
    screen::screen_shutdown();
    return 0;
}
