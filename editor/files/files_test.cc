// The file commands and the directory listing, run as macro programs
// compiled by trvc and run by torve on files and directories written into a
// temporary directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

// A stat that fails for whatever reason counts as absent, and a symbolic link is followed, so a
// link whose target is gone also counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Local time here is five hours behind UTC all year, so that the listing's
// conversion to local time shows.
const std::map<std::string, std::string> kEnv = {{"TZ", "EST5"}};

// Wraps the body in a main program, compiles it as prog and runs prog.ex. A compile error comes
// back as a result with status -1, so the callers' status checks catch it. An env passed in
// replaces kEnv as a whole, TZ included. HOME falls back to the temporary directory, which is why
// backups under .torve end up there and not in the user's home.
RunResult run_macro(const TempDir& d, const std::string& body, std::map<std::string, std::string> env = kEnv) {
    const std::string err = compile(d, "prog", "defmain\n" + body + "  exit 0\n");
    if (!err.empty()) return RunResult{-1, err, ""};
    if (!env.count("HOME")) env["HOME"] = d.path();
    return run_torve(d, {"-x", "prog.ex"}, "", env);
}

// Sets a file's modification time to a UTC date and time.
void set_mtime(const std::string& path, int year, int mon, int day, int hour, int min) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0: 2001, 2, 3 becomes tm_year 101, tm_mon 1,
    // tm_mday 3.
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    // timegm reads the fields as UTC whatever time zone the test process runs in; mktime would
    // shift the result by the local offset.
    const time_t t = timegm(&tm);
    struct utimbuf u {t, t};
    // A failed ASSERT in a helper returns only from the helper. The calling test goes on, though
    // it is already marked as failed.
    ASSERT_EQ(0, ::utime(path.c_str(), &u));
}

// Root passes the kernel's permission checks, so tests that depend on a refused write or on a file
// being unwritable skip themselves when this is true.
bool is_root() { return ::geteuid() == 0; }

TEST(FileCommands, DeleteCopyChmod) {
    TempDir d;
    d.write("a.txt", "alpha\nbeta\n");
    d.write("gone.txt", "x");
    d.write("keep.txt", "old");
    // A time long past makes the later time comparison meaningful: a copy that kept its own
    // creation time could not match 2001.
    set_mtime(d.file("a.txt"), 2001, 2, 3, 4, 5);
    // Opening a FIFO blocks while no process holds the other end, so the -5 results for the pipe
    // must come from a check made before any open; otherwise the program would hang.
    ASSERT_EQ(0, ::mkfifo(d.file("pipe").c_str(), 0600));
    // The steps build on each other: keep.txt becomes read-only before it is copied to ro.txt, and
    // ro.txt then gets its write permission back. './a.txt' is a different text from 'a.txt', so
    // the copy onto itself cannot be detected by comparing names. The results separate a missing
    // file (-2) from a missing directory in the path (-3).
    RunResult r = run_macro(d, R"(
  delete_file '  gone.txt '
  say '= delete: ' || rc
  delete_file 'gone.txt'
  say '= delete missing: ' || rc
  delete_file 'nodir/x'
  say '= delete in a missing directory: ' || rc
  copy_file ' "a.txt" ', 'b.txt'
  say '= copy: ' || rc
  copy_file 'none.txt', 'c.txt'
  say '= copy missing source: ' || rc
  copy_file 'a.txt', 'nodir/c.txt'
  say '= copy into a missing directory: ' || rc
  copy_file 'a.txt', './a.txt'
  say '= copy onto itself: ' || rc
  copy_file '.', 'c.txt'
  say '= copy a directory: ' || rc
  copy_file 'pipe', 'c.txt'
  say '= copy from a pipe: ' || rc
  copy_file 'a.txt', 'pipe'
  say '= copy onto a pipe: ' || rc
  copy_file 'a.txt', '.'
  say '= copy onto a directory: ' || rc
  chmod '+r keep.txt'
  say '= chmod +R: ' || rc
  copy_file 'keep.txt', 'ro.txt'
  say '= copy a read-only file: ' || rc
  chmod '-R ro.txt'
  say '= chmod -R: ' || rc
  chmod '+Q keep.txt'
  say '= bad letter: ' || rc
  chmod '+R none.txt'
  say '= chmod missing: ' || rc
  chmod '+A -H +S +D b.txt'
  say '= other letters: ' || rc
)");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("delete: 0\n"
              "delete missing: -2\n"
              "delete in a missing directory: -3\n"
              "copy: 0\n"
              "copy missing source: -2\n"
              "copy into a missing directory: -3\n"
              "copy onto itself: -5\n"
              "copy a directory: -5\n"
              "copy from a pipe: -5\n"
              "copy onto a pipe: -5\n"
              "copy onto a directory: -5\n"
              "chmod +R: 0\n"
              "copy a read-only file: 0\n"
              "chmod -R: 0\n"
              "bad letter: -3030\n"
              "chmod missing: -2\n"
              "other letters: 0\n",
              said(r.out));
    EXPECT_FALSE(exists(d.file("gone.txt")));
    EXPECT_EQ("alpha\nbeta\n", read_file(d.file("b.txt")));
    EXPECT_EQ("alpha\nbeta\n", read_file(d.file("a.txt"))) << "copying onto itself kept the file";
    // The refused copies from a missing file, a directory and a pipe all name c.txt as their
    // target, so this one check shows that none of them left an empty file behind.
    EXPECT_FALSE(exists(d.file("c.txt")));
    struct stat a {}, b {}, k {}, ro {};
    ASSERT_EQ(0, ::stat(d.file("a.txt").c_str(), &a));
    ASSERT_EQ(0, ::stat(d.file("b.txt").c_str(), &b));
    EXPECT_EQ(a.st_mtime, b.st_mtime) << "the copy has the source's time";
    ASSERT_EQ(0, ::stat(d.file("keep.txt").c_str(), &k));
    ASSERT_EQ(0, ::stat(d.file("ro.txt").c_str(), &ro));
    EXPECT_EQ(0u, k.st_mode & S_IWUSR) << "+R takes the write permission away";
    EXPECT_NE(0u, ro.st_mode & S_IWUSR) << "-R gives it back";
    ASSERT_EQ(0, ::stat(d.file("b.txt").c_str(), &b));
    EXPECT_NE(0u, b.st_mode & S_IWUSR) << "letters other than R change nothing";
    // The contents must arrive even though the source is read-only and its attributes go to the
    // copy; taking write permission away must not get in the way of writing the data.
    EXPECT_EQ("old", read_file(d.file("ro.txt")));
}

TEST(FileCommands, CopyOntoReadOnlyFileLeavesItAlone) {
    if (is_root()) GTEST_SKIP() << "running as root: permission failures do not happen";
    TempDir d;
    d.write("a.txt", "new text\n");
    d.write("ro.txt", "old text\n");
    ASSERT_EQ(0, ::chmod(d.file("ro.txt").c_str(), 0444));
    // Mode 0555 lets the directory be read and entered but refuses new entries, so creating the
    // destination fails even though its path is valid.
    ASSERT_EQ(0, ::mkdir(d.file("locked").c_str(), 0555));
    // On Linux /dev/full opens normally and fails each write with "no space left", so this case
    // reaches the error path after the destination is open and yields -36, whereas the permission
    // cases end with -5.
    RunResult r = run_macro(d, R"(
  copy_file 'a.txt', 'ro.txt'
  say '= copy onto read-only: ' || rc
  copy_file 'a.txt', 'locked/a.txt'
  say '= copy into a read-only directory: ' || rc
  mkdir 'locked/sub'
  say '= mkdir in a read-only directory: ' || rc
  copy_file 'a.txt', '/dev/full'
  say '= copy onto a full device: ' || rc
)");
    ::chmod(d.file("locked").c_str(), 0755);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("copy onto read-only: -5\n"
              "copy into a read-only directory: -5\n"
              "mkdir in a read-only directory: -5\n"
              "copy onto a full device: -36\n",
              said(r.out));
    EXPECT_FALSE(exists(d.file("locked/a.txt")));
    EXPECT_TRUE(exists("/dev/full")) << "a failed copy onto a device leaves the device";
    // The old text shows that the refused copy did not truncate the destination before it failed.
    EXPECT_EQ("old text\n", read_file(d.file("ro.txt")));
}

TEST(FileCommands, Directories) {
    TempDir d;
    d.write("f.txt", "x");
    // 'sub/deep' is created without a check of rc, just to make 'sub' non-empty for the refused
    // rmdir. start_dir is taken before the first chdir, and later answers are compared with it.
    // The relative calls run inside 'sub', so only a path below 'sub' is shortened; the parent's
    // file and the parent itself keep their full paths.
    RunResult r = run_macro(d, R"(
  mkdir 'sub'
  say '= mkdir: ' || rc
  mkdir 'sub'
  say '= mkdir existing: ' || rc
  mkdir 'f.txt'
  say '= mkdir over a file: ' || rc
  mkdir 'no/sub'
  say '= mkdir in a missing directory: ' || rc
  mkdir 'sub/deep'
  rmdir 'sub'
  say '= rmdir not empty: ' || rc
  rmdir 'sub/deep'
  say '= rmdir: ' || rc
  rmdir 'sub/deep'
  say '= rmdir missing: ' || rc
  start_dir = getcwd()
  chdir 'sub', 3
  say '= chdir: ' || rc || ' ' || (getcwd() == (start_dir || '/sub')) || ' ' || (getcwd('C') == (start_dir || '/sub'))
  say '= relative: ' || relative(start_dir || '/f.txt') || ' ' || relative(start_dir || '/sub/x.c') || ' ' || relative('y/../x.c') || ' ' || relative(start_dir)
  chdir '..'
  say '= back: ' || rc || ' ' || (getcwd() == start_dir)
  chdir 'nowhere'
  say '= chdir missing: ' || rc || ' ' || (getcwd() == start_dir)
  chdir 'f.txt'
  say '= chdir to a file: ' || rc
  say '= absolute: ' || (absolute('sub/../f.txt') == (start_dir || '/f.txt')) || ' ' || absolute('/a/./b/../../c') || ' ' || absolute('/..')
)");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // A missing directory gives -3 in rmdir and chdir, not the -2 of a missing file, and a failed
    // chdir leaves the current directory as it was. In the last line '/a/./b/../../c' goes through
    // /a, /a/b, /a and / to /c, and '..' at the root stays at the root.
    EXPECT_EQ("mkdir: 0\n"
              "mkdir existing: -5\n"
              "mkdir over a file: -5\n"
              "mkdir in a missing directory: -3\n"
              "rmdir not empty: -5\n"
              "rmdir: 0\n"
              "rmdir missing: -3\n"
              "chdir: 0 1 1\n"
              "relative: /" + d.path().substr(1) + "/f.txt x.c y/../x.c " + d.path() + "\n"
              "back: 0 1\n"
              "chdir missing: -3 1\n"
              "chdir to a file: -3\n"
              "absolute: 1 /c /\n",
              said(r.out));
    EXPECT_TRUE(exists(d.file("sub")));
}

TEST(FileCommands, PathTexts) {
    // Each row supplies both the expression for the macro program and its expected text. pathlen
    // counts the directory part with its final slash: 'a/b/c.e' gives 4 for 'a/b/', and a bare
    // name gives 0.
    const struct { const char* expr; const char* want; } cases[] = {
        {"pathlen('a/b/c.e')", "4"},
        {"pathlen('name.ext')", "0"},
        {"pathlen('/x')", "1"},
        {"pathlen('')", "0"},
        {"machine()", "PCDOS"},
    };
    TempDir d;
    std::string src;
    // All rows run in one program, one output line per row, so the expected text has to be built
    // in the same order.
    for (const auto& c : cases) src += std::string("  say '= ' || ") + c.expr + "\n";
    RunResult r = run_macro(d, src);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    std::string want;
    for (const auto& c : cases) want += std::string(c.want) + "\n";
    EXPECT_EQ(want, said(r.out));
}

TEST(FileCommands, PathSearch) {
    TempDir d;
    ASSERT_EQ(0, ::mkdir(d.file("one").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(d.file("two").c_str(), 0755));
    d.write("here.txt", "");
    d.write("one/both.txt", "");
    d.write("two/both.txt", "");
    d.write("two/deep.txt", "");
    // With m.ex in the first directory and both m.e and m.ex in the second, the layout tells
    // directory order apart from extension order.
    d.write("one/m.ex", "");
    d.write("two/m.e", "");
    d.write("two/m.ex", "");
    d.write("one/plain", "");
    d.write("two/tool", "");
    // The execute permission is what separates tool from plain: kind 'P' finds the first and
    // passes over the second, although both are on the path.
    ASSERT_EQ(0, ::chmod(d.file("two/tool").c_str(), 0755));
    // These end in a slash, but MYPATH lists the second directory without one. It also starts with
    // a blank, uses both ';' and ':' as separators and ends in an empty part; the names found must
    // come out the same regardless.
    const std::string one = d.path() + "/one/", two = d.path() + "/two/";
    // For kind 'M', 'm' gives one/m.ex: the first directory is tried in full, .e and then .ex,
    // before two/m.e is considered. 'm.txt' loses its extension and gives two/m.e, where .e wins
    // over .ex. A name with a slash is tried only as written, so 'here/deep.txt' fails although
    // deep.txt is on the path. 'cd' and 'ls>x' come back as command lines for the interpreter
    // named by SHELL.
    RunResult r = run_macro(d, R"(
  say '= ' || path_search('here.txt', 'mypath') || ' ' || rc
  say '= ' || path_search('both.txt', 'mypath') || ' ' || rc
  say '= ' || path_search('deep.txt', 'MyPath') || ' ' || rc
  say '= [' || path_search('one/../two/deep.txt', 'mypath') || '] ' || rc
  say '= [' || path_search('here/deep.txt', 'mypath') || '] ' || rc
  say '= [' || path_search('deep.txt', 'unsetvar') || '] ' || rc
  say '= [' || path_search('nothing.txt', 'mypath') || '] ' || rc
  say '= ' || path_search('m', 'mypath', 'M') || ' ' || rc
  say '= ' || path_search('m.txt', 'otherpath', 'M') || ' ' || rc
  say '= ' || path_search('tool', 'mypath', 'P') || ' ' || rc
  say '= [' || path_search('plain', 'mypath', 'P') || '] ' || rc
  say '= ' || path_search('cd', 'mypath', 'P') || ' ' || rc
  say '= ' || path_search('ls>x', 'mypath', 'p') || ' ' || rc
)",
                          {{"MYPATH", " " + one + ";" + d.path() + "/two:"}, {"OTHERPATH", two}, {"SHELL", "/bin/sh"}});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("here.txt 0\n" +
                  one + "both.txt 0\n" +
                  two + "deep.txt 0\n"
                  "[one/../two/deep.txt] 0\n"
                  "[] -2\n"
                  "[] -2\n"
                  "[] -2\n" +
                  one + "m.ex 0\n" +
                  two + "m.e 0\n" +
                  two + "tool 0\n"
                  "[] -2\n"
                  "/bin/sh -c cd 0\n"
                  "/bin/sh -c ls>x 0\n",
              said(r.out));
}

TEST(FileCommands, CacheSpillAndBlockRead) {
    TempDir d;
    std::string big;
    // Each line has 38 characters plus the digits of its number, which makes 208,890 bytes in all.
    // That keeps the last line in a different block from the first ones.
    for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + " of a file bigger than one block\n";
    d.write("big.txt", big);
    RunResult r = run_macro(d, R"(
  say '= no buffer yet: ' || block_was_read() || ' rc ' || rc
  say '= ' || cache_size('100 5 256 64 7')
  say '= ' || cache_size()
  /* Limits past 32,766 KB are limits. */
  say '= ' || cache_size('40000 32767 -1 0 99999')
  say '= ' || cache_size('100 1 300')
  say '= [' || spill_file_path() || ']'
  say '= [' || spill_file_path('spill') || '] [' || spill_file_path() || ']'
  say '= [' || spill_file_path('spill/') || ']'
  say '= [' || spill_file_path('') || ']'
  load_files 'big.txt'
  say '= read on load: ' || block_was_read()
  say '= cleared: ' || block_was_read(0)
  .line = 2
  x = block_was_read(0)
  .line = 3
  say '= a line already read: ' || block_was_read()
  bottom
  say '= after the bottom: ' || block_was_read()
)");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("no buffer yet: 0 rc 0\n"
              "100 5 256 64 7\n"
              "100 5 256 64 7\n"
              "40000 32767 -1 0 99999\n"
              "100 1 256 0 99999\n"
              "[]\n"
              "[spill/] [spill/]\n"
              "[spill/]\n"
              "[]\n"
              "read on load: 1\n"
              "cleared: 0\n"
              "a line already read: 0\n"
              "after the bottom: 1\n",
              said(r.out));
}

TEST(FileCommands, CacheLimitRefused) {
    TempDir d;
    // The refused call differs from the first in all three values, so a partly applied setting
    // would show in the final line. The program also has to carry on after the refusal to print
    // it.
    RunResult r = run_macro(d, R"(
  x = cache_size('200 2 128')
  x = cache_size('1 9 0')
  say '= ' || cache_size()
)");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // The built-in code limit (-9216 bytes) is no limit, shown as -1.
    EXPECT_EQ("200 2 128 -1 -1\n", said(r.out)) << "a refused limit changes nothing";
    // The message is looked for in the whole output because said returns only the lines the
    // program marks with '= '.
    EXPECT_NE(std::string::npos, r.out.find("Not enough memory")) << r.out;
}

TEST(FileCommands, WriteFileBackupOnce) {
    TempDir d;
    d.write("a.txt", "one\n");
    // The refused '+K' must not save: if it did, the file on disk would already hold 'two' when
    // the first '+D' makes its backup. The second '+D' must not replace that backup with the text
    // of the first save.
    RunResult r = run_macro(d, R"(
  load_files 'a.txt'
  insert_line 'two'
  write_file '+K'
  say '= K without D: ' || rc
  write_file '+D'
  say '= first: ' || rc
  insert_line 'three'
  write_file '+D'
  say '= second: ' || rc
)");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("K without D: -3030\nfirst: 0\nsecond: 0\n", said(r.out));
    EXPECT_EQ("one\ntwo\nthree\n", read_file(d.file("a.txt")));
    // The backup still holds the text from before the first save, not the 'one' and 'two' that
    // were on disk when the second save began.
    EXPECT_EQ("one\n", read_file(d.file(".torve/backup/a.txt")));
}

TEST(FileCommands, WriteFileBackupNames) {
    TempDir d;
    ASSERT_EQ(0, ::mkdir(d.file("sub").c_str(), 0755));
    // Without options the backup repeats the file's full path below .torve/backup, so the leading
    // slash is cut off before the path is appended. '+D' keeps only the file name, 'B' puts a .BAK
    // beside the file, and 'K' uses a backup directory beside it. An empty backup field means that
    // none is expected.
    const struct { const char* file; const char* options; std::string backup; } cases[] = {
        {"sub/m.txt", "", ".torve/backup/" + d.path().substr(1) + "/sub/m.txt"},
        {"sub/f.txt", "+D", ".torve/backup/f.txt"},
        {"sub/b.txt", "+DB", "sub/b.BAK"},
        {"sub/k.txt", "+DK", "sub/backup/k.txt"},
        {"sub/o.txt", "+O", ""},
    };
    std::string src;
    for (const auto& c : cases) {
        // Each file starts as 'old' and is saved as 'old' and 'new', so the check can tell a
        // backup of the previous text from a copy of the saved one.
        d.write(c.file, "old\n");
        src += std::string("  load_files '") + c.file + "'\n  insert_line 'new'\n  write_file '" + c.options +
               "'\n  say '= ' || rc\n";
    }
    RunResult r = run_macro(d, src);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("0\n0\n0\n0\n0\n", said(r.out));
    for (const auto& c : cases) {
        EXPECT_EQ("old\nnew\n", read_file(d.file(c.file))) << c.file;
        if (!c.backup.empty()) {
            EXPECT_EQ("old\n", read_file(d.file(c.backup))) << c.options;
        }
    }
    EXPECT_FALSE(exists(d.file(".torve/backup/o.txt")));

    // TORVEBACKUP names the backup directory; the name is appended directly.
    TempDir e;
    e.write("a.txt", "old\n");
    // The bk directory does not exist beforehand; the save has to create it.
    RunResult t = run_macro(e, "  load_files 'a.txt'\n  insert_line 'new'\n  write_file '+D'\n  say '= ' || rc\n",
                            {{"TORVEBACKUP", e.path() + "/bk/"}});
    EXPECT_EQ("0\n", said(t.out)) << t.out << t.err;
    EXPECT_EQ("old\n", read_file(e.file("bk/a.txt")));
}

// A backup on another file system is a copy: past backup-copy-limit (in
// MB, 1024 at start, negative for none) the save goes on without it and
// says so; a backup that is a link (same file system) is always made.
TEST(FileCommands, BackupCopyLimit) {
    if (!exists("/dev/shm")) GTEST_SKIP() << "no second file system at /dev/shm";
    TempDir d;
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char t[] = "/dev/shm/torve_backup_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(t));
    const std::string bk = std::string(t) + "/";
    // 3 << 20 is 3,145,728 bytes, or 3 MB: above the limit of 2 set in the program and far below
    // the 1024 it starts with.
    const std::string big(3 << 20, 'b');
    for (const char* n : {"big.txt", "also.txt", "small.txt", "near.txt"}) d.write(n, n == std::string("small.txt") ? "s\n" : big);
    const std::string save = "  insert_line 'x'\n  write_file '+D'\n  say '= ' || rc\n";
    // Saving big.txt still gives rc 0, since going without a backup is only reported, not treated
    // as a failure. also.txt has the same size but is saved after the limit was set to -1, so its
    // backup is made. The 'x' argument ends the program, which is why 'not reached' is missing
    // from the expected lines.
    RunResult r = run_macro(d,
                            "  say '= ' || backup_copy_limit()\n  say '= ' || backup_copy_limit(2)\n"
                            "  load_files 'big.txt'\n" + save +
                            "  load_files 'small.txt'\n" + save +
                            "  x = backup_copy_limit(-1)\n  say '= ' || backup_copy_limit()\n"
                            "  load_files 'also.txt'\n" + save +
                            "  x = backup_copy_limit('x')\n  say '= not reached'\n",
                            {{"TORVEBACKUP", bk}});
    EXPECT_EQ("1024\n2\n0\n0\n-1\n0\n", said(r.out)) << r.out << r.err;  // 'x' is refused
    EXPECT_NE(std::string::npos, r.out.find("Saved without a backup: the file is larger than backup-copy-limit"))
        << r.out;
    EXPECT_FALSE(exists(bk + "big.txt"));
    EXPECT_EQ("s\n", read_file(bk + "small.txt"));
    // Comparing inside EXPECT_TRUE keeps a failure from printing 3 MB of text, as EXPECT_EQ would.
    EXPECT_TRUE(read_file(bk + "also.txt") == big);
    const std::string saved = read_file(d.file("big.txt"));
    // The file must still begin with its complete old text and have grown by the inserted line;
    // skipping the backup must not cost any of the data.
    EXPECT_TRUE(saved.size() > big.size() && saved.compare(0, big.size(), big) == 0);
    // On the same file system the backup is a link, whatever its size.
    RunResult n = run_macro(d, "  x = backup_copy_limit(0)\n  load_files 'near.txt'\n" + save,
                            {{"TORVEBACKUP", d.file("near-bk/")}});
    EXPECT_EQ("0\n", said(n.out)) << n.out << n.err;
    EXPECT_TRUE(read_file(d.file("near-bk/near.txt")) == big);
    // This directory lies outside the TempDir, so the test removes it itself.
    shell_output(std::string("rm -rf '") + t + "'");
}

// ---- The directory listing ----

// A listing line as the columns give it.
std::string row(const std::string& size, const std::string& date, const std::string& time, const std::string& attrs,
                const std::string& name) {
    char b[512];
    // Two blanks and the widths 9, 10, 8 and 6 put the attributes' end at column 35, and two more
    // blanks start the name at column 37, counted from 0. The directory marker is padded to
    // exactly 9 characters so that it sits left of centre and still fills the size field.
    std::snprintf(b, sizeof b, "  %9s%10s%8s%6s  %s", size == "<DIR>" ? " <DIR>   " : size.c_str(), date.c_str(),
                  time.c_str(), attrs.c_str(), name.c_str());
    return b;
}

TEST(Listing, ColumnsOrderAndOptions) {
    TempDir d;
    d.write("b.c", "12345");
    d.write("a.txt", "");
    d.write("Zed.c", std::string(123456, 'z'));
    d.write(".hid", "h");
    // The name matches '*.c' on purpose: the first listing has to leave the directory out, since
    // directories appear only with +D.
    ASSERT_EQ(0, ::mkdir(d.file("dir.c").c_str(), 0755));
    // UTC times; local time is five hours behind.
    set_mtime(d.file("b.c"), 2000, 1, 1, 5, 7);        // 1-01-00 12:07a local
    set_mtime(d.file("a.txt"), 1992, 3, 7, 14, 5);     // 3-07-92 9:05a
    set_mtime(d.file("Zed.c"), 2026, 12, 31, 17, 30);  // 12-31-26 12:30p
    set_mtime(d.file(".hid"), 2010, 10, 10, 23, 59);   // 10-10-10 6:59p
    // 4:00 UTC on the 11th is 11:00p on the 10th local time, so the date column has to move back
    // along with the hour.
    set_mtime(d.file("dir.c"), 2011, 11, 11, 4, 0);    // 11-10-11 11:00p
    d.write("start.txt", "first\nsecond\n");
    RunResult r = run_macro(d, R"(
  load_files 'start.txt'
  insert_file_list '*.c'
  say '= c files: ' || rc || ' line ' || .line
  insert_file_list '+hd -D ./*.?id'
  say '= hidden: ' || rc || ' line ' || .line
  insert_file_list '+D +V dir*'
  say '= directory: ' || rc || ' line ' || .line
  insert_file_list 'no*.x'
  say '= nothing: ' || rc || ' line ' || .line
  insert_file_list '+X'
  say '= bad option: ' || rc || ' line ' || .line
  insert_file_list 'missing/*.*'
  say '= missing directory: ' || rc || ' line ' || .line
  top
  up
  insert_file_list 'a.txt'
  say '= at the top: ' || rc || ' line ' || .line
  write_file '-S out.txt'
)");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("c files: 0 line 3\n"
              "hidden: 0 line 4\n"
              "directory: 0 line 5\n"
              "nothing: -2 line 5\n"
              "bad option: -3030 line 5\n"
              "missing directory: -3 line 5\n"
              "at the top: 0 line 1\n",
              said(r.out));
    // Zed.c comes before b.c because capital letters sort ahead of small ones in character order.
    const std::string want = row("0", "3-07-92", "9:05a", "-----", "a.txt") + "\n" +
                             "first\n" +
                             row("123456", "12-31-26", "12:30p", "-----", "Zed.c") + "\n" +
                             row("5", "1-01-00", "12:07a", "-----", "b.c") + "\n" +
                             row("1", "10-10-10", "6:59p", "-H---", ".hid") + "\n" +
                             row("<DIR>", "11-10-11", "11:00p", "---D-", "dir.c") + "\n" +
                             "second\n";
    EXPECT_EQ(want, read_file(d.file("out.txt")));
}

TEST(Listing, TreeDepthFirstWithDirectories) {
    TempDir d;
    ASSERT_EQ(0, ::mkdir(d.file("top").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(d.file("top/b").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(d.file("top/b/deep").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(d.file("top/c").c_str(), 0755));
    // This directory holds a file that matches '*.e', so the expected lines also show that the
    // tree listing does not enter hidden directories by default.
    ASSERT_EQ(0, ::mkdir(d.file("top/.git").c_str(), 0755));
    d.write("top/z.e", "1");
    d.write("top/b/x.e", "22");
    d.write("top/b/deep/y.e", "333");
    d.write("top/c/w.e", "4444");
    d.write("top/c/skip.txt", "");
    d.write("top/.git/hidden.e", "");
    const std::string files[] = {"top/z.e", "top/b/x.e", "top/b/deep/y.e", "top/c/w.e"};
    for (const auto& f : files) set_mtime(d.file(f), 2020, 6, 15, 17, 0);  // 12:00p local
    d.write("start.txt", "start\n");
    RunResult r = run_macro(d, R"(
  load_files 'start.txt'
  insert_file_list '+T +P top/*.e'
  say '= tree: ' || rc || ' line ' || .line
  insert_file_list '+T -T top/*.e'
  say '= flat: ' || rc || ' line ' || .line
  write_file 'out.txt'
)");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("tree: 0 line 5\nflat: 0 line 6\n", said(r.out));
    const std::string top = d.path() + "/top/";
    // A directory's own files come before those of its subdirectories, and b is finished down to
    // b/deep before c begins.
    const std::string want = "start\n" + row("1", "6-15-20", "12:00p", "-----", top + "z.e") + "\n" +
                             row("2", "6-15-20", "12:00p", "-----", top + "b/x.e") + "\n" +
                             row("3", "6-15-20", "12:00p", "-----", top + "b/deep/y.e") + "\n" +
                             row("4", "6-15-20", "12:00p", "-----", top + "c/w.e") + "\n" +
                             row("1", "6-15-20", "12:00p", "-----", "z.e") + "\n";
    EXPECT_EQ(want, read_file(d.file("out.txt")));
}

TEST(Listing, ReadOnlyAttribute) {
    if (is_root()) GTEST_SKIP() << "running as root: every file is writable";
    TempDir d;
    d.write("r.txt", "r");
    ASSERT_EQ(0, ::chmod(d.file("r.txt").c_str(), 0444));
    d.write("start.txt", "start\n");
    RunResult r = run_macro(d, R"(
  load_files 'start.txt'
  insert_file_list 'r.txt'
  write_file 'out.txt'
)");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // Only the attributes and the name are searched for, because the file's time was not set and
    // the date columns vary from run to run.
    EXPECT_NE(std::string::npos, read_file(d.file("out.txt")).find(" R----  r.txt")) << read_file(d.file("out.txt"));
}

// Sizes of 1 GB and more: the field takes the two blanks before it, and
// past 11 digits counts KB, so the columns after it stay where macros read
// them; smaller sizes keep their place. Sparse files give the sizes.
TEST(Listing, LargeSizesKeepTheColumns) {
    TempDir d;
    // Nine digits fill the normal field, ten use one of the leading blanks and eleven use both.
    // 214748364800 has twelve digits, so it is divided by 1024 and shown as 209715200K. The extra
    // 5 in c.dat reveals a size cut to 32 bits, which would come out as 5.
    const struct { const char* name; unsigned long long size; const char* field; } cases[] = {
        {"a.dat", 999999999ULL, "  999999999"},
        {"b.dat", 1073741824ULL, " 1073741824"},
        {"c.dat", 4294967296ULL + 5, " 4294967301"},
        {"d.dat", 10737418240ULL, "10737418240"},
        {"e.dat", 214748364800ULL, " 209715200K"},
    };
    for (const auto& c : cases) {
        d.write(c.name, "");
        // truncate extends the empty file without writing data, so a file of 200 GB needs almost
        // no disk space where sparse files are supported.
        ASSERT_EQ(0, ::truncate(d.file(c.name).c_str(), static_cast<off_t>(c.size))) << c.name;
    }
    d.write("start.txt", "");
    RunResult r = run_macro(d, R"(
  load_files 'start.txt'
  insert_file_list '*.dat'
  say '= ' || rc || ' ' || .line
  write_file 'out.txt'
)");
    EXPECT_EQ("0 6\n", said(r.out)) << r.out << r.err;
    std::istringstream lines(read_file(d.file("out.txt")));
    std::string line;
    std::getline(lines, line);  // the empty first line
    for (const auto& c : cases) {
        ASSERT_TRUE(std::getline(lines, line)) << c.name;
        // The name is the last column, so a carriage return left at the end of the line would make
        // its comparison fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first 11 characters are the two leading blanks and the 9-character size field, which
        // is the whole room a large size may use.
        EXPECT_EQ(c.field, line.substr(0, 11)) << c.name;
        EXPECT_EQ(c.name, line.substr(37)) << c.name;
    }
}

}  // namespace
