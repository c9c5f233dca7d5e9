// The macro world of the editor: names table, key tables, module code with
// its swapping, keyboard macros and buffer modes, and the state file that
// saves them all. One instance lives for the editor's whole run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "editor/names/keytab.h"
#include "editor/names/machine_port.h"
#include "editor/names/names_table.h"
#include "editor/names/records.h"

namespace torve {

using CodeHandle = uint32_t;   // 0: none (an empty key table)
using ByteCount = int32_t;
using BufferId = int16_t;

constexpr ByteCount kDefaultCodeLimit = -9216;
constexpr size_t kSettingsSize = 432;

// Code of one module or key table while it is in memory.
struct CodeObject {
    std::vector<uint8_t> bytes;
    NameNo owner = 0;
    uint32_t saved = 0;          // its state-file offset, while resident
    CodeHandle prev = 0, next = 0;
    bool listed = false;         // on the recently-used list
};

// Each buffer's mode: its key table, mode name and buffer-variable values.
struct ModeRecord {
    std::vector<std::pair<NameNo, std::string>> vars;
    NameNo keytab = 0;
    std::string mode_name = "Fundamental";
};

// What a key lookup found.
struct KeyBinding {
    enum Kind { kNone, kCommand, kMacro, kType } kind = kNone;
    NameNo name = 0;             // command or keyboard macro
    NameNo module = 0;
    uint16_t offset = 0;
};

// Key reading for prefix sequences: the command loop's reader.
class KeySource {
public:
    virtual ~KeySource() = default;
    // 0 and a key code, or an error (-3020 for a break).
    virtual int16_t read_key(KeyCode& code) = 0;
    virtual void show_prefix(const std::string& /*text*/) {}
    virtual void clear_prefix() {}
    // Does this key (a code above 128) yield a character?
    virtual bool yields_char(KeyCode code);
};

class World {
public:
    explicit World(MachinePort* machine);

    NameTable names;
    MachinePort* machine;

    // ---- Predefined names ----
    NameNo default_keys = 0, root_keys = 0, mode_keys = 0, rc_name = 0, key_not_defined = 0;
    NameNo root_table = 0;   // the key table acting as root
    NameNo mode_table = 0;   // the current mode table
    int16_t create_predefined();

    // ---- Code store and swapping ----
    CodeHandle new_object(NameNo owner, std::vector<uint8_t> bytes);
    void free_object(CodeHandle h);
    CodeObject* object(CodeHandle h);
    // The resident bytes of a module or key table name (null when not).
    uint8_t* code_of(NameNo n);
    size_t code_size(NameNo n);
    int16_t make_resident(NameNo n);
    void touch(NameNo n);  // most recently used
    void swap_out(NameNo n);
    // Never swapped out from now on: off the recently-used list and out of
    // the resident count.
    void pin(NameNo n);
    void trim_to_limit();
    // Asked when swapped-out code cannot be read back: true to retry.
    std::function<bool()> io_retry;
    ByteCount code_limit = kDefaultCodeLimit;
    ByteCount resident_bytes = 0;       // swappable code in memory
    ByteCount saved_code_limit = kDefaultCodeLimit;
    // cache-size's code limit, in KB: the saved setting always; the limit in
    // force too when one is in force and kb is not 0 (code is discarded at
    // once down to it).
    void set_code_limit_kb(int32_t kb);
    // A negative limit (the built-in -9216 among them) is no limit: shown as
    // -1, as cache-size shows its other figures without a limit.
    int32_t code_limit_kb() const { return saved_code_limit < 0 ? -1 : saved_code_limit / 1024; }

    // ---- Key lookup ----
    NameNo last_command = 0, prev_command = 0;
    NameNo answered_table = 0;    // the table that answered the last lookup
    std::string prefix_text;      // keys of the prefix sequence so far
    // Lookup for one key; `start` continues a prefix sequence in that table.
    int16_t lookup_key(KeyCode code, KeySource& keys, KeyBinding& out, NameNo start = 0);
    NameNo table_lookup(NameNo table_a, NameNo table_b, KeyIndex i, NameNo* answered);
    bool is_keytable(NameNo n) const { return names.type(n) & kNameKeyTable; }

    // ---- Modules ----
    std::string source_ext = ".e", module_ext = ".ex";
    // Load a module file (name with its path); link it and set up the
    // load entry points unless `entries` is false.
    int16_t load_module_file(const std::string& path, bool entries, NameNo& module);
    int16_t unload_module(NameNo module);
    int16_t load_command(const std::string& args, char option);
    int16_t make_command(const std::string& args);
    int16_t compile_source(const std::string& path, bool force);
    int16_t run_module_file(const std::string& path, const std::string& rest);
    void run_reload_queue();
    std::vector<std::pair<NameNo, std::string>> reload_queue;
    bool reloading = false;
    NameNo find_module(const std::string& path) const;
    // Slots that hold the argument of a module run as a command, given back
    // when the module goes.
    std::map<NameNo, VarSlot> main_arg_slots;

    // ---- State file ----
    int16_t read_state(const std::string& path, const std::string& file_args, ByteCount t_limit,
                       bool t_given);
    int16_t write_state(const std::string& path);
    // A state file written by an older translator's modules may hold one
    // prefix key's sub-table under several spellings ("t.c+x", "t.C-X"):
    // they become the one table of the canonical name, every binding kept.
    void merge_table_spellings();
    bool state_loaded = false;
    int state_fd = -1;
    std::string state_path;
    // Device, inode, size and modification time of the open state file as it
    // was opened: code is swapped in from it only while they still hold.
    std::array<int64_t, 4> state_identity{};
    void remember_state_identity();
    bool state_file_unchanged() const;
    // The saved settings block of the state file. Bytes 0..3 hold the code
    // limit (little-endian, signed); the rest holds the settings of the
    // other subsystems: filled through collect_settings by write_state, and
    // read from `settings` by start-up after read_state.
    std::array<uint8_t, kSettingsSize> settings{};
    // Fills bytes 4 and up with the other subsystems' settings before a
    // write; left empty, those bytes are written as zero.
    std::function<void(std::array<uint8_t, kSettingsSize>&)> collect_settings;
    void store_settings();
    void load_settings();

    // ---- Keyboard macros ----
    bool recording = false;
    std::string record_buf;
    size_t last_key_bytes = 0;
    int16_t record_status = 0;
    std::string replay;          // bytes still to replay
    bool replaying() const { return !replay.empty(); }
    // The key a replay gives next, left in the replay; false when none.
    bool peek_replayed(KeyCode& code) const;
    int16_t next_replayed(KeyCode& code);   // 1 when no replay
    void record_key(KeyCode code);           // every key from the keyboard; reports -3023 itself
    // A macro met inside a replay comes before the rest of the outer one.
    // A replay that keeps starting macros without ever running dry (a macro
    // that invokes itself) is stopped with -3010 rather than run for ever.
    int16_t start_replay(const std::string& text);
    void stop_macros() {
        replay.clear();
        recording = false;
        replay_nesting = 0;
    }
    int replay_nesting = 0;   // macros started since the last key from the keyboard
    std::string key_text(KeyCode code) const;

    // ---- Buffer modes ----
    std::map<BufferId, ModeRecord> modes;
    BufferId current_buffer = -1;
    void buffer_created(BufferId b);
    void buffer_freed(BufferId b);
    void switch_buffer(BufferId to);
    int16_t add_buffer_variable(NameNo var, const std::string& initial);
    int16_t set_keytab_pointer(NameNo which, NameNo table);

    // Name-match position.
    NameNo match_pos = 0;

private:
    std::vector<std::unique_ptr<CodeObject>> objects_;
    std::vector<CodeHandle> free_handles_;
    CodeHandle lru_head_ = 0;
    void lru_unlink(CodeHandle h);
    void lru_push_front(CodeHandle h);
    bool swappable(NameNo n) const;
    int16_t link_record(NameNo module, const std::vector<uint8_t>& pool, uint8_t* rec);
    int16_t read_module_records(const std::string& path, const std::string& modname, NameNo& module);
};

}  // namespace torve
