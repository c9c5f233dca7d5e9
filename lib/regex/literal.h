// A literal text found in a run of bytes: the fast first step of the
// plain search and of a pattern that holds a text every match must contain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace torve::search {

// The bytes of a pattern found in a run of bytes: exactly, or with the
// letters a to z and A to Z taken as the same.
class LiteralFinder {
public:
    void set(std::string_view pattern, bool ignore_case);
    size_t size() const { return pat_.size(); }
    // The first start in p[0, n) of a whole occurrence, or -1.
    int64_t first(const uint8_t* p, size_t n) const;
    // The last start s <= last_start of a whole occurrence in p[0, n), or -1.
    int64_t last(const uint8_t* p, size_t n, int64_t last_start) const;

private:
    bool same_at(const uint8_t* p) const;
    std::string pat_;   // folded to upper case when ignoring case
    bool icase_ = false;
    size_t key_ = 0;    // the byte looked for first: a non-letter where there is one
    uint8_t key_a_ = 0, key_b_ = 0;  // its two forms (the same byte when not a letter)
};

} // namespace torve::search
