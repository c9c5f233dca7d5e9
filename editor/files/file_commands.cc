// The file command built-ins: files, directories, the current directory,
// path texts, the file search, and the block cache settings.
#include "editor/files/file_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "editor/files/options.h"
#include "editor/files/shell.h"
#include "editor/interp/opcodes.h"
#include "editor/interp/vm.h"
#include "editor/names/editor_machine.h"
#include "editor/screen/windows.h"
#include "engine/cache.h"
#include "engine/files.h"
#include "lib/pstr/pstr.h"

namespace torve::files {

namespace {

constexpr size_t kCopyBuffer = 32000;
constexpr size_t kCopyFallback = 2000;
constexpr StrPos kSpillDirCap = 200;

std::string arg_text(BuiltinCall& c, unsigned p) { return std::string(pstr_view(c.arg(p))); }

std::string trim(std::string_view s, std::string_view chars = " ") {
    const size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return std::string();
    const size_t e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

void to_pstr(const std::string& s, PBuf* out) { pstr_set(out->data, s, PBuf::cap); }


// ---- Files ----

int16_t b_delete_file(BuiltinCall& c) {
    const std::string name = trim(arg_text(c, 1));
    if (name.empty()) return quiet_rc(MSG_FILE_NOT_FOUND);
    return quiet_rc(file_delete(name.c_str()));
}

int16_t b_copy_file(BuiltinCall& c) {
    const std::string s = trim(arg_text(c, 1), " \"");
    const std::string d = trim(arg_text(c, 2), " \"");
    return quiet_rc(copy_file(s, d));
}

int16_t b_chmod(BuiltinCall& c) {
    OptionWords w;
    if (int16_t rc = parse_option_words(c.arg(1), "ADHRS", &w); rc != 0) return quiet_rc(rc);
    if (w.name.empty()) return quiet_rc(MSG_FILE_NOT_FOUND);
    FileAttr a = 0;
    if (int16_t rc = file_attributes(w.name.c_str(), &a); rc != 0) return quiet_rc(rc);
    a = static_cast<FileAttr>(((a | attribute_bits(w.set)) & ~attribute_bits(w.cleared)) & ~ATTR_DIRECTORY);
    return quiet_rc(file_set_attributes(w.name.c_str(), a));
}

// ---- Directories ----

int16_t b_mkdir(BuiltinCall& c) {
    PBuf n;
    to_pstr(trim(arg_text(c, 1)), &n);
    return quiet_rc(dir_make(n.data));
}

int16_t b_rmdir(BuiltinCall& c) {
    PBuf n;
    to_pstr(trim(arg_text(c, 1)), &n);
    return quiet_rc(dir_remove(n.data));
}

// The drive number of the second argument means nothing on this host.
int16_t b_chdir(BuiltinCall& c) {
    PBuf n;
    to_pstr(trim(arg_text(c, 1)), &n);
    if (n.data[0] == 0) return quiet_rc(MSG_PATH_NOT_FOUND);
    return quiet_rc(dir_change(n.data));
}

int16_t b_getcwd(BuiltinCall& c) {
    PStr cwd[PATH_FULL_CAP + 1] = {0};
    if (dir_current(0, cwd, PATH_FULL_CAP) != 0) cwd[0] = 0;
    c.set_result(pstr_view(cwd));
    return 0;
}

// ---- Path texts ----

int16_t b_pathlen(BuiltinCall& c) {
    c.set_result_int(path_name_start(c.arg(1)));
    return 0;
}

int16_t b_absolute(BuiltinCall& c) {
    PStr out[PATH_FULL_CAP + 1] = {0};
    const int16_t rc = path_full(c.arg(1), out, PATH_FULL_CAP);
    if (rc != 0) return rc;
    c.set_result(pstr_view(out));
    return 0;
}

int16_t b_relative(BuiltinCall& c) {
    PStr out[PSTR_MAX + 1] = {0};
    path_relative(c.arg(1), out, PSTR_MAX);
    c.set_result(pstr_view(out));
    return 0;
}

int16_t b_machine(BuiltinCall& c) {
    c.set_result("PCDOS");
    return 0;
}

// ---- The file search ----

bool is_regular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_program(const std::string& path) { return is_regular(path) && ::access(path.c_str(), X_OK) == 0; }

std::string interpreter() {
    for (const char* v : {"COMSPEC", "SHELL"}) {
        const char* s = env_get(v);
        if (s && *s) return s;
    }
    return "/bin/sh";
}

// Commands that only the command interpreter can run: its own commands, and
// any line with redirection, pipes or other shell syntax.
bool needs_interpreter(const std::string& name) {
    static const char* const kBuiltins[] = {"cd", "export", "set", "ulimit", "umask", "alias", "source", ".", "exec", "eval"};
    if (name.find_first_of("<>|;&$`*?()\"'") != std::string::npos) return true;
    const std::string first = name.substr(0, name.find(' '));
    for (const char* b : kBuiltins)
        if (first == b) return true;
    return false;
}

// Looks for `name` in `dir` ("" = the current directory, else ending in
// '/'). kind 0: the file itself. 'P': an executable program of that name.
// 'M': a program, else the macro source name.e, else the module name.ex.
// 0 and the path found, or -2 / -18 (no usable match for P and M).
int16_t look_in(const std::string& dir, const std::string& name, char kind, std::string* found) {
    const std::string base = dir + name;
    if (kind == 0) {
        if (!is_regular(base)) return MSG_FILE_NOT_FOUND;
        *found = base;
        return 0;
    }
    if (is_program(base)) {
        *found = base;
        return 0;
    }
    if (kind == 'M') {
        for (const char* ext : {".e", ".ex"}) {
            if (is_regular(base + ext)) {
                *found = base + ext;
                return 0;
            }
        }
    }
    return MSG_NO_MORE_FILES;
}

std::vector<std::string> path_dirs(const std::string& value) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= value.size()) {
        size_t e = value.find_first_of(";:", i);
        if (e == std::string::npos) e = value.size();
        std::string d = trim(value.substr(i, e - i));
        if (!d.empty()) {
            if (d.back() != '/') d += '/';
            out.push_back(d);
        }
        i = e + 1;
    }
    return out;
}

int16_t b_path_search(BuiltinCall& c) {
    const std::string var = c.given(2) ? trim(arg_text(c, 2)) : std::string();
    const std::string k = c.given(3) ? trim(arg_text(c, 3)) : std::string();
    const char kind = k.empty() ? 0 : static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
    if (kind != 0 && kind != 'P' && kind != 'M') return MSG_INVALID_ARGUMENT;
    std::string found;
    const int16_t rc = search_file(arg_text(c, 1), var, kind, &found);
    if (rc == 0) c.set_result(found);
    vm_set_rc(rc);
    return 0;
}

// ---- Block cache settings ----

// The five figures as last given (KB, -1 = no limit). The first and third
// are the block cache's own limits and are read back from it.
int32_t g_second_figure = -1;
int32_t g_fifth_figure = -1;

// A whole number with an optional sign: -3009 otherwise.
int16_t parse_number(const std::string& w, int32_t* out) {
    size_t k = (w[0] == '-' || w[0] == '+') ? 1 : 0;
    if (k >= w.size() || w.size() - k > 10) return MSG_INVALID_NUMBER_ARG;
    int64_t v = 0;
    for (size_t i = k; i < w.size(); ++i) {
        if (w[i] < '0' || w[i] > '9') return MSG_INVALID_NUMBER_ARG;
        v = v * 10 + (w[i] - '0');
    }
    if (w[0] == '-') v = -v;
    // Limits of any size are limits (a negative one means none).
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *out = static_cast<int32_t>(v);
    return 0;
}

int16_t b_cache_size(BuiltinCall& c) {
    PBuf words;
    pstr_set(words.data, pstr_view(c.arg(1)), PBuf::cap);
    std::vector<int32_t> v;
    PBuf w;
    while (v.size() < 5 && words.data[0] != 0) {
        pstr_pop_word(words.data, w.data, PBuf::cap);
        if (w.data[0] == 0) break;
        int32_t n = 0;
        if (int16_t rc = parse_number(std::string(pstr_view(w.data)), &n); rc != 0) return rc;
        v.push_back(n);
    }
    int16_t rc = 0;
    if (!v.empty()) {
        int32_t mem = 0, sec = 0;
        cache_get_limits(&mem, &sec);
        if (v.size() >= 3) sec = v[2];
        rc = cache_set_limits(v[0], sec);
        if (rc == 0 && v.size() >= 2) g_second_figure = v[1];
        if (rc == 0 && v.size() >= 4) editor_machine().world.set_code_limit_kb(v[3]);
        if (rc == 0 && v.size() >= 5) g_fifth_figure = v[4];
    }
    int32_t mem = 0, sec = 0;
    cache_get_limits(&mem, &sec);
    c.set_result(std::to_string(mem) + " " + std::to_string(g_second_figure) + " " + std::to_string(sec) + " " +
                 std::to_string(editor_machine().world.code_limit_kb()) + " " + std::to_string(g_fifth_figure));
    return rc;
}

// backup-copy-limit [MB]: the size past which a backup that would be a copy
// on another file system is skipped; with an argument sets it first (a
// negative number: no limit). Gives the limit in force, -1 for none.
int16_t b_backup_copy_limit(BuiltinCall& c) {
    if (c.given(1)) {
        int32_t mb = 0;
        if (int16_t rc = parse_number(std::string(pstr_view(c.arg(1))), &mb); rc != 0) return rc;
        save_set_backup_copy_limit(mb < 0 ? -1 : static_cast<int64_t>(mb) << 20);
    }
    const int64_t limit = save_backup_copy_limit();
    c.set_result(std::to_string(limit < 0 ? -1 : limit >> 20));
    return 0;
}

int16_t b_spill_file_path(BuiltinCall& c) {
    if (c.given(1)) {
        std::string d = arg_text(c, 1);
        if (d.size() > kSpillDirCap - 1) d.resize(kSpillDirCap - 1);
        if (!d.empty() && d.back() != '/') d += '/';
        PBuf n;
        to_pstr(d, &n);
        spill_set_dir(n.data);
    }
    PStr dir[kSpillDirCap + 1] = {0};
    spill_get_dir(dir, kSpillDirCap);
    c.set_result(pstr_view(dir));
    return 0;
}

int16_t b_block_was_read(BuiltinCall& c) {
    screen::BufferRec* b = screen::current_buffer();
    if (!b || !b->text.in_use) {
        // No file buffer: none of its blocks was read. A query, not an error.
        c.set_result_int(0);
        return 0;
    }
    if (c.given(1)) {
        int32_t v = 0;
        if (int16_t rc = c.int_arg(1, 0, &v); rc != 0) return rc;
        b->text.block_read = static_cast<uint8_t>(v);
    }
    c.set_result_int(b->text.block_read);
    return 0;
}

}  // namespace

int16_t search_file(const std::string& name_in, const std::string& variable, char kind, std::string* found) {
    std::string name = trim(name_in);
    if (name.empty()) return MSG_FILE_NOT_FOUND;
    std::string var = variable.empty() ? std::string("PATH") : variable;
    for (char& ch : var) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (kind == 'M') {
        PBuf n;
        to_pstr(name, &n);
        path_strip(n.data, 'E');
        name = std::string(pstr_view(n.data));
    }
    if (kind != 0 && needs_interpreter(name)) {
        *found = interpreter() + " -c " + name;
        return 0;
    }
    int16_t rc = look_in("", name, kind, found);
    if (rc == 0) return 0;
    // Names with a directory are not looked for along the path.
    if (name.find('/') != std::string::npos) return MSG_FILE_NOT_FOUND;
    const char* value = env_get(var.c_str());
    if (!value) return rc;
    for (const std::string& d : path_dirs(value))
        if (look_in(d, name, kind, found) == 0) return 0;
    return MSG_FILE_NOT_FOUND;
}

// ---- Copying ----

int16_t copy_file(const std::string& source, const std::string& dest) {
    if (source.empty()) return MSG_FILE_NOT_FOUND;
    if (dest.empty()) return MSG_PATH_NOT_FOUND;
    FileAttr attrs = 0;
    if (int16_t rc = file_attributes(source.c_str(), &attrs); rc != 0) return rc;
    // Only a file's bytes are copied: a directory, pipe or device as the
    // source is refused (a pipe would wait for a writer, a device might
    // never end).
    if (attrs & (ATTR_DIRECTORY | ATTR_SYSTEM)) return MSG_ACCESS_DENIED;
    struct stat ss {}, ds {};
    const bool dest_exists = ::stat(dest.c_str(), &ds) == 0;
    if (dest_exists && (S_ISFIFO(ds.st_mode) || S_ISSOCK(ds.st_mode) || S_ISDIR(ds.st_mode))) return MSG_ACCESS_DENIED;
    if (dest_exists && ::stat(source.c_str(), &ss) == 0 && ss.st_dev == ds.st_dev && ss.st_ino == ds.st_ino)
        return MSG_ACCESS_DENIED;  // the copy would truncate its own source
    // A failed copy removes what it wrote, but never a device it wrote to.
    const bool may_delete = !dest_exists || S_ISREG(ds.st_mode);
    DosTime when = 0;
    if (int16_t rc = file_time(source.c_str(), &when); rc != 0) return rc;
    FileHandle in = -1, out = -1;
    if (int16_t rc = file_open(source.c_str(), FILE_READ, &in); rc != 0) return rc;
    if (int16_t rc = file_open(dest.c_str(), FILE_WRITE_NEW, &out); rc != 0) {
        file_close(in);
        return rc;
    }
    static uint8_t fallback[kCopyFallback];
    uint8_t* buf = static_cast<uint8_t*>(mem_alloc_with_release(kCopyBuffer));
    const DosCount size = buf ? kCopyBuffer : kCopyFallback;
    uint8_t* area = buf ? buf : fallback;
    int16_t rc = 0;
    for (;;) {
        DosCount got = 0;
        rc = file_read(in, area, size, &got);
        if (rc != 0 || got == 0) break;
        rc = file_write(out, area, got);
        if (rc != 0) break;
    }
    if (buf) mem_release(buf);
    if (rc == 0) {
        DosDateTime t;
        dos_time_split(when, &t);
        rc = file_set_time(out, t);
    }
    const int16_t crc = file_close(out);
    if (rc == 0) rc = crc;
    file_close(in);
    if (rc == 0) rc = file_set_attributes(dest.c_str(), static_cast<FileAttr>(attrs & ~ATTR_ARCHIVE));
    if (rc != 0 && may_delete) file_delete(dest.c_str());
    return rc;
}

void register_file_builtins() {
    struct Entry {
        Op op;
        BuiltinFn fn;
    };
    static const Entry kTable[] = {
        {Op::DELETE_FILE, b_delete_file},
        {Op::COPY_FILE, b_copy_file},
        {Op::CHMOD, b_chmod},
        {Op::MKDIR, b_mkdir},
        {Op::RMDIR, b_rmdir},
        {Op::CHDIR, b_chdir},
        {Op::GETCWD, b_getcwd},
        {Op::PATHLEN, b_pathlen},
        {Op::ABSOLUTE, b_absolute},
        {Op::RELATIVE, b_relative},
        {Op::MACHINE, b_machine},
        {Op::PATH_SEARCH, b_path_search},
        {Op::CACHE_SIZE, b_cache_size},
        {Op::BACKUP_COPY_LIMIT, b_backup_copy_limit},
        {Op::SPILL_FILE_PATH, b_spill_file_path},
        {Op::BLOCK_WAS_READ, b_block_was_read},
    };
    for (const Entry& e : kTable) vm_register_builtin(static_cast<OpcodeNo>(e.op), e.fn);
    register_listing_builtin();
    register_shell_builtins();
}

}  // namespace torve::files
