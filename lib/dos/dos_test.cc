/*
 * Checks the DOS-style file, directory, search, path, environment, memory and break functions
 * against the real host, mostly by comparing returned message codes and the state left on disk.
 * Tests that need files share a fixture that creates a temporary directory, makes it current and
 * removes it afterwards, so relative names resolve inside it. Steps that would change the user or
 * the descriptor limit run in a forked child, which reports back through a pipe or its exit
 * status. Parts that need a mount are skipped when mounting is not possible.
 */
#include "lib/dos/dos.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Replaces an existing file. The stream is a temporary, so the text is flushed and the file closed
// before the function returns, and the next call can open it at once.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file gives an empty string, the same as an empty file, so a test for absence needs
// access() instead.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test runs in a fresh temporary directory that is also the current one.
class DosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    // Must be a writable array: mkdtemp replaces the X's in place, and dir_ then takes the
    // finished name, without a trailing slash.
    char tmpl[] = "/tmp/dos_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  // The order matters. Mounts go first, since rm cannot remove a mount point or empty a read-only
  // file system; then the process leaves the directory before it is deleted.
  void TearDown() override {
    for (const std::string& m : mounts_) umount2(m.c_str(), MNT_DETACH);
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    // The chmod gives write permission back to directories such as "locked" (0555), which an
    // ordinary user could otherwise not empty.
    std::string cmd = "chmod -R u+w '" + dir_ + "' && rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // A small tmpfs under the test directory; false when we may not mount.
  bool mount_tmpfs(const std::string& name, const char* options, unsigned long flags = 0) {
    mkdir(name.c_str(), 0755);
    std::string path = dir_ + "/" + name;
    // The absolute path is kept because TearDown unmounts before it changes back, when a test may
    // have left a different current directory.
    if (mount("tmpfs", path.c_str(), "tmpfs", flags, options) != 0) return false;
    mounts_.push_back(path);
    return true;
  }
  // Being root is necessary but may not be enough to mount, for instance in a restricted
  // container, so callers also test the result of mount_tmpfs.
  static bool is_root() { return geteuid() == 0; }

  std::string old_cwd_, dir_;
  // Absolute paths of the mounts that succeeded; TearDown detaches exactly these.
  std::vector<std::string> mounts_;
};

}  // namespace

// The second argument is the fallback returned for an errno without an equivalent. Here it is -99,
// which no mapped row uses, so EINVAL, EBADF and EEXIST prove that they are unmapped. Several
// errnos may share a code: EMFILE and ENFILE both give -4.
TEST(DosErrors, HostErrnoMapsToEquivalentCodes) {
  struct Case {
    int err;
    MsgCode want;
  } cases[] = {
      {ENOENT, -2},  {ENOTDIR, -3}, {EMFILE, -4},  {ENFILE, -4}, {EACCES, -5}, {EPERM, -5},
      {ENOMEM, -8},  {EROFS, -19},  {ENOSPC, -36}, {EDQUOT, -36}, {EBUSY, -5}, {ENXIO, -21},
      {EIO, -31},    {EINVAL, -99}, {EBADF, -99},  {EEXIST, -99},
  };
  for (const auto& c : cases) EXPECT_EQ(host_error_code(c.err, -99), c.want) << strerror(c.err);
}

TEST_F(DosTest, OpenModesAndTheirFailures) {
  FileHandle h;
  EXPECT_EQ(file_open(PBuf("missing"), FILE_READ, &h), MSG_FILE_NOT_FOUND);
  // A failed open leaves -1 in the handle, not whatever it held before.
  EXPECT_EQ(h, -1);
  // Read-write mode does not create a missing file; FILE_WRITE_NEW does.
  EXPECT_EQ(file_open(PBuf("missing"), FILE_READ_WRITE, &h), MSG_FILE_NOT_FOUND);
  // A missing directory in the path is told apart from a missing last component, in reading and in
  // creating alike.
  EXPECT_EQ(file_open(PBuf("nodir/x"), FILE_READ, &h), MSG_PATH_NOT_FOUND);
  EXPECT_EQ(file_open(PBuf("nodir/x"), FILE_WRITE_NEW, &h), MSG_PATH_NOT_FOUND);
  mkdir("sub", 0755);
  // POSIX open() accepts a directory for reading, so this refusal needs a check beyond the error
  // that open() itself reports.
  EXPECT_EQ(file_open(PBuf("sub"), FILE_READ, &h), MSG_ACCESS_DENIED);
  EXPECT_EQ(file_open(PBuf("sub"), FILE_WRITE_NEW, &h), MSG_ACCESS_DENIED);
  write_file("plain", "x");
  // A regular file used as a directory (ENOTDIR) also counts as a bad path.
  EXPECT_EQ(file_open(PBuf("plain/x"), FILE_READ, &h), MSG_PATH_NOT_FOUND);

  // Write new truncates; read-write existing keeps the contents.
  write_file("f", "old contents");
  ASSERT_EQ(file_open(PBuf("f"), FILE_WRITE_NEW, &h), 0);
  EXPECT_EQ(file_write(h, "new", 3), 0);
  EXPECT_EQ(file_close(h), 0);
  EXPECT_EQ(read_file("f"), "new");
  ASSERT_EQ(file_open("f", FILE_READ_WRITE, &h), 0);
  DosFilePos pos;
  // Origin 2 counts from the end: "new" is 3 bytes long, so the position becomes 3. Writing "er"
  // there makes "newer", and reading from offset 1 then yields the 4 bytes "ewer".
  EXPECT_EQ(file_seek(h, 0, 2, &pos), 0);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(file_write(h, "er", 2), 0);
  EXPECT_EQ(file_seek(h, 1, 0, &pos), 0);
  char buf[16];
  DosCount got;
  EXPECT_EQ(file_read(h, buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "ewer");
  // End of file is a success with a count of 0, not an error; the short read before it was a
  // success too.
  EXPECT_EQ(file_read(h, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
  // A position before the start of the file is refused with the reading error.
  EXPECT_EQ(file_seek(h, -10, 0, &pos), MSG_ERROR_READING);
  // Handles are not inherited by child programs.
  EXPECT_TRUE(fcntl(h, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(file_close(h), 0);

  // Nothing is opened after the close, so the descriptor number is still unused here. Each
  // operation reports its own kind of error for the dead handle.
  EXPECT_EQ(file_read(h, buf, 1, &got), MSG_ERROR_READING);
  EXPECT_EQ(file_write(h, "x", 1), MSG_ERROR_WRITING);
  EXPECT_EQ(file_close(h), MSG_ERROR_CLOSING);
}

// The permission checks, as a list of the ones that failed (empty: all held).
std::string permission_failures() {
  // Failures are gathered as text instead of through EXPECT, because this may run in a forked
  // child, whose test records would never reach the parent process.
  std::string bad;
  auto check = [&bad](MsgCode got, MsgCode want, const char* what) {
    if (got != want) bad += std::string(what) + " gave " + std::to_string(got) + "; ";
  };
  write_file("ro", "x");
  chmod("ro", 0444);
  FileHandle h;
  check(file_open(PBuf("ro"), FILE_READ_WRITE, &h), MSG_ACCESS_DENIED, "read-write open");
  check(file_open(PBuf("ro"), FILE_WRITE_NEW, &h), MSG_ACCESS_DENIED, "truncating open");
  mkdir("locked", 0755);
  // The file has to exist before the directory loses its write permission on the next line.
  write_file("locked/kept", "k");
  // With 0555 names can still be looked up, but none can be added or removed.
  chmod("locked", 0555);
  check(file_open(PBuf("locked/new"), FILE_WRITE_NEW, &h), MSG_ACCESS_DENIED, "create");
  check(dir_make(PBuf("locked/d")), MSG_ACCESS_DENIED, "mkdir");
  // Deleting is governed by the directory's permission, not the file's: "kept" itself is writable.
  check(file_delete(PBuf("locked/kept")), MSG_ACCESS_DENIED, "delete");
  // The target directory is writable, so the refusal comes from taking the name out of "locked".
  check(file_rename(PBuf("locked/kept"), PBuf("moved")), MSG_ACCESS_DENIED, "rename");
  // Starts as true so that the call has to clear it: a denied creation must not look like a name
  // already in use, which a search for a unique name would step over.
  bool exists = true;
  check(file_create_exclusive("locked/tmp", &h, &exists), MSG_ACCESS_DENIED, "exclusive create");
  if (exists) bad += "exclusive create saw an existing name; ";
  FileAttr a = 0;
  // Reading attributes needs no write permission, so this succeeds on the read-only file.
  check(file_attributes(PBuf("ro"), &a), 0, "attributes");
  if (!(a & ATTR_READONLY)) bad += "ro is not read-only; ";
  return bad;
}

// Permissions do not hold for root: there the checks run in a child that
// has become an ordinary user.
TEST_F(DosTest, NoPermissionIsAccessDenied) {
  if (!is_root()) {
    EXPECT_EQ(permission_failures(), "");
    return;
  }
  // mkdtemp makes the directory with mode 0700 for root, so the child could not even enter it
  // after changing user.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // The group is changed before the user, because after setuid the child would no longer have
    // the privilege to call setgid.
    std::string bad;
    // Where no other user exists (a namespace that maps root alone), the
    // parent skips.
    if (setgid(65534) != 0 || setuid(65534) != 0) bad = "no ordinary user";
    else bad = permission_failures();
    // Nothing is written when all checks held, so the parent reads an empty report as success.
    // _exit leaves without running the exit handlers or flushing the buffers copied from the
    // parent.
    if (!bad.empty() && write(fds[1], bad.data(), bad.size()) < 0) _exit(2);
    _exit(0);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(fds[1]);
  std::string bad;
  char buf[256];
  // Reads to end of file before waiting, so a report larger than the pipe's buffer cannot leave
  // the child blocked in write while the parent waits for it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) bad.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The text is matched exactly, so it must stay the same as the one assigned in the child.
  if (bad == "no ordinary user") GTEST_SKIP() << "running as root and cannot become another user";
  EXPECT_EQ(bad, "");
}

TEST_F(DosTest, FullDiskGivesInsufficientDiskSpace) {
  // /dev/full fails every write with "no space", on any machine.
  FileHandle h;
  // Opening the device in write-new mode succeeds; the shortage shows up only when data is
  // written.
  ASSERT_EQ(file_open("/dev/full", FILE_WRITE_NEW, &h), 0);
  EXPECT_EQ(file_write(h, "abc", 3), MSG_DISK_FULL);
  file_close(h);

  if (!is_root() || !mount_tmpfs("small", "size=16k,nr_inodes=8"))
    GTEST_SKIP() << "cannot mount a small tmpfs (not root): only /dev/full was checked";
  // Fill the file system: a partial write is reported as a full disk.
  ASSERT_EQ(file_open("small/big", FILE_WRITE_NEW, &h), 0);
  // 64 KiB against a 16 KiB file system. The host's write() can then return a short count without
  // setting an error, and file_write has to turn that into a full disk.
  std::vector<char> block(64 * 1024, 'x');
  EXPECT_EQ(file_write(h, block.data(), static_cast<DosCount>(block.size())), MSG_DISK_FULL);
  file_close(h);
  // No inode left for a new entry.
  MsgCode rc = 0;
  // The tmpfs allows 8 inodes and some are already in use, so creating 20 empty files must fail
  // before the loop runs out. The loop stops at the first failure and keeps its code.
  for (int i = 0; i < 20 && rc == 0; ++i) {
    rc = file_open(("small/f" + std::to_string(i)).c_str(), FILE_WRITE_NEW, &h);
    if (rc == 0) file_close(h);
  }
  EXPECT_EQ(rc, MSG_ERROR_CREATING_ENTRY);
}

// Root passes ordinary permission checks, so the refusal here comes from the read-only mount and
// not from mode bits.
TEST_F(DosTest, ReadOnlyFileSystemIsWriteProtected) {
  if (!is_root() || !mount_tmpfs("ro", "size=16k", MS_RDONLY))
    GTEST_SKIP() << "cannot mount a read-only tmpfs (not root)";
  FileHandle h;
  EXPECT_EQ(file_open("ro/x", FILE_WRITE_NEW, &h), MSG_WRITE_PROTECTED);
}

TEST_F(DosTest, TooManyOpenFiles) {
  // In a child, so that the lowered limit does not reach the other tests.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Lowers both the soft and the hard limit to 8 descriptors, counting those already open.
    struct rlimit rl = {8, 8};
    setrlimit(RLIMIT_NOFILE, &rl);
    write_file("f", "x");
    FileHandle h;
    MsgCode rc = 0;
    // The handles are left open on purpose so that they add up: 16 attempts cannot all fit under a
    // limit of 8. They are released when the child exits.
    for (int i = 0; i < 16 && rc == 0; ++i) rc = file_open("f", FILE_READ, &h);
    // The exit status carries the verdict, since an expectation that failed in the child would not
    // be seen by the parent.
    _exit(rc == MSG_TOO_MANY_OPEN_FILES ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DosTest, DeleteRenameAndDirectories) {
  write_file("a", "A");
  write_file("b", "B");
  EXPECT_EQ(file_delete(PBuf("missing")), MSG_FILE_NOT_FOUND);
  EXPECT_EQ(file_delete(PBuf("nodir/a")), MSG_PATH_NOT_FOUND);
  EXPECT_EQ(file_delete(PBuf("\"a\"")), 0);  // quotes around the name are stripped
  // Asks the host directly, so the check does not depend on the functions under test.
  EXPECT_NE(access("a", F_OK), 0);

  // A rename never replaces an existing file.
  EXPECT_EQ(file_rename(PBuf("b"), PBuf("c")), 0);
  write_file("d", "D");
  // The host's rename() would silently replace "d". The two reads below confirm that both files
  // survived with their own contents.
  EXPECT_EQ(file_rename(PBuf("c"), PBuf("d")), MSG_ACCESS_DENIED);
  EXPECT_EQ(read_file("d"), "D");
  EXPECT_EQ(read_file("c"), "B");
  EXPECT_EQ(file_rename(PBuf("missing"), PBuf("e")), MSG_FILE_NOT_FOUND);
  EXPECT_EQ(file_rename(PBuf("c"), PBuf("nodir/e")), MSG_PATH_NOT_FOUND);
  // The second name does not exist yet, so the answer has to come from the directory it would be
  // created in.
  EXPECT_EQ(file_same_device("c", "not-yet"), 1);
  // /proc is a file system of its own, so a file there is on a different device.
  EXPECT_EQ(file_same_device("c", "/proc/self/status"), 0);
  // Without an existing directory there is nothing to compare, and the answer is "not the same".
  EXPECT_EQ(file_same_device("c", "nodir/x"), 0);

  EXPECT_EQ(dir_make(PBuf("\"new dir\"")), 0);
  // An existing directory is reported as access denied, as is a directory that is not empty when
  // it is to be removed.
  EXPECT_EQ(dir_make(PBuf("new dir")), MSG_ACCESS_DENIED);
  EXPECT_EQ(dir_make(PBuf("no/such")), MSG_PATH_NOT_FOUND);
  write_file("new dir/f", "x");
  EXPECT_EQ(dir_remove(PBuf("new dir")), MSG_ACCESS_DENIED);
  // For the directory functions a missing name is a bad path, whereas file_delete reports a
  // missing file.
  EXPECT_EQ(dir_remove(PBuf("gone")), MSG_PATH_NOT_FOUND);
  EXPECT_EQ(dir_change(PBuf("gone")), MSG_PATH_NOT_FOUND);
  // "d" is a regular file, so it cannot become the current directory.
  EXPECT_EQ(dir_change(PBuf("d")), MSG_PATH_NOT_FOUND);
  EXPECT_EQ(dir_change(PBuf("new dir")), 0);
  PBuf cwd;
  EXPECT_EQ(dir_current(0, cwd, 255), 0);
  EXPECT_EQ(cwd.str(), dir_ + "/new dir");
  // A path longer than the given capacity is refused rather than cut short.
  EXPECT_EQ(dir_current(0, cwd, 5), MSG_PATH_NOT_FOUND);
  // An empty name succeeds and stays in "new dir"; the ".." after it moves up to the test
  // directory, which the last check of this test expects.
  EXPECT_EQ(dir_change_drive(PBuf("")), 0);
  EXPECT_EQ(dir_change_drive(PBuf("..")), 0);
  EXPECT_EQ(dir_current(3, cwd, 255), 0);  // a drive number is ignored
  EXPECT_EQ(cwd.str(), dir_);
}

TEST_F(DosTest, AttributesTimesAndUniqueFiles) {
  write_file("f", "x");
  write_file(".hidden", "x");
  mkdir("d", 0755);
  FileAttr a;
  EXPECT_EQ(file_attributes("f", &a), 0);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(file_attributes(".hidden", &a), 0);
  // The leading dot alone makes a file hidden; its mode plays no part.
  EXPECT_EQ(a, ATTR_HIDDEN);
  EXPECT_EQ(file_attributes(PBuf("d"), &a), 0);
  EXPECT_EQ(a, ATTR_DIRECTORY);
  EXPECT_EQ(file_attributes("/dev/null", &a), 0);
  // Tests the one bit, because the other attributes of a device file may depend on the user
  // running the test.
  EXPECT_TRUE(a & ATTR_SYSTEM);
  EXPECT_EQ(file_attributes("missing", &a), MSG_FILE_NOT_FOUND);

  EXPECT_EQ(file_set_attributes("f", ATTR_READONLY), 0);
  struct stat st;
  stat("f", &st);
  EXPECT_FALSE(st.st_mode & S_IWUSR);
  // Not checked for root, who may write to the file whatever its mode bits say.
  if (!is_root()) {
    EXPECT_EQ(file_attributes("f", &a), 0);
    EXPECT_EQ(a, ATTR_READONLY);
  }
  // Clearing the attribute restores the owner's write bit, which the read-write open further down
  // needs when the test runs as an ordinary user.
  EXPECT_EQ(file_set_attributes(PBuf("f"), 0), 0);
  stat("f", &st);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
  EXPECT_EQ(file_set_attributes("missing", 0), MSG_FILE_NOT_FOUND);

  // Times: set on an open file, later ones compare greater.
  FileHandle h;
  ASSERT_EQ(file_open("f", FILE_READ_WRITE, &h), 0);
  DosDateTime when;
  // An old date on purpose: ".hidden" was written moments ago, so its time must compare greater
  // than this one.
  when.year = 2001, when.month = 2, when.day = 3, when.hour = 4, when.minute = 5, when.second = 6;
  EXPECT_EQ(file_set_time(h, when), 0);
  // Closed before the time is read back by name, so the check covers what stays on the file.
  file_close(h);
  DosTime t1, t2;
  EXPECT_EQ(file_time("f", &t1), 0);
  DosDateTime back;
  // Splitting the packed time must give back the fields that were set on the handle.
  dos_time_split(t1, &back);
  EXPECT_EQ(back.year, 2001);
  EXPECT_EQ(back.month, 2);
  EXPECT_EQ(back.second, 6);
  EXPECT_EQ(file_time(PBuf(".hidden"), &t2), 0);
  EXPECT_GT(t2, t1);
  EXPECT_EQ(file_time("missing", &t1), MSG_FILE_NOT_FOUND);
  DosDateTime now;
  date_time_now(&now);
  EXPECT_GE(now.year, 2024);

  // Unique names pass over existing ones and are created private.
  write_file("$trv.0", "taken");
  PBuf path;
  // "$trv.0" is taken, so the counter moves on to 1. The call that follows uses an empty directory
  // name, finds 0 and 1 in use, and returns "$trv.2" without a directory prefix.
  ASSERT_EQ(file_create_unique(PBuf(dir_), "$trv.", path, 255, &h), 0);
  EXPECT_EQ(path.str(), dir_ + "/$trv.1");
  file_close(h);
  stat(path.str().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(file_create_unique(PBuf(""), "$trv.", path, 255, &h), 0);
  EXPECT_EQ(path.str(), "$trv.2");
  file_close(h);
  EXPECT_EQ(read_file("$trv.0"), "taken");
  // Starts as false so that the call has to set it, the reverse of the check made in the locked
  // directory.
  bool exists = false;
  EXPECT_NE(file_create_exclusive("$trv.0", &h, &exists), 0);
  EXPECT_TRUE(exists);
  EXPECT_EQ(file_create_unique(PBuf("nodir"), "$trv.", path, 255, &h), MSG_PATH_NOT_FOUND);
}

// "*.*" also matches a name without a dot, and a trailing ".*" may match nothing, so "foo.*"
// accepts "foo" but not "food". Letter case counts. The pattern must cover the whole name: "a*b*c"
// fails on "aXbYc.d" because text is left after the last c.
TEST(DosWildcard, MatchesInTheDosManner) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "README", true},   {"*.*", "a.b.c", true},   {"*", "a.c", true},
      {"*.c", "main.c", true},   {"*.c", "main.cc", false}, {"*.c", "c", false},
      {"?.c", "a.c", true},      {"?.c", "ab.c", false},   {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc.d", false}, {"foo.*", "foo", true},  {"foo.*", "foo.tar.gz", true},
      {"foo.*", "food", false},  {"*.C", "x.c", false},   {"exact", "exact", true},
      {"", "x", false},          {"***a", "bba", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dos_wildcard_match(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
  // No exponential blow-up on a hostile pattern.
  std::string name(200, 'a');
  // The name holds no 'b', so a matcher that retried all ways of sharing the letters among the
  // stars would take far too long before giving up.
  EXPECT_FALSE(dos_wildcard_match("*a*a*a*a*a*a*a*a*a*a*a*b", name.c_str()));
}

TEST_F(DosTest, FindFirstNextOverADirectory) {
  // Created out of order, so the sorted lists expected below cannot come from creation order.
  // Sorting is by byte value, with capitals before small letters.
  for (const char* f : {"b.c", "a.c", "README", ".hidden", "x.h"}) write_file(f, "12345");
  mkdir("sub", 0755);
  mkdir("sub.c", 0755);

  auto list = [](const char* pattern, FileAttr attrs) {
    std::vector<std::string> found;
    // One buffer serves both ways: the pattern goes in, and each call overwrites it with the name
    // found.
    PBuf path(pattern);
    FindHandle h = FIND_NEW;
    for (MsgCode rc = find_first(path, 255, attrs, &h); rc == 0; rc = find_next(h, path, 255))
      found.push_back(path.str());
    find_close(h);
    return found;
  };
  using V = std::vector<std::string>;
  // With no attributes asked for, hidden files and directories are left out. ATTR_DIRECTORY adds
  // directories to the ordinary files instead of selecting them alone.
  EXPECT_EQ(list("*.c", 0), (V{"a.c", "b.c"}));
  EXPECT_EQ(list("*.c", ATTR_DIRECTORY), (V{"a.c", "b.c", "sub.c/"}));
  // "sub/" comes before "sub.c/" in the next list although '.' sorts before '/', so the order is
  // that of the bare names, before the slash is added.
  EXPECT_EQ(list("*.*", 0), (V{"README", "a.c", "b.c", "x.h"}));
  EXPECT_EQ(list("*", ATTR_HIDDEN | ATTR_DIRECTORY),
            (V{".hidden", "README", "a.c", "b.c", "sub/", "sub.c/", "x.h"}));
  // The directory part of the pattern is put back in front of the names found.
  EXPECT_EQ(list((dir_ + "/?.h").c_str(), 0), (V{dir_ + "/x.h"}));
  // A directory named without wildcards comes back with its slash.
  EXPECT_EQ(list("sub", ATTR_DIRECTORY), (V{"sub/"}));
  EXPECT_EQ(list("sub", 0), V{});
  EXPECT_EQ(list("README", 0), (V{"README"}));

  PBuf path("*.none");
  FindHandle h = FIND_SHARED;
  EXPECT_EQ(find_first(path, 255, 0, &h), MSG_NO_MORE_FILES);
  // A search on the shared handle keeps that handle value, even when nothing is found.
  EXPECT_EQ(h, FIND_SHARED);
  PBuf missing("nodir/*.c");
  EXPECT_EQ(find_first(missing, 255, 0, &h), MSG_PATH_NOT_FOUND);
  PBuf exact("nofile");
  // An exact name that is missing ends the search like an unmatched pattern, not with a
  // file-not-found code.
  EXPECT_EQ(find_first(exact, 255, 0, &h), MSG_NO_MORE_FILES);

  // Two searches of their own run side by side; details in the result.
  PBuf p1("*.c"), p2("*.h");
  FindHandle h1 = FIND_NEW, h2 = FIND_NEW;
  ASSERT_EQ(find_first(p1, 255, 0, &h1), 0);
  ASSERT_EQ(find_first(p2, 255, 0, &h2), 0);
  EXPECT_NE(h1, h2);
  EXPECT_NE(h1, FIND_SHARED);
  EXPECT_EQ(find_result(h2)->size, 5u);
  EXPECT_STREQ(find_result(h2)->name, "x.h");
  // Continues the first search after the second one has begun, which shows that their positions
  // are separate.
  EXPECT_EQ(find_next(h1, p1, 255), 0);
  EXPECT_EQ(p1.str(), "b.c");
  EXPECT_EQ(find_next(h2, p2, 255), MSG_NO_MORE_FILES);
  find_close(h1);
  find_close(h2);
  EXPECT_EQ(find_result(h1), nullptr);
  FindHandle h3 = FIND_NEW;
  ASSERT_EQ(find_first(p2, 255, 0, &h3), 0);
  EXPECT_TRUE(h3 == h1 || h3 == h2);  // freed slots are reused
  find_close(h3);

  // Names that do not fit the caller's capacity are passed over.
  write_file("a-very-long-name.c", "");
  PBuf small("*.c");
  FindHandle hs = FIND_NEW;
  std::vector<std::string> found;
  // With a capacity of 6 the long name is skipped, not truncated, and the search goes on to the
  // names that fit.
  for (MsgCode rc = find_first(small, 6, 0, &hs); rc == 0; rc = find_next(hs, small, 6))
    found.push_back(small.str());
  find_close(hs);
  EXPECT_EQ(found, (V{"a.c", "b.c"}));
}

// Searches that are never closed use up the handles: the next one is refused,
// and the results of the open ones stay readable while the table grows.
TEST_F(DosTest, FindHandlesRunOut) {
  write_file("a.c", "x");
  PBuf first("a.c");
  FindHandle h1 = FIND_NEW;
  ASSERT_EQ(find_first(first, 255, 0, &h1), 0);
  // Held across thousands of further searches: the address must stay the same, so results may not
  // move when the table grows.
  const FindResult* kept = find_result(h1);
  std::vector<FindHandle> open;
  MsgCode rc = 0;
  // The bound of 40000 only keeps the test from running on if the handles never run out; the
  // refusal must come before it.
  while (rc == 0 && open.size() < 40000) {
    PBuf p("a.c");
    FindHandle h = FIND_NEW;
    rc = find_first(p, 255, 0, &h);
    if (rc == 0) {
      ASSERT_GT(h, FIND_SHARED);
      open.push_back(h);
    } else {
      EXPECT_EQ(rc, MSG_TOO_MANY_OPEN_FILES);
      // A refused search leaves the caller's handle as it was.
      EXPECT_EQ(h, FIND_NEW);
    }
  }
  EXPECT_EQ(rc, MSG_TOO_MANY_OPEN_FILES);
  EXPECT_STREQ(kept->name, "a.c");
  EXPECT_EQ(kept, find_result(h1));
  // A closed search gives its handle to the next one.
  find_close(open.back());
  PBuf again("a.c");
  FindHandle h = FIND_NEW;
  EXPECT_EQ(find_first(again, 255, 0, &h), 0);
  // Just one handle is free at this point, so the new search must receive exactly that one.
  EXPECT_EQ(h, open.back());
  open.back() = h;
  // Gives all handles back, so that searches made later in this process can have them.
  for (FindHandle o : open) find_close(o);
  find_close(h1);
}

TEST_F(DosTest, PathOperations) {
  // None of these relative names exist in the test directory, so the result must come from the
  // text of the path. In "a/b/../c" the ".." cancels "b"; at the root a further ".." has no
  // effect. Quotes, doubled slashes and a trailing slash are removed.
  struct Full {
    const char* name;
    std::string want;
  } fulls[] = {
      {"a/b/../c", dir_ + "/a/c"},
      {"./x/./y/", dir_ + "/x/y"},
      {"", dir_},
      {"/usr/../../../etc", "/etc"},
      {"/", "/"},
      {"\"/tmp/a b\"", "/tmp/a b"},
      {"Mixed/Case", dir_ + "/Mixed/Case"},
      {"//net//share", "/net/share"},
  };
  for (const auto& c : fulls) {
    PBuf out;
    EXPECT_EQ(path_full(PBuf(c.name), out, PATH_FULL_CAP), 0) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
  // Parent of the test directory, worked out from its text, for example "/tmp".
  std::string up = dir_.substr(0, dir_.rfind('/'));
  PBuf out;
  EXPECT_EQ(path_full(PBuf(".."), out, 255), 0);
  EXPECT_EQ(out.str(), up.empty() ? "/" : up);
  // The current directory plus 190 letters exceeds PATH_FULL_CAP. The call then fails and leaves
  // the output empty instead of returning a cut path.
  EXPECT_EQ(path_full(PBuf(std::string(190, 'n')), out, PATH_FULL_CAP), MSG_PATH_NOT_FOUND);
  EXPECT_EQ(out.len(), 0);

  // A name loses the current directory only when a slash follows that prefix. The directory itself
  // and names elsewhere come back unchanged.
  struct Rel {
    std::string name, want;
  } rels[] = {
      {dir_ + "/lib/x.c", "lib/x.c"},
      {dir_ + "x/a.c", dir_ + "x/a.c"},  // a longer sibling is not below us
      {dir_, dir_},
      {"rel/x.c", "rel/x.c"},
      {"/elsewhere/x", "/elsewhere/x"},
  };
  for (const auto& c : rels) {
    PBuf r;
    path_relative(PBuf(c.name), r, 255);
    EXPECT_EQ(r.str(), c.want) << c.name;
  }

  // name_start is a zero-based index: in "/a/b.c/file.tar.gz" the last slash is at 6, so the name
  // starts at 7. The extension begins at the last dot of that name, so the dot in "b.c" does not
  // count.
  struct Parts {
    const char* name;
    StrPos name_start;
    const char* ext;
    const char* no_ext;
    const char* no_path;
    const char* bare;
  } parts[] = {
      {"/a/b.c/file.tar.gz", 7, ".gz", "/a/b.c/file.tar", "file.tar.gz", "file.tar"},
      {"/a/b.c/file", 7, "", "/a/b.c/file", "file", "file"},
      {"name.e", 0, ".e", "name", "name.e", "name"},
      {"dir/", 4, "", "dir/", "", ""},
      {"", 0, "", "", "", ""},
  };
  for (const auto& c : parts) {
    PBuf n(c.name), ext;
    EXPECT_EQ(path_name_start(n), c.name_start) << c.name;
    path_extension(n, ext, 4);
    EXPECT_EQ(ext.str(), c.ext) << c.name;
    // path_strip edits its argument, so each mode gets its own copy: 'E' drops the extension, 'P'
    // the directory and 'B' both.
    PBuf e(c.name), p(c.name), b(c.name);
    path_strip(e, 'E');
    path_strip(p, 'P');
    path_strip(b, 'B');
    EXPECT_EQ(e.str(), c.no_ext) << c.name;
    EXPECT_EQ(p.str(), c.no_path) << c.name;
    EXPECT_EQ(b.str(), c.bare) << c.name;
  }
  PBuf ext;
  path_extension(PBuf("x.longext"), ext, 4);
  // The extension is cut to the capacity of 4, dot included, where path_full would have failed.
  EXPECT_EQ(ext.str(), ".lon");
  EXPECT_EQ(path_has_wildcard(PBuf("a/*.c")), 1);
  EXPECT_EQ(path_has_wildcard(PBuf("a/?")), 1);
  EXPECT_EQ(path_has_wildcard(PBuf("a/b.c")), 0);
  // Starts non-empty to show that path_drive clears it; paths here have no drive part.
  PBuf drive("x");
  path_drive(PBuf("/a/b"), drive, 255);
  EXPECT_EQ(drive.len(), 0);
}

// The result counts the characters taken off the line, including the blanks around the word: 2
// blanks, 7 for the quoted word and 2 blanks make 11. It is 0 when nothing remains on the line,
// even if a word was returned, so 0 does not mean that no word was found.
TEST(DosPopArg, QuotedWordsKeepTheirBlanks) {
  struct Case {
    std::string line;
    std::string word, rest;
    StrPos removed;
  } cases[] = {
      {"one two", "one", "two", 4},
      {"  \"a b c\"  next", "a b c", "next", 11},
      {"\"unterminated word", "unterminated word", "", 0},
      {"\"\" x", "", "x", 3},
      {"last", "last", "", 0},
      {"   ", "", "", 0},
  };
  for (const auto& c : cases) {
    PBuf line(c.line), word;
    EXPECT_EQ(pstr_pop_arg(line, word, 255), c.removed) << c.line;
    EXPECT_EQ(word.str(), c.word) << c.line;
    EXPECT_EQ(line.str(), c.rest) << c.line;
  }
  PBuf line("\"a long word\" b"), small;
  pstr_pop_arg(line, small, 4);
  // A word that is too long is cut to the capacity.
  EXPECT_EQ(small.str(), "a lo");
}

TEST(DosEnvironment, ProgramPath) {
  PBuf path;
  ASSERT_EQ(dos_program_path(path, 255), 0);
  std::string p = path.str();
  EXPECT_EQ(p[0], '/');
  // Ties the test to its executable's name: renaming the test program means changing this string
  // too.
  EXPECT_EQ(p.substr(path_name_start(path)), "dos_test");
  EXPECT_EQ(dos_program_path(path, 3), MSG_PATH_NOT_FOUND);
}

TEST(DosEnvironment, GetSetRemove) {
  EXPECT_EQ(env_set("DOS_TEST_VAR", "value 1"), 0);
  PBuf v;
  bool found = false;
  // The flag tells a missing variable from one with an empty value, since the buffer is empty in
  // both cases.
  env_get(PBuf("DOS_TEST_VAR"), v, 255, &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(v.str(), "value 1");
  env_get(PBuf("dos_test_var"), v, 255, &found);  // names are exact
  EXPECT_FALSE(found);
  EXPECT_EQ(v.len(), 0);
  // A null value removes the variable, which also leaves the environment as it was for other
  // tests.
  EXPECT_EQ(env_set("DOS_TEST_VAR", nullptr), 0);
  EXPECT_EQ(env_get("DOS_TEST_VAR"), nullptr);
  // '=' separates name from value in the environment, so it cannot be part of a name.
  EXPECT_EQ(env_set("BAD=NAME", "x"), MSG_INVALID_ARGUMENT);
  EXPECT_EQ(env_set("", "x"), MSG_INVALID_ARGUMENT);
}

TEST(DosMemory, ReallocKeepsContentsAndFailuresCanBeForced) {
  auto* p = static_cast<char*>(mem_alloc(4));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "abcd", 4);
  p = static_cast<char*>(mem_realloc(p, 100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
  p = static_cast<char*>(mem_realloc(p, 2));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "ab", 2), 0);

  // Lets one more allocation succeed and makes the following ones fail, reallocation included.
  mem_fail_after(1);
  void* q = mem_alloc(8);
  EXPECT_NE(q, nullptr);
  EXPECT_EQ(mem_alloc(8), nullptr);
  // The result is not assigned to p, because the failed call returns null while p still owns its
  // block.
  EXPECT_EQ(mem_realloc(p, 10), nullptr);  // the old block stays valid
  EXPECT_EQ(std::memcmp(p, "ab", 2), 0);
  // Ends the forced failures; the setting would otherwise outlast this test.
  mem_fail_after(-1);
  EXPECT_EQ(mem_alloc(SIZE_MAX), nullptr);
  mem_free(q);
  mem_free(p);
  mem_free(nullptr);
}

TEST(DosBreak, SigintOnlySetsTheFlag) {
  dos_break_install();
  dos_break_clear();
  EXPECT_FALSE(dos_break_flag());
  // The default action would end the process, so the handler has to be installed first. raise()
  // returns after the handler has run, so the flag can be read at once.
  raise(SIGINT);
  EXPECT_TRUE(dos_break_flag());
  dos_break_clear();
  EXPECT_FALSE(dos_break_flag());
  dos_break_restore();
  struct sigaction sa;
  sigaction(SIGINT, nullptr, &sa);
  // Expects the default action back once dos_break_restore has run.
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}
