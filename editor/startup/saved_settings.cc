// The settings block of the state file.
#include "editor/startup/saved_settings.h"

#include <algorithm>
#include <string>

#if TORVE_HAVE_SCREEN
#include "editor/screen/screen.h"
#endif
#if TORVE_HAVE_EDIT
#include "editor/edit/keyboard.h"
#endif
#if TORVE_HAVE_ENGINE
#include "engine/buffer.h"
#include "engine/cache.h"
#endif

namespace torve {

namespace {

// Copies the editor's global settings between the live subsystems and a block of bytes at fixed
// offsets. gather_settings and apply_settings mirror each other section by section, and the build
// flags decide which sections take part. Both go through the same offsets and the rd and wr
// helpers, so a field that is moved or resized must change on both sides and in the layout table
// of the header.
constexpr size_t kMarkAt = 4, kShapeAt = 6, kColourSetAt = 22, kFkeyModeAt = 23, kColoursAt = 24;
constexpr size_t kMouseOnAt = 120, kMouseMovesAt = 121, kClickAt = 122, kMasksAt = 124, kSensitivityAt = 128;
constexpr size_t kCacheMemAt = 130, kCacheSecAt = 134, kSpillLenAt = 138, kSpillAt = 139;
constexpr size_t kSpillMax = 255;

// The values are put together byte by byte, so neither the host's byte order nor the alignment of
// an offset matters: 0x1234 is stored as 0x34, 0x12.
uint16_t rd16(const SettingsBlock& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t rd32(const SettingsBlock& b, size_t at) { return rd16(b, at) | (uint32_t(rd16(b, at + 2)) << 16); }
void wr16(SettingsBlock& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void wr32(SettingsBlock& b, size_t at, uint32_t v) {
    wr16(b, at, static_cast<uint16_t>(v));
    wr16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

}  // namespace

void gather_settings(SettingsBlock& b) {
    // Clearing first leaves zeros for sections not in this build and behind a short directory
    // name. Bytes 0 to 3 belong to the code limit and are left as they are.
    std::fill(b.begin() + kMarkAt, b.end(), uint8_t{0});
    wr16(b, kMarkAt, kSettingsLayout);
#if TORVE_HAVE_SCREEN
    const screen::ScreenState& s = screen::screen();
    for (int i = 0; i < 8; ++i) wr16(b, kShapeAt + 2 * size_t(i), s.cursor_shape[i]);
    b[kColourSetAt] = static_cast<uint8_t>(s.chosen_letter);
    b[kFkeyModeAt] = static_cast<uint8_t>(s.fkey_mode);
    for (int set = 0; set < 4; ++set)
        for (int f = 0; f < screen::kColourFieldCount; ++f)
            wr16(b, kColoursAt + 2 * size_t(set * screen::kColourFieldCount + f), s.default_colours[set][f]);
#endif
#if TORVE_HAVE_EDIT
    const edit::MouseState& m = edit::mouse_state();
    b[kMouseOnAt] = m.enabled ? 1 : 0;
    b[kMouseMovesAt] = m.report_moves ? 1 : 0;
    wr16(b, kClickAt, m.double_click_ms);
    wr32(b, kMasksAt, m.masks);
    wr16(b, kSensitivityAt, m.sensitivity);
#endif
#if TORVE_HAVE_ENGINE
    int32_t mem_kb = -1, sec_kb = -1;
    cache_get_limits(&mem_kb, &sec_kb);
    // A limit of -1 is stored as 0xFFFFFFFF and turns back into -1 when apply_settings casts it to
    // a signed value.
    wr32(b, kCacheMemAt, static_cast<uint32_t>(mem_kb));
    wr32(b, kCacheSecAt, static_cast<uint32_t>(sec_kb));
    PBuf dir;
    spill_get_dir(dir, PBuf::cap);
    // The length has a single byte in the block, so a longer directory name is cut to 255
    // characters.
    size_t n = std::min<size_t>(dir.len(), kSpillMax);
    b[kSpillLenAt] = static_cast<uint8_t>(n);
    std::copy_n(dir.view().data(), n, b.begin() + kSpillAt);
#endif
}

void apply_settings(const SettingsBlock& b) {
    if (rd16(b, kMarkAt) != kSettingsLayout) return;
#if TORVE_HAVE_SCREEN
    screen::ScreenState& s = screen::screen();
    for (int i = 0; i < 8; ++i) s.cursor_shape[i] = rd16(b, kShapeAt + 2 * size_t(i));
    char letter = static_cast<char>(b[kColourSetAt]);
    // Any other letter leaves the present choice alone. For 0 the selector follows mode_letter
    // instead of a chosen set.
    if (letter == 'C' || letter == 'M' || letter == 0) {
        s.chosen_letter = letter;
        s.selector = (letter ? letter : s.mode_letter) == 'M' ? 22 : 0;
    }
    char fkey = static_cast<char>(b[kFkeyModeAt]);
    if (fkey == 'S' || fkey == 'H' || fkey == 'O') {
        s.fkey_mode = static_cast<screen::FkeyMode>(fkey);
        // The rows are laid out again only after fkey_mode holds its new value.
        screen::layout_rows();
    }
    // Each colour has 16 bits in the block but is capped at 255 on the way in.
    for (int set = 0; set < 4; ++set)
        for (int f = 0; f < screen::kColourFieldCount; ++f)
            s.default_colours[set][f] =
                std::min<uint16_t>(rd16(b, kColoursAt + 2 * size_t(set * screen::kColourFieldCount + f)), 255);
#endif
#if TORVE_HAVE_EDIT
    edit::MouseState& m = edit::mouse_state();
    m.enabled = b[kMouseOnAt] != 0;
    m.report_moves = b[kMouseMovesAt] != 0;
    m.double_click_ms = rd16(b, kClickAt);
    m.masks = rd32(b, kMasksAt);
    m.sensitivity = rd16(b, kSensitivityAt);
#endif
#if TORVE_HAVE_ENGINE
    int32_t mem_kb = static_cast<int32_t>(rd32(b, kCacheMemAt)), sec_kb = static_cast<int32_t>(rd32(b, kCacheSecAt));
    // The limits in force are fetched first so that the cache is touched only when one of them
    // differs; stored values below -1 are passed on as -1.
    int32_t cur_mem = -1, cur_sec = -1;
    cache_get_limits(&cur_mem, &cur_sec);
    // A limit this machine cannot give (below three blocks) keeps the one
    // in force.
    if (mem_kb != cur_mem || sec_kb != cur_sec) cache_set_limits(mem_kb < -1 ? -1 : mem_kb, sec_kb < -1 ? -1 : sec_kb);
    size_t n = std::min<size_t>(b[kSpillLenAt], kSpillMax);
    // A length of zero leaves the spill directory as it is.
    if (n) {
        PBuf dir(std::string_view(reinterpret_cast<const char*>(b.data() + kSpillAt), n));
        spill_set_dir(dir);
    }
#endif
}

}  // namespace torve
