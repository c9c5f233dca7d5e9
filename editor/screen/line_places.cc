// The places behind seek_line: a handful of cursors, the least recently
// used one given up for a new place.
#include "editor/screen/line_places.h"

namespace torve::screen {

namespace {

struct Place {
    LineCursor c;
    uint32_t used = 0;
};

constexpr int kPlaces = 8;
Place g_places[kPlaces];
uint32_t g_clock = 0;
bool g_track = false;

bool usable(const Place& p, const BufRec& b) { return p.c.buf == &b && p.c.block >= 0 && p.c.line >= 0; }

void keep(const LineCursor& c, Place* reuse) {
    if (!g_track || !c.buf || c.line < 0) return;
    Place* slot = reuse;
    if (!slot) {
        slot = &g_places[0];
        for (Place& p : g_places) {
            if (p.c.buf == c.buf && p.c.line == c.line) {
                slot = &p;
                break;
            }
            if (p.used < slot->used) slot = &p;
        }
    }
    slot->c = c;
    slot->used = ++g_clock;
}

MsgCode from_top(BufRec& b, LineNo n, LineCursor* out) {
    line_top(*out, b);
    return line_goto(*out, n);
}

} // namespace

MsgCode seek_line(BufRec& b, LineNo n, LineCursor* out) {
    if (n < 0) n = 0;
    if (!g_track) return from_top(b, n, out);
    Place* best = nullptr;
    LineNo dist = 0;
    for (Place& p : g_places) {
        if (!usable(p, b)) continue;
        const LineNo d = p.c.line > n ? p.c.line - n : n - p.c.line;
        if (!best || d < dist) {
            best = &p;
            dist = d;
        }
    }
    // Walking from the top passes whole blocks of lines at a time; stepping
    // passes single lines. Near places win.
    if (best && (dist <= 64 || dist < n / 16)) {
        LineCursor c = best->c;
        MsgCode rc = 0;
        while (rc == 0 && c.line < n) rc = line_next(c);
        while (rc == 0 && c.line > n) rc = line_prev(c);
        if (rc == 0 || (rc == MSG_BOTTOM_OF_FILE && c.line >= 0)) {
            *out = c;
            keep(c, best);
            return rc;
        }
        best->c = LineCursor{};  // a place that no longer holds: never again
    }
    const MsgCode rc = from_top(b, n, out);
    if (rc == 0 || rc == MSG_BOTTOM_OF_FILE) keep(*out, nullptr);
    return rc;
}

void remember_place(const LineCursor& c) { keep(c, nullptr); }

void places_fix(BufRec& b, const LineCursor& c, int16_t n, int32_t d, BlockNo split, int16_t lines) {
    for (Place& p : g_places)
        if (p.c.buf == &b) line_cursor_fix(p.c, c, n, d, split, lines);
}

void places_forget(const BufRec& b) {
    for (Place& p : g_places)
        if (p.c.buf == &b) p = Place{};
}

void places_track(bool on) {
    g_track = on;
    if (!on)
        for (Place& p : g_places) p = Place{};
}

} // namespace torve::screen
