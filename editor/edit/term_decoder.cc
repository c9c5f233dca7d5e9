// Terminal byte sequences -> BIOS keyboard words and mouse reports.
#include "editor/edit/term_decoder.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "editor/edit/key_translate.h"
#include "editor/screen/display.h"
#include "lib/keys/keys.h"
#include "lib/text/text.h"

namespace torve::edit {

namespace {

// Decodes the bytes a terminal sends into key, mouse, paste and report events. feed appends bytes
// to a buffer, and next takes events off its front through parse_one, which chooses the plain, SS3
// or CSI parser by the leading bytes. Each parser answers Event, Skip (drop the used bytes and go
// on) or Need (keep the bytes until more arrive). The idle argument settles input that could still
// grow, such as a lone ESC. An open paste and the pressed mouse buttons are kept between calls, so
// reports must be decoded in order.
constexpr unsigned kModShift = 1, kModAlt = 2, kModCtrl = 4;
// Longest run of parameter bytes accepted in a sequence. Without a limit, an unfinished sequence
// could hold back input for as long as bytes of that kind came.
constexpr size_t kMaxSequence = 64;

// The modifier bits do not tell left from right, so Shift is reported as the left Shift key.
uint16_t flags_of(unsigned mods) {
    uint16_t s = 0;
    if (mods & kModShift) s |= kShiftLeft;
    if (mods & kModAlt) s |= kAlt;
    if (mods & kModCtrl) s |= kCtrl;
    return s;
}

// xterm's modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl, 8 Meta).
unsigned mods_of_param(int p) {
    // An absent parameter arrives as 0, and 1 means no modifier held.
    if (p < 2) return 0;
    // For example 6 gives 5, Shift and Ctrl. 9 gives 8, Meta, which is treated as Alt. Higher bits
    // are dropped.
    const unsigned m = static_cast<unsigned>(p - 1);
    unsigned out = m & 7;
    if (m & 8) out |= kModAlt;
    return out;
}

// BIOS words of the special keys: plain, with Shift, Ctrl, Alt.
const uint16_t kSpecialWords[SK_COUNT][4] = {
    {0x1C0D, 0x1C0D, 0x1C0A, 0x1C00}, // ENTER
    {0x0F09, 0x0F00, 0x9400, 0xA500}, // TAB
    {0x011B, 0x011B, 0x011B, 0x0100}, // ESC
    {0x0E08, 0x0E08, 0x0E7F, 0x0E00}, // BACKSPACE
    {0x372A, 0x372A, 0x9600, 0x3700}, // PAD-STAR
    {0x4E2B, 0x4E2B, 0x9000, 0x4E00}, // PAD-PLUS
    {0x4A2D, 0x4A2D, 0x8E00, 0x4A00}, // PAD-MINUS
    {0x4700, 0x4700, 0x7700, 0x9700}, // HOME
    {0x4F00, 0x4F00, 0x7500, 0x9F00}, // END
    {0x4B00, 0x4B00, 0x7300, 0x9B00}, // LEFT
    {0x4D00, 0x4D00, 0x7400, 0x9D00}, // RIGHT
    {0x4800, 0x4800, 0x8D00, 0x9800}, // UP
    {0x5000, 0x5000, 0x9100, 0xA000}, // DOWN
    {0x4C00, 0x4C00, 0x8F00, 0x4C00}, // PAD-5
    {0x4900, 0x4900, 0x8400, 0x9900}, // PGUP
    {0x5100, 0x5100, 0x7600, 0xA100}, // PGDN
    {0x5300, 0x5300, 0x9300, 0xA300}, // DEL
    {0x5200, 0x5200, 0x9200, 0xA200}, // INS
    {0xE02F, 0xE02F, 0x9500, 0xA400}, // PAD-SLASH
};

// The table has one column per modifier, so with several held Alt wins over Ctrl and Ctrl over
// Shift. The shift flags still carry them all: Ctrl+Shift+Left gives word 0x7300 with both flags.
// The rows must stay in the order of the SK_ numbers.
void special_event(int sk, unsigned mods, InputEvent* ev) {
    const int col = (mods & kModAlt) ? 3 : (mods & kModCtrl) ? 2 : (mods & kModShift) ? 1 : 0;
    ev->kind = InputEvent::Kind::Key;
    ev->word = kSpecialWords[sk][col];
    ev->shift = flags_of(mods);
}

// n counts from 0 for F1 to 11 for F12. F1 to F10 have consecutive codes within each modifier, so
// Shift+F3 is 0x54 + 2, word 0x5600. F11 and F12 lie outside those runs and need their own tables.
void fkey_event(int n, unsigned mods, InputEvent* ev) {
    static const uint8_t kF11[4] = {0x85, 0x87, 0x89, 0x8B}, kF12[4] = {0x86, 0x88, 0x8A, 0x8C};
    const int col = (mods & kModAlt) ? 3 : (mods & kModCtrl) ? 2 : (mods & kModShift) ? 1 : 0;
    uint8_t code;
    if (n < 10) code = static_cast<uint8_t>((col == 0 ? 0x3B : col == 1 ? 0x54 : col == 2 ? 0x5E : 0x68) + n);
    else code = n == 10 ? kF11[col] : kF12[col];
    ev->kind = InputEvent::Kind::Key;
    ev->word = static_cast<uint16_t>(code << 8);
    ev->shift = flags_of(mods);
}

// The mouse wheel has no key of the PC keyboard: a notch up or down
// arrives as Ctrl+Up or Ctrl+Down, whatever is held with it, and the
// command set binds those to scrolling. A sideways wheel gives no key.
bool wheel_event(int button, InputEvent* ev) {
    // The callers have already tested bit 64, which marks a wheel. The low two bits give the
    // direction: 64 is up, 65 down, 66 and 67 sideways.
    switch (button & 3) {
    case 0: special_event(SK_UP, kModCtrl, ev); return true;
    case 1: special_event(SK_DOWN, kModCtrl, ev); return true;
    default: return false;
    }
}

// US layout: scan code of each printable character, and whether it needs
// Shift.
struct CharScan { uint8_t scan; bool shifted; };
// Each string is a keyboard row in scan code order, so a character's scan code is the row's first
// code plus its position: 'd' is at 2 in the row starting at 0x1E, giving 0x20.
CharScan scan_of(uint8_t c) {
    static const char kPlain[] = "1234567890-=";
    static const char kShifted[] = "!@#$%^&*()_+";
    static const char kRowQ[] = "qwertyuiop[]", kRowQs[] = "QWERTYUIOP{}";
    static const char kRowA[] = "asdfghjkl;'`", kRowAs[] = "ASDFGHJKL:\"~";
    static const char kRowZ[] = "zxcvbnm,./", kRowZs[] = "ZXCVBNM<>?";
    auto find = [c](const char* row) -> int {
        const char* p = std::strchr(row, static_cast<char>(c));
        // strchr also finds the terminating zero, so a zero character must be ruled out here.
        return (p && c) ? static_cast<int>(p - row) : -1;
    };
    int i;
    if ((i = find(kPlain)) >= 0) return {static_cast<uint8_t>(0x02 + i), false};
    if ((i = find(kShifted)) >= 0) return {static_cast<uint8_t>(0x02 + i), true};
    if ((i = find(kRowQ)) >= 0) return {static_cast<uint8_t>(0x10 + i), false};
    if ((i = find(kRowQs)) >= 0) return {static_cast<uint8_t>(0x10 + i), true};
    if ((i = find(kRowA)) >= 0) return {static_cast<uint8_t>(0x1E + i), false};
    if ((i = find(kRowAs)) >= 0) return {static_cast<uint8_t>(0x1E + i), true};
    if ((i = find(kRowZ)) >= 0) return {static_cast<uint8_t>(0x2C + i), false};
    if ((i = find(kRowZs)) >= 0) return {static_cast<uint8_t>(0x2C + i), true};
    // These keys do not fit the runs above and are matched one by one.
    if (c == '\\') return {0x2B, false};
    if (c == '|') return {0x2B, true};
    if (c == ' ') return {0x39, false};
    return {0, false};
}

// The scan code of the Alt code of an unshifted character, 0 when none.
uint8_t alt_scan_of(uint8_t c) {
    // The digit row has separate Alt codes that are not its scan codes: '3' gives 0x7A.
    if (c >= '1' && c <= '9') return static_cast<uint8_t>(0x78 + (c - '1'));
    if (c == '0') return 0x81;
    if (c == '-') return 0x82;
    if (c == '=') return 0x83;
    const CharScan cs = scan_of(c);
    // The range runs from 'q' to '/', which leaves out the digit row, already handled above, and
    // the space bar at 0x39.
    return (cs.scan >= 0x10 && cs.scan <= 0x35) ? cs.scan : 0;
}

// Gives the character the same key makes without Shift, or the character itself. The two strings
// are matched by position, so they must keep the same length and order: '?' gives '/'.
uint8_t unshifted(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c + 32);
    static const char kShifted[] = "!@#$%^&*()_+{}:\"~|<>?";
    static const char kBase[] = "1234567890-=[];'`\\,./";
    const char* p = std::strchr(kShifted, static_cast<char>(c));
    return (p && c) ? static_cast<uint8_t>(kBase[p - kShifted]) : c;
}

} // namespace

// Finds the code page 437 byte of a code point, or 0 when it has none. The reverse table is built
// on the first call that needs it, from the UTF-8 text of bytes 128 to 254.
uint8_t cp437_of_codepoint(uint32_t cp) {
    if (cp < 128) return static_cast<uint8_t>(cp);
    static std::vector<std::pair<uint32_t, uint8_t>> table;
    if (table.empty()) {
        for (int b = 128; b < 255; ++b) {
            const unsigned char* s = reinterpret_cast<const unsigned char*>(screen::cp437_utf8(static_cast<uint8_t>(b)));
            uint32_t v = 0;
            // A lead byte below 0xE0 starts a two-byte form, otherwise three bytes are read. C3 A9
            // becomes 0xE9.
            if (s[0] < 0xE0) v = ((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu);
            else v = ((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
            table.emplace_back(v, static_cast<uint8_t>(b));
        }
    }
    for (const auto& [v, b] : table)
        if (v == cp) return b;
    return 0;
}

// Builds the key event of a character with modifiers, or returns false when the character makes no
// key. ASCII gets a BIOS word, scan code high and character low; anything above travels as a code
// point with word 0.
bool char_key_event(uint32_t cp, unsigned mods, InputEvent* ev) {
    ev->kind = InputEvent::Kind::Key;
    ev->codepoint = 0;
    if (cp >= 128) {
        // Refuses values past the end of Unicode, surrogates, and the control codes 0x80 to 0x9F.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0) return false;
        ev->word = 0;
        ev->codepoint = cp;
        ev->shift = flags_of(mods);
        return true;
    }
    uint8_t c = static_cast<uint8_t>(cp);
    // Control characters have no key here: the callers turn them into named keys or Ctrl with a
    // letter first.
    if (c < 32 || c == 127) return false;
    const CharScan cs = scan_of(c);
    // A terminal may send just 'A' with no modifier, so a character that needs Shift brings the
    // flag itself.
    if (cs.shifted) mods |= kModShift;
    ev->shift = flags_of(mods);
    // Ctrl and Alt codes belong to the key, not the character, so both cases of a letter must lead
    // to the same one.
    const uint8_t base = unshifted(c);
    if (mods & kModCtrl) {
        const bool alt = mods & kModAlt;
        if (base >= 'a' && base <= 'z') {
            const uint8_t scan = scan_of(base).scan;
            // Ctrl+C is scan 0x2E with character 3, word 0x2E03. With Alt held too, the character
            // part is zero: 0x2E00.
            ev->word = alt ? static_cast<uint16_t>(scan << 8) : static_cast<uint16_t>((scan << 8) | (base & 0x1F));
            return true;
        }
        struct CtrlChar { uint8_t ch; uint16_t word; };
        // Keys besides the letters that have a Ctrl word. The lookup uses the unshifted character,
        // so Ctrl with '@' finds '2'.
        static const CtrlChar kCtrlChars[] = {
            {'2', 0x0300}, {'[', 0x1A1B}, {'\\', 0x2B1C}, {']', 0x1B1D}, {'6', 0x071E}, {'-', 0x0C1F},
        };
        for (const CtrlChar& cc : kCtrlChars)
            if (cc.ch == base) {
                if (alt && alt_scan_of(base)) ev->word = static_cast<uint16_t>(alt_scan_of(base) << 8);
                else ev->word = cc.word;
                return true;
            }
        // Other characters have no Ctrl word: they keep their own character, and Ctrl shows in the
        // shift flags alone.
        ev->word = static_cast<uint16_t>((cs.scan << 8) | c);
        return true;
    }
    if (mods & kModAlt) {
        const uint8_t as = alt_scan_of(base);
        // Letters and digits have Alt codes of their own; other characters
        // keep their character with the Alt flag.
        if (as && ((base >= 'a' && base <= 'z') || (base >= '0' && base <= '9') || base == c)) {
            // The test looks at the key, so Alt with '!' gives the code of '1', 0x7800. Unshifted
            // punctuation passes as well, '-' giving 0x8200, while '?' falls through and keeps
            // 0x353F.
            ev->word = static_cast<uint16_t>(as << 8);
            return true;
        }
    }
    ev->word = static_cast<uint16_t>((cs.scan << 8) | c);
    return true;
}

// A piece of a paste end marker that was set aside goes back in front of the new bytes, so that a
// marker cut by a pause is still recognized whole.
void TermDecoder::feed(const uint8_t* bytes, size_t n) {
    if (!paste_marker_.empty()) {
        in_.insert(in_.begin(), paste_marker_.begin(), paste_marker_.end());
        paste_marker_.clear();
    }
    in_.insert(in_.end(), bytes, bytes + n);
}

// A code point becomes a one-byte key when UTF-8 is off and code page 437 has it, otherwise
// KEY_UTF8 plus the code point. ignore_shift matters just for BIOS words.
KeyCode event_key(const InputEvent& ev, bool ignore_shift) {
    if (ev.codepoint) {
        const uint8_t b = text::utf8_on() ? 0 : cp437_of_codepoint(ev.codepoint);
        return b ? KeyCode(b) : KEY_UTF8 + ev.codepoint;
    }
    return translate_bios_key(ev.word, ev.shift, ignore_shift);
}

// Returns false when no complete event is at hand. Pass idle as true when no further bytes are
// expected soon: it lets a lone ESC count as the key and drops or sets aside cut sequences.
bool TermDecoder::next(InputEvent* ev, bool idle) {
    // Nothing of an earlier event stays (a code point would make the next
    // key that character again).
    *ev = InputEvent();
    while (!in_.empty()) {
        size_t used = 0;
        const Parse p = parse_one(idle, ev, &used);
        // The unfinished bytes stay in the buffer and are parsed again from their start on the
        // next call.
        if (p == Parse::Need) return false;
        // At least one byte goes on each pass, so the loop ends whatever the parser reports.
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(std::max<size_t>(used, 1)));
        if (p == Parse::Event) return true;
    }
    return false;
}

// Decodes one character at position at, which is 1 when an ESC before it stands for Alt. The
// default is to use up that one byte, so a malformed character costs its first byte and what
// follows is read afresh.
TermDecoder::Parse TermDecoder::parse_plain(size_t at, bool idle, InputEvent* ev, size_t* used, uint16_t mods) {
    const uint8_t c = in_[at];
    *used = at + 1;
    switch (c) {
    case 0x0D: special_event(SK_ENTER, mods, ev); return Parse::Event;
    case 0x0A:
        // Line feed is either the Enter key or Ctrl+J, depending on this setting.
        if (lf_is_enter_) special_event(SK_ENTER, mods, ev);
        else char_key_event('j', mods | kModCtrl, ev);
        return Parse::Event;
    case 0x09: special_event(SK_TAB, mods, ev); return Parse::Event;
    case 0x7F: special_event(SK_BACKSPACE, mods, ev); return Parse::Event;
    case 0x00:
        ev->kind = InputEvent::Kind::Key;
        // A zero byte gets the same word as Ctrl+2 in char_key_event.
        ev->word = 0x0300;
        ev->shift = static_cast<uint16_t>(flags_of(mods) | kCtrl);
        return Parse::Event;
    case 0x1C: char_key_event('\\', mods | kModCtrl, ev); return Parse::Event;
    case 0x1D: char_key_event(']', mods | kModCtrl, ev); return Parse::Event;
    case 0x1E: char_key_event('6', mods | kModCtrl, ev); return Parse::Event;
    case 0x1F: char_key_event('-', mods | kModCtrl, ev); return Parse::Event;
    }
    if (c < 0x20) {
        if (c == 0x1B) {
            special_event(SK_ESC, mods, ev);
            return Parse::Event;
        }
        // Turns the control code back into its letter: 3 becomes 'c' with Ctrl. This must come
        // after the switch, which has taken Enter, Tab and the codes above 0x1B.
        char_key_event(static_cast<uint32_t>('a' + c - 1), mods | kModCtrl, ev);
        return Parse::Event;
    }
    if (c < 0x80) return char_key_event(c, mods, ev) ? Parse::Event : Parse::Skip;
    // UTF-8.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A continuation byte without a lead byte, or an invalid lead byte.
    if (len == 0) return Parse::Skip;
    if (in_.size() < at + len) {
        if (!idle) return Parse::Need;
        return Parse::Skip;
    }
    // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for lengths 2, 3 and 4. E2 82 AC
    // gives 0x20AC.
    uint32_t cp = c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        const uint8_t b = in_[at + i];
        if ((b & 0xC0) != 0x80) return Parse::Skip;
        cp = (cp << 6) | (b & 0x3F);
    }
    *used = at + len;
    return char_key_event(cp, mods, ev) ? Parse::Event : Parse::Skip;
}

// Looks at the front of the buffer and hands it to the right parser. An open paste comes first,
// since escape sequences inside pasted text must not turn into keys.
TermDecoder::Parse TermDecoder::parse_one(bool idle, InputEvent* ev, size_t* used) {
    const size_t n = in_.size();
    if (paste_) {
        // Everything up to the end marker is text, taken as it came.
        static const char kEnd[] = "\x1b[201~";
        size_t i = 0;
        while (i < n) {
            if (in_[i] != 0x1B) {
                paste_text_.push_back(static_cast<char>(in_[i++]));
                continue;
            }
            size_t k = 0;
            while (k < 6 && i + k < n && in_[i + k] == static_cast<uint8_t>(kEnd[k])) ++k;
            if (k == 6) {
                paste_ = false;
                *used = i + 6;
                ev->kind = InputEvent::Kind::Paste;
                // next has just reset the event, so the swap hands over the text without copying
                // it.
                ev->text.swap(paste_text_);
                paste_text_.clear();
                return Parse::Event;
            }
            if (i + k == n) {
                // The marker may be cut: wait for the rest, set aside when
                // the input is idle.
                if (idle && i == 0) {
                    // Moving the partial marker out empties the buffer while the paste stays open.
                    // feed puts it back before the next bytes.
                    paste_marker_.assign(in_.begin(), in_.end());
                    *used = n;
                    return Parse::Skip;
                }
                // The text before the partial marker is used up first. With "ab" and a cut marker,
                // this call takes 2 bytes, and the next one finds the marker at position 0.
                break;
            }
            // An ESC that does not begin the end marker is part of the pasted text.
            paste_text_.push_back(static_cast<char>(in_[i++]));
        }
        // A long paste arrives in pieces, with pauses longer than the ESC
        // timeout: only the end marker ends it.
        if (i == 0) return Parse::Need;
        *used = i;
        return Parse::Skip;
    }
    if (in_[0] != 0x1B) return parse_plain(0, idle, ev, used, 0);
    if (n == 1) {
        // ESC may be the key or the start of a sequence; more bytes or an idle input will tell.
        if (!idle) return Parse::Need;
        *used = 1;
        special_event(SK_ESC, 0, ev);
        return Parse::Event;
    }
    const uint8_t b1 = in_[1];
    // When ESC is not taken as an Alt prefix, it is a key by itself unless '[' or 'O' follows, and
    // the next byte stays for the following call.
    if (!esc_prefix_ && b1 != '[' && b1 != 'O') {
        *used = 1;
        special_event(SK_ESC, 0, ev);
        return Parse::Event;
    }
    if (b1 == '[' || b1 == 'O') {
        if (n == 2 && idle) {  // Alt+[ or Alt+O typed alone
            *used = 2;
            return char_key_event(b1, kModAlt, ev) ? Parse::Event : Parse::Skip;
        }
        return b1 == '[' ? parse_csi(2, idle, ev, used, 0) : parse_ss3(2, idle, ev, used, 0);
    }
    // A second ESC is either Alt+Esc or Alt before a key that sends its own sequence, so the third
    // byte has to be seen.
    if (b1 == 0x1B) {
        if (n == 2) {
            if (!idle) return Parse::Need;
            *used = 2;
            special_event(SK_ESC, kModAlt, ev);
            return Parse::Event;
        }
        const uint8_t b2 = in_[2];
        if (b2 == '[') return parse_csi(3, idle, ev, used, kModAlt);
        if (b2 == 'O') return parse_ss3(3, idle, ev, used, kModAlt);
        *used = 2;
        special_event(SK_ESC, kModAlt, ev);
        return Parse::Event;
    }
    return parse_plain(1, idle, ev, used, kModAlt);
}

// Parses ESC O, optional numbers and a final letter. start is the index after the 'O', and extra
// holds the Alt of a preceding ESC.
TermDecoder::Parse TermDecoder::parse_ss3(size_t start, bool idle, InputEvent* ev, size_t* used,
                                          uint16_t extra) {
    size_t i = start;
    int param = 0;
    while (i < in_.size() && ((in_[i] >= '0' && in_[i] <= '9') || in_[i] == ';')) {
        // Each semicolon starts the number over, so the last one counts as the modifier: "1;5P"
        // leaves 5, which is Ctrl+F1, word 0x5E00.
        if (in_[i] == ';') param = 0;
        else if (param < 100000) param = param * 10 + (in_[i] - '0');  // a long digit run stays in range
        if (++i - start > kMaxSequence) { *used = i; return Parse::Skip; }
    }
    if (i >= in_.size()) {
        if (!idle) return Parse::Need;
        *used = i;
        return Parse::Skip;
    }
    const uint8_t f = in_[i];
    *used = i + 1;
    const unsigned mods = mods_of_param(param) | extra;
    switch (f) {
    case 'A': special_event(SK_UP, mods, ev); return Parse::Event;
    case 'B': special_event(SK_DOWN, mods, ev); return Parse::Event;
    case 'C': special_event(SK_RIGHT, mods, ev); return Parse::Event;
    case 'D': special_event(SK_LEFT, mods, ev); return Parse::Event;
    case 'H': special_event(SK_HOME, mods, ev); return Parse::Event;
    case 'F': special_event(SK_END, mods, ev); return Parse::Event;
    case 'E': special_event(SK_PAD_5, mods, ev); return Parse::Event;
    // The lower-case forms mean the cursor key with Ctrl held.
    case 'a': special_event(SK_UP, mods | kModCtrl, ev); return Parse::Event;
    case 'b': special_event(SK_DOWN, mods | kModCtrl, ev); return Parse::Event;
    case 'c': special_event(SK_RIGHT, mods | kModCtrl, ev); return Parse::Event;
    case 'd': special_event(SK_LEFT, mods | kModCtrl, ev); return Parse::Event;
    case 'P': case 'Q': case 'R': case 'S': fkey_event(f - 'P', mods, ev); return Parse::Event;
    case 'M':
        special_event(SK_ENTER, mods, ev);
        // The keypad Enter differs from the main one in the high byte, 0xE0 instead of 0x1C. With
        // Alt the word has no character part and stays the same.
        if (ev->word == 0x1C0D) ev->word = 0xE00D;
        if (ev->word == 0x1C0A) ev->word = 0xE00A;
        return Parse::Event;
    case 'j': special_event(SK_PAD_STAR, mods, ev); return Parse::Event;
    case 'k': special_event(SK_PAD_PLUS, mods, ev); return Parse::Event;
    case 'm': special_event(SK_PAD_MINUS, mods, ev); return Parse::Event;
    case 'o': special_event(SK_PAD_SLASH, mods, ev); return Parse::Event;
    case 'X': return char_key_event('=', mods, ev) ? Parse::Event : Parse::Skip;
    }
    if (f == 'n' || (f >= 'p' && f <= 'y')) {
        // The keypad with NumLock on: the digit keys' own words.
        static const uint16_t kDigitWords[10] = {0x5230, 0x4F31, 0x5032, 0x5133, 0x4B34,
                                                 0x4C35, 0x4D36, 0x4737, 0x4838, 0x4939};
        ev->kind = InputEvent::Kind::Key;
        // The letters 'p' to 'y' stand for 0 to 9, so 'r' gives 0x5032: the scan code of Down with
        // the character '2'.
        ev->word = f == 'n' ? 0x532E : kDigitWords[f - 'p'];
        ev->shift = static_cast<uint16_t>(flags_of(mods) | kNumLock);
        return Parse::Event;
    }
    return Parse::Skip;
}

// Parses what follows ESC [. The two forms that break the general CSI layout, console function
// keys and old mouse reports, are taken first; the rest is parameters, a final byte, and a choice
// by that byte.
TermDecoder::Parse TermDecoder::parse_csi(size_t start, bool idle, InputEvent* ev, size_t* used,
                                          uint16_t extra) {
    const size_t n = in_.size();
    // The Linux console's function keys: ESC [ [ A .. E.
    if (start < n && in_[start] == '[') {
        if (start + 1 >= n) {
            if (!idle) return Parse::Need;
            *used = n;
            return Parse::Skip;
        }
        const uint8_t f = in_[start + 1];
        *used = start + 2;
        if (f >= 'A' && f <= 'E') {
            fkey_event(f - 'A', extra, ev);
            return Parse::Event;
        }
        return Parse::Skip;
    }
    // Old-style mouse report: CSI M b x y.
    if (start < n && in_[start] == 'M') {
        if (n < start + 4) {
            if (!idle) return Parse::Need;
            *used = n;
            return Parse::Skip;
        }
        // The report adds 32 to each value to keep it printable, and cells count from 1, so 33
        // comes off the coordinates.
        const int b = in_[start + 1] - 32;
        *used = start + 4;
        if (b & 64) return wheel_event(b, ev) ? Parse::Event : Parse::Skip;
        ev->kind = InputEvent::Kind::Mouse;
        ev->x = static_cast<int16_t>(in_[start + 2] - 33);
        ev->y = static_cast<int16_t>(in_[start + 3] - 33);
        ev->shift = flags_of(((b & 4) ? kModShift : 0) | ((b & 8) ? kModAlt : 0) | ((b & 16) ? kModCtrl : 0));
        // Bit 32 marks movement, which leaves the pressed buttons as they were.
        if (!(b & 32)) {
            // A release does not say which button, so 3 clears them all. The terminal's 0, 1, 2
            // are left, middle, right, while the mask uses bits 1, 4, 2 for them.
            const int btn = b & 3;
            if (btn == 3) mouse_buttons_ = 0;
            else mouse_buttons_ = static_cast<uint8_t>(mouse_buttons_ | (btn == 0 ? 1 : btn == 1 ? 4 : 2));
        }
        ev->buttons = mouse_buttons_;
        return Parse::Event;
    }
    size_t i = start;
    while (i < n && in_[i] >= 0x30 && in_[i] <= 0x3F) ++i;
    const size_t params_end = i;
    while (i < n && in_[i] >= 0x20 && in_[i] <= 0x2F) ++i;
    if (i - start > kMaxSequence) {
        *used = i;
        return Parse::Skip;
    }
    if (i >= n) {
        if (!idle) return Parse::Need;
        *used = n;
        return Parse::Skip;
    }
    const uint8_t f = in_[i];
    *used = i + 1;
    if (f < 0x40 || f > 0x7E) {
        // Not a sequence after all: drop what was read, keep the byte.
        *used = i;
        return Parse::Skip;
    }
    if (params_end != i) return Parse::Skip;  // intermediates: nothing we know
    char marker = 0;
    size_t p = start;
    // A leading mark makes the sequence private: a mouse report or a reply, not a key.
    if (p < params_end && (in_[p] == '<' || in_[p] == '>' || in_[p] == '?' || in_[p] == '=')) marker = static_cast<char>(in_[p++]);
    int par[8] = {};
    int np = 0;
    bool any = false, sub = false;
    for (; p < params_end; ++p) {
        const uint8_t c = in_[p];
        if (c == ';') {
            // Further parameters stay on the last slot, so a long list cannot run past the array.
            if (np < 7) ++np;
            sub = false;
        } else if (c == ':') {
            // Parts after a colon are ignored up to the next semicolon: "97:65;5u" is read as 97
            // and 5, Ctrl+A.
            sub = true;
        } else if (c >= '0' && c <= '9' && !sub) {
            if (par[np] < 100000) par[np] = par[np] * 10 + (c - '0');
            any = true;
        }
    }
    // Tells no parameters from empty ones: ";5" counts as two, with 0 for the first.
    const int count = any || np ? np + 1 : 0;
    if (marker == '<' && (f == 'M' || f == 'm')) {
        if (count < 3) return Parse::Skip;
        const int b = par[0];
        // A wheel notch counts on the press form alone, so a release form cannot scroll a second
        // time.
        if (b & 64) return f == 'M' && wheel_event(b, ev) ? Parse::Event : Parse::Skip;
        ev->kind = InputEvent::Kind::Mouse;
        ev->x = static_cast<int16_t>(par[1] - 1);
        ev->y = static_cast<int16_t>(par[2] - 1);
        ev->shift = flags_of(((b & 4) ? kModShift : 0) | ((b & 8) ? kModAlt : 0) | ((b & 16) ? kModCtrl : 0));
        if (!(b & 32)) {
            const int btn = b & 3;
            // Here a release, final 'm', names its button, so just that bit is cleared. "<0;10;5M"
            // presses the left button at column 9, row 4, and button value 3 changes nothing.
            const uint8_t bit = btn == 0 ? 1 : btn == 1 ? 4 : btn == 2 ? 2 : 0;
            if (f == 'M') mouse_buttons_ = static_cast<uint8_t>(mouse_buttons_ | bit);
            else mouse_buttons_ = static_cast<uint8_t>(mouse_buttons_ & ~bit);
        }
        ev->buttons = mouse_buttons_;
        return Parse::Event;
    }
    // Answers to the queries of the start.
    if (marker == '?' && f == 'u') {
        ev->kind = InputEvent::Kind::Report;
        ev->report = 'k';
        ev->report_value = par[0];
        return Parse::Event;
    }
    if (marker == '>' && f == 'm' && count >= 1 && par[0] == 4) {
        ev->kind = InputEvent::Kind::Report;
        ev->report = 'm';
        ev->report_value = count >= 2 ? par[1] : 0;
        return Parse::Event;
    }
    if (marker) return Parse::Skip;  // replies to other queries and the like
    // In key sequences the second parameter holds the modifiers: "1;5C" is Ctrl+Right.
    const unsigned mods = mods_of_param(count >= 2 ? par[1] : 0) | extra;
    // Turns a numeric key code into an event, for both the 'u' form and the 27 form of '~'. Enter,
    // Tab, Esc and Backspace are picked out first because char_key_event refuses control
    // characters.
    auto coded_key = [&](int code, unsigned m) -> Parse {
        switch (code) {
        case 13: special_event(SK_ENTER, m, ev); return Parse::Event;
        case 9: special_event(SK_TAB, m, ev); return Parse::Event;
        case 27: special_event(SK_ESC, m, ev); return Parse::Event;
        case 8: case 127: special_event(SK_BACKSPACE, m, ev); return Parse::Event;
        }
        if (code < 32 || code > 0x10FFFF) return Parse::Skip;
        return char_key_event(static_cast<uint32_t>(code), m, ev) ? Parse::Event : Parse::Skip;
    };
    switch (f) {
    case 'A': special_event(SK_UP, mods, ev); return Parse::Event;
    case 'B': special_event(SK_DOWN, mods, ev); return Parse::Event;
    case 'C': special_event(SK_RIGHT, mods, ev); return Parse::Event;
    case 'D': special_event(SK_LEFT, mods, ev); return Parse::Event;
    case 'H': special_event(SK_HOME, mods, ev); return Parse::Event;
    case 'F': special_event(SK_END, mods, ev); return Parse::Event;
    case 'E': case 'G': special_event(SK_PAD_5, mods, ev); return Parse::Event;
    case 'P': case 'Q': case 'R': case 'S': fkey_event(f - 'P', mods, ev); return Parse::Event;
    case 'Z': special_event(SK_TAB, mods | kModShift, ev); return Parse::Event;
    case 'u': return coded_key(par[0], mods);
    case '~': {
        const int k = par[0];
        // Opens a paste: from the next pass parse_one collects text until the end marker.
        if (k == 200) { paste_ = true; paste_text_.clear(); return Parse::Skip; }
        // An end marker with no paste open is dropped.
        if (k == 201) return Parse::Skip;
        // Here the key code is the third parameter: "27;5;13~" is Ctrl+Enter. With no third one
        // the code is 0, which coded_key skips.
        if (k == 27) return coded_key(count >= 3 ? par[2] : 0, mods_of_param(par[1]) | extra);
        switch (k) {
        case 1: case 7: special_event(SK_HOME, mods, ev); return Parse::Event;
        case 2: special_event(SK_INS, mods, ev); return Parse::Event;
        case 3: special_event(SK_DEL, mods, ev); return Parse::Event;
        case 4: case 8: special_event(SK_END, mods, ev); return Parse::Event;
        case 5: special_event(SK_PGUP, mods, ev); return Parse::Event;
        case 6: special_event(SK_PGDN, mods, ev); return Parse::Event;
        }
        // The numbers have gaps at 16 and 22, so the position in this list gives the function key:
        // 17 is at 5, which is F6.
        static const int kFkeys[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
        for (int i2 = 0; i2 < 12; ++i2)
            if (kFkeys[i2] == k) { fkey_event(i2, mods, ev); return Parse::Event; }
        return Parse::Skip;
    }
    }
    // An unknown final byte is dropped with its whole sequence, so its parameters do not show up
    // as typed characters.
    return Parse::Skip;
}

} // namespace torve::edit
