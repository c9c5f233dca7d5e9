// The screen's built-ins, as the macro machine calls them.
#include "editor/screen/screen_builtins.h"

#include <string>

#include "editor/interp/vm.h"
#include "editor/screen/highlight.h"
#include "editor/screen/redraw.h"
#include "editor/screen/screen.h"
#include "editor/screen/status.h"
#include "editor/screen/windows.h"
#include "lib/messages/messages.h"
#include "lib/text/text.h"

namespace torve::screen {

namespace {

// Adapters between the macro machine's calls and the screen layer. They read parameters from a
// BuiltinCall by number, counted from 1, pass them on, and hand results back through set_result or
// an output parameter. A nonzero code from int_arg ends a call before the screen layer is touched.
// A code that is an answer rather than an error is put in rc with vm_set_rc, and the built-in then
// returns 0 or VM_RC_SET. register_screen_builtins ties the functions to their opcodes and one
// getter and setter to the whole range of property codes.
std::string_view arg(BuiltinCall& c, unsigned p) { return pstr_view(c.arg(p)); }

int16_t b_say(BuiltinCall& c) { say(arg(c, 1), true); return 0; }
int16_t b_says(BuiltinCall& c) { say(arg(c, 1), false); return 0; }
int16_t b_pause(BuiltinCall&) { return pause_for_key(); }
int16_t b_echo(BuiltinCall& c) { return set_echo(arg(c, 1)); }
int16_t b_message(BuiltinCall& c) { show_macro_message(arg(c, 1), false); return 0; }
int16_t b_sticky(BuiltinCall& c) { show_macro_message(arg(c, 1), true); return 0; }
int16_t b_clear_message(BuiltinCall&) { clear_message(); return 0; }

int16_t b_get_message(BuiltinCall& c) {
    int32_t code;
    if (int16_t rc = c.int_arg(1, 0, &code); rc != 0) return rc;
    c.set_result(pstr_view(compose_message(static_cast<MsgCode>(code))));
    return 0;
}

int16_t b_window(BuiltinCall& c) {
    // The second parameter is converted only so that a bad number is refused before the window
    // operation runs; its value is not used.
    if (c.given(2)) {
        int32_t unused;
        if (int16_t rc = c.int_arg(2, 0, &unused); rc != 0) return rc;
    }
    return window_op(arg(c, 1));
}

int16_t b_activate_view(BuiltinCall& c) {
    int32_t id;
    if (int16_t rc = c.int_arg(1, 0, &id); rc != 0) return rc;
    return activate_view_checked(id);
}

// The id goes into the caller's first parameter as decimal text, not into the function result.
int16_t b_get_view_id(BuiltinCall& c) {
    const std::string id = std::to_string(view_id());
    return c.set_out_text(1, id.data(), id.size());
}

int16_t b_next_window(BuiltinCall& c) { return next_window(arg(c, 1), true); }
int16_t b_prev_window(BuiltinCall& c) { return next_window(arg(c, 1), false); }
int16_t b_next_view(BuiltinCall&) { next_view(true); return 0; }
int16_t b_prev_view(BuiltinCall&) { next_view(false); return 0; }
int16_t b_quit_view(BuiltinCall&) { quit_view(); return 0; }
int16_t b_next_buffer(BuiltinCall& c) { return next_buffer(arg(c, 1), true); }
int16_t b_prev_buffer(BuiltinCall& c) { return next_buffer(arg(c, 1), false); }
int16_t b_delete_buffer(BuiltinCall&) { delete_buffer(); return 0; }

int16_t b_buf_match(BuiltinCall& c) {
    int32_t restart;
    // Converted before the search starts, so a bad restart number leaves the position of the walk
    // where it was.
    if (int16_t rc = c.int_arg(2, 0, &restart); rc != 0) return rc;
    std::string out;
    const int16_t rc = buf_match(arg(c, 1), restart != 0, arg(c, 3), &out);
    // Set on failure too: when the buffers run out the macro gets an empty string together with
    // the code in rc.
    c.set_result(out);
    // Running out of buffers is an answer, not an error: rc only.
    if (rc == MSG_STRING_NOT_FOUND) {
        vm_set_rc(rc);
        return 0;
    }
    return rc;
}

// The true forces the drawing even while a key is waiting, when an ordinary cycle would be
// skipped.
int16_t b_refresh(BuiltinCall&) { redraw_cycle(true); return 0; }
int16_t b_screen_height(BuiltinCall& c) { c.set_result_int(screen().rows); return 0; }
int16_t b_screen_width(BuiltinCall& c) { c.set_result_int(screen().columns); return 0; }

int16_t b_cursor_shape(BuiltinCall& c) {
    std::string out;
    const int16_t rc = set_cursor_shape_text(arg(c, 1), &out);
    // The table is returned even with an error, because numbers before the bad word have taken
    // effect: "200 x 7" fails but leaves 200 in the first place.
    c.set_result(out);
    return rc;
}

int16_t b_write_xy(BuiltinCall& c) {
    int32_t x, y, a = -1;
    if (int16_t rc = c.int_arg(2, 0, &x); rc != 0) return rc;
    if (int16_t rc = c.int_arg(3, 0, &y); rc != 0) return rc;
    // An empty fourth parameter counts as absent, so a stays -1 and write_xy uses the startup
    // attribute.
    if (c.given(4) && !arg(c, 4).empty())
        if (int16_t rc = c.int_arg(4, -1, &a); rc != 0) return rc;
    return write_xy(arg(c, 1), x, y, a);
}

int16_t b_get_cursor_xy(BuiltinCall& c) {
    const std::string x = std::to_string(screen().cursor_x), y = std::to_string(screen().cursor_y);
    if (int16_t rc = c.set_out_text(1, x.data(), x.size()); rc != 0) return rc;
    return c.set_out_text(2, y.data(), y.size());
}

int16_t b_set_cursor_xy(BuiltinCall& c) {
    int32_t x, y;
    if (int16_t rc = c.int_arg(1, 0, &x); rc != 0) return rc;
    if (int16_t rc = c.int_arg(2, 0, &y); rc != 0) return rc;
    // Coordinates count from 0, so on 80 columns 79 is the last x accepted and 80 is refused.
    if (x >= screen().columns || y >= screen().rows) return MSG_INVALID_ARGUMENT;
    // A negative x is refused only on a real row. With a negative y the pair goes on to
    // place_cursor: (-1, 0) is an error, (-1, -1) is not.
    if (x < 0 && y >= 0) return MSG_INVALID_ARGUMENT;
    place_cursor(static_cast<int16_t>(x), static_cast<int16_t>(y));
    // Sends the move to the terminal now instead of leaving it for the end of the next redraw
    // cycle.
    screen_sync();
    return 0;
}

int16_t b_color_set(BuiltinCall& c) {
    std::string out;
    // given(1) is passed beside the text so that a missing parameter can be told from an empty
    // one.
    const int16_t rc = color_set(arg(c, 1), c.given(1), &out);
    c.set_result(out);
    return rc;
}

int16_t b_color_field(BuiltinCall& c) {
    int32_t field;
    if (int16_t rc = c.int_arg(1, 0, &field); rc != 0) return rc;
    std::string out;
    // The range of the field is checked in color_field, and the value is returned even when a bad
    // letter makes the code nonzero.
    const int16_t rc = color_field(field, arg(c, 2), arg(c, 3), arg(c, 4), &out);
    c.set_result(out);
    return rc;
}

// `text-utf8` [0 or 1]: text shown and measured as UTF-8 (1) or as code page
// 437 cells, one byte each (0); 1 only holds in a UTF-8 locale.
int16_t b_text_utf8(BuiltinCall& c) {
    if (c.given(1)) {
        int32_t on;
        if (int16_t rc = c.int_arg(1, 0, &on); rc != 0) return rc;
        // Setting the value already in force must not cost a full repaint; a real change alters
        // how text is measured, so everything is drawn again.
        if ((on != 0) != text::utf8_on()) {
            text::set_utf8(on != 0);
            mark_everything();
        }
    }
    // Read back rather than copied from the argument, since a 1 may not have held.
    c.set_result(text::utf8_on() ? "1" : "0");
    return 0;
}

int16_t b_set_fkeytext(BuiltinCall& c) { return set_fkeytext(arg(c, 1), arg(c, 2), arg(c, 3)); }

int16_t b_get_fkeytext(BuiltinCall& c) {
    std::string text;
    char display = 0;
    if (int16_t rc = get_fkeytext(&text, &display, arg(c, 3)); rc != 0) return rc;
    if (int16_t rc = c.set_out_text(1, text.data(), text.size()); rc != 0) return rc;
    // The display letter is a single char with no terminator, hence the explicit length of 1.
    if (c.given(2)) return c.set_out_text(2, &display, 1);
    return 0;
}

// syntax([language]): the current buffer's colouring language; with an
// argument it is set first ("" none, "*" chosen again from the file name).
int16_t b_syntax(BuiltinCall& c) {
    BufferRec* b = current_buffer();
    if (!b) return MSG_INVALID_ARGUMENT;
    // An unknown language is an answer in rc, not an error.
    if (c.given(1)) {
        const int16_t rc = set_buffer_language(*b, arg(c, 1));
        // Set on success as well, so that rc tells the outcome of this call and not of an earlier
        // one.
        vm_set_rc(rc);
        if (rc == 0) mark_redraw(kRedrawBufferWindows);
    }
    // After an unknown language this still names the one the buffer has.
    c.set_result(buffer_language(*b));
    return 0;
}

// syntax-color(['on'|'off'|1|0]): colouring for every buffer; the setting
// in force, "on" or "off".
int16_t b_syntax_color(BuiltinCall& c) {
    if (c.given(1)) {
        std::string v(arg(c, 1));
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (v == "on" || v == "1") set_syntax_colouring(true);
        else if (v == "off" || v == "0") set_syntax_colouring(false);
        else return MSG_INVALID_ARGUMENT;
        mark_redraw(kRedrawBufferWindows);
    }
    c.set_result(syntax_colouring() ? "on" : "off");
    return 0;
}

#ifdef TORVE_SCREEN_LOAD_FILES
int16_t b_load_files(BuiltinCall& c) { return load_files(arg(c, 1)); }
// The files of the command line, each argument one name however long, after
// the options given.
int16_t b_load_args(BuiltinCall& c) {
    bool named = false;
    const int16_t rc = load_args(c.given(1) ? arg(c, 1) : std::string_view(), &named);
    // While named is false nobody has reported the failure, so the code goes back the ordinary
    // way.
    if (!named) return rc;
    // The file that failed is named on the message row already: rc alone.
    vm_set_rc(rc);
    return VM_RC_SET;
}
#endif

// A value holds 255 characters: a longer one (a long file name) gives its
// first 255 and rc -2011 ("Lines truncated").
int16_t prop_get(uint8_t code, PStr* out) {
    std::string v;
    const int16_t rc = property_get(code, &v);
    pstr_set(out, v, PSTR_MAX);
    // Truncation is noted only after a successful read, and the return value stays 0; a failed
    // read keeps its own code.
    if (rc == 0 && v.size() > PSTR_MAX) vm_set_rc(MSG_LINES_TRUNCATED);
    return rc;
}

int16_t prop_set(uint8_t code, const PStr* value) { return property_set(code, pstr_view(value)); }

} // namespace

void register_screen_builtins() {
    // A new built-in needs an entry here as well as its function. The file-loading pair is
    // registered apart because its functions exist only under the same macro.
    const struct { Op op; BuiltinFn fn; } table[] = {
        {Op::SAY, b_say}, {Op::SAYS, b_says}, {Op::PAUSE, b_pause}, {Op::ECHO, b_echo},
        {Op::MESSAGE, b_message}, {Op::STICKY_MESSAGE, b_sticky}, {Op::CLEAR_MESSAGE, b_clear_message},
        {Op::GET_MESSAGE, b_get_message}, {Op::WINDOW, b_window}, {Op::ACTIVATE_VIEW, b_activate_view},
        {Op::GET_VIEW_ID, b_get_view_id}, {Op::NEXT_WINDOW, b_next_window}, {Op::PREV_WINDOW, b_prev_window},
        {Op::NEXT_VIEW, b_next_view}, {Op::PREV_VIEW, b_prev_view}, {Op::QUIT_VIEW, b_quit_view},
        {Op::NEXT_BUFFER, b_next_buffer}, {Op::PREV_BUFFER, b_prev_buffer},
        {Op::DELETE_BUFFER, b_delete_buffer}, {Op::BUF_MATCH, b_buf_match}, {Op::REFRESH, b_refresh},
        {Op::SCREEN_HEIGHT, b_screen_height}, {Op::SCREEN_WIDTH, b_screen_width},
        {Op::CURSOR_SHAPE, b_cursor_shape}, {Op::WRITE_XY, b_write_xy}, {Op::GET_CURSOR_XY, b_get_cursor_xy},
        {Op::SET_CURSOR_XY, b_set_cursor_xy}, {Op::COLOR_SET, b_color_set}, {Op::COLOR_FIELD, b_color_field},
        {Op::SET_FKEYTEXT, b_set_fkeytext}, {Op::GET_FKEYTEXT, b_get_fkeytext},
        {Op::TEXT_UTF8, b_text_utf8},
        {Op::SYNTAX, b_syntax}, {Op::SYNTAX_COLOR, b_syntax_color},
    };
    for (const auto& e : table) vm_register_builtin(static_cast<OpcodeNo>(e.op), e.fn);
#ifdef TORVE_SCREEN_LOAD_FILES
    vm_register_builtin(static_cast<OpcodeNo>(Op::LOAD_FILES), b_load_files);
    vm_register_builtin(static_cast<OpcodeNo>(Op::LOAD_ARGS), b_load_args);
#endif
    // One getter and setter serve all codes because they receive the code as their first
    // parameter.
    for (unsigned code = 0; code < VM_PROPERTY_COUNT; ++code)
        vm_register_property(static_cast<uint8_t>(code), prop_get, prop_set);
}

} // namespace torve::screen
