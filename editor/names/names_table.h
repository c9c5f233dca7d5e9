// The names table: every command, procedure, variable, keyboard macro, key
// table and module the macro world knows, with the pool holding the names
// and their value texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torve {

using NameNo = uint16_t;     // 0 means no name
using PoolOffset = uint16_t; // byte offset into the names pool

// Type bits of a names-table entry.
enum NameType : uint16_t {
    kNameProc = 1,        // defproc
    kNameProcRef = 2,     // procedure referenced, not yet defined
    kNameUniVar = 4,      // universal variable
    kNameKeyTable = 8,
    kNameCommand = 16,    // defc
    kNameModule = 128,
    kNameKbdMacro = 256,
    kNameBufVar = 512,
    kNameHasValue = 1024, // carries a value text in the pool
};
constexpr uint16_t kNameEditorKinds = 0x03FF;  // the low ten bits

// Residency bits of modules and key tables.
enum Residency : uint16_t {
    kResResident = 1,
    kResHasInit = 2,
    kResHasMain = 4,
    kResPinned = 8,   // read from a module file, or with no code limit
    kResNoSwap = 16,  // no-code-swapping
};

struct NameEntry {
    uint16_t type = 0;
    PoolOffset name = 0;   // offset of the pool record
    uint32_t cls = 0;
    uint32_t help = 0;
    uint32_t link = 0;
    uint16_t residency = 0;
    uint16_t spare = 0;
};
constexpr size_t kNameEntrySize = 20;

// Commands and procedures: the defining module in the low half of the link,
// the prologue's code offset in the high half.
inline NameNo link_module(uint32_t link) { return static_cast<NameNo>(link & 0xFFFF); }
inline uint16_t link_offset(uint32_t link) { return static_cast<uint16_t>(link >> 16); }
inline uint32_t make_link(NameNo module, uint16_t offset) { return (uint32_t(offset) << 16) | module; }

class NameTable {
public:
    NameTable();

    // The first entry whose type shares a bit with `mask` and whose name
    // matches (ASCII case ignored, "_" taken as "-"); 0 when none.
    NameNo find(std::string_view name, uint16_t mask) const;
    // The next entry after `after` matching `mask` whose name begins with
    // `prefix` (case ignored); null prefix: any name.
    NameNo next(const std::string* prefix, NameNo after, uint16_t mask) const;
    // A new entry with zero class and help; a value text adds its pool record
    // part (the caller sets kNameHasValue in the type). -3002 when full.
    int16_t insert(std::string_view name, uint16_t type, uint32_t link, const std::string* value,
                   NameNo& out);
    void remove(NameNo n);
    // Replace the value text (a new pool record; the old one is freed).
    int16_t set_value(NameNo n, const std::string* value);
    // Give the entry another name, keeping its number, fields and value text.
    int16_t rename(NameNo n, std::string_view name);

    bool valid(NameNo n) const { return n > 0 && n < entries_.size() && entries_[n].type != 0; }
    NameEntry& at(NameNo n) { return entries_[n]; }
    const NameEntry& at(NameNo n) const { return entries_[n]; }
    uint16_t type(NameNo n) const { return valid(n) ? entries_[n].type : 0; }
    std::string name(NameNo n) const;   // "" for no name
    std::string value(NameNo n) const;  // "" when there is none
    bool has_value(NameNo n) const;
    // Highest number ever handed out (entries 1..count()-1 exist, maybe free).
    size_t count() const { return entries_.size(); }
    size_t capacity() const { return capacity_; }

    void compact();
    size_t pool_used() const { return pool_.size(); }
    size_t pool_free_bytes() const { return freed_; }

    // The whole table and pool as they are written to a state file, and read
    // back. The serialised entry is 20 bytes.
    std::vector<uint8_t> serialize_table() const;
    const std::vector<uint8_t>& pool_bytes() const { return pool_; }
    NameNo free_head() const { return free_head_; }
    // Replace everything by a table and pool read from a state file; -3000
    // when they do not fit together.
    int16_t restore(const std::vector<uint8_t>& table, size_t in_use, NameNo free_head,
                    std::vector<uint8_t> pool);

    // Same-name test used everywhere names are compared.
    static bool same_name(std::string_view a, std::string_view b);
    static std::string normalise(std::string_view name);  // "_" -> "-"

private:
    std::string_view record_name(PoolOffset rec) const;
    int16_t add_record(std::string_view name, const std::string* value, PoolOffset& out);
    void free_record(PoolOffset rec);

    std::vector<NameEntry> entries_;  // entry 0 is unused
    size_t capacity_ = 50;
    std::vector<uint8_t> pool_;
    size_t freed_ = 0;
    NameNo free_head_ = 0;
};

}  // namespace torve
