// Module files: reading, checking, linking, entry points, unloading,
// reloading, compiling by the translator, and one-shot module commands.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "editor/names/world.h"
#include "lib/messages/messages.h"
#include "lib/report/report.h"

namespace torve {

namespace {

// Words in a module file stand low byte first: the bytes 34 12 (hex) read as 0x1234 on a machine
// of either byte order, and p needs no alignment.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void wr16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }

// The last header word the code uses is the one at 26, so the header ends at 28 and no valid code
// offset can be smaller.
constexpr size_t kModuleHeader = 28;
// This bit is mixed into an entry's kind word and has to be masked off before the kind is
// compared: 0x0410 is kind 16 with a value.
constexpr uint16_t kHasValueFlag = 0x0400;

// A length-prefixed string at `off` of `pool` that lies wholly inside it.
bool pool_string(const std::vector<uint8_t>& pool, size_t off, std::string& out) {
    // This test must come first, since the length byte is read from pool[off] next. With a pool of
    // 10 bytes and off 6, a length of 3 just fits (6 + 1 + 3 = 10) and a length of 4 is refused.
    if (off >= pool.size()) return false;
    size_t len = pool[off];
    if (off + 1 + len > pool.size()) return false;
    out.assign(reinterpret_cast<const char*>(&pool[off + 1]), len);
    return true;
}

// A key table's name in today's form: the root table's name, then every
// prefix key by its one name (key_prefix_name). A module from an older
// translator may spell a prefix key as written ("default-keys.C-X", ".c_x"),
// which would make a table of its own beside "default-keys.c-x"; its
// bindings join the one table instead. A name whose parts are not keys
// stays as it is. The "." key itself shows as an empty part ("t..").
std::string canonical_table_name(const std::string& name) {
    // A name without a dot has no key parts, and one that begins with a dot has no root name to
    // keep, so both are returned unchanged.
    size_t dot = name.find('.');
    if (dot == std::string::npos || dot == 0) return name;
    std::string out = name.substr(0, dot);
    size_t at = dot + 1;
    while (at <= name.size()) {
        // A dot at the start of a part is the "." key itself, not a separator. In "t.." the part
        // at index 2 is that dot and ends at 3, the end of the name.
        size_t end = name[at] == '.' ? at + 1 : name.find('.', at);
        if (end == std::string::npos) end = name.size();
        KeyCode v;
        char key[KEY_NAME_MAX + 1];
        size_t n;
        // Each part goes from name to key value and back, which is what gives two spellings of a
        // key the same text. One part that fails returns the whole name untouched, never a
        // half-converted one.
        if (end == at || !key_value_of_name(name.data() + at, end - at, &v) ||
            !(n = key_prefix_name(v, key, sizeof key)))
            return name;
        out += '.';
        out.append(key, n);
        // Leaving here keeps a name that ends with its last key apart from one with a trailing
        // separator: "t." goes round once with an empty part and is returned as it is.
        if (end == name.size()) break;
        at = end + 1;
    }
    return out;
}

// Like pool_string, but off counts from start and the string must end by end. link_record uses it
// for the strings that lie between a record's code and its variable table.
bool area_string(const uint8_t* base, size_t start, size_t end, size_t off, std::string& out) {
    if (start + off >= end) return false;
    size_t at = start + off, len = base[at];
    if (at + 1 + len > end) return false;
    out.assign(reinterpret_cast<const char*>(base + at + 1), len);
    return true;
}

}  // namespace

namespace {

// The table a sub-table hangs from: its name without the last key ("t.x.c-a"
// gives "t.x"; the "." key's part is the empty one of "t..").
std::string parent_table_name(const std::string& canon) {
    // Without this case rfind would cut "t.." to "t." instead of "t". A name with no dot has no
    // parent and gives an empty string.
    if (canon.size() > 2 && canon.compare(canon.size() - 2, 2, "..") == 0)
        return canon.substr(0, canon.size() - 2);
    size_t dot = canon.rfind('.');
    return dot == std::string::npos ? std::string() : canon.substr(0, dot);
}

}  // namespace

// Groups key tables whose names have the same canonical form, merges each group's bindings into
// one table, points the slots that led to the others at it, then removes the others. A single
// table with an old spelling also makes a group, because it still has to be renamed.
void World::merge_table_spellings() {
    struct Spellings {
        std::string canon;
        std::vector<NameNo> tables;  // in names-table order
    };
    std::vector<Spellings> groups;
    std::vector<NameNo> all;
    for (NameNo n = 1; n < names.count(); ++n) {
        if (!is_keytable(n) || n == root_keys || n == mode_keys) continue;
        all.push_back(n);
        std::string nm = names.name(n);
        if (nm.find('.') == std::string::npos) continue;
        std::string canon = canonical_table_name(nm);
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const Spellings& s) { return NameTable::same_name(s.canon, canon); });
        if (g == groups.end()) groups.push_back({canon, {n}});
        else g->tables.push_back(n);
    }
    // The comparison is exact, so a lone table that differs from its canonical name only in letter
    // case stays in the list and gets renamed.
    std::erase_if(groups, [&](const Spellings& s) {
        return s.tables.size() == 1 && names.name(s.tables[0]) == s.canon;
    });
    if (groups.empty()) return;
    // Every table that may point at a spelling is rewritten below: when one
    // cannot be read, the world stays as the file holds it.
    for (NameNo n : all)
        if (make_resident(n)) return;
    // A table before its sub-tables, so that a sub-table's winner is read
    // from its parent's merged slots.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Spellings& a, const Spellings& b) { return a.canon.size() < b.canon.size(); });
    for (const Spellings& g : groups) {
        // The tables are copied out one at a time, so the merge holds no pointer into one table
        // while make_resident runs for the next.
        std::vector<std::vector<uint8_t>> bytes;
        bool readable = true;
        for (NameNo n : g.tables) {
            const uint8_t* t = make_resident(n) ? nullptr : code_of(n);
            if (!t) {
                readable = false;
                break;
            }
            bytes.emplace_back(t, t + kKeyTableSize);
        }
        if (!readable) continue;
        // The spelling the parent's key leads to was bound last: its
        // bindings win; the others join in the order they were made.
        size_t winner = g.tables.size() - 1;
        NameNo parent = names.find(parent_table_name(g.canon), kNameKeyTable);
        if (const uint8_t* p = parent && !make_resident(parent) ? code_of(parent) : nullptr) {
            // The search does not stop at the first hit, so when several slots of the parent lead
            // into the group, the highest slot decides.
            for (KeyIndex i = 0; i < kKeySlots; ++i) {
                auto at = std::find(g.tables.begin(), g.tables.end(), keytab_slot(p, i));
                if (at != g.tables.end()) winner = size_t(at - g.tables.begin());
            }
        }
        std::vector<uint8_t> merged(kKeyTableSize);
        keytab_clear(merged.data());
        // A bound slot overwrites what is there and an empty one leaves it alone. If slot 5 holds
        // 40 in a loser and 52 in the winner, the result is 52; a slot bound only in a loser
        // survives. A length byte of 255 means the table brings no text, so an earlier text stays.
        auto join = [&](const std::vector<uint8_t>& t) {
            for (KeyIndex i = 0; i < kKeySlots; ++i)
                if (NameNo b = keytab_slot(t.data(), i)) keytab_set(merged.data(), i, b);
            if (t[kFkeyLength] != 255)
                std::copy(t.begin() + kFkeyLength, t.begin() + kFkeyText + kFkeyMax, merged.begin() + kFkeyLength);
        };
        for (size_t k = 0; k < bytes.size(); ++k)
            if (k != winner) join(bytes[k]);
        // The winner has to be joined last, because join lets the later table overwrite the
        // earlier.
        join(bytes[winner]);
        // The table keeps the number of the spelling already canonical, else
        // of the winner, and takes the canonical name.
        NameNo keep = g.tables[winner];
        // Which number survives and whose bindings win are separate choices: the table kept here
        // may be a loser that receives the winner's bindings.
        for (NameNo n : g.tables)
            if (names.name(n) == g.canon) keep = n;
        if (make_resident(keep) || !code_of(keep)) continue;
        // Renaming changes only the name record and not the number, so slots that already hold
        // keep stay right. If it fails, the group is left as it was, since nothing has been
        // written yet.
        if (names.name(keep) != g.canon && names.rename(keep, g.canon)) continue;
        std::copy(merged.begin(), merged.end(), code_of(keep));
        pin(keep);
        for (NameNo t : all) {
            // An earlier group may have removed tables that are still listed in all, hence the
            // test for a valid number.
            if (!names.valid(t) || make_resident(t)) continue;
            uint8_t* b = code_of(t);
            bool changed = false;
            for (KeyIndex i = 0; b && i < kKeySlots; ++i) {
                NameNo s = keytab_slot(b, i);
                if (s != keep && std::find(g.tables.begin(), g.tables.end(), s) != g.tables.end()) {
                    keytab_set(b, i, keep);
                    changed = true;
                }
            }
            if (changed) pin(t);
        }
        // This must come after the slots were redirected: remove puts the number on the free list,
        // and the next insert may give it to an unrelated name.
        for (NameNo n : g.tables) {
            if (n == keep) continue;
            NameEntry& e = names.at(n);
            if (e.residency & kResResident) {
                CodeObject* o = object(e.link);
                // Only listed objects are counted in resident_bytes, and the size has to be taken
                // off before free_object gives up the object.
                if (o && o->listed) resident_bytes -= static_cast<ByteCount>(o->bytes.size());
                free_object(e.link);
            }
            names.remove(n);
        }
    }
}

// Checks the fixed layout of a module record: everything the loader and the
// machine follow must lie inside the payload.
static int16_t check_module_record(const uint8_t* r, size_t len) {
    // The smallest record is 28 + 3 * 8 = 52 bytes, a header and the three table entries 0 to 2.
    // The test also makes the header words read below safe to fetch.
    if (len < kModuleHeader + 8 * 3) return MSG_INCORRECT_VERSION;
    if (rd16(r) != len) return MSG_INCORRECT_VERSION;
    size_t vt = rd16(r + 2), n = rd16(r + 4), code_size = rd16(r + 24);
    // The code ends at or before the variable table; what lies between code_size and vt is the
    // string area. The upper index n must be at least 2.
    if (code_size < kModuleHeader || code_size > vt || n < 2) return MSG_INCORRECT_VERSION;
    // n is the highest index and not the count, so the table takes n + 1 entries: with vt 100 and
    // n 5 the record needs at least 148 bytes.
    if (vt + (n + 1) * 8 > len) return MSG_INCORRECT_VERSION;
    // These are the header's entry offsets, where 0 means that there is none. Any other must lie
    // past the header and leave 4 bytes of code: with a code size of 60, the range is 28 to 56.
    for (size_t off : {16, 18, 20, 22}) {
        size_t e = rd16(r + off);
        if (e != 0 && (e < kModuleHeader || e + 4 > code_size)) return MSG_INCORRECT_VERSION;
    }
    return 0;
}

NameNo World::find_module(const std::string& path) const {
    // Modules are known by file name alone, so files of the same name in two directories count as
    // one module.
    std::string base = std::filesystem::path(path).filename().string();
    return names.find(base, kNameModule);
}

// Turns a record from file form into running form in place: pool offsets in its variable table
// become names numbers, and variables get their global slots. Expects a record that
// check_module_record has passed. On failure the slots in fresh are released, and the caller
// disposes of the record and its name.
int16_t World::link_record(NameNo module, const std::vector<uint8_t>& pool, uint8_t* r) {
    size_t vt = rd16(r + 2), n = rd16(r + 4), code_size = rd16(r + 24);
    wr16(r + 26, module);
    wr16(r + 6, 0);
    std::vector<VarSlot> fresh;  // slots to give back when linking fails
    auto fail = [&](int16_t rc) {
        for (VarSlot s : fresh) machine->release_global(s);
        return rc;
    };
    // Entries 0 to 2 are passed over, here and in unload_module. Each entry is four words, so with
    // vt 100 entry 3 starts at 124.
    for (size_t i = 3; i <= n; ++i) {
        uint8_t* e = r + vt + i * 8;
        uint16_t w0 = rd16(e), w1 = rd16(e + 2), w2 = rd16(e + 4), w3 = rd16(e + 6);
        uint16_t kind = w1 & static_cast<uint16_t>(~kHasValueFlag);
        bool has_value = w1 & kHasValueFlag;
        std::string nm, val;
        switch (kind) {
        case 1: case 2: case 16: {
            if (!pool_string(pool, w0, nm) || nm.empty()) return fail(MSG_INCORRECT_VERSION);
            // Kinds 1 and 16 bring code of this module at offset w3, which must leave room for 4
            // bytes. Kind 2 only refers to a name, so its w3 is not looked at.
            if (kind != 2 && (w3 < kModuleHeader || size_t(w3) + 4 > code_size))
                return fail(MSG_INCORRECT_VERSION);
            const std::string* vp = nullptr;
            if (kind == 16 && has_value) {
                // This value comes from the record's own string area, unlike those of the other
                // kinds, which lie in the pool.
                if (!area_string(r, code_size, vt, w2, val)) return fail(MSG_INCORRECT_VERSION);
                vp = &val;
            }
            NameNo nn = names.find(nm, kNameProc | kNameProcRef | kNameCommand | kNameKbdMacro);
            uint16_t type = kind;
            if (vp) type |= kNameHasValue;
            // An unknown name is inserted even for a mere reference, so that the entry has a
            // number to hold. A known name is taken over by kinds 1 and 16, with its old value
            // replaced or dropped, and left alone by kind 2.
            if (!nn) {
                if (int16_t rc = names.insert(nm, type, 0, vp, nn)) return fail(rc);
            } else if (kind != 2) {
                if (vp || names.has_value(nn)) {
                    if (int16_t rc = names.set_value(nn, vp)) return fail(rc);
                }
                names.at(nn).type = type;
            }
            // The link joins the module number and the code offset, and link_module gets the
            // number back out of it when the module is unloaded.
            if (kind != 2) names.at(nn).link = make_link(module, w3);
            wr16(e, nn);
            break;
        }
        case 4: {
            if (!pool_string(pool, w0, nm) || nm.empty()) return fail(MSG_INCORRECT_VERSION);
            if (has_value && !pool_string(pool, w2, val)) return fail(MSG_INCORRECT_VERSION);
            NameNo nn = names.find(nm, kNameUniVar);
            VarSlot slot;
            // A variable that is already known keeps its slot and its present contents; the
            // initial value in the file counts only for the module that first brings the name.
            if (nn) {
                slot = static_cast<VarSlot>(names.at(nn).link);
            } else {
                if (int16_t rc = machine->alloc_global(slot)) return fail(rc);
                const std::string* vp = has_value ? &val : nullptr;
                if (int16_t rc = names.insert(nm, uint16_t(kNameUniVar | (vp ? kNameHasValue : 0)), slot, vp, nn)) {
                    // This slot is not in fresh, so it is given back by hand. Once insert succeeds
                    // the names entry owns the slot, and a later failure in this record leaves it
                    // there.
                    machine->release_global(slot);
                    return fail(rc);
                }
                if (has_value) machine->store_global(slot, val);
            }
            wr16(e + 6, slot);
            break;
        }
        // This kind looks up no name: the module gets a slot of its own, known only through the
        // entry. That is why it goes into fresh, and why unload_module releases slots of this kind
        // alone.
        case 32: {
            if (has_value && !pool_string(pool, w2, val)) return fail(MSG_INCORRECT_VERSION);
            VarSlot slot;
            if (int16_t rc = machine->alloc_global(slot)) return fail(rc);
            fresh.push_back(slot);
            if (has_value) machine->store_global(slot, val);
            wr16(e + 6, slot);
            break;
        }
        case 64:
            if (w3 < kModuleHeader || size_t(w3) + 4 > code_size) return fail(MSG_INCORRECT_VERSION);
            wr16(e + 4, module);
            break;
        case 512: {
            if (!pool_string(pool, w0, nm) || nm.empty()) return fail(MSG_INCORRECT_VERSION);
            if (has_value && !pool_string(pool, w2, val)) return fail(MSG_INCORRECT_VERSION);
            NameNo nn = names.find(nm, kNameBufVar);
            VarSlot slot;
            if (nn) {
                slot = static_cast<VarSlot>(names.at(nn).link);
                // For a known buffer variable a new value replaces the one in the names table, but
                // the contents of its global slot are not touched.
                if (has_value) {
                    if (int16_t rc = names.set_value(nn, &val)) return fail(rc);
                    names.at(nn).type |= kNameHasValue;
                }
            } else {
                if (int16_t rc = machine->alloc_global(slot)) return fail(rc);
                const std::string* vp = has_value ? &val : nullptr;
                if (int16_t rc = names.insert(nm, uint16_t(kNameBufVar | (vp ? kNameHasValue : 0)), slot, vp, nn)) {
                    machine->release_global(slot);
                    return fail(rc);
                }
                if (has_value) machine->store_global(slot, val);
                if (add_buffer_variable(nn, has_value ? val : std::string())) return fail(MSG_NOT_ENOUGH_MEMORY);
            }
            wr16(e + 6, slot);
            break;
        }
        case 256: {
            if (!has_value) break;
            // The macro's text is the pool string right after its name.
            if (!pool_string(pool, w0, nm) || nm.empty()) return fail(MSG_INCORRECT_VERSION);
            // With the name at offset 10 and 4 characters long, the text's length byte is at 10 +
            // 1 + 4 = 15.
            if (!pool_string(pool, size_t(w0) + 1 + nm.size(), val)) return fail(MSG_INCORRECT_VERSION);
            NameNo nn = names.find(nm, kNameProc | kNameProcRef | kNameCommand | kNameKbdMacro);
            if (!nn) {
                if (int16_t rc = names.insert(nm, kNameKbdMacro | kNameHasValue, 0, &val, nn)) return fail(rc);
            } else {
                if (int16_t rc = names.set_value(nn, &val)) return fail(rc);
                names.at(nn).type = kNameKbdMacro | kNameHasValue;
                // A keyboard macro has no code in a module, so a name that used to lead to a
                // procedure must lose its link.
                names.at(nn).link = 0;
            }
            wr16(e, nn);
            break;
        }
        default:
            break;
        }
    }
    return 0;
}

// Reads the records of a module file: its names pool, its module record
// (linked as soon as it is complete) and its key tables.
int16_t World::read_module_records(const std::string& path, const std::string& modname, NameNo& module) {
    module = 0;
    RecordReader rd;
    if (int16_t rc = rd.open(path)) return rc;
    std::vector<uint8_t> pool, payload;
    bool have_pool = false;
    int keytab_name = -1;
    RecordHeader h;
    int16_t rc;
    // Gives up the load after an error, unloading the module if it was already linked. It relies
    // on module staying 0 until linking has succeeded.
    auto undo = [&](int16_t code) {
        if (module) unload_module(module);
        module = 0;
        return code;
    };
    // A negative result from next is an error and a positive one the end of the file; the two are
    // told apart after the loop.
    while ((rc = rd.next(h)) == 0) {
        switch (h.type) {
        case kRecModulePool:
            if (have_pool || module) return undo(MSG_INCORRECT_VERSION);
            if ((rc = rd.payload(pool))) return undo(rc);
            have_pool = true;
            break;
        case kRecModule:
        case kRecModuleNoSwap: {
            // Linking reads names from the pool, so the pool has to come first, and a file may
            // hold only one module.
            if (!have_pool || module) return undo(MSG_INCORRECT_VERSION);
            if ((rc = rd.payload(payload))) return undo(rc);
            if ((rc = check_module_record(payload.data(), payload.size()))) return undo(rc);
            NameNo nn;
            if ((rc = names.insert(modname, kNameModule, 0, nullptr, nn))) return undo(rc);
            CodeHandle hd = new_object(nn, payload);
            NameEntry& e = names.at(nn);
            e.link = hd;
            e.cls = static_cast<uint32_t>(payload.size());
            e.residency = kResResident | kResPinned;
            if (h.type == kRecModuleNoSwap) e.residency |= kResNoSwap;
            // Linking must change the stored object, not payload, which is reused for the key
            // tables that follow.
            uint8_t* r = object(hd)->bytes.data();
            if (rd16(r + 18)) e.residency |= kResHasInit;
            if (rd16(r + 16)) e.residency |= kResHasMain;
            if ((rc = link_record(nn, pool, r))) {
                // Names linked before the failure must not keep pointing at
                // this number, which the next name inserted may reuse.
                for (NameNo k = 1; k < names.count(); ++k)
                    if ((names.type(k) & (kNameProc | kNameCommand)) && link_module(names.at(k).link) == nn)
                        names.at(k).link = 0;
                // unload_module is not used here: link_record has already released the module's
                // own slots, and unloading would release them a second time.
                free_object(hd);
                names.remove(nn);
                return rc;
            }
            module = nn;
            break;
        }
        case kRecKeyTableName: {
            // The record is a two-byte pool offset that names the next key table. A value of 0 or
            // more in keytab_name means that a name is still waiting for its table.
            if (!module || h.length != 2 || keytab_name >= 0) return undo(MSG_INCORRECT_VERSION);
            if ((rc = rd.payload(payload))) return undo(rc);
            keytab_name = rd16(payload.data());
            break;
        }
        case kRecKeyTable: {
            if (keytab_name < 0 || h.length != kKeyTableSize) return undo(MSG_INCORRECT_VERSION);
            if ((rc = rd.payload(payload))) return undo(rc);
            std::string tname;
            if (!pool_string(pool, size_t(keytab_name), tname) || tname.empty())
                return undo(MSG_INCORRECT_VERSION);
            tname = canonical_table_name(tname);
            keytab_name = -1;
            // The length byte is either 255, for no text, or the length of a text that must fit in
            // kFkeyMax.
            if (payload[kFkeyLength] != 255 && payload[kFkeyLength] > kFkeyMax)
                return undo(MSG_INCORRECT_VERSION);
            // Slots hold names-pool offsets: turn them into name numbers.
            uint16_t prev_off = 0;
            NameNo prev_no = 0;
            for (KeyIndex i = 0; i < kKeySlots; ++i) {
                uint16_t off = keytab_slot(payload.data(), i);
                if (!off) continue;
                // Neighbouring slots often share a target, so the last answer is kept: the offsets
                // 40, 40, 40, 52 cost two lookups instead of four.
                if (off != prev_off || !prev_no) {
                    std::string nm;
                    if (!pool_string(pool, off, nm) || nm.empty()) return undo(MSG_INCORRECT_VERSION);
                    // A dot in the name marks a key table, and any other name is taken for a
                    // command. A name not yet known is inserted with link 0, as a placeholder that
                    // a later table or module can fill under the same number.
                    bool is_table = nm.find('.') != std::string::npos;
                    if (is_table) nm = canonical_table_name(nm);
                    uint16_t mask = is_table ? uint16_t(kNameKeyTable)
                                             : uint16_t(kNameProc | kNameProcRef | kNameCommand | kNameKbdMacro);
                    NameNo nn = names.find(nm, mask);
                    if (!nn) {
                        uint16_t type = is_table ? uint16_t(kNameKeyTable) : uint16_t(kNameCommand);
                        if ((rc = names.insert(nm, type, 0, nullptr, nn))) return undo(rc);
                        if (is_table) names.at(nn).cls = kKeyTableSize;
                    }
                    prev_off = off;
                    prev_no = nn;
                }
                keytab_set(payload.data(), i, prev_no);
            }
            // The name can be known before its table has contents, as when a slot above inserted
            // it. The else branch then gives the contents to that same number, so slots that
            // already point at it stay right.
            NameNo tn = names.find(tname, kNameKeyTable);
            uint8_t* existing = tn ? code_of(tn) : nullptr;
            if (existing) {
                // Bindings join the table already known by that name.
                for (KeyIndex i = 0; i < kKeySlots; ++i)
                    if (NameNo b = keytab_slot(payload.data(), i)) keytab_set(existing, i, b);
                if (payload[kFkeyLength] != 255)
                    std::copy(payload.begin() + kFkeyLength, payload.begin() + kFkeyText + kFkeyMax,
                              existing + kFkeyLength);
            } else {
                if (!tn && (rc = names.insert(tname, kNameKeyTable, 0, nullptr, tn))) return undo(rc);
                CodeHandle hd = new_object(tn, payload);
                NameEntry& e = names.at(tn);
                e.link = hd;
                e.cls = kKeyTableSize;
                e.residency = kResResident | kResPinned;
            }
            break;
        }
        // Any other record type ends the load, with a result that depends on whether it is the
        // header of a names file.
        default:
            return undo(h.type == kRecNamesHeader ? MSG_INCORRECT_VERSION : MSG_INTERP_OUT_OF_MEMORY);
        }
    }
    if (rc < 0) return undo(rc);
    // Reaching the end is not enough: the file must have held a module, and no table name may be
    // left without its table.
    if (!module || keytab_name >= 0) return undo(MSG_INCORRECT_VERSION);
    return 0;
}

int16_t World::load_module_file(const std::string& path, bool entries, NameNo& module) {
    module = 0;
    std::string modname = std::filesystem::path(path).filename().string();
    if (names.find(modname, kNameModule)) return MSG_MODULE_LOADED;
    if (int16_t rc = read_module_records(path, modname, module)) return rc;
    // run_module_file passes false because it sets up the entries itself, together with the main
    // one.
    if (!entries) return 0;
    const uint8_t* r = code_of(module);
    uint16_t defload = rd16(r + 22), definit = rd16(r + 18);
    // Set-ups run last first: definit ("L") before defload.
    if (defload && machine->setup_call(module, defload, 0, false)) {
        unload_module(module);
        return MSG_RECURSION_TOO_DEEP;
    }
    if (definit) {
        // The argument must be on the stack before the call is set up with a count of 1. On
        // failure the module is unloaded, so the caller never sees it half started.
        if (machine->push_value("L") || machine->setup_call(module, definit, 1, false)) {
            unload_module(module);
            return MSG_RECURSION_TOO_DEEP;
        }
    }
    return 0;
}

// Takes a module out of the world unless the machine is using it. Names it defined stay in the
// table without code, so key bindings and the entries of other modules keep valid numbers; loading
// the module again finds those names and fills in their links.
int16_t World::unload_module(NameNo module) {
    if (!(names.type(module) & kNameModule)) return MSG_FILE_NOT_FOUND;
    if (machine->module_in_use(module)) return MSG_CANT_REMOVE_MODULE;
    // The record is needed in memory because the slot numbers to release are in its variable
    // table, where link_record wrote them.
    if (make_resident(module) == 0) {
        const uint8_t* r = code_of(module);
        size_t vt = rd16(r + 2), n = rd16(r + 4);
        for (size_t i = 3; i <= n; ++i) {
            const uint8_t* e = r + vt + i * 8;
            // Slots of kinds 4 and 512 belong to names entries that outlive the module, so they
            // are not released.
            if ((rd16(e + 2) & ~kHasValueFlag) == 32) machine->release_global(rd16(e + 6));
        }
    }
    for (NameNo n = 1; n < names.count(); ++n) {
        if ((names.type(n) & (kNameProc | kNameCommand)) && link_module(names.at(n).link) == module)
            names.at(n).link = 0;
    }
    NameEntry& e = names.at(module);
    if (e.residency & kResResident) {
        CodeObject* o = object(e.link);
        if (o && o->listed) resident_bytes -= static_cast<ByteCount>(o->bytes.size());
        free_object(e.link);
    }
    names.remove(module);
    machine->module_moved(module);
    // The slot holding the argument for the main entry was recorded by run_module_file and lives
    // as long as the module.
    if (auto it = main_arg_slots.find(module); it != main_arg_slots.end()) {
        machine->release_global(it->second);
        main_arg_slots.erase(it);
    }
    // A request left in the queue would later act on whatever name gets this number next.
    reload_queue.erase(std::remove_if(reload_queue.begin(), reload_queue.end(),
                                      [module](auto& q) { return q.first == module; }),
                       reload_queue.end());
    return 0;
}

namespace {

// Words of a name list: blanks separate, a quoted word may hold blanks.
std::vector<std::string> name_words(const std::string& s) {
    // The text a "b c" d gives three words: a, b c and d. A quote counts only at the start of a
    // word, and one that is never closed runs to the end of the text.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size()) break;
        if (s[i] == '"') {
            size_t e = s.find('"', i + 1);
            if (e == std::string::npos) e = s.size();
            out.push_back(s.substr(i + 1, e - i - 1));
            i = e + 1;
        } else {
            size_t b = i;
            while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
            out.push_back(s.substr(b, i - b));
        }
    }
    return out;
}

std::string full_path(const std::string& name) {
    std::error_code ec;
    // Dots in the path are resolved as text after it is made absolute, without following links.
    // When that fails, the name is used as given.
    std::filesystem::path p = std::filesystem::absolute(name, ec);
    if (ec) return name;
    return p.lexically_normal().string();
}

bool has_extension(const std::string& path) {
    std::string base = std::filesystem::path(path).filename().string();
    // A single leading dot is part of the name: ".rc" has no extension, while "a.b" and ".a.b"
    // have one.
    return base.find('.') != std::string::npos && base.find_last_of('.') != 0;
}

std::string strip_extension(const std::string& path) {
    size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory, so "/a.d/m" is returned whole and
    // "/a.d/m.x" becomes "/a.d/m".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

bool mtime(const std::string& path, struct timespec& t) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return false;
    t = sb.st_mtim;
    return true;
}

}  // namespace

int16_t World::compile_source(const std::string& path, bool force) {
    // A path that ends in x or X is never translated, and the result counts as success.
    if (!path.empty() && (path.back() == 'x' || path.back() == 'X')) return 0;
    struct timespec src, mod;
    if (!mtime(path, src)) {
        message_set_argument(std::string_view(path).substr(0, 200));
        return MSG_FILE_NOT_FOUND;
    }
    std::string modpath = strip_extension(path) + module_ext;
    bool have_mod = mtime(modpath, mod);
    // Whole seconds are compared first, then nanoseconds: a module at 100.5 is older than a source
    // at 100.7. Equal times count as up to date.
    bool older = have_mod && (mod.tv_sec < src.tv_sec || (mod.tv_sec == src.tv_sec && mod.tv_nsec < src.tv_nsec));
    if (have_mod && !older && !force) return 0;
    // A path with a blank would otherwise reach the translator as two arguments.
    std::string quoted = path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
    return machine->run_program("200 trvc -q -w " + quoted);
}

int16_t World::load_command(const std::string& args, char option) {
    // toupper is undefined for negative values, which a plain char may have, hence the cast to
    // unsigned char.
    option = static_cast<char>(std::toupper(static_cast<unsigned char>(option)));
    if (option != 'L' && option != 'R' && option != 'U') return MSG_INVALID_ARGUMENT;
    int16_t result = 0;
    for (const std::string& w : name_words(args)) {
        std::string path = full_path(w);
        // Stays empty when the word has some other extension; such a file is loaded as named and
        // is never translated.
        std::string source;
        if (!has_extension(path)) {
            source = path + source_ext;
        } else if (strip_extension(path) + source_ext == path) {
            source = path;
        }
        // For a word without an extension the source path is stripped, not the word itself:
        // "/d/.rc" would lose its whole name, while "/d/.rc" with the source extension gives
        // "/d/.rc" back.
        std::string modpath = strip_extension(has_extension(path) ? path : source) + module_ext;
        NameNo loaded = find_module(modpath);
        int16_t rc = 0;
        if (option == 'U') {
            rc = loaded ? unload_module(loaded) : MSG_FILE_NOT_FOUND;
        } else if (option == 'R' && loaded) {
            // A reload is only queued here and carried out by run_reload_queue, once for each
            // module however often it is asked for. With option R, a module that is not loaded is
            // simply loaded.
            bool queued = std::any_of(reload_queue.begin(), reload_queue.end(),
                                      [loaded](auto& q) { return q.first == loaded; });
            if (!queued) reload_queue.emplace_back(loaded, modpath);
        } else if (loaded) {
            rc = MSG_MODULE_LOADED;
        } else {
            NameNo m;
            rc = load_module_file(modpath, true, m);
            // A module in a form this loader refuses is translated again from its source, by force
            // since its time may be newer, and tried once more.
            if (rc == MSG_INCORRECT_VERSION && !source.empty()) {
                rc = compile_source(source, true);
                if (rc == 0) rc = load_module_file(modpath, true, m);
            }
        }
        // Later words are still handled after a failure, and the first failure is the one
        // returned.
        if (rc && !result) result = rc;
    }
    return result;
}

int16_t World::make_command(const std::string& args) {
    int16_t result = 0;
    for (const std::string& w : name_words(args)) {
        std::string path = full_path(w);
        if (!has_extension(path)) path += source_ext;
        int16_t rc = compile_source(path, false);
        if (rc && !result) result = rc;
    }
    return result;
}

void World::run_reload_queue() {
    // The flag keeps a call made during a reload from starting a second pass.
    if (reloading || reload_queue.empty()) return;
    reloading = true;
    // unload_module erases from reload_queue, so the loop must run over a list of its own.
    // Requests made meanwhile collect in the emptied queue for the next call.
    auto queue = std::move(reload_queue);
    reload_queue.clear();
    for (auto& [module, path] : queue) {
        int16_t rc = unload_module(module);
        // A module that cannot be unloaded stays loaded as it is, and its request is dropped with
        // an error.
        if (rc) {
            report_error(MSG_CANT_REMOVE_MODULE);
            continue;
        }
        NameNo m;
        if ((rc = load_module_file(path, true, m))) report_error(rc);
    }
    reloading = false;
}

int16_t World::run_module_file(const std::string& path, const std::string& rest) {
    std::string modpath = path;
    if (!has_extension(modpath)) modpath += module_ext;
    std::string source = strip_extension(modpath) + source_ext;
    struct timespec t;
    // A source the translator refuses is not run, nor an older module of
    // it: the result is the translator's (its exit status, its error shown
    // by itself).
    if (mtime(source, t))
        if (int16_t rc = compile_source(source, false)) return rc;
    if (find_module(modpath)) return MSG_MODULE_LOADED;
    NameNo m;
    int16_t rc = load_module_file(modpath, false, m);
    if (rc == MSG_INCORRECT_VERSION && mtime(source, t)) {
        if (compile_source(source, true) == 0) rc = load_module_file(modpath, false, m);
    }
    if (rc) return rc;
    const uint8_t* r = code_of(m);
    uint16_t defmain = rd16(r + 16), definit = rd16(r + 18);
    // The module was loaded only to be run, so without a main entry it is unloaded again.
    if (!defmain) {
        unload_module(m);
        return MSG_NO_MAIN_ENTRY;
    }
    if (machine->push_context(m)) {
        unload_module(m);
        return MSG_RECURSION_TOO_DEEP;
    }
    VarSlot arg_slot = 0;
    int16_t arg_rc = machine->push_main_arg(rest, arg_slot);
    // Recorded before arg_rc is tested, so that the unloading on the failure path releases the
    // slot too.
    if (arg_slot) main_arg_slots[m] = arg_slot;
    // The main entry is set up first and definit second, so definit runs before it. Here definit
    // gets no argument, where load_module_file gives it "L".
    if (arg_rc || machine->setup_call(m, defmain, 1, false) ||
        (definit && machine->setup_call(m, definit, 0, false))) {
        machine->pop_context();
        unload_module(m);
        return MSG_RECURSION_TOO_DEEP;
    }
    return 0;
}

}  // namespace torve
