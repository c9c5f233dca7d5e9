// Terminal byte sequences to key codes, for batch input.
#include "editor/startup/batch_keys.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace torve {

namespace {

// Turns bytes as a terminal sends them into key codes, and feeds that decoder from a file
// descriptor. decode_terminal_key takes one key at a time and moves pos past it; it returns false
// when the bytes run out, or when they stop inside an escape sequence and more may follow.
// BatchKeys keeps its unread bytes in buf_ from pos_ on, and its read alternates between decoding
// and fill until a key comes out or the input ends.
KeyCode special(SpecialKey k, int mod) {
    // mod: the terminal's modifier parameter (2 shift, 3 alt, 5 ctrl, 6 shift+ctrl).
    switch (mod) {
    case 2: return static_cast<KeyCode>(KEY_SHIFT_SPECIAL + k);
    case 3: return static_cast<KeyCode>(KEY_ALT_SPECIAL + k);
    case 5: return static_cast<KeyCode>(KEY_CTRL_SPECIAL + k);
    case 6: return static_cast<KeyCode>(KEY_SHIFT_CTRL_SPECIAL + k);
    default: return static_cast<KeyCode>(KEY_SPECIAL + k);
    }
}

// Modifiers without a case, shift+ctrl (6) among them, give the unmodified key. F12 with mod 5 is
// KEY_CTRL_F1 + 11.
KeyCode function_key(int n, int mod) {  // n 0..11
    switch (mod) {
    case 2: return static_cast<KeyCode>(KEY_SHIFT_F1 + n);
    case 3: return static_cast<KeyCode>(KEY_ALT_F1 + n);
    case 5: return static_cast<KeyCode>(KEY_CTRL_F1 + n);
    default: return static_cast<KeyCode>(KEY_F1 + n);
    }
}

KeyCode plain_byte(unsigned char c) {
    switch (c) {
    case '\r': case '\n': return KEY_SPECIAL + SK_ENTER;
    case '\t': return KEY_SPECIAL + SK_TAB;
    case 0x7F: return KEY_SPECIAL + SK_BACKSPACE;
    case 0: return KEY_CTRL_2;
    default: return c;
    }
}

}  // namespace

bool decode_terminal_key(const std::string& b, size_t& pos, bool at_end, KeyCode& code) {
    if (pos >= b.size()) return false;
    unsigned char c = static_cast<unsigned char>(b[pos]);
    if (c != 0x1B) {
        ++pos;
        code = plain_byte(c);
        return true;
    }
    // An ESC at the end of the bytes may be the key or the start of a sequence. Unless at_end
    // settles it, pos stays on the ESC so that the next call sees it again with more bytes behind
    // it.
    if (pos + 1 >= b.size()) {
        if (!at_end) return false;
        ++pos;
        code = KEY_SPECIAL + SK_ESC;
        return true;
    }
    unsigned char n = static_cast<unsigned char>(b[pos + 1]);
    if (n == 0x1B) {
        pos += 2;
        code = KEY_ALT_SPECIAL + SK_ESC;
        return true;
    }
    // ESC before an ordinary byte is Alt with that key. Capitals are folded, so ESC A and ESC a
    // both give KEY_ALT_CHAR + 97; before a byte of 128 or more the ESC is dropped.
    if (n != '[' && n != 'O') {
        pos += 2;
        if (n == '\r' || n == '\n') code = KEY_ALT_SPECIAL + SK_ENTER;
        else if (n == 0x7F) code = KEY_ALT_SPECIAL + SK_BACKSPACE;
        else if (n < 128) code = static_cast<KeyCode>(KEY_ALT_CHAR + (n >= 'A' && n <= 'Z' ? n + 32 : n));
        else code = n;
        return true;
    }
    // CSI or SS3: parameters up to the final byte.
    size_t i = pos + 2;
    while (i < b.size() && (static_cast<unsigned char>(b[i]) < 0x40 || static_cast<unsigned char>(b[i]) > 0x7E)) ++i;
    if (i >= b.size()) {
        if (!at_end) return false;
        pos = b.size();
        code = KEY_SPECIAL + SK_ESC;
        return true;
    }
    std::string params = b.substr(pos + 2, i - pos - 2);
    char fin = b[i];
    pos = i + 1;
    // For ESC [ 1;5 A the parameters are "1;5", so p1 is 1, mod is 5 and the key is ctrl+up.
    // Without a semicolon mod stays 1, which selects the unmodified codes.
    int p1 = std::atoi(params.c_str()), mod = 1;
    size_t semi = params.find(';');
    if (semi != std::string::npos) mod = std::atoi(params.c_str() + semi + 1);
    switch (fin) {
    case 'A': code = special(SK_UP, mod); return true;
    case 'B': code = special(SK_DOWN, mod); return true;
    case 'C': code = special(SK_RIGHT, mod); return true;
    case 'D': code = special(SK_LEFT, mod); return true;
    case 'H': code = special(SK_HOME, mod); return true;
    case 'F': code = special(SK_END, mod); return true;
    case 'E': code = special(SK_PAD_5, mod); return true;
    case 'Z': code = KEY_SHIFT_SPECIAL + SK_TAB; return true;
    case 'P': case 'Q': case 'R': case 'S': code = function_key(fin - 'P', mod); return true;
    case '~':
        switch (p1) {
        case 1: case 7: code = special(SK_HOME, mod); return true;
        case 4: case 8: code = special(SK_END, mod); return true;
        case 2: code = special(SK_INS, mod); return true;
        case 3: code = special(SK_DEL, mod); return true;
        case 5: code = special(SK_PGUP, mod); return true;
        case 6: code = special(SK_PGDN, mod); return true;
        // The numbers skip 16 and 22, so the offset grows by one after each gap: 15 - 11 = 4 (F5),
        // 17 - 12 = 5 (F6), 23 - 13 = 10 (F11).
        case 11: case 12: case 13: case 14: case 15: code = function_key(p1 - 11, mod); return true;
        case 17: case 18: case 19: case 20: case 21: code = function_key(p1 - 12, mod); return true;
        case 23: case 24: code = function_key(p1 - 13, mod); return true;
        default: break;
        }
        break;
    default:
        break;
    }
    // An unknown sequence is consumed and ignored.
    return decode_terminal_key(b, pos, at_end, code);
}

#if TORVE_HAVE_INTERP
// A read error ends the input just as end of file does, and eof_ is not cleared again.
bool BatchKeys::fill() {
    if (eof_) return false;
    char tmp[4096];
    for (;;) {
        ssize_t r = ::read(fd_, tmp, sizeof tmp);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            eof_ = true;
            return false;
        }
        // Dropping the decoded bytes here keeps buf_ from growing with the whole input; pos_ must
        // go back to 0 with them.
        if (pos_ > 0) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        buf_.append(tmp, size_t(r));
        return true;
    }
}

int16_t BatchKeys::read(KeyCode& code) {
    for (;;) {
        if (decode_terminal_key(buf_, pos_, eof_, code)) return 0;
        if (!fill()) {
            // The last try passes at_end as true, so an ESC held back until now comes out as a key
            // before 1 reports the end.
            if (decode_terminal_key(buf_, pos_, true, code)) return 0;
            return 1;
        }
    }
}

bool BatchKeys::waiting() {
    if (pos_ < buf_.size()) return true;
    if (eof_) return false;
    // The zero timeout makes this a question that does not block.
    struct pollfd p {fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}
#endif

}  // namespace torve
