// The world joined to the interpreter: the module store the machine runs
// from, the name and key-binding built-ins, and the command loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "editor/interp/vm.h"
#include "editor/names/world.h"

namespace torve {

// Hooks into the editing side that the command loop and call-key use. Each
// may be left empty until its subsystem provides it.
struct EditorHooks {
    std::function<void(KeyCode)> type_key;          // a key with no command types itself
    std::function<void()> paste;                    // a bracketed paste (KEY_PASTE) arrived
    std::function<void()> undo_boundary;            // between commands and typing runs
    std::function<bool()> on_mark_applies;          // cursor in the text, shown mark in this buffer
    std::function<void()> refresh;                  // redraw while no key is waiting
    // The editor's own child programs (the automatic trvc recompile).
    std::function<int16_t(const std::string&)> run_program;
    // A command line typed or executed that names a program: its exit code
    // or a negative error; `quiet` keeps the screen (quiet-shell).
    std::function<int16_t(const std::string&, bool quiet)> run_command;
    std::function<void()> poll_break;               // a break typed at the terminal
    std::function<void(const std::string&)> show_prefix;  // keys of a prefix sequence so far
    std::function<void()> clear_prefix;
    std::function<void(const std::string&)> set_last_key;  // a key string becomes `lastkey`
    std::function<void()> started;                  // the entry points have run
};

// The key reader the command loop uses: replayed keyboard macros first,
// then the terminal (or standard input in batch use).
class KeyReader {
public:
    virtual ~KeyReader() = default;
    // 0 and a key; 1 at the end of the input.
    virtual int16_t read(KeyCode& code) = 0;
    virtual bool waiting() { return false; }
    // The reader itself takes keys from a replay and records them.
    virtual bool handles_macros() const { return false; }
};

// The module file a command word names (with the module extension added
// when it has none), as given when it holds a directory, else in the
// current directory, then along TORVEPATH and PATH; a place that holds only
// the source counts, and running the module compiles it first. Empty when
// there is none.
std::string find_macro_file(const World& world, const std::string& word);

class EditorMachine : public MachinePort, public VmHost {
public:
    EditorMachine();
    World world;
    EditorHooks hooks;
    KeyReader* keyboard = nullptr;
    std::string editor_path;

    // Register the built-ins of names, modules, key bindings, keyboard macros
    // and the state file with the machine.
    void register_builtins();
    // The command loop: never returns (batch input ending exits with 2).
    [[noreturn]] void command_loop();
    // One key through lookup and dispatch (used by the loop and call-key).
    int16_t dispatch_key(KeyCode code, bool check_on_mark, NameNo start_table);
    // Read one key: replay, else keyboard; records when recording.
    int16_t read_key(KeyCode& code);
    // Set when the input has ended (batch use).
    bool input_ended = false;

    // MachinePort
    int16_t alloc_global(VarSlot& slot) override;
    void release_global(VarSlot slot) override;
    int16_t store_global(VarSlot slot, std::string_view value) override;
    std::string read_global(VarSlot slot) override;
    int16_t push_context(NameNo owner) override;
    void pop_context() override;
    int16_t push_value(std::string_view value) override;
    int16_t push_main_arg(std::string_view value, VarSlot& slot) override;
    int16_t setup_call(NameNo module, uint16_t code_offset, uint16_t nargs, bool as_command) override;
    void run() override;
    bool module_in_use(NameNo module) override;
    void module_moved(NameNo module) override;
    int16_t save_memory(std::vector<uint8_t>& header, std::vector<uint8_t>& body) override;
    int16_t restore_memory(const std::vector<uint8_t>& header, const std::vector<uint8_t>& body) override;
    int16_t run_program(const std::string& command_line) override;

    // VmHost
    int16_t module_code(ModuleId m, const uint8_t** record, uint32_t* size) override;
    void module_name(ModuleId m, PStr* out, StrPos cap) override;
    int16_t resolve_entry(ModuleId m, uint16_t entry, ModuleId* target, CodeOffset* prologue) override;
    int16_t resolve_name(uint16_t name, ModuleId* target, CodeOffset* prologue) override;
    int16_t execute_command_line(const PStr* line, int16_t quiet) override;
    bool deferred_action() override;
    uint16_t callable_module(uint16_t name) override;
    bool is_key_table(uint16_t name) override;
    bool key_waiting() override;
    void poll_break() override;
    bool replaying_macro() override;
    void exit_editor(int status) override;

    std::function<void(int)> on_exit;  // restore the terminal before ending
    // Batch input ended: says so and ends the editor with status 2.
    [[noreturn]] void exit_at_end_of_input();

private:
    bool undo_marks_ = false;       // the command loop's own key, not replayed
    int last_typed_class_ = -1;
    // Depths below the halt markers of commands that are still suspended.
    std::vector<uint32_t> stale_markers_;
    void drop_stale_markers();
};

EditorMachine& editor_machine();  // the one instance (created on first use)

}  // namespace torve
