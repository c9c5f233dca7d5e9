// Names table and pool.
#include "editor/names/names_table.h"

#include <cstring>

namespace torve {

namespace {

constexpr int16_t kOutOfMemory = -3002;
constexpr int16_t kIncorrectVersion = -3000;
constexpr size_t kTableStep = 50;
// serialize_table writes pool offsets as 16-bit words, so the pool may not outgrow them.
constexpr size_t kPoolLimit = 0xFFFF;
// The table is written to the state file as one record of capacity x 20
// bytes with a 16-bit length: it grows no further than fits there.
constexpr size_t kMaxEntries = (0xFFFF / kNameEntrySize) / kTableStep * kTableStep;
// Removed records are left in place until this many bytes are free, which spares moving the pool
// at each removal.
constexpr size_t kCompactThreshold = 4000;
// Stands in a record's owner word. compact writes entry numbers there too, and those stay far
// below this value.
constexpr uint16_t kFreeMark = 0xFFFF;

// Only the letters A to Z are folded, and '_' counts as '-', so "Next_Line" and "next-line" are
// the same name.
char fold(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    if (c == '_') return '-';
    return c;
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | (uint32_t(get16(p + 2)) << 16); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v)); put16(p + 2, uint16_t(v >> 16)); }

}  // namespace

// Entry 0 is a filler that is never handed out, which leaves number 0 free to mean "no name".
NameTable::NameTable() { entries_.reserve(kTableStep); entries_.emplace_back(); }

bool NameTable::same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Only '_' is changed. Letter case is kept as written and ignored later by same_name.
std::string NameTable::normalise(std::string_view name) {
    std::string s(name);
    for (char& c : s)
        if (c == '_') c = '-';
    return s;
}

// A record is a 16-bit size, a 16-bit owner word, a length byte and the name, then perhaps a
// length byte and a value. The view points into the pool and is lost when the pool grows or is
// compacted.
std::string_view NameTable::record_name(PoolOffset rec) const {
    if (size_t(rec) + 5 > pool_.size()) return {};
    size_t len = pool_[rec + 4];
    if (rec + 5 + len > pool_.size()) return {};
    return std::string_view(reinterpret_cast<const char*>(&pool_[rec + 5]), len);
}

// Free entries have type 0 and so fail every mask. The lowest matching number wins.
NameNo NameTable::find(std::string_view name, uint16_t mask) const {
    for (size_t n = 1; n < entries_.size(); ++n) {
        const NameEntry& e = entries_[n];
        if ((e.type & mask) && same_name(record_name(e.name), name)) return static_cast<NameNo>(n);
    }
    return 0;
}

// Start with after 0 and pass back each result to walk the matching names; 0 ends the walk. The
// prefix is compared without regard to letter case, but '_' and '-' differ here.
NameNo NameTable::next(const std::string* prefix, NameNo after, uint16_t mask) const {
    for (size_t n = size_t(after) + 1; n < entries_.size(); ++n) {
        const NameEntry& e = entries_[n];
        if (!(e.type & mask)) continue;
        if (prefix) {
            std::string_view nm = record_name(e.name);
            if (nm.size() < prefix->size()) continue;
            bool ok = true;
            for (size_t i = 0; i < prefix->size() && ok; ++i) {
                char a = nm[i], b = (*prefix)[i];
                if (a >= 'A' && a <= 'Z') a = char(a + 32);
                if (b >= 'A' && b <= 'Z') b = char(b + 32);
                ok = a == b;
            }
            if (!ok) continue;
        }
        return static_cast<NameNo>(n);
    }
    return 0;
}

// Appends a record, clipping name and value to the 255 bytes their length bytes can state. It may
// compact the pool first, so offsets fetched before the call are stale. No entry owns the new
// record yet, and a compaction before the caller stores its offset would drop it.
int16_t NameTable::add_record(std::string_view name, const std::string* value, PoolOffset& out) {
    size_t nlen = std::min<size_t>(name.size(), 255);
    size_t vlen = value ? std::min<size_t>(value->size(), 255) : 0;
    // The name "abc" with the value "xy" takes 4 + 1 + 3 + 1 + 2 = 11 bytes, and without a value
    // 8. An empty value still costs its length byte, which tells it from no value.
    size_t size = 4 + 1 + nlen + (value ? 1 + vlen : 0);
    if (pool_.size() + size > kPoolLimit) {
        compact();
        if (pool_.size() + size > kPoolLimit) return kOutOfMemory;
    }
    size_t at = pool_.size();
    pool_.resize(at + size);
    uint8_t* p = &pool_[at];
    put16(p, uint16_t(size));
    put16(p + 2, 0);
    p[4] = uint8_t(nlen);
    std::memcpy(p + 5, name.data(), nlen);
    if (value) {
        p[5 + nlen] = uint8_t(vlen);
        std::memcpy(p + 6 + nlen, value->data(), vlen);
    }
    out = static_cast<PoolOffset>(at);
    return 0;
}

void NameTable::free_record(PoolOffset rec) {
    if (size_t(rec) + 4 > pool_.size()) return;
    // A record freed twice must not be counted twice in freed_.
    if (get16(&pool_[rec + 2]) == kFreeMark) return;
    put16(&pool_[rec + 2], kFreeMark);
    freed_ += get16(&pool_[rec]);
}

int16_t NameTable::insert(std::string_view name, uint16_t type, uint32_t link, const std::string* value,
                          NameNo& out) {
    out = 0;
    std::string norm = normalise(name);
    // Tested before add_record, so that a full table does not leave a record without an owner in
    // the pool.
    if (free_head_ == 0 && entries_.size() >= kMaxEntries) return kOutOfMemory;
    PoolOffset rec;
    if (int16_t rc = add_record(norm, value, rec)) return rc;
    NameNo n;
    if (free_head_) {
        n = free_head_;
        // Free entries are chained through their link field, so the next free number has to be
        // read before the entry is cleared.
        free_head_ = static_cast<NameNo>(entries_[n].link);
    } else {
        if (entries_.size() >= capacity_) capacity_ += kTableStep;
        entries_.emplace_back();
        n = static_cast<NameNo>(entries_.size() - 1);
    }
    NameEntry& e = entries_[n];
    e = NameEntry{};
    e.type = type;
    e.name = rec;
    e.link = link;
    out = n;
    return 0;
}

// The entry goes to the head of the free list: after 7 and then 9 are removed, the next insert
// takes 9 and the one after it 7. Whoever still holds the number must drop it first.
void NameTable::remove(NameNo n) {
    if (!valid(n)) return;
    free_record(entries_[n].name);
    entries_[n] = NameEntry{};
    entries_[n].link = free_head_;
    free_head_ = n;
    if (freed_ > kCompactThreshold) compact();
}

int16_t NameTable::rename(NameNo n, std::string_view name) {
    if (!valid(n)) return -3029;
    // Copied out, because add_record may move or resize the pool under it. The kept flag is needed
    // as well, since an empty value and no value both read as an empty string.
    std::string value = this->value(n);
    const bool kept = has_value(n);
    PoolOffset rec;
    if (int16_t rc = add_record(normalise(name), kept ? &value : nullptr, rec)) return rc;
    PoolOffset old = entries_[n].name;  // current again after a compaction
    // The entry must own the new record before compact can run, or compact would throw that record
    // away.
    entries_[n].name = rec;
    free_record(old);
    if (freed_ > kCompactThreshold) compact();
    return 0;
}

int16_t NameTable::set_value(NameNo n, const std::string* value) {
    if (!valid(n)) return -3029;
    std::string nm(record_name(entries_[n].name));
    PoolOffset old = entries_[n].name, rec;
    if (int16_t rc = add_record(nm, value, rec)) return rc;
    // add_record may have compacted: the entry's offset is current again.
    old = entries_[n].name;
    entries_[n].name = rec;
    free_record(old);
    if (freed_ > kCompactThreshold) compact();
    return 0;
}

std::string NameTable::name(NameNo n) const {
    if (!valid(n)) return {};
    return std::string(record_name(entries_[n].name));
}

bool NameTable::has_value(NameNo n) const {
    if (!valid(n)) return false;
    const size_t rec = entries_[n].name;
    if (rec + 4 > pool_.size()) return false;
    size_t size = get16(&pool_[rec]);
    // With a name of 3 bytes, a size of 8 means no value and anything larger means that one
    // follows.
    return size > 5u + pool_[rec + 4];
}

std::string NameTable::value(NameNo n) const {
    if (!has_value(n)) return {};
    size_t rec = entries_[n].name;
    size_t at = rec + 5 + pool_[rec + 4];
    size_t size = get16(&pool_[rec]);
    size_t len = pool_[at];
    if (at + 1 + len > rec + size) return {};
    return std::string(reinterpret_cast<const char*>(&pool_[at + 1]), len);
}

void NameTable::compact() {
    // Mark each live record with the number of its entry, then slide the
    // live records down and correct the offsets.
    for (size_t n = 1; n < entries_.size(); ++n)
        if (entries_[n].type) put16(&pool_[entries_[n].name + 2], uint16_t(n));
    // wr never passes rd, so a record moved down cannot overwrite one still to be read.
    size_t rd = 0, wr = 0;
    while (rd + 4 <= pool_.size()) {
        size_t size = get16(&pool_[rd]);
        // The walk depends on the sizes, so a size that cannot be right stops it.
        if (size < 5 || rd + size > pool_.size()) break;
        uint16_t owner = get16(&pool_[rd + 2]);
        // An owner word alone is not proof: the entry it names must be live and point back at this
        // very offset, otherwise the record is dropped.
        if (owner != kFreeMark && owner != 0 && owner < entries_.size() && entries_[owner].type &&
            entries_[owner].name == rd) {
            if (wr != rd) std::memmove(&pool_[wr], &pool_[rd], size);
            put16(&pool_[wr + 2], 0);
            entries_[owner].name = static_cast<PoolOffset>(wr);
            wr += size;
        }
        rd += size;
    }
    pool_.resize(wr);
    freed_ = 0;
}

std::vector<uint8_t> NameTable::serialize_table() const {
    // The whole capacity is written, not only the entries in use. Entry 0 and the unused tail stay
    // zero, and free entries carry their chain in the link field.
    std::vector<uint8_t> out(capacity_ * kNameEntrySize, 0);
    for (size_t n = 1; n < entries_.size(); ++n) {
        const NameEntry& e = entries_[n];
        uint8_t* p = &out[n * kNameEntrySize];
        put16(p, e.type);
        put16(p + 2, e.name);
        put32(p + 4, e.cls);
        put32(p + 8, e.help);
        put32(p + 12, e.link);
        put16(p + 16, e.residency);
        put16(p + 18, e.spare);
    }
    return out;
}

// Builds and checks the entries in a local vector and replaces the members only at the end, so
// refused data leaves the present table unchanged.
int16_t NameTable::restore(const std::vector<uint8_t>& table, size_t in_use, NameNo free_head,
                           std::vector<uint8_t> pool) {
    if (pool.size() > kPoolLimit || in_use == 0 || in_use * kNameEntrySize > table.size() ||
        in_use > kMaxEntries || free_head >= in_use)
        return kIncorrectVersion;
    std::vector<NameEntry> entries(in_use);
    for (size_t n = 1; n < in_use; ++n) {
        const uint8_t* p = &table[n * kNameEntrySize];
        NameEntry& e = entries[n];
        e.type = get16(p);
        e.name = get16(p + 2);
        e.cls = get32(p + 4);
        e.help = get32(p + 8);
        e.link = get32(p + 12);
        e.residency = get16(p + 16);
        e.spare = get16(p + 18);
        if (e.type) {
            // Every live entry must name a whole record of the pool.
            size_t rec = e.name;
            if (rec + 5 > pool.size()) return kIncorrectVersion;
            size_t size = get16(&pool[rec]);
            if (size < 5u + pool[rec + 4] || rec + size > pool.size()) return kIncorrectVersion;
        } else if (e.link >= in_use) {
            return kIncorrectVersion;
        }
    }
    // The free list must run through free entries only, without a loop.
    size_t steps = 0;
    for (NameNo f = free_head; f; f = static_cast<NameNo>(entries[f].link)) {
        // The step count is what catches a loop, since a chain longer than the table must visit
        // some entry twice.
        if (f >= in_use || entries[f].type != 0 || ++steps > in_use) return kIncorrectVersion;
    }
    entries_ = std::move(entries);
    capacity_ = std::max(table.size() / kNameEntrySize, in_use);
    pool_ = std::move(pool);
    free_head_ = free_head;
    freed_ = 0;
    return 0;
}

}  // namespace torve
