// The command row with its status fields, the message row, the function-key
// row, console mode and the one-key prompts.
#include "editor/screen/status.h"

#include "lib/text/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "editor/screen/redraw.h"
#include "editor/screen/windows.h"
#include "lib/messages/messages.h"
#include "lib/report/report.h"

namespace torve::screen {

namespace {

// State shared by the functions below: layout_command_row() fills the layout, and the drawing
// functions read it. A message lives in two places, its text here and the kMessageShown bit in the
// redraw flags. show_message() and show_error_text() paint the row at once and set both, so a
// later redraw cycle can paint the same text again; clear_message() takes both back. Busy texts
// and one-key prompts paint the row without touching either, which is how end_busy() can restore
// the message underneath.
StatusState g_status;
// These three hooks stay null until another layer sets them. Without a reader a prompt behaves as
// if input had ended, without g_key_waiting the message delay is skipped, and without
// g_stop_macros nothing is stopped.
bool (*g_prompt_reader)(uint32_t*) = nullptr;
bool (*g_key_waiting)() = nullptr;
void (*g_stop_macros)() = nullptr;

// With no current window there is no window colour to ask for, so the default colour set picked by
// the selector stands in.
Attr command_attr() {
    if (WindowRec* w = current_window()) return window_colour(*w, kCommandColor);
    const ScreenState& s = screen();
    return static_cast<Attr>(s.default_colours[s.selector == 22 ? kSetM : kSetC][kCommandColor]);
}
Attr row_attr(int field) {
    if (WindowRec* w = current_window()) return window_colour(*w, field);
    const ScreenState& s = screen();
    return static_cast<Attr>(s.default_colours[s.selector == 22 ? kSetM : kSetC][field]);
}

// Goes straight to file descriptor 1, past stdio buffering. A short write continues from where it
// stopped; an error drops the rest of the text.
void write_console(std::string_view text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(1, text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
}

std::string code_text(int16_t code) { return std::string(pstr_view(compose_message(code))); }

// Shows a text on the message row at once, whatever the write-through flag.
void message_row_now(std::string_view text) {
    ScreenState& s = screen();
    // The old value is put back rather than false, so a caller that had already turned
    // write-through on keeps it on.
    const bool saved = s.write_through;
    s.write_through = true;
    put_text_padded(0, s.message_row, text, s.columns, row_attr(kMessageColor));
    s.write_through = saved;
    screen_sync();
}

// False means no key: either no reader is installed or the reader itself reported failure. Callers
// choose their own answer for that case.
bool read_prompt_key(uint32_t* key) { return g_prompt_reader && g_prompt_reader(key); }

// Routes the reporter's output to the message row, either drawn immediately or left for a redraw.
class RowReporter final : public ReporterDisplay {
public:
    // Takes the macro path, so the message delay applies and a waiting key suppresses the error.
    void show_message(MsgCode code, const PStr* text) override { show_macro_error(code, pstr_view(text)); }
    // Draws nothing itself: it stores the text and raises kMessageShown, and draw_message_row()
    // paints it when it is next called.
    void set_pending_message(MsgCode code, const PStr* text) override {
        g_status.message = std::string(pstr_view(text));
        g_status.message_code = code;
        g_status.sticky = false;
        mark_redraw(kMessageShown);
    }
};

} // namespace

StatusState& status() { return g_status; }

// Splits the row into prompt, input field and status area. Columns here are zero-based. Must run
// again when the prompt or the screen width changes, since the drawing functions use the stored
// result.
void layout_command_row() {
    const ScreenState& s = screen();
    CommandRowLayout& l = g_status.layout;
    const int16_t c = s.columns;
    int16_t S = static_cast<int16_t>(c / 2);
    // The status area takes half the row, less two columns once that half exceeds 37: 80 columns
    // give 38, 76 give 36, but 74 keep 37.
    if (S > 37) S = static_cast<int16_t>(S - 2);
    int16_t p = static_cast<int16_t>(std::min<size_t>(g_status.command.prompt.size(), 80));
    int16_t W = static_cast<int16_t>(c - p - S);
    // The input field keeps at least 5 columns at the prompt's expense. With 80 columns and a
    // 50-character prompt, W would be 80 - 50 - 38 = -8, so the prompt is cut to 37 and the status
    // area still starts at 42.
    if (W < 5) {
        p = static_cast<int16_t>(std::max(0, c - S - 5));
        W = 5;
    }
    l.status_width = S;
    l.field_width = W;
    l.prompt_len = p;
    l.status_start = static_cast<int16_t>(p + W);
    const int16_t P = l.status_start;
    l.wide = S > 35;
    l.labels = S > 15;
    l.label_col = P;
    // With 80 columns P is 42, which puts the line number at 49, the column number at 60 and the
    // mode field at 65, 15 wide. The offsets must match the label strings in draw_status_items().
    if (l.wide) {
        l.line_col = static_cast<int16_t>(P + 7);
        l.line_width = 6;
        l.column_col = static_cast<int16_t>(P + 18);
        l.column_width = 3;
        l.mode_col = static_cast<int16_t>(P + 23);
    } else {
        // Narrow screens: short labels (with no labels at all below 32
        // columns, where the fields overlap).
        l.line_col = static_cast<int16_t>(P + 2);
        l.line_width = 6;
        l.column_col = static_cast<int16_t>(P + 10);
        l.column_width = 3;
        l.mode_col = static_cast<int16_t>(P + 14);
    }
    l.mode_width = static_cast<int16_t>(std::max(0, c - l.mode_col));
    // The fields may have moved, so the labels, numbers, mode and command line must all be painted
    // again.
    mark_redraw(kRedrawLabels | kRedrawLineField | kRedrawColumnField | kRedrawModeField | kRedrawCommandLine);
}

const CommandRowLayout& command_row_layout() { return g_status.layout; }

namespace {
CommandShownFn g_command_shown = nullptr;
}

// Null returns draw_command_line() to its own left-edge scan.
void set_command_shown(CommandShownFn fn) { g_command_shown = fn; }

void draw_command_line() {
    const ScreenState& s = screen();
    const CommandRowLayout& l = g_status.layout;
    const CommandLine& c = g_status.command;
    const Attr a = command_attr();
    put_text_padded(0, s.command_row, std::string_view(c.prompt).substr(0, l.prompt_len), l.prompt_len, a);
    std::string shown;
    std::string_view text = c.text;
    size_t from = 0;
    if (g_command_shown) {
        // The hook has already applied the left edge, so `from` stays 0. `shown` is declared
        // outside this block because `text` is only a view into it.
        shown = g_command_shown(c.text, c.left_edge);
        text = shown;
    } else {
        // The left edge is a column: the text shown starts at the character
        // that covers it.
        for (int32_t col = 0; from < text.size() && col < c.left_edge;) {
            // Steps by whole units, adding display width to the column and byte length to the
            // offset, so a multibyte character is never split.
            const text::Unit u = text::unit_at(reinterpret_cast<const uint8_t*>(text.data()), text.size(), from);
            col += u.width;
            from += static_cast<size_t>(u.len);
        }
    }
    // A floating command line is drawn at its own position, and its usual field is blanked so that
    // no old text remains there. A float placed on the command row itself falls through to the
    // normal field.
    if (c.float_x >= 0 && c.float_y != s.command_row) {
        put_text_padded(l.prompt_len, s.command_row, "", l.field_width, a);
        const Attr fa = c.float_attr < 0 ? s.startup_attr : static_cast<Attr>(c.float_attr);
        put_text_padded(c.float_x, c.float_y, text.substr(from), c.float_width, fa);
        return;
    }
    put_text_padded(l.prompt_len, s.command_row, text.substr(from), l.field_width, a);
}

// Paints the parts named in flags, adding others when a field has moved or the buffer's disk state
// has changed.
void draw_status_items(uint32_t flags) {
    const ScreenState& s = screen();
    const CommandRowLayout& l = g_status.layout;
    const Attr a = command_attr();
    const int16_t row = s.command_row;
    PositionRec* v = current_view();
    BufferRec* b = current_buffer();
    // A number longer than its field widens the field: what follows moves
    // right and the mode field gives up the room.
    const std::string line = v ? std::to_string(v->line) : "";
    // The stored column counts from 0, the displayed one from 1.
    const std::string column = v ? std::to_string(v->column + 1) : "";
    const int16_t line_extra = static_cast<int16_t>(std::max<int>(0, static_cast<int>(line.size()) - l.line_width));
    const int16_t column_col = static_cast<int16_t>(l.column_col + line_extra);
    const int16_t mode_col = static_cast<int16_t>(
        std::min<int>(s.columns, std::max<int>(l.mode_col, column_col + static_cast<int>(column.size()) + 1)));
    // Positions and disk state as last drawn, kept between calls. Comparing against them catches a
    // shift or a state change that the caller's flags don't mention.
    static int16_t shown_column_col = 0, shown_mode_col = 0;
    static bool shown_stale = false;
    const bool stale = b && (b->text.source_changed || b->text.incomplete);
    if (stale != shown_stale) {
        shown_stale = stale;
        flags |= kRedrawModeField;
    }
    if (column_col != shown_column_col || mode_col != shown_mode_col) {
        shown_column_col = column_col;
        shown_mode_col = mode_col;
        flags |= kRedrawLabels;
    }
    if (flags & (kRedrawCommandLine | kRedrawBlankCommand)) draw_command_line();
    if (flags & kRedrawLabels) {
        if (l.labels) {
            // The gap widens the label text by as much as the line number grew, which keeps the
            // column label in step with its number.
            const std::string gap(static_cast<size_t>(line_extra), ' ');
            const std::string lab = l.wide ? "  Line        " + gap + "Col" : "L       " + gap + "C  ";
            put_text_padded(l.label_col, row, lab, static_cast<int16_t>(mode_col - l.label_col), a);
        } else {
            put_text_padded(l.label_col, row, "", static_cast<int16_t>(s.columns - l.label_col), a);
        }
        // The label text is padded up to the mode field and so wipes the numbers; they have to be
        // drawn after it.
        flags |= kRedrawLineField | kRedrawColumnField | kRedrawModeField;
    }
    if (flags & kRedrawLineField)
        put_text_padded(l.line_col, row, line, static_cast<int16_t>(l.line_width + line_extra), a);
    if (flags & kRedrawColumnField)
        put_text_padded(column_col, row, column, static_cast<int16_t>(std::max(0, mode_col - column_col)), a);
    if (flags & kRedrawModeField) {
        const int16_t mw = static_cast<int16_t>(std::max(0, s.columns - mode_col));
        std::string field(static_cast<size_t>(std::max<int16_t>(mw, 0)), ' ');
        // A file changed on disk under a buffer that still read from it says
        // so until it is saved or read again: what was not read is gone.
        const std::string name = stale ? "Disk changed" : b ? b->mode_name : "";
        std::copy_n(name.begin(), std::min<size_t>(name.size(), field.size()), field.begin());
        const char* ind = g_status.command.insert_mode ? "Ins" : "Rep";
        // The insert indicator normally takes the last three cells: with 15 cells and a
        // 4-character name it starts at 12. A long name pushes it right, leaving one space between
        // them, and whatever passes the edge is cut.
        const size_t at = std::max<size_t>(field.size() >= 3 ? field.size() - 3 : 0, name.size() + 1);
        for (size_t i = 0; i < 3 && at + i < field.size(); ++i) field[at + i] = ind[i];
        if (mw > 0) put_text_padded(mode_col, row, field, mw, a);
    }
}

// The first text that isn't empty wins: the buffer's own, then fkey_mode, then fkey_root, which
// may itself be empty.
const std::string& shown_fkey_text() {
    const BufferRec* b = current_buffer();
    if (b && !b->fkey_text.empty()) return b->fkey_text;
    if (!g_status.fkey_mode.empty()) return g_status.fkey_mode;
    return g_status.fkey_root;
}

void draw_fkey_row(bool everything) {
    const ScreenState& s = screen();
    const uint32_t f = redraw_flags();
    if (!(f & kRedrawFkeyRow) && !everything) return;
    if (s.fkey_mode == FkeyMode::Hidden) return;
    // Unless the mode is Shown, the function-key text shares the message row, and a message takes
    // precedence there.
    if (message_shown() && s.fkey_mode != FkeyMode::Shown) return;
    const int16_t row = s.fkey_mode == FkeyMode::Shown ? s.fkey_row : s.message_row;
    put_text_padded(0, row, shown_fkey_text(), s.columns, row_attr(kFkeytextColor));
}

void draw_message_row(bool everything) {
    const ScreenState& s = screen();
    // On a full redraw with no message the row is still painted, as blanks. In Overlaid mode it is
    // left alone, because draw_fkey_row() fills it.
    if (!message_shown() && !(everything && s.fkey_mode != FkeyMode::Overlaid)) return;
    put_text_padded(0, s.message_row, g_status.message, s.columns, row_attr(kMessageColor));
}

// Tests the redraw flag, not the stored text. The two can differ for a moment, as in
// before_macro_message().
bool message_shown() { return (redraw_flags() & kMessageShown) != 0; }

void message_key_arrived() {
    if (!g_status.remove_at_next_key) return;
    // Reset here as well, because clear_message() returns early when there is nothing to clear.
    g_status.remove_at_next_key = false;
    clear_message();
    screen_sync();
}

void show_message(std::string_view text, bool sticky) {
    ScreenState& s = screen();
    if (text.empty()) {
        clear_message();
        return;
    }
    // Only the stored and painted text is cut to 80 bytes; on the console the whole text is
    // written.
    g_status.message = std::string(text.substr(0, 80));
    g_status.message_code = 0;
    g_status.sticky = sticky;
    g_status.remove_at_next_key = false;
    if (s.given_back) {
        write_console(text);
        write_console("\r\n");
    } else {
        message_row_now(g_status.message);
    }
    mark_redraw(kMessageShown);
    if (s.fkey_mode == FkeyMode::Overlaid) mark_redraw(kRedrawFkeyRow);
}

namespace {
bool g_busy_shown = false;
}  // namespace

void show_busy(std::string_view text) {
    // While one busy text is up, further ones are ignored until end_busy().
    if (g_busy_shown || screen().given_back) return;
    g_busy_shown = true;
    message_row_now(text);
}

void end_busy() {
    if (!g_busy_shown) return;
    g_busy_shown = false;
    ScreenState& s = screen();
    // The busy state ends even when the screen has been given back, but then there is no row to
    // restore.
    if (s.given_back) return;
    // The message the command left (it stays until it is cleared), else
    // what the row shows without one.
    if (!g_status.message.empty()) {
        message_row_now(g_status.message);
        return;
    }
    // message_row_now() would use the message colour; the function-key text needs its own, so the
    // write-through steps are repeated here.
    const bool saved = s.write_through;
    s.write_through = true;
    if (s.fkey_mode == FkeyMode::Overlaid)
        put_text_padded(0, s.message_row, shown_fkey_text(), s.columns, row_attr(kFkeytextColor));
    else
        put_text_padded(0, s.message_row, "", s.columns, row_attr(kMessageColor));
    s.write_through = saved;
    screen_sync();
}

void show_error_message(int16_t code) { show_error_text(code, code_text(code)); }

// Unlike show_message(), keeps the text at full length and records the code with it.
void show_error_text(int16_t code, std::string_view text) {
    ScreenState& s = screen();
    g_status.message = std::string(text);
    g_status.message_code = code;
    g_status.sticky = false;
    g_status.remove_at_next_key = false;
    if (s.given_back) {
        write_console(text);
        write_console("\r\n");
    } else {
        message_row_now(text);
    }
    mark_redraw(kMessageShown);
    if (s.fkey_mode == FkeyMode::Overlaid) mark_redraw(kRedrawFkeyRow);
}

void clear_message() {
    ScreenState& s = screen();
    if (!message_shown() && g_status.message.empty() && g_status.message_code == 0) return;
    const bool was_shown = message_shown() || !g_status.message.empty() || g_status.message_code;
    clear_redraw(kMessageShown);
    g_status.message.clear();
    g_status.message_code = 0;
    g_status.sticky = false;
    g_status.remove_at_next_key = false;
    // With the screen given back only the state is reset; nothing is painted.
    if (!was_shown || s.given_back) return;
    // In Overlaid mode the function-key text comes back at once instead of a blank row.
    if (s.fkey_mode == FkeyMode::Overlaid) {
        const bool saved = s.write_through;
        s.write_through = true;
        put_text_padded(0, s.message_row, shown_fkey_text(), s.columns, row_attr(kFkeytextColor));
        s.write_through = saved;
        screen_sync();
    } else {
        message_row_now("");
    }
}

namespace {

// The message delay: false when a key arrived meanwhile (the message is not
// wanted any more). Then the screen is brought up to date under it.
bool before_macro_message() {
    if (g_status.message_delay > 0 && g_key_waiting) {
        // Polls before each 10 ms sleep and once more after the last, so a delay of 5 waits about
        // 50 ms and a key ends it early.
        for (uint32_t waited = 0; waited < g_status.message_delay; ++waited) {
            if (g_key_waiting()) return false;
            struct timespec ts{0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        if (g_key_waiting()) return false;
    }
    // Lowers the old message's flag so the cycle below doesn't paint it again. In Overlaid mode
    // the function-key flag goes too, or its text would flash up just before the new message.
    // show_message() and show_error_text() raise both again.
    clear_redraw(kMessageShown);
    if (screen().fkey_mode == FkeyMode::Overlaid) clear_redraw(kRedrawFkeyRow);
    if (!screen().given_back) redraw_cycle(false);
    return true;
}

} // namespace

void show_macro_message(std::string_view text) { show_macro_message(text, false); }

void show_macro_message(std::string_view text, bool sticky) {
    // Clearing skips the message delay and the redraw.
    if (text.empty()) {
        clear_message();
        return;
    }
    if (before_macro_message()) show_message(text, sticky);
}

void show_macro_error(int16_t code, std::string_view text) {
    if (before_macro_message()) show_error_text(code, text);
}

// Gives the screen back before writing, so the text goes to the console and not over the editor's
// rows.
void say(std::string_view text, bool line_end) {
    give_back_screen();
    write_console(text);
    if (line_end) write_console("\n");
}

int16_t pause_for_key() { return console_key_prompt("Press any key to continue"); }

int16_t console_key_prompt(std::string_view text) {
    give_back_screen();
    write_console(text);
    // The terminal is the shell's again, but one key is read as typed.
    ScreenState& s = screen();
    // Raw mode surrounds just this one read and is switched off again before the newline is
    // written.
    if (s.display) s.display->raw_keys(true);
    uint32_t key;
    read_prompt_key(&key);
    if (s.display) s.display->raw_keys(false);
    write_console("\n");
    return 0;
}

// Accepts ON or OFF in either case; another word leaves the setting unchanged and returns an
// error.
int16_t set_echo(std::string_view word) {
    std::string w;
    for (char c : word) w += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (w == "ON") g_status.echo = true;
    else if (w == "OFF") g_status.echo = false;
    else return MSG_INVALID_ARGUMENT;
    return 0;
}

// Only the first letter of table and display counts, in either case. A bad table is refused before
// anything changes.
int16_t set_fkeytext(std::string_view text, std::string_view display, std::string_view table) {
    ScreenState& s = screen();
    int16_t rc = 0;
    char t = table.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(table[0])));
    if (t != 0 && t != 'R' && t != 'M') return MSG_INVALID_OPTION;
    BufferRec* b = current_buffer();
    std::string* target;
    // R names the root text, and M the current buffer's text, or fkey_mode without a buffer. With
    // no table given, a buffer text that is in use is replaced, otherwise the root text. Storing
    // an empty text under M lets shown_fkey_text() fall through to the next level.
    if (t == 'R') target = &g_status.fkey_root;
    else if (t == 'M') target = b ? &b->fkey_text : &g_status.fkey_mode;
    else target = (b && !b->fkey_text.empty()) ? &b->fkey_text : &g_status.fkey_root;
    *target = std::string(text.substr(0, 255));
    mark_redraw(kRedrawFkeyRow);
    if (!display.empty()) {
        const char d = static_cast<char>(std::toupper(static_cast<unsigned char>(display[0])));
        if (d == 'S' || d == 'H' || d == 'O') {
            // The letter itself becomes the enum value, and get_fkeytext() casts it back. Changing
            // the mode can change which row holds the text, so the rows are laid out again and
            // everything is marked for redraw.
            s.fkey_mode = static_cast<FkeyMode>(d);
            layout_rows();
            mark_everything();
        } else {
            rc = MSG_INVALID_OPTION;
        }
    }
    return rc;
}

// R and M return the stored text even if it is empty; without a table the result is the text in
// effect. display may be null, text may not.
int16_t get_fkeytext(std::string* text, char* display, std::string_view table) {
    const char t = table.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(table[0])));
    BufferRec* b = current_buffer();
    if (t == 'R') *text = g_status.fkey_root;
    else if (t == 'M') *text = b ? b->fkey_text : g_status.fkey_mode;
    else if (t == 0) *text = shown_fkey_text();
    else return MSG_INVALID_OPTION;
    if (display) *display = static_cast<char>(screen().fkey_mode);
    return 0;
}

void set_prompt_key_reader(bool (*reader)(uint32_t*)) { g_prompt_reader = reader; }
void set_message_key_waiting(bool (*waiting)()) { g_key_waiting = waiting; }
void set_prompt_stop_hook(void (*stop_macros)()) { g_stop_macros = stop_macros; }

void prompt_key(int16_t code) {
    message_row_now(code_text(code) + ".  Type any key.");
    uint32_t key;
    read_prompt_key(&key);
    message_row_now("");
    // Macros are stopped after the key for any code except MSG_LINES_TRUNCATED, which lets them
    // continue.
    if (code != MSG_LINES_TRUNCATED && g_stop_macros) g_stop_macros();
}

// Returns 0 to ignore the error and 1 to try again.
int prompt_retry() {
    message_row_now("Spill file I/O error.  Type I to ignore.  Any other key will retry.");
    uint32_t key = 0;
    const bool got = read_prompt_key(&key);
    message_row_now("");
    // Without a keyboard (end of input) retrying would never end: ignore.
    if (!got) return 0;
    return (key == 'I' || key == 'i') ? 0 : 1;
}

bool prompt_yes_no(std::string_view question) {
    message_row_now(std::string(question));
    uint32_t key = 0;
    const bool got = read_prompt_key(&key);
    message_row_now("");
    // Without a keyboard (end of input) the answer is no: nothing is
    // written over unasked.
    return got && (key == 'Y' || key == 'y');
}

// Returns 0 with the new drive in *drive, so typing B gives "B:". Otherwise returns the code it
// was given and leaves *drive empty, either because that code doesn't offer a new drive or because
// no key could be read.
int16_t prompt_drive(int16_t code, std::string* drive) {
    drive->clear();
    if (code != MSG_DRIVE_NOT_READY && code != MSG_WRITE_PROTECTED && code != MSG_ACCESS_DENIED) {
        prompt_key(code);
        return code;
    }
    message_row_now(code_text(code) + ".  Type new drive letter");
    uint32_t key = 0;
    const bool got = read_prompt_key(&key);
    message_row_now("");
    if (!got) return code;
    if (key < 256) drive->push_back(static_cast<char>(key));
    *drive += ":";
    return 0;
}

void install_reporter_display() {
    // Static, because the reporter is handed a pointer that must stay valid after this function
    // returns.
    static RowReporter reporter;
    set_reporter_display(&reporter);
}

} // namespace torve::screen
