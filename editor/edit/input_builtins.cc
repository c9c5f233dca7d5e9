// getkey, testkey, lastkey, raw-lastkey and the mou-* built-ins.
#include "editor/edit/input_builtins.h"

#include <string>

#include "editor/edit/keyboard.h"
#include "editor/interp/vm.h"
#include "editor/screen/redraw.h"
#include "editor/screen/screen.h"
#include "lib/messages/messages.h"

namespace torve::edit {

namespace {

std::string_view arg(BuiltinCall& c, unsigned p) { return pstr_view(c.arg(p)); }

// The text becomes the result whatever rc is, so a call that fails still leaves its output behind
// along with the error code.
int16_t finish(BuiltinCall& c, int16_t rc, const std::string& out) {
    c.set_result(out);
    return rc;
}

int16_t b_getkey(BuiltinCall& c) {
    std::string out;
    const int16_t rc = getkey(arg(c, 1), &out);
    return finish(c, rc, out);
}

int16_t b_testkey(BuiltinCall& c) {
    std::string out;
    const int16_t rc = testkey(arg(c, 1), &out);
    return finish(c, rc, out);
}

int16_t b_lastkey(BuiltinCall& c) {
    std::string out;
    // given() tells an absent argument from an empty one: null only asks for the last key, while a
    // string, even an empty one, is handed on to set it.
    const std::string set(arg(c, 1));
    const int16_t rc = lastkey(c.given(1) ? &set : nullptr, &out);
    return finish(c, rc, out);
}

int16_t b_raw_lastkey(BuiltinCall& c) { return finish(c, 0, raw_lastkey()); }
int16_t b_mou_last_x(BuiltinCall& c) { c.set_result_int(mouse_state().last_x); return 0; }
int16_t b_mou_last_y(BuiltinCall& c) { c.set_result_int(mouse_state().last_y); return 0; }

// A nonzero argument turns move reports on and 0 turns them off. The result is the state after the
// change, and a bad argument returns before anything is touched.
int16_t b_mou_mode(BuiltinCall& c) {
    MouseState& m = mouse_state();
    if (c.given(1)) {
        int32_t v;
        if (int16_t rc = c.int_arg(1, 0, &v); rc != 0) return rc;
        m.report_moves = v != 0;
    }
    c.set_result_int(m.report_moves ? 1 : 0);
    return 0;
}

// Without an argument esc_delay gets null and just reports. An error from either step returns with
// no result set.
int16_t b_esc_delay(BuiltinCall& c) {
    int32_t v = 0, now = 0;
    if (c.given(1))
        if (int16_t rc = c.int_arg(1, 0, &v); rc != 0) return rc;
    if (int16_t rc = esc_delay(c.given(1) ? &v : nullptr, &now); rc != 0) return rc;
    c.set_result_int(now);
    return 0;
}

int16_t b_mou_config(BuiltinCall& c) {
    MouseState& m = mouse_state();
    const bool was = m.enabled;
    std::string out;
    const int16_t rc = mouse_config(m, arg(c, 1), &out);
    // The flag is compared instead of rc, since mouse_config can take the first number and still
    // fail on a later one, as with "1 x". The display has to follow the flag then too.
    if (m.enabled != was) {
        if (screen::screen().display) screen::screen().display->set_mouse(m.enabled);
        screen::mark_everything();
    }
    return finish(c, rc, out);
}

int16_t b_mou_set_xy(BuiltinCall& c) {
    int32_t x, y;
    if (int16_t rc = c.int_arg(1, 0, &x); rc != 0) return rc;
    if (int16_t rc = c.int_arg(2, 0, &y); rc != 0) return rc;
    // A terminal's pointer cannot be moved by the program: only the
    // remembered place follows, and only inside the screen.
    if (x < 0 || y < 0 || x >= screen::screen().columns || y >= screen::screen().rows) return 0;
    // The range check ran on the full 32-bit values, so 65541 was ignored there; cut to 16 bits
    // first, it would have passed as column 5.
    mouse_state().last_x = static_cast<int16_t>(x);
    mouse_state().last_y = static_cast<int16_t>(y);
    return 0;
}

} // namespace

// A handler above is unknown to the macro machine until its opcode has a row in this table.
void register_input_builtins() {
    const struct { Op op; BuiltinFn fn; } table[] = {
        {Op::GETKEY, b_getkey}, {Op::TESTKEY, b_testkey}, {Op::LASTKEY, b_lastkey},
        {Op::RAW_LASTKEY, b_raw_lastkey}, {Op::MOU_LAST_X, b_mou_last_x}, {Op::MOU_LAST_Y, b_mou_last_y},
        {Op::MOU_MODE, b_mou_mode}, {Op::MOU_CONFIG, b_mou_config}, {Op::MOU_SET_XY, b_mou_set_xy},
        {Op::ESC_DELAY, b_esc_delay},
    };
    for (const auto& e : table) vm_register_builtin(static_cast<OpcodeNo>(e.op), e.fn);
}

} // namespace torve::edit
