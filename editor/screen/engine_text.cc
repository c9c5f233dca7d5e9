// The windows' view of the line storage.
#include "editor/screen/engine_text.h"

#include "editor/screen/status.h"
#include "editor/screen/windows.h"
#include "engine/cache.h"

namespace torve::screen {

namespace {

bool engine_line(const BufferRec& b, LineNo n, std::string* out) {
    BufRec& rec = const_cast<BufRec&>(b.text);
    if (!rec.in_use || n < 1) return false;
    LineCursor c;
    line_top(c, rec);
    if (line_goto(c, n) != 0) return false;
    const uint8_t* text;
    int32_t len;
    if (line_get(c, &text, &len) != 0) return false;
    out->assign(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
    return true;
}

int32_t engine_place(const BufferRec& b, LineNo n) {
    BufRec& rec = const_cast<BufRec&>(b.text);
    if (!rec.in_use) return -1;
    LineCursor c;
    line_top(c, rec);
    if (line_goto(c, n) != 0) return -1;
    return c.block_pos + c.offset;
}

LineNo engine_count(BufferRec& b) {
    if (!b.text.in_use) return 0;
    LineCursor c;
    line_top(c, b.text);
    LineNo total = 0;
    if (line_number(c, true, &total) != 0) return 0;
    return total;
}

int16_t engine_init_text(BufferRec& b) { return buf_init(b.text); }

void engine_release(BufferRec& b) {
    if (b.text.in_use) buf_release(b.text);
}

bool retry_prompt(MsgCode, void*) { return prompt_retry() == 1; }

} // namespace

void use_engine_text() {
    TextHooks& h = text_hooks();
    h.line_text = engine_line;
    h.line_place = engine_place;
    h.line_count = engine_count;
    h.init_text = engine_init_text;
    h.release_text = engine_release;
    cache_set_retry_prompt(retry_prompt, nullptr);
}

} // namespace torve::screen
