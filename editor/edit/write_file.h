// Saving the current buffer (`write-file`).
#pragma once

#include <cstdint>

#include "lib/pstr/pstr.h"

namespace torve::edit {

// Flushes the line being edited, then saves the current buffer with the
// option words (and target name) given; 0 or the save's code.
int16_t write_current_buffer(const PStr* words);
void register_write_file();

} // namespace torve::edit
