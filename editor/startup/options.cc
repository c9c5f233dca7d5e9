// Invocation options and their bounds.
#include "editor/startup/options.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace torve {

namespace {

// Turns the TORVE variable and the command line into words, and the words into StartupSettings.
// The arguments can be kept as one string of limited length or as whole words; apply_options
// prefers the words and cuts the string only when there are none. It goes through them once from
// left to right, so a later option overrides an earlier one, and derives the view and handle
// counts last because they depend on the final file and window limits.
constexpr size_t kMaxOptionString = 255;

int32_t clamp32(int32_t v, int32_t lo, int32_t hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// The whole word must be a number, apart from blanks: "12a" gives 0 with ok false. Digits wrap at
// 16 bits, so "70000" becomes 70000 - 65536 = 4464 and "40000" comes back as -25536.
int16_t option_number(const std::string& word, bool& ok) {
    size_t i = 0, n = word.size();
    ok = false;
    while (i < n && word[i] == ' ') ++i;
    bool neg = false;
    if (i < n && (word[i] == '+' || word[i] == '-')) {
        neg = word[i] == '-';
        ++i;
        while (i < n && word[i] == ' ') ++i;
    }
    if (i >= n || !std::isdigit(static_cast<unsigned char>(word[i]))) return 0;
    uint16_t v = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(word[i]))) {
        v = static_cast<uint16_t>(v * 10u + static_cast<unsigned>(word[i] - '0'));
        ++i;
    }
    while (i < n && word[i] == ' ') ++i;
    if (i != n) return 0;
    ok = true;
    if (neg) v = static_cast<uint16_t>(0u - v);
    return static_cast<int16_t>(v);
}

// Quoting an argument that holds a blank lets split_option_words give it back as one word. The
// loop may stop early because whatever lies past the limit is cut off anyway.
std::string build_option_string(const char* torve_env, int argc, const char* const* argv) {
    std::string s;
    if (torve_env) s.assign(torve_env, std::min(std::strlen(torve_env), kMaxOptionString));
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        s += ' ';
        if (a.find(' ') != std::string::npos) s += '"' + a + '"';
        else s += a;
        if (s.size() >= kMaxOptionString) break;
    }
    if (s.size() > kMaxOptionString) s.resize(kMaxOptionString);
    return s;
}

// Only the variable is split at blanks; an argument such as "my file.c" stays one word without
// quotes. Empty arguments are left out.
std::vector<std::string> build_option_words(const char* torve_env, int argc, const char* const* argv) {
    std::vector<std::string> words;
    if (torve_env) words = split_option_words(std::string(torve_env, std::min(std::strlen(torve_env), kMaxOptionString)));
    for (int i = 1; i < argc; ++i)
        if (argv[i][0]) words.emplace_back(argv[i]);
    return words;
}

// A quote counts only at the start of a word, so a"b c is cut into a"b and c. Without a closing
// quote the word runs to the end of the string, and "" gives an empty word.
std::vector<std::string> split_option_words(const std::string& s) {
    std::vector<std::string> words;
    size_t i = 0, n = s.size();
    while (i < n) {
        while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= n) break;
        if (s[i] == '"') {
            size_t end = s.find('"', i + 1);
            if (end == std::string::npos) end = n;
            words.push_back(s.substr(i + 1, end - i - 1));
            i = end < n ? end + 1 : n;
        } else {
            size_t start = i;
            while (i < n && s[i] != ' ' && s[i] != '\t') ++i;
            words.push_back(s.substr(start, i - start));
        }
    }
    return words;
}

// The module extension is the source extension with an x added, as .e gives .ex. At most 9
// characters of the value are used.
void apply_torveext(StartupSettings& st, const char* value) {
    if (!value) return;
    std::string ext(value, std::min<size_t>(std::strlen(value), 9));
    st.source_ext = ext;
    st.module_ext = ext + "x";
}

void apply_options(StartupSettings& st) {
    std::vector<std::string> words = st.option_words.empty() ? split_option_words(st.option_string) : st.option_words;
    std::string& args = st.file_args;
    // file_words receives every ordinary word whole, while file_args stops growing at the length
    // limit, so the two can differ on a long command line.
    auto add_arg = [&args, &st](const std::string& w) {
        st.file_words.push_back(w);
        if (args.size() >= kMaxOptionString) return;
        args += ' ';
        if (w.find(' ') != std::string::npos) args += '"' + w + '"';
        else args += w;
        if (args.size() > kMaxOptionString) args.resize(kMaxOptionString);
    };
    size_t i = 0;
    // Reads the next word as a number; false when there is none.
    auto next_number = [&](int16_t& out) {
        if (i + 1 >= words.size()) return false;
        bool ok;
        out = option_number(words[++i], ok);
        if (!ok) out = 0;  // a word that is no number counts as 0
        return true;
    };
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A single "-" or "+" is an ordinary word. Words with a sign that match no option below
        // also go to add_arg, which keeps load options such as +FU in their place among the files.
        if (w.size() < 2 || (w[0] != '-' && w[0] != '+')) {
            add_arg(w);
            continue;
        }
        char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(w[1])));
        if (letter == 'k') {
            st.enhanced_keyboard = true;
        } else if (letter == 'q') {
            st.banner = false;
        } else if (letter == 'x') {
            // Both -xFILE and -x FILE are taken; a final -x with nothing after it leaves the
            // default name.
            if (w.size() > 2) {
                st.state_file = w.substr(2);
                st.state_file_named = true;
            } else if (i + 1 < words.size()) {
                st.state_file = words[++i];
                st.state_file_named = true;
            }
        } else if (letter == 'y') {
            int16_t start = 0, size = 0;
            bool have_start = next_number(start);
            bool have_size = have_start && next_number(size);
            if (have_size) {
                // The host has no extended memory to offer, so the area is
                // never taken; the start is kept as its distance above 1 MB.
                st.ext_mem_start = static_cast<int16_t>(start - 1024);
                st.ext_mem_size = size;
                st.ext_mem_given = false;
            }
        } else if (letter == 's' && w.size() >= 3 &&
                   std::strchr("ushwctmfvikao", std::tolower(static_cast<unsigned char>(w[2])))) {
            char s = static_cast<char>(std::tolower(static_cast<unsigned char>(w[2])));
            if (s == 'k') { st.shift_hook = false; continue; }
            if (s == 'a') { st.enlarge_handles = false; continue; }
            // The next word goes straight to add_arg without a look at its sign, so a file name
            // may begin with "-".
            if (s == 's' || s == 'u') {
                if (i + 1 < words.size()) add_arg(words[++i]);
                continue;
            }
            int16_t v;
            // With no word left for the value, the setting keeps what it had.
            if (!next_number(v)) continue;
            switch (s) {
            case 'h': st.screen_rows = v; break;
            case 'w': st.screen_cols = v; break;
            case 'c': st.cell_height = v; break;
            case 't':
                st.code_limit = static_cast<int32_t>(v) * 1024;
                st.code_limit_given = true;
                break;
            case 'm': st.memory_setting = v; break;
            case 'f': st.max_files = std::max<int16_t>(v, 5); break;
            case 'o': st.max_windows = std::max<int16_t>(v, 8); break;
            case 'v':
                st.max_views = std::max<int16_t>(v, 20);
                st.views_given = true;
                break;
            case 'i': {
                // The clamp works on bytes: 12 KB is 12288 and rises to 13000, 20 KB stays 20480,
                // and 32 KB is 32768 and drops to 32000.
                st.string_space = static_cast<uint16_t>(clamp32(int32_t(v) * 1024, 13000, 32000));
                int16_t slots;
                if (next_number(slots)) st.var_slots = static_cast<uint16_t>(clamp32(slots, 1000, 32000));
                break;
            }
            }
        } else {
            add_arg(w);
        }
    }
    // With the defaults this gives 30 + 20 + 30 = 80 views. The sum is made in 32 bits so that
    // large limits are clamped to 32767 before they are narrowed.
    if (!st.views_given)
        st.max_views = static_cast<int16_t>(clamp32(int32_t(st.max_files) + st.max_windows + 30, 20, 32767));
    // The defaults give (30 + 10) * 2 = 80; the cap of 254 is reached at 117 files.
    st.file_handles = static_cast<uint16_t>(clamp32((int32_t(st.max_files) + 10) * 2, 0, 254));
}

}  // namespace torve
