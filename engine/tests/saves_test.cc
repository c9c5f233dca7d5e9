// Saves of a file read lazily, over many chunks, with a small cache: plain,
// stripped (S) and in place (a hard-linked file) write exactly the text, read
// no more of the file than the lines they change, and leave the buffer
// reading on from the old bytes; an in-place write that fails puts the old
// file back.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <dirent.h>

#include "engine/internal.h"
#include "engine/recovery_image.h"
#include "engine/safe_write.h"
#include "engine/tests/test_util.h"

namespace {

struct stat stat_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st;
}

// Save temporaries left in a directory.
int temporaries_in(const std::string& path) {
  int n = 0;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind("$trvsv.", 0) == 0;
    closedir(d);
  }
  return n;
}

std::string strip_blanks(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t e = text.find('\n', i);
    std::size_t end = e == std::string::npos ? text.size() : e;
    std::size_t t = end > i && text[end - 1] == '\r' ? end - 1 : end;
    std::size_t k = t;
    while (k > i && text[k - 1] == ' ') k--;
    out.append(text, i, k - i);
    out.append(text, t, end - t);
    if (e == std::string::npos) break;
    out += '\n';
    i = e + 1;
  }
  return out;
}

// Lines of the file, every 3000th with trailing blanks (10 in all), of the
// given end; a last line without one when `bare`.
std::string make_text(const std::string& end, bool bare) {
  std::string t;
  for (int i = 0; i < 30000; i++)
    t += "line " + std::to_string(i) + std::string(i % 37, 'x') + (i % 3000 == 5 ? "   " : "") + end;
  if (bare) t += "last line, no end  ";
  return t;
}

// Every 2000th line of `text` (LF ends) starts with a tab, and has eight
// blanks inside for T to make one.
std::string tabbed(const std::string& text) {
  std::string t;
  int n = 0;
  for (std::size_t at = 0; at < text.size(); n++) {
    std::size_t e = text.find('\n', at);
    e = e == std::string::npos ? text.size() : e + 1;
    if (n % 2000 == 7) t += "\tan        x ";
    t.append(text, at, e - at);
    at = e;
  }
  return t;
}

std::string replace_line(const std::string& text, const std::string& end, int n, const std::string& with) {
  std::size_t at = 0;
  for (int i = 1; i < n; i++) at = text.find(end, at) + end.size();
  std::size_t e = text.find(end, at);
  return text.substr(0, at) + with + text.substr(e);
}

class Saves : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    start(64);  // a cache far below the files: they are read lazily
    engine_detail::extent_max = 5 * engine_geometry().chunk;
  }
  void TearDown() override {
    engine_detail::extent_max = std::int64_t{1} << 30;
    EngineTest::TearDown();
  }
  std::string backup_of(const std::string& path) {
    std::string b;
    EXPECT_EQ(backup_path(path, 'S', &b), 0);
    return b;
  }
};

TEST_F(Saves, LazyFileSavedPlainStrippedAndInPlace) {
  struct Row {
    const char* name;
    std::uint16_t opt;
    bool own_name;  // else over the other file, "out"
    bool linked;    // the file written has a second hard link: in place
  } rows[] = {
      {"plain, another name", 0, false, false},
      {"plain, own name", 0, true, false},
      {"stripped, another name", SAVE_S, false, false},
      {"stripped, own name", SAVE_S, true, false},
      {"in place", 0, true, true},
      {"in place, stripped", SAVE_S, true, true},
      {"in place, no backup (O)", SAVE_O, true, true},
      {"in place over another file", 0, false, true},
  };
  struct Text {
    const char* name;
    std::string end;
    bool bare;
  } texts[] = {{"lf", "\n", false}, {"cr lf, no final end", "\r\n", true}};
  for (const Text& k : texts)
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(k.name) + ": " + r.name);
    const std::string text = make_text(k.end, k.bare);
    ASSERT_GT(static_cast<std::int64_t>(text.size()), read_whole_limit());
    const std::string path = dir + "/f", out = dir + "/out", other = dir + "/other";
    unlink(path.c_str());
    unlink(out.c_str());
    unlink(other.c_str());
    ::system(("rm -rf '" + dir + "/backup-tree'").c_str());
    write_file(path, text);
    const std::string target = r.own_name ? path : out;
    if (!r.own_name) write_file(out, "the old out\n");
    if (r.linked) {
      ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
    }
    const std::string before_target = read_file(target);
    const ino_t ino = stat_of(target).st_ino;

    TBuf b;
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
    ASSERT_EQ(line_goto(c, 20000), 0);
    PBuf now("edited in the middle  ");
    ASSERT_EQ(line_replace(now, c), 0);
    std::string want = replace_line(text, k.end, 20000, "edited in the middle  ");
    if (r.opt & SAVE_S) want = strip_blanks(want);

    const std::int32_t reads = cache_stats().chunk_reads;
    PBuf name(target);
    ASSERT_EQ(buf_save(b, SAVE_A | r.opt, r.own_name ? nullptr : static_cast<const PStr*>(name)), 0);
    // Only the chunks of lines changed were read, a few for each (a line
    // is found whole across chunk ends): 11 lines of a file of ~250 chunks.
    const std::int64_t chunks = static_cast<std::int64_t>(text.size()) / engine_geometry().chunk;
    ASSERT_GT(chunks, 200);
    EXPECT_LE(cache_stats().chunk_reads - reads, 50);
    EXPECT_TRUE(read_file(target) == want) << "saved bytes differ";
    if (r.linked) {
      EXPECT_EQ(stat_of(target).st_ino, ino);
      EXPECT_EQ(stat_of(target).st_nlink, 2u);
      EXPECT_TRUE(read_file(other) == want);
    }
    if (!(r.opt & SAVE_O)) {
      EXPECT_TRUE(read_file(backup_of(target)) == before_target) << "backup";
    }
    EXPECT_EQ(temporaries_in(dir), 0);
    EXPECT_EQ(temporaries_in(engine_detail::dir_of(backup_of(target))), 0);

    // The buffer reads on from the old bytes (a copy, once the file was
    // written over): its text is what was saved, and saves again.
    ASSERT_EQ(line_goto(c, 1), 0);
    PBuf first("first line changed");
    ASSERT_EQ(line_replace(first, c), 0);
    want = replace_line(want, k.end, 1, "first line changed");
    ASSERT_EQ(buf_save(b, SAVE_A | r.opt, r.own_name ? nullptr : static_cast<const PStr*>(name)), 0);
    EXPECT_TRUE(read_file(target) == want) << "second save";
    if (r.linked) {
      EXPECT_EQ(stat_of(target).st_ino, ino);
    }
  }
}

// An in-place write that fails (here past the file size limit) puts the
// old bytes back, and the file's times with them, so that the buffer still
// reads the file it opened; the buffer keeps its changes and saves once
// there is room.
TEST_F(Saves, FailedInPlaceWritePutsTheOldFileBack) {
  const std::string text = make_text("\n", false);
  const std::string path = dir + "/f", other = dir + "/other";
  write_file(path, text);
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  const struct stat old = stat_of(path);
  for (std::uint16_t opt : {std::uint16_t{0}, SAVE_O}) {
    SCOPED_TRACE(opt ? "no backup" : "backup");
    TBuf b;
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
    ASSERT_EQ(line_goto(c, 4000), 0);
    PBuf now(std::string(200, 'N'));
    for (int i = 0; i < 40; i++) ASSERT_EQ(line_insert(now, c), 0);  // 8 KB more
    std::size_t at = 0;
    for (int i = 0; i < 4000; i++) at = text.find('\n', at) + 1;
    std::string want = text.substr(0, at);
    for (int i = 0; i < 40; i++) want += std::string(200, 'N') + "\n";
    want += text.substr(at);

    struct rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    struct sigaction quiet{}, before{};
    quiet.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &quiet, &before);
    struct rlimit small = was;
    small.rlim_cur = static_cast<rlim_t>(text.size() + 1000);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const MsgCode rc = buf_save(b, SAVE_A | opt, nullptr);
    setrlimit(RLIMIT_FSIZE, &was);
    sigaction(SIGXFSZ, &before, nullptr);

    EXPECT_EQ(rc, MSG_DISK_FULL);
    EXPECT_TRUE(read_file(path) == text) << "the old file is not back";
    const struct stat now_st = stat_of(path);
    EXPECT_EQ(now_st.st_ino, old.st_ino);
    EXPECT_EQ(now_st.st_nlink, 2u);
    EXPECT_EQ(now_st.st_mtim.tv_sec, old.st_mtim.tv_sec);
    EXPECT_EQ(now_st.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
    EXPECT_TRUE(b.modified);
    EXPECT_EQ(temporaries_in(dir), 0);
    // With room again the same save goes through, asking nothing: the file
    // is the one the buffer read.
    ASSERT_EQ(buf_save(b, SAVE_A | opt, nullptr), 0);
    EXPECT_TRUE(read_file(path) == want);
    EXPECT_EQ(stat_of(path).st_ino, old.st_ino);
    // Back to the old text for the next round.
    write_file(path, text);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), std::array<timespec, 2>{old.st_atim, old.st_mtim}.data(), 0), 0);
  }
}


// Records and raw loads are saved as stored, straight from the file too:
// the saved bytes are the file's, and no chunk is read for them, to
// another name or in place.
TEST_F(Saves, RecordsAndRawLoadsSaveWithoutReadingIn) {
  std::string text;
  for (int i = 0; i < 30000; i++) text += "rec " + std::to_string(i) + std::string(i % 11, '.') + (i % 3 ? "\n" : "\r\n");
  struct Row {
    const char* name;
    LoadOptions load;
    bool in_place;
  } rows[] = {
      {"raw", {.mode = LOAD_RAW}, false},
      {"raw, in place", {.mode = LOAD_RAW}, true},
      {"records of 7", {.rec_len = 7}, false},
      {"records of 7, in place", {.rec_len = 7}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir + "/f", other = dir + "/other", out = dir + "/out";
    unlink(path.c_str());
    unlink(other.c_str());
    unlink(out.c_str());
    write_file(path, text);
    if (r.in_place) {
      ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    }
    TBuf b;
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, path.c_str(), r.load), 0);
    const std::int32_t reads = cache_stats().chunk_reads;
    PBuf name(out);
    ASSERT_EQ(buf_save(b, SAVE_A | SAVE_O, r.in_place ? nullptr : static_cast<const PStr*>(name)), 0);
    EXPECT_LE(cache_stats().chunk_reads - reads, 2);
    EXPECT_TRUE(read_file(r.in_place ? path : out) == text);
    if (r.in_place) {
      EXPECT_EQ(stat_of(path).st_nlink, 2u);
    }
  }
}


// Across file systems the host may not copy from file to file: the save
// and the backup copy read instead, with the same bytes. Here the other
// file system is /dev/shm (skipped where it is the same as the test's).
TEST_F(Saves, AcrossFileSystemsTheCopiesRead) {
  char shm[] = "/dev/shm/trvsave.XXXXXX";
  if (!mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm";
  struct Cleanup {
    std::string d;
    ~Cleanup() { ::system(("rm -rf '" + d + "'").c_str()); }
  } cleanup{shm};
  if (stat_of(shm).st_dev == stat_of(dir).st_dev) GTEST_SKIP() << "/dev/shm is the test's file system";
  const std::string text = make_text("\n", false);
  const std::string path = dir + "/f", out = std::string(shm) + "/out", other = dir + "/other";
  write_file(path, text);
  ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
  setenv("TORVEBACKUP", (std::string(shm) + "/bk/").c_str(), 1);
  TBuf b;
  LineCursor c;
  ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
  ASSERT_EQ(line_goto(c, 20000), 0);
  PBuf now("edited in the middle");
  ASSERT_EQ(line_replace(now, c), 0);
  const std::string want = replace_line(text, "\n", 20000, "edited in the middle");
  // To a file on the other file system.
  PBuf name(out);
  ASSERT_EQ(buf_save(b, SAVE_A, name), 0);
  EXPECT_TRUE(read_file(out) == want);
  // In place (a hard-linked file), its backup copied to the other one.
  ASSERT_EQ(buf_save(b, SAVE_A, nullptr), 0);
  EXPECT_TRUE(read_file(path) == want);
  EXPECT_EQ(stat_of(path).st_nlink, 2u);
  std::string bk;
  ASSERT_EQ(backup_path(path, 'S', &bk), 0);
  EXPECT_TRUE(read_file(bk) == text) << "backup";
  // The buffer reads on from that copy.
  EXPECT_EQ(all_lines(b).size(), 30000u);
  EXPECT_EQ(all_lines(b)[29999], "line 29999" + std::string(29999 % 37, 'x'));
}


// A strip of a file whose lines nearly all end in blanks (runs of them in
// every block, lines across block ends, CR LF and a last line without an
// end): file and buffer are the text stripped.
TEST_F(Saves, StripOfBlanksOnEveryLine) {
  for (const char* end : {"\n", "\r\n"}) {
    SCOPED_TRACE(std::string(end).size() == 2 ? "cr lf" : "lf");
    std::string text;
    for (int i = 0; i < 20000; i++)
      text += "l" + std::to_string(i) + (i % 97 == 0 ? std::string(300, 'w') : "") + std::string(i % 5 ? i % 4 + 1 : 0, ' ') + end;
    text += "last   ";
    const std::string path = dir + "/f", out = dir + "/out";
    write_file(path, text);
    TBuf b;
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
    PBuf name(out);
    ASSERT_EQ(buf_save(b, SAVE_A | SAVE_S, name), 0);
    const std::string want = strip_blanks(text);
    EXPECT_TRUE(read_file(out) == want);
    std::string now;
    for (const std::string& l : all_lines(b)) now += l + end;
    now.resize(now.size() - std::string(end).size());
    EXPECT_TRUE(now == want) << "the buffer";
  }
}


// After a save to its own name the buffer reads on from the old bytes,
// which the file under the name no longer holds; the recovery image of the
// changes made after the save still fits that file and rebuilds exactly
// the buffer's text, as it does without a save: with a backup, without one
// (the old file then has no name), in place, for a last line without an
// end and for a final Ctrl-Z. Saves that write line by line (S, E, T) too:
// the lines they write as stored are referred to in the file, the ones
// they change (in the file only, for E and T) go in the image, and the
// places noted stay few: one per stretch of lines written as stored.
TEST_F(Saves, RecoveryImageAfterASaveFitsTheSavedFile) {
  setenv("HOME", dir.c_str(), 1);
  struct Text {
    const char* name;
    std::string bytes;
  } texts[] = {
      {"lf", make_text("\n", false)},
      {"no final end", make_text("\n", true)},
      {"cr lf, ctrl-z", make_text("\r\n", false) + "\x1a"},
      {"tabs", tabbed(make_text("\n", true))},
  };
  struct Row {
    const char* name;
    std::uint16_t opt;
    bool linked;
  } rows[] = {{"not saved", 0xFFFF, false}, {"backup", 0, false}, {"no backup", SAVE_O, false},
              {"in place", 0, true},          {"S", SAVE_S, false},  {"S, no backup", SAVE_S | SAVE_O, false},
              {"S, in place", SAVE_S, true},  {"E", SAVE_E, false},  {"E, in place", SAVE_E, true},
              {"T", SAVE_T, false}};
  for (const Text& k : texts)
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(k.name) + ", " + r.name);
    const std::string path = dir + "/f", other = dir + "/other", want_path = dir + "/want";
    unlink(path.c_str());
    unlink(other.c_str());
    ::system(("rm -rf '" + dir + "/backup-tree' '" + dir + "/.torve'").c_str());
    write_file(path, k.bytes);
    if (r.linked) {
      ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    }
    TBuf b;
    LineCursor c;
    ASSERT_EQ(buf_load(c, b, path.c_str(), {}), 0);
    ASSERT_EQ(line_goto(c, 10), 0);
    PBuf first("changed before the save");
    ASSERT_EQ(line_replace(first, c), 0);
    if (r.opt != 0xFFFF) {
      ASSERT_EQ(buf_save(b, SAVE_A | r.opt, nullptr), 0);
      ASSERT_FALSE(b.saved_runs.empty());
      EXPECT_LE(b.saved_runs.size(), 40u);
    }
    // Changes after the save: a line in the middle, one after the last.
    ASSERT_EQ(line_goto(c, 20000), 0);
    PBuf mid("changed after the save");
    ASSERT_EQ(line_replace(mid, c), 0);
    ASSERT_EQ(line_bottom(c, b), 0);
    PBuf tail("a line after the last");
    ASSERT_EQ(line_insert(tail, c), 0);
    b.modified = 1;
    PBuf want_name(want_path);
    recovery_images_update();
    ASSERT_EQ(buf_save(b, SAVE_A | SAVE_O | SAVE_DROP_Z, want_name), 0);
    std::string copy;
    ASSERT_EQ(recovery_image_restore(path, &copy), 0);
    // A last line without an end stays without one.
    EXPECT_TRUE(read_file(copy) == read_file(want_path)) << "the recovery copy";
    ::unlink(copy.c_str());
    ::unlink(want_path.c_str());
  }
}

}  // namespace
