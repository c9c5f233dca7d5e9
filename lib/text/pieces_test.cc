// A long text read a piece at a time gives the units the whole text gives,
// wherever the pieces end; kept places stay in order and bounded.
#include "lib/text/pieces.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace torve::text {
namespace {

// The unit starts of s, found on the whole text.
std::vector<int64_t> starts_whole(const std::string& s) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < s.size(); i += static_cast<size_t>(unit_at(s, i).len)) out.push_back(static_cast<int64_t>(i));
    return out;
}

// The same, read from byte 0 in pieces of `piece` bytes, runs of plain
// bytes crossed in one step.
std::vector<int64_t> starts_read(const std::string& s, size_t piece, bool* ended) {
    PieceReader r(static_cast<int32_t>(piece), [&](int64_t at, int32_t count, std::string* out) {
        if (at < static_cast<int64_t>(s.size())) out->append(s, static_cast<size_t>(at), static_cast<size_t>(count));
        return at + count >= static_cast<int64_t>(s.size());
    });
    std::vector<int64_t> out;
    r.start(0);
    while (r.ahead()) {
        if (const size_t run = r.plain_run(false); run > 0) {
            for (size_t k = 0; k < run; ++k) out.push_back(r.pos() + static_cast<int64_t>(k));
            r.skip(run);
            continue;
        }
        out.push_back(r.pos());
        r.skip(static_cast<size_t>(r.unit().len));
    }
    *ended = r.ended() && r.pos() == static_cast<int64_t>(s.size());
    return out;
}

TEST(PieceReader, UnitsAcrossPieceEndsAreTheWholeTextsUnits) {
    setenv("LC_ALL", "C.UTF-8", 1);
    ASSERT_TRUE(locale_utf8());
    set_utf8(true);
    std::string marks;  // characters with two marks each, a wide one, tabs
    for (int i = 0; i < 40; ++i) marks += "ab\tc\xc3\xa9" "e\xcc\x81\xcc\x81" "\xe4\xb8\xad" "xyz";
    std::string cut;  // sequences cut short and stray continuation bytes
    for (int i = 0; i < 40; ++i) cut += "q\xe4\xb8" "w\x80\x80\xf0\x9f\x98" "r";
    const std::string texts[] = {std::string(1000, 'a'), marks, cut, "", "\xc3\xa9"};
    for (const std::string& s : texts)
        for (size_t piece : {17u, 20u, 23u, 64u, 4096u}) {
            bool ended = false;
            EXPECT_EQ(starts_read(s, piece, &ended), starts_whole(s)) << s.size() << " bytes in pieces of " << piece;
            EXPECT_TRUE(ended);
        }
    set_utf8(false);
}

TEST(KeptPlaces, InByteOrderBoundedAndLookedUp) {
    KeptPlaces k(4);
    TextPlace none;
    EXPECT_FALSE(k.last_by_byte(100, &none));
    for (int64_t b : {30, 10, 20, 20}) k.keep({b, b / 10});
    ASSERT_EQ(k.all().size(), 3u);  // the second place at byte 20 is not kept
    EXPECT_EQ(k.all()[0].byte, 10);
    EXPECT_EQ(k.back().byte, 30);
    struct Case { bool by_col; int64_t limit; bool found; int64_t byte; } cases[] = {
        {false, 9, false, 0}, {false, 10, true, 10}, {false, 29, true, 20}, {false, 1000, true, 30},
        {true, 0, false, 0},  {true, 2, true, 20},   {true, 5, true, 30},
    };
    for (const Case& c : cases) {
        TextPlace p{-1, -1};
        EXPECT_EQ(c.by_col ? k.last_by_col(c.limit, &p) : k.last_by_byte(c.limit, &p), c.found) << c.limit;
        if (c.found) {
            EXPECT_EQ(p.byte, c.byte) << c.limit;
        }
    }
    // Past `most` every other one goes; the first stays.
    k.keep({40, 4});
    k.keep({50, 5});
    ASSERT_EQ(k.all().size(), 3u);
    EXPECT_EQ(k.all()[0].byte, 10);
    EXPECT_EQ(k.all()[1].byte, 30);
    EXPECT_EQ(k.all()[2].byte, 50);
    k.drop_from(30);
    ASSERT_EQ(k.all().size(), 1u);
    EXPECT_EQ(k.back().byte, 10);
}

} // namespace
} // namespace torve::text
