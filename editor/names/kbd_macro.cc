// Keyboard macros: recording, replay and key texts; buffer modes and buffer
// variables that follow the current buffer.
#include "editor/names/world.h"
#include "lib/messages/messages.h"
#include "lib/report/report.h"
#include "lib/keys/keys.h"

namespace torve {

std::string World::key_text(KeyCode code) const {
    KeyString ks = key_string(key_code_of_value(code));
    return std::string(reinterpret_cast<const char*>(ks.bytes), ks.len);
}

// Takes one key off the front of the replay text. Returns 1 when there is none, which sends
// read_key on to the keyboard.
int16_t World::next_replayed(KeyCode& code) {
    if (replay.empty()) return 1;
    KeyCode v;
    size_t used;
    if (!key_next_in_text(reinterpret_cast<const uint8_t*>(replay.data()), replay.size(), &v, &used)) {
        replay.clear();  // a text that ends inside a key
        return 1;
    }
    replay.erase(0, used);
    code = v;
    return 0;
}

// Decodes the same front key as next_replayed but leaves the text in place, even when it ends
// inside a key.
bool World::peek_replayed(KeyCode& code) const {
    size_t used;
    KeyCode v;
    if (replay.empty() ||
        !key_next_in_text(reinterpret_cast<const uint8_t*>(replay.data()), replay.size(), &v, &used))
        return false;
    code = v;
    return true;
}

void World::record_key(KeyCode code) {
    replay_nesting = 0;  // a key from the keyboard: replays start afresh
    if (!recording) return;
    std::string t = key_text(code);
    // The recording holds at most 254 bytes: with 252 stored, a 2-byte key fits and a 3-byte key
    // is refused whole, so no key is cut in half.
    if (record_buf.size() + t.size() >= 255) {
        record_status = MSG_KBD_MACRO_TOO_LONG;
        report_error(MSG_KBD_MACRO_TOO_LONG);
        return;
    }
    record_buf += t;
    // The command loop zeroes this before each command while recording, so it adds up all keys of
    // a prefix sequence.
    last_key_bytes += t.size();
}

namespace {
constexpr int kMaxReplayNesting = 1000;
}

int16_t World::start_replay(const std::string& text) {
    // Counts replays started since record_key last ran, nested or not. Without the limit, a macro
    // that replays itself would refill the text forever.
    if (++replay_nesting > kMaxReplayNesting) {
        stop_macros();
        return MSG_RECURSION_TOO_DEEP;
    }
    // New text goes in front, so an inner macro finishes before the outer one resumes: "ab"
    // started with "cd" left gives "abcd".
    replay = text + replay;
    return 0;
}

// ---- Buffer modes ----

void World::buffer_created(BufferId b) {
    ModeRecord m;
    m.keytab = default_keys;
    for (NameNo n = 1; n < names.count(); ++n)
        if (names.type(n) & kNameBufVar) m.vars.emplace_back(n, names.value(n));
    modes[b] = std::move(m);
}

void World::buffer_freed(BufferId b) {
    modes.erase(b);
    // Keeps switch_buffer from treating a later buffer with this id as already current and
    // skipping its load.
    if (current_buffer == b) current_buffer = -1;
}

int16_t World::add_buffer_variable(NameNo var, const std::string& initial) {
    // Reaches existing records only; buffer_created picks the variable up from the names table for
    // later buffers.
    for (auto& [id, m] : modes) {
        (void)id;
        m.vars.emplace_back(var, initial);
    }
    return 0;
}

// Buffer variables share one global slot per name, so the leaving buffer's values must be saved
// before the arriving buffer's overwrite them.
void World::switch_buffer(BufferId to) {
    if (to == current_buffer) return;
    auto leaving = modes.find(current_buffer);
    if (leaving != modes.end()) {
        ModeRecord& m = leaving->second;
        m.keytab = mode_table == mode_keys ? default_keys : mode_table;
        for (auto& [n, value] : m.vars)
            if (names.type(n) & kNameBufVar) value = machine->read_global(static_cast<VarSlot>(names.at(n).link));
    }
    current_buffer = to;
    auto arriving = modes.find(to);
    if (arriving == modes.end()) {
        buffer_created(to);
        arriving = modes.find(to);
    }
    ModeRecord& m = arriving->second;
    // If the table cannot be made resident, the previous mode table stays in force and the
    // variables are still switched.
    if (m.keytab && make_resident(m.keytab) == 0) {
        mode_table = m.keytab;
        names.at(mode_keys).link = names.at(m.keytab).link;
    }
    for (auto& [n, value] : m.vars)
        if (names.type(n) & kNameBufVar) machine->store_global(static_cast<VarSlot>(names.at(n).link), value);
}

int16_t World::set_keytab_pointer(NameNo which, NameNo table) {
    if ((which != root_keys && which != mode_keys) || !is_keytable(table)) return MSG_INVALID_ARGUMENT;
    // Loading comes before any assignment, so a failure leaves both pointers as they were.
    if (int16_t rc = make_resident(table)) return rc;
    if (which == root_keys) root_table = table;
    else mode_table = table;
    names.at(which).link = names.at(table).link;
    return 0;
}

}  // namespace torve
