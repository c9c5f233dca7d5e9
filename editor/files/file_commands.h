// The file commands of the macro language: deleting, copying and changing
// the attributes of files, directories and the current directory, the file
// search along a path variable, path texts, the block cache settings and the
// directory listing.
#pragma once

#include <cstdint>
#include <string>

#include "lib/dos/dos.h"

namespace torve::files {

// Registers the built-ins with the machine. Call after the editing layer is
// installed (the listing inserts lines through the current view).
void register_file_builtins();

// Copies `source` to `dest` with its time and attributes (without the
// archive bit). A destination file this copy created or truncated is
// deleted on any error (a device written to is left); the first error is
// returned. Copying a file onto itself, copying anything but a file, and
// copying onto a directory or a pipe are refused with -5 before anything
// is opened for writing.
int16_t copy_file(const std::string& source, const std::string& dest);

// The file search of path-search, for the command line and the loaders:
// `name` in the current directory, then (a name without '/') in each
// directory of the environment variable `variable` (upper-cased; "" =
// PATH; parts split at ';' or ':'). kind 0 finds the file itself; 'P' an
// executable program of that name; 'M' (the name's extension removed) a
// program, else name.e, else name.ex. For 'P' and 'M' a shell command or a
// line with shell syntax is found as "<interpreter> -c <name>". 0 with
// the name found, -2, or -18 when the variable is not set and the current
// directory holds no usable match.
int16_t search_file(const std::string& name, const std::string& variable, char kind, std::string* found);

// One line of the directory listing (without the directory part, which the
// caller puts before `name` when wanted).
std::string listing_line(const FindResult& entry, const std::string& dir_shown);

}  // namespace torve::files
