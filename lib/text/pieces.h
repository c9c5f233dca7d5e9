// Walking a text too long to hold whole (a line of gigabytes where it lies
// in the line storage), a piece at a time: the reader holds the bytes from
// its place on, read ahead so that a whole unit (a character and its marks)
// is always in memory unless the text ends, and the kept places note where
// a walk has been (a unit's start and its column) so that the next walk
// starts from the nearest one instead of the text's start.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/text/text.h"

namespace torve::text {

// Bytes from a byte on, one piece after another. The source appends the
// text's `count` bytes from byte `at` to *out (all of them unless the text
// ends) and tells whether the text ends within them (or before `at`); a
// read that fails ends it too. A piece is far more than a unit's bytes;
// the room for one and what is left of the last is taken once, so a walk
// of gigabytes reads into the same memory all the way.
class PieceReader {
public:
    using Source = std::function<bool(int64_t at, int32_t count, std::string* out)>;

    PieceReader(int32_t piece, Source source) : piece_(piece), source_(std::move(source)) {
        buf_.reserve(static_cast<size_t>(piece_) + kUnitBytes);
    }

    // Reads from byte `at` of the text.
    void start(int64_t at) {
        buf_.clear();
        from_ = at;
        i_ = 0;
        ended_ = false;
        more();
    }
    // Reads on while fewer bytes than a unit can take stand ahead of the
    // place (the bytes behind it are let go); false at the text's end.
    bool ahead() {
        if (i_ + kUnitBytes > buf_.size() && !ended_) {
            buf_.erase(0, i_);
            from_ += static_cast<int64_t>(i_);
            i_ = 0;
            more();
        }
        return i_ < buf_.size();
    }
    // The place: its byte in the text, and in bytes().
    int64_t pos() const { return from_ + static_cast<int64_t>(i_); }
    size_t at() const { return i_; }
    const std::string& bytes() const { return buf_; }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(buf_.data()); }
    bool ended() const { return ended_; }
    // The bytes of one-byte, one-cell units from the place on (plain_end),
    // short of the last bytes read while more follow: marks after them
    // would be in the next piece.
    size_t plain_run(bool tab_is_cell) const {
        size_t run = plain_end(data(), buf_.size(), i_, tab_is_cell);
        if (!ended_) run = std::min(run, buf_.size() - std::min<size_t>(buf_.size(), kTailBytes));
        return run > i_ ? run - i_ : 0;
    }
    // The unit at the place.
    Unit unit() const { return unit_at(data(), buf_.size(), i_); }
    void skip(size_t n) { i_ += n; }

private:
    static constexpr size_t kUnitBytes = 16;
    static constexpr size_t kTailBytes = 8;

    void more() {
        if (!ended_) ended_ = source_(from_ + static_cast<int64_t>(buf_.size()), piece_, &buf_);
    }

    int32_t piece_;
    Source source_;
    std::string buf_;  // bytes [from_, from_ + buf_.size())
    int64_t from_ = 0;
    size_t i_ = 0;
    bool ended_ = false;
};

// A place a walk passed: a unit's first byte and the column it starts at
// (counted as the caller counts them).
struct TextPlace {
    int64_t byte = 0, col = 0;
};

// Places along one text in byte order, at most `most` of them: past that,
// every other one goes and the rest still cover the text.
class KeptPlaces {
public:
    explicit KeptPlaces(size_t most) : most_(most) {}

    bool empty() const { return at_.empty(); }
    const TextPlace& back() const { return at_.back(); }
    void clear() { at_.clear(); }
    // Keeps p in its byte order (one already kept at that byte stays).
    void keep(TextPlace p);
    // Lets go of the places at or after byte `from`.
    void drop_from(int64_t from) {
        while (!at_.empty() && at_.back().byte >= from) at_.pop_back();
    }
    // The last place at or before byte `byte`, or at or before column
    // `col`; false when there is none.
    bool last_by_byte(int64_t byte, TextPlace* out) const { return last_until(&TextPlace::byte, byte, out); }
    bool last_by_col(int64_t col, TextPlace* out) const { return last_until(&TextPlace::col, col, out); }
    const std::vector<TextPlace>& all() const { return at_; }

private:
    bool last_until(int64_t TextPlace::*field, int64_t limit, TextPlace* out) const;

    size_t most_;
    std::vector<TextPlace> at_;
};

} // namespace torve::text
