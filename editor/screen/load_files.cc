// `load-files`: options and file specifications on one command line.
#include <cctype>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "editor/screen/line_places.h"
#include "editor/screen/redraw.h"
#include "editor/screen/windows.h"
#include "editor/screen/status.h"
#include "engine/files.h"
#include "engine/recovery.h"
#include "engine/recovery_image.h"
#include "lib/messages/messages.h"
#include "lib/dos/dos.h"

namespace torve::screen {

namespace {

// The options in force at one point of the command line. They build up from left to right and stay
// set until changed, so each word affects only the files after it: in "+L a.c -L b.c" only a.c is
// read in line mode.
struct LoadState {
    bool a = false, bp = false, c = false, d = false, e = false, m = false, n = false, r = false;
    bool s = false, w = false, l = false, lz = false, lc = false, lw = false;
    bool p = false;  // a FIFO, device or socket is read (up to a limit) instead of refused
    // nl1 and nl2 count only while this is set. "-F" clears the flag and leaves the two bytes as
    // they were.
    bool newline_set = false;
    uint8_t nl1 = 13, nl2 = 10;
    // 0 for no record length, else 2 to 253; the option parser turns "+1" into lw instead.
    uint8_t rec_len = 0;
    int32_t undo = 0;
};

char up(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Blanks and tabs separate words; a word that begins with a double quote
// runs to the next one (the quotes dropped), so a name may hold blanks.
std::vector<std::string> split_words(std::string_view s) {
    // A quote counts only at the start of a word, so a"b c" gives the two words a"b and c". The
    // line +L "my file.txt" b gives +L, my file.txt and b.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size()) break;
        if (s[i] == '"') {
            size_t end = s.find('"', i + 1);
            // An unclosed quote takes the rest of the line. A pair with nothing between gives no
            // word, so callers get no empty words from here.
            if (end == std::string_view::npos) end = s.size();
            if (end > i + 1) out.emplace_back(s.substr(i + 1, end - i - 1));
            i = end < s.size() ? end + 1 : end;
            continue;
        }
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Takes plain decimal digits only, no sign. The limit of six digits keeps the value at or below
// 999999, so the sum cannot overflow; *v is written only on success.
bool parse_number(std::string_view s, int32_t* v) {
    if (s.empty() || s.size() > 6) return false;
    int32_t n = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        n = n * 10 + (ch - '0');
    }
    *v = n;
    return true;
}

// Line terminator letters of "F" and "T".
bool parse_newline(std::string_view x, LoadState& st) {
    // Letters are tested before numbers, and only the first letter is looked at. "D" sets the pair
    // 13, 10; the other forms put one value in both bytes, so "10" gives 10, 10. On failure st is
    // left as it was.
    if (x.empty()) return false;
    const char k = up(x[0]);
    int32_t code;
    if (k == 'U') { st.nl1 = st.nl2 = '\n'; }
    else if (k == 'D') { st.nl1 = '\r'; st.nl2 = '\n'; }
    else if (k == 'M') { st.nl1 = st.nl2 = '\r'; }
    else if (parse_number(x, &code) && code < 256) { st.nl1 = st.nl2 = static_cast<uint8_t>(code); }
    else return false;
    st.newline_set = true;
    return true;
}

// The buffer that holds the file `name`: the same name, or the same file
// by its full path (names differ in case on this host: a.txt is not A.TXT).
PoolId find_loaded(std::string_view name) {
    // The path is normalised as text, without following links: with /src as the current directory,
    // "x/../a.txt" finds a buffer named "/src/a.txt". When a full path cannot be made, only the
    // names as given are compared. The first match in index order wins.
    WindowWorld& w = world();
    std::error_code ec;
    const std::string full = std::filesystem::absolute(std::string(name), ec).lexically_normal().string();
    for (size_t i = 0; i < w.buffers.size(); ++i) {
        const BufferRec& b = w.buffers[i];
        if (!b.in_use || b.is_retrieve) continue;
        std::string_view bn = b.name();
        if (bn == name) return static_cast<PoolId>(i);
        if (bn.empty() || ec) continue;
        std::error_code ec2;
        const std::string bf = std::filesystem::absolute(std::string(bn), ec2).lexically_normal().string();
        if (!ec2 && bf == full) return static_cast<PoolId>(i);
    }
    return kNone;
}

// Moves buffer id to follow the current buffer in the ring.
void move_after_current(PoolId id) {
    // The ring is doubly linked and circular. With A, B, C in the ring and A current, moving C
    // gives A, C, B.
    WindowWorld& w = world();
    const PoolId cur = current_buffer_id();
    if (cur == kNone || cur == id) return;
    BufferRec& b = w.buffers[id];
    // Unlinking comes before c.next is read below. If the buffer already follows the current one,
    // c.next still names it until this is done, and it would be linked to itself.
    w.buffers[b.prev].next = b.next;
    w.buffers[b.next].prev = b.prev;
    if (w.first_buffer == id) w.first_buffer = b.next;
    BufferRec& c = w.buffers[cur];
    b.next = c.next;
    b.prev = cur;
    w.buffers[c.next].prev = id;
    c.next = id;
}

// Reads `path` into an initialised record with the options in force.
int16_t read_into(BufferRec& b, const std::string& path, const LoadState& st, bool* is_new) {
    LoadOptions opt;
    opt.rec_len = st.rec_len >= 2 ? st.rec_len : 0;
    // Without a chosen line end the record keeps the bytes it was initialised with, and
    // keep_newline stays at its default.
    if (st.newline_set) {
        b.text.newline1 = st.nl1;
        b.text.newline2 = st.nl2;
        opt.keep_newline = true;
    }
    if (st.l) {
        opt.read_now = true;
        opt.stop_at_ctrl_z = st.lz;
        opt.divide_now = st.lc;
    }
    if (st.rec_len == 1 || st.lw) opt.mode = LOAD_RAW;
    opt.special_files = st.p;
    LineCursor c;
    // The remembered cursors point into the text that buf_load is about to replace; seek_line
    // could otherwise start stepping from one of them.
    places_forget(b.text);
    return buf_load(c, b.text, path.c_str(), opt, is_new);
}

// Declared ahead because load_one and offer_recovery call each other.
int16_t load_one(const std::string& path, LoadState& st, int16_t* result);

// A recovery copy that an earlier session's emergency save left for this
// file is offered: on Y it is loaded too, as a buffer of its own, so that
// the user can compare and save it over the file.
void offer_recovery(const std::string& path, LoadState& st, int16_t* result) {
    // Ends the recursion: a recovery copy is opened through load_one, which comes back here with
    // the copy's own path. The ending is 11 characters long, and a name made of nothing else does
    // not count as a copy.
    if (path.size() > 11 && path.compare(path.size() - 11, 11, ".torve-save") == 0) return;
    const std::string full = file_full_path(path);
    // An image left by an editor that was killed (kill -9, power cut):
    // rebuilt into a recovery copy when it still fits the file.
    const std::string image = recovery_image_path(full);
    // The file test comes first, so the user is asked only when there is an image.
    if (!image.empty() && ::access(image.c_str(), F_OK) == 0 &&
        prompt_yes_no("Recover the unsaved changes of " + path + " from an editor that was killed? (Y/N)")) {
        std::string copy;
        const int16_t rc = recovery_image_restore(full, &copy);
        if (rc == 0) {
            load_one(copy, st, result);
            return;
        }
        // Serves as a notice only: the answer is not used, and the ordinary recovery copies are
        // still offered below.
        prompt_yes_no("The recovery image no longer fits the file (it changed) and is kept: " + image +
                      "  (any key)");
    }
    // Opens one copy at most. Copies already in a buffer are passed over without a question, and a
    // "no" goes on to the next.
    for (const std::string& copy : recovery_copies_for(full)) {
        if (find_loaded(copy) != kNone) continue;
        if (!prompt_yes_no("Recovery file " + copy + " exists.  Open it? (Y/N)")) continue;
        load_one(copy, st, result);
        return;
    }
}

// Shows one file: a buffer that already holds it is attached unless "+D" asks for a second one;
// otherwise a record is created, filled and attached. *result receives outcomes that are not
// errors, such as a new file, while the return value carries failures.
int16_t load_one(const std::string& path, LoadState& st, int16_t* result) {
    if (st.w && create_window() != 0) return MSG_TOO_MANY_WINDOWS;
    if (!st.d) {
        const PoolId id = find_loaded(path);
        if (id != kNone) {
            if (st.bp) move_after_current(id);
            BufferRec& b = world().buffers[id];
            if (b.text.block_read > 1) b.text.block_read = 1;
            return attach_buffer(id, st.c, !st.m);
        }
    }
    PoolId id;
    if (int16_t rc = create_buffer(path, &id); rc != 0) return rc;
    BufferRec& b = world().buffers[id];
    b.undo_steps = st.undo;
    b.text.undo.steps_limit = st.undo;
    // Set with OR here and for keep_open, so that the other bits of the word survive.
    if (st.e) b.text.expand_tabs_on_load = static_cast<uint16_t>(b.text.expand_tabs_on_load | 0x0400);
    if (st.n) b.text.keep_open = static_cast<uint16_t>(b.text.keep_open | 0x8000);
    if (st.s || st.l) b.text.unbacked = 1;
    bool is_new = false;
    // "A": a file that will be read-only is read in line mode.
    const bool read_only = ::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0;
    // Works on a copy, so that line mode chosen for one read-only file does not stick to the files
    // named after it.
    LoadState use = st;
    if (st.a && read_only) use.l = true;
    int16_t rc = read_into(b, path, use, &is_new);
    if (rc != 0) {
        // The record of a failed step goes; windows and views made stay.
        delete_buffer_record(id);
        return rc;
    }
    b.set_name(path);
    if (is_new) {
        *result = MSG_NEW_FILE;
    } else if (read_only) {
        b.text.block_read = 3;
        b.mode_name = "Read only";
    }
    if (PositionRec* sp = &world().positions[b.saved_position]; sp->in_use)
        if (WindowRec* w = current_window()) sp->row = static_cast<int16_t>(w->height() - 1);
    // By now the file has been read into b without an error. A file that cannot be read has
    // therefore returned above, before the current buffer's text is released.
    if (st.r) {
        BufferRec* cur = current_buffer();
        if (cur && !cur->is_retrieve && cur != &b) {
            // The file replaces the current buffer: the current record takes
            // the new text with its name; the other record goes.
            const PoolId cur_id = current_buffer_id();
            if (text_hooks().release_text) text_hooks().release_text(*cur);
            if (text_hooks().init_text) text_hooks().init_text(*cur);
            rc = read_into(*cur, path, st, &is_new);
            cur->set_name(path);
            cur->mode_name = b.mode_name;
            delete_buffer_record(id);
            for (PoolId v = cur->view_head, n = 0; v != kNone && n < static_cast<PoolId>(world().positions.size()); ++n) {
                PositionRec& p = world().positions[v];
                p.line = 1;
                p.row = 0;
                p.column = p.left_edge = 0;
                v = p.bnext;
                if (v == cur->view_head) break;
            }
            mark_everything();
            (void)cur_id;
            return rc;
        }
    }
    rc = attach_buffer(id, st.c, !st.m);
    // Asked only once the file itself is attached.
    if (rc == 0) offer_recovery(path, st, result);
    return rc;
}

} // namespace

// The words live in a function-local static, made on first use and handed out by reference;
// whatever a caller stores here is what load_args appends.
std::vector<std::string>& command_line_words() {
    static std::vector<std::string> words;
    return words;
}

int16_t load_files(std::string_view command_line) { return load_file_words(split_words(command_line)); }

// The option words go first, so they are in force for every name after them. The argument words
// are not split again: a name with blanks needs no quotes here. The address of shown is passed
// even when named is null, so one file that fails never keeps the later ones from opening.
int16_t load_args(std::string_view options, bool* named) {
    std::vector<std::string> words = split_words(options);
    const std::vector<std::string>& args = command_line_words();
    words.insert(words.end(), args.begin(), args.end());
    bool shown = false;
    const int16_t rc = load_file_words(words, &shown);
    if (named) *named = shown;
    return rc;
}

// Walks the words in order, changing st for options and loading for names. A nonzero rc ends the
// walk; result holds milder outcomes and is returned only when nothing failed.
int16_t load_file_words(const std::vector<std::string>& words, bool* named) {
    LoadState st;
    int16_t result = 0;
    int16_t rc = 0;
    // With `named`, a file that cannot be opened is named on the message
    // row and the later names still open; the first such failure is the
    // result.
    const bool each_file = named != nullptr;
    int16_t first_failure = 0;
    // Reads rc through the reference and sets it back to 0, which lets the loop go on. Only the
    // first failure is shown, so later ones do not overwrite its message.
    const auto file_failed = [&](const std::string& name) {
        if (!each_file || rc == 0) return;
        if (first_failure == 0) {
            first_failure = rc;
            show_message(std::string(pstr_view(compose_message(rc))) + ": " + name, false);
            *named = true;
        }
        rc = 0;
    };
    for (size_t i = 0; i < words.size() && rc == 0; ++i) {
        const std::string_view w = words[i];
        if (w.empty()) continue;
        // The quotes are gone by now, so even a quoted name that begins with a sign is taken as an
        // option; "./-x" reaches the file "-x".
        if (w[0] != '+' && w[0] != '-') {
            // A file specification, maybe with wildcards (a file that is
            // there by the very name is that file).
            PBuf spec{w};
            if (w.size() < PBuf::cap && path_has_wildcard(spec) && ::access(std::string(w).c_str(), F_OK) != 0) {
                FindHandle h = FIND_NEW;
                PBuf found{w};
                std::vector<std::string> names;
                // All matches are gathered and the search closed before the first load, so no load
                // runs in the middle of a search.
                for (MsgCode f = find_first(found, PBuf::cap, 0, &h); f == 0; f = find_next(h, found, PBuf::cap))
                    names.push_back(found.str());
                find_close(h);
                for (const std::string& n : names) {
                    rc = load_one(n, st, &result);
                    if (rc != 0 && !each_file) break;
                    file_failed(n);
                }
            } else {
                rc = load_one(std::string(w), st, &result);
                file_failed(std::string(w));
            }
            continue;
        }
        const bool on = w[0] == '+';
        const std::string_view rest = w.substr(1);
        if (rest.empty()) { rc = MSG_INVALID_OPTION; break; }
        const char k = up(rest[0]);
        int32_t num;
        // Numbers are tried before letters, and the sign plays no part in them.
        if (parse_number(rest, &num)) {
            // Clamped before the cast, since 300 would wrap to 44 in a byte: 300 gives 253, 0
            // gives 2 and 80 stays 80.
            st.rec_len = static_cast<uint8_t>(num > 253 ? 253 : num == 0 ? 2 : num);
            if (num == 1) { st.rec_len = 0; st.lw = true; }
            continue;
        }
        // Most options look at their first letter alone, in either case, so "+c" and "+Cx" both
        // act as "+C".
        switch (k) {
        case 'A': st.a = on; break;
        case 'B': {
            if (rest.size() >= 2 && up(rest[1]) == 'P') { st.bp = on; break; }
            if (rest.size() >= 2 && up(rest[1]) == 'I') {
                std::string_view n = rest.substr(2);
                // The number may be joined on or be the next word, "+BI3" or "+BI 3". The ++i uses
                // that word up, so it is not then loaded as a file.
                if (n.empty() && i + 1 < words.size()) n = words[++i];
                int32_t id;
                if (!parse_number(n, &id) || id >= static_cast<int32_t>(world().buffers.size()) ||
                    !world().buffers[static_cast<size_t>(id)].in_use) {
                    rc = MSG_INVALID_ARGUMENT;
                    break;
                }
                rc = attach_buffer(static_cast<PoolId>(id), st.c, !st.m);
                break;
            }
            // The rest of the line names a loaded buffer.
            std::string name;
            // The words are joined again with single blanks: "+B my file.c" looks for "my file.c".
            // Setting i to the end below keeps them from being loaded as files.
            for (size_t k = i + 1; k < words.size(); ++k) name += (k > i + 1 ? " " : "") + words[k];
            if (name.empty()) { rc = MSG_INVALID_OPTION; break; }
            const PoolId id = find_loaded(name);
            if (id == kNone) result = MSG_FILE_NOT_FOUND;
            else rc = attach_buffer(id, st.c, !st.m);
            i = words.size();
            break;
        }
        case 'C': st.c = on; break;
        case 'D': st.d = on; break;
        case 'E': st.e = on; break;
        case 'F':
            if (!on) { st.newline_set = false; break; }
            // Tested before the line end letters. What is released here stays so for the words
            // that follow, until restore_reserves after the loop.
            if (rest.size() >= 2 && up(rest[1]) == 'R') { release_reserves(true, true, false); break; }
            if (!parse_newline(rest.substr(1), st)) rc = MSG_INVALID_OPTION;
            break;
        case 'I':
            if (rest.size() >= 2 && up(rest[1]) == 'R') release_reserves(false, false, true);
            if (create_window() != 0) rc = MSG_TOO_MANY_WINDOWS;
            break;
        case 'L':
            st.l = on;
            if (!on) { st.lz = st.lc = st.lw = false; break; }
            // The letters add to those already set: "+LZ +LC" leaves both on, and only "-L" clears
            // them.
            for (char s2 : rest.substr(1)) {
                const char u = up(s2);
                if (u == 'Z') st.lz = true;
                else if (u == 'C') st.lc = true;
                else if (u == 'W') st.lw = true;
                else rc = MSG_INVALID_OPTION;
            }
            break;
        case 'M': st.m = on; break;
        case 'N': st.n = on; break;
        case 'P': st.p = on; break;
        // Accepted without effect, so a command line that holds it is not refused.
        case 'Q': break;
        case 'R': st.r = on; break;
        case 'S': st.s = on; break;
        case 'T': {
            // A new empty buffer with no file.
            LoadState t = st;
            if (rest.size() > 1 && !parse_newline(rest.substr(1), t)) { rc = MSG_INVALID_OPTION; break; }
            PoolId id;
            if ((rc = create_buffer("", &id)) != 0) break;
            BufferRec& b = world().buffers[id];
            // Lines typed into a new buffer end with LF unless the option names another end.
            const uint8_t nl1 = t.newline_set ? t.nl1 : 10, nl2 = t.newline_set ? t.nl2 : 10;
            if (b.text.in_use) {
                if ((rc = buf_set_empty_line_end(b.text, nl1, nl2)) != 0) break;
            } else {
                b.text.newline1 = nl1;
                b.text.newline2 = nl2;
            }
            rc = attach_buffer(id, st.c, !st.m);
            break;
        }
        case 'U': {
            if (!on) { st.undo = 0; break; }
            // "+U" alone means 300 steps, "+U:50" means 50 and "-U" means 0. It acts on buffers
            // created after it.
            st.undo = 300;
            if (rest.size() > 2 && rest[1] == ':') {
                if (!parse_number(rest.substr(2), &num)) { rc = MSG_INVALID_OPTION; break; }
                st.undo = num;
            }
            break;
        }
        case 'V': {
            PoolId vid = kNone;
            if (rest.size() > 1) {
                if (!parse_number(rest.substr(1), &num) || num >= static_cast<int32_t>(world().positions.size()) ||
                    !world().positions[static_cast<size_t>(num)].in_use) {
                    rc = MSG_INVALID_ARGUMENT;
                    break;
                }
                vid = static_cast<PoolId>(num);
            } else if (WindowRec* cw = current_window()) {
                // A window without a view borrows the view of the window before it. When that has
                // none either, the option does nothing and is no error.
                vid = cw->view != kNone ? cw->view : world().windows[cw->prev].view;
            }
            if (vid == kNone) break;
            // Taken by value, so nothing attach_buffer does to the positions can alter what is
            // copied into the new view. fit_view comes last because the row may come from a window
            // of another size.
            const PositionRec from = world().positions[vid];
            if ((rc = attach_buffer(from.buffer, st.c, !st.m)) == 0)
                if (PositionRec* v = current_view()) {
                    v->line = from.line;
                    v->column = from.column;
                    v->row = from.row;
                    v->left_edge = from.left_edge;
                    if (WindowRec* cw = current_window()) fit_view(*v, *cw);
                }
            break;
        }
        case 'W': st.w = on; break;
        default: rc = MSG_INVALID_OPTION; break;
        }
    }
    // Nothing in the loop returns directly, so this is reached after errors too, and reserves
    // released by "+FR" or "+IR" are restored on every path.
    restore_reserves();
    // An error that stopped the walk comes first, then the first file that failed, then result.
    if (rc == 0 && first_failure != 0) return first_failure;
    return rc != 0 ? rc : result;
}

} // namespace torve::screen
