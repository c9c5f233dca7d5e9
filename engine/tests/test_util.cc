#include "engine/tests/test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

std::string make_temp_dir() {
  char tmpl[] = "/tmp/engine_test_XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? std::string(d) : std::string("/tmp");
}

void remove_tree(const std::string& dir) {
  std::string cmd = "chmod -R u+w '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {}
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void EngineTest::record_notice(MsgCode code, void* ctx) {
  static_cast<EngineTest*>(ctx)->notices.push_back(code);
}

void EngineTest::SetUp() {
  dir = make_temp_dir();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // Backups of saves stay inside the test's directory.
  setenv("TORVEBACKUP", (dir + "/backup-tree/").c_str(), 1);
}

void EngineTest::start(std::int32_t mem_kb, std::int32_t size_setting) {
  PStr sd[BUF_NAME_CAP + 1];
  pstr_set(sd, dir, BUF_NAME_CAP);
  ASSERT_EQ(engine_init(mem_kb, -1, sd, size_setting), 0);
  engine_set_notice(record_notice, this);
  started = true;
}

void EngineTest::TearDown() {
  if (started) engine_shutdown();
  engine_set_notice(nullptr, nullptr);
  engine_set_fix_positions(nullptr, nullptr);
  cache_set_retry_prompt(nullptr, nullptr);
  if (chdir("/") != 0) {}
  remove_tree(dir);
}

std::vector<std::string> all_lines(BufRec& buf) {
  std::vector<std::string> out;
  LineCursor c;
  line_top(c, buf);
  while (line_next(c) == 0) {
    const std::uint8_t* p;
    std::int32_t l;
    if (line_get(c, &p, &l) != 0) break;
    out.emplace_back(reinterpret_cast<const char*>(p), l);
  }
  return out;
}
