// Keys read from a byte stream that is not a terminal (batch use): the
// bytes are taken as a terminal would send them and turned into key codes.
#pragma once

#include <cstdint>
#include <string>

#include "lib/keys/keys.h"

#if TORVE_HAVE_INTERP
#include "editor/names/editor_machine.h"
#endif

namespace torve {

// Decodes the next key from `bytes` starting at `pos`; returns false when
// no whole key is left. `at_end`: no more bytes will come, so a lone ESC is
// the ESC key.
bool decode_terminal_key(const std::string& bytes, size_t& pos, bool at_end, KeyCode& code);

#if TORVE_HAVE_INTERP
class BatchKeys : public KeyReader {
public:
    explicit BatchKeys(int fd) : fd_(fd) {}
    int16_t read(KeyCode& code) override;
    bool waiting() override;

private:
    bool fill();
    int fd_;
    std::string buf_;
    size_t pos_ = 0;
    bool eof_ = false;
};
#endif

}  // namespace torve
