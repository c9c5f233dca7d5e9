// Literal text found in a buffer's blocks in place.
#include "editor/search/text_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>


namespace torve::search {

namespace {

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

MsgCode scan_text(TextWalk& w, const LiteralFinder& f, FilePos from, int dir, bool (*poll)(), FilePos* at,
                  bool* found, FilePos limit, FilePos* reached) {
    *found = false;
    if (reached) *reached = dir > 0 ? INT64_MAX : INT64_MIN;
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
        if (reached && (dir > 0 ? base + len > limit : base < limit)) {
            // Every start up to the block's end (going back: from its
            // start on) was looked at, those running on into the next too.
            *reached = dir > 0 ? base + len : base - 1;
            return 0;
        }
        bool more = false;
        if (MsgCode rc = text_walk_step(w, dir, &more); rc != 0) return rc;
        if (!more) return 0;
        if (dir < 0) from = w.block_pos + 0x7FFFFFFF;  // any start in the earlier block
    }
}

} // namespace torve::search
