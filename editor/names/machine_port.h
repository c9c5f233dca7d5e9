// What the names, module and state code needs of the macro machine. The
// editor fills it in from the interpreter; tests may fill it with a fake.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "editor/names/names_table.h"

namespace torve {

using VarSlot = uint16_t;

class MachinePort {
public:
    virtual ~MachinePort() = default;

    // Global variable slots.
    virtual int16_t alloc_global(VarSlot& slot) = 0;
    virtual void release_global(VarSlot slot) = 0;
    virtual int16_t store_global(VarSlot slot, std::string_view value) = 0;
    virtual std::string read_global(VarSlot slot) = 0;

    // Calls are set up, not run: the next run executes them, the last set up
    // first. owner: 0 none, else the module run as a command.
    virtual int16_t push_context(NameNo owner) = 0;
    virtual void pop_context() = 0;
    virtual int16_t push_value(std::string_view value) = 0;
    // The argument of defmain, which takes it by reference: the value goes
    // into a fresh global slot (given back in `slot`) and a reference to it
    // is pushed.
    virtual int16_t push_main_arg(std::string_view value, VarSlot& slot) {
        slot = 0;
        return push_value(value);
    }
    virtual int16_t setup_call(NameNo module, uint16_t code_offset, uint16_t nargs, bool as_command) = 0;
    virtual void run() = 0;

    // The module is current, or the module of a call frame or context.
    virtual bool module_in_use(NameNo module) = 0;
    // Code bytes moved or went away: the machine drops what it cached.
    virtual void module_moved(NameNo /*module*/) {}

    // The variable memory for the state file: header (32 bytes) and body.
    virtual int16_t save_memory(std::vector<uint8_t>& header, std::vector<uint8_t>& body) = 0;
    virtual int16_t restore_memory(const std::vector<uint8_t>& header, const std::vector<uint8_t>& body) = 0;

    // Run a command line as a child program (the compile of `make`);
    // returns its result code.
    virtual int16_t run_program(const std::string& command_line) = 0;
};

}  // namespace torve
