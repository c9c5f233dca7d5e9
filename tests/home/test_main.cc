// The main of every test binary. Each run gets a home directory of its own
// under /tmp, named by HOME and TORVEBACKUP before the first case starts, so
// a save that makes a backup, a child that reads ~/.torve or a shell started
// from the editor never touches the real home. Children inherit both
// variables; the directory is removed when the run ends.
//
// The run also has one locale whatever the machine's is: UTF-8 (C.UTF-8,
// which the C library always has), so the screen and the terminal tests see
// the same text on every machine. A test of another locale sets it for its
// child explicitly.
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    char home[] = "/tmp/torve_home.XXXXXX";
    if (!mkdtemp(home)) {
        std::perror("test home");
        return 1;
    }
    const std::string backup = std::string(home) + "/backup/";
    setenv("HOME", home, 1);
    setenv("TORVEBACKUP", backup.c_str(), 1);
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LANG", "C.UTF-8", 1);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    nftw(home, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return rc;
}
