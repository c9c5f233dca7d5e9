// Option words of the file commands: a word that starts with + or - holds
// option letters (case ignored; + sets, - clears); any other word is the
// file name, the last one counting.
#pragma once

#include <cstdint>
#include <string>

#include "lib/dos/dos.h"
#include "lib/pstr/pstr.h"

namespace torve::files {

struct OptionWords {
    std::string set, cleared;  // upper-case letters, each by its last word
    std::string name;          // "" when no name was given
    bool has(char letter) const { return set.find(letter) != std::string::npos; }
};

// -3030 for a letter outside `allowed` (upper case).
int16_t parse_option_words(const PStr* words, const char* allowed, OptionWords* out);

// The attribute bits of the letters A, D, H, R and S among `letters`.
FileAttr attribute_bits(const std::string& letters);

// A file command's result as rc, quietly: the macro tests rc, and a missing
// file is an answer rather than an error to show.
int16_t quiet_rc(int16_t rc);

// Registers insert-file-list.
void register_listing_builtin();

}  // namespace torve::files
