// Syntax colouring: the rule files, the line colouring and the start states.
#include "editor/screen/highlight.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "editor/screen/screen.h"
#include "editor/screen/status.h"
#include "lib/regex/regex.h"

namespace torve::screen {

struct Structure {
    enum Kind : uint8_t { kLineComment, kBlockComment, kString } kind = kLineComment;
    uint8_t cls = 0;
    std::string open, close;
    enum : int16_t { kNoEscape = -1, kDoubled = -2 };
    int16_t escape = kNoEscape;
    bool multiline = false;
    bool nested = false;   // a block comment that holds block comments
    enum Where : uint8_t { kAnywhere, kAfterBlank, kFirstColumn } where = kAnywhere;
};

// Keyword sets are looked up with views of the line, without a copy.
struct WordHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct TokenRule {
    enum Kind : uint8_t { kKeywords, kNumber, kMatch } kind = kKeywords;
    uint8_t cls = 0;
    std::unordered_set<std::string, WordHash, std::equal_to<>> words;
    std::unique_ptr<search::Regex> re;
};

struct Language {
    std::string name;
    std::vector<std::string> globs;
    std::vector<std::unique_ptr<search::Regex>> first_lines;
    std::vector<std::string> class_names;
    std::vector<int8_t> class_fg;
    std::vector<Structure> structures;
    std::vector<TokenRule> tokens;
    int16_t preprocessor = -1;
    uint8_t preprocessor_cls = 0;
    bool ignore_case = false;
    bool word[256] = {};
    bool starts_structure[256] = {};  // bytes a structure rule can begin with
};

namespace {

constexpr int32_t kLineCap = 4096;        // bytes of one line looked at
constexpr LineNo kStep = 256;             // lines between kept start states
constexpr int64_t kScanBudget = 32 << 20;  // bytes scanned for one start state while drawing
constexpr int64_t kIdleSlice = 4 << 20;    // bytes scanned per step while no key comes
constexpr LineNo kSyncLines = 200;        // lines read back when the budget runs out
constexpr int64_t kSyncBudget = 4 << 20;   // and the bytes they may take
constexpr int32_t kMaxDepth = 128;        // nested comments counted (7 bits of the state)
constexpr int kDepthShift = 9;

enum class RuleKind : uint8_t {
#define TRV_SYNTAX_RULE(ident, directive, min_words, max_words, usage) ident,
#include "editor/screen/highlight_rules.def"
};

struct RuleInfo {
    RuleKind kind;
    const char* directive;
    int min_words, max_words;
    const char* usage;
};

const RuleInfo kRules[] = {
#define TRV_SYNTAX_RULE(ident, directive, min_words, max_words, usage) \
    {RuleKind::ident, directive, min_words, max_words, usage},
#include "editor/screen/highlight_rules.def"
};

const char* const kColourNames[16] = {"black",    "blue",      "green",      "cyan",
                                      "red",      "magenta",   "brown",      "lightgray",
                                      "darkgray", "lightblue", "lightgreen", "lightcyan",
                                      "lightred", "lightmagenta", "yellow",  "white"};

struct Registry {
    std::vector<std::string> dirs;
    bool loaded = false;
    std::vector<std::unique_ptr<Language>> languages;  // in reading order
    std::vector<std::string> problems;
    int problem_shows = 0;  // times the first problem is still to be shown
};

Registry& reg() {
    static Registry r;
    return r;
}

struct BufferSyntax {
    const BufRec* text = nullptr;
    bool chosen = false;           // the language has been chosen
    bool by_macro = false;         // set by `syntax`, not by the name
    std::string chosen_for;        // the buffer name it was chosen for
    std::string lang_name;         // the language ("" none)
    std::vector<SyntaxState> starts;  // starts[k]: state at line k * kStep + 1
    // Start states found lately: the last window tops, so that drawing a
    // window again (after a typed character, say) scans nothing, and where
    // a walk cut short by its budget got to, so that the next one goes on
    // from there.
    struct Recent {
        LineNo line = 0;
        SyntaxState state = 0;
    };
    Recent recent[8];
    int next_recent = 0;
};

std::vector<BufferSyntax> g_buffers;

void clear_states(BufferSyntax& b) {
    b.starts.clear();
    for (BufferSyntax::Recent& r : b.recent) r = {};
}

// A start state guessed by reading back a little: the kept states are
// carried on to `line` while the editor waits for keys, and the windows
// drawn again once they get there.
struct CatchUp {
    const BufferRec* buf;
    LineNo line;
};
std::vector<CatchUp> g_catch_up;
SyntaxTextHooks g_text_hooks;
bool g_on = true;
SyntaxStats g_stats;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int colour_value(std::string_view w) {
    const std::string l = lower(w);
    for (int i = 0; i < 16; ++i)
        if (l == kColourNames[i]) return i;
    if (l == "lightgrey") return 7;
    if (l == "darkgrey") return 8;
    if (l.size() >= 1 && l.size() <= 2 && std::all_of(l.begin(), l.end(), ::isdigit)) {
        const int v = std::stoi(l);
        if (v < 16) return v;
    }
    return -1;
}

// Splits "directive word word ..." at blanks; the last word of a rule whose
// words end in a pattern is the rest of the line.
std::vector<std::string> split_words(std::string_view line, int max_words) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        if (max_words >= 0 && static_cast<int>(out.size()) == max_words) {  // the rest of the line
            size_t e = line.size();
            while (e > i && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
            out.emplace_back(line.substr(i, e - i));
            break;
        }
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::unique_ptr<search::Regex> compile_pattern(std::string_view pattern, bool ignore_case) {
    if (pattern.empty() || pattern.size() > PSTR_MAX) return nullptr;
    PStr p[PSTR_MAX + 1];
    pstr_set(p, pattern, PSTR_MAX);
    auto re = std::make_unique<search::Regex>();
    if (re->compile(p, 1, ignore_case) != 0) return nullptr;
    return re;
}

uint8_t class_of(Language& lang, const std::string& name) {
    for (size_t i = 0; i < lang.class_names.size(); ++i)
        if (lang.class_names[i] == name) return static_cast<uint8_t>(i);
    lang.class_names.push_back(name);
    lang.class_fg.push_back(kNoColour);
    return static_cast<uint8_t>(lang.class_names.size() - 1);
}

void finish_language(Registry& r, std::unique_ptr<Language> lang) {
    if (!lang) return;
    for (const Structure& s : lang->structures) lang->starts_structure[static_cast<uint8_t>(s.open[0])] = true;
    auto same = std::find_if(r.languages.begin(), r.languages.end(),
                             [&](const auto& l) { return l->name == lang->name; });
    if (same != r.languages.end()) r.languages.erase(same);
    r.languages.push_back(std::move(lang));
}

// Applies one rule line to the language; "" or the problem.
std::string apply_rule(const RuleInfo& rule, const std::vector<std::string>& w, Language& lang) {
    switch (rule.kind) {
    case RuleKind::LANGUAGE: break;
    case RuleKind::FILES:
        lang.globs.insert(lang.globs.end(), w.begin() + 1, w.end());
        break;
    case RuleKind::FIRST_LINE: {
        auto re = compile_pattern(w[1], false);
        if (!re) return "invalid pattern \"" + w[1] + "\"";
        lang.first_lines.push_back(std::move(re));
        break;
    }
    case RuleKind::COLOR: {
        const int v = colour_value(w[2]);
        if (v < 0) return "unknown colour \"" + w[2] + "\"";
        lang.class_fg[class_of(lang, w[1])] = static_cast<int8_t>(v);
        break;
    }
    case RuleKind::IGNORE_CASE: lang.ignore_case = true; break;
    case RuleKind::WORD_CHARS:
        for (char c : w[1]) lang.word[static_cast<uint8_t>(c)] = true;
        break;
    case RuleKind::KEYWORDS: {
        TokenRule t;
        t.kind = TokenRule::kKeywords;
        t.cls = class_of(lang, w[1]);
        for (size_t i = 2; i < w.size(); ++i) t.words.insert(lang.ignore_case ? lower(w[i]) : w[i]);
        lang.tokens.push_back(std::move(t));
        break;
    }
    case RuleKind::LINE_COMMENT: {
        Structure s;
        s.kind = Structure::kLineComment;
        s.cls = class_of(lang, w[1]);
        s.open = w[2];
        if (w.size() > 3) {
            if (w[3] == "after-blank") s.where = Structure::kAfterBlank;
            else if (w[3] == "first-column") s.where = Structure::kFirstColumn;
            else return "unknown option \"" + w[3] + "\"";
        }
        lang.structures.push_back(std::move(s));
        break;
    }
    case RuleKind::BLOCK_COMMENT: {
        Structure s;
        s.kind = Structure::kBlockComment;
        s.cls = class_of(lang, w[1]);
        s.open = w[2];
        s.close = w[3];
        if (w.size() > 4) {
            if (w[4] != "nested") return "unknown option \"" + w[4] + "\"";
            if (s.open == s.close) return "a nested comment needs two delimiters";
            s.nested = true;
        }
        lang.structures.push_back(std::move(s));
        break;
    }
    case RuleKind::STRING: {
        Structure s;
        s.kind = Structure::kString;
        s.cls = class_of(lang, w[1]);
        s.open = s.close = w[2];
        for (size_t i = 3; i < w.size(); ++i) {
            if (w[i] == "multiline") s.multiline = true;
            else if (w[i] == "none") s.escape = Structure::kNoEscape;
            else if (w[i] == "double") s.escape = Structure::kDoubled;
            else if (w[i].size() == 1) s.escape = static_cast<uint8_t>(w[i][0]);
            else return "unknown option \"" + w[i] + "\"";
        }
        lang.structures.push_back(std::move(s));
        break;
    }
    case RuleKind::PREPROCESSOR:
        if (w[2].size() != 1) return "the preprocessor mark is one character";
        lang.preprocessor = static_cast<uint8_t>(w[2][0]);
        lang.preprocessor_cls = class_of(lang, w[1]);
        break;
    case RuleKind::NUMBER: {
        TokenRule t;
        t.kind = TokenRule::kNumber;
        t.cls = class_of(lang, w[1]);
        lang.tokens.push_back(std::move(t));
        break;
    }
    case RuleKind::MATCH: {
        TokenRule t;
        t.kind = TokenRule::kMatch;
        t.cls = class_of(lang, w[1]);
        t.re = compile_pattern(w[2], lang.ignore_case);
        if (!t.re) return "invalid pattern \"" + w[2] + "\"";
        lang.tokens.push_back(std::move(t));
        break;
    }
    }
    // A line's state holds a structure rule's number in one byte.
    if (lang.structures.size() > 250) {
        lang.structures.pop_back();
        return "too many comment and string rules";
    }
    if (lang.class_names.size() > 250) return "too many classes";
    return "";
}

void read_dirs(Registry& r) {
    namespace fs = std::filesystem;
    for (const std::string& dir : r.dirs) {
        std::error_code ec;
        std::vector<fs::path> files;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".syn" && it->is_regular_file(ec)) files.push_back(it->path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            // Rule files are small: at most 1 MB of one is read.
            std::ifstream in(f, std::ios::binary);
            std::string text(1 << 20, '\0');
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            text.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
            // The user's files are named from "~" in messages, which have
            // room for 80 characters.
            std::string name = f.string();
            const char* home = std::getenv("HOME");
            const std::string h = home && *home ? std::string(home) + "/" : "";
            if (!h.empty() && name.compare(0, h.size(), h) == 0) name = "~/" + name.substr(h.size());
            read_syntax_text(text, name, &r.problems);
        }
    }
}

Registry& loaded() {
    Registry& r = reg();
    if (!r.loaded) {
        r.loaded = true;
        read_dirs(r);
        r.problem_shows = r.problems.empty() ? 0 : 2;
    }
    return r;
}

// ---- The colouring of one line ----

bool at(const uint8_t* text, int32_t len, int32_t i, const std::string& s) {
    return i + static_cast<int32_t>(s.size()) <= len && std::memcmp(text + i, s.data(), s.size()) == 0;
}

int32_t find_from(const uint8_t* text, int32_t len, int32_t i, const std::string& s) {
    const int32_t last = len - static_cast<int32_t>(s.size());
    while (i <= last) {
        const void* p = std::memchr(text + i, static_cast<uint8_t>(s[0]), static_cast<size_t>(last - i + 1));
        if (!p) return -1;
        i = static_cast<int32_t>(static_cast<const uint8_t*>(p) - text);
        if (at(text, len, i, s)) return i;
        ++i;
    }
    return -1;
}

// Scans a string's body from i; the end after its closing delimiter, or -1
// when the line ends first (*escaped: the line ends in an escape).
int32_t string_end(const Structure& s, const uint8_t* text, int32_t len, int32_t i, bool* escaped) {
    *escaped = false;
    while (i < len) {
        if (s.escape >= 0 && text[i] == s.escape) {
            if (i + 1 >= len) {
                *escaped = true;
                return -1;
            }
            i += 2;
            continue;
        }
        if (at(text, len, i, s.close)) {
            const int32_t after = i + static_cast<int32_t>(s.close.size());
            if (s.escape == Structure::kDoubled && at(text, len, after, s.close)) {
                i = after + static_cast<int32_t>(s.close.size());
                continue;
            }
            return after;
        }
        ++i;
    }
    return -1;
}

// The end of a block comment's body from i (after its closing delimiter),
// or -1 when the line ends first. *depth: the comments open (nested
// ones counted), kept across lines.
int32_t block_end(const Structure& s, const uint8_t* text, int32_t len, int32_t i, int32_t* depth) {
    if (!s.nested) {
        const int32_t f = find_from(text, len, i, s.close);
        return f < 0 ? -1 : f + static_cast<int32_t>(s.close.size());
    }
    while (i < len) {
        const int32_t c = find_from(text, len, i, s.close);
        const int32_t o = find_from(text, len, i, s.open);
        if (c < 0 && o < 0) return -1;
        if (o >= 0 && (c < 0 || o < c)) {
            *depth = std::min<int32_t>(*depth + 1, kMaxDepth);
            i = o + static_cast<int32_t>(s.open.size());
        } else {
            i = c + static_cast<int32_t>(s.close.size());
            if (--*depth <= 0) return i;
        }
    }
    return -1;
}

void paint(int8_t* fg, int32_t limit, int32_t from, int32_t to, int8_t colour) {
    if (!fg) return;
    to = std::min(to, limit);
    for (int32_t i = from; i < to; ++i) fg[i] = colour;
}

bool word_start(const Language& lang, const uint8_t* text, int32_t i) { return i == 0 || !lang.word[text[i - 1]]; }

int32_t word_end(const Language& lang, const uint8_t* text, int32_t len, int32_t i) {
    while (i < len && lang.word[text[i]]) ++i;
    return i;
}

int32_t number_end(const Language& lang, const uint8_t* text, int32_t len, int32_t i) {
    const bool digit = std::isdigit(text[i]);
    if (!digit && !(text[i] == '.' && i + 1 < len && std::isdigit(text[i + 1]))) return -1;
    const bool hex = text[i] == '0' && i + 1 < len && (text[i + 1] == 'x' || text[i + 1] == 'X');
    int32_t j = i;
    while (j < len) {
        const uint8_t c = text[j];
        if (lang.word[c] || c == '.') {
            ++j;
            if (!hex && (c == 'e' || c == 'E') && j < len && (text[j] == '+' || text[j] == '-')) ++j;
        } else {
            break;
        }
    }
    return j;
}

// Colours plain text [from, to) with the token rules.
void colour_tokens(const Language& lang, const uint8_t* text, int32_t len, int32_t from, int32_t to,
                   int8_t* fg, int32_t limit) {
    to = std::min(to, limit);
    if (from >= to || lang.tokens.empty()) return;
    // The next match of each pattern rule at or after the scan position.
    int32_t next[64];
    int32_t end[64];
    const size_t n = std::min<size_t>(lang.tokens.size(), 64);
    for (size_t k = 0; k < n; ++k) next[k] = -2;  // not searched yet
    int32_t i = from;
    char lowered[256];
    while (i < to) {
        int32_t best_end = -1;
        uint8_t best_cls = 0;
        // The word that starts here, for the keyword rules.
        std::string_view word;
        int32_t word_to = -1;
        if (lang.word[text[i]] && !std::isdigit(text[i]) && word_start(lang, text, i)) {
            word_to = word_end(lang, text, to, i);
            word = std::string_view(reinterpret_cast<const char*>(text + i), static_cast<size_t>(word_to - i));
            if (lang.ignore_case && word.size() <= sizeof lowered) {
                for (size_t k = 0; k < word.size(); ++k)
                    lowered[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[k])));
                word = std::string_view(lowered, word.size());
            }
        }
        for (size_t k = 0; k < n && best_end < 0; ++k) {
            const TokenRule& t = lang.tokens[k];
            if (t.kind == TokenRule::kMatch) {
                if (next[k] == -2 || (next[k] >= 0 && next[k] < i)) {
                    search::TextCol found = 0;
                    if (t.re->search(text, len, i + 1, 1, &found) != 0) found = 0;
                    next[k] = found ? found - 1 : -1;
                    end[k] = found ? next[k] + t.re->result().length : -1;
                }
                if (next[k] == i && end[k] > i) {
                    best_end = std::min(end[k], to);
                    best_cls = t.cls;
                }
                continue;
            }
            if (!lang.word[text[i]] && text[i] != '.') continue;
            if (!word_start(lang, text, i)) continue;
            if (t.kind == TokenRule::kNumber) {
                const int32_t e = number_end(lang, text, to, i);
                if (e > i) {
                    best_end = e;
                    best_cls = t.cls;
                }
            } else if (word_to > i && t.words.find(word) != t.words.end()) {
                best_end = word_to;
                best_cls = t.cls;
            }
        }
        if (best_end > i) {
            paint(fg, limit, i, best_end, lang.class_fg[best_cls]);
            i = best_end;
        } else if (lang.word[text[i]]) {
            i = word_end(lang, text, to, i);
        } else {
            ++i;
        }
    }
}

} // namespace

// ---- Rule files ----

void read_syntax_text(std::string_view text, std::string_view file, std::vector<std::string>* problems) {
    Registry& r = reg();
    std::unique_ptr<Language> lang;
    bool skipping = false;  // a language whose "language" line was bad
    int line_no = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string_view::npos || line[b] == '#') {
            if (nl == text.size()) break;
            continue;
        }
        auto problem = [&](const std::string& what) {
            if (problems)
                problems->push_back("Syntax file " + std::string(file) + " line " + std::to_string(line_no) + ": " +
                                    what);
        };
        std::string_view rest = line.substr(b);
        const size_t sp = rest.find_first_of(" \t");
        const std::string directive(rest.substr(0, sp));
        const RuleInfo* rule = nullptr;
        for (const RuleInfo& ri : kRules)
            if (directive == ri.directive) rule = &ri;
        if (!rule) {
            problem("unknown rule \"" + directive + "\"");
        } else {
            // Patterns keep their blanks: the last word is the rest of the line.
            const bool pattern_last = rule->kind == RuleKind::MATCH || rule->kind == RuleKind::FIRST_LINE;
            std::vector<std::string> w = split_words(rest, pattern_last ? rule->max_words : -1);
            const int words = static_cast<int>(w.size()) - 1;
            if (words < rule->min_words || (rule->max_words >= 0 && words > rule->max_words)) {
                problem(std::string("expected ") + rule->usage);
            } else if (rule->kind == RuleKind::LANGUAGE) {
                finish_language(r, std::move(lang));
                lang = std::make_unique<Language>();
                lang->name = w[1];
                for (int c = 0; c < 256; ++c) lang->word[c] = std::isalnum(c) || c == '_';
                skipping = false;
            } else if (!lang) {
                if (!skipping) problem("a rule before the first \"language\" line");
                skipping = true;
            } else if (std::string p = apply_rule(*rule, w, *lang); !p.empty()) {
                problem(p);
            }
        }
        if (nl == text.size()) break;
    }
    finish_language(r, std::move(lang));
}

void set_syntax_dirs(std::vector<std::string> dirs) {
    reg().dirs = std::move(dirs);
    reg().loaded = false;
    reg().languages.clear();
    reg().problems.clear();
}

void reload_syntax() {
    Registry& r = reg();
    r.languages.clear();
    r.problems.clear();
    r.loaded = false;
    for (BufferSyntax& b : g_buffers) clear_states(b);
}

const std::vector<std::string>& syntax_problems() { return loaded().problems; }

const Language* find_language(std::string_view name) {
    for (const auto& l : loaded().languages)
        if (l->name == name) return l.get();
    return nullptr;
}

const Language* choose_language(std::string_view file_name, std::string_view first_line) {
    Registry& r = loaded();
    std::string base(file_name);
    if (size_t slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
    // The languages read last (the user's) are tried first.
    if (!base.empty())
        for (auto it = r.languages.rbegin(); it != r.languages.rend(); ++it)
            for (const std::string& g : (*it)->globs)
                if (fnmatch(g.c_str(), base.c_str(), 0) == 0) return it->get();
    if (!first_line.empty()) {
        const auto* text = reinterpret_cast<const uint8_t*>(first_line.data());
        const int32_t len = static_cast<int32_t>(std::min<size_t>(first_line.size(), kLineCap));
        for (auto it = r.languages.rbegin(); it != r.languages.rend(); ++it)
            for (const auto& re : (*it)->first_lines) {
                search::TextCol found = 0;
                if (re->search(text, len, 1, 1, &found) == 0 && found) return it->get();
            }
    }
    return nullptr;
}

std::string_view language_name(const Language& lang) { return lang.name; }

SyntaxState colour_line(const Language& lang, SyntaxState in, const uint8_t* text, int32_t len, int32_t limit,
                        int8_t* fg) {
    len = std::clamp<int32_t>(len, 0, kLineCap);
    limit = std::clamp<int32_t>(limit, 0, len);
    paint(fg, limit, 0, limit, kNoColour);
    uint32_t inside = in & 0xFF;
    if (inside > lang.structures.size()) inside = 0;  // a state of another language
    // The preprocessor part of the line: from its mark (or the start of a
    // continued line) to the end.
    int32_t pre_from = -1;
    if (lang.preprocessor < 0) {
        // No preprocessor lines in this language (a state of another one).
    } else if (in & kInPreprocessor) {
        pre_from = 0;
    } else if (inside == 0) {
        int32_t b = 0;
        while (b < len && (text[b] == ' ' || text[b] == '\t')) ++b;
        if (b < len && text[b] == lang.preprocessor) pre_from = b;
    }
    auto plain = [&](int32_t from, int32_t to) {
        if (from >= to) return;
        if (pre_from >= 0 && to > pre_from) {
            colour_tokens(lang, text, len, from, std::min(to, pre_from), fg, limit);
            paint(fg, limit, std::max(from, pre_from), to, lang.class_fg[lang.preprocessor_cls]);
        } else {
            colour_tokens(lang, text, len, from, to, fg, limit);
        }
    };
    // The open nested comments, 1 for any other comment or string.
    int32_t depth = ((in >> kDepthShift) & (kMaxDepth - 1)) + 1;
    auto state = [&](uint32_t in_rule, bool pre_on) {
        const bool counted = in_rule && lang.structures[in_rule - 1].nested;
        const uint32_t d = counted ? static_cast<uint32_t>(std::clamp(depth, 1, kMaxDepth) - 1) : 0;
        return static_cast<SyntaxState>(in_rule | (pre_on ? kInPreprocessor : 0) | (d << kDepthShift));
    };
    int32_t i = 0;
    if (inside) {
        const Structure& s = lang.structures[inside - 1];
        int32_t e = -1;
        bool escaped = false;
        if (s.kind == Structure::kBlockComment) {
            if (!s.nested) depth = 1;
            e = block_end(s, text, len, 0, &depth);
        } else {
            e = string_end(s, text, len, 0, &escaped);
        }
        if (e < 0) {
            paint(fg, limit, 0, len, lang.class_fg[s.cls]);
            const bool goes_on = s.kind == Structure::kBlockComment || s.multiline || escaped;
            const bool pre_on = pre_from >= 0 && len > 0 && text[len - 1] == '\\';
            if (!goes_on) depth = 1;
            return state(goes_on ? inside : 0, pre_on);
        }
        paint(fg, limit, 0, e, lang.class_fg[s.cls]);
        i = e;
        inside = 0;
    }
    int32_t plain_from = i;
    while (i < len) {
        if (!lang.starts_structure[text[i]]) {
            ++i;
            continue;
        }
        bool taken = false;
        for (size_t k = 0; k < lang.structures.size() && !taken; ++k) {
            const Structure& s = lang.structures[k];
            if (!at(text, len, i, s.open)) continue;
            if (s.where == Structure::kFirstColumn && i != 0) continue;
            if (s.where == Structure::kAfterBlank && i > 0 && text[i - 1] != ' ' && text[i - 1] != '\t') continue;
            taken = true;
            plain(plain_from, i);
            const int8_t colour = lang.class_fg[s.cls];
            const int32_t body = i + static_cast<int32_t>(s.open.size());
            int32_t e = -1;
            bool escaped = false;
            if (s.kind == Structure::kLineComment) {
                e = len;
            } else if (s.kind == Structure::kBlockComment) {
                depth = 1;
                e = block_end(s, text, len, body, &depth);
            } else {
                depth = 1;
                e = string_end(s, text, len, body, &escaped);
            }
            if (e < 0) {
                paint(fg, limit, i, len, colour);
                const bool goes_on = s.kind == Structure::kBlockComment || s.multiline || escaped;
                if (goes_on) inside = static_cast<uint32_t>(k + 1);
                i = len;
            } else {
                paint(fg, limit, i, e, colour);
                i = e;
            }
            plain_from = i;
        }
        if (!taken) ++i;
    }
    plain(plain_from, len);
    const bool pre_on = pre_from >= 0 && len > 0 && text[len - 1] == '\\';
    return state(inside, pre_on);
}

// ---- Per buffer ----

namespace {

BufferSyntax& entry_for(const BufRec* text) {
    for (BufferSyntax& b : g_buffers)
        if (b.text == text) return b;
    for (BufferSyntax& b : g_buffers)
        if (!b.text) {
            b = BufferSyntax{};
            b.text = text;
            return b;
        }
    g_buffers.push_back(BufferSyntax{});
    g_buffers.back().text = text;
    return g_buffers.back();
}

const Language* language_of(const BufferRec& buf, BufferSyntax& e) {
    const std::string name(buf.name());
    if (!e.chosen || (!e.by_macro && e.chosen_for != name)) {
        std::string first;
        const TextHooks& h = text_hooks();
        // Its start is all the choice looks at: a line of any length is
        // not read whole for it.
        bool ended = false;
        if (h.line_piece) {
            if (!h.line_piece(buf, 1, 0, kLineCap, nullptr, &first, &ended)) first.clear();
        } else if (h.line_text && !h.line_text(buf, 1, &first)) {
            first.clear();
        }
        const Language* l = choose_language(name, first);
        e.chosen = true;
        e.chosen_for = name;
        e.lang_name = l ? l->name : "";
        clear_states(e);
    }
    if (e.lang_name.empty()) return nullptr;
    const Language* l = find_language(e.lang_name);
    if (!l) e.lang_name.clear();
    return l;
}

struct ScanCtx {
    const Language* lang;
    SyntaxState state;
    LineNo line;       // the line being visited
    LineNo stop;       // stop before this line
    int64_t budget;
    std::vector<SyntaxState>* starts;  // null: do not keep states
};

bool scan_visit(const uint8_t* text, int32_t len, void* p) {
    ScanCtx& c = *static_cast<ScanCtx*>(p);
    if (c.line >= c.stop) return false;
    c.state = colour_line(*c.lang, c.state, text, len, 0, nullptr);
    ++c.line;
    ++g_stats.lines_scanned;
    g_stats.bytes_scanned += len + 1;
    c.budget -= len + 1;
    if (c.starts && (c.line - 1) % kStep == 0 && static_cast<LineNo>(c.starts->size()) == (c.line - 1) / kStep)
        c.starts->push_back(c.state);
    return c.budget > 0 && c.line < c.stop;
}

// The nearest state known exactly at or above `line`.
void nearest_known(const BufferSyntax& e, LineNo line, LineNo* at, SyntaxState* state) {
    const LineNo k = std::min<LineNo>((line - 1) / kStep, static_cast<LineNo>(e.starts.size()) - 1);
    *at = k * kStep + 1;
    *state = e.starts[k];
    for (const BufferSyntax::Recent& r : e.recent)
        if (r.line > *at && r.line <= line) {
            *at = r.line;
            *state = r.state;
        }
}

void remember(BufferSyntax& e, LineNo line, SyntaxState state) {
    if (line <= 1) return;
    for (BufferSyntax::Recent& r : e.recent)
        if (r.line == line) {
            r.state = state;
            return;
        }
    e.recent[e.next_recent] = {line, state};
    e.next_recent = (e.next_recent + 1) % static_cast<int>(std::size(e.recent));
}

enum class Walk { kReached, kBudget, kFailed };

// Walks from the nearest known state towards `line`, reading at most
// `budget` bytes; where it got to is remembered either way.
Walk walk_to(const BufferRec& buf, BufferSyntax& e, const Language& lang, LineNo line, int64_t budget,
             SyntaxState* state) {
    if (e.starts.empty()) e.starts.push_back(0);
    LineNo at;
    SyntaxState known;
    nearest_known(e, line, &at, &known);
    if (at >= line) {
        *state = known;
        return Walk::kReached;
    }
    ScanCtx c{&lang, known, at, line, budget, &e.starts};
    const bool read = g_text_hooks.walk_lines(buf, at, scan_visit, &c);
    remember(e, c.line, c.state);
    if (c.line >= line) {
        *state = c.state;
        return Walk::kReached;
    }
    // The buffer ended before the line, or could not be read.
    return read && c.budget <= 0 ? Walk::kBudget : Walk::kFailed;
}

// The state at the start of line `line`.
SyntaxState start_state(const BufferRec& buf, BufferSyntax& e, const Language& lang, LineNo line) {
    if (e.starts.empty()) e.starts.push_back(0);
    if (line <= 1 || !g_text_hooks.walk_lines) return 0;
    SyntaxState found = 0;
    const Walk w = walk_to(buf, e, lang, line, kScanBudget, &found);
    if (w == Walk::kReached) return found;
    if (w == Walk::kFailed) return 0;
    // The budget ran out: start plain a
    // little above the line. The kept states go on from where the scan
    // stopped, in idle time or at the next drawing.
    bool queued = false;
    for (CatchUp& q : g_catch_up)
        if (q.buf == &buf) {
            q.line = line;
            queued = true;
        }
    if (!queued) g_catch_up.push_back({&buf, line});
    // Lines of any length: the guess, too, reads a bounded amount, and
    // starts plain when even that is not enough.
    const LineNo sync = std::max<LineNo>(1, line - kSyncLines);
    ScanCtx s{&lang, 0, sync, line, kSyncBudget, nullptr};
    g_text_hooks.walk_lines(buf, sync, scan_visit, &s);
    return s.line >= line ? s.state : 0;
}

} // namespace

void set_syntax_text_hooks(const SyntaxTextHooks& hooks) { g_text_hooks = hooks; }
void set_syntax_colouring(bool on) { g_on = on; }
bool syntax_colouring() { return g_on; }
SyntaxStats& syntax_stats() { return g_stats; }

std::string buffer_language(const BufferRec& buf) {
    BufferSyntax& e = entry_for(&buf.text);
    const Language* l = language_of(buf, e);
    return l ? l->name : "";
}

int16_t set_buffer_language(const BufferRec& buf, std::string_view name) {
    BufferSyntax& e = entry_for(&buf.text);
    if (name == "*") {
        e.chosen = false;
        e.by_macro = false;
        language_of(buf, e);
        return 0;
    }
    if (!name.empty() && !find_language(name)) return -3015;
    e.chosen = true;
    e.by_macro = true;
    e.chosen_for = std::string(buf.name());
    e.lang_name = std::string(name);
    clear_states(e);
    return 0;
}

void syntax_text_changed(const BufRec& text, LineNo line) {
    for (BufferSyntax& b : g_buffers) {
        if (b.text != &text) continue;
        // The state at the start of line s depends only on the lines above s.
        const size_t keep = line < 1 ? 1 : static_cast<size_t>((line - 1) / kStep + 1);
        if (b.starts.size() > keep) b.starts.resize(keep);
        for (BufferSyntax::Recent& r : b.recent)
            if (line < 1 || r.line > line) r = {};
        if (line <= 1 && !b.by_macro) b.chosen = false;  // the first line may choose another language
        return;
    }
}

void syntax_forget(const BufRec& text) {
    for (BufferSyntax& b : g_buffers)
        if (b.text == &text) b = BufferSyntax{};
    std::erase_if(g_catch_up, [&](const CatchUp& q) { return &q.buf->text == &text; });
}

bool syntax_idle_pending() { return !g_catch_up.empty(); }

bool syntax_idle_step() {
    if (!g_on) g_catch_up.clear();
    if (g_catch_up.empty()) return false;
    const CatchUp q = g_catch_up.front();
    BufferSyntax* e = nullptr;
    for (BufferSyntax& b : g_buffers)
        if (b.text == &q.buf->text) e = &b;
    const Language* lang = e && e->chosen && !e->lang_name.empty() ? find_language(e->lang_name) : nullptr;
    if (!lang || !g_text_hooks.walk_lines || !q.buf->in_use) {
        g_catch_up.erase(g_catch_up.begin());
        return false;
    }
    SyntaxState found = 0;
    const Walk w = walk_to(*q.buf, *e, *lang, q.line, kIdleSlice, &found);
    if (w == Walk::kBudget) return false;  // more to do; the walk goes on from where it got to
    g_catch_up.erase(g_catch_up.begin());
    return w == Walk::kReached;
}

bool RowColours::start(const BufferRec& buf, LineNo top) {
    lang_ = nullptr;
    if (!g_on || screen().selector == 22 || buf.text.rec_len != 0 || buf.is_retrieve) return false;
    // The first problem goes on a free message row, twice: the start-up
    // message may take the row from the first showing.
    if (Registry& r = loaded(); r.problem_shows > 0 && screen().initialised && !message_shown()) {
        --r.problem_shows;
        show_message(r.problems.front(), false);
    }
    BufferSyntax& e = entry_for(&buf.text);
    const Language* l = language_of(buf, e);
    if (!l) return false;
    lang_ = l;
    next_ = std::max<LineNo>(top, 1);
    state_ = start_state(buf, e, *l, next_);
    return true;
}

void RowColours::line(LineNo line, const uint8_t* text, int32_t len, int32_t limit, std::vector<int8_t>* fg) {
    if (!lang_) return;
    if (line != next_) {
        fg->assign(static_cast<size_t>(std::max(0, std::min(len, limit))), kNoColour);
        return;
    }
    fg->resize(static_cast<size_t>(std::clamp(std::min(len, limit), 0, kLineCap)));
    state_ = colour_line(*lang_, state_, text, len, static_cast<int32_t>(fg->size()), fg->data());
    // The line may be the one being edited, not yet in the buffer: its
    // state is not kept.
    ++next_;
}

} // namespace torve::screen
