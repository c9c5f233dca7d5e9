// The engine tests' fixture: an engine started for one test in a
// temporary directory of its own. Files come from the one set of test
// helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/buffer.h"
#include "engine/cache.h"
#include "engine/files.h"
#include "tests/run_program.h"

using torve_tests::file_exists;
using torve_tests::read_file;
using torve_tests::write_file;

// Starts the engine (optionally with a memory limit in KB and a size
// setting) in a fresh temporary directory and shuts it down afterwards.
class EngineTest : public ::testing::Test {
 protected:
  void start(std::int32_t mem_kb = -1, std::int32_t size_setting = 4);
  void SetUp() override;
  void TearDown() override;
  std::string dir;
  std::unique_ptr<torve_tests::TempDir> tmp;
  bool started = false;
  std::vector<MsgCode> notices;
  static void record_notice(MsgCode code, void* ctx);
};

// A buffer record for one test: initialised here, released when it goes.
struct TBuf : BufRec {
  bool ok;
  TBuf() { ok = buf_init(*this) == 0; }
  ~TBuf() { buf_release(*this); }
  TBuf(const TBuf&) = delete;
};

// All lines of a buffer, from line 1.
std::vector<std::string> all_lines(BufRec& buf);
