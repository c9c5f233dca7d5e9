// The file loader on any bytes, with load options from the first byte:
// every line can be walked, the buffer saved and read back.
#include <string>

#include "engine/buffer.h"
#include "engine/files.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = [] {
    fuzz::scratch();
    // A small cache, so that chunks are read lazily and blocks spill.
    return engine_init(12, -1, nullptr, 4) == 0;
  }();
  if (!ready || size == 0) return 0;
  std::uint8_t opt = data[0];
  std::string path = fuzz::write_input("load.txt", data + 1, size - 1);
  static BufRec buf;
  if (buf_init(buf) != 0) return 0;
  LoadOptions lo;
  lo.read_now = opt & 1;
  lo.stop_at_ctrl_z = opt & 2;
  lo.mode = (opt & 4) ? LOAD_RAW : LOAD_TEXT;
  lo.rec_len = (opt & 8) ? static_cast<std::uint8_t>(2 + (opt >> 4)) : 0;
  if (opt & 0x80) buf.expand_tabs_on_load = 1;
  LineCursor c;
  if (buf_load(c, buf, path.c_str(), lo) == 0) {
    LineCursor w;
    line_top(w, buf);
    int n = 0;
    while (line_next(w) == 0 && n++ < 1000000) {
      const std::uint8_t* p;
      std::int32_t l;
      if (line_get(w, &p, &l) != 0) break;
    }
    LineCursor e;
    (void)line_bottom(e, buf);
    PStr out[BUF_NAME_CAP + 1];
    pstr_set(out, fuzz::scratch() + "/saved.txt", BUF_NAME_CAP);
    (void)buf_save(buf, SAVE_A | SAVE_O | ((opt & 0x40) ? SAVE_T : 0), out);
  }
  buf_release(buf);
  return 0;
}
