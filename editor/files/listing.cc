// insert-file-list: one line per matching file inserted after the cursor,
// in fixed columns (size, date, time, attributes, then the name), with an
// optional walk through the subdirectories.
#include <cstdio>
#include <string>

#include "editor/edit/editing.h"
#include "editor/edit/editing_impl.h"
#include "editor/edit/whole.h"
#include "editor/files/file_commands.h"
#include "editor/files/options.h"
#include "editor/interp/opcodes.h"
#include "editor/interp/vm.h"
#include "editor/screen/line_places.h"
#include "editor/screen/redraw.h"
#include "engine/buffer.h"

namespace torve::files {

// The size in columns 3-11. A size of 1,000,000,000 bytes or more takes the
// two blanks before it as well (up to 11 digits, about 93 GB), and beyond
// that is given in KB with a K, so every later column stays in place.
std::string size_field(std::uint64_t size) {
    char out[32];
    if (size < 1000000000ULL) std::snprintf(out, sizeof out, "  %9llu", static_cast<unsigned long long>(size));
    else if (size < 100000000000ULL) std::snprintf(out, sizeof out, "%11llu", static_cast<unsigned long long>(size));
    else std::snprintf(out, sizeof out, "%10lluK", static_cast<unsigned long long>(size / 1024));
    return out;
}

std::string listing_line(const FindResult& e, const std::string& dir_shown) {
    char date[16], time[16], attr[8];
    const std::string size = (e.attributes & ATTR_DIRECTORY) ? std::string("   <DIR>   ") : size_field(e.size);
    char d[16];
    std::snprintf(d, sizeof d, "%u-%02u-%02u", unsigned(e.time.month), unsigned(e.time.day),
                  unsigned(e.time.year % 100));
    std::snprintf(date, sizeof date, "%10s", d);
    const unsigned h = e.time.hour, h12 = h % 12 == 0 ? 12 : h % 12;
    char t[16];
    std::snprintf(t, sizeof t, "%u:%02u%c", h12, unsigned(e.time.minute), h < 12 ? 'a' : 'p');
    std::snprintf(time, sizeof time, "%8s", t);
    const FileAttr a = e.attributes;
    std::snprintf(attr, sizeof attr, " %c%c%c%c%c", (a & ATTR_READONLY) ? 'R' : '-', (a & ATTR_HIDDEN) ? 'H' : '-',
                  (a & ATTR_SYSTEM) ? 'S' : '-', (a & ATTR_DIRECTORY) ? 'D' : '-', (a & ATTR_ARCHIVE) ? 'A' : '-');
    std::string line = size + date + time + attr + "  ";
    return line + dir_shown + e.name;
}

namespace {

struct Walk {
    edit::Ctx x;
    LineCursor lc;
    FileAttr mask = 0;
    bool show_dir = false, tree = false;
    int32_t inserted = 0;
    int16_t error = 0;  // the first failure other than "nothing matched"
};

// A failure of one search: no match is not an error of the listing.
void note(Walk& w, int16_t rc) {
    if (rc != 0 && rc != MSG_NO_MORE_FILES && rc != MSG_FILE_NOT_FOUND && w.error == 0) w.error = rc;
}

// Lists `dir` (ending in '/') with `pattern`, then, for the tree walk, its
// subdirectories depth first. The walk is bounded by the path capacity:
// entries whose full name would not fit are never returned.
int16_t list_dir(Walk& w, const std::string& dir, const std::string& pattern) {
    PStr path[PATH_FULL_CAP + 1] = {0};
    pstr_set(path, dir + pattern, PATH_FULL_CAP);
    FindHandle h = FIND_NEW;
    int16_t rc = find_first(path, PATH_FULL_CAP, w.mask, &h);
    while (rc == 0) {
        const FindResult* r = find_result(h);
        if (!r) break;
        const std::string line = listing_line(*r, w.show_dir ? dir : std::string());
        PStr text[PSTR_MAX + 1] = {0};
        pstr_set(text, line, PSTR_MAX);
        if (int16_t irc = line_insert(text, w.lc); irc != 0) {
            find_close(h);
            return irc;
        }
        ++w.inserted;
        rc = find_next(h, path, PATH_FULL_CAP);
    }
    find_close(h);
    note(w, rc);
    if (!w.tree) return 0;
    pstr_set(path, dir + "*", PATH_FULL_CAP);
    h = FIND_NEW;
    rc = find_first(path, PATH_FULL_CAP, static_cast<FileAttr>(w.mask | ATTR_DIRECTORY), &h);
    while (rc == 0) {
        const FindResult* r = find_result(h);
        if (!r) break;
        if ((r->attributes & ATTR_DIRECTORY) && r->name[0] != '.') {
            if (int16_t lrc = list_dir(w, dir + r->name + "/", pattern); lrc != 0) {
                find_close(h);
                return lrc;
            }
        }
        rc = find_next(h, path, PATH_FULL_CAP);
    }
    find_close(h);
    note(w, rc);
    return 0;
}

int16_t list_files(BuiltinCall& c) {
    OptionWords o;
    if (int16_t rc = parse_option_words(c.arg(1), "ADHRSPTV", &o); rc != 0) return rc;
    Walk w;
    if (!edit::Ctx::get(&w.x)) return MSG_INVALID_ARGUMENT;
    w.mask = attribute_bits(o.set);
    w.show_dir = o.has('P');
    w.tree = o.has('T');
    PBuf wanted;
    pstr_set(wanted.data, o.name.empty() ? std::string("*.*") : o.name, PBuf::cap);
    PStr full[PATH_FULL_CAP + 1] = {0};
    if (int16_t rc = path_full(wanted.data, full, PATH_FULL_CAP); rc != 0) return rc;
    const std::string f(pstr_view(full));
    const StrPos cut = path_name_start(full);
    const std::string dir = f.substr(0, cut), pattern = f.substr(cut);
    if (int16_t rc = edit::flush_line(); rc != 0) return rc;
    if (int16_t rc = screen::seek_line(w.x.b->text, w.x.v->line, &w.lc); rc != 0) return rc;
    // The listing goes in whole or not at all.
    edit::WholeOrNothing whole;
    if (int16_t rc = whole.begin(*w.x.b, nullptr); rc != 0) return rc;
    const int16_t rc = list_dir(w, dir, pattern.empty() ? std::string("*.*") : pattern);
    if (rc != 0) {
        whole.end(rc);
        w.inserted = 0;
    }
    if (w.inserted > 0) {
        w.x.v->line += w.inserted;
        edit::scroll_after_lines(w.x, w.inserted);
        edit::set_column(w.x, 0);
        screen::mark_redraw(screen::kRedrawBufferWindows | screen::kRedrawWindowText);
    }
    if (rc != 0) return rc;
    if (w.inserted > 0) return 0;
    return w.error ? w.error : MSG_FILE_NOT_FOUND;
}

int16_t b_insert_file_list(BuiltinCall& c) { return quiet_rc(list_files(c)); }

}  // namespace

void register_listing_builtin() {
    vm_register_builtin(static_cast<OpcodeNo>(Op::INSERT_FILE_LIST), b_insert_file_list);
}

}  // namespace torve::files
