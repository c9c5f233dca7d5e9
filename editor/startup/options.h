// Invocation options: the option string built from TORVE and the command
// line, cut into words, and the start-up settings those words set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torve {

using KiloBytes = int32_t;
using ByteCount32 = int32_t;

// Settings fixed at start-up. The tables they size are allocated once.
struct StartupSettings {
    int16_t max_files = 30;
    int16_t max_windows = 20;
    int16_t max_views = 0;          // computed after all options unless given
    bool views_given = false;
    uint16_t string_space = 13000;  // bytes of macro string heap
    uint16_t var_slots = 1000;      // macro variable slots
    uint16_t file_handles = 0;      // derived: (files + 10) * 2, at most 254
    bool code_limit_given = false;
    ByteCount32 code_limit = 0;     // -sT in bytes
    int16_t memory_setting = 0;     // -sm, handed to the buffer engine
    int16_t screen_rows = 0;        // 0: take the terminal's
    int16_t screen_cols = 0;
    int16_t cell_height = 0;
    bool enhanced_keyboard = false;
    bool shift_hook = true;
    bool enlarge_handles = true;
    bool banner = true;
    bool ext_mem_given = false;
    int16_t ext_mem_start = 0;      // kept as START - 1024
    int16_t ext_mem_size = 0;
    bool state_file_named = false;  // -x: no search
    std::string state_file = "torve.sta";
    std::string source_ext = ".e";
    std::string module_ext = ".ex";
    std::string option_string;      // TORVE + the arguments, at most 255
    std::string file_args;          // each ordinary word preceded by a blank
    std::vector<std::string> option_words;  // the words, each argument whole (empty: cut option_string)
    std::vector<std::string> file_words;    // the ordinary words, each whole
};

// The option string: `torve_env` (at most 255 characters), then for each
// argument a blank and the argument, quoted when it holds a blank; the
// whole cut at 255 characters.
std::string build_option_string(const char* torve_env, int argc, const char* const* argv);

// The option words: the words of `torve_env`, then every argument whole,
// however long and whatever it holds.
std::vector<std::string> build_option_words(const char* torve_env, int argc, const char* const* argv);

// Cut an option string into words: blanks and tabs separate, a word that
// begins with a double quote runs to the next one (quotes dropped).
std::vector<std::string> split_option_words(const std::string& s);

// Apply every option of the option string to `st` in order; ordinary words
// go to st.file_args. Then derive the view and handle counts.
void apply_options(StartupSettings& st);

// Set the two extensions from the value of TORVEEXT (null: unchanged).
void apply_torveext(StartupSettings& st, const char* value);

// The reader of decimal option numbers: blanks, an optional sign, digits in
// 16-bit arithmetic (wrapping). `ok` is false when the word is no number.
int16_t option_number(const std::string& word, bool& ok);

}  // namespace torve
