// Tab stops and the conversions between text positions and display columns.
#include <algorithm>
#include <cstring>
#include <vector>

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

// Long texts: the places (byte, column) of unit starts found on a walk
// are kept with the bytes before them, so that the next conversion over
// the same text, or over one that differs only after a place (a line that
// is being typed into), starts from the nearest place instead of column 1.
// Telling what stayed the same costs a comparison of the bytes, far less
// than walking them.
constexpr std::int32_t MEMO_FROM = 64 * 1024;  // shorter texts are walked whole
constexpr std::int32_t MEMO_EVERY = 64 * 1024;
constexpr std::size_t MEMO_PLACES = 4096;

struct Place {
  std::int32_t p, col;
};

struct ColumnMemo {
  std::vector<std::uint8_t> bytes;  // the text up to the last place
  std::vector<Place> at;            // ascending
  std::uint8_t tabs[TAB_STOP_COUNT] = {};
  bool ex = false, utf8 = false;
};
thread_local ColumnMemo g_memo;

// Makes the memo fit the text: the places its bytes still lead to.
void memo_fit(const BufRec& buf, bool ex, const std::uint8_t* text, std::int32_t len) {
  ColumnMemo& m = g_memo;
  const bool utf8 = torve::text::utf8_on();
  if (m.ex != ex || m.utf8 != utf8 || std::memcmp(m.tabs, buf.tabs, sizeof m.tabs) != 0) {
    m.bytes.clear();
    m.at.clear();
    m.ex = ex;
    m.utf8 = utf8;
    std::memcpy(m.tabs, buf.tabs, sizeof m.tabs);
  }
  const std::size_t same =
      torve::text::same_prefix(m.bytes.data(), text, std::min(m.bytes.size(), static_cast<std::size_t>(len)));
  while (!m.at.empty() && static_cast<std::size_t>(m.at.back().p) > same) m.at.pop_back();
  m.bytes.resize(same);
}

// Keeps a place reached by a walk (a unit start).
void memo_keep(const std::uint8_t* text, std::int32_t p, std::int32_t col) {
  ColumnMemo& m = g_memo;
  if (!m.at.empty() && m.at.back().p >= p) return;
  if (!m.at.empty() && p - m.at.back().p < MEMO_EVERY) return;
  m.at.push_back({p, col});
  if (m.at.size() > MEMO_PLACES) {
    std::vector<Place> kept;
    for (std::size_t i = 0; i < m.at.size(); i += 2) kept.push_back(m.at[i]);
    m.at.swap(kept);
  }
  if (m.bytes.size() < static_cast<std::size_t>(p)) m.bytes.insert(m.bytes.end(), text + m.bytes.size(), text + p);
}

// The nearest kept place to start from: the last one whose byte (by_col
// false) or column (by_col true) is at most `value`.
Place memo_start(bool by_col, std::int64_t value) {
  Place best{0, 1};
  for (const Place& q : g_memo.at) {
    if ((by_col ? q.col : q.p) > value) break;
    best = q;
  }
  return best;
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
  const bool memo = len >= MEMO_FROM && (mode == 'I' || mode == 'T' || mode == 'P' || mode == 'L');
  if (memo) {
    memo_fit(buf, ex, text, len);
    const Place s = mode == 'I' ? memo_start(false, static_cast<std::int64_t>(value) - 1)
                    : mode == 'L' ? memo_start(false, len)
                                  : memo_start(true, value);
    p = s.p;
    col = s.col;
  }
  std::int32_t keep_at = memo ? p + MEMO_EVERY : 0x7FFFFFFF;
  auto plain = [&](std::int32_t at) {
    if (at >= keep_at) {
      memo_keep(text, at, col);
      keep_at = at + MEMO_EVERY;
    }
    // A run is cut where the next place is to be kept.
    const std::size_t end = torve::text::plain_end(text, n, static_cast<std::size_t>(at), !ex);
    return static_cast<std::int32_t>(memo ? std::min<std::size_t>(end, static_cast<std::size_t>(std::max(keep_at, at + 1))) : end);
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
