// The external merge sort of lines: pieces of the source that fit the
// memory limit are sorted on precomputed keys and written as runs to a
// spill file; runs are merged, in passes when there are more than one
// merge can read at once, into the destination.
#include "tools/sort/line_sort.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace line_sort {
namespace {

Stats g_stats;

// ---- keys ----

inline std::uint8_t fold(std::uint8_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// The first 8 bytes of a key as one number that orders like the bytes
// (shorter keys padded with zeros): most comparisons end here.
std::uint64_t prefix_of(const std::uint8_t* p, std::uint64_t n, bool fold_case) {
  std::uint64_t v = 0;
  if (n >= 8 && !fold_case) {
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  for (std::uint64_t i = 0; i < 8; i++)
    v = (v << 8) | (i < n ? (fold_case ? fold(p[i]) : p[i]) : 0);
  return v;
}

// Compares two keys whose prefixes are equal: their first min(8, shorter)
// bytes agree already.
inline int compare_tail(const std::uint8_t* a, std::uint64_t la, const std::uint8_t* b,
                        std::uint64_t lb, bool fold_case) {
  std::uint64_t n = la < lb ? la : lb;
  std::uint64_t s = n < 8 ? n : 8;
  if (!fold_case) {
    if (n > s) {
      int r = std::memcmp(a + s, b + s, n - s);
      if (r) return r;
    }
  } else {
    for (std::uint64_t i = s; i < n; i++) {
      std::uint8_t x = fold(a[i]), y = fold(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

// Appends the tab-expanded form of text to out.
void expand_tabs(const std::uint8_t* p, std::uint64_t n, std::vector<std::uint8_t>& out) {
  std::uint64_t col = 0;
  for (std::uint64_t i = 0; i < n; i++) {
    if (p[i] == '\t') {
      do {
        out.push_back(' ');
        col++;
      } while (col % 8);
    } else {
      out.push_back(p[i]);
      col++;
    }
  }
}

// The text of a line without its end, and the end's length (0 for a last
// line that has none).
inline void split_end(const std::uint8_t* p, std::uint64_t len, std::uint8_t sep,
                      bool has_end, std::uint64_t* text, unsigned* end) {
  if (!has_end) {
    *text = len;
    *end = 0;
    return;
  }
  if (sep == '\n' && len >= 2 && p[len - 2] == '\r') {
    *text = len - 2;
    *end = 2;
  } else {
    *text = len - 1;
    *end = 1;
  }
}

// ---- memory ----

// A byte buffer that is not cleared when it grows.
struct Bytes {
  std::uint8_t* p = nullptr;
  std::size_t cap = 0;
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { std::free(p); }
  bool reserve(std::size_t n) {
    if (n <= cap) return true;
    auto* q = static_cast<std::uint8_t*>(std::realloc(p, n));
    if (!q) return false;
    p = q;
    cap = n;
    return true;
  }
  void release() {
    std::free(p);
    p = nullptr;
    cap = 0;
  }
};

// ---- files ----

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n > (1u << 30) ? (1u << 30) : n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Buffered output to a file descriptor; the first failure sticks.
struct Writer {
  int fd = -1;
  Bytes buf;
  std::size_t n = 0;
  std::uint64_t written = 0;
  bool failed = false;
  bool open(int f, std::size_t size) {
    fd = f;
    n = 0;
    written = 0;
    failed = false;
    return buf.reserve(size);
  }
  void flush() {
    if (n && !failed && !write_all(fd, buf.p, n)) failed = true;
    n = 0;
  }
  void put(const std::uint8_t* p, std::size_t len) {
    written += len;
    if (n + len > buf.cap) {
      flush();
      if (len >= buf.cap) {
        if (!failed && !write_all(fd, p, len)) failed = true;
        return;
      }
    }
    std::memcpy(buf.p + n, p, len);
    n += len;
  }
  void put(std::uint8_t c) { put(&c, 1); }
};

// A spill file for runs: made in the first directory that takes it and
// unlinked at once, so that nothing is left behind whatever ends the program.
int spill_create(const std::string& first_dir) {
  std::vector<std::string> dirs;
  if (!first_dir.empty()) dirs.push_back(first_dir);
  if (const char* t = std::getenv("TMP"); t && *t) dirs.push_back(t);
  if (const char* t = std::getenv("TMPDIR"); t && *t) dirs.push_back(t);
  dirs.push_back(".");
  for (std::string d : dirs) {
    if (d.back() != '/') d += '/';
    for (int n = 0; n < 10000; n++) {
      std::string name = d + "$trv." + std::to_string(n);
      int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::unlink(name.c_str());
        return fd;
      }
      if (errno != EEXIST) break;
    }
  }
  return -1;
}

struct Run {
  std::uint64_t start, len;
};

// ---- one piece in memory ----

// An entry per line: the key's prefix, the line's place in the piece's
// text (also its input order), and its lengths. A line that holds a tab
// has its expanded key in the arena; meta then gives its index in `tabs`.
struct Entry {
  std::uint64_t pfx;
  std::uint64_t off;
  std::uint64_t meta;  // bit 63: tab key; bits 48-49: end length; low 48: text length or tab index
};
constexpr std::uint64_t kTabKey = 1ULL << 63;
constexpr std::uint64_t kLowMask = (1ULL << 48) - 1;
constexpr int kEndShift = 48;

struct TabKey {
  std::uint64_t key_off, key_len, text_len;
};

struct Piece {
  Bytes text;
  std::size_t fill = 0;
  std::vector<Entry> entries;
  std::vector<TabKey> tabs;
  std::vector<std::uint8_t> arena;

  const std::uint8_t* key(const Entry& e, std::uint64_t* len) const {
    if (e.meta & kTabKey) {
      const TabKey& t = tabs[e.meta & kLowMask];
      *len = t.key_len;
      return arena.data() + t.key_off;
    }
    *len = e.meta & kLowMask;
    return text.p + e.off;
  }
  std::uint64_t text_len(const Entry& e) const {
    return (e.meta & kTabKey) ? tabs[e.meta & kLowMask].text_len : (e.meta & kLowMask);
  }
  static unsigned end_len(const Entry& e) { return (e.meta >> kEndShift) & 3; }
};

struct PieceLess {
  const Piece* piece;
  bool fold_case;
  bool operator()(const Entry& a, const Entry& b) const {
    if (a.pfx != b.pfx) return a.pfx < b.pfx;
    std::uint64_t la, lb;
    const std::uint8_t* ka = piece->key(a, &la);
    const std::uint8_t* kb = piece->key(b, &lb);
    int r = compare_tail(ka, la, kb, lb, fold_case);
    if (r) return r < 0;
    return a.off < b.off;
  }
};

// Sorts entries [lo, hi) that agree on their keys' first `depth` bytes,
// by 8 key bytes at a time: the entries are ordered by those bytes (as a
// number) and by how many of them the key has, without touching the text;
// only runs that agree on all 8 look at the next 8. The text is read once
// per entry and level instead of once per comparison. Past 64 bytes, or
// for a few entries, the full comparison takes over.
void sort_level(Piece& piece, bool fold_case, std::size_t lo, std::size_t hi,
                std::uint64_t depth) {
  std::vector<Entry>& a = piece.entries;
  if (hi - lo < 2) return;
  if (hi - lo <= 24 || depth >= 64) {
    std::sort(a.begin() + lo, a.begin() + hi, PieceLess{&piece, fold_case});
    return;
  }
  // The level's bytes go to pfx; how many of them the key has comes from
  // its length.
  auto count_at = [&](const Entry& e) {
    std::uint64_t len;
    piece.key(e, &len);
    return len - depth >= 8 ? 8u : static_cast<unsigned>(len - depth);
  };
  if (depth) {
    for (std::size_t i = lo; i < hi; i++) {
      std::uint64_t len;
      const std::uint8_t* k = piece.key(a[i], &len);
      a[i].pfx = prefix_of(k + depth, len - depth, fold_case);
    }
  }
  std::sort(a.begin() + lo, a.begin() + hi, [&](const Entry& x, const Entry& y) {
    if (x.pfx != y.pfx) return x.pfx < y.pfx;
    unsigned cx = count_at(x), cy = count_at(y);
    if (cx != cy) return cx < cy;
    return x.off < y.off;
  });
  for (std::size_t i = lo; i < hi;) {
    std::size_t j = i + 1;
    while (j < hi && a[j].pfx == a[i].pfx) j++;
    // Within equal bytes, the keys that end here come first, in input
    // order; the rest go on to the next level.
    std::size_t k = i;
    while (k < j && count_at(a[k]) < 8) k++;
    if (j - k > 1) sort_level(piece, fold_case, k, j, depth + 8);
    i = j;
  }
}

// Sorts the whole piece. A large piece is sorted as up to four parts on
// threads of their own, when the memory limit has room for a second array
// of entries: each part by sort_level, its prefixes then set back to its
// keys' first bytes, and the parts merged on the full order (key, then
// place in the piece) into that array and back. That order is a total
// one, so the result is the one sort_level gives on the whole piece.
void sort_piece(Piece& piece, bool fold_case, std::uint64_t room) {
  std::vector<Entry>& a = piece.entries;
  const std::size_t n = a.size();
  unsigned hw = std::thread::hardware_concurrency();
  std::size_t parts = hw >= 4 ? 4 : (hw >= 2 ? 2 : 1);
  if (n < (std::size_t{1} << 16) || room / sizeof(Entry) < n) parts = 1;
  std::vector<Entry> tmp;
  if (parts > 1) {
    try {
      tmp.resize(n);
    } catch (const std::bad_alloc&) {
      parts = 1;
    } catch (const std::length_error&) {
      parts = 1;
    }
  }
  if (parts == 1) {
    sort_level(piece, fold_case, 0, n, 0);
    return;
  }
  std::size_t cut[5];
  for (std::size_t i = 0; i <= parts; i++) cut[i] = n / parts * i;
  cut[parts] = n;
  // Runs job(0..count) with job 0 here and the others on threads; a job
  // whose thread cannot be started runs here too.
  auto on_threads = [](std::size_t count, auto&& job) {
    std::vector<std::thread> ts;
    std::vector<std::size_t> here{0};
    for (std::size_t i = 1; i < count; i++) {
      try {
        ts.emplace_back(job, i);
      } catch (const std::system_error&) {
        here.push_back(i);
      }
    }
    for (std::size_t i : here) job(i);
    for (std::thread& t : ts) t.join();
  };
  on_threads(parts, [&](std::size_t i) {
    sort_level(piece, fold_case, cut[i], cut[i + 1], 0);
    for (std::size_t j = cut[i]; j < cut[i + 1]; j++) {
      std::uint64_t len;
      const std::uint8_t* k = piece.key(a[j], &len);
      a[j].pfx = prefix_of(k, len, fold_case);
    }
  });
  PieceLess less{&piece, fold_case};
  // Pairs of neighbouring parts merge, a to tmp then back, until one is left.
  Entry* from = a.data();
  Entry* to = tmp.data();
  while (parts > 1) {
    std::size_t pairs = parts / 2;
    on_threads(pairs, [&](std::size_t i) {
      std::size_t lo = cut[2 * i], mid = cut[2 * i + 1], hi = cut[2 * i + 2];
      std::merge(from + lo, from + mid, from + mid, from + hi, to + lo, less);
    });
    if (parts % 2) std::copy(from + cut[parts - 1], from + cut[parts], to + cut[parts - 1]);
    std::size_t k = 0;
    for (std::size_t i = 0; i <= parts; i += 2) cut[k++] = cut[i];
    if (parts % 2) cut[k++] = cut[parts];
    parts = k - 1;
    std::swap(from, to);
  }
  if (from != a.data()) std::copy(from, from + n, a.data());
}

void emit_piece(const Piece& piece, std::uint8_t sep, Writer& w) {
  for (const Entry& e : piece.entries) {
    unsigned end = Piece::end_len(e);
    w.put(piece.text.p + e.off, piece.text_len(e) + end);
    if (!end) w.put(sep);
    if (w.failed) return;
  }
}

// ---- merging runs ----

struct Reader {
  int fd = -1;
  std::uint64_t pos = 0, end = 0;
  Bytes buf;
  std::size_t beg = 0, fill = 0;
  bool failed = false;
  std::uint8_t sep = '\n';
  bool fold_case = false;
  // The current line, its key and the key's prefix.
  const std::uint8_t* line = nullptr;
  std::uint64_t line_len = 0;
  const std::uint8_t* key = nullptr;
  std::uint64_t key_len = 0;
  std::uint64_t pfx = 0;
  std::vector<std::uint8_t> expanded;

  void set_line(const std::uint8_t* p, std::uint64_t len, bool has_end) {
    line = p;
    line_len = len;
    std::uint64_t text;
    unsigned e;
    split_end(p, len, sep, has_end, &text, &e);
    if (std::memchr(p, '\t', text)) {
      expanded.clear();
      expand_tabs(p, text, expanded);
      key = expanded.data();
      key_len = expanded.size();
    } else {
      key = p;
      key_len = text;
    }
    pfx = prefix_of(key, key_len, fold_case);
  }

  // The next line of the run; false at its end or on a read error.
  bool next() {
    for (;;) {
      std::uint8_t* p = buf.p + beg;
      std::size_t avail = fill - beg;
      if (const void* q = avail ? std::memchr(p, sep, avail) : nullptr) {
        std::size_t len = static_cast<const std::uint8_t*>(q) - p + 1;
        beg += len;
        set_line(p, len, true);
        return true;
      }
      if (pos == end) {
        if (!avail) return false;
        beg = fill;
        set_line(p, avail, false);
        return true;
      }
      if (beg) {
        std::memmove(buf.p, p, avail);
        fill = avail;
        beg = 0;
      }
      if (fill == buf.cap && !buf.reserve(buf.cap * 2)) {
        failed = true;
        return false;
      }
      std::uint64_t want = std::min<std::uint64_t>(buf.cap - fill, end - pos);
      ssize_t r = ::pread(fd, buf.p + fill, want, static_cast<off_t>(pos));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        failed = true;
        return false;
      }
      pos += static_cast<std::uint64_t>(r);
      fill += static_cast<std::size_t>(r);
    }
  }
};

// Merges runs[lo..hi) of the spill file `from` into w; the earlier run
// wins between equal lines, so the input order of equal lines is kept.
Status merge_runs(int from, const std::vector<Run>& runs, std::size_t lo, std::size_t hi,
                  std::size_t reader_bytes, std::uint8_t sep, bool fold_case, Writer& w) {
  std::size_t k = hi - lo;
  std::vector<Reader> readers(k);
  std::vector<std::size_t> heap;
  auto less = [&](std::size_t i, std::size_t j) {
    const Reader& a = readers[i];
    const Reader& b = readers[j];
    if (a.pfx != b.pfx) return a.pfx < b.pfx;
    int r = compare_tail(a.key, a.key_len, b.key, b.key_len, fold_case);
    if (r) return r < 0;
    return i < j;
  };
  // A min-heap on `less`: the standard heap keeps its largest on top.
  auto greater = [&](std::size_t i, std::size_t j) { return less(j, i); };
  for (std::size_t i = 0; i < k; i++) {
    Reader& r = readers[i];
    r.fd = from;
    r.pos = runs[lo + i].start;
    r.end = runs[lo + i].start + runs[lo + i].len;
    r.sep = sep;
    r.fold_case = fold_case;
    if (!r.buf.reserve(reader_bytes)) return Status::no_memory;
    if (r.next()) heap.push_back(i);
    else if (r.failed) return Status::read_source;
  }
  std::make_heap(heap.begin(), heap.end(), greater);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), greater);
    std::size_t i = heap.back();
    Reader& r = readers[i];
    w.put(r.line, r.line_len);
    if (r.line_len == 0 || r.line[r.line_len - 1] != sep) w.put(sep);
    if (w.failed) return Status::write_output;
    if (r.next()) {
      std::push_heap(heap.begin(), heap.end(), greater);
    } else {
      if (r.failed) return Status::read_source;
      heap.pop_back();
    }
  }
  return Status::ok;
}

// ---- the sort ----

struct Source {
  int fd = -1;
  std::uint64_t left = 0;  // bytes still to read, a final Ctrl-Z excluded
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills the piece's text from the source, after what it holds already.
bool read_more(Source& s, Piece& p) {
  while (p.fill < p.text.cap && s.left) {
    std::uint64_t want = std::min<std::uint64_t>({p.text.cap - p.fill, s.left, 1u << 30});
    ssize_t r = ::read(s.fd, p.text.p + p.fill, want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) {  // the file shrank while being read: what was read is the file
      s.left = 0;
      break;
    }
    p.fill += static_cast<std::size_t>(r);
    s.left -= static_cast<std::uint64_t>(r);
  }
  return true;
}

int open_dest(const std::string& dest) {
  return ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

Status run_sort(const std::string& source, const std::string& dest, const Options& opt) {
  g_stats = Stats{};
  const bool fold_case = opt.ignore_case;
  const std::uint64_t budget = std::max<std::uint64_t>(opt.memory_bytes, 64 << 10);

  Source src;
  src.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (src.fd < 0 || ::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Status::open_source;
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  bool ctrl_z = false;
  if (size) {
    std::uint8_t last = 0;
    if (::pread(src.fd, &last, 1, static_cast<off_t>(size - 1)) != 1) return Status::read_source;
    if (last == 0x1A) {
      ctrl_z = true;
      size--;
    }
  }
  src.left = size;

  // The text takes three fifths of the limit (no more than the file needs),
  // the entries and tab keys the rest.
  std::uint64_t text_cap = std::max<std::uint64_t>(budget / 5 * 3, 4096);
  if (text_cap > size + 1) text_cap = size + 1;
  std::uint64_t key_budget = std::max<std::uint64_t>(budget - std::min(budget, text_cap), budget / 5 * 2);
  std::size_t write_bytes = static_cast<std::size_t>(std::clamp<std::uint64_t>(budget / 16, 16 << 10, 4 << 20));

  Piece piece;
  if (!piece.text.reserve(static_cast<std::size_t>(text_cap))) return Status::no_memory;
  piece.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(text_cap / 24 + 16, key_budget / sizeof(Entry) + 1)));

  std::uint8_t sep = '\n';
  bool sep_known = false;
  int spill = -1;
  Writer spill_w;
  std::vector<Run> runs;
  struct CloseFd {
    int* fd;
    ~CloseFd() {
      if (*fd >= 0) ::close(*fd);
    }
  } close_spill{&spill};

  for (;;) {
    if (!read_more(src, piece)) return Status::read_source;
    if (!sep_known) {
      // LF ends lines when the first read holds one; a file of CR ends only
      // (no LF at all there) uses CR.
      if (!std::memchr(piece.text.p, '\n', piece.fill) && std::memchr(piece.text.p, '\r', piece.fill))
        sep = '\r';
      sep_known = true;
    }
    bool at_eof = src.left == 0;
    piece.entries.clear();
    piece.tabs.clear();
    piece.arena.clear();
    std::size_t pos = 0;
    while (pos < piece.fill) {
      std::uint64_t used = piece.entries.size() * sizeof(Entry) + piece.arena.size() +
                           piece.tabs.size() * sizeof(TabKey);
      if (used >= key_budget && !piece.entries.empty()) break;
      const std::uint8_t* p = piece.text.p + pos;
      std::size_t avail = piece.fill - pos;
      const void* q = std::memchr(p, sep, avail);
      if (!q && !at_eof) break;  // the line goes on past what was read
      std::uint64_t len = q ? static_cast<const std::uint8_t*>(q) - p + 1 : avail;
      std::uint64_t text;
      unsigned end;
      split_end(p, len, sep, q != nullptr, &text, &end);
      Entry e{0, pos, static_cast<std::uint64_t>(end) << kEndShift};
      if (std::memchr(p, '\t', text)) {
        TabKey t{piece.arena.size(), 0, text};
        expand_tabs(p, text, piece.arena);
        t.key_len = piece.arena.size() - t.key_off;
        e.meta |= kTabKey | piece.tabs.size();
        e.pfx = prefix_of(piece.arena.data() + t.key_off, t.key_len, fold_case);
        piece.tabs.push_back(t);
      } else {
        e.meta |= text;
        e.pfx = prefix_of(p, text, fold_case);
      }
      piece.entries.push_back(e);
      pos += len;
    }
    bool last = at_eof && pos == piece.fill;
    if (piece.entries.empty() && !last) {
      // One line longer than the text buffer: the buffer grows to hold it.
      if (!piece.text.reserve(piece.text.cap * 2)) return Status::no_memory;
      continue;
    }
    std::uint64_t used = piece.entries.size() * sizeof(Entry) + piece.arena.size() +
                         piece.tabs.size() * sizeof(TabKey);
    sort_piece(piece, fold_case, key_budget - std::min(key_budget, used));
    g_stats.lines += piece.entries.size();
    if (last && runs.empty()) {
      // Everything fitted in memory: straight to the destination.
      int out = open_dest(dest);
      if (out < 0) return Status::open_output;
      Writer w;
      if (!w.open(out, write_bytes)) {
        ::close(out);
        return Status::no_memory;
      }
      emit_piece(piece, sep, w);
      if (ctrl_z) w.put(0x1A);
      w.flush();
      bool bad = w.failed;
      if (::close(out) != 0) bad = true;
      return bad ? Status::write_output : Status::ok;
    }
    if (spill < 0) {
      spill = spill_create(opt.spill_dir);
      if (spill < 0) return Status::spill;
      if (!spill_w.open(spill, write_bytes)) return Status::no_memory;
    }
    std::uint64_t start = spill_w.written;
    emit_piece(piece, sep, spill_w);
    if (spill_w.failed) return Status::spill;
    if (spill_w.written > start) runs.push_back({start, spill_w.written - start});
    if (last) break;
    // What was not taken moves to the front for the next piece.
    std::memmove(piece.text.p, piece.text.p + pos, piece.fill - pos);
    piece.fill -= pos;
  }
  spill_w.flush();
  if (spill_w.failed) return Status::spill;
  g_stats.runs = runs.size();
  piece.text.release();
  std::vector<Entry>().swap(piece.entries);
  std::vector<TabKey>().swap(piece.tabs);
  std::vector<std::uint8_t>().swap(piece.arena);

  // As many runs at once as the limit gives each a buffer of 16 KB or more.
  std::size_t fan_in = static_cast<std::size_t>(std::clamp<std::uint64_t>(budget / (16 << 10), 2, 256));
  auto reader_bytes = [&](std::size_t k) {
    return static_cast<std::size_t>(std::max<std::uint64_t>((budget - write_bytes) / (k ? k : 1), 8 << 10));
  };
  while (runs.size() > fan_in) {
    int next = spill_create(opt.spill_dir);
    if (next < 0) return Status::spill;
    Writer w;
    if (!w.open(next, write_bytes)) {
      ::close(next);
      return Status::no_memory;
    }
    std::vector<Run> merged;
    for (std::size_t lo = 0; lo < runs.size(); lo += fan_in) {
      std::size_t hi = std::min(runs.size(), lo + fan_in);
      std::uint64_t start = w.written;
      Status s = merge_runs(spill, runs, lo, hi, reader_bytes(hi - lo), sep, fold_case, w);
      if (s != Status::ok || w.failed) {
        ::close(next);
        return s == Status::write_output || s == Status::ok ? Status::spill : s;
      }
      merged.push_back({start, w.written - start});
    }
    w.flush();
    if (w.failed) {
      ::close(next);
      return Status::spill;
    }
    ::close(spill);
    spill = next;
    runs.swap(merged);
    g_stats.merge_passes++;
  }

  int out = open_dest(dest);
  if (out < 0) return Status::open_output;
  Writer w;
  if (!w.open(out, write_bytes)) {
    ::close(out);
    return Status::no_memory;
  }
  Status s = merge_runs(spill, runs, 0, runs.size(), reader_bytes(runs.size()), sep, fold_case, w);
  if (s == Status::ok && ctrl_z) w.put(0x1A);
  w.flush();
  if (s == Status::ok && w.failed) s = Status::write_output;
  if (::close(out) != 0 && s == Status::ok) s = Status::write_output;
  return s;
}

}  // namespace

Status sort_file(const std::string& source, const std::string& dest, const Options& opt) {
  try {
    return run_sort(source, dest, opt);
  } catch (const std::bad_alloc&) {
    return Status::no_memory;
  } catch (const std::length_error&) {
    return Status::no_memory;
  }
}

const Stats& last_stats() { return g_stats; }

}  // namespace line_sort
