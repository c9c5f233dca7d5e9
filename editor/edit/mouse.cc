// Mouse reports -> key codes.
#include "editor/edit/mouse.h"

#include <vector>

#include "editor/edit/key_translate.h"
#include "lib/messages/messages.h"

namespace torve::edit {

namespace {

// Turns button, position and time changes between successive mouse reports into key codes, and
// reads the mouse settings from text. mouse_event_key compares each report with the buttons and
// cell stored in MouseState and calls down_key for a new press. down_key picks a base code by
// modifier, Shift before Ctrl before Alt, then adds the button number, plus 3 for a second click
// or 6 for a third. A click counts on only with the same button, base and cell within the
// interval, and a fourth starts again at one.
KeyCode down_key(MouseState& m, int button, uint16_t shift, int16_t x, int16_t y, uint32_t now) {
    KeyCode base = KEY_MOUSE;
    if (shift & kShiftAny) base = KEY_SHIFT_MOUSE;
    else if (shift & kCtrl) base = KEY_CTRL_MOUSE;
    else if (shift & kAlt) base = KEY_ALT_MOUSE;
    const uint32_t interval = m.double_click_ms ? m.double_click_ms : 500;
    KeyCode key;
    if (m.clicks > 0 && m.clicks < 3 && now - m.click_time <= interval && button == m.click_button &&
        base == m.click_base && x == m.click_x && y == m.click_y) {
        key = static_cast<KeyCode>(base + (m.clicks == 1 ? 3 : 6) + button);
        ++m.clicks;
    } else {
        key = static_cast<KeyCode>(base + button);
        m.clicks = 1;
    }
    m.click_time = now;
    m.click_button = button;
    m.click_base = base;
    m.click_x = x;
    m.click_y = y;
    return key;
}

} // namespace

bool mouse_event_key(MouseState& m, const InputEvent& ev, uint32_t now_ms, KeyCode* key) {
    const uint8_t before = m.last_buttons, now = ev.buttons;
    // Left, right, middle: bits 0, 1, 2; their down codes are 0, 1, 2.
    static const int kOrder[3] = {0, 1, 2};
    // The first changed button in this order decides the key, and the whole new mask is stored
    // with it, so one report gives at most one key.
    for (int b : kOrder) {
        const uint8_t bit = static_cast<uint8_t>(1 << b);
        if ((now & bit) && !(before & bit)) {
            *key = down_key(m, b, ev.shift, ev.x, ev.y, now_ms);
            m.last_buttons = now;
            m.last_x = ev.x;
            m.last_y = ev.y;
            return true;
        }
        if (!(now & bit) && (before & bit)) {
            m.last_buttons = now;
            if (!m.report_moves) return false;
            *key = static_cast<KeyCode>(KEY_MOUSE + ME_LBUTTON_UP + b);
            m.last_x = ev.x;
            m.last_y = ev.y;
            return true;
        }
    }
    // Movement to another cell ends a click series: the next press is a single click even if it
    // comes back in time.
    if (ev.x != m.last_x || ev.y != m.last_y) {
        m.clicks = 0;
        if (!m.report_moves) return false;
        *key = static_cast<KeyCode>(KEY_MOUSE + ME_MOUSE_MOVE);
        m.last_buttons = now;
        m.last_x = ev.x;
        m.last_y = ev.y;
        return true;
    }
    return false;
}

// Fields are applied as they are read: a bad one stops the loop but leaves the earlier ones set,
// and absent ones keep their values. From the defaults, "1 300" gives the result "1 300 1996554239
// 0".
int16_t mouse_config(MouseState& m, std::string_view settings, std::string* result) {
    int16_t rc = 0;
    size_t i = 0;
    for (int field = 0; field < 4; ++field) {
        while (i < settings.size() && settings[i] == ' ') ++i;
        if (i >= settings.size()) break;
        size_t j = i;
        while (j < settings.size() && settings[j] != ' ') ++j;
        std::string_view w = settings.substr(i, j - i);
        i = j;
        uint64_t v = 0;
        // Ten digits hold any 32-bit value and cannot overflow the 64-bit sum, so the range test
        // below sees the true number.
        bool ok = !w.empty() && w.size() <= 10;
        for (char c : w) {
            if (c < '0' || c > '9') { ok = false; break; }
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!ok || v > 0xFFFFFFFFull || (field != 2 && v > 65535)) {
            rc = MSG_INVALID_NUMBER_ARG;
            break;
        }
        switch (field) {
        case 0: m.enabled = v != 0; break;
        case 1: m.double_click_ms = static_cast<uint16_t>(v); break;
        case 2: m.masks = static_cast<uint32_t>(v); break;
        case 3: m.sensitivity = static_cast<uint16_t>(v); break;
        }
    }
    *result = std::to_string(m.enabled ? 1 : 0) + " " + std::to_string(m.double_click_ms) + " " +
              std::to_string(m.masks) + " " + std::to_string(m.sensitivity);
    return rc;
}

} // namespace torve::edit
