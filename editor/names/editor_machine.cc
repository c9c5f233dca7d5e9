// The module store behind the machine and the command loop.
#include "editor/names/editor_machine.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "editor/interp/varmem.h"
#include "lib/messages/messages.h"
#include "lib/report/report.h"
#include "lib/keys/keys.h"

namespace torve {

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::string_view view(const PStr* s) { return pstr_view(s); }

}  // namespace

EditorMachine::EditorMachine() : world(this) {}

EditorMachine& editor_machine() {
    static EditorMachine* m = new EditorMachine();
    return *m;
}

// ---- MachinePort ----

int16_t EditorMachine::alloc_global(VarSlot& slot) {
    Slot s = SLOT_NONE;
    int16_t rc = varmem_alloc_global(&s);
    slot = s;
    return rc;
}
void EditorMachine::release_global(VarSlot slot) { varmem_release_global(slot); }
int16_t EditorMachine::store_global(VarSlot slot, std::string_view value) {
    return varmem_store_text(slot, value.data(), value.size());
}
std::string EditorMachine::read_global(VarSlot slot) { return std::string(view(varmem_value(slot))); }
int16_t EditorMachine::push_context(NameNo owner) { return vm_context_push(owner); }
void EditorMachine::pop_context() { vm_context_pop(); }
int16_t EditorMachine::push_value(std::string_view value) { return vm_push_text(value.data(), value.size()); }
int16_t EditorMachine::push_main_arg(std::string_view value, VarSlot& slot) {
    Slot s = SLOT_NONE;
    if (int16_t rc = varmem_alloc_global(&s)) return rc;
    slot = s;
    if (int16_t rc = varmem_store_text(s, value.data(), value.size())) return rc;
    if (int16_t rc = vm_push_text("", 0)) return rc;
    varmem_stack_set_ref(vm_stack_depth() - 1, s);
    return 0;
}

int16_t EditorMachine::setup_call(NameNo module, uint16_t code_offset, uint16_t nargs, bool as_command) {
    return vm_call_setup(module, code_offset, nargs, as_command);
}
void EditorMachine::run() { vm_run(); }
bool EditorMachine::module_in_use(NameNo module) { return vm_module_in_use(module); }
void EditorMachine::module_moved(NameNo module) { vm_module_moved(module); }

int16_t EditorMachine::save_memory(std::vector<uint8_t>& header, std::vector<uint8_t>& body) {
    body.clear();
    varmem_save_image(&body);
    header.assign(32, 0);
    uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) header[i] = uint8_t(n >> (8 * i));
    return 0;
}

int16_t EditorMachine::restore_memory(const std::vector<uint8_t>& header, const std::vector<uint8_t>& body) {
    uint32_t n = 0;
    for (int i = 0; i < 4 && i < int(header.size()); ++i) n |= uint32_t(header[i]) << (8 * i);
    if (n != body.size()) return MSG_INCORRECT_VERSION;
    return varmem_load_image(body.data(), body.size());
}

int16_t EditorMachine::run_program(const std::string& command_line) {
    if (hooks.run_program) return hooks.run_program(command_line);
    return MSG_FILE_NOT_FOUND;
}

std::string find_macro_file(const World& world, const std::string& word) {
    const std::string& module_ext = world.module_ext;
    const std::string& source_ext = world.source_ext;
    namespace fs = std::filesystem;
    std::string name = word;
    std::string ext = fs::path(word).extension().string();
    if (ext.empty()) name += module_ext;
    else if (ext != module_ext) return {};
    const std::string source = name.substr(0, name.size() - module_ext.size()) + source_ext;
    std::error_code ec;
    auto found = [&](const std::string& module, const std::string& src) {
        return fs::is_regular_file(module, ec) || fs::is_regular_file(src, ec);
    };
    if (name.find('/') != std::string::npos) return found(name, source) ? name : std::string();
    std::vector<std::string> dirs{"."};
    for (const char* var : {"TORVEPATH", "PATH"}) {
        const char* v = std::getenv(var);
        std::string s = v ? v : "";
        size_t i = 0;
        while (i < s.size()) {
            size_t e = s.find_first_of(";:", i);
            if (e == std::string::npos) e = s.size();
            std::string d = s.substr(i, e - i);
            size_t b = d.find_first_not_of(' ');
            if (b != std::string::npos) dirs.push_back(d.substr(b));
            i = e + 1;
        }
    }
    for (const std::string& d : dirs) {
        std::string cand = d;
        cand += '/';
        if (found(cand + name, cand + source)) return cand + name;
    }
    return {};
}

// ---- VmHost ----

int16_t EditorMachine::module_code(ModuleId m, const uint8_t** record, uint32_t* size) {
    if (!(world.names.type(m) & kNameModule)) {
        message_set_argument(std::string_view(world.names.name(m)).substr(0, 200));
        return MSG_PROC_NOT_FOUND;
    }
    // Swapped-out code that cannot be read back is a read error, not a
    // missing procedure.
    if (int16_t rc = world.make_resident(m)) return rc;
    if (!world.code_of(m)) return MSG_ERROR_READING;
    *record = world.code_of(m);
    *size = static_cast<uint32_t>(world.code_size(m));
    return 0;
}

void EditorMachine::module_name(ModuleId m, PStr* out, StrPos cap) {
    pstr_set(out, world.names.name(m), cap);
}

int16_t EditorMachine::resolve_name(uint16_t name, ModuleId* target, CodeOffset* prologue) {
    uint16_t t = world.names.type(name);
    if (!(t & (kNameCommand | kNameProc))) return MSG_INVALID_ARGUMENT;
    uint32_t link = world.names.at(name).link;
    NameNo mod = link_module(link);
    if (!mod || !(world.names.type(mod) & kNameModule)) {
        message_set_argument(std::string_view(world.names.name(name)).substr(0, 200));
        return MSG_PROC_NOT_FOUND;
    }
    *target = mod;
    *prologue = link_offset(link);
    return 0;
}

int16_t EditorMachine::resolve_entry(ModuleId m, uint16_t entry, ModuleId* target, CodeOffset* prologue) {
    const uint8_t* r = world.code_of(m);
    if (!r) return MSG_PROC_NOT_FOUND;
    size_t len = world.code_size(m), vt = rd16(r + 2), n = rd16(r + 4);
    if (entry > n || vt + (size_t(entry) + 1) * 8 > len) return MSG_INVALID_ARGUMENT;
    const uint8_t* e = r + vt + size_t(entry) * 8;
    uint16_t kind = rd16(e + 2) & 0x03FF;
    if (kind == 64) {
        *target = m;
        *prologue = rd16(e + 6);
        return 0;
    }
    NameNo name = rd16(e);
    if (!(world.names.type(name) & (kNameCommand | kNameProc | kNameProcRef))) {
        message_set_argument(std::string_view(world.names.name(name)).substr(0, 200));
        return MSG_PROC_NOT_FOUND;
    }
    uint32_t link = world.names.at(name).link;
    NameNo mod = link_module(link);
    if (!mod || !(world.names.type(mod) & kNameModule)) {
        message_set_argument(std::string_view(world.names.name(name)).substr(0, 200));
        return MSG_PROC_NOT_FOUND;
    }
    *target = mod;
    *prologue = link_offset(link);
    return 0;
}

int16_t EditorMachine::execute_command_line(const PStr* line, int16_t quiet) {
    std::string text(view(line));
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string::npos) return 0;
    size_t e = text.find_first_of(" \t", i);
    std::string word = text.substr(i, e == std::string::npos ? std::string::npos : e - i);
    std::string rest = e == std::string::npos ? std::string() : text.substr(e + 1);
    NameNo cmd = world.names.find(word, kNameCommand);
    if (cmd && link_module(world.names.at(cmd).link)) {
        ModuleId mod;
        CodeOffset off;
        if (int16_t rc = resolve_name(cmd, &mod, &off)) return rc;
        VmIndexState* st = vm_index_state();
        st->command_prev = st->command_last;
        st->command_last = cmd;
        if (int16_t rc = vm_context_push(0)) return rc;
        uint16_t argc = 1;
        int16_t rc = vm_push_text(rest.data(), rest.size());
        if (!rc && quiet) {
            rc = vm_push_int(quiet);
            argc = 2;
        }
        if (!rc) rc = vm_call_setup(mod, off, argc, true);
        if (rc) {
            vm_context_pop();
            return rc;
        }
        vm_run();
        vm_context_pop();
        // rc stays what the command left (70000, a text); callers that take
        // a status get its 16-bit form.
        vm_keep_rc();
        return static_cast<int16_t>(std::strtol(read_global(SLOT_RC).c_str(), nullptr, 10));
    }
    // A compiled macro file runs as a one-shot command.
    std::string path = find_macro_file(world, word);
    if (!path.empty()) {
        int16_t rc = world.run_module_file(path, rest);
        if (rc) return rc;
        vm_run();
        return 0;
    }
    if (hooks.run_command) return hooks.run_command(text, quiet != 0);
    return run_program(text);
}

bool EditorMachine::deferred_action() {
    int32_t owner = vm_context_owner();
    if (owner > 0 && vm_context_depth() > 1) {
        vm_context_pop();
        world.unload_module(static_cast<NameNo>(owner));
        return false;
    }
    // Reloads wait until the interpreter is idle at the top level.
    if (!world.reloading && !world.reload_queue.empty() && vm_context_depth() == 1 && vm_call_level() == 0) {
        world.run_reload_queue();
        return vm_call_level() > 0;
    }
    return false;
}

uint16_t EditorMachine::callable_module(uint16_t name) {
    if (!(world.names.type(name) & (kNameCommand | kNameProc))) return 0;
    NameNo m = link_module(world.names.at(name).link);
    return (world.names.type(m) & kNameModule) ? m : 0;
}

bool EditorMachine::is_key_table(uint16_t name) { return world.is_keytable(name); }
void EditorMachine::poll_break() {
    if (hooks.poll_break) hooks.poll_break();
}

bool EditorMachine::key_waiting() { return world.replaying() || (keyboard && keyboard->waiting()); }
bool EditorMachine::replaying_macro() { return world.replaying(); }

void EditorMachine::exit_editor(int status) {
    std::fflush(stdout);
    if (on_exit) on_exit(status);
    std::_Exit(status);
}

// ---- Keys and the command loop ----

int16_t EditorMachine::read_key(KeyCode& code) {
    if (keyboard && keyboard->handles_macros()) {
        if (hooks.refresh && !world.replaying() && !keyboard->waiting()) hooks.refresh();
        int16_t rc = keyboard->read(code);
        if (rc) input_ended = true;
        return rc;
    }
    if (world.next_replayed(code) == 0) return 0;
    if (!keyboard) return 1;
    if (hooks.refresh && !keyboard->waiting()) hooks.refresh();
    int16_t rc = keyboard->read(code);
    if (rc) {
        input_ended = true;
        return rc;
    }
    world.record_key(code);
    return 0;
}

namespace {

// Reads the keys of a prefix sequence for the lookup.
class LoopKeys : public KeySource {
public:
    explicit LoopKeys(EditorMachine& m) : m_(m) {}
    int16_t read_key(KeyCode& code) override {
        int16_t rc = m_.read_key(code);
        // A paste in the middle of a prefix sequence is text all the same;
        // the sequence still waits for its key.
        while (rc == 0 && code == KEY_PASTE) {
            if (m_.hooks.paste) m_.hooks.paste();
            rc = m_.read_key(code);
        }
        if (rc > 0) m_.exit_at_end_of_input();
        if (vm_break_set() && vm_context_break_word() != -1) {
            vm_clear_break();
            return MSG_BREAK_PRESSED;
        }
        return rc;
    }
    void show_prefix(const std::string& text) override {
        pstr_set(vm_index_state()->prefix_keys, text, 30);
        if (m_.hooks.show_prefix) m_.hooks.show_prefix(text);
    }
    void clear_prefix() override {
        if (m_.hooks.clear_prefix) m_.hooks.clear_prefix();
    }

private:
    EditorMachine& m_;
};

}  // namespace

void EditorMachine::exit_at_end_of_input() {
    std::fflush(stdout);
    std::fputs("torve: end of input\n", stderr);
    exit_editor(2);
    std::_Exit(2);
}

int16_t EditorMachine::dispatch_key(KeyCode code, bool check_on_mark, NameNo start_table) {
    LoopKeys keys(*this);
    KeyBinding b;
    int16_t rc = world.lookup_key(code, keys, b, start_table);
    VmIndexState* st = vm_index_state();
    st->answered_table = world.answered_table;
    if (rc) return rc;
    if (b.kind == KeyBinding::kCommand) {
        st->binding_prev = st->binding_last;
        st->binding_last = b.name;
        st->command_prev = st->command_last;
        st->command_last = b.name;
    }
    // Typed characters of one class (word character or not) share an undo
    // step; a key that runs a command starts a new one. This goes by the
    // key's own binding, also when the on-mark command takes the key (and
    // types it with call-key), so typing groups the same with a mark shown.
    if (undo_marks_ && hooks.undo_boundary) {
        int cls = -1;
        if (b.kind == KeyBinding::kType) {
            int ch = key_char(key_value_of_code(code));
            // Letters beyond ASCII (UTF-8 character keys) are word characters.
            cls = (key_is_utf8(code) || (ch >= 0 && (std::isalnum(ch) || ch == '_'))) ? 1 : 0;
        }
        if (cls < 0 || cls != last_typed_class_) hooks.undo_boundary();
        last_typed_class_ = cls;
    }
    if (check_on_mark && hooks.on_mark_applies && hooks.on_mark_applies()) {
        NameNo n = world.table_lookup(world.root_table, world.mode_table, kOnMarkIndex, nullptr);
        if ((world.names.type(n) & kNameCommand)) {
            NameNo mod = link_module(world.names.at(n).link);
            if ((world.names.type(mod) & kNameModule) && (world.names.at(mod).residency & kResResident)) {
                world.touch(mod);
                return vm_call_setup(mod, link_offset(world.names.at(n).link), 0, true);
            }
        }
    }
    switch (b.kind) {
    case KeyBinding::kCommand:
        return vm_call_setup(b.module, b.offset, 0, true);
    case KeyBinding::kMacro:
        return world.start_replay(world.names.value(b.name));
    case KeyBinding::kType:
        if (hooks.type_key) hooks.type_key(code);
        return 0;
    case KeyBinding::kNone:
        return 0;
    }
    return 0;
}

// A command that suspended itself leaves its marker below its frames; the
// marker is dropped once the macro has ended and it is on top again, or
// forgotten when an unwind has taken it.
void EditorMachine::drop_stale_markers() {
    while (!stale_markers_.empty()) {
        uint32_t base = stale_markers_.back();
        uint32_t depth = vm_stack_depth();
        if (depth <= base) {
            stale_markers_.pop_back();
        } else if (depth == base + 1 && vm_call_level() == 0) {
            vm_pop();
            stale_markers_.pop_back();
        } else {
            break;
        }
    }
}

void EditorMachine::command_loop() {
    vm_run();
    // The context of the start-up entry points has done its work: keys run
    // at the top level.
    while (vm_context_depth() > 1 && vm_call_level() == 0) vm_context_pop();
    if (!world.reload_queue.empty()) {
        world.run_reload_queue();
        vm_run();
    }
    if (hooks.started) hooks.started();
    const char* trace = std::getenv("TORVE_TRACE_CODE");
    bool trace_code = trace && *trace;
    if (hooks.undo_boundary) hooks.undo_boundary();
    for (;;) {
        bool replaying = world.replaying();
        KeyCode code;
        // The keys of one command (a prefix sequence counts whole) are what
        // get-macro leaves out when this command ends a recording; once a
        // recording has ended (by end-kbd-macro, an error or stop) they stay
        // known for a get-macro of a later command.
        if (world.recording) world.last_key_bytes = 0;
        int16_t rc = read_key(code);
        if (rc > 0) exit_at_end_of_input();
        if (vm_break_set()) {
            vm_clear_break();
            if (vm_context_break_word() != -1) {
                world.stop_macros();
                report_error(MSG_BREAK_PRESSED);
                continue;
            }
        }
        // A marker value below the command's frame: a halt (an error, or
        // `stop`) unwinds the expression stack to the start of the context
        // and takes the marker with it.
        drop_stale_markers();
        if (code == KEY_PASTE) {
            // A paste is text, not keys: no binding runs, and it is one
            // undo step of its own.
            if (hooks.undo_boundary) hooks.undo_boundary();
            if (hooks.paste) hooks.paste();
            if (hooks.undo_boundary) hooks.undo_boundary();
            last_typed_class_ = -1;
            continue;
        }
        uint32_t base = vm_stack_depth();
        bool marked = vm_push_text("", 0) == 0;
        undo_marks_ = !replaying;
        rc = dispatch_key(code, true, 0);
        undo_marks_ = false;
        if (rc) {
            if (marked && vm_stack_depth() > base) vm_pop();
            report_error(rc);
            continue;
        }
        MsgCode before = last_error_code();
        vm_run();
        uint32_t depth = vm_stack_depth();
        bool halted = marked && depth <= base;
        if (marked && depth == base + 1) vm_pop();
        else if (marked && depth > base + 1) stale_markers_.push_back(base);
        // A macro halted by an error or by `stop` also ends the replay and
        // the recording.
        MsgCode after = last_error_code();
        if (halted || (after != before && (message_flags(after) & (MSG_FLAG_FATAL | MSG_FLAG_INTERP))))
            world.stop_macros();
        if (trace_code)
            std::fprintf(stderr, "resident %ld limit %ld\n", static_cast<long>(world.resident_bytes),
                         static_cast<long>(world.code_limit));
    }
}

}  // namespace torve
