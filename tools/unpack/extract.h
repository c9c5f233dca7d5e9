// Extraction of an archive: the header, the directory entries and the
// output files that the decoded stream is cut into.
//
// Archive layout (little-endian): 1F 9D, a flags byte (bits 0-4 the maximum
// code width, bit 7 block mode), a 16-bit file count, a 32-bit directory
// offset, the LZW stream up to that offset, then one entry per file: a byte
// that is 1 when the times are valid, the 32-bit size, 6 unused bytes, the
// 32-bit modification and access times (seconds since 1970) and the
// NUL-terminated stored name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/unpack/lzw_decode.h"
#include "tools/unpack/unpack_types.h"

struct UnpackOptions {
  bool keep_paths = false;    // -t: recreate the stored directories
  std::string output_prefix;  // the output directory with its '/', or empty
};

// The host form of a stored name: '\' becomes '/'; without [keep_paths]
// only the part after the last '\', '/' or ':' is kept. A name that could
// reach outside the output directory (absolute, a drive prefix, a ".."
// component) is UNPACK_UNSAFE_NAME.
UnpackStatus host_entry_name(const std::string& stored, bool keep_paths,
                             std::string& name);

struct UnpackResult {
  std::string detail;         // the path or name for a "%s" message
  bool refused_names = false; // some entry was skipped for its name
};

// Extracts the archive open on [fd] with the allocated [decoder], writing
// progress lines to [out]. Returns the first fatal message code; entries
// refused for their names are reported on [out] as they come and only
// flagged in [result].
UnpackStatus unpack_archive(int fd, const UnpackOptions& options,
                            LzwDecoder& decoder, std::FILE* out,
                            UnpackResult& result);
