/*
 * Moves each test into a temporary directory, starts the engine only when the test calls start,
 * and clears hooks and directory afterwards.
 */
#include "engine/tests/test_util.h"

#include <cstdlib>
#include <unistd.h>

void EngineTest::record_notice(MsgCode code, void* ctx) {
  static_cast<EngineTest*>(ctx)->notices.push_back(code);
}

void EngineTest::SetUp() {
  tmp = std::make_unique<torve_tests::TempDir>();
  dir = tmp->path();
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
  // A test that shuts the engine down itself clears started, so it isn't shut down twice.
  if (started) engine_shutdown();
  engine_set_notice(nullptr, nullptr);
  engine_set_fix_positions(nullptr, nullptr);
  cache_set_retry_prompt(nullptr, nullptr);
  // The process leaves the directory before tmp lets go of it.
  if (chdir("/") != 0) {}
  tmp.reset();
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
