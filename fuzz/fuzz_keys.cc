// The terminal key decoder on any byte stream, fed in pieces: every event
// comes out, nothing is read past the input.
#include "editor/edit/term_decoder.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  torve::edit::TermDecoder d((data[0] & 1) != 0);
  std::size_t at = 1;
  torve::edit::InputEvent ev;
  while (at < size) {
    std::size_t piece = 1 + data[at] % 16;
    if (piece > size - at) piece = size - at;
    d.feed(data + at, piece);
    at += piece;
    while (d.next(&ev, false)) {}
  }
  while (d.next(&ev, true)) {}
  return 0;
}
