// UTF-8 sequences, character widths and the units of a line.
#include "lib/text/text.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <langinfo.h>

namespace torve::text {

namespace {

bool g_setting = false;

bool env_says_utf8() {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        std::string s(v);
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
    }
    return false;
}

bool codeset_utf8() {
    const char* cs = nl_langinfo(CODESET);
    return cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

bool decide_locale() {
    if (!env_says_utf8()) return false;
    if (std::setlocale(LC_CTYPE, "") && codeset_utf8()) return true;
    // The locale the environment names is not installed: the widths of the
    // C library's own UTF-8 locale are the next best.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") && codeset_utf8()) return true;
    std::setlocale(LC_CTYPE, "C");
    return false;
}

} // namespace

bool locale_utf8() {
    static const bool utf8 = decide_locale();
    return utf8;
}

bool utf8_on() { return g_setting; }

void set_utf8(bool on) { g_setting = on && locale_utf8(); }

int utf8_sequence(const uint8_t* s, size_t n, uint32_t* cp) {
    if (n == 0) return 0;
    const uint8_t c = s[0];
    int len;
    uint32_t v, min;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; v = c & 0x1F; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; v = c & 0x0F; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; v = c & 0x07; min = 0x10000; }
    else return 0;
    if (n < static_cast<size_t>(len)) return 0;
    for (int i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

int utf8_encode(uint32_t cp, uint8_t out[4]) {
    if (cp < 0x80) { out[0] = static_cast<uint8_t>(cp); return 1; }
    if (cp < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (cp >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | (cp >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | (cp >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
    return 4;
}

int char_width(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return -1;
    if (cp < 0x7F) return 1;
    locale_utf8();
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    return w > 2 ? 2 : w;
}

Unit unit_at(const uint8_t* text, size_t n, size_t i) {
    Unit u;
    if (text[i] == '\t') {
        u.kind = Unit::Tab;
        return u;
    }
    if (!g_setting) return u;
    uint32_t cp = text[i];
    int len = 1;
    if (cp >= 0x80) len = utf8_sequence(text + i, n - i, &cp);
    if (len == 0) return u;
    const int w = char_width(cp);
    if (w < 0) return u;
    u.kind = Unit::Char;
    u.len = len;
    // A zero-width character with nothing before it still takes a cell of
    // its own, or the cursor could not reach it.
    u.width = w == 0 ? 1 : w;
    for (size_t j = i + static_cast<size_t>(len); j < n && text[j] >= 0x80;) {
        const int ml = utf8_sequence(text + j, n - j, &cp);
        if (ml == 0 || char_width(cp) != 0) break;
        u.len += ml;
        j += static_cast<size_t>(ml);
    }
    return u;
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t load8(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Whether any byte of w is a tab (exact: no false hits).
inline bool has_tab(uint64_t w) {
    const uint64_t x = w ^ (kOnes * '\t');
    return ((x - kOnes) & ~x & kHighs) != 0;
}

// A byte that surely starts a unit: no unit holds an ASCII byte other than
// as its first, and a byte that is no continuation byte and starts no
// zero-width character is never taken into the unit before it.
bool sure_start(const uint8_t* text, size_t n, size_t k) {
    const uint8_t c = text[k];
    if (c < 0x80) return true;
    if (c < 0xC0) return false;
    uint32_t cp;
    const int len = utf8_sequence(text + k, n - k, &cp);
    return len == 0 || char_width(cp) != 0;
}

} // namespace

bool env_number(const char* name, long long* out) {
    const char* v = std::getenv(name);
    if (!v || !*v) return false;
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (end == v || *end != 0) return false;
    *out = n;
    return true;
}

size_t same_prefix(const uint8_t* a, const uint8_t* b, size_t n) {
    constexpr size_t kStep = 4096;
    size_t p = 0;
    while (p + kStep <= n && std::memcmp(a + p, b + p, kStep) == 0) p += kStep;
    while (p < n && a[p] == b[p]) ++p;
    return p;
}

size_t same_suffix(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, size_t most) {
    constexpr size_t kStep = 4096;
    most = std::min({most, na, nb});
    size_t s = 0;
    while (s + kStep <= most && std::memcmp(a + na - s - kStep, b + nb - s - kStep, kStep) == 0) s += kStep;
    while (s < most && a[na - 1 - s] == b[nb - 1 - s]) ++s;
    return s;
}

size_t plain_end(const uint8_t* text, size_t n, size_t i, bool tab_is_cell) {
    if (!g_setting) {
        if (tab_is_cell) return n;
        const void* t = i < n ? std::memchr(text + i, '\t', n - i) : nullptr;
        return t ? static_cast<size_t>(static_cast<const uint8_t*>(t) - text) : n;
    }
    size_t k = i;
    // Eight bytes at a time while none is a tab or beyond ASCII.
    while (k + 8 <= n) {
        const uint64_t w = load8(text + k);
        if ((w & kHighs) != 0 || (!tab_is_cell && has_tab(w))) break;
        k += 8;
    }
    while (k < n && text[k] < 0x80 && (tab_is_cell || text[k] != '\t')) ++k;
    // A printable ASCII byte before a byte beyond ASCII may take zero-width
    // marks after it: it is left to unit_at.
    if (k < n && k > i && text[k] >= 0x80) {
        const uint8_t last = text[k - 1];
        if (last >= 0x20 && last < 0x7F) --k;
    }
    return k;
}

size_t unit_start(const uint8_t* text, size_t n, size_t i) {
    if (i >= n) return i;
    if (!g_setting) return i;
    // Walk from the nearest byte at or before i that surely starts a unit.
    size_t p = i;
    while (p > 0 && !sure_start(text, n, p)) --p;
    while (p < n) {
        const size_t next = p + static_cast<size_t>(unit_at(text, n, p).len);
        if (i < next) return p;
        p = next;
    }
    return i;
}

size_t unit_before(const uint8_t* text, size_t n, size_t i) {
    if (i == 0) return 0;
    if (!g_setting) return i - 1;
    return unit_start(text, n, (i > n ? n : i) - 1);
}

size_t fit_units(const uint8_t* text, size_t n, size_t cap) {
    if (n <= cap) return n;
    return unit_start(text, n, cap);
}

} // namespace torve::text
