// Recovery copies: where the emergency save writes each modified buffer,
// and how the next open finds what an earlier session left.
//
// A buffer's text goes to "<file>.torve-save" beside its file, or, when
// that directory cannot take it (and for unnamed buffers), to
// "~/.torve/recover/" under the file's full path with "/" as "%". Each copy
// is created exclusively: an existing file is never written over, the next
// free name ("....1.torve-save", ...) is taken instead.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engine/buffer.h"

// The directory for copies that cannot go beside their file (with "/").
std::string recovery_dir();
// Creates a new recovery file for the file at `full` (absolute; empty for
// an unnamed buffer, then `unnamed_tag` tells buffers apart) and fills it
// through the descriptor; *written gets its name.
MsgCode recovery_create(const std::string& full, const std::function<MsgCode(int)>& fill,
                        std::string* written, const std::string& unnamed_tag = "0");
// The file's full path as one name of the recovery directory ("/" as "%").
std::string recovery_mangled(const std::string& full);
// Writes one buffer's text to a new recovery file; *written gets its name.
MsgCode recovery_write(BufRec& buf, std::string* written);
// Writes every modified buffer. Appends one line per copy ("<file> -> <copy>")
// to `report`; returns how many were written.
int recovery_write_all(std::string* report);
// The recovery copies that exist for the file at `full` (absolute path).
std::vector<std::string> recovery_copies_for(const std::string& full);
