// The world's predefined names, its code store with the recently-used list
// and code swapping, and the key lookup.
#include "editor/names/world.h"

#include <algorithm>
#include <cstdint>

#include "lib/messages/messages.h"
#include "lib/keys/keys.h"

namespace torve {

// key_char gives a negative number for a key without a character, so character 0 still counts as
// one.
bool KeySource::yields_char(KeyCode code) { return key_char(key_value_of_code(code)) >= 0; }

World::World(MachinePort* m) : machine(m) { settings.fill(0); }

int16_t World::create_predefined() {
    std::vector<uint8_t> table(kKeyTableSize);
    keytab_clear(table.data());
    int16_t rc;
    if ((rc = names.insert("default-keys", kNameKeyTable, 0, nullptr, default_keys))) return rc;
    if ((rc = names.insert("root-keys", kNameKeyTable, 0, nullptr, root_keys))) return rc;
    if ((rc = names.insert("mode-keys", kNameKeyTable, 0, nullptr, mode_keys))) return rc;
    // One block serves all three tables, with default-keys as owner. They are pinned, because
    // freeing the block through one name would leave the other two with a dead handle.
    CodeHandle h = new_object(default_keys, std::move(table));
    for (NameNo n : {default_keys, root_keys, mode_keys}) {
        NameEntry& e = names.at(n);
        e.link = h;
        e.cls = kKeyTableSize;
        e.residency = kResResident | kResPinned;
    }
    if ((rc = names.insert("rc", kNameUniVar, 1, nullptr, rc_name))) return rc;
    if ((rc = names.insert("key-not-defined", kNameCommand, 0, nullptr, key_not_defined))) return rc;
    root_table = root_keys;
    mode_table = mode_keys;
    return 0;
}

// ---- Code store ----

CodeHandle World::new_object(NameNo owner, std::vector<uint8_t> bytes) {
    // A handle is the index plus one, so 0 can mean no object: handle 3 is objects_[2]. Freed
    // handles are used again first. The block is neither listed nor added to resident_bytes; the
    // caller does that.
    auto obj = std::make_unique<CodeObject>();
    obj->bytes = std::move(bytes);
    obj->owner = owner;
    if (!free_handles_.empty()) {
        CodeHandle h = free_handles_.back();
        free_handles_.pop_back();
        objects_[h - 1] = std::move(obj);
        return h;
    }
    objects_.push_back(std::move(obj));
    return static_cast<CodeHandle>(objects_.size());
}

CodeObject* World::object(CodeHandle h) {
    if (h == 0 || h > objects_.size()) return nullptr;
    return objects_[h - 1].get();
}

void World::free_object(CodeHandle h) {
    CodeObject* o = object(h);
    if (!o) return;
    // The list is repaired while the object still exists, as its neighbours are found through it.
    // resident_bytes is left to the caller.
    if (o->listed) lru_unlink(h);
    objects_[h - 1].reset();
    free_handles_.push_back(h);
}

// Never loads anything: null means wrong type, swapped out or empty. Call make_resident first, and
// do not keep the pointer across a call that may swap code out.
uint8_t* World::code_of(NameNo n) {
    if (!(names.type(n) & (kNameModule | kNameKeyTable))) return nullptr;
    const NameEntry& e = names.at(n);
    if (!(e.residency & kResResident)) return nullptr;
    CodeObject* o = object(e.link);
    return o && !o->bytes.empty() ? o->bytes.data() : nullptr;
}

size_t World::code_size(NameNo n) {
    if (!(names.type(n) & (kNameModule | kNameKeyTable))) return 0;
    const NameEntry& e = names.at(n);
    CodeObject* o = (e.residency & kResResident) ? object(e.link) : nullptr;
    return o ? o->bytes.size() : 0;
}

void World::lru_unlink(CodeHandle h) {
    CodeObject* o = object(h);
    if (!o || !o->listed) return;
    // The list is a ring of handles, so a block that is its own successor is the last one and the
    // list becomes empty.
    if (o->next == h) {
        lru_head_ = 0;
    } else {
        object(o->prev)->next = o->next;
        object(o->next)->prev = o->prev;
        if (lru_head_ == h) lru_head_ = o->next;
    }
    o->prev = o->next = 0;
    o->listed = false;
}

void World::lru_push_front(CodeHandle h) {
    CodeObject* o = object(h);
    if (!o) return;
    // Unlinking first makes a push of a listed block a move to the front. With A, B in the ring,
    // pushing C gives C, A, B, and B is still the head's prev.
    if (o->listed) lru_unlink(h);
    if (!lru_head_) {
        o->prev = o->next = h;
    } else {
        CodeObject* head = object(lru_head_);
        CodeObject* tail = object(head->prev);
        o->next = lru_head_;
        o->prev = head->prev;
        tail->next = h;
        head->prev = h;
    }
    lru_head_ = h;
    o->listed = true;
}

void World::touch(NameNo n) {
    if (!(names.type(n) & (kNameModule | kNameKeyTable))) return;
    const NameEntry& e = names.at(n);
    if (!(e.residency & kResResident)) return;
    CodeObject* o = object(e.link);
    // Pinned blocks are off the list and must stay off it, so only listed ones are moved.
    if (o && o->listed) lru_push_front(e.link);
}

bool World::swappable(NameNo n) const {
    if (!(names.type(n) & (kNameModule | kNameKeyTable))) return false;
    const NameEntry& e = names.at(n);
    if (!(e.residency & kResResident) || (e.residency & (kResPinned | kResNoSwap))) return false;
    if (n == root_keys || n == mode_keys || n == root_table || n == mode_table) return false;
    if (state_fd < 0) return false;  // nowhere to read it back from
    // A module the machine is using must keep its bytes where they are.
    if ((names.type(n) & kNameModule) && machine && machine->module_in_use(n)) return false;
    return true;
}

// Expects a listed block whose saved offset is valid in the open state file. The size is
// subtracted before the object is freed, and the machine is told last, when link and flag already
// agree.
void World::swap_out(NameNo n) {
    NameEntry& e = names.at(n);
    CodeHandle h = e.link;
    CodeObject* o = object(h);
    if (!o) return;
    resident_bytes -= static_cast<ByteCount>(o->bytes.size());
    e.link = o->saved;
    e.residency &= static_cast<uint16_t>(~kResResident);
    free_object(h);
    if (machine && (names.type(n) & kNameModule)) machine->module_moved(n);
}

void World::pin(NameNo n) {
    if (!(names.type(n) & (kNameModule | kNameKeyTable))) return;
    NameEntry& e = names.at(n);
    // The flag is set even for swapped-out code. A listed block also leaves the list and the
    // total, since resident_bytes counts listed blocks only.
    e.residency |= kResNoSwap;
    if (!(e.residency & kResResident)) return;
    CodeObject* o = object(e.link);
    if (o && o->listed) {
        lru_unlink(e.link);
        resident_bytes -= static_cast<ByteCount>(o->bytes.size());
    }
}

void World::trim_to_limit() {
    // A negative limit means no limit.
    if (code_limit < 0 || !lru_head_) return;
    // Walk from the least recently used end; stop when the list is exhausted.
    CodeHandle h = object(lru_head_)->prev;
    size_t steps = objects_.size();
    // Blocks that cannot go are passed over. With limit 100 and sizes 40, 50 and 30 from the old
    // end, dropping the 40 brings 120 down to 80 and the walk stops.
    while (resident_bytes > code_limit && h && steps--) {
        CodeObject* o = object(h);
        // The neighbour is fetched before swap_out frees this object; 0 at the head ends the walk,
        // which would otherwise go round the ring.
        CodeHandle prev = (h == lru_head_) ? 0 : o->prev;
        if (swappable(o->owner)) swap_out(o->owner);
        h = prev;
    }
}

int16_t World::make_resident(NameNo n) {
    uint16_t t = names.type(n);
    if (!(t & (kNameModule | kNameKeyTable))) return MSG_INVALID_NAME_INDEX;
    NameEntry& e = names.at(n);
    if (e.residency & kResResident) {
        touch(n);
        return 0;
    }
    if (state_fd < 0) return MSG_ERROR_READING;
    // A state file changed in place since it was opened holds other bytes
    // at these offsets: they are never run.
    if (!state_file_unchanged()) return MSG_ERROR_READING;
    size_t size = e.cls & 0xFFFF;
    uint32_t offset = e.link;
    // The incoming size is counted before trimming, so room is made for it ahead of the read. A
    // failed read takes it off again.
    resident_bytes += static_cast<ByteCount>(size);
    trim_to_limit();
    std::vector<uint8_t> bytes(size);
    while (size && read_at(state_fd, offset, bytes.data(), size)) {
        // The read is repeated for as long as the retry hook agrees; without a hook the first
        // failure is final.
        if (io_retry && io_retry()) continue;
        resident_bytes -= static_cast<ByteCount>(size);
        return MSG_ERROR_READING;
    }
    CodeHandle h = new_object(n, std::move(bytes));
    CodeObject* o = object(h);
    o->saved = offset;
    NameEntry& e2 = names.at(n);
    e2.link = h;
    e2.residency |= kResResident;
    lru_push_front(h);
    // The machine hears of the move once the link holds the new handle.
    if (machine && (t & kNameModule)) machine->module_moved(n);
    return 0;
}

void World::set_code_limit_kb(int32_t kb) {
    // Kept in bytes as a 32-bit number: values beyond it are clamped.
    int64_t bytes = std::clamp<int64_t>(int64_t(kb) * 1024, INT32_MIN, INT32_MAX);
    // 64 gives 65536 bytes; 3000000 would be 3072000000 and is cut to 2147483647.
    saved_code_limit = static_cast<ByteCount>(bytes);
    // The running limit changes only between nonzero values. Going to or from zero affects just
    // the saved limit, which counts at the next start.
    if (code_limit != 0 && kb != 0) {
        code_limit = static_cast<ByteCount>(bytes);
        trim_to_limit();
    }
}

// ---- Key lookup ----

NameNo World::table_lookup(NameNo table_a, NameNo table_b, KeyIndex i, NameNo* answered) {
    // table_b is asked first and hides table_a. answered is set to table_a even when neither table
    // has the key.
    NameNo found = 0;
    if (const uint8_t* b = code_of(table_b)) found = keytab_slot(b, i);
    if (found) {
        if (answered) *answered = table_b;
        return found;
    }
    if (const uint8_t* a = code_of(table_a)) found = keytab_slot(a, i);
    if (answered) *answered = table_a;
    return found;
}

namespace {
std::string key_display_name(KeyCode code) {
    char buf[KEY_NAME_MAX + 1];
    key_name(key_value_of_code(code), buf, sizeof buf);
    return buf;
}
}  // namespace

int16_t World::lookup_key(KeyCode code, KeySource& keys, KeyBinding& out, NameNo start) {
    out = KeyBinding{};
    KeyIndex i = key_index(code);
    NameNo answered = 0;
    NameNo n;
    // With a start table the mode and root tables are skipped, no key types itself, and
    // prefix_text goes on from its earlier content.
    if (start) {
        make_resident(start);
        const uint8_t* t = code_of(start);
        n = t ? keytab_slot(t, i) : 0;
        answered = start;
        if (!n) n = key_not_defined;
    } else {
        make_resident(mode_table);
        make_resident(root_table);
        n = table_lookup(root_table, mode_table, i, &answered);
        if (!n) {
            // An unbound key with index 27 to 128 types itself, and a higher one only if it yields
            // a character. Index 5 ends up at key-not-defined.
            if ((i >= 27 && i <= 128) || (i > 128 && keys.yields_char(code))) {
                answered_table = root_table;
                out.kind = KeyBinding::kType;
                return 0;
            }
            n = key_not_defined;
        }
        prefix_text = key_display_name(code);
    }
    bool shown = false;
    // Each key table met on the way is a prefix: it shows the text, reads one more key and looks
    // that up, until the result is something else.
    while (is_keytable(n)) {
        if (int16_t rc = make_resident(n)) return rc;
        const uint8_t* t = code_of(n);
        if (!t) {
            if (shown) keys.clear_prefix();
            answered_table = n;
            return 0;
        }
        if (prefix_text.size() > 30) prefix_text.resize(30);
        keys.show_prefix(prefix_text);
        shown = true;
        KeyCode next;
        if (int16_t rc = keys.read_key(next)) {
            keys.clear_prefix();
            return rc;
        }
        std::string more = " " + key_display_name(next);
        if (prefix_text.size() < 30) prefix_text += more;
        if (prefix_text.size() > 30) prefix_text.resize(30);
        answered = n;
        // The block is fetched again after read_key, as a pointer from before the wait would be
        // dead if the table had been swapped out meanwhile.
        t = code_of(n);
        n = t ? keytab_slot(t, key_index(next)) : 0;
        if (!n) n = key_not_defined;
    }
    if (shown) keys.clear_prefix();
    answered_table = answered;
    uint16_t type = names.type(n);
    if (type & kNameKbdMacro) {
        out.kind = KeyBinding::kMacro;
        out.name = n;
        return 0;
    }
    const NameEntry* e = names.valid(n) ? &names.at(n) : nullptr;
    // A command without a module behind it is known by name but has no code, and is reported with
    // its name cut to 200 characters.
    if (!(type & kNameCommand) || !e || link_module(e->link) == 0 ||
        !(names.type(link_module(e->link)) & kNameModule)) {
        message_set_argument(std::string_view(names.name(n)).substr(0, 200));
        return MSG_COMMAND_NOT_FOUND;
    }
    NameNo mod = link_module(e->link);
    uint16_t off = link_offset(e->link);
    // The module is loaded here so that the caller can run it at the returned offset.
    if (int16_t rc = make_resident(mod)) return rc;
    touch(mod);
    out.kind = KeyBinding::kCommand;
    out.name = n;
    out.module = mod;
    out.offset = off;
    // Only a command that was found shifts this history; typed characters, macros and errors
    // return earlier and leave it alone.
    prev_command = last_command;
    last_command = n;
    return 0;
}

}  // namespace torve
