// Running programs from macros: the shell built-in, the command
// interpreter and the redirections the editor does itself, and the
// process built-ins of the other operating system, which do nothing here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torve::files {

// Registers shell, shell-state, concur-shell, process-info, stop-process
// and the memory and system-call built-ins (called by
// register_file_builtins).
void register_shell_builtins();

// The command interpreter: COMSPEC when set, else SHELL, else /bin/sh.
std::string command_interpreter();

// 1 when the command line must go through the command interpreter: its
// first word is one of the interpreter's own commands, or the line holds
// shell syntax (redirection, pipes, quotes, variables, patterns, ...).
bool is_interpreter_command(const std::string& line);

struct RunOptions {
    bool quiet = false;        // the screen stays the editor's ("Q", quiet-shell)
    bool show_output = false;  // "E": redirected output is shown as well
    bool pause = true;         // "Hit any key to continue" after a program that had the screen
};

// The one runner of command lines as programs, for the shell built-in, the
// command line's execute and typed program names. A leading number (the
// memory the program asks for) is dropped. The editor itself does a single
// "> name" redirection and "2>&1" (outside double quotes); what is left
// goes through the interpreter ("<interpreter> -c line") when it needs one,
// else its first word is the program and the others its arguments,
// unsplit. On a terminal the screen is given back around the run unless
// `quiet`, and the pause follows. 0 and the exit code (128 + the signal
// for a child a signal ended), or the error when the child did not run
// (-2 when the program is missing; a redirection file that cannot be
// created gives its code and nothing runs).
int16_t run_program_line(const std::string& line, const RunOptions& options, int32_t* exit_code);


// Runs "[memory KB] program args..." as a child program: the program is
// looked for next to the editor's executable first, then along PATH.
// Its exit status (128 + the signal that ended it), or a negative code when
// it did not run: -2 when the program is missing, -2044 when the host
// refuses a command line (with its environment) that long.
// Without `keep_input` the child's standard input is /dev/null, so that it
// reads nothing of the editor's own input.
int16_t run_child_program(const std::string& command_line, bool keep_input = false);
// The runner itself, for words already split (words[0] the program, found
// as run_child_program finds it; no word is re-split or seen by a shell).
// 0 when the child ran, with its exit status (128 + signal when a signal
// ended it); -2 when the program is missing or cannot be started.
int16_t run_child_words(const std::vector<std::string>& words, bool keep_input, int32_t* exit_code);


}  // namespace torve::files
