// The command-line built-ins as the macro machine calls them.
#include <algorithm>
#include <string>

#include "editor/edit/cmdline.h"
#include "editor/edit/editing.h"
#include "editor/interp/opcodes.h"
#include "editor/interp/vm.h"
#include "editor/names/editor_machine.h"
#include "editor/screen/redraw.h"
#include "editor/screen/screen.h"
#include "editor/screen/status.h"
#include "editor/screen/windows.h"
#include "lib/messages/messages.h"
#include "lib/keys/keys.h"

namespace torve::edit {

using namespace torve::screen;

namespace {

// A first limit on the prompt; b_set_command() then shortens it further to the room that the
// layout finds.
constexpr size_t kPromptMax = 80;

std::string arg_text(BuiltinCall& c, unsigned p) { return std::string(pstr_view(c.arg(p))); }

// Must match the width choice in scroll_into_view(), or get_command would report another field
// than the one the text scrolls in. A floating row equal to the command row counts as normal even
// with x set.
bool normal_placement(const CommandLine& c) { return c.float_x < 0 || c.float_y == screen::screen().command_row; }

int16_t current_window_id() {
    const WindowRec* w = current_window();
    return w ? w->words[kWordId] : int16_t(-1);
}

Attr command_colour() {
    if (WindowRec* w = current_window()) return window_colour(*w, kCommandColor);
    // With no window to ask, the colour comes from the screen's default tables.
    const ScreenState& s = screen::screen();
    return static_cast<Attr>(s.default_colours[s.selector == 22 ? kSetM : kSetC][kCommandColor]);
}

int16_t b_command_state(BuiltinCall& c) {
    c.set_result_int(status().command.cursor_on ? 1 : 0);
    return 0;
}
int16_t b_command_toggle(BuiltinCall&) {
    set_command_cursor(!status().command.cursor_on);
    return 0;
}
int16_t b_cursor_command(BuiltinCall&) {
    set_command_cursor(true);
    return 0;
}
int16_t b_cursor_data(BuiltinCall&) {
    set_command_cursor(false);
    return 0;
}
int16_t b_command_left(BuiltinCall&) {
    command_left();
    return 0;
}
int16_t b_command_right(BuiltinCall&) {
    command_right();
    return 0;
}
int16_t b_command_delete_char(BuiltinCall&) {
    command_delete_char();
    return 0;
}
int16_t b_command_rubout(BuiltinCall&) {
    command_rubout();
    return 0;
}
int16_t b_retrieve_prev(BuiltinCall&) {
    retrieve_prev();
    return 0;
}
int16_t b_retrieve_next(BuiltinCall&) {
    retrieve_next();
    return 0;
}

int16_t b_execute(BuiltinCall&) {
    CommandLine& cl = status().command;
    // A copy is needed, because the command line is emptied before the command runs and the
    // command may set a new text itself.
    const std::string text = cl.text;
    // The line enters the history before it runs, so it can be retrieved even when it fails, and a
    // command that retrieves finds itself as the last line.
    remember_command(text);
    set_command_text("", 0, 0);
    // Echo shows the line and waits for a key ahead of the run; a blank line is neither shown nor
    // waited for.
    if (status().echo && text.find_first_not_of(' ') != std::string::npos) {
        say(text, true);
        pause_for_key();
    }
    const int16_t rc = run_command_line(text);
    // The macro sees the command's result in rc, for example 7 from a command that returns 7,
    // while this built-in itself reports success.
    vm_set_rc(rc);
    // A name found nowhere is the user's mistake to see; a command's own
    // result is only its return code.
    return rc == MSG_UNKNOWN_COMMAND ? rc : int16_t(0);
}

int16_t b_set_command(BuiltinCall& c) {
    CommandLine& cl = status().command;
    const ScreenState& s = screen::screen();
    const std::string text = arg_text(c, 1);
    // Macros count columns from 1 and the stored values from 0, so the current values go up by one
    // to serve as defaults and come down again in the call of set_command_text().
    int32_t column = cl.column + 1, left = cl.left_edge + 1, x = cl.float_x, y = cl.float_y,
            width = cl.float_width;
    // The numbers are read and checked before anything is stored in the command line, so a bad
    // argument leaves it as it was.
    if (int16_t rc = c.int_arg(2, column, &column)) return rc;
    if (int16_t rc = c.int_arg(3, left, &left)) return rc;
    if (int16_t rc = c.int_arg(5, x, &x)) return rc;
    if (int16_t rc = c.int_arg(6, y, &y)) return rc;
    if (int16_t rc = c.int_arg(7, width, &width)) return rc;
    int32_t attr = cl.float_attr, window = cl.float_window;
    if (c.given(8)) {
        // Argument 8 holds the attribute and an optional window number: for "31 7", i is 0, e is 2
        // and w is 3, which gives 31 and 7.
        const std::string aw = arg_text(c, 8);
        const size_t i = aw.find_first_not_of(' ');
        const size_t e = i == std::string::npos ? std::string::npos : aw.find(' ', i);
        const std::string a = i == std::string::npos ? "" : aw.substr(i, e == std::string::npos ? e : e - i);
        const size_t w = e == std::string::npos ? std::string::npos : aw.find_first_not_of(' ', e);
        PBuf num;
        // An empty argument leaves -1, which b_get_command() reports as the startup attribute.
        attr = -1;
        if (!a.empty()) {
            pstr_set(num, a, PSTR_MAX);
            const int32_t v = pstr_to_int(num);
            // The conversion reports failure through number_error, so it is tested before the next
            // conversion can change it.
            if (number_error) return MSG_INVALID_NUMBER_ARG;
            attr = std::clamp<int32_t>(v, 0, 255);
        }
        // Without a second number the placement belongs to the current window.
        window = current_window_id();
        if (w != std::string::npos) {
            pstr_set(num, aw.substr(w), PSTR_MAX);
            window = pstr_to_int(num);
            if (number_error) return MSG_INVALID_NUMBER_ARG;
        }
    }
    if (c.given(4)) {
        cl.prompt = arg_text(c, 4).substr(0, kPromptMax);
        // The layout must run with the new prompt before prompt_len says how much of it fits. It
        // also sets the field width that the scrolling at the end relies on.
        layout_command_row();
        cl.prompt.resize(std::min<size_t>(cl.prompt.size(), size_t(command_row_layout().prompt_len)));
        mark_redraw(kRedrawLabels | kRedrawLineField | kRedrawColumnField | kRedrawModeField);
    }
    // A negative x gives the normal placement back.
    if (c.given(5)) cl.float_x = static_cast<int16_t>(x < 0 ? -1 : std::min<int32_t>(x, std::max(0, s.columns - 2)));
    if (c.given(6)) cl.float_y = static_cast<int16_t>(std::max<int32_t>(y, 0));
    if (c.given(7)) cl.float_width = static_cast<int16_t>(std::clamp<int32_t>(width, 0, s.columns));
    if (c.given(8)) {
        cl.float_attr = static_cast<int16_t>(attr);
        cl.float_window = static_cast<int16_t>(window);
    }
    // This comes after the prompt and placement are stored, because it scrolls the cursor into the
    // field they define.
    set_command_text(text, column - 1, left - 1);
    mark_redraw(kRedrawCommandLine | kRedrawBlankCommand);
    return 0;
}

int16_t b_get_command(BuiltinCall& c) {
    const CommandLine cl = status().command;
    const bool normal = normal_placement(cl);
    int16_t rc = c.set_out_text(1, cl.text.data(), cl.text.size());
    auto put_int = [&](unsigned p, int32_t v) {
        // The first failure stays in rc and stops the outputs after it; parameters that the caller
        // left out are skipped.
        if (rc || !c.given(p)) return;
        const std::string t = std::to_string(v);
        rc = c.set_out_text(p, t.data(), t.size());
    };
    put_int(2, cl.column + 1);
    put_int(3, cl.left_edge + 1);
    if (!rc && c.given(4)) rc = c.set_out_text(4, cl.prompt.data(), cl.prompt.size());
    put_int(5, cl.float_x);
    // In normal placement the row and width come from the layout, not from the stored floating
    // values, while x is reported as stored.
    put_int(6, normal ? screen::screen().command_row : cl.float_y);
    put_int(7, normal ? command_row_layout().field_width : cl.float_width);
    if (!rc && c.given(8)) {
        const int32_t attr = normal ? command_colour()
                                    : (cl.float_attr < 0 ? screen::screen().startup_attr : cl.float_attr);
        const int32_t window = normal || cl.float_window < 0 ? current_window_id() : cl.float_window;
        const std::string t = std::to_string(attr) + " " + std::to_string(window);
        rc = c.set_out_text(8, t.data(), t.size());
    }
    return rc;
}

} // namespace

void install_cmdline() {
    const struct { Op op; BuiltinFn fn; } table[] = {
        {Op::COMMAND_STATE, b_command_state}, {Op::COMMAND_TOGGLE, b_command_toggle},
        {Op::CURSOR_COMMAND, b_cursor_command}, {Op::CURSOR_DATA, b_cursor_data},
        {Op::COMMAND_LEFT, b_command_left}, {Op::COMMAND_RIGHT, b_command_right},
        {Op::COMMAND_DELETE_CHAR, b_command_delete_char}, {Op::COMMAND_RUBOUT, b_command_rubout},
        {Op::RETRIEVE_PREV, b_retrieve_prev}, {Op::RETRIEVE_NEXT, b_retrieve_next},
        {Op::EXECUTE, b_execute}, {Op::GET_COMMAND, b_get_command}, {Op::SET_COMMAND, b_set_command},
    };
    for (const auto& e : table) vm_register_builtin(static_cast<OpcodeNo>(e.op), e.fn);
    set_command_shown(command_shown_text);

    // Characters typed while the cursor is on the command line go there;
    // everything else types as before.
    auto& hook = editor_machine().hooks.type_key;
    // The earlier hook is captured by value before it is overwritten, so keys for the text still
    // reach it. The status is read at each key, so a toggle takes effect from the next one.
    hook = [previous = hook](KeyCode code) {
        if (status().command.cursor_on) {
            // Four bytes hold the longest UTF-8 sequence.
            uint8_t bytes[4];
            const size_t n = key_typed_bytes(key_value_of_code(code), bytes);
            // A key that types nothing is dropped here and does not fall through to the text.
            if (n) command_type(std::string_view(reinterpret_cast<const char*>(bytes), n));
            return;
        }
        if (previous) previous(code);
    };
}

} // namespace torve::edit
