// The windows' view of the line storage.
#include "editor/screen/engine_text.h"

#include "editor/screen/highlight.h"
#include "editor/screen/line_places.h"
#include "editor/screen/status.h"
#include "editor/screen/windows.h"
#include "engine/cache.h"
#include "engine/files.h"

namespace torve::screen {

namespace {

// Lines count from 1. The text is copied out, so the caller does not depend on the pointer
// line_get returned. The const_cast is there because seek_line works on a record it may change.
bool engine_line(const BufferRec& b, LineNo n, std::string* out) {
    BufRec& rec = const_cast<BufRec&>(b.text);
    if (!rec.in_use || n < 1) return false;
    LineCursor c;
    if (seek_line(rec, n, &c) != 0) return false;
    const uint8_t* text;
    int32_t len;
    if (line_get(c, &text, &len) != 0) return false;
    out->assign(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
    return true;
}

// Reads at most the requested stretch of the line, so drawing part of a very long line does not
// load it whole.
bool engine_piece(const BufferRec& b, LineNo n, int64_t from, int32_t count, LinePlace* place, std::string* out,
                  bool* ended) {
    BufRec& rec = const_cast<BufRec&>(b.text);
    if (!rec.in_use || n < 1) return false;
    LineCursor c;
    if (seek_line(rec, n, &c) != 0) return false;
    return line_piece(c, from, count, place, out, ended) == 0;
}

// The line's position in storage, as its block's position plus the offset within it; -1 when there
// is none.
int64_t engine_place(const BufferRec& b, LineNo n) {
    BufRec& rec = const_cast<BufRec&>(b.text);
    if (!rec.in_use) return -1;
    LineCursor c;
    if (seek_line(rec, n, &c) != 0) return -1;
    return c.block_pos + c.offset;
}

// An unused buffer and a failed count both give 0.
LineNo engine_count(BufferRec& b) {
    if (!b.text.in_use) return 0;
    LineCursor c;
    line_top(c, b.text);
    LineNo total = 0;
    if (line_number(c, true, &total) != 0) return 0;
    return total;
}

// The colouring's walk over lines it does not draw: one cursor stepped
// line by line, so the walk reads each block once.
bool engine_walk(const BufferRec& b, LineNo from, bool (*visit)(const uint8_t*, int32_t, void*), void* ctx) {
    BufRec& rec = const_cast<BufRec&>(b.text);
    if (!rec.in_use || from < 1) return false;
    LineCursor c;
    if (seek_line(rec, from, &c) != 0) return false;
    for (;;) {
        const uint8_t* text;
        int32_t len;
        if (line_get(c, &text, &len) != 0) return false;
        // A visitor that has seen enough is a success, like reaching the bottom. False is kept for
        // read errors, which lets the colouring tell a spent budget from a failed walk.
        if (!visit(text, len, ctx)) return true;
        const MsgCode rc = line_next(c);
        if (rc == MSG_BOTTOM_OF_FILE) return true;
        if (rc) return false;
    }
}

// The colouring finds its data by the record's address, so a reused record would inherit the
// language and start states of its former text unless they are forgotten first.
int16_t engine_init_text(BufferRec& b) {
    syntax_forget(b.text);
    places_forget(b.text);
    return buf_init(b.text);
}

// Forgetting happens even when no text is in use, and while the record still exists: queued
// colouring work points at it.
void engine_release(BufferRec& b) {
    syntax_forget(b.text);
    places_forget(b.text);
    if (b.text.in_use) buf_release(b.text);
}

// Only an answer of 1 retries; any other gives up.
bool retry_prompt(MsgCode, void*) { return prompt_retry() == 1; }

bool save_question(SaveQuestion, const char* text, void*) { return prompt_yes_no(text); }

} // namespace

// Connects the engine in both directions: windows and colouring read lines through the hooks,
// while the cache and the save code ask their questions on the screen. The prompts need no
// context, hence the null pointers.
void use_engine_text() {
    TextHooks& h = text_hooks();
    h.line_text = engine_line;
    h.line_piece = engine_piece;
    h.line_place = engine_place;
    h.line_count = engine_count;
    h.init_text = engine_init_text;
    h.release_text = engine_release;
    cache_set_retry_prompt(retry_prompt, nullptr);
    SyntaxTextHooks sh;
    sh.walk_lines = engine_walk;
    // The hooks are copied, so the local may go out of scope.
    set_syntax_text_hooks(sh);
    save_set_ask(save_question, nullptr);
}

} // namespace torve::screen
