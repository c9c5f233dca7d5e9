// Widths and message codes shared by the archive reader and the LZW decoder.
#pragma once

#include <cstdint>
#include <string>

using UnpackStatus = std::int16_t;  // 0 or one of the UNPACK_ codes below
using FilePos = std::int64_t;       // offset in the archive or in an output file
using EntrySize = std::uint32_t;    // uncompressed size stored in an entry
using Code = std::uint32_t;         // an LZW code, below 2^16

// Every message of the program, success being 0. The texts live in
// unpack_message(); those marked "%s" take the output path.
constexpr UnpackStatus UNPACK_OK = 0;
constexpr UnpackStatus UNPACK_NO_MEMORY = -1;
constexpr UnpackStatus UNPACK_INVALID_OPTION = -2;
constexpr UnpackStatus UNPACK_INCORRECT_VERSION = -3;
constexpr UnpackStatus UNPACK_TOO_MANY_BITS = -4;
constexpr UnpackStatus UNPACK_READ_ERROR = -5;
constexpr UnpackStatus UNPACK_WRITE_ERROR = -6;
constexpr UnpackStatus UNPACK_CREATE_ERROR = -7;      // %s
constexpr UnpackStatus UNPACK_DATE_ERROR = -8;        // %s
constexpr UnpackStatus UNPACK_BAD_DIRECTORY = -9;
constexpr UnpackStatus UNPACK_BAD_CODE = -10;
constexpr UnpackStatus UNPACK_DATA_ENDS_EARLY = -11;
constexpr UnpackStatus UNPACK_NAME_TOO_LONG = -12;
constexpr UnpackStatus UNPACK_UNSAFE_NAME = -13;      // %s, the stored name
constexpr UnpackStatus UNPACK_THROUGH_LINK = -14;     // %s, the output path

// The text of a message code; "%s" marks where the path goes.
const char* unpack_message(UnpackStatus code);

// The text of a message code with [detail] in place of its "%s".
std::string unpack_message_text(UnpackStatus code, const std::string& detail);
