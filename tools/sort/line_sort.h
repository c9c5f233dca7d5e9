// The sort behind trvsort: the lines of a file into a new file, in memory
// when they fit the memory limit, otherwise as sorted runs in a spill file
// that are merged (an external merge sort). Memory stays near the limit
// whatever the file size; one line longer than the limit is the exception,
// it is held whole. A large piece is sorted in parts on a few threads and
// merged when the limit has room for a second array of entries; the order
// is the same either way.
//
// A line is the bytes up to and including its line end: LF (a CR before
// it belongs to the end), or CR alone in a file that has no LF in its first
// read. Each line keeps its own end; a last line without one gets the
// file's. A Ctrl-Z that is the file's last byte stays the last byte.
// Lines compare by their text without the end, a line that holds a tab in
// its tab-expanded form (a stop every 8 columns, over the whole line),
// byte by byte, ASCII letters folded to upper case when asked; the shorter
// of two lines with an equal common part is smaller, and equal lines keep
// their input order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace line_sort {

struct Options {
  bool ignore_case = false;
  std::uint64_t memory_bytes = 64 << 20;  // the limit for text, keys and entries
  std::string spill_dir = ".";            // tried first, then TMP, TMPDIR, "."
};

enum class Status {
  ok,
  open_source,   // the source cannot be opened or is not a regular file
  read_source,   // reading the source or the spill file failed
  no_memory,
  open_output,   // the destination cannot be created
  write_output,  // writing or closing the destination failed
  spill,         // no spill file could be made, or writing it failed
};

// Sorts `source` into `dest`. The destination is opened only after the
// whole source has been read, so both may name the same file.
Status sort_file(const std::string& source, const std::string& dest, const Options& opt);

// What the last sort did, for the benchmark and the tests.
struct Stats {
  std::uint64_t lines = 0;
  std::uint64_t runs = 0;         // sorted pieces written to the spill file (0: all in memory)
  std::uint64_t merge_passes = 0; // passes over the spill file before the last merge
};
const Stats& last_stats();

}  // namespace line_sort
