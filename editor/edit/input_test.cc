// Terminal input sequences through the decoder and the key translation:
// the key value and name each gives, and mouse click counting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editor/edit/key_translate.h"
#include "editor/edit/mouse.h"
#include "editor/edit/term_decoder.h"
#include "editor/screen/screen.h"
#include "editor/screen/windows.h"
#include "lib/keys/keys.h"
#include "lib/text/text.h"

namespace torve::edit {
namespace {

std::string name_of(KeyCode v) {
    char buf[KEY_NAME_MAX + 1];
    key_name(v, buf, sizeof buf);
    return buf;
}

// Every key value the bytes produce, in order.
std::vector<KeyCode> keys_of(const std::string& bytes, bool batch = false) {
    TermDecoder d(batch);
    d.feed(bytes);
    std::vector<KeyCode> out;
    InputEvent ev;
    while (d.next(&ev, true))
        if (ev.kind == InputEvent::Kind::Key) out.push_back(event_key(ev));
    return out;
}

struct Case {
    const char* what;
    std::string bytes;
    KeyCode value;
    const char* name;
};

TEST(TerminalKeys, SequencesGiveTheirKeyValueAndName) {
    const Case cases[] = {
        // Characters and control characters.
        {"plain letter", "a", 'a', "a"},
        {"Ctrl+A", "\x01", 1, "C-A"},
        {"Ctrl+2 (NUL)", std::string(1, '\0'), 256, "C-2"},
        {"Ctrl+\\", "\x1c", 28, "C-\\"},
        {"Backspace as DEL", "\x7f", 391, "BACKSPACE"},
        {"Enter", "\r", 388, "ENTER"},
        {"Tab", "\t", 389, "TAB"},
        {"Shift+Tab", "\x1b[Z", 446, "S-TAB"},
        {"UTF-8 e acute is code page 437 130", "\xc3\xa9", 130, "\x82"},
        // Alt as an ESC prefix.
        {"Alt+q", "\x1bq", 373, "A-q"},
        {"Alt+Shift+Q", "\x1bQ", 341, "A-Q"},
        {"Ctrl+Alt+A", "\x1b\x01", 261, "C-A-A"},
        {"Alt+Enter", "\x1b\r", 407, "A-ENTER"},
        {"Alt+ESC", "\x1b\x1b", 409, "A-ESC"},
        {"Alt+1", "\x1b" "1", 309, "A-1"},
        // xterm / tmux cursor and editing keys with modifiers.
        {"Up", "\x1b[A", 399, "UP"},
        {"Up (application mode)", "\x1bOA", 399, "UP"},
        {"Shift+Left is the raw word 4B34h", "\x1b[1;2D", 0x4B34, "S-LEFT"},
        {"Ctrl+Left", "\x1b[1;5D", 435, "C-LEFT"},
        {"Alt+Left", "\x1b[1;3D", 416, "A-LEFT"},
        {"Shift+Ctrl+Right", "\x1b[1;6C", 526, "S-C-RIGHT"},
        {"Alt+Up as ESC ESC [ A", "\x1b\x1b[A", 418, "A-UP"},
        {"Home", "\x1b[H", 395, "HOME"},
        {"End (rxvt)", "\x1b[8~", 396, "END"},
        {"Delete", "\x1b[3~", 404, "DEL"},
        {"Shift+Delete is raw 532Eh", "\x1b[3;2~", 0x532E, "S-DEL"},
        {"Ctrl+PgDn", "\x1b[6;5~", 441, "C-PGDN"},
        // Function keys.
        {"F1 (SS3)", "\x1bOP", 468, "F1"},
        {"F5", "\x1b[15~", 472, "F5"},
        {"Shift+F3", "\x1b[1;2R", 482, "S-F3"},
        {"Ctrl+F11", "\x1b[23;5~", 514, "C-F11"},
        {"Alt+F12", "\x1b[24;3~", 503, "A-F12"},
        // The Linux console.
        {"console F1", "\x1b[[A", 468, "F1"},
        {"console Home", "\x1b[1~", 395, "HOME"},
        {"console pad 5", "\x1b[G", 401, "PAD-5"},
        // Keypad in application mode.
        {"pad Enter", "\x1bOM", 388, "ENTER"},
        {"pad star is raw 372Ah", "\x1bOj", 0x372A, "PAD-STAR"},
        {"pad slash is raw E02Fh", "\x1bOo", 0xE02F, "PAD-SLASH"},
        {"pad 4 with NumLock types 4", "\x1bOt", '4', "4"},
        // modifyOtherKeys and CSI u.
        {"Ctrl+Enter (modifyOtherKeys)", "\x1b[27;5;13~", 426, "C-ENTER"},
        {"Ctrl+Alt+Backspace", "\x1b[27;7;127~", 467, "C-A-BACKSPACE"},
        {"Ctrl+comma is 292", "\x1b[27;5;44~", 292, "A- "},
        {"Alt+q (CSI u)", "\x1b[113;3u", 373, "A-q"},
        {"Ctrl+Tab (CSI u)", "\x1b[9;5u", 427, "C-TAB"},
    };
    for (const Case& c : cases) {
        const std::vector<KeyCode> got = keys_of(c.bytes);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0], c.value) << c.what;
        EXPECT_EQ(name_of(got[0]), c.name) << c.what;
    }
}

TEST(TerminalKeys, KeyStrings) {
    // ENTER is NUL + (388 - 255); F1 is NUL NUL 0; S-LEFT its two raw bytes.
    const struct { KeyCode v; std::string s; } cases[] = {
        {388, std::string("\0\x85", 2)},
        {468, std::string("\0\0\0", 3)},
        {0x4B34, std::string("\x34\x4b", 2)},
        {'x', "x"},
    };
    for (const auto& c : cases) {
        const KeyString ks = key_string(c.v);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ks.bytes), ks.len), c.s) << c.v;
    }
}

TEST(TerminalKeys, BiosWordsTranslateAsThePcDid) {
    const struct { uint16_t word, shift; KeyCode value; } cases[] = {
        {0x4B34, kShiftLeft, 0x4B34},      // Shift + keypad 4
        {0x4B34, kNumLock, '4'},            // NumLock on, no Shift
        {0x4BE0, kShiftLeft, 0x4B34},       // grey Left with Shift
        {0x1000, kAlt, 373},                // Alt+Q
        {0x1000, kAlt | kShiftLeft, 341},   // Alt+Shift+Q
        {0x1E00, kAlt | kCtrl, 261},        // Ctrl+Alt+A
        {0x8900, kCtrl, 514},               // Ctrl+F11
        {0xE00D, 0, 388},                   // pad Enter
        {0xE02F, 0, 0xE02F},                // pad slash keeps its raw word
        {0x1D00, 0, 258},                   // the Ctrl key
        {0xA600, 0, 0},                     // above A5FFh: ignored
        {0x3920, kCtrl, 292},               // Ctrl with a character above 31
        {0x0E7F, 0, 426 + 3},               // Ctrl+Backspace
        {0x0082, kAlt, 130},                // Alt has no code above 127: the character
    };
    for (const auto& c : cases) EXPECT_EQ(translate_bios_key(c.word, c.shift), c.value) << std::hex << c.word;
    // "-sk": the shift flags are ignored.
    EXPECT_EQ(translate_bios_key(0x4B34, kNumLock, true), 0x4B34);
}

TEST(TerminalKeys, LoneEscWaitsForTheTimeoutAndUnknownSequencesVanish) {
    TermDecoder d;
    InputEvent ev;
    d.feed("\x1b");
    EXPECT_FALSE(d.next(&ev, false));  // more may follow
    ASSERT_TRUE(d.next(&ev, true));     // the timeout passed
    EXPECT_EQ(translate_bios_key(ev.word, ev.shift), 390);
    // An unknown CSI sequence is consumed to its final byte, never typed.
    EXPECT_EQ(keys_of("\x1b[?99;1$yz"), std::vector<KeyCode>({'z'}));
    EXPECT_EQ(keys_of("\x1b[200~"), std::vector<KeyCode>{});
    // A sequence split over two reads still decodes.
    TermDecoder s;
    s.feed("\x1b[1;");
    EXPECT_FALSE(s.next(&ev, false));
    s.feed("5C");
    ASSERT_TRUE(s.next(&ev, false));
    EXPECT_EQ(translate_bios_key(ev.word, ev.shift), 436);
}

TEST(TerminalKeys, BracketedPasteArrivesAsText) {
    // Between the markers everything is text, escape sequences and line
    // ends included; keys go on after the end marker, also when the marker
    // arrives cut in two.
    TermDecoder d;
    d.feed("x\x1b[200~a\x1b[Ab\r\nc\t\xe2\x82\xac\x1b[20");
    InputEvent ev;
    std::vector<std::string> pastes;
    std::vector<KeyCode> keys;
    auto drain = [&] {
        while (d.next(&ev, true)) {
            if (ev.kind == InputEvent::Kind::Paste) pastes.push_back(ev.text);
            else if (ev.kind == InputEvent::Kind::Key) keys.push_back(event_key(ev));
        }
    };
    drain();
    EXPECT_FALSE(d.pending());
    EXPECT_TRUE(pastes.empty());
    d.feed("1~d");
    drain();
    ASSERT_EQ(pastes.size(), 1u);
    EXPECT_EQ(pastes[0], "a\x1b[Ab\r\nc\t\xe2\x82\xac");
    EXPECT_EQ(keys, std::vector<KeyCode>({'x', 'd'}));
}

TEST(TerminalKeys, CharactersBeyondAsciiAreUtf8KeysInAUtf8View) {
    setenv("LC_ALL", "C.UTF-8", 1);
    text::set_utf8(true);
    ASSERT_TRUE(text::utf8_on());
    const struct { std::string bytes; uint32_t cp; std::string name; } cases[] = {
        {"\xc3\xa9", 0xE9, "\xc3\xa9"},
        {"\xe2\x82\xac", 0x20AC, "\xe2\x82\xac"},
        {"\xe4\xb8\xad", 0x4E2D, "\xe4\xb8\xad"},
        {"\xf0\x9f\x98\x80", 0x1F600, "\xf0\x9f\x98\x80"},
        {"\x1b[233;3u", 0xE9, "\xc3\xa9"},  // CSI u with Alt: the character itself
    };
    // A key after a character is that key, not the character again.
    EXPECT_EQ(keys_of("\xc3\xa9\r\x1b[A\xe2\x82\xac\x1bOP"),
              (std::vector<KeyCode>{KEY_UTF8 + 0xE9, 388, 399, KEY_UTF8 + 0x20AC, 468}));
    for (const auto& c : cases) {
        const std::vector<KeyCode> got = keys_of(c.bytes);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0], KEY_UTF8 + c.cp) << c.name;
        EXPECT_EQ(name_of(got[0]), c.name);
        EXPECT_EQ(key_slot(got[0]), 128);
        const KeyString ks = key_string(got[0]);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ks.bytes), ks.len), c.name);
    }
    text::set_utf8(false);
}

TEST(TerminalKeys, BatchInputTakesLineFeedAsEnter) {
    EXPECT_EQ(keys_of("a\n", true), std::vector<KeyCode>({'a', 388}));
    EXPECT_EQ(keys_of("a\n", false), std::vector<KeyCode>({'a', 10}));
}

// ---- Mouse ----

struct Click {
    uint32_t t;
    std::string bytes;
};

std::vector<KeyCode> mouse_keys(MouseState& m, const std::vector<Click>& clicks) {
    TermDecoder d;
    std::vector<KeyCode> out;
    for (const Click& c : clicks) {
        d.feed(c.bytes);
        InputEvent ev;
        while (d.next(&ev, true)) {
            KeyCode k;
            if (ev.kind == InputEvent::Kind::Mouse && mouse_event_key(m, ev, c.t, &k)) out.push_back(k);
        }
    }
    return out;
}

// The wheel arrives as Ctrl+Up / Ctrl+Down (SGR and old-style reports),
// whatever is held with it; its release, a sideways wheel and a wheel
// report cut short give nothing.
TEST(Mouse, TheWheelIsCtrlUpAndCtrlDown) {
    const KeyCode up = keys_of("\x1b[1;5A").at(0), down = keys_of("\x1b[1;5B").at(0);
    EXPECT_EQ(name_of(up), "C-UP");
    EXPECT_EQ(name_of(down), "C-DOWN");
    EXPECT_EQ(keys_of("\x1b[<64;10;5M\x1b[<65;10;5M"), std::vector<KeyCode>({up, down}));
    EXPECT_EQ(keys_of("\x1b[<68;1;1M\x1b[<81;1;1M\x1b[<72;1;1M"), std::vector<KeyCode>({up, down, up}));
    EXPECT_EQ(keys_of("\x1b[M`!!\x1b[Ma!!"), std::vector<KeyCode>({up, down}));
    EXPECT_EQ(keys_of("\x1b[<64;10;5m\x1b[<66;1;1M\x1b[<67;1;1M\x1b[<64;1M"), std::vector<KeyCode>());
    // Not a mouse event: the click counting never sees the wheel.
    TermDecoder d(false);
    d.feed("\x1b[<65;3;3M");
    InputEvent ev;
    ASSERT_TRUE(d.next(&ev, true));
    EXPECT_EQ(ev.kind, InputEvent::Kind::Key);
}

const std::string kLeftDown = "\x1b[<0;5;3M", kLeftUp = "\x1b[<0;5;3m";

TEST(Mouse, DoubleAndTripleClicksWithinTheIntervalAndAFourthStartsAgain) {
    MouseState m;
    const std::vector<KeyCode> keys = mouse_keys(m, {
        {1000, kLeftDown}, {1050, kLeftUp},
        {1300, kLeftDown}, {1350, kLeftUp},
        {1600, kLeftDown}, {1650, kLeftUp},
        {1900, kLeftDown}, {1950, kLeftUp},
    });
    EXPECT_EQ(keys, std::vector<KeyCode>({535, 538, 541, 535}));
    EXPECT_EQ(name_of(538), "LBUTTON-DOUBLE-CLICK");
    EXPECT_EQ(m.last_x, 4);
    EXPECT_EQ(m.last_y, 2);
}

TEST(Mouse, ClicksTooSlowOrElsewhereAreSingle) {
    MouseState m;
    EXPECT_EQ(mouse_keys(m, {{0, kLeftDown}, {10, kLeftUp}, {600, kLeftDown}}), std::vector<KeyCode>({535, 535}));
    MouseState n;
    EXPECT_EQ(mouse_keys(n, {{0, kLeftDown}, {10, kLeftUp}, {100, "\x1b[<0;6;3M"}}), std::vector<KeyCode>({535, 535}));
    // A configured interval replaces the 500 ms default.
    MouseState q;
    q.double_click_ms = 100;
    EXPECT_EQ(mouse_keys(q, {{0, kLeftDown}, {10, kLeftUp}, {300, kLeftDown}}), std::vector<KeyCode>({535, 535}));
}

TEST(Mouse, ModifiersButtonsAndTheMoveMode) {
    MouseState m;
    // Shift+left, then a right click; releases and moves make no key...
    EXPECT_EQ(mouse_keys(m, {{0, "\x1b[<4;1;1M"}, {10, "\x1b[<4;1;1m"}, {2000, "\x1b[<2;1;1M"},
                             {2010, "\x1b[<2;1;1m"}, {2020, "\x1b[<35;9;9M"}}),
              std::vector<KeyCode>({548, 536}));
    EXPECT_EQ(name_of(548), "S-LBUTTON-DOWN");
    // ... unless `mou-mode` is on.
    MouseState r;
    r.report_moves = true;
    EXPECT_EQ(mouse_keys(r, {{0, "\x1b[<1;1;1M"}, {10, "\x1b[<1;1;1m"}, {20, "\x1b[<35;2;1M"}}),
              std::vector<KeyCode>({537, 546, 547}));
}

TEST(Mouse, ConfigParsesUpToFourNumbers) {
    MouseState m;
    std::string out;
    EXPECT_EQ(mouse_config(m, "", &out), 0);
    EXPECT_EQ(out, "1 0 1996554239 0");
    EXPECT_EQ(mouse_config(m, "0 250", &out), 0);
    EXPECT_EQ(out, "0 250 1996554239 0");
    EXPECT_NE(mouse_config(m, "1 x", &out), 0);
    EXPECT_EQ(out, "1 250 1996554239 0");  // the first number was taken
}

} // namespace
} // namespace torve::edit

// ---- The key reader ----

#include <unistd.h>
#include "editor/edit/keyboard.h"

namespace torve::edit {
namespace {

class Reader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        keyboard_init(fds_[0], false);
        breaks_ = 0;
        running_ = false;
        KeyboardHooks h;
        h.macro_running = [] { return running_; };
        h.set_break = [] { ++breaks_; };
        keyboard_set_hooks(h);
    }
    void TearDown() override {
        close(fds_[0]);
        if (fds_[1] >= 0) close(fds_[1]);
        keyboard_set_hooks({});
    }
    void type(const std::string& s) { ASSERT_EQ(write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    int fds_[2] = {-1, -1};
    static inline int breaks_ = 0;
    static inline bool running_ = false;
};

TEST_F(Reader, CtrlCWhileAMacroRunsIsABreakAndOtherKeysStayQueued) {
    type("a\x03" "b");
    running_ = true;
    poll_break();
    EXPECT_EQ(breaks_, 1);
    KeyCode k;
    ASSERT_TRUE(read_key(&k));
    EXPECT_EQ(k, 'a');
    ASSERT_TRUE(read_key(&k));
    EXPECT_EQ(k, 'b');
    // With no macro running Ctrl-C is the key C-C.
    running_ = false;
    type("\x03");
    usleep(30000);  // past the poll interval
    poll_break();
    ASSERT_TRUE(read_key(&k));
    EXPECT_EQ(k, 3);
    EXPECT_EQ(breaks_, 1);
}

TEST_F(Reader, GetkeyTestkeyLastkeyAndRawLastkey) {
    type("\x1b[1;2D" "x");
    std::string out;
    ASSERT_EQ(testkey("R", &out), 0);
    EXPECT_EQ(out, "\x34\x4b");  // waiting, not taken
    ASSERT_EQ(getkey("R", &out), 0);
    EXPECT_EQ(out, "\x34\x4b");
    // The raw bytes are those of the grey Left key: no character.
    EXPECT_EQ(raw_lastkey(), std::string("\0\x4b", 2));
    ASSERT_EQ(lastkey(nullptr, &out), 0);
    EXPECT_EQ(out, "\x34\x4b");
    ASSERT_EQ(getkey("r", &out), 0);
    EXPECT_EQ(out, "x");
    EXPECT_EQ(raw_lastkey(), std::string("x\x2d", 2));
    const std::string enter("\0\x85", 2);
    ASSERT_EQ(lastkey(&enter, &out), 0);
    EXPECT_EQ(last_key(), 388);
    EXPECT_EQ(getkey("Z", &out), -3015);
    EXPECT_EQ(testkey("N", &out), -3015);
    // The special forms.
    ASSERT_EQ(getkey("D25", &out), 0);
    EXPECT_EQ(out, "25");
    ASSERT_EQ(getkey("P1", &out), 0);
    EXPECT_EQ(out, "1");
    ASSERT_EQ(getkey("Tabc", &out), 0);
    EXPECT_EQ(out, "abc");
    // The end of batch input ends reading.
    close(fds_[1]);
    fds_[1] = -1;
    KeyCode k;
    EXPECT_FALSE(read_key(&k));
    EXPECT_TRUE(input_ended());
}

TEST_F(Reader, GetkeyCBringsTheCursorUpToDateWithoutARedraw) {
    auto display = screen::make_headless_display();
    screen::screen() = screen::ScreenState{};
    ASSERT_EQ(screen::screen_init(display.get(), {}), 0);
    screen::init_pools({});
    screen::PoolId id;
    ASSERT_EQ(screen::create_buffer("c.txt", &id), 0);
    ASSERT_EQ(screen::attach_buffer(id, false, true), 0);
    screen::current_view()->column = 6;
    type("k");
    std::string out;
    ASSERT_EQ(getkey("C", &out), 0);
    EXPECT_EQ(out, "k");
    EXPECT_EQ(screen::screen().cursor_x, 6);
    EXPECT_EQ(screen::screen().cursor_y, 1);
    // The window itself was not drawn: its frame is still missing.
    EXPECT_EQ(screen::cell_char(display->cells()[0]), ' ');
    screen::screen() = screen::ScreenState{};  // the display goes with this test
}

TEST_F(Reader, ClicksAreTimedWhenTheyArriveNotWhenTheyAreRead) {
    static uint32_t clock = 1000;
    keyboard_set_clock([] { return clock; });
    type("\x1b[<0;2;2M\x1b[<0;2;2m\x1b[<0;2;2M\x1b[<0;2;2m");
    ASSERT_TRUE(key_waiting());  // both reports are read now
    KeyCode k;
    ASSERT_TRUE(read_key(&k));
    EXPECT_EQ(k, 535);
    clock += 5000;  // the editor was busy
    ASSERT_TRUE(read_key(&k));
    EXPECT_EQ(k, 538);
    keyboard_set_clock(nullptr);
}

TEST_F(Reader, MouseQueueHoldsTenReports) {
    std::string many;
    for (int i = 0; i < 12; ++i) many += "\x1b[<0;" + std::to_string(i + 1) + ";1M\x1b[<0;" + std::to_string(i + 1) + ";1m";
    type(many);
    close(fds_[1]);
    fds_[1] = -1;
    int keys = 0;
    KeyCode k;
    while (read_key(&k)) ++keys;
    EXPECT_EQ(keys, 5);  // ten reports: five presses, each with its release
}

} // namespace
} // namespace torve::edit

namespace torve::edit {
namespace {

// Any byte soup is consumed without a crash and leaves nothing behind once
// the input is idle: sequences cut short, oversized parameters, stray ESCs.
TEST(TerminalKeys, ArbitraryBytesAreAlwaysConsumed) {
    uint32_t seed = 12345;
    auto next = [&] { seed = seed * 1103515245u + 12345u; return static_cast<uint8_t>(seed >> 16); };
    const std::string pieces[] = {"\x1b", "[", "O", "<", ";", "1", "9", "~", "M", "m", "\x1b[200~", "\x1b[201~", "u", "\xc3", "\xe2\x94"};
    for (int round = 0; round < 200; ++round) {
        TermDecoder d(round % 2 == 0);
        std::string input;
        for (int i = 0; i < 300; ++i) {
            if (next() % 3 == 0) input += static_cast<char>(next());
            else input += pieces[next() % (sizeof pieces / sizeof pieces[0])];
        }
        d.feed(input);
        InputEvent ev;
        size_t events = 0;
        while (d.next(&ev, true)) {
            ++events;
            if (ev.kind == InputEvent::Kind::Key) translate_bios_key(ev.word, ev.shift);
            ASSERT_LT(events, input.size() + 1);
        }
        EXPECT_FALSE(d.pending()) << round;
    }
}

} // namespace
} // namespace torve::edit
