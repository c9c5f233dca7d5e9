// Buffers, views and windows: pools, rings, stacking order and properties.
#include "editor/screen/windows.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "editor/screen/redraw.h"
#include "editor/screen/status.h"
#include "engine/files.h"
#include "lib/messages/messages.h"

namespace torve::screen {

namespace {

// All buffers, positions and windows live in pools inside this one object and refer to each other
// by PoolId. The current window names its active view and that view names its buffer, so the
// current buffer is found by walking that chain. Records sit in circular lists: buffers by
// next/prev, the views of a window by wnext/wprev, the views of a buffer by bnext/bprev, windows
// by next/prev and, for stacking, by below/above. Any edit of a ring has to fix both directions,
// because other methods walk it either way.
WindowWorld g_world;
// Callbacks into the text side. Each one is tested before it is called in these methods, so an
// unset hook simply skips its step.
TextHooks g_hooks;

bool in_pool(PoolId id, size_t n) { return id >= 0 && static_cast<size_t>(id) < n; }

// The three lookups below give null for an id outside the pool and for a free slot. Callers rely
// on this to treat kNone, stale ids and missing records alike.
BufferRec* buf_at(PoolId id) {
    return in_pool(id, g_world.buffers.size()) && g_world.buffers[id].in_use ? &g_world.buffers[id] : nullptr;
}
PositionRec* pos_at(PoolId id) {
    return in_pool(id, g_world.positions.size()) && g_world.positions[id].in_use ? &g_world.positions[id] : nullptr;
}
WindowRec* win_at(PoolId id) {
    return in_pool(id, g_world.windows.size()) && g_world.windows[id].in_use ? &g_world.windows[id] : nullptr;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// plain char can hold for bytes above 127.
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Every letter of `options` must be one of `allowed`.
bool options_ok(std::string_view options, std::string_view allowed) {
    for (char c : options)
        if (allowed.find(upper(c)) == std::string_view::npos) return false;
    return true;
}
bool has_option(std::string_view options, char letter) {
    for (char c : options)
        if (upper(c) == letter) return true;
    return false;
}

// Decimal text to a number; the conversion errors of macro values.
int16_t to_number64(std::string_view text, int64_t lo, int64_t hi, int64_t* out) {
    // Accepts leading blanks, one sign, digits and trailing blanks. " -12 " gives -12, while "12
    // 3", "1x" and an empty text are invalid numbers. *out is written only on success.
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
    // Catches empty text, blanks alone and a sign with nothing after it.
    if (i >= text.size()) return MSG_INVALID_NUMBER_ARG;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ') {
            while (i < text.size() && text[i] == ' ') ++i;
            if (i != text.size()) return MSG_INVALID_NUMBER_ARG;
            break;
        }
        if (c < '0' || c > '9') return MSG_INVALID_NUMBER_ARG;
        v = v * 10 + (c - '0');
        // Checking after each digit keeps v at or below 10^17 before the next step, so v * 10 + 9
        // still fits in 64 bits. It also caps the magnitude at 10^17, even when a caller passes
        // the full int64 range as lo and hi.
        if (v > 100000000000000000LL) return MSG_NUMERIC_OVERFLOW;
    }
    if (neg) v = -v;
    // A well-formed number outside the caller's range is reported as overflow, not as an invalid
    // number; callers such as color_field tell the two apart.
    if (v < lo || v > hi) return MSG_NUMERIC_OVERFLOW;
    *out = v;
    return 0;
}
int16_t to_number(std::string_view text, int32_t lo, int32_t hi, int32_t* out) {
    int64_t v = 0;
    if (int16_t rc = to_number64(text, lo, hi, &v); rc != 0) return rc;
    *out = static_cast<int32_t>(v);
    return 0;
}
// Takes both the signed and the unsigned 16-bit range, so "65535" and "-1" are both accepted and
// store the same bit pattern once cast to 16 bits.
int16_t to_int16(std::string_view text, int32_t* out) { return to_number(text, -32768, 65535, out); }

// Columns count from 1, so the stops fall at 1, 9, 17, 25 and so on.
void default_tabs(uint8_t* tabs) {
    for (int i = 0; i < kTabStops; ++i) tabs[i] = static_cast<uint8_t>(1 + 8 * i);
}

LineNo line_count_of(BufferRec& b) { return buffer_lines(b); }

} // namespace

TextHooks& text_hooks() { return g_hooks; }

// The hook, when set, replaces the stored count. It may have to read the rest of a lazily opened
// file, so a call can be slow and callers avoid it where they can.
LineNo buffer_lines(BufferRec& b) { return g_hooks.line_count ? g_hooks.line_count(b) : b.line_count; }
WindowWorld& world() { return g_world; }

// Raises the requested sizes to at least 5 buffers, 8 windows and 20 positions, then starts from
// an empty world. Every PoolId handed out earlier is meaningless afterwards.
void init_pools(const PoolSizes& sizes) {
    WindowWorld& w = g_world;
    const int16_t nb = std::max<int16_t>(sizes.buffers, 5);
    const int16_t nw = std::max<int16_t>(sizes.windows, 8);
    const int16_t np = std::max<int16_t>(sizes.positions, 20);
    // Records still holding text give it back before the pools go.
    for (BufferRec& b : w.buffers)
        if (b.in_use && g_hooks.release_text) g_hooks.release_text(b);
    // Assigning a fresh world also resets the current window, the ring heads and the reserves to
    // their defaults, which clearing the vectors alone would leave pointing at old slots.
    w = WindowWorld{};
    // The vectors get their full size here and alloc_in does not grow them, so references to
    // records stay valid while other records are allocated.
    w.buffers.assign(static_cast<size_t>(nb), BufferRec{});
    w.positions.assign(static_cast<size_t>(np), PositionRec{});
    w.windows.assign(static_cast<size_t>(nw), WindowRec{});
}

WindowRec* current_window() { return win_at(g_world.current_window); }
// A window whose view is kNone, as create_window leaves it, has no current view and therefore no
// current buffer.
PositionRec* current_view() {
    WindowRec* w = current_window();
    return w ? pos_at(w->view) : nullptr;
}
BufferRec* current_buffer() {
    PositionRec* v = current_view();
    return v ? buf_at(v->buffer) : nullptr;
}
PoolId current_buffer_id() {
    PositionRec* v = current_view();
    return v && buf_at(v->buffer) ? v->buffer : kNone;
}

namespace {
// Takes the lowest free slot below size minus reserve. With 5 slots and a reserve of 1, slots 0 to
// 3 are handed out and slot 4 stays back until release_reserves sets the reserve to 0.
template <class T>
int16_t alloc_in(std::vector<T>& pool, int16_t reserve, PoolId* out) {
    const int32_t limit = static_cast<int32_t>(pool.size()) - reserve;
    for (int32_t i = 0; i < limit; ++i)
        if (!pool[static_cast<size_t>(i)].in_use) {
            // Resetting the record first means no links or flags of its previous user survive.
            pool[static_cast<size_t>(i)] = T{};
            pool[static_cast<size_t>(i)].in_use = true;
            *out = static_cast<PoolId>(i);
            return 0;
        }
    return -1;
}
} // namespace

int16_t alloc_buffer(PoolId* out) {
    return alloc_in(g_world.buffers, g_world.buffer_reserve, out) == 0 ? 0 : MSG_TOO_MANY_FILES;
}
int16_t alloc_position(PoolId* out) {
    return alloc_in(g_world.positions, g_world.position_reserve, out) == 0 ? 0 : MSG_TOO_MANY_MARKS;
}
// Clears the record without unlinking it. A view must have left its buffer's ring and its window's
// ring before this, or its neighbours keep pointing at a free slot.
void free_position(PoolId id) {
    if (PositionRec* p = pos_at(id)) *p = PositionRec{};
}
// Opens the held-back slots for a caller that must succeed even when the pools are otherwise full.
// The chosen reserves stay at zero until restore_reserves puts them back.
void release_reserves(bool buffers, bool positions, bool windows) {
    if (buffers) g_world.buffer_reserve = 0;
    if (positions) g_world.position_reserve = 0;
    if (windows) g_world.window_reserve = 0;
}
void restore_reserves() {
    g_world.buffer_reserve = 1;
    g_world.position_reserve = 2;
    g_world.window_reserve = 1;
}

// Allocates the buffer and the position that remembers where its text was last viewed, then links
// the buffer into the ring. A failure at any step gives back what was already taken, and the ring
// is touched only after the last step that can fail.
int16_t create_buffer(std::string_view name, PoolId* out) {
    PoolId id;
    if (int16_t rc = alloc_buffer(&id); rc != 0) return rc;
    PoolId saved;
    if (int16_t rc = alloc_position(&saved); rc != 0) {
        g_world.buffers[id] = BufferRec{};
        return rc;
    }
    BufferRec& b = g_world.buffers[id];
    b.set_name(name);
    default_tabs(b.text.tabs);
    b.text.in_use = 0;
    if (g_hooks.init_text) {
        if (int16_t rc = g_hooks.init_text(b); rc != 0) {
            // The position goes back together with the buffer; freeing only the buffer would lose
            // a slot of the position pool with every failed call.
            g_world.positions[saved] = PositionRec{};
            g_world.buffers[id] = BufferRec{};
            return rc;
        }
    }
    b.saved_position = saved;
    PositionRec& sp = g_world.positions[saved];
    sp.buffer = id;
    sp.line = 1;
    // The ring of buffers: a new one enters after the current buffer.
    PoolId after = current_buffer_id();
    // Without a current buffer the new one enters after the first, and if there is no first buffer
    // it becomes a ring of one.
    if (after == kNone) after = g_world.first_buffer;
    if (BufferRec* a = buf_at(after)) {
        b.next = a->next;
        b.prev = after;
        // The old successor must be relinked before a->next changes, since a->next is how it is
        // found. In a ring of one, a->next is a itself, and the same lines still produce a correct
        // ring of two.
        g_world.buffers[a->next].prev = id;
        a->next = id;
    } else {
        b.next = b.prev = id;
        g_world.first_buffer = id;
    }
    *out = id;
    return 0;
}

// Sets up the one retrieve buffer and its view, or does nothing if the buffer exists. It uses one
// buffer slot and two positions: the saved position made by create_buffer and the view allocated
// here.
int16_t create_retrieve_buffer() {
    if (buf_at(g_world.retrieve_buffer)) return 0;
    PoolId id;
    if (int16_t rc = create_buffer(".command", &id); rc != 0) return rc;
    PoolId view;
    if (int16_t rc = alloc_position(&view); rc != 0) {
        delete_buffer_record(id);
        return rc;
    }
    BufferRec& b = g_world.buffers[id];
    b.set_name(".command");
    b.is_retrieve = true;
    // Bit 1 of buf_flags hides the buffer: next_buffer and buf_match pass over it unless given H,
    // and delete_buffer does not pick it as a replacement.
    b.buf_flags = static_cast<uint8_t>(b.buf_flags | 1);
    PositionRec& v = g_world.positions[view];
    v.buffer = id;
    v.line = 0;
    v.row = -1;
    v.bnext = v.bprev = view;
    b.view_head = view;
    g_world.retrieve_buffer = id;
    g_world.retrieve_view = view;
    return 0;
}

BufferRec* retrieve_buffer() { return buf_at(g_world.retrieve_buffer); }
PositionRec* retrieve_view() { return pos_at(g_world.retrieve_view); }

// Gives back the text and the saved position, leaves the buffer ring and frees the slot. Views
// still showing the buffer are not handled, so delete_buffer moves them elsewhere first.
void delete_buffer_record(PoolId id) {
    BufferRec* b = buf_at(id);
    if (!b) return;
    if (g_hooks.release_text) g_hooks.release_text(*b);
    free_position(b->saved_position);
    if (b->next == id) {
        g_world.first_buffer = kNone;
    } else {
        g_world.buffers[b->prev].next = b->next;
        g_world.buffers[b->next].prev = b->prev;
        // If the first buffer goes, its successor becomes the entry point, so first_buffer does
        // not name a freed slot.
        if (g_world.first_buffer == id) g_world.first_buffer = b->next;
    }
    *b = BufferRec{};
}

// The window's words hold two colour sets; the selector is the offset of the one in force, and
// only the low byte of the word is the colour.
Attr window_colour(const WindowRec& w, int field) {
    return static_cast<Attr>(w.words[screen().selector + field] & 0xFF);
}

// ---- Windows ----

namespace {

// The stacking ring is closed: going below from the bottom window leads back to the top one. A
// below of kNone means the window is not stacked, which makes a second removal harmless.
void stack_remove(PoolId id) {
    WindowRec& w = g_world.windows[id];
    if (w.below == kNone) return;
    if (w.below == id) {
        g_world.top_window = kNone;
    } else {
        g_world.windows[w.below].above = w.above;
        g_world.windows[w.above].below = w.below;
        if (g_world.top_window == id) g_world.top_window = w.below;
    }
    w.below = w.above = kNone;
}

// In the closed ring the old top's above link is the bottom window, so a new top goes in between
// those two. With top 3 and bottom 1, pushing 5 gives 5.below = 3, 5.above = 1, 3.above = 5 and
// 1.below = 5.
void stack_push_top(PoolId id) {
    WindowRec& w = g_world.windows[id];
    const PoolId top = g_world.top_window;
    if (top == kNone) {
        w.below = w.above = id;
    } else {
        WindowRec& t = g_world.windows[top];
        const PoolId bottom = t.above;
        w.below = top;
        w.above = bottom;
        t.above = id;
        g_world.windows[bottom].below = id;
    }
    g_world.top_window = id;
}

// Finds the smallest positive number no window uses. The sign is ignored because a negative tile
// id belongs to the same group as its positive value: with ids 1, -2 and 4 in use the result is 3.
int16_t free_tile_id() {
    for (int16_t g = 1;; ++g) {
        bool used = false;
        for (const WindowRec& w : g_world.windows)
            if (w.in_use && std::abs(w.words[kWordTile]) == g) used = true;
        if (!used) return g;
    }
}

} // namespace

// A new window starts as a copy of the current one's words and enters the ring after it. The first
// window instead takes the default colours and fills the area from row 1 to just above the command
// row. It has no view yet; attach_buffer supplies one.
int16_t create_window() {
    PoolId id;
    if (alloc_in(g_world.windows, g_world.window_reserve, &id) != 0) return MSG_NOT_ENOUGH_MEMORY;
    WindowRec& w = g_world.windows[id];
    const ScreenState& s = screen();
    if (WindowRec* cur = current_window()) {
        std::copy(std::begin(cur->words), std::end(cur->words), w.words);
        w.next = cur->next;
        w.prev = g_world.current_window;
        g_world.windows[cur->next].prev = id;
        cur->next = id;
    } else {
        for (int f = 0; f < kColourFieldCount; ++f) {
            w.words[f] = static_cast<int16_t>(s.default_colours[kSetC][f]);
            w.words[kWordMSet + f] = static_cast<int16_t>(s.default_colours[kSetM][f]);
        }
        w.words[kWordX] = 0;
        w.words[kWordY] = 1;
        w.words[kWordWidth] = s.columns;
        w.words[kWordHeight] = static_cast<int16_t>(std::max(1, s.command_row - 1));
        w.words[kWordOverlap] = 0;
        w.words[kWordStyle] = g_world.first_window_style;
        w.next = w.prev = id;
    }
    w.view = kNone;
    // The id and the tile group must be set after the copy above, or the new window would carry
    // its neighbour's identity and move with its group.
    w.words[kWordId] = id;
    w.words[kWordTile] = free_tile_id();
    stack_push_top(id);
    g_world.current_window = id;
    mark_everything();
    return 0;
}

// Removes the current window and makes its ring predecessor current. Returns true when no window
// is left, which quit_view uses to end the editor. The window's views are not freed here, so they
// must be gone already.
bool delete_window() {
    const PoolId id = g_world.current_window;
    WindowRec* w = win_at(id);
    if (!w) return true;
    stack_remove(id);
    // The links are read before the record is cleared below, because clearing wipes next and prev.
    const bool last = w->next == id;
    const PoolId prev = w->prev;
    if (!last) {
        g_world.windows[w->prev].next = w->next;
        g_world.windows[w->next].prev = w->prev;
    }
    *w = WindowRec{};
    g_world.current_window = last ? kNone : prev;
    mark_everything();
    return last;
}

// Raises a window with all windows of its tile group, whatever the sign of their tile ids, and
// leaves the window itself on top. With the order 1, 2, 3, 4 from the bottom and 1 and 3 in one
// group, raising 1 gives 2, 4, 3, 1.
void bring_to_top(PoolId id) {
    WindowRec* w = win_at(id);
    if (!w) return;
    const int16_t group = static_cast<int16_t>(std::abs(w->words[kWordTile]));
    // Collect the group's other windows bottom first, so their order stays.
    std::vector<PoolId> members;
    const PoolId top = g_world.top_window;
    if (top != kNone) {
        PoolId p = g_world.windows[top].above;  // the bottom window
        // The count bounds the walk by the pool size in addition to the stop at the top window.
        for (size_t n = 0; n < g_world.windows.size(); ++n) {
            if (p != id && std::abs(g_world.windows[p].words[kWordTile]) == group) members.push_back(p);
            if (p == top) break;
            p = g_world.windows[p].above;
        }
    }
    for (PoolId m : members) {
        stack_remove(m);
        stack_push_top(m);
    }
    stack_remove(id);
    stack_push_top(id);
    mark_everything();
}

// Adapts every window to a new screen size. A window that filled the old area fills the new one,
// members of a tile group are scaled together, and a lone window keeps its size and is only
// shifted where it sticks out.
void relayout_windows(int16_t old_columns, int16_t old_command_row) {
    const ScreenState& s = screen();
    const int32_t cols = s.columns, crow = s.command_row;
    // The old sizes are divisors in scale. The new ones must leave room for a window 2 columns
    // wide, or the clamps below would get a lower bound above the upper one.
    if (old_columns <= 0 || old_command_row <= 1 || cols < 2 || crow < 2) return;
    auto group_size = [](const WindowRec& w) {
        int n = 0;
        for (const WindowRec& o : g_world.windows)
            if (o.in_use && std::abs(o.words[kWordTile]) == std::abs(w.words[kWordTile])) ++n;
        return n;
    };
    // Scales an edge of the old area onto the new one.
    auto scale = [](int32_t v, int32_t from, int32_t to) { return static_cast<int32_t>(int64_t(v) * to / from); };
    for (size_t i = 0; i < g_world.windows.size(); ++i) {
        WindowRec& w = g_world.windows[i];
        if (!w.in_use) continue;
        int32_t x = w.x(), y = w.y(), wd = w.width(), h = w.height();
        const bool fills = x == 0 && wd == old_columns && y <= 1 && y + h == old_command_row;
        if (fills) {
            wd = cols;
            h = crow - y;
        } else if (group_size(w) > 1) {
            // Edges are scaled, not widths, so neighbours still meet. Going from 80 to 101
            // columns, the shared edge 40 becomes 50 for both halves: the left one spans 0 to 50
            // and the right one 50 to 101. Scaling each width of 40 would give 50 twice and leave
            // a column uncovered.
            const int32_t x2 = scale(x + wd, old_columns, cols), y2 = scale(y + h, old_command_row, crow);
            x = scale(x, old_columns, cols);
            y = scale(y, old_command_row, crow);
            wd = x2 - x;
            h = y2 - y;
        } else {
            // On a screen of 80 columns, a window at 60 that is 30 wide moves to 50. One wider
            // than the screen goes to 0 and is narrowed by the clamp below.
            if (x + wd > cols) x = std::max<int32_t>(0, cols - wd);
            // A window that did not start on row 0 is not pushed onto it; it stops at row 1.
            if (y + h > crow) y = std::max<int32_t>(y > 0 ? 1 : 0, crow - h);
        }
        // The position is settled before the size because the size limits depend on it. Stopping x
        // at cols - 2 and y at crow - 1 leaves room for the minimum of 2 columns and 1 row.
        x = std::clamp<int32_t>(x, 0, cols - 2);
        wd = std::clamp<int32_t>(wd, 2, cols - x);
        y = std::clamp<int32_t>(y, 0, crow - 1);
        h = std::clamp<int32_t>(h, 1, crow - y);
        w.words[kWordX] = static_cast<int16_t>(x);
        w.words[kWordY] = static_cast<int16_t>(y);
        w.words[kWordWidth] = static_cast<int16_t>(wd);
        w.words[kWordHeight] = static_cast<int16_t>(h);
        fit_window_views(static_cast<PoolId>(i));
    }
    mark_everything();
}

// ---- Views ----

void fit_view(PositionRec& v, const WindowRec& w) {
    if (v.line <= 0) {
        v.row = -1;
    } else {
        const int32_t max_row = static_cast<int32_t>(std::min<LineNo>(w.height() - 1, v.line - 1));
        v.row = static_cast<int16_t>(std::clamp<int32_t>(v.row, 0, std::max<int32_t>(0, max_row)));
    }
    // The cursor is pulled back to the last visible column and the left edge stays;
    // keep_column_visible does the reverse.
    if (v.column >= v.left_edge + w.width()) v.column = v.left_edge + w.width() - 1;
}

// Visits all views of the window, not just the active one, since an inactive view would otherwise
// keep a row outside the window until it is activated.
void fit_window_views(PoolId window) {
    WindowRec* w = win_at(window);
    if (!w || w->view == kNone) return;
    PoolId p = w->view;
    for (size_t n = 0; n < g_world.positions.size(); ++n) {
        if (PositionRec* v = pos_at(p)) fit_view(*v, *w);
        else break;
        p = g_world.positions[p].wnext;
        // The ring ends where it began. A kNone link is a view outside any ring, which happens
        // when a saved position is shown as a view.
        if (p == w->view || p == kNone) break;
    }
}

namespace {

// Takes a view out of the ring of views on its buffer. The ring is found through v.buffer, so this
// must run before the view is given another buffer.
void buffer_ring_leave(PoolId view) {
    PositionRec& v = g_world.positions[view];
    BufferRec* b = buf_at(v.buffer);
    if (!b) return;
    if (v.bnext == view || v.bnext == kNone) {
        if (b->view_head == view) b->view_head = kNone;
    } else {
        g_world.positions[v.bprev].bnext = v.bnext;
        g_world.positions[v.bnext].bprev = v.bprev;
        if (b->view_head == view) b->view_head = v.bnext;
    }
    v.bnext = v.bprev = kNone;
}

// Sets the view's buffer, inserts it before the old head and makes it the new head. A view still
// in another buffer's ring must leave it first, because its links are overwritten here.
void buffer_ring_join(PoolId view, PoolId buffer) {
    PositionRec& v = g_world.positions[view];
    BufferRec& b = g_world.buffers[buffer];
    v.buffer = buffer;
    if (b.view_head == kNone) {
        v.bnext = v.bprev = view;
    } else {
        PositionRec& h = g_world.positions[b.view_head];
        v.bnext = b.view_head;
        v.bprev = h.bprev;
        g_world.positions[h.bprev].bnext = view;
        h.bprev = view;
    }
    b.view_head = view;
}

// Starts a view where the buffer was last left, or at the top of the text if the buffer has no
// saved position.
void take_saved_position(PositionRec& v, const BufferRec& b) {
    if (const PositionRec* sp = pos_at(b.saved_position)) {
        v.line = sp->line;
        v.column = sp->column;
        v.row = sp->row;
        v.left_edge = sp->left_edge;
    } else {
        v.line = 1;
        v.column = v.left_edge = 0;
        v.row = 0;
    }
}

void save_position_of(const PositionRec& v, BufferRec& b) {
    if (PositionRec* sp = pos_at(b.saved_position)) {
        sp->line = v.line;
        sp->column = v.column;
        sp->row = v.row;
        sp->left_edge = v.left_edge;
    }
}

} // namespace

// Shows a buffer in the current window, creating a window if there is none. With new_view, or in a
// window without a view, it adds a view after the active one; otherwise the active view is
// switched to the buffer, and save_position decides whether its old place is remembered.
int16_t attach_buffer(PoolId buffer, bool new_view, bool save_position) {
    BufferRec* b = buf_at(buffer);
    if (!b) return MSG_INVALID_ARGUMENT;
    if (!current_window()) {
        if (int16_t rc = create_window(); rc != 0) return MSG_TOO_MANY_WINDOWS;
    }
    WindowRec& w = *current_window();
    // Read before the view changes, so that the hook at the end can compare the old buffer with
    // the new one.
    const PoolId old_buffer = current_buffer_id();
    if (new_view || w.view == kNone) {
        PoolId id;
        if (int16_t rc = alloc_position(&id); rc != 0) return rc;
        PositionRec& v = g_world.positions[id];
        take_saved_position(v, *b);
        buffer_ring_join(id, buffer);
        v.window = g_world.current_window;
        // The new view goes in right after the active one in the window's ring; in a window
        // without a view it links to itself.
        if (PositionRec* cur = pos_at(w.view)) {
            v.wnext = cur->wnext;
            v.wprev = w.view;
            g_world.positions[cur->wnext].wprev = id;
            cur->wnext = id;
        } else {
            v.wnext = v.wprev = id;
        }
        w.view = id;
    } else {
        PositionRec& v = g_world.positions[w.view];
        // The order matters: the view leaves the old ring while v.buffer still names it, and its
        // place is saved before take_saved_position overwrites it. When the same buffer is
        // attached again with save_position set, the saved place comes straight back.
        if (BufferRec* ob = buf_at(v.buffer)) {
            buffer_ring_leave(w.view);
            if (save_position) save_position_of(v, *ob);
        }
        take_saved_position(v, *b);
        buffer_ring_join(w.view, buffer);
    }
    // The saved row and column may come from a larger window, so they are fitted to this one.
    fit_view(g_world.positions[w.view], w);
    if (old_buffer != buffer && g_hooks.mode_changed) g_hooks.mode_changed(old_buffer, buffer);
    mark_redraw(kRedrawWindowText | kRedrawTitle | kRedrawLineField | kRedrawColumnField | kRedrawModeField |
                kRedrawLabels | kRedrawCursor);
    return 0;
}

// Makes a view active along with its window. Every switch of view or window that has a view to
// show goes through here, so stacking, redraw and the mode hook are kept in step in one place.
void activate_view(PoolId view) {
    PositionRec* v = pos_at(view);
    if (!v) return;
    // Taken before current_window changes, or the comparison at the end would find the same buffer
    // on both sides.
    const PoolId old_buffer = current_buffer_id();
    BufferRec* b = buf_at(v->buffer);
    // A buffer's saved position has no window of its own, so when it is activated it is shown in
    // the current window.
    if (b && b->saved_position == view) v->window = g_world.current_window;
    if (!win_at(v->window)) return;
    g_world.current_window = v->window;
    g_world.windows[v->window].view = view;
    // The active window is never covered: it comes to the top with its
    // tile group.
    if (g_world.top_window != v->window) bring_to_top(v->window);
    mark_everything();
    if (old_buffer != v->buffer) {
        if (g_hooks.mode_changed) g_hooks.mode_changed(old_buffer, v->buffer);
        mark_redraw(kRedrawModeField | kRedrawFkeyRow);
    }
}

// Takes an id from outside: the range is tested at 32 bits before the cast to PoolId, so a large
// value can't wrap onto a valid id. A position in no window's ring, such as a buffer's saved
// position, is refused.
int16_t activate_view_checked(int32_t id) {
    if (id < 0 || id >= static_cast<int32_t>(g_world.positions.size())) return MSG_INVALID_ARGUMENT;
    PositionRec* v = pos_at(static_cast<PoolId>(id));
    if (!v || v->wnext == kNone || !win_at(v->window)) return MSG_INVALID_ARGUMENT;
    activate_view(static_cast<PoolId>(id));
    return 0;
}

PoolId view_id() {
    WindowRec* w = current_window();
    return w ? w->view : kNone;
}

// Moves to the next or previous window, along the window ring or, with O, along the stacking
// order. Windows marked kOverlapActiveOnly or kOverlapNoFrame are passed over unless H is given.
// If no other window qualifies, nothing changes.
int16_t next_window(std::string_view options, bool forward) {
    if (!options_ok(options, "HO")) return MSG_INVALID_ARGUMENT;
    WindowRec* cur = current_window();
    if (!cur) return 0;
    const bool all = has_option(options, 'H');
    const bool stacking = has_option(options, 'O');
    PoolId p = g_world.current_window;
    PoolId chosen = g_world.current_window;
    for (size_t n = 0; n < g_world.windows.size(); ++n) {
        const WindowRec& w = g_world.windows[p];
        p = stacking ? (forward ? w.below : w.above) : (forward ? w.next : w.prev);
        if (p == g_world.current_window || p == kNone) break;
        if (!all && (g_world.windows[p].overlap() & (kOverlapActiveOnly | kOverlapNoFrame))) continue;
        chosen = p;
        break;
    }
    if (chosen == g_world.current_window) return 0;
    // A walk down (up) the stacking order turns the ring, so that the walk
    // goes on through every window.
    if (stacking) g_world.top_window = chosen;
    g_world.current_window = chosen;
    if (pos_at(g_world.windows[chosen].view)) activate_view(g_world.windows[chosen].view);
    else bring_to_top(chosen);
    return 0;
}

void next_view(bool forward) {
    PositionRec* v = current_view();
    if (!v) return;
    activate_view(forward ? v->wnext : v->wprev);
}

// Shows the next or previous buffer of the ring in the current view. Hidden buffers are skipped
// unless H is given, and with N the place in the buffer being left is not remembered. Coming round
// to the starting buffer means there is nothing to switch to.
int16_t next_buffer(std::string_view options, bool forward) {
    if (!options_ok(options, "HN")) return MSG_INVALID_ARGUMENT;
    const PoolId start = current_buffer_id();
    if (start == kNone) return 0;
    const bool all = has_option(options, 'H');
    PoolId p = start;
    for (size_t n = 0; n < g_world.buffers.size(); ++n) {
        p = forward ? g_world.buffers[p].next : g_world.buffers[p].prev;
        if (p == start) return 0;
        const BufferRec& b = g_world.buffers[p];
        if (!all && (b.buf_flags & 1)) continue;
        return attach_buffer(p, false, !has_option(options, 'N'));
    }
    return 0;
}

// Closes the active view. The window goes with its last view, and the editor ends with its last
// window. The retrieve view is refused, since the command buffer depends on it.
void quit_view() {
    const PoolId id = view_id();
    PositionRec* v = pos_at(id);
    if (!v) return;
    if (id == g_world.retrieve_view) return;
    // This and the ring links are copied now because free_position wipes the record.
    const PoolId old_buffer = v->buffer;
    WindowRec& w = g_world.windows[v->window];
    const bool only = v->wnext == id;
    const PoolId prev = v->wprev;
    buffer_ring_leave(id);
    // The view leaves the window's ring through its own links, so this has to come before it is
    // freed.
    if (!only) {
        g_world.positions[v->wprev].wnext = v->wnext;
        g_world.positions[v->wnext].wprev = v->wprev;
    }
    free_position(id);
    if (only) {
        // The view id must not stay in the window, as its slot can be handed out again.
        w.view = kNone;
        if (delete_window()) {
            if (g_hooks.end_editor) g_hooks.end_editor(0);
            return;
        }
        if (WindowRec* nw = current_window(); nw && pos_at(nw->view)) activate_view(nw->view);
    } else {
        w.view = prev;
    }
    // After the window is deleted its predecessor is already current, so activate_view sees no
    // change of buffer. The hook is therefore called from here, with the buffer remembered at the
    // start.
    const PoolId nb = current_buffer_id();
    if (nb != old_buffer && g_hooks.mode_changed) g_hooks.mode_changed(old_buffer, nb);
    mark_everything();
}

// Replaces the current buffer in all its views with another one and then deletes it. The
// replacement is the nearest earlier buffer in the ring that is neither hidden nor the retrieve
// buffer; if there is none, the editor ends and the buffer is left as it is.
void delete_buffer() {
    const PoolId id = current_buffer_id();
    BufferRec* b = buf_at(id);
    if (!b || b->is_retrieve) return;
    PoolId other = kNone;
    for (PoolId p = b->prev; p != id && p != kNone; p = g_world.buffers[p].prev)
        if (!(g_world.buffers[p].buf_flags & 1) && !g_world.buffers[p].is_retrieve) {
            other = p;
            break;
        }
    if (other == kNone) {
        if (g_hooks.end_editor) g_hooks.end_editor(0);
        return;
    }
    // Every view of the buffer is switched to the other buffer.
    const PoolId saved_window = g_world.current_window;
    // Each pass takes the head view out of the buffer's ring, by freeing it or by attaching it to
    // the other buffer, so the loop ends when the ring is empty.
    while (b->view_head != kNone) {
        const PoolId vid = b->view_head;
        PositionRec& v = g_world.positions[vid];
        if (!win_at(v.window)) {
            buffer_ring_leave(vid);
            free_position(vid);
            continue;
        }
        // attach_buffer works on the active view of the current window, so this view is made that
        // for a moment. The window's own active view is put back afterwards.
        const PoolId keep_view = g_world.windows[v.window].view;
        g_world.current_window = v.window;
        g_world.windows[v.window].view = vid;
        attach_buffer(other, false, true);
        g_world.windows[v.window].view = keep_view;
    }
    g_world.current_window = saved_window;
    // The record can go only now, when no view refers to the buffer any more.
    delete_buffer_record(id);
    mark_everything();
}

// Finds a buffer by name without regard to case, as a prefix or, with E, in full. Unless restart
// is set, the search goes on after the last match, so repeated calls list all matches. H includes
// hidden buffers, and V puts the id, modified state and flags before the name.
int16_t buf_match(std::string_view name, bool restart, std::string_view options, std::string* result) {
    result->clear();
    if (!options_ok(options, "HEV")) return MSG_INVALID_ARGUMENT;
    const bool all = has_option(options, 'H'), exact = has_option(options, 'E'), verbose = has_option(options, 'V');
    const PoolId n = static_cast<PoolId>(g_world.buffers.size());
    PoolId from = restart ? 0 : static_cast<PoolId>(g_world.buf_match_last + 1);
    for (PoolId i = std::max<PoolId>(from, 0); i < n; ++i) {
        const BufferRec& b = g_world.buffers[i];
        if (!b.in_use || (!all && (b.buf_flags & 1))) continue;
        std::string_view bn = b.name();
        while (!bn.empty() && bn.front() == ' ') bn.remove_prefix(1);
        while (!bn.empty() && bn.back() == ' ') bn.remove_suffix(1);
        // Blanks around the stored name are ignored for the comparison, but the result gives the
        // name as stored. An empty prefix matches every buffer examined.
        if (exact ? bn.size() != name.size() : bn.size() < name.size()) continue;
        bool same = true;
        for (size_t k = 0; k < name.size() && same; ++k) same = upper(bn[k]) == upper(name[k]);
        if (!same) continue;
        g_world.buf_match_last = i;
        if (verbose)
            *result = std::to_string(i) + " " + std::to_string(b.text.modified) + " " + std::to_string(b.buf_flags) + " " + std::string(b.name());
        else
            *result = std::string(b.name());
        return 0;
    }
    // Parks the search past the end, so continuing after a failure fails again until a call with
    // restart set.
    g_world.buf_match_last = n;
    return MSG_STRING_NOT_FOUND;
}

// Draws outside the normal redraw cycle: O shows the window and keeps what was under it, C puts
// that back, F drops it, and H and L draw the cursor line in two ways. C and F do nothing when no
// area was saved.
int16_t window_op(std::string_view option) {
    const char op = option.empty() ? 0 : upper(option[0]);
    if (op == 0 || std::string_view("OCFHL").find(op) == std::string_view::npos) return MSG_INVALID_OPTION;
    WindowRec* w = current_window();
    int16_t rc = 0;
    const uint32_t keep = kMessageShown;
    switch (op) {
    case 'O': {
        if (!w) return 0;
        ScreenState& s = screen();
        w->saved = SavedArea{};
        w->has_saved = false;
        // The saved block runs from the row above the text to the row below it, hence height + 2
        // rows over the full screen width. A window at row 5 with height 10 covers rows 4 to 15.
        const int16_t top = static_cast<int16_t>(w->y() - 1);
        save_area(0, top, static_cast<int16_t>(w->height() + 2), s.columns, &w->saved);
        w->has_saved = true;
        const bool wt = s.write_through;
        // With write-through off, the drawing goes to the shadow alone and the loop below sends
        // finished rows. The previous setting is restored right after.
        s.write_through = false;
        draw_window_now(g_world.current_window, true);
        s.write_through = wt;
        // Those rows go to the display at once.
        const int16_t r0 = std::max<int16_t>(top, 0);
        const int16_t r1 = std::min<int16_t>(static_cast<int16_t>(w->y() + w->height()), static_cast<int16_t>(s.rows - 1));
        for (int16_t r = r0; r <= r1; ++r)
            s.display->write_cells(cell_pos(0, r), s.shadow.get() + cell_pos(0, r), s.columns);
        if (PositionRec* v = current_view())
            place_cursor(static_cast<int16_t>(w->x() + v->column - v->left_edge), static_cast<int16_t>(w->y() + std::max<int16_t>(v->row, 0)));
        // What is pending is dropped, except a shown message, because a later redraw would
        // otherwise paint over what was just drawn.
        clear_redraw(kRedrawEverything & ~keep);
        break;
    }
    case 'C':
        if (!w || !w->has_saved) return 0;
        restore_area(w->saved);
        w->saved = SavedArea{};
        w->has_saved = false;
        clear_redraw(kRedrawEverything & ~keep);
        break;
    case 'F':
        if (!w || !w->has_saved) return 0;
        w->saved = SavedArea{};
        w->has_saved = false;
        break;
    case 'H':
    case 'L':
        draw_cursor_line_now(op == 'H');
        clear_redraw(kRedrawEverything & ~keep);
        break;
    }
    return rc;
}

// ---- Colours ----

int16_t color_set(std::string_view letter, bool given, std::string* result) {
    ScreenState& s = screen();
    int16_t rc = 0;
    if (given) {
        const char c = letter.empty() ? 0 : upper(letter[0]);
        if (c == '?') {
            s.chosen_letter = 0;
            screen_reinit();
        } else if (c == 'C' || c == 'M') {
            // The selector is the offset of a window's colour words for the chosen set, so this
            // switches the colours of all windows at once without touching the stored values.
            s.chosen_letter = c;
            s.selector = c == 'M' ? 22 : 0;
        } else {
            rc = MSG_INVALID_OPTION;
        }
        mark_everything();
    }
    *result = s.selector == 22 ? "M" : "C";
    return rc;
}

// Reads or sets one colour field. A wrong where or set falls back to A or ? and the call still
// does its work; the error is returned at the end through late, with the result filled in.
int16_t color_field(int32_t field, std::string_view value, std::string_view where, std::string_view set,
                    std::string* result) {
    ScreenState& s = screen();
    result->clear();
    if (field < 0 || field >= kColourFieldCount) return MSG_INVALID_ARGUMENT;
    int16_t late = 0;
    char w = where.empty() ? 'A' : upper(where[0]);
    if (w != 'A' && w != 'D') { w = 'A'; late = MSG_INVALID_OPTION; }
    char st = set.empty() ? '?' : upper(set[0]);
    if (std::string_view("?CMUN").find(st) == std::string_view::npos) { st = '?'; late = MSG_INVALID_OPTION; }
    const char in_force = s.selector == 22 ? 'M' : 'C';
    const char eff = st == '?' ? in_force : st;
    const int table = eff == 'C' ? kSetC : eff == 'M' ? kSetM : eff == 'U' ? kSetU : kSetN;
    WindowRec* win = current_window();
    const int word = (eff == 'M' ? kWordMSet : 0) + static_cast<int>(field);
    if (!value.empty()) {
        int32_t v;
        // A number outside 0 to 255, such as "300", is turned into an invalid argument, while text
        // such as "abc" keeps its own error code.
        if (int16_t rc = to_number(value, 0, 255, &v); rc != 0) return rc == MSG_NUMERIC_OVERFLOW ? MSG_INVALID_ARGUMENT : rc;
        mark_everything();
        // The current window changes only if the set is the one in force. D stores the value as
        // the default as well: "31" for field 4 with D while C is in force changes both the window
        // and the default table.
        if ((eff == 'C' || eff == 'M') && eff == in_force && win) win->words[word] = static_cast<int16_t>(v);
        if (w == 'D') s.default_colours[table][field] = static_cast<uint16_t>(v);
    }
    int32_t shown;
    if (w == 'D' || eff == 'U' || eff == 'N' || !win) shown = s.default_colours[table][field];
    else shown = win->words[word];
    *result = std::to_string(shown);
    return late;
}

// ---- Properties ----

namespace {

// The position in this table is the property number used by the switches in property_get and
// property_set and by record_of. Inserting or moving a name shifts all of them, so the table and
// the numbers must change together.
const char* const kPropertyNames[kPropertyCount] = {
    "buf-name-color", "box-color", "message-color", "fkeytext-color", "window-color", "command-color",
    "mark-color", "subtitle-color", "cursor-color", "active-box-color", "current-line-color",
    "marked-cline-color", "window-style", "window-overlap", "window-x", "window-y", "window-height",
    "window-width", "scroll-bar-x", "scroll-bar-y", "tile-id", "window-id", "left-edge", "cursor-x",
    "cursor-y", "line", "noflines", "col", "buf-name", "modify", "buf-id", "margins", "tabs", "subtitle",
    "mode-name", "buf-width", "word-wrap-style", "show-tabs", "indent-with-tabs", "backup", "buf-flags",
    "newline", "undo-steps", "count-cursor-motion", "index", "pid", "buf-size",
};

enum class Rec { Window, View, Buffer, Global };

// Tells which record a property lives in, so that property_get and property_set can check that it
// exists before any case uses the pointer. A new property number falls to Buffer unless it is
// added here.
Rec record_of(int n) {
    if (n <= 21 || n == 33) return Rec::Window;
    if (n >= 22 && n <= 25) return Rec::View;
    if (n == 27) return Rec::View;
    if (n == 43 || n == 45) return Rec::Global;
    return Rec::Buffer;
}

// The stop value ends the list early: 0 for margins and 255 for unused tab stops.
std::string join_numbers(const uint8_t* v, int n, uint8_t stop) {
    std::string out;
    for (int i = 0; i < n && v[i] != stop; ++i) {
        if (!out.empty()) out += ' ';
        out += std::to_string(v[i]);
    }
    return out;
}

// Blank-separated numbers; false when a word is not a number.
bool split_numbers(std::string_view text, std::vector<int32_t>* out) {
    out->clear();
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size()) break;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        int32_t v;
        // The narrow range is enough to parse any word; the callers check the real limits.
        if (to_number(text.substr(i, j - i), -99999, 99999, &v) != 0) return false;
        out->push_back(v);
        i = j;
    }
    return true;
}

// Scrolls sideways by the least amount that shows the cursor. With width 80 and left edge 0,
// column 100 sets the left edge to 21, which puts the cursor in the last visible column.
void keep_column_visible(PositionRec& v, const WindowRec& w) {
    if (v.column < v.left_edge) v.left_edge = v.column;
    else if (v.column >= v.left_edge + w.width()) v.left_edge = v.column - w.width() + 1;
}

} // namespace

int property_number(std::string_view name) {
    for (int i = 0; i < kPropertyCount; ++i) {
        std::string_view p = kPropertyNames[i];
        if (p.size() != name.size()) continue;
        bool same = true;
        for (size_t k = 0; k < p.size() && same; ++k) {
            // Names match in any case and with underscores for hyphens, so "Window_X" finds
            // "window-x".
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[k])));
            if (c == '_') c = '-';
            same = c == p[k];
        }
        if (same) return i;
    }
    return -1;
}

int16_t property_get(int n, std::string* value) {
    value->clear();
    if (n < 0 || n >= kPropertyCount) return MSG_INVALID_ARGUMENT;
    WindowRec* w = current_window();
    PositionRec* v = current_view();
    BufferRec* b = current_buffer();
    const Rec r = record_of(n);
    // Reading a property with no window, view or buffer gives "0" and no error. A current view
    // implies a current window, so the View cases may use both.
    if ((r == Rec::Window && !w) || (r == Rec::View && !v) || (r == Rec::Buffer && !b)) {
        *value = "0";
        return 0;
    }
    if (n < kColourFieldCount) { *value = std::to_string(window_colour(*w, n)); return 0; }
    if (n <= 20) { *value = std::to_string(n == kWordOverlap ? w->overlap() : w->words[n]); return 0; }
    switch (n) {
    case 21: *value = std::to_string(w->words[kWordId]); break;
    case 22: *value = std::to_string(v->left_edge); break;
    // Columns are stored from 0. cursor-x is the offset from the left edge, while col (27) counts
    // from 1: column 12 with left edge 10 gives 2 and 13.
    case 23: *value = std::to_string(v->column - v->left_edge); break;
    case 24: *value = std::to_string(v->row); break;
    case 25: *value = std::to_string(v->line); break;
    case 26: {
        // Counting the lines of a large file not read yet can take long: a
        // break stops the count, and nothing else is changed by it.
        BreakableRead reading;
        const LineNo n = line_count_of(*b);
        if (reading.stopped()) return MSG_BREAK_PRESSED;
        *value = std::to_string(n);
        break;
    }
    case 27: *value = std::to_string(v->column + 1); break;
    case 28: *value = std::string(b->name()); break;
    case 29: *value = std::to_string((g_hooks.line_being_edited && g_hooks.line_being_edited()) ? 1 : b->text.modified); break;
    case 30: *value = std::to_string(current_buffer_id()); break;
    case 31: {
        const uint8_t m[3] = {b->text.margin_left, b->text.margin_right, b->text.margin_para};
        *value = join_numbers(m, 3, 0);
        break;
    }
    case 32: *value = join_numbers(b->text.tabs, kTabStops, 255); break;
    case 33: *value = w->has_subtitle ? w->subtitle : ""; break;
    case 34: *value = b->mode_name; break;
    case 35: *value = std::to_string(b->text.rec_len); break;
    case 36: *value = std::to_string(b->word_wrap_style); break;
    case 37: *value = std::to_string(b->show_tabs); break;
    case 38: *value = std::to_string(b->indent_with_tabs); break;
    case 39: *value = std::to_string(b->backup); break;
    case 40: *value = std::to_string(b->buf_flags); break;
    case 41:
        // Line ends are reported only when the record length is below 2. The second byte is left
        // out when it equals the first.
        if (b->text.rec_len < 2) {
            value->push_back(static_cast<char>(b->text.newline1));
            if (b->text.newline2 != b->text.newline1) value->push_back(static_cast<char>(b->text.newline2));
        }
        break;
    case 42: *value = std::to_string(b->undo_steps); break;
    case 43: *value = std::to_string(g_world.count_cursor_motion); break;
    case 44: *value = std::to_string(b->index); break;
    case 45: *value = "0"; break;
    case 46: {
        // The bytes a save writes.
        *value = std::to_string(buf_file_size(b->text));
        break;
    }
    }
    return 0;
}

// Works in stages: missing records, then read-only and text values with line and column, then the
// properties that share one number conversion. Window geometry leaves the last switch by break and
// redraws everything, while the other cases return with the redraw they need.
int16_t property_set(int n, std::string_view value) {
    if (n < 0 || n >= kPropertyCount) return MSG_INVALID_ARGUMENT;
    ScreenState& s = screen();
    WindowRec* w = current_window();
    PositionRec* v = current_view();
    BufferRec* b = current_buffer();
    const Rec r = record_of(n);
    if ((r == Rec::Window && !w) || (r == Rec::View && !v) || (r == Rec::Buffer && !b)) {
        // The style is also remembered for the first window when none exists.
        if (n == kWordStyle) {
            int32_t x;
            if (int16_t rc = to_int16(value, &x); rc != 0) return rc;
            if (x < 0 || x > 5) return MSG_INVALID_ARGUMENT;
            g_world.first_window_style = static_cast<int16_t>(x);
            return 0;
        }
        return MSG_INVALID_ARGUMENT;
    }
    // Text-valued and read-only properties first.
    switch (n) {
    case 21: case 22: case 26: case 30: case 35: case 41: case 45: case 46:
        return MSG_INVALID_ARGUMENT;
    case 28:
        // The file under another name is not the one the buffer read.
        if (value != b->text.name) b->text.backup_state = 2;
        b->set_name(value);
        mark_redraw(kRedrawTitle);
        return 0;
    case 31: {
        std::vector<int32_t> m;
        // Left must lie below right, and the paragraph margin from 1 to just below right: "1 72 5"
        // is accepted, "10 10 5" is not. All three are checked before any is stored, so an error
        // leaves the old margins in place.
        if (!split_numbers(value, &m) || m.size() != 3 || m[0] < 1 || m[1] > 254 || m[0] >= m[1] || m[2] < 1 ||
            m[2] >= m[1])
            return MSG_MARGIN_SETTINGS;
        b->text.margin_left = static_cast<uint8_t>(m[0]);
        b->text.margin_right = static_cast<uint8_t>(m[1]);
        b->text.margin_para = static_cast<uint8_t>(m[2]);
        return 0;
    }
    case 32: {
        std::vector<int32_t> t;
        if (!split_numbers(value, &t) || t.empty() || t.size() > kTabStops) return MSG_TAB_SETTINGS;
        // Stops must rise strictly and end at 254, because 255 marks the unused entries that the
        // fill below writes.
        for (size_t i = 0; i < t.size(); ++i)
            if (t[i] < 1 || t[i] > 254 || (i > 0 && t[i] <= t[i - 1])) return MSG_TAB_SETTINGS;
        std::fill(std::begin(b->text.tabs), std::end(b->text.tabs), 255);
        for (size_t i = 0; i < t.size(); ++i) b->text.tabs[i] = static_cast<uint8_t>(t[i]);
        mark_redraw(kRedrawBufferWindows);
        return 0;
    }
    case 33:
        w->subtitle = std::string(value);
        w->has_subtitle = true;
        mark_redraw(kRedrawWindowFrame | kRedrawGroupFrames);
        return 0;
    case 34:
        b->mode_name = std::string(value.substr(0, 20));
        mark_redraw(kRedrawModeField);
        return 0;
    case 25: {
        LineNo line;
        if (int16_t rc = to_number64(value, INT64_MIN, INT64_MAX, &line); rc != 0) return rc;
        // A line that is there needs no count of the buffer's lines (which
        // reads a whole file that was opened lazily); only one past the end
        // is brought back to the last.
        // The search for a far line of a large file may be stopped by a
        // break: the view then stays where it was.
        std::string probe;
        BreakableRead reading;
        // A line at or before the current one is known to exist, so moving up needs no reading at
        // all.
        const bool there = line >= 1 && (line <= v->line || (g_hooks.line_text && g_hooks.line_text(*b, line, &probe)));
        if (reading.stopped()) return MSG_BREAK_PRESSED;
        if (!there) line = std::clamp<LineNo>(line, 1, std::max<LineNo>(line_count_of(*b), 1));
        if (reading.stopped()) return MSG_BREAK_PRESSED;
        const LineNo delta = line - v->line;
        v->line = line;
        v->row = static_cast<int16_t>(std::clamp<LineNo>(v->row + delta, 0, w->height() - 1));
        fit_view(*v, *w);
        mark_redraw(kRedrawWindowText | kRedrawLineField | kRedrawCursor);
        return 0;
    }
    }
    if (n == 27) {
        // A column of any line, however long.
        int64_t col;
        if (int16_t rc = to_number64(value, INT64_MIN + 1, INT64_MAX, &col); rc != 0) return rc;
        v->column = std::clamp<int64_t>(col - 1, 0, kColumnLimit);
        keep_column_visible(*v, *w);
        mark_redraw(kRedrawWindowText | kRedrawColumnField | kRedrawCursor);
        return 0;
    }
    // From here on every property is a single number, converted once with the range that fits it.
    int32_t x;
    // The cursor's place in the window and the undo step limit (42) are
    // not cut to 16 bits.
    const bool wide = n == 23 || n == 42;
    if (int16_t rc = wide ? to_number(value, INT32_MIN + 1, INT32_MAX, &x) : to_int16(value, &x); rc != 0)
        return rc;
    if (n < kColourFieldCount) {
        if (x < 0 || x > 255) return MSG_INVALID_ARGUMENT;
        // Writes to the set in force, the same word window_colour reads.
        w->words[s.selector + n] = static_cast<int16_t>(x);
        mark_everything();
        return 0;
    }
    const int16_t cols = s.columns, crow = s.command_row;
    switch (n) {
    case kWordStyle: {
        if (x < 0 || x > 5) return MSG_INVALID_ARGUMENT;
        const bool had = w->framed();
        w->words[n] = static_cast<int16_t>(x);
        g_world.first_window_style = static_cast<int16_t>(x);
        // Gaining or losing the frame redraws everything; a change between styles that agree on
        // this redraws the frames alone.
        if (had != w->framed()) mark_everything();
        else mark_redraw(kRedrawWindowFrame | kRedrawGroupFrames);
        return 0;
    }
    case kWordX:
        // The origin stops 2 columns before the right edge, and the width is then cut to fit. On
        // 80 columns, x = 90 becomes 78 and the window ends up 2 wide.
        w->words[n] = static_cast<int16_t>(std::clamp<int32_t>(x, 0, cols - 2));
        if (w->x() + w->width() > cols) w->words[kWordWidth] = static_cast<int16_t>(cols - w->x());
        // Each change of geometry refits all the window's views, or a cursor could be left outside
        // the smaller area.
        fit_window_views(g_world.current_window);
        break;
    case kWordY:
        w->words[n] = static_cast<int16_t>(std::clamp<int32_t>(x, 0, std::max(0, crow - 1)));
        if (w->y() + w->height() > crow) w->words[kWordHeight] = static_cast<int16_t>(std::max(1, crow - w->y()));
        fit_window_views(g_world.current_window);
        break;
    case kWordHeight:
        w->words[n] = static_cast<int16_t>(std::clamp<int32_t>(x, 1, std::max(1, crow - w->y())));
        fit_window_views(g_world.current_window);
        break;
    case kWordWidth:
        w->words[n] = static_cast<int16_t>(std::clamp<int32_t>(x, 2, std::max(2, cols - w->x())));
        fit_window_views(g_world.current_window);
        break;
    case kWordOverlap: case kWordScrollX: case kWordScrollY: case kWordTile:
        w->words[n] = static_cast<int16_t>(x);
        break;
    case 23:
        v->column = v->left_edge + std::clamp<int64_t>(x, 0, w->width() - 1);
        mark_redraw(kRedrawColumnField | kRedrawCursor);
        return 0;
    case 24: {
        const int32_t row = std::clamp<int32_t>(x, 0, w->height() - 1);
        const LineNo last = std::max<LineNo>(line_count_of(*b), 1);
        const LineNo target = std::clamp<LineNo>(v->line + (row - v->row), 1, last);
        v->row = static_cast<int16_t>(v->row + (target - v->line));
        v->line = target;
        fit_view(*v, *w);
        mark_redraw(kRedrawWindowText | kRedrawLineField | kRedrawCursor);
        return 0;
    }
    case 29: b->text.modified = static_cast<uint8_t>(x); mark_redraw(kRedrawTitle); return 0;
    case 36: b->word_wrap_style = static_cast<uint8_t>(x); return 0;
    case 37:
        // The line storage's column model follows the display's.
        b->show_tabs = static_cast<uint8_t>(x);
        b->text.tab_display = b->show_tabs;
        mark_redraw(kRedrawBufferWindows);
        return 0;
    case 38: b->indent_with_tabs = static_cast<uint8_t>(x); return 0;
    case 39: b->backup = static_cast<uint8_t>(x); return 0;
    case 40: b->buf_flags = static_cast<uint8_t>(x); return 0;
    case 42:
        if (x < 0) return MSG_INVALID_ARGUMENT;
        b->undo_steps = x;
        // The limit is kept in two places, and the text's undo record has to follow the buffer's
        // value.
        b->text.undo.steps_limit = b->undo_steps;
        return 0;
    case 43: g_world.count_cursor_motion = static_cast<uint8_t>(x); return 0;
    case 44: b->index = static_cast<uint16_t>(x); return 0;
    default: return MSG_INVALID_ARGUMENT;
    }
    // Reached only by the window properties that end in break, since moving or resizing one window
    // can uncover others.
    mark_everything();
    return 0;
}

} // namespace torve::screen
