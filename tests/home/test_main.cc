// The main of every test binary. Each run gets a home directory of its own
// under /tmp, named by HOME and TORVEBACKUP before the first case starts, so
// a save that makes a backup, a child that reads ~/.torve or a shell started
// from the editor never touches the real home. Children inherit both
// variables; the directory is removed when the run ends.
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
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    nftw(home, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return rc;
}
