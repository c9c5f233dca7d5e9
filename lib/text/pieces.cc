// The places kept along a long text (see pieces.h).
#include "lib/text/pieces.h"

namespace torve::text {

void KeptPlaces::keep(TextPlace p) {
    auto it = std::upper_bound(at_.begin(), at_.end(), p.byte,
                               [](int64_t v, const TextPlace& x) { return v < x.byte; });
    if (it != at_.begin() && (it - 1)->byte == p.byte) return;
    at_.insert(it, p);
    if (at_.size() > most_) {
        std::vector<TextPlace> kept;
        for (size_t i = 0; i < at_.size(); i += 2) kept.push_back(at_[i]);
        at_.swap(kept);
    }
}

// The walk goes from the start and stops at the first place past the
// limit, so that the place found is always one the walks reached in order.
bool KeptPlaces::last_until(int64_t TextPlace::*field, int64_t limit, TextPlace* out) const {
    bool any = false;
    for (const TextPlace& q : at_) {
        if (q.*field > limit) break;
        *out = q;
        any = true;
    }
    return any;
}

} // namespace torve::text
