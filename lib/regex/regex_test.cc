// The pattern dialect and matcher: patterns x lines x expected matches.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/regex/regex.h"
#include "lib/messages/messages.h"

using namespace torve::search;

namespace {

struct Found {
    int16_t rc = 0;
    TextCol col = 0;
    int32_t len = 0;
    MatchResult m;
};

Found find(const std::string& pattern, const std::string& line, int dir = 1, bool icase = false, TextCol start = 0) {
    Found f;
    PBuf p;
    pstr_set(p, pattern, PSTR_MAX);
    Regex re;
    f.rc = re.compile(p, dir, icase);
    if (f.rc != 0) return f;
    if (start == 0) start = dir > 0 ? 1 : static_cast<TextCol>(line.size()) + 1;
    f.rc = re.search(reinterpret_cast<const uint8_t*>(line.data()), static_cast<int32_t>(line.size()), start, dir,
                     &f.col);
    f.m = re.result();
    f.len = f.col ? f.m.length : 0;
    return f;
}

TEST(Regex, PatternsOnLines) {
    const struct { const char* pat; const char* line; int dir; bool icase; TextCol col; int32_t len; } cases[] = {
        // repetition, longest and shortest first
        {"a#", "baaac", 1, false, 2, 3},
        {"a+", "baaac", 1, false, 2, 1},
        {"a@", "baaac", 1, false, 1, 0},
        {"a*", "baaac", 1, false, 1, 0},
        {"ba@", "baaac", 1, false, 1, 4},
        {"ba*", "baaac", 1, false, 1, 1},
        {"ba*c", "baaac", 1, false, 1, 5},
        {"#x", "yx", 1, false, 2, 1},          // repetition of the empty atom
        // negation
        {"~a?", "ab", 1, false, 2, 1},
        {"~(ab)?", "abac", 1, false, 2, 1},
        {"x~y", "xyxz", 1, false, 3, 1},
        {"~(~a)?", "ba", 1, false, 2, 1},
        {"~~a", "~a", 1, false, 2, 1},          // "~" before an atom only
        // sets
        {"[~0-9]#", "12ab3", 1, false, 3, 2},
        {"[^0-9]#", "12ab3", 1, false, 3, 2},
        {"[a-c]", "xxB", 1, true, 3, 1},
        {"[a-c]", "xxB", 1, false, 0, 0},
        {"[~a]", "aA", 1, true, 0, 0},
        {"[\\]x]#", "a]x]", 1, false, 2, 3},
        {"[a-]#", "b-a-", 1, false, 2, 3},
        {"[\\x41-\\x43]#", "zABCD", 1, false, 2, 3},
        // any, anchors, alternation, grouping
        {"a?c", "abc", 1, false, 1, 3},
        {"?", "", 1, false, 0, 0},
        {"^b", "ab", 1, false, 0, 0},
        {"^a", "ab", 1, false, 1, 1},
        {"b$", "bab", 1, false, 3, 1},
        {"$", "abc", 1, false, 4, 0},
        {"^$", "", 1, false, 1, 0},
        {"cat|dog", "a dog", 1, false, 3, 3},
        {"(ab)#", "xababy", 1, false, 2, 4},
        {"a(b|c)d", "acd", 1, false, 1, 3},
        {"a||b", "b", 1, false, 1, 0},
        // classes
        {":q", "say 'it' now", 1, false, 5, 4},
        {":q", "say \"it\" now", 1, false, 5, 4},
        {":i", "ab 123 c", 1, false, 4, 3},
        {":n", "x 3.25e+7 y", 1, false, 3, 7},
        {":n", ".5", 1, false, 1, 2},
        {":h", "zz0fA9", 1, false, 3, 4},
        {":v", "1 _ab$2 x", 1, false, 3, 5},
        {":w", "12 word2", 1, false, 4, 4},
        {":b", "a \t b", 1, false, 2, 3},
        {":A", "..a1", 1, false, 3, 1},
        {":p", "c:\\dir\\file.txt now", 1, false, 1, 15},
        {":p", "<see>", 1, false, 2, 3},
        {":f", "<a.b>", 1, false, 2, 3},
        // escapes
        {"\\t", "a\tb", 1, false, 2, 1},
        {"\\65\\x42", "zAB", 1, false, 2, 2},
        {"a\\#", "a#", 1, false, 1, 2},
        {"\\(", "x(", 1, false, 2, 1},
        // case
        {"abc", "xABC", 1, true, 2, 3},
        {"abc", "xABC", 1, false, 0, 0},
        {"ABC", "xabc", 1, true, 2, 3},
        // backward: the latest start, widened to the left
        {"a#", "aa b aaa", -1, false, 6, 3},
        {"ab", "abab", -1, false, 3, 2},
        {"x", "abc", -1, false, 0, 0},
        {"a@", "baa", -1, false, 2, 2},
    };
    for (const auto& c : cases) {
        const Found f = find(c.pat, c.line, c.dir, c.icase);
        EXPECT_EQ(0, f.rc) << c.pat;
        EXPECT_EQ(c.col, f.col) << c.pat << " on [" << c.line << "] dir " << c.dir;
        EXPECT_EQ(c.len, f.len) << c.pat << " on [" << c.line << "]";
    }
}

TEST(Regex, StartColumns) {
    EXPECT_EQ(4, find("ab", "ab ab", 1, false, 2).col);
    EXPECT_EQ(0, find("^a", "aa", 1, false, 2).col);   // anchored: only from column 1
    EXPECT_EQ(1, find("ab", "ab ab", -1, false, 3).col);
    EXPECT_EQ(4, find("ab", "ab ab", -1, false, 4).col);
    EXPECT_EQ(0, find("ab", "ab", 1, false, 9).col);
    EXPECT_EQ(3, find("$", "ab", -1, false, 200).col);
}

TEST(Regex, TagsAndCursor) {
    Found f = find("{#3x}", "ax");
    EXPECT_EQ(2, f.col);
    EXPECT_EQ(1u << 3, f.m.tag_mask);
    EXPECT_EQ(2, f.m.tag_start[3]);
    EXPECT_EQ(3, f.m.tag_end[3]);

    f = find("{a}{b}", "xab");
    EXPECT_EQ(3u, f.m.tag_mask);
    EXPECT_EQ(2, f.m.tag_start[0]);
    EXPECT_EQ(3, f.m.tag_start[1]);
    EXPECT_EQ(4, f.m.tag_end[1]);

    // A tag of an alternative that did not take part is not complete, and
    // one set on a path that was given up is undone.
    f = find("{a}x|{b}", "b");
    EXPECT_EQ(2u, f.m.tag_mask);
    f = find("({a}c|ab)", "ab");
    EXPECT_EQ(0u, f.m.tag_mask);
    EXPECT_EQ(0, f.m.tag_start[0]);

    f = find("x\\cy", "xy");
    EXPECT_EQ(1, f.col);
    EXPECT_EQ(2, f.m.cursor);
    f = find("x\\Cz|xy", "xy");
    EXPECT_EQ(0, f.m.cursor);

    // More than ten numbered groups: the results hold the first ten.
    f = find("{a}{b}{c}{d}{e}{f}{g}{h}{i}{j}{k}", "abcdefghijk");
    EXPECT_EQ(1, f.col);
    EXPECT_EQ(0x3ffu, f.m.tag_mask);
}

TEST(Regex, SyntaxErrors) {
    for (const char* p : {"(a", "[a", ":z", "a\\", "a)", "{a", "a}", "\\256", "\\xg", "[z-a]", ":", "[\\"}) {
        PBuf pat;
        pstr_set(pat, p, PSTR_MAX);
        Regex re;
        EXPECT_EQ(MSG_INVALID_REGEX, re.compile(pat, 1, false)) << p;
        EXPECT_FALSE(re.valid()) << p;
    }
}

// Patterns built to blow up a plain backtracking matcher, and loops that
// consume nothing, end.
TEST(Regex, HostilePatternsEnd) {
    const std::string as(200, 'a');
    const struct { const char* pat; const std::string line; TextCol col; } cases[] = {
        {"(a@)@b", as, 0},
        {"(a#)#b", as, 0},
        {"(a|a)#b", as, 0},
        {"(a@a@a@a@a@a@a@)@c", as, 0},
        {"(~b@)@x", as, 0},
        {"((a@)@)@", "b", 1},
        {"(~(a#)#b)#c", as, 0},
    };
    for (const auto& c : cases) {
        const Found f = find(c.pat, c.line);
        EXPECT_EQ(0, f.rc) << c.pat;
        EXPECT_EQ(c.col, f.col) << c.pat;
    }
}

// The work of a search that fails stays within a small multiple of the
// program's nodes times the line's positions, negated items included: a
// negated item that matches (far along the line, or empty) is not walked
// again from every start.
TEST(Regex, FailingSearchesStayLinearInTheLine) {
    const std::string as(2000, 'a');
    const std::string as_b = std::string(1999, 'a') + "b";
    const struct { const char* pat; const std::string& line; } cases[] = {
        {"~(a@)@z", as}, {"~(a@b)z", as_b}, {"~(a#)#z", as}, {"(a@)@z", as},
        {"~(~(a@b)a)@z", as_b}, {"(~b@)@x", as}, {"~(a@)@z", as_b},
    };
    for (const auto& c : cases) {
        Regex re;
        PStr pat[256];
        pstr_set(pat, c.pat, 255);
        ASSERT_EQ(0, re.compile(pat, 1, false)) << c.pat;
        TextCol col = 1;
        const auto* text = reinterpret_cast<const uint8_t*>(c.line.data());
        ASSERT_EQ(0, re.search(text, static_cast<int32_t>(c.line.size()), 1, 1, &col)) << c.pat;
        EXPECT_EQ(0, col) << c.pat;
        EXPECT_LE(re.steps(), 4 * re.node_count() * (c.line.size() + 1)) << c.pat;
    }
}

bool g_break = false;

TEST(Regex, BreakStopsTheSearch) {
    PBuf p;
    // A set at the end: no text every match holds, so every start is tried.
    pstr_set(p, "(a|a)#[bc]", PSTR_MAX);
    Regex re;
    ASSERT_EQ(0, re.compile(p, 1, false));
    g_break = true;
    re.set_break_poll([] { return g_break; });
    const std::string line(250, 'a');
    TextCol col = 0;
    int16_t rc = 0;
    // The poll comes every few thousand steps, across searches.
    for (int i = 0; i < 100 && rc == 0; ++i)
        rc = re.search(reinterpret_cast<const uint8_t*>(line.data()), 250, 1, 1, &col);
    EXPECT_EQ(MSG_BREAK_PRESSED, rc);
    g_break = false;
}

// Random patterns from the dialect's characters on random lines: every one
// compiles or is refused, and every search ends with a match inside the
// line.
TEST(Regex, RandomPatternsNeverCrashOrHang) {
    std::mt19937 rng(12345);
    const std::string alphabet = "ab#@+*~?^$(){}[]:-\\|cxnpqfz0189";
    const std::string text_chars = "ab \t9\"'x:-\\";
    Regex re;
    for (int i = 0; i < 20000; ++i) {
        std::string pat, line;
        const int plen = 1 + static_cast<int>(rng() % 24);
        for (int k = 0; k < plen; ++k) pat += alphabet[rng() % alphabet.size()];
        const int llen = static_cast<int>(rng() % 120);
        for (int k = 0; k < llen; ++k) line += text_chars[rng() % text_chars.size()];
        PBuf p;
        pstr_set(p, pat, PSTR_MAX);
        const int dir = (i & 1) ? 1 : -1;
        const int16_t rc = re.compile(p, dir, (i & 2) != 0);
        if (rc != 0) {
            EXPECT_EQ(MSG_INVALID_REGEX, rc) << pat;
            continue;
        }
        TextCol col = 0;
        const TextCol start = static_cast<TextCol>(rng() % (llen + 3));
        ASSERT_EQ(0, re.search(reinterpret_cast<const uint8_t*>(line.data()), llen, start, dir, &col)) << pat;
        if (col) {
            ASSERT_GE(col, 1) << pat;
            ASSERT_LE(col + re.result().length, llen + 1) << pat << " on " << line;
        }
    }
}

// The bounded matcher finds what plain backtracking finds, wherever plain
// backtracking ends at all: random patterns over a small alphabet, both
// directions, with and without case.
TEST(Regex, SameMatchesAsPlainBacktracking) {
    std::mt19937 rng(777);
    const std::string alphabet = "aab#@+*~?^$()|{}[]";
    Regex fast, plain;
    plain.set_plain_backtracking(20000);
    int compared = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string pat, line;
        const int plen = 1 + static_cast<int>(rng() % 10);
        for (int k = 0; k < plen; ++k) pat += alphabet[rng() % alphabet.size()];
        const int llen = static_cast<int>(rng() % 10);
        for (int k = 0; k < llen; ++k) line += "abA"[rng() % 3];
        PBuf p;
        pstr_set(p, pat, PSTR_MAX);
        const int dir = (i & 1) ? 1 : -1;
        const bool icase = (i & 2) != 0;
        if (fast.compile(p, dir, icase) != 0) continue;
        ASSERT_EQ(0, plain.compile(p, dir, icase));
        const TextCol start = static_cast<TextCol>(rng() % (llen + 2));
        const auto* t = reinterpret_cast<const uint8_t*>(line.data());
        TextCol a = 0, b = 0;
        if (plain.search(t, llen, start, dir, &b) != 0) continue;  // plain backtracking runs away
        ASSERT_EQ(0, fast.search(t, llen, start, dir, &a));
        ASSERT_EQ(b, a) << pat << " on [" << line << "] from " << start << " dir " << dir;
        if (a) { ASSERT_EQ(plain.result().length, fast.result().length) << pat << " on [" << line << "]"; }
        ++compared;
    }
    EXPECT_GT(compared, 500);
}

} // namespace

namespace {

// The text the program says every match holds, and where it can begin.
TEST(Regex, TextEveryMatchHolds) {
    const struct { const char* pat; bool icase; const char* need; int32_t lo, hi; } cases[] = {
        {"needle-at-the-e?d", false, "needle-at-the-e", 0, 0},
        {"abc", true, "ABC", 0, 0},
        {"^abc$", false, "abc", 0, 0},
        {"x(abc)#y", false, "xabc", 0, 0},  // x leads into the first time round
        {"[0-9]#foo", false, "foo", 1, -1},
        {"?#x", false, "x", 1, -1},
        {"a@b", false, "b", 0, -1},
        {"(ab|ac)d", false, "d", 2, 2},     // neither "a" is on every way
        {"a(b|cd)e", false, "a", 0, 0},     // the longest of equals: the first
        {"~(foo)bar", false, "bar", 0, 0},  // a negated item's text is not the match's
        {"{ab}c", false, "ab", 0, 0},
        {"a?c", false, "a", 0, 0},
        {"x\\cyz", false, "yz", 1, 1},
        {"(a|)bcd", false, "bcd", 0, 1},
        {"cat|dog", false, "", 0, -1},
        {":i", false, "", 0, -1},
        {"[a]", false, "", 0, -1},
        {"a@", false, "", 0, -1},
        {"$", false, "", 0, -1},
    };
    for (const auto& c : cases) {
        PBuf p;
        pstr_set(p, c.pat, PSTR_MAX);
        Regex re;
        ASSERT_EQ(0, re.compile(p, 1, c.icase)) << c.pat;
        EXPECT_EQ(c.need, re.required()) << c.pat;
        if (!*c.need) continue;
        EXPECT_EQ(c.lo, re.required_min()) << c.pat;
        EXPECT_EQ(c.hi, re.required_max()) << c.pat;
    }
    // No one text, but each alternative holds one.
    const struct { const char* pat; bool icase; std::vector<std::string> any; } sets[] = {
        {"cat|dog", false, {"cat", "dog"}},
        {"needle-at-the-end|zebra", true, {"NEEDLE-AT-THE-END", "ZEBRA"}},
        {"(x|yy)z@|w?v", false, {"x", "yy", "w"}},
        {"a|b|c|d|e", false, {}},  // more than four
        {"cat|[dg]", false, {}},   // a way without a text
        {"abc", false, {}},        // one text: no set
        {":w", false, {}},
    };
    for (const auto& c : sets) {
        PBuf p;
        pstr_set(p, c.pat, PSTR_MAX);
        Regex re;
        ASSERT_EQ(0, re.compile(p, 1, c.icase)) << c.pat;
        EXPECT_EQ(c.any, re.required_any()) << c.pat;
    }
}

// Everything a search gives: where, how long, the tags and the cursor mark.
std::string described(int16_t rc, TextCol col, const MatchResult& m) {
    std::string o = std::to_string(rc) + " " + std::to_string(col);
    if (!col) return o;
    o += " " + std::to_string(m.length) + " c" + std::to_string(m.cursor) + " t" + std::to_string(m.tag_mask);
    for (int t = 0; t < REGEX_TAGS; ++t)
        if ((m.tag_mask >> t) & 1u) o += " " + std::to_string(m.tag_start[t]) + "-" + std::to_string(m.tag_end[t]);
    return o;
}

std::string outcome(Regex& re, const std::string& line, TextCol start, int dir) {
    TextCol col = 0;
    const int16_t rc =
        re.search(reinterpret_cast<const uint8_t*>(line.data()), static_cast<int32_t>(line.size()), start, dir, &col);
    return described(rc, col, re.result());
}

// The search that looks for the required text first finds exactly what a
// search that tries every start finds: a table of patterns (with a text
// far in, none at all, alternatives, classes, closures, anchors, negated
// items, tags, the cursor mark) on generated lines, from every start
// column, both ways, with and without case.
TEST(Regex, RequiredTextChangesNoMatch) {
    const char* patterns[] = {
        "needle",       "ne?dle",       "needle?@x",     "?@needle",      "[a-c]#dle",    "(nee|ned)dle",
        "{n?}e{e?}le",  "^needle",      "needle$",       "^?@dle$",       "dle@",         "d+le",
        "~(ne)edle",    "x~(a)b",       ":w dle",        ":i-b",          "(ab)#c",       "a(b|cd)e",
        "cat|dog",      "[nN]eedle",    "a@",            "$",             "^",            "ne\\cedle",
        "(a|)bcd",      "b(a@b)@c",     "(~b@)@c",       "{#3a}#b{c}",    "?bc?",         "~a?@bc",
        "e?@e",         "(ee|e)e",      "ab|abc",        "(a|ab)(c|bcd)", "[~a]#b",       "x(abc)#y",
    };
    std::mt19937 rng(4242);
    const char* pieces[] = {"a", "b", "c", "d", "e", "l", "n", " ", "x", "y", "A", "B", "E", "-", "3",
                            "needle", "NEEDLE", "abc", "bcd", "dle", "cat"};
    std::vector<std::string> lines = {"", "needle", "x needle y", "aaaa", "abcabcbcd", "needleneedle"};
    while (lines.size() < 80) {
        std::string l;
        const size_t want = rng() % 70;
        while (l.size() < want) l += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        lines.push_back(l);
    }
    Regex fast, every;
    every.set_prefilter(false);
    int with_text = 0;
    for (const char* pat : patterns)
        for (bool icase : {false, true})
            for (int dir : {1, -1}) {
                PBuf p;
                pstr_set(p, pat, PSTR_MAX);
                ASSERT_EQ(0, fast.compile(p, dir, icase)) << pat;
                ASSERT_EQ(0, every.compile(p, dir, icase)) << pat;
                if (!fast.required().empty()) ++with_text;
                for (const std::string& line : lines)
                    for (TextCol start = 0; start <= static_cast<TextCol>(line.size()) + 2; ++start)
                        ASSERT_EQ(outcome(every, line, start, dir), outcome(fast, line, start, dir))
                            << pat << (icase ? " I" : "") << " dir " << dir << " from " << start << " on [" << line
                            << "]";
            }
    EXPECT_GT(with_text, 100);  // most of the table holds a text
}

// The same for random patterns, and against plain backtracking wherever
// that ends.
TEST(Regex, RequiredTextOnRandomPatterns) {
    std::mt19937 rng(99);
    const std::string alphabet = "abcabcab#@+*~?^$()|{}[]\\";
    Regex fast, every, plain;
    every.set_prefilter(false);
    plain.set_prefilter(false);
    plain.set_plain_backtracking(20000);
    int compared = 0;
    for (int i = 0; i < 6000; ++i) {
        std::string pat, line;
        const int plen = 1 + static_cast<int>(rng() % 12);
        for (int k = 0; k < plen; ++k) pat += alphabet[rng() % alphabet.size()];
        const int llen = static_cast<int>(rng() % 24);
        for (int k = 0; k < llen; ++k) line += "abcAB"[rng() % 5];
        PBuf p;
        pstr_set(p, pat, PSTR_MAX);
        const int dir = (i & 1) ? 1 : -1;
        const bool icase = (i & 2) != 0;
        if (fast.compile(p, dir, icase) != 0) continue;
        ASSERT_EQ(0, every.compile(p, dir, icase));
        ASSERT_EQ(0, plain.compile(p, dir, icase));
        const TextCol start = static_cast<TextCol>(rng() % (llen + 2));
        const std::string got = outcome(fast, line, start, dir);
        ASSERT_EQ(outcome(every, line, start, dir), got) << pat << " on [" << line << "] from " << start;
        const std::string slow = outcome(plain, line, start, dir);
        if (slow.rfind("0 ", 0) == 0) {
            // Plain backtracking keeps tags of given-up ways apart the same:
            // compare where and how long.
            auto head = [](const std::string& o) { return o.substr(0, o.find(" c")); };
            ASSERT_EQ(head(slow), head(got)) << pat << " on [" << line << "] from " << start;
            ++compared;
        }
    }
    EXPECT_GT(compared, 1000);
}

} // namespace

namespace {

// A search by its rule, one start at a time, each tried on its own:
// forward the first start at or after `start` that matches; backward the
// latest start at or before it that matches, then the start before it as
// long as a match from there reaches the end of that match.
std::string search_by_starts(Regex& re, const std::string& line, TextCol start, int dir) {
    const auto* t = reinterpret_cast<const uint8_t*>(line.data());
    const int32_t len = static_cast<int32_t>(line.size());
    bool m = false;
    if (dir > 0) {
        for (int32_t pos = start - 1; pos <= len; ++pos) {
            if (int16_t rc = re.match_here(t, len, pos, &m); rc != 0) return std::to_string(rc);
            if (m) return described(0, pos + 1, re.result());
        }
        return described(0, 0, MatchResult{});
    }
    for (int32_t pos = start > len + 1 ? len : start - 1; pos >= 0; --pos) {
        if (int16_t rc = re.match_here(t, len, pos, &m); rc != 0) return std::to_string(rc);
        if (!m) continue;
        const int32_t end = pos + re.result().length;
        MatchResult best = re.result();
        int32_t at = pos;
        while (at > 0) {
            if (int16_t rc = re.match_here(t, len, at - 1, &m); rc != 0) return std::to_string(rc);
            if (!m || (at - 1) + re.result().length < end) break;
            --at;
            best = re.result();
        }
        return described(0, at + 1, best);
    }
    return described(0, 0, MatchResult{});
}

// Searches both ways over lines of hundreds of characters with long
// matches: what they find (where, how long, the tags and the cursor) is
// what trying each start on its own by the rule finds.
TEST(Regex, SearchesFindWhatEachStartTriedAloneFinds) {
    std::mt19937 rng(4242);
    // Patterns of a few pieces (loops of every kind, some of which can go
    // round consuming nothing, tags, the cursor mark, negated items,
    // alternatives, anchors) and lines of runs of a and b
    // with now and then an x or a c: matches run far.
    const char* pieces[] = {"a",    "b",      "x",       "a@",    "b#",     "(a|b)@", "[ab]#", "?@",    "{a@}",
                            "~x",   "(ab)@",  "a+",      "b*",    "\\c",   "{#3 b#}", "(a|ab)#", "~(ab)", "(a@|x)",
                            "^",    "$",      "(a|b|x)#", "{?+}", "c|x",   "[~c]@",  "(a#b)@",
                            "(a@)@", "(b*|x)#", "(~x)@", "(a|)#b", "({b@}a@)@"};
    Regex re, ref;
    int matched = 0, long_ones = 0;
    for (int i = 0; i < 6000; ++i) {
        std::string pat, line;
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < n; ++k) pat += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
        const int llen = 40 + static_cast<int>(rng() % 300);
        while (static_cast<int>(line.size()) < llen) {
            const int run = 1 + static_cast<int>(rng() % 60);
            const char c = "ababababxcA"[rng() % 11];
            line += rng() % 2 ? std::string(static_cast<size_t>(run), c) : std::string(static_cast<size_t>(run / 2), 'a') + 'b';
        }
        PBuf p;
        pstr_set(p, pat, PSTR_MAX);
        const bool icase = (i & 1) != 0;
        const int dir = (i & 2) ? 1 : -1;
        ASSERT_EQ(0, re.compile(p, dir, icase)) << pat;
        ASSERT_EQ(0, ref.compile(p, dir, icase));
        const TextCol start = 1 + static_cast<TextCol>(rng() % (line.size() + 1));
        const std::string got = outcome(re, line, start, dir);
        ASSERT_EQ(search_by_starts(ref, line, start, dir), got)
            << pat << " on [" << line << "] from " << start << " dir " << dir;
        if (re.result().length > 0 && got.find(' ', 2) != std::string::npos) {
            ++matched;
            if (re.result().length > 20) ++long_ones;
        }
    }
    EXPECT_GT(matched, 2000);
    EXPECT_GT(long_ones, 600);
}

// Lines of megabytes: the record of tried states is made as the matcher
// goes and let go behind a forward search, and what is found is the same.
TEST(Regex, MatchesOnLinesOfMegabytes) {
    std::string ab;
    for (int k = 0; k < 500000; ++k) ab += "ab";
    const std::string line = ab + "y" + ab + "y" + ab + "x" + ab;   // 4 MB
    const TextCol run = static_cast<TextCol>(ab.size()) + 1;
    const std::string any = "(a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p)";  // about 50 nodes
    const struct { std::string pat; int dir; TextCol col; int32_t len; } cases[] = {
        // Two starts run to a y and fail there, then the pages of the
        // first run go back before the third finds the x.
        {any + "@x", 1, 2 * run + 1, run},
        {any + "@y", 1, 1, run},
        {"(b|c|d|e|f)x", -1, 3 * run - 1, 2},  // the latest start
        {any + "y", -1, 2 * run - 1, 2},
        // Found at the x (the y), then widened to the left over a run.
        {any + "@x", -1, 2 * run + 1, run},
        {any + "@y", -1, run + 1, run},
        {"{" + any + "@}x", -1, 2 * run + 1, run},
        {"~q" + any + "@y", 1, 1, run},
        {"x" + any + "@$", 1, 3 * run, run},
        {any + "#z", 1, 0, 0},
    };
    for (const auto& c : cases) {
        const Found f = find(c.pat, line, c.dir);
        EXPECT_EQ(0, f.rc) << c.pat;
        EXPECT_EQ(c.col, f.col) << c.pat << " dir " << c.dir;
        EXPECT_EQ(c.len, f.len) << c.pat << " dir " << c.dir;
    }
}

} // namespace
