// The release that every program reports, and the first thing every
// program's main does: -h or --help prints its usage, --version the
// release; both end the program with status 0 before it acts on anything.
#pragma once

#include <cstdio>
#include <cstring>

namespace torve {

inline constexpr const char* kReleaseVersion = "2.3.0";

// True when the arguments (up to a "--") ask for the usage or the version,
// which has then been printed on standard output.
inline bool answered_help_or_version(int argc, char** argv, const char* program, const char* usage) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--") == 0) break;
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            std::fputs(usage, stdout);
            return true;
        }
        if (std::strcmp(a, "--version") == 0) {
            std::printf("%s (Torve) %s\n", program, kReleaseVersion);
            return true;
        }
    }
    return false;
}

}  // namespace torve
