/*
 * Splits a command's option string into letters switched on, letters switched off and a file name,
 * maps letters to attribute bits, and passes a command's result on through the machine's rc.
 */
#include "editor/files/options.h"

#include <cctype>
#include <cstring>

#include "editor/interp/vm.h"

namespace torve::files {

int16_t parse_option_words(const PStr* words, const char* allowed, OptionWords* out) {
    PBuf line, w;
    pstr_set(line.data, pstr_view(words), PBuf::cap);
    // One slot per letter, 0 while unmentioned; a later word overwrites it, so "+h -H" leaves slot
    // 7 at -1 and H lands in `cleared` alone.
    int8_t state[26] = {};
    *out = OptionWords();
    while (line.data[0] != 0) {
        pstr_pop_arg(line.data, w.data, PBuf::cap);
        const std::string_view word = pstr_view(w.data);
        if (word.empty()) continue;
        if (word[0] != '+' && word[0] != '-') {
            out->name = std::string(word);
            continue;
        }
        const int8_t on = word[0] == '+' ? 1 : -1;
        for (size_t i = 1; i < word.size(); ++i) {
            const char l = static_cast<char>(std::toupper(static_cast<unsigned char>(word[i])));
            // The range test keeps the index within 0-25 and stops a NUL, which strchr would find
            // at the end of `allowed`.
            if (l < 'A' || l > 'Z' || !std::strchr(allowed, l)) return MSG_INVALID_OPTION;
            state[l - 'A'] = on;
        }
    }
    for (int i = 0; i < 26; ++i) {
        if (state[i] > 0) out->set += static_cast<char>('A' + i);
        if (state[i] < 0) out->cleared += static_cast<char>('A' + i);
    }
    return 0;
}

int16_t quiet_rc(int16_t rc) {
    vm_set_rc(rc);
    return VM_RC_SET;
}

FileAttr attribute_bits(const std::string& letters) {
    FileAttr a = 0;
    for (char l : letters) {
        switch (l) {
            case 'A': a |= ATTR_ARCHIVE; break;
            case 'D': a |= ATTR_DIRECTORY; break;
            case 'H': a |= ATTR_HIDDEN; break;
            case 'R': a |= ATTR_READONLY; break;
            case 'S': a |= ATTR_SYSTEM; break;
            // Letters without an attribute, such as P or T, may be passed in too: "PRT" yields
            // just ATTR_READONLY.
            default: break;
        }
    }
    return a;
}

}  // namespace torve::files
