// Tab stops and the conversions between text positions and display columns.
#include "engine/buffer.h"

std::int32_t tab_next(const BufRec& buf, std::int32_t k) {
  for (int i = 0; i < TAB_STOP_COUNT; i++) {
    std::int32_t s = buf.tabs[i];
    if (s == 255) break;
    if (s > k) return s;
  }
  return k - ((k - 1) % 8) + 8;
}

bool tabs_expand(const BufRec& buf) { return buf.rec_len == 0 && buf.tab_display != 1; }

MsgCode column_convert(const BufRec& buf, const std::uint8_t* text, std::int32_t len,
                       char mode, std::int32_t value, std::int32_t* result) {
  bool ex = tabs_expand(buf);
  std::int32_t col = 1;
  switch (mode) {
    case 'I': {
      std::int32_t i = 1;
      for (; i < value && i <= len; i++) col = (ex && text[i - 1] == '\t') ? tab_next(buf, col) : col + 1;
      *result = col + (value > i ? value - i : 0);
      return 0;
    }
    case 'T':
    case 'P': {
      for (std::int32_t i = 1; i <= len; i++) {
        std::int32_t next = (ex && text[i - 1] == '\t') ? tab_next(buf, col) : col + 1;
        if (value < next) {
          if (value <= col) *result = i;
          else *result = mode == 'T' ? -i : i;
          return 0;
        }
        col = next;
      }
      *result = len + 1 + (value > col ? value - col : 0);
      return 0;
    }
    case 'L':
      for (std::int32_t i = 1; i <= len; i++)
        col = (ex && text[i - 1] == '\t') ? tab_next(buf, col) : col + 1;
      *result = col - 1;
      return 0;
    default:
      return MSG_INVALID_ARGUMENT;
  }
}

void line_display(PStr* dst, const BufRec& buf, const std::uint8_t* text, std::int32_t len,
                  std::int32_t k, std::int32_t w, bool show_tabs) {
  if (w > LINE_TEXT_MAX) w = LINE_TEXT_MAX;
  if (k < 1) k = 1;
  bool ex = tabs_expand(buf);
  if (w < 0) w = 0;
  if (k > 0x7FFFFFFF - LINE_TEXT_MAX) k = 0x7FFFFFFF - LINE_TEXT_MAX;  // no overflow below
  std::int32_t out = 0, col = 1, last = k + w - 1;
  for (std::int32_t i = 0; i < len && col <= last; i++) {
    std::uint8_t ch = text[i];
    if (ex && ch == '\t') {
      std::int32_t next = tab_next(buf, col);
      for (std::int32_t c = col; c < next && c <= last; c++)
        if (c >= k) dst[1 + out++] = (show_tabs && c == col) ? '\t' : ' ';
      col = next;
    } else {
      if (col >= k) dst[1 + out++] = ch;
      col++;
    }
  }
  dst[0] = static_cast<PStr>(out);
}
