// Finding the bytes of a literal text in a run of bytes, exactly or with
// the ASCII letters' case ignored: memmem, or memchr on both forms of one
// key byte, forwards and backwards.
#include "lib/regex/literal.h"

#include <algorithm>
#include <cstring>

#include "lib/regex/regex.h"

namespace torve::search {

namespace {

bool is_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

} // namespace

// Each call replaces the whole state, so one finder can be set again for another pattern.
void LiteralFinder::set(std::string_view pattern, bool ignore_case) {
    pat_.assign(pattern);
    icase_ = ignore_case;
    key_ = 0;
    if (icase_) {
        for (char& c : pat_) c = static_cast<char>(upper_ascii(static_cast<uint8_t>(c)));
        // A non-letter key has a single form, so one memchr scan is enough: "ab_c" gives key_ 2.
        // With letters only, key_ stays 0 and both forms are looked for.
        for (size_t i = 0; i < pat_.size(); ++i)
            if (!is_letter(static_cast<uint8_t>(pat_[i]))) {
                key_ = i;
                break;
            }
    }
    const uint8_t k = pat_.empty() ? 0 : static_cast<uint8_t>(pat_[key_]);
    key_a_ = k;
    // The pattern is already in upper case here, so adding 32 gives the small letter: 'A' (65)
    // becomes 'a' (97).
    key_b_ = (icase_ && is_letter(k)) ? static_cast<uint8_t>(k + 32) : k;
}

// The caller must make sure that size() bytes can be read at p. Only the text is folded, as pat_
// was folded in set().
bool LiteralFinder::same_at(const uint8_t* p) const {
    const uint8_t* q = reinterpret_cast<const uint8_t*>(pat_.data());
    const size_t n = pat_.size();
    if (!icase_) return std::memcmp(p, q, n) == 0;
    for (size_t i = 0; i < n; ++i)
        if (upper_ascii(p[i]) != q[i]) return false;
    return true;
}

int64_t LiteralFinder::first(const uint8_t* p, size_t n) const {
    const size_t m = pat_.size();
    // This also keeps the unsigned n - m below from wrapping.
    if (m == 0 || n < m) return -1;
    if (!icase_) {
        const void* hit = memmem(p, n, pat_.data(), m);
        return hit ? static_cast<const uint8_t*>(hit) - p : -1;
    }
    // The key byte of a start s lies at s + key_; starts run to n - m.
    const uint8_t* lo = p + key_;
    // One past the last key place: with n = 10, m = 3 and key_ = 1, starts run from 0 to 7 and
    // keys from p + 1 to p + 8.
    const uint8_t* end = lo + (n - m) + 1;
    auto find = [&](uint8_t c, const uint8_t* from) {
        const void* h = std::memchr(from, c, static_cast<size_t>(end - from));
        // A miss gives end, so std::min below picks the other form without a null test.
        return h ? static_cast<const uint8_t*>(h) : end;
    };
    const uint8_t* ka = find(key_a_, lo);
    const uint8_t* kb = key_b_ == key_a_ ? ka : find(key_b_, lo);
    for (;;) {
        const uint8_t* k = std::min(ka, kb);
        if (k >= end) return -1;
        if (same_at(k - key_)) return (k - key_) - p;
        // Only the form just tried moves on; the other's place is still ahead and stays valid.
        if (ka == k) ka = k + 1 < end ? find(key_a_, k + 1) : end;
        if (key_b_ == key_a_) kb = ka;
        else if (kb == k) kb = k + 1 < end ? find(key_b_, k + 1) : end;
    }
}

int64_t LiteralFinder::last(const uint8_t* p, size_t n, int64_t last_start) const {
    const size_t m = pat_.size();
    if (m == 0 || n < m || last_start < 0) return -1;
    // A start past n - m would let same_at read beyond the run.
    const int64_t top = std::min<int64_t>(last_start, static_cast<int64_t>(n - m));
    // Key places of the starts 0 .. top.
    const uint8_t* lo = p + key_;
    auto find = [&](uint8_t c, const uint8_t* end) {
        return end > lo ? static_cast<const uint8_t*>(memrchr(lo, c, static_cast<size_t>(end - lo))) : nullptr;
    };
    const uint8_t* end = lo + top + 1;
    const uint8_t* ka = find(key_a_, end);
    const uint8_t* kb = key_b_ == key_a_ ? ka : find(key_b_, end);
    for (;;) {
        const uint8_t* k = !ka ? kb : !kb ? ka : std::max(ka, kb);
        if (!k) return -1;
        if (same_at(k - key_)) return (k - key_) - p;
        // The end is exclusive, so passing k looks strictly before the place that failed.
        if (ka == k) ka = find(key_a_, k);
        if (key_b_ == key_a_) kb = ka;
        else if (kb == k) kb = find(key_b_, k);
    }
}

} // namespace torve::search
