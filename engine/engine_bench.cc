// Timing probe for bench/engine.sh: opens a file in a buffer and reads its
// first screen of lines, then goes to its last line. Prints milliseconds.
#include <chrono>
#include <cstdio>

#include "engine/buffer.h"
#include "engine/files.h"

namespace {
double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}
BufRec g_buf;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: engine_bench file\n");
    return 1;
  }
  if (engine_init(-1, -1, nullptr, 0) != 0 || buf_init(g_buf) != 0) return 1;
  auto t0 = std::chrono::steady_clock::now();
  LineCursor c;
  if (buf_load(c, g_buf, argv[1], {}) != 0) return 1;
  std::size_t bytes = 0;
  for (int i = 0; i < 50; i++) {
    const std::uint8_t* p;
    std::int32_t l;
    if (line_get(c, &p, &l) != 0) return 1;
    bytes += static_cast<std::size_t>(l);
    if (line_next(c) != 0) break;
  }
  double open_ms = ms_since(t0);
  auto t1 = std::chrono::steady_clock::now();
  LineCursor last;
  if (line_bottom(last, g_buf) != 0) return 1;
  double bottom_ms = ms_since(t1);
  std::printf("open_first_screen_ms %.3f\ngoto_last_line_ms %.3f\nlines %ld\nscreen_bytes %zu\n",
              open_ms, bottom_ms, static_cast<long>(last.line), bytes);
  engine_shutdown();
  return 0;
}
