// The state file: written by write-state, read back at the next start, and
// used as backing store for code swapped out under a code limit.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/run_program.h"

using namespace torve_tests;

namespace {

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> out;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

const char* kWorld = R"(
universal counter
defmain
  parse value arg(1) with what path .
  if what == 'write' then
    counter = 41
    n = insert_name('kept-name', 2048, 'kept value')
    set_name_help n, 99
    t = insert_name('extra-keys', 8)
    set_keytab_index t, key2index('e'), find_index('cmd_e')
    set_keytab_index find_index('default-keys'), key2index('k'), t
    call cursor_shape('100 200 300 400 500 600 700 800')
    call color_set('M')
    call color_field(4, 33, 'D', 'C')
    call color_field(6, 44, 'D', 'M')
    call mou_config('0 300 12345 7')
    call mou_mode(1)
    write_state path
    say 'written ' || rc
    exit 0
  endif
  counter = counter + 1
  n = find_index('kept-name')
  say 'counter ' || counter || ' name ' || name_info(n) || ' help ' || name_help(n)
  colours = color_field(4, '', 'D', 'C') || ' ' || color_field(6, '', 'D', 'M') || ' window ' || color_field(6)
  say 'shape ' || cursor_shape() || ' set ' || color_set() || ' defaults ' || colours || ' mouse ' || mou_config() || ' ' || mou_mode()
defc cmd_a = say 'cmd a'
defc cmd_e = say 'cmd e'
defc rewrite
  write_state 'st.sta'
  say 'rewritten ' || rc
defc elsewhere
  write_state 'other.sta'
  say 'other ' || rc || ' ' || editor_name('S')
defc finish = exit 0
def 'a' = cmd_a
def 'w' = rewrite
def 'o' = elsewhere
def 'q' = finish
)";

TEST(State, WrittenAndReadBack) {
    TempDir d;
    ASSERT_EQ("", compile(d, "world", kWorld));
    RunResult r = run_torve(d, {"-x", "world.ex", "write", "st.sta"}, "");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("written 0\n", r.out);
    // Names, bindings (with a key table made at run time as a prefix),
    // global values and the saved settings (the first window takes its
    // colours from the restored defaults) come back; with and without a
    // code limit.
    const std::string settings =
        "shape 100 200 300 400 500 600 700 800 set M defaults 33 44 window 44 mouse 0 300 12345 7 1\n";
    for (auto args : {std::vector<std::string>{"-x", "st.sta"}, std::vector<std::string>{"-st", "40", "-x", "st.sta"}}) {
        r = run_torve(d, args, "akeq");
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("counter 42 name kept value help 99\n" + settings + "cmd a\ncmd e\n", r.out);
    }
    // Rewriting the open state file goes through a temporary file that is
    // gone afterwards; the new file reads back the same.
    ASSERT_EQ(0, chmod(d.file("st.sta").c_str(), 0640));
    r = run_torve(d, {"-st", "40", "-x", "st.sta"}, "wq");
    EXPECT_EQ("counter 42 name kept value help 99\n" + settings + "rewritten 0\n", r.out);
    EXPECT_EQ((std::vector<std::string>{"st.sta", "world.e", "world.ex"}), list_dir(d.path()));
    // The file written in place of the old one keeps its permissions.
    struct stat sb;
    ASSERT_EQ(0, stat(d.file("st.sta").c_str(), &sb));
    EXPECT_EQ(0640u, sb.st_mode & 0777u);
    r = run_torve(d, {"-x", "st.sta"}, "akeq");
    EXPECT_EQ("counter 43 name kept value help 99\n" + settings + "cmd a\ncmd e\n", r.out);

    // Cut short anywhere (read whole, or lazily under a code limit): the
    // start is refused with a code's text, and the hint for -3000.
    std::string whole;
    {
        std::ifstream in(d.file("st.sta"), std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(whole.size(), 600u);
    for (size_t len : {size_t(3), size_t(6), size_t(30), whole.size() / 2, whole.size() - 1}) {
        d.write("cut.sta", whole.substr(0, len));
        for (const char* limit : {"0", "40"}) {
            r = run_torve(d, {"-st", limit, "-x", "cut.sta"}, "q");
            EXPECT_EQ(1, r.status) << len << " " << limit;
            EXPECT_EQ(0u, r.err.rfind("Incorrect version\nIf \"" + d.file("cut.sta") + "\"", 0))
                << len << " " << limit << ": " << r.err;
        }
    }

    // Under a code limit the file just written becomes the backing store,
    // and editor-name S names it.
    r = run_torve(d, {"-st", "40", "-x", "st.sta"}, "oq");
    EXPECT_EQ("counter 43 name kept value help 99\n" + settings + "other 0 " + d.file("other.sta") + "\n", r.out);
}

// Modules that together exceed a 40 KB code limit: every command runs,
// swapped-out code comes back from the state file, and the resident code
// never exceeds the limit.
TEST(State, CodeLimitKeepsResidentCodeWithinIt) {
    TempDir d;
    const int kModules = 6;
    std::string builder = "defmain\n  parse value arg(1) with what .\n  if what == 'build' then\n";
    for (int k = 1; k <= kModules; ++k) {
        std::ostringstream src;
        src << "defc big_" << k << "\n  say 'big " << k << "'\n";
        // About 10 KB of distinct constants per module.
        for (int i = 0; i < 50; ++i)
            src << "  x = '" << k << "-" << i << "-" << std::string(190, char('a' + (i % 26))) << "'\n";
        src << "def '" << k << "' = big_" << k << "\n";
        ASSERT_EQ("", compile(d, "big" + std::to_string(k), src.str()));
        builder += "  load 'big" + std::to_string(k) + "'\n";
    }
    builder += "  write_state 'big.sta'\n  say 'written ' || rc\n  exit 0\n  endif\n";
    ASSERT_EQ("", compile(d, "builder", builder));
    RunResult r = run_torve(d, {"-x", "builder.ex", "build"}, "");
    ASSERT_EQ("written 0\n", r.out) << r.err;

    std::string keys = "123456654321";
    r = run_torve(d, {"-st", "40", "-x", "big.sta"}, keys, {{"TORVE_TRACE_CODE", "1"}});
    std::string want;
    for (char c : std::string("123456654321")) want += std::string("big ") + c + "\n";
    EXPECT_EQ(want, r.out);
    std::istringstream lines(r.err);
    std::string line;
    int traced = 0;
    while (std::getline(lines, line)) {
        long resident = 0, limit = 0;
        if (std::sscanf(line.c_str(), "resident %ld limit %ld", &resident, &limit) != 2) continue;
        ++traced;
        EXPECT_EQ(40960, limit);
        EXPECT_LE(resident, 40960) << line;
        EXPECT_GT(resident, 0) << line;
    }
    EXPECT_GE(traced, 12);
}

// write-state follows a link to the file it names (the link stays a link),
// refuses anything that is not a regular file (a FIFO, a device), and its
// temporary cannot be redirected by names prepared in the directory.
TEST(State, WriteStateThroughLinksAndOntoOtherFiles) {
    TempDir d;
    ASSERT_EQ("", compile(d, "world", kWorld));
    ASSERT_EQ(0, mkdir(d.file("real").c_str(), 0755));
    ASSERT_EQ(0, symlink("real/st.sta", d.file("abs.sta").c_str()));
    // Names a guessing attacker might have prepared: links to a victim file.
    d.write("victim", "victim\n");
    for (int k = 0; k < 20; ++k)
        ASSERT_EQ(0, symlink(d.file("victim").c_str(), d.file("real/$torvesv." + std::to_string(k)).c_str()));
    RunResult r = run_torve(d, {"-x", "world.ex", "write", "abs.sta"}, "");
    EXPECT_EQ("written 0\n", r.out) << r.err;
    struct stat sb;
    ASSERT_EQ(0, lstat(d.file("abs.sta").c_str(), &sb));
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    ASSERT_EQ(0, lstat(d.file("real/st.sta").c_str(), &sb));
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ("victim\n", read_file(d.file("victim")));
    r = run_torve(d, {"-x", "abs.sta"}, "akeq");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("counter 42"));
    // Relative links too.
    ASSERT_EQ(0, symlink("real/st.sta", d.file("rel.sta").c_str()));
    r = run_torve(d, {"-x", "world.ex", "write", "rel.sta"}, "");
    EXPECT_EQ("written 0\n", r.out);
    ASSERT_EQ(0, lstat(d.file("rel.sta").c_str(), &sb));
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    // A FIFO and a device are never replaced by a regular file.
    ASSERT_EQ(0, mkfifo(d.file("fifo").c_str(), 0644));
    r = run_torve(d, {"-x", "world.ex", "write", "fifo"}, "");
    EXPECT_EQ("Access denied\nwritten -5\n", r.out);
    ASSERT_EQ(0, lstat(d.file("fifo").c_str(), &sb));
    EXPECT_TRUE(S_ISFIFO(sb.st_mode));
    if (mknod(d.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        r = run_torve(d, {"-x", "world.ex", "write", "null"}, "");
        EXPECT_EQ("Access denied\nwritten -5\n", r.out);
        ASSERT_EQ(0, lstat(d.file("null").c_str(), &sb));
        EXPECT_TRUE(S_ISCHR(sb.st_mode));
    }
    // No temporary is left beside the state file.
    for (const std::string& n : list_dir(d.file("real")))
        EXPECT_TRUE(n == "st.sta" || (n.rfind("$torvesv.", 0) == 0 && n.size() <= 11)) << n;
}

}  // namespace

namespace {

// Swapped-out code that the state file no longer holds is a read error
// ("Error reading file"), not a missing procedure, whether a key runs its
// command or another module calls its procedure. The retry prompt is
// answered with I (ignore).
TEST(State, SwappedOutCodeThatCannotBeReadBack) {
    TempDir d;
    std::string builder = "defmain\n  parse value arg(1) with what .\n  if what == 'build' then\n";
    for (int k = 1; k <= 3; ++k) {
        std::ostringstream src;
        src << "defc big_" << k << "\n  say 'big " << k << "'\n";
        for (int i = 0; i < 50; ++i)
            src << "  x = '" << k << "-" << i << "-" << std::string(190, char('a' + (i % 26))) << "'\n";
        src << "defproc proc_" << k << "\n  say 'proc " << k << "'\n";
        src << "def '" << k << "' = big_" << k << "\n";
        ASSERT_EQ("", compile(d, "big" + std::to_string(k), src.str()));
        builder += "  load 'big" + std::to_string(k) + "'\n";
    }
    builder += "  write_state 'big.sta'\n  say 'written ' || rc\n  exit 0\n  endif\n"
               "defc call_1\n  proc_1()\n"
               "defc cut_state\n  'truncate -s 2000 big.sta'\n  say 'cut ' || rc\n"
               "defc finish = exit 0\n"
               "def 'c' = cut_state\ndef 'p' = call_1\ndef 'q' = finish\n";
    ASSERT_EQ("", compile(d, "builder", builder));
    RunResult r = run_torve(d, {"-x", "builder.ex", "build"}, "");
    ASSERT_EQ("written 0\n", r.out) << r.err;
    // With a 12 KB limit only one module is resident: after 1, 2, 3 the
    // first is swapped out, and the cut file no longer holds it.
    r = run_torve(d, {"-st", "12", "-x", "big.sta"}, "123c1ipiq");
    EXPECT_EQ("big 1\nbig 2\nbig 3\ncut 0\nError reading file\nError reading file\n", r.out) << r.err;
}

}  // namespace

namespace {

// A state file written before prefix keys named their sub-tables one way
// holds the tables of one key under several spellings: the module's own
// "default-keys.c-x", and "C_X" and "c+x" made by hand, with "c+x" bound
// last. Read back, the spellings are one table (and so are their
// sub-tables): the last spelling's bindings win, the others stay
// reachable, and the one table is what the next state file holds.
TEST(State, PrefixTableSpellingsJoinWhenRead) {
    TempDir d;
    ASSERT_EQ("", compile(d, "world", R"(
defmain
  parse value arg(1) with what path .
  if what == 'write' then
    b = insert_name('default-keys.C-X', 8)
    set_keytab_index b, key2index(c_f), find_index('cmd_f')
    set_keytab_index b, key2index('o'), find_index('cmd_o_new')
    c = insert_name('default-keys.c+x', 8)
    set_keytab_index c, key2index(c_s), find_index('cmd_s_new')
    s = insert_name('default-keys.c+x.C+A', 8)
    set_keytab_index s, key2index('y'), find_index('cmd_y')
    set_keytab_index c, key2index(c_a), s
    set_keytab_index find_index('default-keys'), key2index(c_x), c
    write_state path
    say 'written ' || rc
    exit 0
  endif
defc cmd_s_old = say 's old'
defc cmd_s_new = say 's new'
defc cmd_d = say 'd'
defc cmd_f = say 'f'
defc cmd_o_old = say 'o old'
defc cmd_o_new = say 'o new'
defc cmd_y = say 'y'
defc cmd_z = say 'z'
defc key_not_defined = say 'not defined'
defc list_tables
  k = 0
  n = name_match('default-keys.', 1, 8)
  while n do
    k = k + 1
    n = name_match('default-keys.', 0, 8)
  endwhile
  say 'tables ' || k || ' ' || name_name(find_index('default-keys.c_x')) || ' ' || name_name(find_index('default-keys.C_X.C-A'))
defc rewrite
  write_state 'again.sta'
  say 'rewritten ' || rc
defc finish = exit 0
def c_x c_s = cmd_s_old
def c_x c_d = cmd_d
def c_x 'o' = cmd_o_old
def c_x c_a 'z' = cmd_z
def 'l' = list_tables
def 'w' = rewrite
def 'q' = finish
)"));
    RunResult r = run_torve(d, {"-x", "world.ex", "write", "st.sta"}, "lq");
    ASSERT_EQ("written 0\n", r.out) << r.err;
    // The names pool of an older file may hold an underscore.
    std::string st = read_file(d.file("st.sta"));
    size_t at = st.find("default-keys.C-X");
    ASSERT_NE(at, std::string::npos);
    st[at + 14] = '_';
    d.write("st.sta", st);

    const std::string keys = "\x18\x13\x18\x04\x18o\x18\x06\x18\x01z\x18\x01y";
    const std::string bound = "s new\nd\no new\nf\nz\ny\n";
    const std::string one = "tables 2 default-keys.c-x default-keys.c-x.c-a\n";
    for (const char* limit : {"0", "40"}) {
        r = run_torve(d, {"-st", limit, "-x", "st.sta"}, keys + "lwq");
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(bound + one + "rewritten 0\n", r.out) << limit;
        r = run_torve(d, {"-st", limit, "-x", "again.sta"}, keys + "lq");
        EXPECT_EQ(bound + one, r.out) << limit;
    }
}

}  // namespace
