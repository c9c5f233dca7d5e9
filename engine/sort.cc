// Sorting lines by their place entries: the entries are collected in one
// pass, then sorted by a quicksort that fetches line texts through the
// block cache for every comparison.
#include "engine/sort.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cache.h"
#include "engine/internal.h"

using namespace engine_detail;

namespace {

int compare_exact(const std::uint8_t* a, std::int32_t al, const std::uint8_t* b, std::int32_t bl,
                  void*) {
  std::int32_t n = al < bl ? al : bl;
  int r = n ? std::memcmp(a, b, static_cast<std::size_t>(n)) : 0;
  return r ? r : al - bl;
}

inline std::uint8_t fold(std::uint8_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

int compare_nocase(const std::uint8_t* a, std::int32_t al, const std::uint8_t* b,
                   std::int32_t bl, void*) {
  std::int32_t n = al < bl ? al : bl;
  for (std::int32_t i = 0; i < n; i++) {
    std::uint8_t x = fold(a[i]), y = fold(b[i]);
    if (x != y) return x - y;
  }
  return al - bl;
}

std::uint32_t prefix_exact(const std::uint8_t* p, std::int32_t l, void*) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | (i < l ? p[i] : 0);
  return v;
}

std::uint32_t prefix_nocase(const std::uint8_t* p, std::int32_t l, void*) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | (i < l ? fold(p[i]) : 0);
  return v;
}

struct Sorter {
  Sorter(BufRec* b, const LineCompare* c, int d, SortEntry* arr) : buf(b), cmp(c), dir(d), a(arr) {}
  BufRec* buf;
  const LineCompare* cmp;
  int dir;
  SortEntry* a;
  std::vector<std::uint8_t> pivot_text;
  std::int32_t pivot_len = 0;
  SortEntry pivot{};
  MsgCode err = 0;

  // The compare form of an entry's line: tabs expanded when it holds one.
  MsgCode text_of(const SortEntry& e, std::uint8_t* out, const std::uint8_t** p,
                  std::int32_t* l) {
    if (e.spare) {
      // A plain line in a block that is in memory: straight from the block.
      const BlockDesc& d = E.desc[e.block];
      if (d.state & DESC_IN_MEMORY) {
        *p = blk_text(d.mem) + e.offset;
        *l = e.spare - 1;
        return 0;
      }
    }
    LineCursor c;
    sort_entry_cursor(e, *buf, c);
    const std::uint8_t* t;
    std::int32_t n;
    MsgCode rc = line_get(c, &t, &n);
    if (rc) return rc;
    if (!e.tab) {
      *p = t;
      *l = n;
      return 0;
    }
    line_compare_form(*buf, t, n, out, p, l);
    return 0;
  }

  static int order(const SortEntry& x, const SortEntry& y) {
    if (x.block_pos != y.block_pos) return x.block_pos < y.block_pos ? -1 : 1;
    if (x.index != y.index) return x.index > y.index ? -1 : 1;  // index counts downward
    return 0;
  }

  // compare(entry, pivot) times the direction.
  int vs_pivot(const SortEntry& e) {
    int r = 0;
    if (cmp->prefix && e.prefix != pivot.prefix) {
      r = e.prefix < pivot.prefix ? -1 : 1;
    } else {
      if (read_stop()) {
        if (!err) err = MSG_BREAK_PRESSED;
        return 0;
      }
      std::uint8_t tmp[LINE_TEXT_MAX];
      const std::uint8_t* p;
      std::int32_t l;
      MsgCode rc = text_of(e, tmp, &p, &l);
      if (rc) {
        if (!err) err = rc;
        return 0;
      }
      r = cmp->compare(p, l, pivot_text.data(), pivot_len, cmp->ctx);
      if (r == 0) r = order(e, pivot);
    }
    return r * dir;
  }

  int between(const SortEntry& x, const SortEntry& y) {
    SortEntry keep = pivot;
    std::vector<std::uint8_t> keep_text = pivot_text;
    std::int32_t keep_len = pivot_len;
    set_pivot(y);
    int r = vs_pivot(x);
    pivot = keep;
    pivot_len = keep_len;
    pivot_text.swap(keep_text);
    return r;
  }

  void set_pivot(const SortEntry& e) {
    pivot = e;
    const std::uint8_t* p;
    std::int32_t l;
    std::uint8_t tmp[LINE_TEXT_MAX];
    MsgCode rc = text_of(e, tmp, &p, &l);
    if (rc) {
      if (!err) err = rc;
      pivot_len = 0;
      return;
    }
    pivot_text.assign(p, p + l);
    pivot_len = l;
  }

  void sift(std::int32_t lo, std::int32_t root, std::int32_t n) {
    for (;;) {
      std::int32_t child = 2 * root + 1;
      if (child >= n || err) return;
      if (child + 1 < n && between(a[lo + child], a[lo + child + 1]) < 0) child++;
      if (between(a[lo + root], a[lo + child]) >= 0) return;
      SortEntry t = a[lo + root];
      a[lo + root] = a[lo + child];
      a[lo + child] = t;
      root = child;
    }
  }

  // Fallback for a partition that keeps splitting badly: the order is a
  // strict total order, so any correct sort gives the same result.
  void heap_sort(std::int32_t lo, std::int32_t hi) {
    std::int32_t n = hi - lo + 1;
    for (std::int32_t r = n / 2 - 1; r >= 0 && !err; r--) sift(lo, r, n);
    for (std::int32_t end = n - 1; end > 0 && !err; end--) {
      SortEntry t = a[lo];
      a[lo] = a[lo + end];
      a[lo + end] = t;
      sift(lo, 0, end);
    }
  }

  // True (and the run put in buffer order) when every line of lo..hi
  // compares equal to the first: a run of duplicates.
  bool all_same(std::int32_t lo, std::int32_t hi) {
    std::uint8_t tmp[LINE_TEXT_MAX];
    const std::uint8_t* p;
    std::int32_t fl;
    if (text_of(a[lo], tmp, &p, &fl)) return false;
    std::vector<std::uint8_t> first_copy(p, p + fl);
    const std::uint8_t* first = first_copy.data();
    for (std::int32_t i = lo + 1; i <= hi; i++) {
      std::int32_t l;
      if (text_of(a[i], tmp, &p, &l)) return false;
      if (cmp->compare(p, l, first, fl, cmp->ctx) != 0) return false;
    }
    auto by_place = [](const SortEntry& x, const SortEntry& y) { return order(x, y) < 0; };
    if (!std::is_sorted(a + lo, a + hi + 1, by_place)) std::sort(a + lo, a + hi + 1, by_place);
    return true;
  }

  // Entries lo..hi share the compare form's first k bytes (keys of equal
  // value): orders them by the next 4 bytes, then each run of equal keys by
  // the bytes after those, down to small runs that the full comparison sorts.
  void refine(std::int32_t lo, std::int32_t hi, std::int32_t k, int depth) {
    std::int32_t n = hi - lo + 1;
    if (n < 2 || err) return;
    if (n <= 16 || k >= LINE_TEXT_MAX) {
      quick(lo, hi, n / 8, n / 8, depth);
      return;
    }
    if (k == 4 && all_same(lo, hi)) return;
    std::int32_t longest = 0, shortest = LINE_TEXT_MAX + 1;
    for (std::int32_t i = lo; i <= hi; i++) {
      if (read_stop()) {
        err = MSG_BREAK_PRESSED;
        return;
      }
      std::uint8_t tmp[LINE_TEXT_MAX];
      const std::uint8_t* p;
      std::int32_t l;
      MsgCode rc = text_of(a[i], tmp, &p, &l);
      if (rc) {
        err = rc;
        return;
      }
      if (l > longest) longest = l;
      if (l < shortest) shortest = l;
      a[i].prefix = l > k ? cmp->prefix(p + k, l - k, cmp->ctx) : 0;
    }
    if (longest <= k && shortest == longest) {
      // Texts of one length that agree on every byte compare equal: their
      // places in the buffer decide.
      auto by_place = [](const SortEntry& x, const SortEntry& y) { return order(x, y) < 0; };
      if (!std::is_sorted(a + lo, a + hi + 1, by_place)) std::sort(a + lo, a + hi + 1, by_place);
      return;
    }
    if (longest <= k) {  // nothing beyond the shared part: the full comparison decides
      quick(lo, hi, n / 8, n / 8, depth);
      return;
    }
    bool one_key = true;
    for (std::int32_t i = lo + 1; i <= hi && one_key; i++) one_key = a[i].prefix == a[lo].prefix;
    if (one_key) {  // the next bytes agree as well: look further along
      refine(lo, hi, k + 4, depth);
      return;
    }
    std::sort(a + lo, a + hi + 1,
              [](const SortEntry& x, const SortEntry& y) { return x.prefix < y.prefix; });
    for (std::int32_t i = lo; i <= hi && !err;) {
      std::int32_t j = i;
      while (j + 1 <= hi && a[j + 1].prefix == a[i].prefix) j++;
      if (j > i) refine(i, j, k + 4, depth);
      i = j + 1;
    }
  }

  void quick(std::int32_t lo, std::int32_t hi, std::int32_t s, std::int32_t t, int depth) {
    while (lo < hi && !err) {
      if (depth-- <= 0) {
        heap_sort(lo, hi);
        return;
      }
      s = s + t;
      if (lo + s > hi) s = t = (hi - lo + 1) / 8;
      set_pivot(a[lo + s]);
      std::int32_t i = lo, j = hi;
      do {
        while (!err && vs_pivot(a[i]) < 0) i++;
        while (!err && vs_pivot(a[j]) > 0) j--;
        if (err) return;
        if (j >= i) {
          SortEntry x = a[i];
          a[i] = a[j];
          a[j] = x;
          i++;
          j--;
        }
      } while (i <= j);
      // The smaller side by recursion, the larger by the loop.
      if (j - lo < hi - i) {
        if (lo < j) quick(lo, j, s, t, depth);
        lo = i;
      } else {
        if (i < hi) quick(i, hi, s, t, depth);
        hi = j;
      }
    }
  }
};

}  // namespace

LineCompare line_compare_exact() { return {compare_exact, prefix_exact, nullptr, true}; }
LineCompare line_compare_ignore_case() { return {compare_nocase, prefix_nocase, nullptr, true}; }

void line_compare_form(const BufRec& buf, const std::uint8_t* t, std::int32_t n,
                       std::uint8_t* out, const std::uint8_t** p, std::int32_t* l) {
  if (!n || !std::memchr(t, '\t', static_cast<std::size_t>(n))) {
    *p = t;
    *l = n;
    return;
  }
  std::int32_t o = 0, col = 1;
  for (std::int32_t i = 0; i < n && o < LINE_TEXT_MAX; i++) {
    if (t[i] == '\t') {
      std::int32_t next = tab_next(buf, col);
      while (col < next && o < LINE_TEXT_MAX) {
        out[o++] = ' ';
        col++;
      }
    } else {
      out[o++] = t[i];
      col++;
    }
  }
  *p = out;
  *l = o;
}

void sort_entry_cursor(const SortEntry& e, BufRec& buf, LineCursor& c) {
  c.buf = &buf;
  c.block = e.block;
  c.offset = e.offset;
  c.index = e.index;
  c.block_pos = e.block_pos;
  c.line = -1;
}

MsgCode sort_entry_text(const SortEntry& e, BufRec& buf, const std::uint8_t** text,
                        std::int32_t* len) {
  if (e.spare && e.block >= 0 && e.block < E.desc_count) {
    const BlockDesc& d = E.desc[e.block];
    if ((d.state & DESC_IN_MEMORY) && d.owner == &buf) {
      *text = blk_text(d.mem) + e.offset;
      *len = e.spare - 1;
      return 0;
    }
  }
  LineCursor c;
  sort_entry_cursor(e, buf, c);
  return line_get(c, text, len);
}

MsgCode sort_entry_line(const SortEntry& e, BufRec& buf, std::uint8_t* out,
                        const std::uint8_t** text, std::int32_t* len) {
  if (e.spare) return sort_entry_text(e, buf, text, len);
  (void)out;
  LineCursor c;
  sort_entry_cursor(e, buf, c);
  return line_get(c, text, len);
}

MsgCode lines_sort(LineCursor& first, const LineCursor& last, const LineCompare& cmp,
                   int direction, std::int32_t restore_kb, SortEntry** entries,
                   std::int32_t* count) {
  *entries = nullptr;
  *count = 0;
  if (!first.buf || first.buf != last.buf || !cmp.compare) return MSG_INVALID_ARGUMENT;
  BufRec& buf = *first.buf;
  if (restore_kb >= -1) {
    std::int32_t mem, sec;
    cache_get_limits(&mem, &sec);
    cache_set_limits(restore_kb, sec);
  }
  // One pass collects the entries, growing the array as it goes.
  std::int32_t cap = 1024, n = 0;
  auto* a = static_cast<SortEntry*>(mem_alloc_with_release(sizeof(SortEntry) * cap));
  if (!a) return MSG_NOT_ENOUGH_MEMORY;
  LineCursor c = first;
  MsgCode rc = 0;
  std::uint8_t tmp[LINE_TEXT_MAX];
  for (;;) {
    if (n == cap) {
      if (cap > 0x7FFFFFFF / 2 / static_cast<std::int32_t>(sizeof(SortEntry))) {
        rc = MSG_NOT_ENOUGH_MEMORY;
        break;
      }
      auto* b = static_cast<SortEntry*>(mem_realloc_with_release(
          a, sizeof(SortEntry) * cap, sizeof(SortEntry) * cap * 2));
      if (!b) {
        rc = MSG_NOT_ENOUGH_MEMORY;
        break;
      }
      a = b;
      cap *= 2;
    }
    const std::uint8_t* p;
    std::int32_t l;
    rc = line_get(c, &p, &l);
    if (rc) break;
    SortEntry& e = a[n++];
    e.block = c.block;
    e.offset = c.offset;
    e.index = c.index;
    e.block_pos = c.block_pos;
    e.spare = 0;
    const void* tab = std::memchr(p, '\t', l);
    std::int32_t tp = tab ? static_cast<std::int32_t>(static_cast<const std::uint8_t*>(tab) - p) : -1;
    e.tab = static_cast<std::uint8_t>(tp < 0 ? 0 : (tp + 1 > 255 ? 255 : tp + 1));
    e.prefix = 0;
    // spare = text length + 1 for a line that sits whole in its block.
    {
      TextBlock* tb = E.desc[c.block].mem;
      std::int32_t k = -c.index;
      bool whole = tb && blk_count(tb) > k && !(k == blk_count(tb) - 1 && blk_split(tb)) &&
                   p == blk_text(tb) + c.offset;
      e.spare = static_cast<std::uint8_t>(whole && !e.tab && l < 255 ? l + 1 : 0);
    }
    if (cmp.prefix) {
      if (e.tab) {
        Sorter s(&buf, &cmp, direction, a);
        const std::uint8_t* q;
        std::int32_t ql;
        rc = s.text_of(e, tmp, &q, &ql);
        if (rc) break;
        e.prefix = cmp.prefix(q, ql, cmp.ctx);
      } else {
        e.prefix = cmp.prefix(p, l, cmp.ctx);
      }
    }
    if (c.block == last.block && c.index == last.index) break;
    if (read_stop()) {
      rc = MSG_BREAK_PRESSED;
      break;
    }
    rc = line_next(c);
    if (rc == MSG_BOTTOM_OF_FILE) {
      rc = 0;
      break;
    }
    if (rc) break;
  }
  if (rc) {
    mem_release(a);
    return rc;
  }
  int depth = 64;
  for (std::int32_t m = n; m > 1; m >>= 1) depth += 2;
  if (cmp.prefix && n > 64) {
    // The lines' order is a strict total order, so any correct sort gives
    // the same result: first order the entries by the key of their first
    // bytes (a stable radix sort), then sort each run of equal keys by the
    // full comparison; a descending sort is the ascending one reversed.
    auto* tmp = static_cast<SortEntry*>(mem_alloc_with_release(sizeof(SortEntry) * n));
    if (tmp) {
      SortEntry* from = a;
      SortEntry* to = tmp;
      for (int shift = 0; shift < 32; shift += 8) {
        if (read_stop(POLL_READ)) {
          mem_release(tmp);
          mem_release(a);
          return MSG_BREAK_PRESSED;
        }
        std::int32_t cnt[257] = {0};
        for (std::int32_t i = 0; i < n; i++) cnt[((from[i].prefix >> shift) & 0xFF) + 1]++;
        for (int k = 0; k < 256; k++) cnt[k + 1] += cnt[k];
        for (std::int32_t i = 0; i < n; i++) to[cnt[(from[i].prefix >> shift) & 0xFF]++] = from[i];
        SortEntry* x = from;
        from = to;
        to = x;
      }
      // Four passes leave the result in `a` again.
      mem_release(tmp);
      Sorter s(&buf, &cmp, 1, a);
      for (std::int32_t lo = 0; lo < n && !s.err;) {
        std::int32_t hi = lo;
        while (hi + 1 < n && a[hi + 1].prefix == a[lo].prefix) hi++;
        if (hi > lo) {
          if (cmp.bytewise) {
            s.refine(lo, hi, 4, depth);
          } else {
            std::int32_t len = hi - lo + 1;
            s.quick(lo, hi, len / 8, len / 8, depth);
          }
        }
        lo = hi + 1;
      }
      if (s.err) {
        mem_release(a);
        return s.err;
      }
      if (direction < 0) {
        for (std::int32_t i = 0, j = n - 1; i < j; i++, j--) {
          SortEntry x = a[i];
          a[i] = a[j];
          a[j] = x;
        }
      }
      *entries = a;
      *count = n;
      return 0;
    }
  }
  Sorter s(&buf, &cmp, direction >= 0 ? 1 : -1, a);
  if (n > 1) s.quick(0, n - 1, n / 8, n / 8, depth);
  if (s.err) {
    mem_release(a);
    return s.err;
  }
  *entries = a;
  *count = n;
  return 0;
}
