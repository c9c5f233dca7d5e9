// Literal text found in a buffer's blocks in place.
#include "editor/search/text_scan.h"

#include <algorithm>
#include <cstring>

#include "lib/regex/regex.h"

namespace torve::search {

namespace {

bool is_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr int kBlocksPerPoll = 64;

// Up to `want` bytes of the text from the start of the block after w's,
// appended to out (the walk itself stays).
MsgCode bytes_after(const TextWalk& w, size_t want, std::string* out) {
    TextWalk next = w;
    while (want > 0) {
        bool more = false;
        if (MsgCode rc = text_walk_step(next, 1, &more); rc != 0) return rc;
        if (!more) return 0;
        const uint8_t* p;
        int32_t len;
        if (MsgCode rc = text_walk_bytes(next, &p, &len); rc != 0) return rc;
        const size_t take = std::min(want, static_cast<size_t>(len));
        out->append(reinterpret_cast<const char*>(p), take);
        want -= take;
    }
    return 0;
}

} // namespace

void LiteralFinder::set(std::string_view pattern, bool ignore_case) {
    pat_.assign(pattern);
    icase_ = ignore_case;
    key_ = 0;
    if (icase_) {
        for (char& c : pat_) c = static_cast<char>(upper_ascii(static_cast<uint8_t>(c)));
        for (size_t i = 0; i < pat_.size(); ++i)
            if (!is_letter(static_cast<uint8_t>(pat_[i]))) {
                key_ = i;
                break;
            }
    }
    const uint8_t k = pat_.empty() ? 0 : static_cast<uint8_t>(pat_[key_]);
    key_a_ = k;
    key_b_ = (icase_ && is_letter(k)) ? static_cast<uint8_t>(k + 32) : k;
}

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
    if (m == 0 || n < m) return -1;
    if (!icase_) {
        const void* hit = memmem(p, n, pat_.data(), m);
        return hit ? static_cast<const uint8_t*>(hit) - p : -1;
    }
    // The key byte of a start s lies at s + key_; starts run to n - m.
    const uint8_t* lo = p + key_;
    const uint8_t* end = lo + (n - m) + 1;
    auto find = [&](uint8_t c, const uint8_t* from) {
        const void* h = std::memchr(from, c, static_cast<size_t>(end - from));
        return h ? static_cast<const uint8_t*>(h) : end;
    };
    const uint8_t* ka = find(key_a_, lo);
    const uint8_t* kb = key_b_ == key_a_ ? ka : find(key_b_, lo);
    for (;;) {
        const uint8_t* k = std::min(ka, kb);
        if (k >= end) return -1;
        if (same_at(k - key_)) return (k - key_) - p;
        if (ka == k) ka = k + 1 < end ? find(key_a_, k + 1) : end;
        if (key_b_ == key_a_) kb = ka;
        else if (kb == k) kb = k + 1 < end ? find(key_b_, k + 1) : end;
    }
}

int64_t LiteralFinder::last(const uint8_t* p, size_t n, int64_t last_start) const {
    const size_t m = pat_.size();
    if (m == 0 || n < m || last_start < 0) return -1;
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
        if (ka == k) ka = find(key_a_, k);
        if (key_b_ == key_a_) kb = ka;
        else if (kb == k) kb = find(key_b_, k);
    }
}

MsgCode scan_text(TextWalk& w, const LiteralFinder& f, FilePos from, int dir, bool (*poll)(), FilePos* at,
                  bool* found) {
    *found = false;
    const size_t m = f.size();
    if (m == 0) return 0;
    std::string join;
    int blocks = 0;
    for (;;) {
        if (++blocks >= kBlocksPerPoll) {
            blocks = 0;
            if (poll && poll()) return MSG_BREAK_PRESSED;
        }
        const uint8_t* p;
        int32_t len;
        if (MsgCode rc = text_walk_bytes(w, &p, &len); rc != 0) return rc;
        const FilePos base = w.block_pos;
        if (dir > 0) {
            const int64_t off = std::max<int64_t>(0, from - base);
            if (off < len) {
                const int64_t r = f.first(p + off, static_cast<size_t>(len - off));
                if (r >= 0) {
                    *at = base + off + r;
                    *found = true;
                    return 0;
                }
                // A place that starts in this block's last m - 1 bytes and
                // runs on into the next ones.
                if (m > 1) {
                    const int64_t s = std::max<int64_t>(off, len - static_cast<int64_t>(m - 1));
                    join.assign(reinterpret_cast<const char*>(p + s), static_cast<size_t>(len - s));
                    const size_t mine = join.size();
                    if (MsgCode rc = bytes_after(w, m - 1, &join); rc != 0) return rc;
                    const int64_t j = f.first(reinterpret_cast<const uint8_t*>(join.data()), join.size());
                    if (j >= 0 && j < static_cast<int64_t>(mine)) {
                        *at = base + s + j;
                        *found = true;
                        return 0;
                    }
                }
            }
        } else {
            const int64_t lim = std::min<int64_t>(from - base, static_cast<int64_t>(len) - 1);
            if (lim >= 0) {
                // Places that start near the block's end and run on are the
                // later ones: looked at first.
                if (m > 1) {
                    const int64_t s = std::max<int64_t>(0, len - static_cast<int64_t>(m - 1));
                    if (s <= lim) {
                        join.assign(reinterpret_cast<const char*>(p + s), static_cast<size_t>(len - s));
                        if (MsgCode rc = bytes_after(w, m - 1, &join); rc != 0) return rc;
                        const int64_t j =
                            f.last(reinterpret_cast<const uint8_t*>(join.data()), join.size(), lim - s);
                        if (j >= 0) {
                            *at = base + s + j;
                            *found = true;
                            return 0;
                        }
                        if (MsgCode rc = text_walk_bytes(w, &p, &len); rc != 0) return rc;
                    }
                }
                const int64_t r = f.last(p, static_cast<size_t>(len), lim);
                if (r >= 0) {
                    *at = base + r;
                    *found = true;
                    return 0;
                }
            }
        }
        bool more = false;
        if (MsgCode rc = text_walk_step(w, dir, &more); rc != 0) return rc;
        if (!more) return 0;
        if (dir < 0) from = w.block_pos + 0x7FFFFFFF;  // any start in the earlier block
    }
}

} // namespace torve::search
