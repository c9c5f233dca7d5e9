// Helpers shared by the host layer's files.
#pragma once

#include <string>

#include "lib/dos/dos.h"

namespace dos_detail {

// The NUL-terminated host name of a PStr; with strip_quotes, one pair of
// double quotes around the name is removed.
std::string host_name(const PStr* name, bool strip_quotes);
// Whether the directory part of `name` exists (the current directory for a
// name without '/').
bool parent_exists(const std::string& name);
// Host errno of a failed open/create of `name`, as a message code.
MsgCode open_error(int err, const std::string& name, MsgCode default_code);

}  // namespace dos_detail
