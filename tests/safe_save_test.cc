// Saves that cannot lose work, as users meet them: the editor with its own
// key set saves through links, over hard-linked and read-only files, in a
// read-only directory and beside planted names; signals leave recovery
// files; a kill at any moment of a save leaves the old or the new file
// whole. Every run has its own HOME and TORVEBACKUP (the test main's, or the
// test's own directory).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

const std::string kSave = "\x13";   // Ctrl-S
const std::string kQuit = "\x11";   // Ctrl-Q

struct stat stat_of(const std::string& path) {
    struct stat sb {};
    lstat(path.c_str(), &sb);
    return sb;
}

std::vector<std::string> names_in(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// The recovery image of f.txt in d's home; kill_once_imaged waits for it
// (it is made after the editor has been idle with unsaved changes), then
// kills the editor, whose pid the shell wrote to d/pid, with SIGKILL.
std::string image_of_f(const TempDir& d) {
    std::string mangled = d.file("f.txt");
    for (char& c : mangled)
        if (c == '/') c = '%';
    return d.file(".torve/recover/" + mangled + ".torve-image");
}

void kill_once_imaged(Terminal& t, const TempDir& d) {
    const std::string image = image_of_f(d);
    for (int i = 0; i < 100 && access(image.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(0, access(image.c_str(), F_OK));
    ASSERT_EQ(0, kill(std::stoi(read_file(d.file("pid"))), SIGKILL));
    ASSERT_TRUE(t.wait_text("Killed")) << t.screen();
}

// Whether a process named `comm` runs below `ancestor` (its child, or a
// child of a shell it started).
bool runs_below(pid_t ancestor, const std::string& comm) {
    std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid: parent, name
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0) continue;
            const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
            const size_t open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
            procs[pid] = {static_cast<pid_t>(std::atoi(stat.c_str() + close + 4)), stat.substr(open + 1, close - open - 1)};
        }
        closedir(d);
    }
    for (const auto& [pid, p] : procs) {
        if (p.second != comm) continue;
        pid_t up = p.first;
        for (int depth = 0; depth < 8 && up > 1; ++depth) {
            if (up == ancestor) return true;
            auto it = procs.find(up);
            if (it == procs.end()) break;
            up = it->second.first;
        }
    }
    return false;
}

// Types X at the start of the file, saves with Ctrl-S (answering the
// questions a save asks with `answers`), and quits without saving again.
RunResult type_and_save(const TempDir& d, const std::string& name, const std::string& answers = "",
                        const std::map<std::string, std::string>& env = {}) {
    return run_torve(d, {name}, "X" + kSave + answers + kQuit + "n", env);
}

TEST(SafeSave, LinksAreSavedThroughAndHardLinksKept) {
    TempDir d;
    ASSERT_EQ(0, mkdir(d.file("real").c_str(), 0755));
    ASSERT_EQ(0, mkdir(d.file("sub").c_str(), 0755));
    d.write("real/abs.txt", "abs\n");
    d.write("real/rel.txt", "rel\n");
    d.write("real/hard.txt", "hard\n");
    ASSERT_EQ(0, symlink(d.file("real/abs.txt").c_str(), d.file("abs-link").c_str()));
    ASSERT_EQ(0, symlink("../real/rel.txt", d.file("sub/rel-link").c_str()));
    ASSERT_EQ(0, link(d.file("real/hard.txt").c_str(), d.file("hard-link").c_str()));
    const ino_t hard_ino = stat_of(d.file("real/hard.txt")).st_ino;
    struct Row {
        std::string open, target, want;
        bool link;
    } rows[] = {
        {"abs-link", "real/abs.txt", "Xabs\n", true},
        {"sub/rel-link", "real/rel.txt", "Xrel\n", true},
        {"hard-link", "real/hard.txt", "Xhard\n", false},
    };
    for (const Row& r : rows) {
        RunResult res = type_and_save(d, r.open);
        EXPECT_EQ(0, res.status) << r.open << res.out << res.err;
        EXPECT_EQ(r.want, read_file(d.file(r.target))) << r.open;
        EXPECT_EQ(r.want, read_file(d.file(r.open))) << r.open;
        EXPECT_EQ(r.link, S_ISLNK(stat_of(d.file(r.open)).st_mode)) << r.open;
    }
    // The hard-linked file was written in place: one inode, both names.
    EXPECT_EQ(hard_ino, stat_of(d.file("real/hard.txt")).st_ino);
    EXPECT_EQ(2u, stat_of(d.file("hard-link")).st_nlink);
    // No temporary is left anywhere.
    for (const char* dir : {"", "real", "sub"})
        EXPECT_TRUE(names_in(d.file(dir), "$trvsv.").empty()) << dir;
}

// A writable file in a directory that cannot take new names is written in
// place (after a complete backup); planted names in the directory (links to
// a victim under every numbered temporary name) redirect nothing.
TEST(SafeSave, ReadOnlyDirectoryAndPlantedTemporaryNames) {
    TempDir d;
    ASSERT_EQ(0, mkdir(d.file("ro").c_str(), 0755));
    d.write("ro/f.txt", "old\n");
    ASSERT_EQ(0, chmod(d.file("ro").c_str(), 0555));
    RunResult r = type_and_save(d, "ro/f.txt", "", {{"HOME", d.path()}, {"TORVEBACKUP", d.file("bk/")}});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Xold\n", read_file(d.file("ro/f.txt")));
    EXPECT_EQ("old\n", read_file(d.file("bk") + d.file("ro/f.txt")));
    ASSERT_EQ(0, chmod(d.file("ro").c_str(), 0755));

    ASSERT_EQ(0, mkdir(d.file("p").c_str(), 0755));
    d.write("p/f.txt", "mine\n");
    d.write("victim", "victim\n");
    for (int k = 0; k < 2000; ++k)
        ASSERT_EQ(0, symlink(d.file("victim").c_str(), d.file("p/$trvsv." + std::to_string(k)).c_str()));
    r = type_and_save(d, "p/f.txt");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Xmine\n", read_file(d.file("p/f.txt")));
    EXPECT_EQ("victim\n", read_file(d.file("victim")));
    EXPECT_FALSE(S_ISLNK(stat_of(d.file("p/f.txt")).st_mode));
    EXPECT_EQ(2000u, names_in(d.file("p"), "$trvsv.").size());
}

// A file nobody may write (0444) asks first, also for root: N leaves it,
// Y writes it and it keeps its mode.
TEST(SafeSave, ReadOnlyFileAsksFirst) {
    TempDir d;
    d.write("f.txt", "keep\n");
    ASSERT_EQ(0, chmod(d.file("f.txt").c_str(), 0444));
    type_and_save(d, "f.txt", "n");
    EXPECT_EQ("keep\n", read_file(d.file("f.txt")));
    if (access(d.file("f.txt").c_str(), W_OK) != 0 && access(d.path().c_str(), W_OK) != 0)
        GTEST_SKIP() << "neither the file nor its directory is writable";
    type_and_save(d, "f.txt", "y");
    EXPECT_EQ("Xkeep\n", read_file(d.file("f.txt")));
    EXPECT_EQ(0444u, stat_of(d.file("f.txt")).st_mode & 0777);
}

// Where no backup can be made the save says so and writes nothing.
TEST(SafeSave, BackupDirectoryThatCannotBeMade) {
    TempDir d;
    d.write("f.txt", "old\n");
    d.write("plain", "a file where the backup directory would go\n");
    Terminal t("trvsafe");
    t.start("cd " + d.path() + " && TORVEBACKUP=" + d.file("plain/bk/") + " " + bin("torve") +
            " f.txt; echo EDITOR-ENDED; sleep 30");
    ASSERT_TRUE(t.wait_text("old")) << t.screen();
    t.keys("X C-s");
    ASSERT_TRUE(t.wait_text("Backup directory " + d.file("plain/bk"))) << t.screen();
    EXPECT_EQ("old\n", read_file(d.file("f.txt")));
}

// The file changed or was replaced by another program while it was open:
// the save asks, N keeps the other program's file, Y writes ours.
TEST(SafeSave, FileChangedOrReplacedWhileOpenAsksBeforeSaving) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    for (const std::string how : {"cp other.txt f.txt", "cp other.txt new && mv new f.txt"}) {
        TempDir d;
        d.write("f.txt", "alpha\nbeta\n");
        d.write("other.txt", "theirs\n");
        Terminal t("trvsafe");
        t.start("cd " + d.path() + " && " + bin("torve") + " f.txt; echo EDITOR-ENDED; sleep 30");
        ASSERT_TRUE(t.wait_text("alpha")) << t.screen();
        t.keys("X");
        ASSERT_TRUE(t.wait_text("Xalpha")) << t.screen();
        shell_output("cd " + d.path() + " && " + how);
        t.keys("C-s");
        ASSERT_TRUE(t.wait_text("Save over it? (Y/N)")) << how << t.screen();
        t.keys("n");
        ASSERT_TRUE(t.wait_text("Not saved")) << t.screen();
        EXPECT_EQ("theirs\n", read_file(d.file("f.txt"))) << how;
        t.keys("C-s");
        ASSERT_TRUE(t.wait_text("Save over it? (Y/N)")) << t.screen();
        t.keys("y");
        ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
        EXPECT_EQ("Xalpha\nbeta\n", read_file(d.file("f.txt"))) << how;
        t.keys("C-q");
        EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
    }
}

// A file read lazily and then rewritten by another program loses what was
// not read yet: the status row says "Disk changed" for as long as that
// holds, through later keys, and the save after the questions clears it.
TEST(SafeSave, ALazyFileChangedOnDiskSaysSoUntilSaved) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    std::string big;
    for (int i = 1; i <= 200000; ++i) big += std::to_string(i) + " some text on the line\n";
    d.write("f.txt", big);
    d.write("other.txt", "theirs\n");
    Terminal t("trvsafe");
    t.start("cd " + d.path() + " && TORVE_CACHE_KB=256 " + bin("torve") + " f.txt; echo EDITOR-ENDED; sleep 30");
    ASSERT_TRUE(t.wait_text("Fundamental")) << t.screen();
    shell_output("cd " + d.path() + " && cp other.txt f.txt");
    t.keys("C-End");
    ASSERT_TRUE(t.wait_text("Disk changed")) << t.screen();
    t.keys("Up Up X");
    ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("X") != std::string::npos; })) << t.screen();
    EXPECT_NE(std::string::npos, t.screen().find("Disk changed")) << t.screen();
    t.keys("C-s");
    ASSERT_TRUE(t.wait_text("Save over it? (Y/N)")) << t.screen();
    t.keys("y");
    ASSERT_TRUE(t.wait_text("changed on disk before")) << t.screen();
    t.keys("y");
    ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
    EXPECT_EQ(std::string::npos, t.screen().find("Disk changed")) << t.screen();
    EXPECT_NE(std::string::npos, t.screen().find("Fundamental")) << t.screen();
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
}

// SIGHUP and SIGTERM with unsaved changes: a recovery file with exactly the
// buffer's text, the terminal given back, no spill file; the next open
// offers the recovery copy.
TEST(SafeSave, SignalsLeaveARecoveryFileAndTheNextOpenOffersIt) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    for (int sig : {SIGHUP, SIGTERM}) {
        TempDir d;
        d.write("f.txt", "alpha\nbeta\n");
        Terminal t("trvsafe");
        t.start("cd " + d.path() + " && echo BEFORE-EDITOR && TMPDIR=" + d.path() +
                " sh -c 'echo \\$\\$ > pid; exec " + bin("torve") + " f.txt'; echo EDITOR-ENDED \\$?; sleep 30");
        ASSERT_TRUE(t.wait_text("alpha")) << t.screen();
        t.keys("X Y Enter");
        ASSERT_TRUE(t.wait_text("Line 2")) << t.screen();
        const pid_t pid = std::stoi(read_file(d.file("pid")));
        ASSERT_EQ(0, kill(pid, sig));
        ASSERT_TRUE(t.wait_text("EDITOR-ENDED " + std::to_string(128 + sig))) << t.screen();
        EXPECT_EQ("XY\nalpha\nbeta\n", read_file(d.file("f.txt.torve-save"))) << sig;
        EXPECT_EQ("alpha\nbeta\n", read_file(d.file("f.txt")));
        // Back on the normal screen: what was there before the editor shows.
        EXPECT_NE(std::string::npos, t.screen().find("BEFORE-EDITOR")) << t.screen();
        EXPECT_TRUE(names_in(d.path(), "$trv.").empty());
        t.start("cd " + d.path() + " && " + bin("torve") + " f.txt; echo EDITOR-ENDED; sleep 30");
        ASSERT_TRUE(t.wait_text("Recovery file " + d.file("f.txt.torve-save") + " exists.  Open it? (Y/N)"))
            << t.screen();
        t.keys("y");
        ASSERT_TRUE(t.wait_text("f.txt.torve-save")) << t.screen();
        ASSERT_TRUE(t.wait_text("XY\nalpha")) << t.screen();
    }
}

// A writable directory is not needed for the recovery file: it goes to
// ~/.torve/recover/ then, and never over an existing file.
TEST(SafeSave, RecoveryFilesNeverReplaceAnything) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    d.write("f.txt", "alpha\n");
    d.write("f.txt.torve-save", "an older recovery file\n");
    Terminal t("trvsafe");
    t.start("cd " + d.path() + " && HOME=" + d.path() + " sh -c 'echo \\$\\$ > pid; exec " + bin("torve") +
            " f.txt'; echo EDITOR-ENDED \\$?; sleep 30");
    ASSERT_TRUE(t.wait_text("Open it? (Y/N)")) << t.screen();
    t.keys("n");
    ASSERT_TRUE(t.wait_text("alpha")) << t.screen();
    t.keys("Z");
    ASSERT_TRUE(t.wait_text("Zalpha")) << t.screen();
    ASSERT_EQ(0, kill(std::stoi(read_file(d.file("pid"))), SIGTERM));
    ASSERT_TRUE(t.wait_text("EDITOR-ENDED 143")) << t.screen();
    EXPECT_EQ("an older recovery file\n", read_file(d.file("f.txt.torve-save")));
    EXPECT_EQ("Zalpha\n", read_file(d.file("f.txt.1.torve-save")));
}

// kill -9 while idle with unsaved changes: the image written while the
// editor waited for a key brings them back at the next start.
TEST(SafeSave, KillNineWhileIdleThenRestartOffersTheRecovery) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    std::string big;
    for (int i = 0; i < 200; ++i) big += "line " + std::to_string(i) + "\n";
    d.write("f.txt", big);
    Terminal t("trvsafe");
    t.start("cd " + d.path() + " && HOME=" + d.path() + " sh -c 'echo \\$\\$ > pid; exec " + bin("torve") +
            " f.txt'; echo EDITOR-ENDED \\$?; sleep 30");
    ASSERT_TRUE(t.wait_text("line 0")) << t.screen();
    t.keys("N E W Enter");
    ASSERT_TRUE(t.wait_text("Line 2")) << t.screen();
    kill_once_imaged(t, d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(big, read_file(d.file("f.txt")));
    t.start("cd " + d.path() + " && HOME=" + d.path() + " " + bin("torve") + " f.txt; echo EDITOR-ENDED; sleep 30");
    ASSERT_TRUE(t.wait_text("Recover the unsaved changes of f.txt")) << t.screen();
    t.keys("y");
    ASSERT_TRUE(t.wait_text("f.txt.torve-save")) << t.screen();
    EXPECT_EQ("NEW\n" + big, read_file(d.file("f.txt.torve-save")));
    EXPECT_NE(0, access(image_of_f(d).c_str(), F_OK));  // used up
}

// Ctrl-\ and Ctrl-C typed while a program runs from the editor end that
// program only: the editor, with its unsaved change, goes on.
TEST(SafeSave, QuitAndInterruptKeysDuringAProgramReachOnlyTheProgram) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    for (const char* key : {"'C-\\'", "C-c"}) {
        TempDir d;
        d.write("f.txt", "alpha\n");
        Terminal t("trvsafe");
        t.start("cd " + d.path() + " && sh -c 'echo \\$\\$ > pid; exec " + bin("torve") +
                " f.txt'; echo EDITOR-ENDED \\$?; sleep 30");
        ASSERT_TRUE(t.wait_text("alpha")) << t.screen();
        t.keys("Z");
        ASSERT_TRUE(t.wait_text("Zalpha")) << t.screen();
        ASSERT_TRUE(t.escape()) << t.screen();
        t.keys("-l 'shell sleep 20'");
        t.keys("Enter");
        // The key goes once the program runs.
        const pid_t pid = std::stoi(read_file(d.file("pid")));
        ASSERT_TRUE(t.wait_until([&](const std::string&) { return runs_below(pid, "sleep"); })) << t.screen();
        t.keys(key);
        ASSERT_TRUE(t.wait_text("Hit any key to continue")) << key << t.screen();
        EXPECT_EQ(0, kill(pid, 0)) << key;  // the editor lives
        EXPECT_EQ(std::string::npos, t.screen().find("EDITOR-ENDED"));
        EXPECT_TRUE(names_in(d.path(), "f.txt.").empty());
        t.keys("Space");
        ASSERT_TRUE(t.wait_text("Zalpha")) << t.screen();
    }
}

// Starts the editor on `name` with keys on a pipe that stays open, so that
// it runs until it is killed.
pid_t start_editor(const TempDir& d, const std::string& name, const std::string& keys,
                   const std::map<std::string, std::string>& env) {
    int in[2];
    if (pipe(in) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(d.path().c_str()) != 0) _exit(126);
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        execl(bin("torve").c_str(), "torve", "-q", name.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    if (write(in[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {}
    // The write end stays open (leaked on purpose until the kill): end of
    // input would end the editor.
    static std::vector<int> open_ends;
    open_ends.push_back(in[1]);
    return pid;
}

// Killed at random moments of a save (each kill -9), the file under its
// name is always the old or the new text, whole; the backup, once there, is
// the old text whole; what the kills leave is only unlocked temporaries,
// which the next save reports and removes on the user's word. Backups on
// the same file system, and on another one (a tmpfs, root only).
TEST(SafeSave, KillDuringSaveLeavesOldOrNewFileWhole) {
    for (bool other_fs : {false, true}) {
        TempDir d;
        std::string bk = d.file("bk/");
        std::string mnt = d.file("mnt");
        bool mounted = false;
        if (other_fs) {
            mkdir(mnt.c_str(), 0755);
            mounted = ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64m") == 0;
            if (!mounted) continue;
            bk = mnt + "/bk/";
        }
        std::string old_text;
        for (int i = 0; i < 120000; ++i) old_text += "line " + std::to_string(i) + " of the old file\n";
        const std::string new_text = "X" + old_text;
        std::mt19937 rng(other_fs ? 7 : 3);
        const std::map<std::string, std::string> env = {{"HOME", d.path()}, {"TORVEBACKUP", bk},
                                                        {"TMPDIR", d.path()}, {"PATH", "/usr/bin:/bin"}};
        int saw_old = 0, saw_new = 0;
        for (int round = 0; round < 20; ++round) {
            d.write("f.txt", old_text);
            shell_output("rm -rf " + bk);
            const pid_t pid = start_editor(d, "f.txt", "X" + kSave, env);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            const std::string now = read_file(d.file("f.txt"));
            EXPECT_TRUE(now == old_text || now == new_text) << round << " size " << now.size();
            (now == old_text ? saw_old : saw_new)++;
            const std::string backup = bk + d.file("f.txt").substr(1);
            if (access(backup.c_str(), F_OK) == 0) { EXPECT_EQ(old_text, read_file(backup)) << round; }
            EXPECT_TRUE(names_in(d.path(), "$trv.").empty()) << round;
            // Whatever temporaries the kill left are reported at the next
            // save, and go on Y.
            if (!names_in(d.path(), "$trvsv.").empty()) {
                RunResult r = run_torve(d, {"f.txt"}, "Z" + kSave + "yyyy" + kQuit + "n", env);
                EXPECT_TRUE(names_in(d.path(), "$trvsv.").empty()) << round;
                EXPECT_EQ("Z" + now, read_file(d.file("f.txt"))) << round;
            }
        }
        EXPECT_GT(saw_old + saw_new, 0);
        RecordProperty(other_fs ? "kills_other_fs_old_new" : "kills_same_fs_old_new",
                       std::to_string(saw_old) + " " + std::to_string(saw_new));
        if (mounted) ::umount2(mnt.c_str(), MNT_DETACH);
    }
}


// A file read lazily (far above the read-whole limit of a small cache),
// changed by a macro program and saved by torve: plainly, stripped (+S), and
// in place over a hard-linked file, whose backup holds the old bytes. Each
// save writes exactly the buffer's text; every other byte of the file stays.
// Past the file size limit the in-place write fails, the save says so
// (-36), the editor goes on, and the old file is back under both names.
TEST(SafeSave, ALazyFileSavesPlainStrippedAndInPlace) {
    std::string text;
    for (int i = 1; i <= 60000; ++i) text += "line " + std::to_string(i) + (i % 5000 ? "" : " blanks   ") + "\n";
    auto with_line = [&](const std::string& t, int n, const std::string& now) {
        std::size_t at = 0;
        for (int i = 1; i < n; ++i) at = t.find('\n', at) + 1;
        return t.substr(0, at) + now + t.substr(t.find('\n', at));
    };
    auto stripped = [](const std::string& t) {
        std::string out;
        for (const std::string& l : lines(t)) out += l.substr(0, l.find_last_not_of(' ') + 1) + "\n";
        return out;
    };
    std::string prlimit = shell_output("command -v prlimit");
    if (!prlimit.empty() && prlimit.back() == '\n') prlimit.pop_back();
    struct Row {
        const char* name;
        const char* options;
        bool linked, too_large;
    } rows[] = {
        {"plain", "", false, false},
        {"stripped", "+S", false, false},
        {"in place", "", true, false},
        {"in place, stripped", "+S", true, false},
        {"in place, no backup", "+O", true, false},
        {"in place past the size limit", "", true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.too_large && prlimit.empty()) continue;
        TempDir d;
        d.write("f.txt", text);
        if (r.linked) {
            ASSERT_EQ(0, link(d.file("f.txt").c_str(), d.file("other.txt").c_str()));
        }
        const ino_t ino = stat_of(d.file("f.txt")).st_ino;
        std::string body = "  .line = 50000\n  replace_line 'edited line  '\n";
        if (r.too_large) body += "  i = 1\n  while i <= 40 do\n    insert_line '" + std::string(250, 'N') + "'\n    i = i + 1\n  endwhile\n";
        ASSERT_EQ("", compile(d, "prog",
                              "defmain\n  load_files 'f.txt'\n" + body + "  write_file '" + r.options +
                                  "'\n  say '= ' || rc || ' ' || .modify\n  exit 0\n"));
        const std::map<std::string, std::string> env = {{"TORVE_CACHE_KB", "512"}};
        RunResult res;
        if (r.too_large) {
            res = run_program(prlimit, {"--fsize=" + std::to_string(text.size() + 1000), bin("torve"), "-q", "-x", "prog.ex"},
                              own_env(env), "", d.path());
        } else {
            res = run_torve(d, {"-x", "prog.ex"}, "", env);
        }
        EXPECT_EQ(0, res.status) << res.out << res.err;
        std::string want = with_line(text, 50000, "edited line  ");
        if (std::string(r.options) == "+S") want = stripped(want);
        if (r.too_large) {
            EXPECT_EQ("-36 1\n", said(res.out)) << res.out << res.err;
            want = text;
        } else {
            EXPECT_EQ("0 0\n", said(res.out)) << res.out << res.err;
        }
        EXPECT_TRUE(read_file(d.file("f.txt")) == want) << "saved bytes differ";
        if (r.linked) {
            EXPECT_EQ(ino, stat_of(d.file("f.txt")).st_ino);
            EXPECT_TRUE(read_file(d.file("other.txt")) == want);
        }
        const std::string backup = own_env().at("TORVEBACKUP") + d.file("f.txt").substr(1);
        if (std::string(r.options) != "+O") {
            EXPECT_TRUE(read_file(backup) == text) << "backup";
        }
        EXPECT_TRUE(names_in(d.path(), "$trvsv.").empty());
    }
}


// The same through the shipped keys in a real terminal: a lazily read,
// hard-linked file edited at its end and saved with Ctrl-S keeps its inode
// and both names, its backup is the old file, and `save +S` on the command
// line strips the blanks of every line, in the file and in the buffer.
TEST(SafeSave, ALazyHardLinkedFileThroughTheKeys) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir d;
    std::string text, typed, stripped;
    for (int i = 1; i <= 60000; ++i) {
        const std::string line = "line " + std::to_string(i) + (i % 6000 ? "" : " blanks   ");
        text += line + "\n";
        const std::string now = line + (i == 59999 ? " typed  " : "");
        typed += now + "\n";
        stripped += now.substr(0, now.find_last_not_of(' ') + 1) + "\n";
    }
    d.write("f.txt", text);
    ASSERT_EQ(0, link(d.file("f.txt").c_str(), d.file("other.txt").c_str()));
    const ino_t ino = stat_of(d.file("f.txt")).st_ino;
    Terminal t("trvlazylink");
    start_torve(t, d, "f.txt", "TORVE_CACHE_KB=512 ");
    ASSERT_TRUE(t.wait_text("Line 1 ")) << t.screen();
    t.keys("C-End");
    ASSERT_TRUE(t.wait_text("Line 60000 ")) << t.screen();
    t.keys("Up End");
    t.keys("' typed  '");
    ASSERT_TRUE(t.wait_text("line 59999 typed")) << t.screen();
    t.keys("C-s");
    ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
    EXPECT_TRUE(read_file(d.file("f.txt")) == typed);
    EXPECT_TRUE(read_file(d.file("other.txt")) == typed);
    EXPECT_EQ(ino, stat_of(d.file("f.txt")).st_ino);
    EXPECT_TRUE(read_file(d.file("backup") + d.file("f.txt")) == text) << "backup";
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("'save +S' Enter");
    ASSERT_TRUE(t.wait_until([](const std::string& s) { return s.find("Saved") != std::string::npos && s.find("save +S") == std::string::npos; }))
        << t.screen();
    EXPECT_TRUE(read_file(d.file("f.txt")) == stripped);
    EXPECT_EQ(ino, stat_of(d.file("f.txt")).st_ino);
    // The buffer reads on (from the copy the in-place writes went over),
    // its lines stripped too: a line far from the edit, typed at its end
    // and saved again.
    ASSERT_TRUE(t.escape()) << t.screen();
    t.keys("C-g");
    ASSERT_TRUE(t.wait_text("Go to line")) << t.screen();
    t.keys("30000 Enter");
    ASSERT_TRUE(t.wait_text("Line 30000 ")) << t.screen();
    t.keys("End X");
    ASSERT_TRUE(t.wait_text("line 30000 blanksX")) << t.screen();
    EXPECT_NE(std::string::npos, t.screen().find("line 30001\n")) << t.screen();
    t.keys("C-s");
    ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
    const std::size_t at = stripped.find("line 30000 blanks\n") + 17;
    EXPECT_TRUE(read_file(d.file("f.txt")) == stripped.substr(0, at) + "X" + stripped.substr(at));
    EXPECT_EQ(ino, stat_of(d.file("f.txt")).st_ino);
    t.keys("C-q");
    EXPECT_TRUE(t.wait_text("EDITOR-ENDED")) << t.screen();
    EXPECT_TRUE(names_in(d.path(), "$trvsv.").empty());
}


// After a save of a lazily read file the buffer reads on from the old
// bytes, which the file under its name no longer holds (renamed over, or
// written in place over a copy). A kill -9 after further changes still
// leaves a recovery image that fits: the next start gives back every edit,
// with backups on, with backups off (the old file then has no name at all)
// and in place over a hard-linked file; saved with Ctrl-S, and with
// `save +S` and `save +E`, which write line by line: S strips the lines that
// end in blanks (in the file and in the buffer), E expands tabs in the file
// only, so the lines with tabs are in no file but the old one.
TEST(SafeSave, KillNineAfterSavingALazyFileRecoversEveryEdit) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    std::string text, stripped, expanded;
    for (int i = 1; i <= 80000; ++i) {
        const std::string n = std::to_string(i);
        const std::string line = i % 7000 == 0   ? "line " + n + " blanks   "
                                 : i % 9000 == 0 ? "\tline " + n + " tab"
                                                 : "line " + n;
        text += line + "\n";
        stripped += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
        expanded += (line[0] == '\t' ? "        " + line.substr(1) : line) + "\n";
    }
    struct Row {
        const char* name;
        bool backup_off, linked;
        const char* save;  // a command line, or Ctrl-S when empty
        const std::string& file;  // the file saved (before the "A" typed)
        const std::string& buffer;  // the buffer after the save
    } rows[] = {
        {"backups on", false, false, "", text, text},
        {"backups off", true, false, "", text, text},
        {"in place", false, true, "", text, text},
        {"+S, backups on", false, false, "save +S", stripped, stripped},
        {"+S, backups off", true, false, "save +S", stripped, stripped},
        {"+S, in place", false, true, "save +S", stripped, stripped},
        {"+E, backups on", false, false, "save +E", expanded, text},
        {"+E, in place", false, true, "save +E", expanded, text},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir d;
        d.write("f.txt", text);
        if (r.linked) {
            ASSERT_EQ(0, link(d.file("f.txt").c_str(), d.file("other.txt").c_str()));
        }
        const std::string env = "HOME=" + d.path() + " TORVEBACKUP=" + d.path() + "/bk/ TORVE_CACHE_KB=512 ";
        Terminal t("trvsaverec");
        t.start("cd " + d.path() + " && " + env + "sh -c 'echo \\$\\$ > pid; exec " + bin("torve") +
                " f.txt'; echo EDITOR-ENDED \\$?; sleep 30");
        ASSERT_TRUE(t.wait_text("line 1")) << t.screen();
        if (r.backup_off) {
            ASSERT_TRUE(t.escape()) << t.screen();
            t.keys("'set backup off' Enter");
            ASSERT_TRUE(t.escape()) << t.screen();
        }
        t.keys("A");
        ASSERT_TRUE(t.wait_text("Aline 1")) << t.screen();
        if (*r.save) {
            ASSERT_TRUE(t.escape()) << t.screen();
            t.keys("'" + std::string(r.save) + "' Enter");
            ASSERT_TRUE(t.wait_until([&](const std::string& s) {
                return s.find("Saved") != std::string::npos && s.find(r.save) == std::string::npos;
            })) << t.screen();
            ASSERT_TRUE(t.escape()) << t.screen();
        } else {
            t.keys("C-s");
            ASSERT_TRUE(t.wait_text("Saved")) << t.screen();
        }
        t.keys("C-g");
        ASSERT_TRUE(t.wait_text("Go to line")) << t.screen();
        t.keys("50000 Enter");
        ASSERT_TRUE(t.wait_text("Line 50000 ")) << t.screen();
        t.keys("B");
        ASSERT_TRUE(t.wait_text("Bline 50000")) << t.screen();
        kill_once_imaged(t, d);
        if (HasFatalFailure()) return;
        t.start("cd " + d.path() + " && " + env + bin("torve") + " f.txt; echo EDITOR-ENDED; sleep 30");
        ASSERT_TRUE(t.wait_text("Recover the unsaved changes of f.txt")) << t.screen();
        t.keys("y");
        ASSERT_TRUE(t.wait_text("f.txt.torve-save")) << t.screen();
        std::string want = "A" + r.buffer;
        want.insert(want.find("line 50000\n"), "B");
        EXPECT_TRUE(want == read_file(d.file("f.txt.torve-save"))) << "the recovery copy";
        EXPECT_TRUE("A" + r.file == read_file(d.file("f.txt"))) << "the file saved";
    }
}

}  // namespace
