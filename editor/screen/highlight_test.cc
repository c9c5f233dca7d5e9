// The syntax rules and the colouring of single lines: the shipped rule
// files, the choice of a language, the state carried from line to line,
// and rule files with mistakes in them.
#include "editor/screen/highlight.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace torve::screen {
namespace {

const std::string kRules = std::string(TORVE_SRC_DIR) + "/../../syntax";

class Syntax : public ::testing::Test {
protected:
    void SetUp() override {
        set_syntax_dirs({kRules});
        ASSERT_NE(find_language("c"), nullptr);
    }
    void TearDown() override { set_syntax_dirs({}); }

    // The states after each of `lines`, the first starting plain.
    static std::vector<SyntaxState> states(const char* lang, const std::vector<std::string>& lines) {
        const Language* l = find_language(lang);
        EXPECT_NE(l, nullptr) << lang;
        std::vector<SyntaxState> out;
        SyntaxState s = 0;
        for (const std::string& t : lines) {
            s = colour_line(*l, s, reinterpret_cast<const uint8_t*>(t.data()), static_cast<int32_t>(t.size()), 0,
                            nullptr);
            out.push_back(s);
        }
        return out;
    }
};

TEST_F(Syntax, TheShippedRulesReadWithoutProblems) {
    EXPECT_TRUE(syntax_problems().empty()) << syntax_problems().front();
    for (const char* name : {"c", "python", "shell", "make", "markdown", "json", "yaml", "diff", "torve"})
        EXPECT_NE(find_language(name), nullptr) << name;
}

TEST_F(Syntax, ALanguageIsChosenByNameThenByFirstLine) {
    const struct {
        const char* file;
        const char* first;
        const char* lang;  // "" none
    } cases[] = {
        {"/src/x/main.c", "", "c"},          {"widget.hpp", "", "c"},
        {"tool.py", "", "python"},           {"Makefile", "", "make"},
        {"rules.mk", "", "make"},            {"README.md", "", "markdown"},
        {"data.json", "", "json"},           {"ci.yml", "", "yaml"},
        {"fix.patch", "", "diff"},           {"torve.e", "", "torve"},
        {"run", "#!/bin/sh", "shell"},       {"run", "#!/usr/bin/env bash", "shell"},
        {"tool", "#!/usr/bin/python3", "python"}, {"changes", "diff --git a/x b/x", "diff"},
        {"notes.txt", "just text", ""},      {"", "", ""},
        {"shell", "#!/bin/shelf", ""},        {"main.c.orig", "", ""},
    };
    for (const auto& c : cases) {
        const Language* l = choose_language(c.file, c.first);
        EXPECT_EQ(l ? std::string(language_name(*l)) : "", c.lang) << c.file << " / " << c.first;
    }
}

// What a line carries into the next: inside a block comment, a string
// that runs on, or a preprocessor line continued by a backslash.
TEST_F(Syntax, StatesCarryOverLineEnds) {
    auto inside = [](SyntaxState s) { return (s & 0xFF) != 0; };
    {
        auto s = states("c", {"int a; /* open", "still", "end */ int b;", "s = \"a\\", "b\";", "x = \"never closed",
                              "#define A \\", "  2", "y = 1; // c /*", "'\\''; /* x */"});
        EXPECT_TRUE(inside(s[0]));
        EXPECT_TRUE(inside(s[1]));
        EXPECT_EQ(s[2], 0);
        EXPECT_TRUE(inside(s[3]));  // an escaped line end
        EXPECT_EQ(s[4], 0);
        EXPECT_EQ(s[5], 0);         // an unclosed string ends with its line
        EXPECT_EQ(s[6], kInPreprocessor);
        EXPECT_EQ(s[7], 0);
        EXPECT_EQ(s[8], 0);         // "/*" inside a line comment opens nothing
        EXPECT_EQ(s[9], 0);
    }
    {
        auto s = states("python", {"x = \"\"\"doc", "# not a comment", "end\"\"\" # c", "y = '''a''' + 'b"});
        EXPECT_TRUE(inside(s[0]));
        EXPECT_TRUE(inside(s[1]));
        EXPECT_EQ(s[2], 0);
        EXPECT_EQ(s[3], 0);
    }
    {
        auto s = states("shell", {"echo 'a", "b' \"c", "$x\"", "echo a#b 'c"});
        EXPECT_TRUE(inside(s[0]));
        EXPECT_TRUE(inside(s[1]));
        EXPECT_EQ(s[2], 0);
        EXPECT_TRUE(inside(s[3]));  // after a word "#" is no comment
    }
    {
        // The macro language's comments nest.
        auto s = states("torve", {"/* a /* b */ still", "inside */ x = 1 /* c", "*/"});
        EXPECT_TRUE(inside(s[0]));
        EXPECT_EQ(s[1] & 0xFF, s[0] & 0xFF);
        EXPECT_EQ(s[2], 0);
        auto deep = states("torve", {std::string(300, ' ') + "/*", "/* /* /* */ */", "*/", "*/"});
        EXPECT_TRUE(inside(deep[0]));
        EXPECT_TRUE(inside(deep[1]));
        EXPECT_TRUE(inside(deep[2]));
        EXPECT_EQ(deep[3], 0);
        auto c = states("c", {"/* a /* b */ x"});
        EXPECT_EQ(c[0], 0);  // C's do not
    }
    {
        auto s = states("markdown", {"```", "# code, not a heading", "```", "text"});
        EXPECT_TRUE(inside(s[0]));
        EXPECT_TRUE(inside(s[1]));
        EXPECT_EQ(s[2], 0);
    }
}

// Only the bytes below the limit are coloured; the state still comes from
// the whole line.
TEST_F(Syntax, ColouringStopsAtTheLimit) {
    const Language* c = find_language("c");
    const std::string line = "int x; /* a comment that opens here";
    std::vector<int8_t> fg(line.size() + 8, 42);
    const SyntaxState s =
        colour_line(*c, 0, reinterpret_cast<const uint8_t*>(line.data()), static_cast<int32_t>(line.size()), 5, fg.data());
    EXPECT_NE(s & 0xFF, 0);
    for (size_t i = 5; i < fg.size(); ++i) EXPECT_EQ(fg[i], 42) << i;
    EXPECT_NE(fg[0], kNoColour);  // "int"
    EXPECT_EQ(fg[3], kNoColour);
}

// A buffer of very long lines, read through the colouring's hook: a
// comment opened on line 1, 30 lines of 2 MB, the comment closed on line
// 32, short lines after it.
std::string g_long(2 << 20, 'x');
bool long_lines(const BufferRec&, LineNo from, bool (*visit)(const uint8_t*, int32_t, void*), void* ctx) {
    static const std::string open = "/* open", close = "*/ int after;", tail = "int y;";
    for (LineNo n = from; n <= 100; ++n) {
        const std::string& t = n == 1 ? open : n <= 31 ? g_long : n == 32 ? close : tail;
        if (!visit(reinterpret_cast<const uint8_t*>(t.data()), static_cast<int32_t>(t.size()), ctx)) return true;
    }
    return from <= 100;
}

// Farther than one drawing may read: a guess at once, then the idle steps
// get there in a bounded number of steps and the drawing after them is exact.
TEST_F(Syntax, LongLinesAreCaughtUpInBoundedSteps) {
    SyntaxTextHooks h;
    h.walk_lines = long_lines;
    set_syntax_text_hooks(h);
    BufferRec b;
    b.in_use = true;
    b.set_name("long.c");
    const std::string text = "x";
    std::vector<int8_t> fg;
    auto colour_at = [&](LineNo line) {
        RowColours rc;
        EXPECT_TRUE(rc.start(b, line));
        rc.line(line, reinterpret_cast<const uint8_t*>(text.data()), 1, 1, &fg);
        return fg[0];
    };
    int8_t comment = kNoColour;
    colour_line(*find_language("c"), 0, reinterpret_cast<const uint8_t*>("/*"), 2, 1, &comment);
    EXPECT_NE(comment, kNoColour);
    EXPECT_EQ(colour_at(1), kNoColour);  // "x" on a line that starts plain
    colour_at(31);  // guessed: too far to read at once
    EXPECT_TRUE(syntax_idle_pending());
    int steps = 0;
    while (syntax_idle_pending() && steps < 100) {
        syntax_idle_step();
        ++steps;
    }
    EXPECT_FALSE(syntax_idle_pending());
    EXPECT_GT(steps, 1);
    EXPECT_EQ(colour_at(31), comment);
    EXPECT_FALSE(syntax_idle_pending());  // known now: nothing queued again
    EXPECT_EQ(colour_at(40), kNoColour);  // after the comment: plain "x"
    syntax_forget(b.text);
    set_syntax_text_hooks({});
}

TEST_F(Syntax, MistakesInRuleFilesAreReportedWithTheirLine) {
    const struct {
        const char* text;
        const char* problem;
    } cases[] = {
        {"keywords k if\n", "line 1: a rule before the first \"language\" line"},
        {"language x\nfrobnicate a\n", "line 2: unknown rule \"frobnicate\""},
        {"language x\ncolor k pink\n", "line 2: unknown colour \"pink\""},
        {"language x\ncolor k 16\n", "unknown colour \"16\""},
        {"language x\n\n# note\nmatch k (abc\n", "line 4: invalid pattern \"(abc\""},
        {"language x\nblock-comment c /*\n", "expected block-comment CLASS START END"},
        {"language x\nstring s \" \\ sometimes\n", "unknown option \"sometimes\""},
        {"language x\npreprocessor p ##\n", "the preprocessor mark is one character"},
        {"language\n", "expected language NAME"},
        {"language x\nline-comment c // nowhere\n", "unknown option \"nowhere\""},
        {"language x\nblock-comment c /* */ deep\n", "unknown option \"deep\""},
        {"language x\nblock-comment c ``` ``` nested\n", "a nested comment needs two delimiters"},
    };
    std::string many = "language many\n";
    for (int i = 0; i < 251; ++i) many += "line-comment c x" + std::to_string(i) + "\n";
    std::vector<std::string> problems;
    read_syntax_text(many, "t.syn", &problems);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("line 252: too many comment and string rules"), std::string::npos) << problems[0];
    for (const auto& c : cases) {
        std::vector<std::string> problems;
        read_syntax_text(c.text, "t.syn", &problems);
        ASSERT_EQ(problems.size(), 1u) << c.text;
        EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
        EXPECT_EQ(problems[0].rfind("Syntax file t.syn line ", 0), 0u) << problems[0];
    }
}

// Rule files and lines of random bytes: problems, never a crash or a write
// past the colours asked for.
TEST_F(Syntax, RandomRulesAndLinesAreSafe) {
    std::mt19937 rng(18);
    const std::string words[] = {"language", "files", "color", "keywords", "line-comment", "block-comment",
                                 "string", "preprocessor", "number", "match", "ignore-case", "word-chars",
                                 "first-line", "x", "\"", "\\", "/*", "*/", "#", "[", "(", "~", "@", "multiline",
                                 "double", "none", "red", "3", "\n", " ", "\t", "\r", "\xff", "'"};
    for (int round = 0; round < 300; ++round) {
        std::string text = "language fuzz" + std::to_string(round) + "\n";
        const int n = static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i) text += words[rng() % std::size(words)] + (rng() % 3 ? " " : "\n");
        std::vector<std::string> problems;
        read_syntax_text(text, "fuzz.syn", &problems);
        const Language* l = find_language("fuzz" + std::to_string(round));
        if (!l) continue;
        SyntaxState s = static_cast<SyntaxState>(rng());
        for (int k = 0; k < 20; ++k) {
            std::string line;
            const int len = static_cast<int>(rng() % 300);
            for (int i = 0; i < len; ++i) line += static_cast<char>(rng() % 4 ? "/*\"'#\\ax1 ."[rng() % 12] : rng());
            const int32_t limit = static_cast<int32_t>(rng() % 320);
            std::vector<int8_t> fg(static_cast<size_t>(std::min<int32_t>(len, limit)) + 4, 99);
            s = colour_line(*l, s, reinterpret_cast<const uint8_t*>(line.data()), len, limit, fg.data());
            for (size_t i = fg.size() - 4; i < fg.size(); ++i) ASSERT_EQ(fg[i], 99);
        }
    }
}

} // namespace
} // namespace torve::screen
