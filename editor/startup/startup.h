// The editor's start-up: environment, options, tables, the state file and
// the entry into the command loop.
#pragma once

#include <string>

#include "editor/startup/options.h"

namespace torve {

// Finds the state file for a start without -x: the editor's own directory
// (unless TORVECONFIG is set), then the current directory and TORVEPATH,
// then the current directory and PATH, then the installed share directory.
// The bare name when nothing is found.
std::string find_state_file(const std::string& name, const std::string& exe_dir, bool config_set);

// TORVECONFIG: a directory put at the front of TORVEPATH.
void apply_torveconfig(const char* config);

// The editor's whole start; never returns.
[[noreturn]] void start_editor(int argc, char** argv);

}  // namespace torve
