// The state file: the whole macro world in records, read at start-up
// (lazily under a code limit, the file then staying open as the backing
// store of swapped-out code) and written by write-state.
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "editor/names/world.h"
#include "lib/messages/messages.h"

namespace torve {

namespace {

// Multi-byte numbers in these records are low byte first whatever the host: bytes 34 12 (hex) read
// back as 0x1234. The helpers check no length, so the caller must know that two bytes, or four for
// the 32-bit pair, are there.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void wr16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
uint32_t rd32(const uint8_t* p) { return rd16(p) | (uint32_t(rd16(p + 2)) << 16); }
void wr32(uint8_t* p, uint32_t v) { wr16(p, uint16_t(v)); wr16(p + 2, uint16_t(v >> 16)); }

// write_state fills bytes 8 to 17 of this header and leaves the others zero; read_state refuses a
// header of another size.
constexpr size_t kNamesHeaderSize = 20;
constexpr size_t kVarHeaderSize = 32;
// An entry with one of these flags is read at start-up even under a code limit.
constexpr uint16_t kKeptResident = kResHasInit | kResHasMain | kResNoSwap;

}  // namespace

// Code records follow the names table: first the entries kept resident and
// default-keys, then every other module and key table; root-keys and
// mode-keys are never written.
static std::vector<NameNo> record_order(const World& w) {
    // The file holds no index of its code records. Writer and reader both derive the order from
    // the names table through this function, so a change here makes existing state files
    // unreadable.
    std::vector<NameNo> first, rest;
    for (NameNo n = 1; n < w.names.count(); ++n) {
        uint16_t t = w.names.type(n);
        if (!(t & (kNameModule | kNameKeyTable)) || n == w.root_keys || n == w.mode_keys) continue;
        // Within each group the entries stay in name-number order. If 5 is default-keys, 3 a plain
        // module and 8 a module with an init, the result is 5, 8, 3.
        if (n == w.default_keys || (w.names.at(n).residency & kKeptResident)) first.push_back(n);
        else rest.push_back(n);
    }
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// The saved limit goes into the first four bytes before the hook gets the array. It is
// saved_code_limit and not code_limit, so a limit given for one run is not written as the lasting
// one.
void World::store_settings() {
    wr32(settings.data(), static_cast<uint32_t>(saved_code_limit));
    if (collect_settings) collect_settings(settings);
}
void World::load_settings() { saved_code_limit = static_cast<ByteCount>(rd32(settings.data())); }

// Everything a code record read from a state file must satisfy before the
// machine may run it.
static int16_t check_state_code(const World& w, NameNo n, const std::vector<uint8_t>& b) {
    // Key tables have no header of their own: the size is fixed, and each nonzero slot must be a
    // valid name number because lookup_key follows it without a further check of the table.
    if (w.names.type(n) & kNameKeyTable) {
        if (b.size() != kKeyTableSize) return MSG_INCORRECT_VERSION;
        for (KeyIndex i = 0; i < kKeySlots; ++i) {
            NameNo s = keytab_slot(b.data(), i);
            if (s && !w.names.valid(s)) return MSG_INCORRECT_VERSION;
        }
        // 255 is accepted as a value of its own; anything else must not exceed kFkeyMax.
        if (b[kFkeyLength] != 255 && b[kFkeyLength] > kFkeyMax) return MSG_INCORRECT_VERSION;
        return 0;
    }
    const uint8_t* r = b.data();
    size_t len = b.size();
    // 52 bytes is the smallest possible module: a 28-byte header, then three 8-byte entries. The
    // first two bytes repeat the total length and must match the block.
    if (len < 28 + 24 || rd16(r) != len) return MSG_INCORRECT_VERSION;
    size_t vt = rd16(r + 2), cnt = rd16(r + 4), code_size = rd16(r + 24);
    // The entries run from 0 to cnt inclusive, hence cnt + 1. With vt = 28 and cnt = 2 they end at
    // 28 + 3 * 8 = 52. The code part must end at or before vt.
    if (code_size < 28 || code_size > vt || cnt < 2 || vt + (cnt + 1) * 8 > len) return MSG_INCORRECT_VERSION;
    // These are the header's entry offsets. Zero means the module has no such entry; otherwise the
    // offset must lie past the header and leave four bytes before the end of the code. With
    // code_size 40 the valid range is 28 to 36.
    for (size_t off : {16, 18, 20, 22}) {
        size_t e = rd16(r + off);
        if (e && (e < 28 || e + 4 > code_size)) return MSG_INCORRECT_VERSION;
    }
    // Entries 0 to 2 are not checked; entry 3 starts at vt + 24. Only the low ten bits of the
    // second word select the kind.
    for (size_t i = 3; i <= cnt; ++i) {
        const uint8_t* e = r + vt + i * 8;
        uint16_t kind = rd16(e + 2) & 0x03FF;
        // For these kinds the first word is a name number in this world, so the names table must
        // already be the new one when this runs.
        if ((kind == 1 || kind == 2 || kind == 16 || kind == 256) && !w.names.valid(rd16(e)))
            return MSG_INCORRECT_VERSION;
        if ((kind == 4 || kind == 32 || kind == 512) && rd16(e + 6) > 8000) return MSG_INCORRECT_VERSION;
        // Here the last word is an offset into the code and gets the same bounds as the header's
        // entry offsets.
        if ((kind == 1 || kind == 16 || kind == 64) && (rd16(e + 6) < 28 || rd16(e + 6) + 4u > code_size))
            return MSG_INCORRECT_VERSION;
    }
    return 0;
}

// The names table read from a state file must agree with itself.
static int16_t check_state_names(const NameTable& names) {
    // Number 0 stands for no name, so the scan starts at 1. It needs only the table itself and
    // runs before any code record is read.
    for (NameNo n = 1; n < names.count(); ++n) {
        uint16_t t = names.type(n);
        if (!t) continue;
        const NameEntry& e = names.at(n);
        if (t & (kNameProc | kNameCommand)) {
            // The link of a procedure or command carries a module number. Zero is allowed and
            // means there is no code behind the name, which lookup_key reports as command not
            // found; a nonzero one must name a module.
            NameNo m = link_module(e.link);
            if (m && (m >= names.count() || !(names.type(m) & kNameModule))) return MSG_INCORRECT_VERSION;
        }
        if ((t & (kNameUniVar | kNameBufVar)) && (e.link == 0 || e.link > 8000)) return MSG_INCORRECT_VERSION;
        if ((t & (kNameModule | kNameKeyTable)) && (e.cls & 0xFFFF) > 0xFFFF) return MSG_INCORRECT_VERSION;
    }
    return 0;
}

// Takes either a full state file or a single module file, told apart by the type of the first
// record. On success the entry calls are only set up on the machine, inside a context pushed here;
// nothing in this function runs them.
int16_t World::read_state(const std::string& path, const std::string& file_args, ByteCount t_limit,
                          bool t_given) {
    RecordReader rd;
    if (int16_t rc = rd.open(path)) return rc;
    RecordHeader h;
    int16_t rc = rd.next(h);
    if (rc == 1) return MSG_INCORRECT_VERSION;  // an empty file
    if (rc) return rc;
    if (h.type == kRecModulePool) {
        // A single module file in place of the state file.
        rd.close();
        NameNo m;
        if ((rc = load_module_file(path, false, m))) return rc;
        code_limit = t_given ? t_limit : saved_code_limit;
        // Once this context is pushed, each failure below pops it again, so the caller gets its
        // own context back.
        if (machine->push_context(0)) return MSG_RECURSION_TOO_DEEP;
        bool load_done = false;
        for (NameNo n = 1; n < names.count(); ++n) {
            if (!(names.type(n) & kNameModule) || !code_of(n)) continue;
            // A zero at header offset 16 means the module has no main. The file arguments must be
            // pushed first, because main is set up to take them.
            if (uint16_t main = rd16(code_of(n) + 16)) {
                VarSlot slot;
                if (machine->push_main_arg(file_args, slot) || machine->setup_call(n, main, 1, false)) {
                    machine->pop_context();
                    return MSG_RECURSION_TOO_DEEP;
                }
            }
        }
        // Only the first module with a nonzero offset 22 gets this call, and only when a module
        // file stands in for the state file.
        for (NameNo n = 1; n < names.count() && !load_done; ++n) {
            if (!(names.type(n) & kNameModule) || !code_of(n)) continue;
            if (uint16_t ld = rd16(code_of(n) + 22)) {
                if (machine->setup_call(n, ld, 0, false)) {
                    machine->pop_context();
                    return MSG_RECURSION_TOO_DEEP;
                }
                load_done = true;
            }
        }
        for (NameNo n = 1; n < names.count(); ++n) {
            if (!(names.type(n) & kNameModule) || !code_of(n)) continue;
            if (uint16_t init = rd16(code_of(n) + 18))
                if (machine->setup_call(n, init, 0, false)) {
                    machine->pop_context();
                    return MSG_RECURSION_TOO_DEEP;
                }
        }
        return 0;
    }
    // A world can take a state file once. The test comes after the module branch, so a module file
    // is still accepted when a state has been loaded.
    if (h.type != kRecNamesHeader || state_loaded) return MSG_INCORRECT_VERSION;

    // The fixed records are collected in locals, so a damaged one among them returns with the
    // current world untouched.
    std::vector<uint8_t> names_hdr, pool, table, var_hdr, var_body, block;
    std::array<uint8_t, kSettingsSize> new_settings{};
    // The six fixed records come first, in their order.
    const uint8_t fixed[] = {kRecNamesHeader, kRecNamesPool, kRecNamesTable, kRecVarHeader, kRecVarMemory,
                             kRecSettings};
    for (size_t k = 0; k < sizeof fixed; ++k) {
        // The first record was already fetched to tell the file kinds apart, so next is skipped
        // for k = 0. A result of 1 is the end of the file, which this early means an incomplete
        // state.
        if (k > 0 && (rc = rd.next(h))) return rc == 1 ? MSG_INCORRECT_VERSION : rc;
        if (h.type == kRecNamesHeader && k > 0) return MSG_INCORRECT_VERSION;
        if (h.type != fixed[k]) return MSG_INTERP_OUT_OF_MEMORY;
        if ((rc = rd.payload(block))) return rc;
        switch (h.type) {
        case kRecNamesHeader: if (block.size() != kNamesHeaderSize) return MSG_INCORRECT_VERSION; names_hdr = block; break;
        case kRecNamesPool: pool = block; break;
        case kRecNamesTable: table = block; break;
        case kRecVarHeader: if (block.size() != kVarHeaderSize) return MSG_INCORRECT_VERSION; var_hdr = block; break;
        case kRecVarMemory: var_body = block; break;
        case kRecSettings:
            if (block.size() != kSettingsSize) return MSG_INCORRECT_VERSION;
            std::copy(block.begin(), block.end(), new_settings.begin());
            break;
        }
    }
    size_t pool_used = rd16(&names_hdr[10]);
    size_t in_use = rd16(&names_hdr[14]);
    NameNo free_head = rd16(&names_hdr[16]);
    // The pool record may be longer than the part in use, never shorter. The tail is cut off
    // before the names are rebuilt: with 300 used out of 512 bytes, 212 are dropped.
    if (pool_used > pool.size()) return MSG_INCORRECT_VERSION;
    pool.resize(pool_used);

    NameTable fresh;
    // The table is rebuilt and checked as a separate object, because from the move below onwards
    // every failure has to go through restore_old.
    if ((rc = fresh.restore(table, in_use, free_head, std::move(pool)))) return rc;
    if ((rc = check_state_names(fresh))) return rc;
    // The well-known names are looked up by spelling and type, since their numbers may differ from
    // file to file. key-not-defined may be absent and is then 0; the other four are required.
    NameNo dk = fresh.find("default-keys", kNameKeyTable), rk = fresh.find("root-keys", kNameKeyTable),
           mk = fresh.find("mode-keys", kNameKeyTable), rcn = fresh.find("rc", kNameUniVar),
           knd = fresh.find("key-not-defined", kNameCommand | kNameProc | kNameKbdMacro | kNameProcRef);
    if (!dk || !rk || !mk || !rcn) return MSG_INCORRECT_VERSION;

    // Everything below replaces the world; keep the old one until the code
    // records have been read.
    NameTable old_names = std::move(names);
    auto old_objects = std::move(objects_);
    auto old_free = std::move(free_handles_);
    CodeHandle old_head = lru_head_;
    ByteCount old_resident = resident_bytes;
    // The order here must match the indexes used in restore_old.
    NameNo old_ids[7] = {default_keys, root_keys, mode_keys, rc_name, key_not_defined, root_table, mode_table};
    objects_.clear();
    free_handles_.clear();
    lru_head_ = 0;
    resident_bytes = 0;
    names = std::move(fresh);
    default_keys = dk; root_keys = rk; mode_keys = mk; rc_name = rcn; key_not_defined = knd;
    root_table = rk; mode_table = mk;
    // Puts the old world back and passes the code through, so callers can return its result
    // directly. It moves the saved parts out and so works only once. It does not undo changes to
    // the machine's memory, which is why restore_memory has to stay after the code records.
    auto restore_old = [&](int16_t code) {
        names = std::move(old_names);
        objects_ = std::move(old_objects);
        free_handles_ = std::move(old_free);
        lru_head_ = old_head;
        resident_bytes = old_resident;
        default_keys = old_ids[0]; root_keys = old_ids[1]; mode_keys = old_ids[2]; rc_name = old_ids[3];
        key_not_defined = old_ids[4]; root_table = old_ids[5]; mode_table = old_ids[6];
        return code;
    };

    ByteCount limit = t_limit;
    bool lazy = limit != 0;
    // The order depends on names, default_keys, root_keys and mode_keys, so it may be computed
    // only after those have been replaced.
    std::vector<NameNo> order = record_order(*this);
    size_t kept = 0;
    // Counts the leading group that must be in memory. For default-keys, a module with an init and
    // two plain modules kept is 2, and a lazy read leaves the loop below at index 2.
    while (kept < order.size() &&
           (order[kept] == default_keys || (names.at(order[kept]).residency & kKeptResident)))
        ++kept;
    size_t idx = 0;
    for (; idx < order.size(); ++idx) {
        NameNo n = order[idx];
        if (lazy && idx >= kept) break;
        if ((rc = rd.next(h))) return restore_old(rc == 1 ? MSG_INCORRECT_VERSION : rc);
        bool is_table = names.type(n) & kNameKeyTable;
        if (h.type == kRecNamesHeader) return restore_old(MSG_INCORRECT_VERSION);
        if (is_table ? h.type != kRecKeyTable : (h.type != kRecModule && h.type != kRecModuleNoSwap))
            return restore_old(h.type > 12 ? MSG_INTERP_OUT_OF_MEMORY : MSG_INCORRECT_VERSION);
        // The low 16 bits of cls hold the code size. The lazy part finds records by adding these
        // sizes, so table and file must agree.
        if (h.length != (names.at(n).cls & 0xFFFF)) return restore_old(MSG_INCORRECT_VERSION);
        NameEntry& e = names.at(n);
        // No object is made for an empty table. It counts as resident with link 0, and code_of
        // gives null for it.
        if (h.length == 0 && is_table) {  // an empty key table
            e.link = 0;
            e.residency = static_cast<uint16_t>((e.residency & ~kResPinned) | kResResident);
            continue;
        }
        if ((rc = rd.payload(block))) return restore_old(rc);
        if ((rc = check_state_code(*this, n, block))) return restore_old(rc);
        FilePos at = rd.payload_pos();
        CodeHandle hd = new_object(n, block);
        // swap_out puts this offset back into the link, so it has to point at the payload and not
        // at the record header.
        object(hd)->saved = static_cast<uint32_t>(at);
        NameEntry& e2 = names.at(n);
        e2.link = hd;
        // The record type, not the flag stored in the names table, decides whether a module may be
        // swapped.
        e2.residency = static_cast<uint16_t>((e2.residency & ~(kResPinned | kResNoSwap)) | kResResident);
        if (h.type == kRecModuleNoSwap) e2.residency |= kResNoSwap;
        // Without a limit the file is not kept open, so there is nowhere to read the code back
        // from and it has to stay in memory.
        if (!lazy) e2.residency |= kResPinned;
        // resident_bytes covers the listed blocks only. default-keys stays off the list because
        // root-keys and mode-keys use the same block.
        if (lazy && !(e2.residency & kResNoSwap) && n != default_keys) {
            lru_push_front(hd);
            resident_bytes += static_cast<ByteCount>(block.size());
        }
    }
    // Lazy reading: the rest stays in the file, found by adding up sizes.
    FilePos at = rd.payload_pos() + FilePos(h.length);
    for (; idx < order.size(); ++idx) {
        NameNo n = order[idx];
        NameEntry& e = names.at(n);
        size_t size = e.cls & 0xFFFF;
        uint8_t hb[kRecordHeaderSize];
        // The whole record must lie inside the file, so a truncated file is refused now and not
        // when the code is first needed.
        if (at + FilePos(kRecordHeaderSize + size) > rd.size() ||
            read_at(rd.fd(), at, hb, sizeof hb))
            return restore_old(MSG_INCORRECT_VERSION);
        // Only the header is read: version in bytes 0 and 1, type in byte 3, length in bytes 4 and
        // 5. A single wrong size would shift every later offset, so each header must match the
        // names table.
        if (rd16(hb) < kOldestRecordVersion || rd16(hb) > kRecordVersion || hb[2] != 1 || rd16(hb + 4) != size)
            return restore_old(MSG_INCORRECT_VERSION);
        bool is_table = names.type(n) & kNameKeyTable;
        if (is_table ? hb[3] != kRecKeyTable : (hb[3] != kRecModule && hb[3] != kRecModuleNoSwap))
            return restore_old(MSG_INCORRECT_VERSION);
        // The link has two meanings: an object handle while kResResident is set, a payload offset
        // in the state file while it is clear. Flag and link must change together.
        e.link = static_cast<uint32_t>(at + FilePos(kRecordHeaderSize));
        e.residency &= static_cast<uint16_t>(~(kResResident | kResPinned));
        // With nothing to read, an empty entry is marked resident so that make_resident never goes
        // to the file for it.
        if (size == 0) { e.link = 0; e.residency |= kResResident; }
        at += FilePos(kRecordHeaderSize + size);
    }
    // root-keys and mode-keys share default-keys' block.
    names.at(root_keys).link = names.at(default_keys).link;
    names.at(mode_keys).link = names.at(default_keys).link;
    names.at(root_keys).residency = names.at(mode_keys).residency = kResResident | kResPinned;
    names.at(root_keys).cls = names.at(mode_keys).cls = kKeyTableSize;
    // An empty default-keys record gets through the loop above and is refused here, since all
    // three built-in tables depend on its block.
    if (!code_of(default_keys)) return restore_old(MSG_INCORRECT_VERSION);

    if ((rc = machine->restore_memory(var_hdr, var_body))) return restore_old(rc);
    settings = new_settings;
    load_settings();
    // A limit given by the caller wins for this run; saved_code_limit keeps the value from the
    // file and is what write_state stores.
    code_limit = t_given ? t_limit : saved_code_limit;
    state_loaded = true;
    if (lazy) {
        // The descriptor now belongs to the world and must outlive the reader, because swapped-out
        // links are offsets into this very file. Its identity is recorded at once for later
        // comparison.
        state_fd = rd.release();
        remember_state_identity();
        std::error_code ec;
        // The path is made absolute so that a later change of directory does not alter which file
        // it names.
        std::filesystem::path full = std::filesystem::absolute(path, ec);
        state_path = ec ? path : full.lexically_normal().string();
    }
    merge_table_spellings();
    // Buffers that exist take the world's buffer variables.
    for (auto& [id, mode] : modes) {
        // Existing buffers lose their old values, since name numbers from the previous world mean
        // nothing in the new table.
        mode.vars.clear();
        mode.keytab = default_keys;
        for (NameNo n = 1; n < names.count(); ++n)
            if (names.type(n) & kNameBufVar) mode.vars.emplace_back(n, names.value(n));
    }
    mode_table = mode_keys;

    // Entry points: defmain of the first module with one, every definit.
    if (machine->push_context(0)) return MSG_RECURSION_TOO_DEEP;
    for (NameNo n = 1; n < names.count(); ++n) {
        if (!(names.type(n) & kNameModule) || !code_of(n)) continue;
        if (uint16_t main = rd16(code_of(n) + 16)) {
            VarSlot slot;
            if (machine->push_main_arg(file_args, slot) || machine->setup_call(n, main, 1, false)) {
                machine->pop_context();
                return MSG_RECURSION_TOO_DEEP;
            }
            break;
        }
    }
    for (NameNo n = 1; n < names.count(); ++n) {
        if (!(names.type(n) & kNameModule) || !code_of(n)) continue;
        if (uint16_t init = rd16(code_of(n) + 18))
            if (machine->setup_call(n, init, 0, false)) {
                machine->pop_context();
                return MSG_RECURSION_TOO_DEEP;
            }
    }
    return 0;
}

}  // namespace torve

namespace torve {

namespace {

// Follows a chain of symlinks at the end of the path to the file it names.
int16_t resolve_state_target(std::string* path) {
    // The hop limit ends a loop of links, which then gives an opening error.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        // A path that does not exist yet also ends the search with success, so a new state file
        // can be created.
        if (::lstat(path->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
        char link[4096];
        // readlink adds no terminator, so one byte is kept back for it.
        const ssize_t n = ::readlink(path->c_str(), link, sizeof link - 1);
        if (n <= 0) return MSG_ERROR_OPENING;
        link[n] = 0;
        std::filesystem::path next(link);
        // A relative link counts from the directory the link is in: /a/b/s pointing to ../c
        // becomes /a/c.
        if (next.is_relative()) next = std::filesystem::path(*path).parent_path() / next;
        *path = next.lexically_normal().string();
    }
    return MSG_ERROR_OPENING;
}

int open_state_temporary(const std::string& dir, std::string* name) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Only a name clash leads to another try; other errors, such as a missing directory, would hit
    // the next name as well.
    for (int tries = 0; tries < 64; ++tries) {
        unsigned char r[10] = {};
        if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
            const uint64_t v = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                               static_cast<uint64_t>(::time(nullptr)) ^ static_cast<uint64_t>(tries);
            // Fills eight of the ten bytes when the random call falls short; the try number
            // changes the value between tries in the same second.
            std::memcpy(r, &v, sizeof v);
        }
        std::string n = dir + "/$torvesv.";
        // Each byte picks one of 36 characters: 200 % 36 is 20, which gives k.
        for (unsigned char c : r) n += digits[c % 36];
        const int fd = ::open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            *name = n;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

// Device, inode, size and modification time are taken from the open descriptor and not from the
// path. Renaming another file over the path therefore does not count as a change, while writing
// into the open file does.
void World::remember_state_identity() {
    struct stat st;
    if (state_fd < 0 || ::fstat(state_fd, &st) != 0) {
        state_identity = {};
        return;
    }
    state_identity = {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// Must be asked before code is read by offset. The fields have to be in the same order as in
// remember_state_identity.
bool World::state_file_unchanged() const {
    struct stat st;
    if (state_fd < 0 || ::fstat(state_fd, &st) != 0) return false;
    const std::array<int64_t, 4> now = {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                                        static_cast<int64_t>(st.st_size),
                                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL +
                                            st.st_mtim.tv_nsec};
    return now == state_identity;
}

int16_t World::write_state(const std::string& target_in) {
    // Refused while reloads are still queued, before any file is touched.
    if (!reload_queue.empty()) return MSG_CANT_WRITE_STATE;
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(target_in, ec);
    if (ec || target_in.empty()) return MSG_ERROR_OPENING;
    std::string target = full.lexically_normal().string();
    // A link stands for the file it names (the link stays); anything but a
    // regular file (a device, a FIFO, a directory) is never replaced.
    if (int16_t rc = resolve_state_target(&target)) return rc;
    struct stat old_st;
    const bool exists = ::stat(target.c_str(), &old_st) == 0;
    if (exists && !S_ISREG(old_st.st_mode)) return MSG_ACCESS_DENIED;
    // Always written to a temporary file beside the target and renamed over
    // it at the end: a failed write (a full disk) leaves the old state file
    // whole, and the open state file stays readable for swapped-out code.
    // The temporary's name cannot be guessed, and an existing name (or a
    // link planted there) is never opened.
    std::string dir = std::filesystem::path(target).parent_path().string();
    std::string out_path;
    int fd = open_state_temporary(dir, &out_path);
    if (fd < 0) return MSG_ERROR_OPENING;
    {
        // The new file gets the old one's permissions (and owner, where the
        // process may give it), or those a newly created file would get;
        // when they cannot be set it stays private to its owner.
        mode_t mode;
        if (exists) {
            // The owner is changed before the mode is set, because changing the owner can clear
            // the set-id bits.
            mode = old_st.st_mode & 07777;
            (void)!::fchown(fd, old_st.st_uid, old_st.st_gid);
        } else {
            // The mask can only be read by setting it, so it is put back at once. A mask of 077
            // turns 0644 into 0600.
            mode_t um = ::umask(0);
            ::umask(um);
            mode = 0644 & ~um;
        }
        (void)!::fchmod(fd, mode);
    }

    // Compacting comes before the table and pool are taken, so that both describe the same layout.
    names.compact();
    store_settings();
    std::vector<uint8_t> table = names.serialize_table();
    const std::vector<uint8_t>& pool = names.pool_bytes();
    std::vector<uint8_t> nh(kNamesHeaderSize, 0), vh, vb;
    wr16(&nh[8], static_cast<uint16_t>(pool.size()));
    wr16(&nh[10], static_cast<uint16_t>(pool.size()));
    wr16(&nh[12], static_cast<uint16_t>(names.capacity()));
    wr16(&nh[14], static_cast<uint16_t>(names.count()));
    wr16(&nh[16], names.free_head());
    int16_t rc = machine->save_memory(vh, vb);
    vh.resize(kVarHeaderSize, 0);
    std::vector<NameNo> order = record_order(*this);
    // Runs parallel to order: offsets[k] is where the code of order[k] starts in the new file.
    std::vector<FilePos> offsets;
    FilePos pos = 0;
    auto put = [&](uint8_t type, const uint8_t* data, size_t len) {
        // After the first error the remaining calls do nothing, so the sequence below needs no
        // checks and the error is handled once at the end.
        if (rc) return;
        rc = write_record(fd, type, data, len);
        pos += FilePos(kRecordHeaderSize + len);
    };
    // A record's length field has 16 bits, so a larger block cannot be written.
    if (pool.size() > 0xFFFF || table.size() > 0xFFFF || vb.size() > 0xFFFF) rc = MSG_ERROR_WRITING;
    put(kRecNamesHeader, nh.data(), nh.size());
    put(kRecNamesPool, pool.data(), pool.size());
    put(kRecNamesTable, table.data(), table.size());
    put(kRecVarHeader, vh.data(), vh.size());
    put(kRecVarMemory, vb.data(), vb.size());
    put(kRecSettings, settings.data(), settings.size());
    std::vector<uint8_t> buf;
    for (NameNo n : order) {
        const NameEntry& e = names.at(n);
        bool is_table = names.type(n) & kNameKeyTable;
        uint8_t type = is_table ? kRecKeyTable : ((e.residency & kResNoSwap) ? kRecModuleNoSwap : kRecModule);
        // Taken before put moves pos on: with pos at 1000 the payload starts at 1000 +
        // kRecordHeaderSize.
        offsets.push_back(pos + FilePos(kRecordHeaderSize));
        if (e.residency & kResResident) {
            const uint8_t* b = code_of(n);
            size_t len = code_size(n);
            if (!b) len = 0;
            put(type, b, len);
        } else {
            size_t len = e.cls & 0xFFFF;
            buf.resize(len);
            // Swapped-out code is copied from the old state file, which must still be the one its
            // offsets were taken from.
            if (!rc && len && (!state_file_unchanged() || read_at(state_fd, e.link, buf.data(), len)))
                rc = MSG_ERROR_READING;
            put(type, buf.data(), len);
        }
    }
    // The data must be on disk before the rename, or a crash could leave the target name on an
    // incomplete file.
    if (!rc && ::fsync(fd) != 0) rc = MSG_ERROR_WRITING;
    if (::close(fd) != 0 && !rc) rc = MSG_ERROR_WRITING;
    if (rc) {
        ::unlink(out_path.c_str());
        return rc;
    }
    // The rename replaces the target in one step: until it succeeds the old
    // file stays whole (deleting it first could lose the only copy of the
    // swapped-out code).
    if (::rename(out_path.c_str(), target.c_str()) != 0) {
        ::unlink(out_path.c_str());
        return MSG_ERROR_WRITING;
    }
    // Syncing the directory makes the rename itself last through a crash. A failure here is
    // ignored, as the new file is already in place.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    if (code_limit != 0) {
        // The new file is the backing store from now on.
        // The old descriptor still reads the old file's code until the new
        // one is open.
        int nfd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        // The new file is already in place, but the old descriptor and the old offsets stay in use
        // together, so swapped-out code can still be read.
        if (nfd < 0) return MSG_ERROR_OPENING;
        if (state_fd >= 0) ::close(state_fd);
        state_fd = nfd;
        state_path = target;
        remember_state_identity();
        // Each offset taken from the old file must be replaced now that state_fd is the new one,
        // both in the links of swapped-out entries and in the saved field of resident ones.
        for (size_t k = 0; k < order.size(); ++k) {
            NameEntry& e = names.at(order[k]);
            if (e.residency & kResResident) {
                CodeObject* o = object(e.link);
                if (!o) continue;
                o->saved = static_cast<uint32_t>(offsets[k]);
                if ((e.residency & kResPinned) && order[k] != default_keys) {
                    // Code read from a module file has a copy on disk now.
                    e.residency &= static_cast<uint16_t>(~kResPinned);
                    // Only now does this code count towards the limit; default-keys stays pinned
                    // because its block is shared.
                    if (!o->listed && !(e.residency & kResNoSwap)) {
                        lru_push_front(e.link);
                        resident_bytes += static_cast<ByteCount>(o->bytes.size());
                    }
                }
            } else {
                e.link = static_cast<uint32_t>(offsets[k]);
            }
        }
        // Blocks added to the list above may have pushed the total over the limit.
        trim_to_limit();
    }
    return 0;
}

}  // namespace torve
