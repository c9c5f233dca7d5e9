// The command line's editing, its history and the running of a command line.
#include "editor/edit/cmdline.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "editor/edit/editing.h"
#include "editor/edit/editing_impl.h"
#include "editor/names/editor_machine.h"
#include "editor/screen/redraw.h"
#include "editor/screen/status.h"
#include "lib/messages/messages.h"

namespace torve::edit {

using namespace torve::screen;

namespace {

// The tab stops of the current buffer; without one, stops every 8 columns.
const BufRec& tab_source() {
    // The returned reference has to outlive this call: it names either the current buffer's own
    // record or the static fallback, which the lambda builds once, at the first call that finds no
    // buffer.
    Ctx x;
    if (Ctx::get(&x)) return x.b->text;
    static BufRec plain = [] {
        BufRec b;
        std::fill(std::begin(b.tabs), std::end(b.tabs), uint8_t(255));
        return b;
    }();
    return plain;
}

CommandLine& cmd() { return status().command; }

// Keeps the cursor column inside the command field, as the text scrolls
// sideways with the scroll style.
void scroll_into_view(CommandLine& c) {
    c.column = static_cast<int16_t>(std::clamp<int32_t>(c.column, 0, 254));
    c.left_edge = static_cast<int16_t>(std::clamp<int32_t>(c.left_edge, 0, 254));
    // The floating field's width counts when x is set and its row differs from the command row;
    // otherwise the field is the part of the command row that the layout leaves.
    // normal_placement() in the built-ins uses the same rule, and the two must agree.
    int32_t width = c.float_x >= 0 && c.float_y != screen::screen().command_row ? c.float_width
                                                                              : command_row_layout().field_width;
    // A floating width of 0 can be stored, so the arithmetic below works with at least one column.
    width = std::max<int32_t>(width, 1);
    if (c.column >= c.left_edge && c.column < c.left_edge + width) return;
    const EditState& es = edit_state();
    int32_t left;
    if (es.scroll_letter == 'S') {
        // The margin is held to half the field, so that it fits on both sides of the cursor. With
        // width 20, margin 3 and left edge 0, column 25 gives 25 - 20 + 1 + 3 = 9, which leaves
        // three columns to the right of the cursor.
        const int32_t m = std::min<int32_t>(es.scroll_margin, (width - 1) / 2);
        left = c.column < c.left_edge ? c.column - m : c.column - width + 1 + m;
    } else {
        // Other styles centre the cursor: column 49 in a field of 20 gives left edge 39. Near the
        // start the result is negative, and the clamp below brings it back to 0.
        left = c.column - width / 2;
    }
    c.left_edge = static_cast<int16_t>(std::clamp<int32_t>(left, 0, 254));
    mark_redraw(kRedrawCommandLine);
}

void changed(CommandLine& c) {
    if (c.text.size() > kCommandTextMax) c.text.resize(kCommandTextMax);
    scroll_into_view(c);
    mark_redraw(kRedrawCommandLine | kRedrawCursor);
}

bool name_char(unsigned char ch) {
    // Bytes from 128 up count as name characters, so a UTF-8 name is not broken in the middle. A
    // character outside the set ends the name without a blank: "hello(x)" gives the name "hello"
    // and the argument "(x)".
    if (ch >= 128 || std::isalnum(ch)) return true;
    // '/' joins the set as the host's path separator beside '\'.
    return std::string_view("\\:$%&#@!_-.{}~`'/").find(char(ch)) != std::string_view::npos;
}

bool executable_at(const std::string& path) {
    // The error_code form keeps a missing path from throwing. The regular-file test is needed
    // because a directory usually passes X_OK too.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> search_dirs(const char* var) {
    std::vector<std::string> dirs;
    const char* v = std::getenv(var);
    const std::string s = v ? v : "";
    size_t i = 0;
    // The test is <= so that a trailing colon still yields its empty last entry: "/bin:" gives
    // "/bin" and ".". An empty variable gives no directories.
    while (i <= s.size() && !s.empty()) {
        size_t e = s.find(':', i);
        if (e == std::string::npos) e = s.size();
        std::string d = s.substr(i, e - i);
        dirs.push_back(d.empty() ? "." : d);
        i = e + 1;
    }
    return dirs;
}

// Whether a command name that is no command of the names table names a
// macro module or a program that the editor can run.
bool runnable_elsewhere(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!find_macro_file(editor_machine().world, name).empty()) return true;
    // A name with a slash is taken as a path and is not looked for in the directories below.
    if (name.find('/') != std::string::npos) return executable_at(name);
    // A failed read of the link sets ec, and the search goes straight on to the path.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && executable_at((self.parent_path() / name).string())) return true;
    const char* path = std::getenv("PATH");
    // The two fixed directories stand in for an unset PATH; a PATH that is set but empty searches
    // nothing.
    for (auto& d : path ? search_dirs("PATH") : std::vector<std::string>{"/usr/bin", "/bin"})
        if (executable_at(d + "/" + name)) return true;
    return false;
}

} // namespace

CommandHistory& command_history() {
    static CommandHistory h;
    return h;
}

// ---- Editing ----

void command_type(std::string_view ch) {
    CommandLine& c = cmd();
    const BufRec& b = tab_source();
    const int32_t col = std::clamp<int32_t>(c.column, 0, 254);
    // The length is measured before the padding. For "ab" with the cursor at column 4 it is 2, so
    // two blanks are added and typing "c" gives "ab  c".
    const int32_t len = display_len(b, c.text);
    // Beyond the text the gap up to the cursor is filled with blanks.
    if (col > len) c.text.append(static_cast<size_t>(col - len), ' ');
    // The position p counts from 1, hence p - 1 in the string calls. A p past the last byte means
    // the end of the text, where replace mode has nothing to overwrite and inserts as well.
    const int32_t p = split_tab_at(b, c.text, col);
    if (edit_state().insert_mode() || p > static_cast<int32_t>(c.text.size()))
        c.text.insert(static_cast<size_t>(p - 1), ch);
    else
        c.text.replace(static_cast<size_t>(p - 1), static_cast<size_t>(unit_length_at(c.text, p)), ch);
    // This cut comes before changed(), whose own cut goes by bytes alone and could split a UTF-8
    // sequence.
    if (c.text.size() > kCommandTextMax)
        c.text.resize(text::fit_units(bytes_of(c.text), c.text.size(), kCommandTextMax));
    c.column = static_cast<int16_t>(std::min<int32_t>(column_after(b, c.text, p) - 1, 254));
    changed(c);
}

void command_left() {
    CommandLine& c = cmd();
    if (c.column <= 0) return;
    const BufRec& b = tab_source();
    const int32_t col = c.column;
    // To the right of the text there are no characters to step over, so the cursor moves by one
    // column.
    if (col > display_len(b, c.text)) {
        c.column = static_cast<int16_t>(col - 1);
    } else {
        // A positive t leads to the character before it, a negative one to the character -t
        // itself. With a, tab, b and the cursor on b at column 8, t is 3, so p is 2 and the cursor
        // lands on the tab's first column, 1.
        const int32_t t = convert(b, c.text, 'T', col + 1);
        const int32_t p = t < 0 ? -t : t - 1;
        c.column = static_cast<int16_t>(p >= 1 ? convert(b, c.text, 'I', p) - 1 : 0);
    }
    changed(c);
}

void command_right() {
    CommandLine& c = cmd();
    if (c.column >= 254) return;
    const BufRec& b = tab_source();
    const int32_t col = std::max<int32_t>(c.column, 0);
    // At or past the end a step is one column. On the text the cursor goes to the column after the
    // character, so from a tab at column 1 it jumps to column 8.
    if (col >= display_len(b, c.text))
        c.column = static_cast<int16_t>(col + 1);
    else
        c.column = static_cast<int16_t>(column_after(b, c.text, convert(b, c.text, 'P', col + 1)) - 1);
    c.column = std::min<int16_t>(c.column, 254);
    changed(c);
}

void command_delete_char() {
    CommandLine& c = cmd();
    const BufRec& b = tab_source();
    const int32_t col = std::max<int32_t>(c.column, 0);
    // Leaving before split_tab_at() keeps the text untouched when there is no character under the
    // cursor.
    if (col >= display_len(b, c.text)) return;
    const int32_t p = split_tab_at(b, c.text, col);
    c.text.erase(static_cast<size_t>(p - 1), static_cast<size_t>(std::max(1, unit_length_at(c.text, p))));
    changed(c);
}

void command_rubout() {
    // Without this test a rubout at column 0 would delete the first character, since
    // command_left() does nothing there. Beyond the text the step left is the whole effect,
    // because command_delete_char() then finds nothing.
    if (cmd().column <= 0) return;
    command_left();
    command_delete_char();
}

std::string command_shown_text(std::string_view text, int32_t left_edge) {
    std::string out = expand_piece(tab_source(), text, left_edge + 1, -1, 'E');
    // A tab one column wide is kept by the expansion: a blank as well.
    std::replace(out.begin(), out.end(), '\t', ' ');
    return out;
}

void set_command_text(std::string_view text, int32_t column, int32_t left_edge) {
    CommandLine& c = cmd();
    c.text.assign(text.substr(0, kCommandTextMax));
    // The column may lie past the end of the text; command_type() fills that gap when a character
    // is typed.
    c.column = static_cast<int16_t>(std::clamp<int32_t>(column, 0, 254));
    // The left edge is a wish: changed() keeps it if the cursor is then in the field. Column 0
    // with left edge 998 is first clamped to 254, then scrolled back to 0.
    c.left_edge = static_cast<int16_t>(std::clamp<int32_t>(left_edge, 0, 254));
    changed(c);
}

void set_command_cursor(bool on) {
    CommandLine& c = cmd();
    if (c.cursor_on == on) return;
    c.cursor_on = on;
    mark_redraw(kRedrawCommandLine | kRedrawCursor | kRedrawCursorLine);
}

// ---- History ----
//
// The history is the text of the hidden ".command" buffer, one command a
// line, the oldest first; where its one view stands is the place that
// retrieve-prev and retrieve-next move from (line 0, the top line, gives an
// empty command line).

namespace {

std::string history_line(LineNo n) {
    std::string text;
    BufferRec* b = retrieve_buffer();
    if (b && n >= 1 && text_hooks().line_text) text_hooks().line_text(*b, n, &text);
    return text;
}

// A new buffer holds one empty line: no command yet.
LineNo history_count() {
    BufferRec* b = retrieve_buffer();
    if (!b || !b->text.in_use) return 0;
    const LineNo n = buffer_lines(*b);
    return n == 1 && history_line(1).empty() ? 0 : n;
}

LineNo history_place() {
    PositionRec* v = retrieve_view();
    return v ? v->line : 0;
}

void set_history_place(LineNo n) {
    if (PositionRec* v = retrieve_view()) {
        v->line = n;
        v->row = n > 0 ? 0 : -1;
        v->column = v->left_edge = 0;
    }
}

void show_history_line(LineNo n) {
    set_command_text(n == 0 ? std::string() : history_line(n), 0, 0);
}

} // namespace

void remember_command(const std::string& text) {
    // From here on n is both the number of lines and the number of the last line, and it ends as
    // the new place. It changes when an edit succeeds, so a failed insertion leaves the place on
    // an existing line.
    LineNo n = history_count();
    BufferRec* b = retrieve_buffer();
    if (b && b->text.in_use && !text.empty() && (n == 0 || history_line(n) != text)) {
        LineCursor c;
        line_top(c, b->text);
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        const auto len = static_cast<int32_t>(text.size());
        // The first command overwrites the empty line of a new buffer; inserting after it would
        // leave a blank entry as the oldest.
        if (n == 0 && buffer_lines(*b) == 1) {
            if (line_goto(c, 1) == 0 && line_replace_bytes(bytes, len, c) == 0) n = 1;
        } else if ((n == 0 || line_goto(c, n) == 0) && line_insert_bytes(bytes, len, c) == 0) {
            ++n;
        }
        // One line is added at a time, so removing one is enough: the 101st brings n to 101 and
        // the deletion back to 100.
        if (n > static_cast<LineNo>(kHistoryMax)) {
            LineCursor first;
            if (line_first(first, b->text) == 0 && line_delete(first) == 0) --n;
        }
        // The history is never a file to save.
        b->text.modified = 0;
    }
    // The place moves to the last line even when the text was not stored, so retrieval after an
    // empty or repeated command starts from the newest entry.
    set_history_place(n);
    command_history().after_execute = true;
}

void retrieve_prev() {
    CommandHistory& h = command_history();
    const LineNo n = history_count();
    LineNo place = std::min(history_place(), n);
    if (!(h.after_execute && place > 0)) place = place <= 1 ? n : place - 1;
    h.after_execute = false;
    set_history_place(place);
    show_history_line(place);
}

void retrieve_next() {
    CommandHistory& h = command_history();
    const LineNo n = history_count();
    h.after_execute = false;
    const LineNo place = history_place() >= n ? 0 : history_place() + 1;
    set_history_place(place);
    show_history_line(place);
}

// ---- Running ----

CommandParts split_command_line(std::string_view line) {
    CommandParts parts;
    size_t i = line.find_first_not_of(' ');
    if (i == std::string_view::npos) return parts;
    std::string text(line.substr(i));
    // A drive letter and a colon, alone or before a blank: change the drive.
    if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
        (text.size() == 2 || text[2] == ' '))
        text = "change-drive " + text;
    // A leading number before more text: the memory a program run needs.
    size_t d = 0;
    while (d < text.size() && std::isdigit(static_cast<unsigned char>(text[d]))) ++d;
    // The digits count as a prefix if a blank and further text follow. "12 hello" gives 12 and
    // "hello", while "12" alone or "3way" stays a name.
    if (d > 0 && d < text.size() && text[d] == ' ') {
        const size_t rest = text.find_first_not_of(' ', d);
        if (rest != std::string::npos) {
            // Nine digits at most are converted, so the value fits in 32 bits.
            parts.swap_mode = static_cast<int32_t>(std::min<long>(std::strtol(text.substr(0, std::min<size_t>(d, 9)).c_str(), nullptr, 10), INT32_MAX));
            text.erase(0, rest);
        }
    }
    size_t e = 0;
    if (!text.empty() && text[0] == '"') {
        // In "hello" with its quotes the closing one is at index 6, so the name is the 5
        // characters from index 1 and the argument is sought from 7. With no closing quote the
        // rest of the line is the name.
        const size_t q = text.find('"', 1);
        parts.quoted = true;
        parts.name = text.substr(1, q == std::string::npos ? std::string::npos : q - 1);
        e = q == std::string::npos ? text.size() : q + 1;
    } else {
        while (e < text.size() && name_char(static_cast<unsigned char>(text[e]))) ++e;
        parts.name = text.substr(0, e);
    }
    // Blanks before the argument go, while those inside and after it stay.
    const size_t a = text.find_first_not_of(' ', e);
    if (a != std::string::npos) parts.argument = text.substr(a);
    return parts;
}

int16_t run_command_line(std::string_view line) {
    const CommandParts parts = split_command_line(line);
    if (parts.name.empty()) {
        // Text that starts with no name character runs nothing.
        return line.find_first_not_of(' ') == std::string_view::npos ? 0 : MSG_UNKNOWN_COMMAND;
    }
    EditorMachine& em = editor_machine();
    const NameNo n = em.world.names.find(parts.name, kNameCommand);
    // A name in the table counts as a command if its module can be linked as well; otherwise it is
    // looked for as a module or program.
    const bool is_command = n && link_module(em.world.names.at(n).link);
    if (!is_command && !runnable_elsewhere(parts.name)) return MSG_UNKNOWN_COMMAND;
    // The quotes return around a module or program name, so that a blank inside it is not taken
    // for the start of the argument.
    std::string joined = parts.quoted && !is_command ? "\"" + parts.name + "\"" : parts.name;
    if (!parts.argument.empty()) joined += " " + parts.argument;
    PBuf text;
    pstr_set(text, joined, PSTR_MAX);
    return em.execute_command_line(text, 0);
}

} // namespace torve::edit
