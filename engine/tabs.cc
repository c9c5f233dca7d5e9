// Tab stops and the conversions between text positions and display columns.
#include "engine/buffer.h"
#include "lib/text/text.h"

std::int32_t tab_next(const BufRec& buf, std::int32_t k) {
  for (int i = 0; i < TAB_STOP_COUNT; i++) {
    std::int32_t s = buf.tabs[i];
    if (s == 255) break;
    if (s > k) return s;
  }
  return k - ((k - 1) % 8) + 8;
}

bool tabs_expand(const BufRec& buf) { return buf.rec_len == 0 && buf.tab_display != 1; }

namespace {

// The cells of the unit at byte i (0-based) that starts at column col.
inline std::int32_t unit_cells(const BufRec& buf, bool ex, const torve::text::Unit& u, std::int32_t col) {
  if (u.kind == torve::text::Unit::Tab) return ex ? tab_next(buf, col) - col : 1;
  return u.width;
}

}  // namespace

// A column is a screen cell: a tab reaches its stop, a character takes the
// cells of its width with its zero-width marks, any other byte one cell.
// Text positions count bytes; a position inside a character converts as
// the character's first byte. Runs of one-byte, one-cell units (plain
// ASCII) are crossed in one step, so a long line costs a scan of its bytes.
MsgCode column_convert(const BufRec& buf, const std::uint8_t* text, std::int32_t len,
                       char mode, std::int32_t value, std::int32_t* result) {
  bool ex = tabs_expand(buf);
  std::int32_t col = 1, p = 0;
  const std::size_t n = static_cast<std::size_t>(len < 0 ? 0 : len);
  auto plain = [&](std::int32_t at) {
    return static_cast<std::int32_t>(torve::text::plain_end(text, n, static_cast<std::size_t>(at), !ex));
  };
  switch (mode) {
    case 'I': {
      while (p < len) {
        if (const std::int32_t j = plain(p); j > p) {
          // Every unit in [p, j) is one byte: the walk stops at value - 1.
          const std::int32_t stop = value - 1 < j ? value - 1 : j;
          if (stop > p) {
            col += stop - p;
            p = stop;
          }
          if (p < j) break;
          continue;
        }
        const torve::text::Unit u = torve::text::unit_at(text, n, static_cast<std::size_t>(p));
        if (p + u.len > value - 1) break;
        col += unit_cells(buf, ex, u, col);
        p += u.len;
      }
      *result = col + (p >= len && value - 1 > len ? value - 1 - len : 0);
      return 0;
    }
    case 'T':
    case 'P': {
      while (p < len) {
        if (const std::int32_t j = plain(p); j > p) {
          // One cell per byte: column value lies on byte p + (value - col).
          if (value <= col) {
            *result = p + 1;
            return 0;
          }
          if (value - col < j - p) {
            *result = p + (value - col) + 1;
            return 0;
          }
          col += j - p;
          p = j;
          continue;
        }
        const torve::text::Unit u = torve::text::unit_at(text, n, static_cast<std::size_t>(p));
        std::int32_t next = col + unit_cells(buf, ex, u, col);
        if (value < next) {
          if (value <= col) *result = p + 1;
          else *result = mode == 'T' ? -(p + 1) : p + 1;
          return 0;
        }
        col = next;
        p += u.len;
      }
      *result = len + 1 + (value > col ? value - col : 0);
      return 0;
    }
    case 'L':
      while (p < len) {
        if (const std::int32_t j = plain(p); j > p) {
          col += j - p;
          p = j;
          continue;
        }
        const torve::text::Unit u = torve::text::unit_at(text, n, static_cast<std::size_t>(p));
        col += unit_cells(buf, ex, u, col);
        p += u.len;
      }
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
