// Reading files into buffers (lazily, chunk by chunk) and writing buffers
// back through a temporary file, with the backup moves.
#include "engine/files.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "engine/host.h"
#include "engine/internal.h"
#include "engine/safe_write.h"
#include "engine/undo.h"

namespace engine_detail {
MsgCode buf_make_empty(BufRec& buf);
void buf_free_blocks(BufRec& buf);
}  // namespace engine_detail

using namespace engine_detail;

namespace {

constexpr std::int32_t ENTRY_MAX = 254;  // longest entry cut from a file line

std::vector<std::uint16_t> g_lens;

void set_source(BufRec& buf, const std::string& full) {
  buf.source_path = full;
  std::size_t s = full.rfind('/');
  std::string base = s == std::string::npos ? full : full.substr(s + 1);
  pstr_set(buf.source_name, base, 12);
}

void clear_source(BufRec& buf) {
  buf.source_name[0] = 0;
  buf.source_path.clear();
  buf.saved_runs.clear();
  buf.saved_id = FileId{};
}

// Scans the first bytes of the file for the newline. The whole first
// chunk is looked at, not only its first 256 bytes, so that a file whose
// first line is long keeps its own newline when it is saved.
void detect_newline(BufRec& buf, const std::uint8_t* p, std::int32_t n) {
  buf.detect_newline = 0;
  // No line end in sight: LF, the host's, which a save writes for new lines.
  buf.newline1 = buf.newline2 = 10;
  for (std::int32_t i = 0; i < n; i++) {
    if (p[i] == 10) {
      buf.newline1 = buf.newline2 = 10;
      return;
    }
    if (p[i] == 13) {
      if (i + 1 < n && p[i + 1] == 10) {
        buf.newline1 = 13;
        buf.newline2 = 10;
      } else {
        buf.newline1 = buf.newline2 = 13;
      }
      return;
    }
  }
}

std::vector<std::int32_t> g_newlines;

// The positions of byte nl in text[start, end), in order, into
// g_newlines; returns how many. Eight bytes at a time where the host is
// little-endian, without a branch for the usual word that holds at most
// one of them.
std::int32_t find_newlines(const std::uint8_t* text, std::int32_t start, std::int32_t end,
                           std::uint8_t nl) {
  if (g_newlines.size() < static_cast<std::size_t>(end - start) + 8)
    g_newlines.resize(static_cast<std::size_t>(end - start) + 8);
  std::int32_t* out = g_newlines.data();
  std::int32_t n = 0, i = start;
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint64_t ones = 0x0101010101010101ULL, low7 = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t pat = ones * nl;
    for (; i + 8 <= end; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, text + i, 8);
      std::uint64_t t = w ^ pat;
      // The high bit of each byte of m is set exactly where t has a zero byte.
      std::uint64_t m = ~(((t & low7) + low7) | t | low7);
      while (m) {
        out[n++] = i + (std::countr_zero(m) >> 3);
        m &= m - 1;
      }
    }
  }
  for (; i < end; i++)
    if (text[i] == nl) out[n++] = i;
  return n;
}

// Cuts text[start, end) into entry lengths (g_lens). A line longer than
// an entry holds goes on in the next entries (an entry without the line
// end continues its line). *partial: the last entry ends inside a line.
void cut_entries(BufRec& buf, const std::uint8_t* text, std::int32_t start, std::int32_t end,
                 bool* partial) {
  *partial = false;
  std::int32_t pos = start;
  if (buf.divide_mode == DIVIDE_RECORD) {
    std::int32_t r = buf.rec_len;
    while (pos < end) {
      std::int32_t l = end - pos < r ? end - pos : r;
      g_lens.push_back(static_cast<std::uint16_t>(l));
      if (l < r) *partial = true;
      pos += l;
    }
    return;
  }
  bool text_mode = buf.divide_mode == DIVIDE_TEXT;
  auto piece = [&] {
    g_lens.push_back(static_cast<std::uint16_t>(ENTRY_MAX));
    if (!text_mode) buf.any_truncated = 1;
    pos += ENTRY_MAX;
  };
  std::int32_t found = find_newlines(text, start, end, buf.newline2);
  for (std::int32_t k = 0; k < found; k++) {
    std::int32_t q = g_newlines[static_cast<std::size_t>(k)];
    // 254 characters and their newline still fit one entry.
    while (q - pos > ENTRY_MAX) piece();
    g_lens.push_back(static_cast<std::uint16_t>(q - pos + 1));
    pos = q + 1;
  }
  // What follows the last newline: whole entries of a long line, then the
  // start of a line that the next chunk goes on with. A piece of exactly
  // 254 bytes may still be followed by its newline there.
  while (end - pos > ENTRY_MAX) piece();
  if (end > pos) {
    g_lens.push_back(static_cast<std::uint16_t>(end - pos));
    *partial = true;
  }
}

// The line end put after a last line that has none (the text always ends
// with one; a save leaves it out again): the buffer's, as CR LF after a
// CR so that the CR stays text.
std::int32_t closing_end(const BufRec& buf, const std::uint8_t* text, std::int32_t len,
                         std::uint8_t* out) {
  bool cr_before = len > 0 && text[len - 1] == 13 && buf.newline2 == 10;
  std::int32_t n = 0;
  if (cr_before || buf.newline1 != buf.newline2) out[n++] = cr_before ? 13 : buf.newline1;
  out[n++] = buf.newline2;
  return n;
}

// Read-ahead for walks that read chunk after chunk of a source (counting
// lines, reading a whole file): one large read serves many chunks. It is
// only used while a walk has it switched on, so a file that changes under
// the buffer is seen exactly as chunk-by-chunk reads would see it.
struct ReadAhead {
  int users = 0;
  int fd = -1;
  std::int64_t off = 0;
  std::size_t len = 0;
  bool eof = false;
  std::uint8_t* data = nullptr;
};
ReadAhead g_ra;
constexpr std::size_t READ_AHEAD = 64 * 1024;

// Reads up to `want` bytes of the source at `off` (as host_pread_some).
MsgCode source_read(int fd, std::uint8_t* to, std::size_t want, std::int64_t off,
                    std::size_t* got) {
  if (g_ra.users > 0 && g_ra.data && want <= READ_AHEAD) {
    auto covered = [&] {
      if (g_ra.fd != fd || off < g_ra.off) return false;
      std::int64_t end = g_ra.off + static_cast<std::int64_t>(g_ra.len);
      return off + static_cast<std::int64_t>(want) <= end || (g_ra.eof && off <= end);
    };
    if (!covered()) {
      g_ra.fd = -1;
      std::size_t n = 0;
      if (host_pread_some(fd, g_ra.data, READ_AHEAD, off, &n) == 0) {
        g_ra.fd = fd;
        g_ra.off = off;
        g_ra.len = n;
        g_ra.eof = n < READ_AHEAD;
      }
    }
    if (covered()) {
      std::int64_t have = g_ra.off + static_cast<std::int64_t>(g_ra.len) - off;
      std::size_t n = have < static_cast<std::int64_t>(want) ? static_cast<std::size_t>(have) : want;
      std::memcpy(to, g_ra.data + (off - g_ra.off), n);
      *got = n;
      return 0;
    }
  }
  return host_pread_some(fd, to, want, off, got);
}

// Drops every block after b (a Ctrl-Z ended the text) and recounts the size.
void drop_after(BufRec& buf, BlockNo b) {
  BlockNo n = E.desc[b].next;
  E.desc[b].next = NO_BLOCK;
  while (n != NO_BLOCK) {
    BlockNo nn = E.desc[n].next;
    desc_free(n);
    n = nn;
  }
  FilePos total = 0;
  for (BlockNo x = buf.first_block; x != NO_BLOCK; x = E.desc[x].next) total += E.desc[x].used;
  buf.total_size = total - sentinel_len(buf);
  if (buf.source >= 0) {
    if (g_ra.fd == buf.source) g_ra.fd = -1;
    if (buf.keep_open & 0x8000) buf.kept_handle = buf.source;
    else ::close(buf.source);
    buf.source = -1;
    clear_source(buf);
  }
}

std::uint32_t g_check_epoch = 1;
constexpr std::uint16_t READS_PER_CHECK = 16;

// While a walk reads: the file's identity is looked at once per batch of
// reads (the first of a walk, then every READS_PER_CHECK-th), not per read.
// True when it changed.
bool batch_check(BufRec& buf) {
  if (buf.checked_epoch == g_check_epoch && ++buf.reads_unchecked < READS_PER_CHECK) return false;
  buf.checked_epoch = g_check_epoch;
  buf.reads_unchecked = 0;
  return source_check(buf);
}

// ---- extents ----

// How many bytes of p[0, n) are ch: 32 or 16 at a time where the host has
// the vector units, the counts summed before they can overflow a byte.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) std::int64_t count_byte_avx2(const std::uint8_t* p, std::size_t n,
                                                             std::uint8_t ch, std::size_t* done) {
  const __m256i pat = _mm256_set1_epi8(static_cast<char>(ch));
  const __m256i zero = _mm256_setzero_si256();
  std::int64_t total = 0;
  std::size_t i = 0;
  while (n - i >= 128) {
    std::size_t rounds = std::min<std::size_t>((n - i) / 128, 255);
    __m256i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
    for (std::size_t r = 0; r < rounds; r++, i += 128) {
      const __m256i* q = reinterpret_cast<const __m256i*>(p + i);
      a0 = _mm256_sub_epi8(a0, _mm256_cmpeq_epi8(_mm256_loadu_si256(q), pat));
      a1 = _mm256_sub_epi8(a1, _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 1), pat));
      a2 = _mm256_sub_epi8(a2, _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 2), pat));
      a3 = _mm256_sub_epi8(a3, _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 3), pat));
    }
    __m256i sum = _mm256_add_epi64(_mm256_add_epi64(_mm256_sad_epu8(a0, zero), _mm256_sad_epu8(a1, zero)),
                                   _mm256_add_epi64(_mm256_sad_epu8(a2, zero), _mm256_sad_epu8(a3, zero)));
    total += _mm256_extract_epi64(sum, 0) + _mm256_extract_epi64(sum, 1) +
             _mm256_extract_epi64(sum, 2) + _mm256_extract_epi64(sum, 3);
  }
  *done = i;
  return total;
}
const bool g_has_avx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

namespace engine_detail {

std::int64_t count_byte(const std::uint8_t* p, std::size_t n, std::uint8_t ch) {
  std::int64_t total = 0;
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (g_has_avx2) total = count_byte_avx2(p, n, ch, &i);
#endif
#if defined(__SSE2__)
  const __m128i pat = _mm_set1_epi8(static_cast<char>(ch));
  const __m128i zero = _mm_setzero_si128();
  while (n - i >= 16) {
    std::size_t end = i + std::min<std::size_t>((n - i) / 16, 255) * 16;
    __m128i acc = zero;
    for (; i < end; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, pat));
    }
    __m128i sum = _mm_sad_epu8(acc, zero);
    total += _mm_cvtsi128_si64(sum) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum));
  }
#endif
  for (; i < n; i++) total += p[i] == ch;
  return total;
}

}  // namespace engine_detail

namespace {

// The start of the chunk that holds source offset off (past the first chunk).
FilePos grid_floor(const BufRec& buf, FilePos off) {
  std::int64_t s = sentinel_len(buf), step = buf.chunk_step;
  return (off + s) / step * step - s;
}

// The large reads of extent scans: whole chunks at a time.
std::uint8_t* g_scan = nullptr;
std::size_t g_scan_cap = 0;
constexpr std::size_t SCAN_BYTES = 128 << 10;

std::size_t scan_span(const BufRec& buf) {
  std::size_t step = static_cast<std::size_t>(buf.chunk_step);
  std::size_t n = SCAN_BYTES / step * step;
  return n ? n : step;
}

MsgCode scan_buffer(std::size_t n) {
  if (g_scan_cap >= n) return 0;
  host_free(g_scan);
  g_scan = static_cast<std::uint8_t*>(host_alloc(n));
  g_scan_cap = g_scan ? n : 0;
  return g_scan ? 0 : MSG_NOT_ENOUGH_MEMORY;
}

// Before a scan reads the source: it must still be the file that was opened.
MsgCode scan_check(BufRec& buf) {
  if (buf.source < 0 || buf.source_changed) return MSG_ERROR_READING;
  if (source_check(buf)) return MSG_ERROR_READING;
  return 0;
}

// The same while a walk reads: per batch of reads.
MsgCode walk_check(BufRec& buf) {
  if (buf.source < 0 || buf.source_changed || batch_check(buf)) return MSG_ERROR_READING;
  return 0;
}

MsgCode scan_read(BufRec& buf, FilePos off, std::size_t n) {
  MsgCode rc = host_pread(buf.source, g_scan, n, off);
  if (rc) source_check(buf);  // a file that shrank is told as changed
  return rc;
}

// Does the chunk ending at source offset `end` (last byte `last`) get a
// line end put after it when read (the file's last line has none)?
bool closes_line(const BufRec& buf, FilePos end, std::uint8_t last) {
  return end >= buf.source_size && buf.divide_mode == DIVIDE_TEXT && last != buf.newline2;
}

// The entries of ENTRY_MAX bytes a raw load cuts from a line of l bytes
// before the one that ends it.
std::int64_t raw_pieces(std::int64_t l) { return l > ENTRY_MAX ? (l - 1) / ENTRY_MAX : 0; }

#if defined(__x86_64__) && defined(__GNUC__)
// The same 32 bytes at a time: only the first line end of a group of 32
// can end a line longer than an entry. *last: the last line end seen.
__attribute__((target("avx2"))) std::size_t raw_entries_avx2(const std::uint8_t* p, std::size_t len,
                                                             std::uint8_t nl, LineNo* n, std::int64_t* last) {
  const __m256i pat = _mm256_set1_epi8(static_cast<char>(nl));
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    const std::uint32_t m = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), pat)));
    if (!m) continue;
    const std::int64_t first = static_cast<std::int64_t>(i) + __builtin_ctz(m);
    *n += raw_pieces(first - *last - 1) + __builtin_popcount(m);
    *last = static_cast<std::int64_t>(i) + 31 - __builtin_clz(m);
  }
  return i;
}
#endif

// The entries cut_entries makes of one chunk of a raw load (every entry is
// a line there): one per line end, and pieces of ENTRY_MAX bytes of what
// runs longer.
LineNo raw_entries(const BufRec& buf, const std::uint8_t* p, std::size_t len) {
  LineNo n = 0;
  std::int64_t last = -1;
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (g_has_avx2) i = raw_entries_avx2(p, len, buf.newline2, &n, &last);
#endif
  for (; i < len; i++) {
    if (p[i] != buf.newline2) continue;
    n += raw_pieces(static_cast<std::int64_t>(i) - last - 1) + 1;
    last = static_cast<std::int64_t>(i);
  }
  const std::int64_t rest = static_cast<std::int64_t>(len) - last - 1;
  if (rest > 0) n += raw_pieces(rest) + 1;
  return n;
}

// The lines that end in the bytes p[0, len) of the source from `start` (a
// chunk's start), when they are cut into chunks and read.
LineNo lines_in(const BufRec& buf, const std::uint8_t* p, std::size_t len, FilePos start) {
  if (len == 0) return 0;
  FilePos end = start + static_cast<FilePos>(len);
  if (buf.divide_mode == DIVIDE_RAW) {
    LineNo n = 0;
    for (FilePos co = start; co < end;) {
      FilePos ce = std::min<FilePos>(grid_floor(buf, co) + buf.chunk_step, end);
      n += raw_entries(buf, p + (co - start), static_cast<std::size_t>(ce - co));
      co = ce;
    }
    return n;
  }
  return count_byte(p, len, buf.newline2) + (closes_line(buf, end, p[len - 1]) ? 1 : 0);
}

}  // namespace

namespace engine_detail {

LineNo unread_lines(const BufRec& buf, const std::uint8_t* p, std::size_t len, FilePos start) {
  if (buf.divide_mode == DIVIDE_RECORD) {
    const std::size_t r = static_cast<std::size_t>(buf.rec_len);
    return static_cast<LineNo>((len + r - 1) / r);
  }
  return lines_in(buf, p, len, start);
}

void unread_entries(const BufRec& buf, const std::uint8_t* p, std::size_t len, FilePos start,
                    std::vector<std::int32_t>* out) {
  out->clear();
  if (buf.divide_mode == DIVIDE_RECORD) {
    const std::size_t r = static_cast<std::size_t>(buf.rec_len);
    for (std::size_t pos = 0; pos < len; pos += r) out->push_back(static_cast<std::int32_t>(std::min(r, len - pos)));
    return;
  }
  // Chunk by chunk, as cut_entries divides each one read.
  const FilePos end = start + static_cast<FilePos>(len);
  for (FilePos co = start; co < end;) {
    const FilePos ce = std::min<FilePos>(grid_floor(buf, co) + buf.chunk_step, end);
    const std::uint8_t* q0 = p + (co - start);
    const std::int32_t n = static_cast<std::int32_t>(ce - co);
    std::int32_t pos = 0;
    for (;;) {
      const void* q = std::memchr(q0 + pos, buf.newline2, static_cast<std::size_t>(n - pos));
      if (!q) break;
      const std::int32_t at = static_cast<std::int32_t>(static_cast<const std::uint8_t*>(q) - q0);
      while (at - pos > ENTRY_MAX) {
        out->push_back(ENTRY_MAX);
        pos += ENTRY_MAX;
      }
      out->push_back(at - pos + 1);
      pos = at + 1;
    }
    while (n - pos > ENTRY_MAX) {
      out->push_back(ENTRY_MAX);
      pos += ENTRY_MAX;
    }
    if (n > pos) out->push_back(n - pos);
    co = ce;
  }
}

}  // namespace engine_detail

namespace {

// In text mode the NULs of a hole in a sparse file end no line, so a scan
// goes past them without reading them: the first offset in [o, to) the
// file has data at (to when none). *data_end: where that run of data ends
// (asked again only there).
FilePos data_from(const BufRec& buf, FilePos o, FilePos to, FilePos* data_end) {
  if (buf.divide_mode != DIVIDE_TEXT || buf.newline2 == 0 || o < *data_end) return o;
  off_t d = ::lseek(buf.source, static_cast<off_t>(o), SEEK_DATA);
  if (d < 0) {
    *data_end = to;  // ENXIO: a hole to the end; else read as usual
    return errno == ENXIO ? to : o;
  }
  off_t h = ::lseek(buf.source, d, SEEK_HOLE);
  *data_end = h < 0 ? to : static_cast<FilePos>(h);
  return std::min<FilePos>(static_cast<FilePos>(d), to);
}

// While a walk reads chunk after chunk (a change of every match cuts the
// chunk of each out of its extent and reads it next), a read of a few
// chunks into the scan buffer goes through the walk's read-ahead, which the
// chunk's own read is then served from, and the file's identity is looked
// at per batch of reads as the chunk reads do. False when that does not
// apply (no walk, or more than the read-ahead holds); else *rc says how the
// read went.
bool walk_read(BufRec& buf, FilePos from, std::size_t k, MsgCode* rc) {
  if (!walk_active() || k > READ_AHEAD) return false;
  if ((*rc = walk_check(buf)) != 0) return true;
  if ((*rc = scan_buffer(std::max(k, scan_span(buf)))) != 0) return true;
  std::size_t got = 0;
  if ((*rc = source_read(buf.source, g_scan, k, from, &got)) == 0 && got != k) *rc = MSG_ERROR_READING;
  if (*rc) source_check(buf);  // a file that shrank is told as changed
  return true;
}

// The lines that end in source bytes [from, to), for a run of whole chunks.
MsgCode count_run(BufRec& buf, FilePos from, FilePos to, LineNo* n) {
  *n = 0;
  if (to <= from) return 0;
  if (buf.divide_mode == DIVIDE_RECORD) {
    *n = (to - from + buf.rec_len - 1) / buf.rec_len;
    return 0;
  }
  // No hole is passed over in a read this short: its NULs end no line, so
  // the count is the same.
  if (walk_active() && static_cast<std::size_t>(to - from) <= READ_AHEAD && read_stop(POLL_READ))
    return MSG_BREAK_PRESSED;
  if (MsgCode rc = 0; walk_read(buf, from, static_cast<std::size_t>(to - from), &rc)) {
    if (rc == 0) *n = lines_in(buf, g_scan, static_cast<std::size_t>(to - from), from);
    return rc;
  }
  if (MsgCode rc = scan_check(buf)) return rc;
  std::size_t span = scan_span(buf);
  if (MsgCode rc = scan_buffer(span)) return rc;
  FilePos data_end = from;
  for (FilePos o = from; o < to;) {
    // Past a hole; its last byte is still read (a line end may go after it).
    o = std::max(o, std::min(data_from(buf, o, to, &data_end), to - 1));
    std::size_t k = static_cast<std::size_t>(std::min<FilePos>(to - o, static_cast<FilePos>(span)));
    if (read_stop(POLL_READ)) return MSG_BREAK_PRESSED;
    if (MsgCode rc = scan_read(buf, o, k)) return rc;
    *n += lines_in(buf, g_scan, k, o);
    o += static_cast<FilePos>(k);
  }
  return 0;
}

}  // namespace

namespace engine_detail {

bool source_check(BufRec& buf) {
  if (buf.source_changed) return true;
  if (buf.source < 0 || !buf.source_id.valid) return false;
  struct stat st{};
  if (::fstat(buf.source, &st) != 0) return false;
  if (file_id_same(file_id_of(st), buf.source_id)) return false;
  buf.source_changed = 1;
  notice_global(MSG_FILE_CHANGED);
  return true;
}

void source_settle(BufRec& buf) {
  if (!buf.source_changed) return;
  buf.source_changed = 0;
  FilePos pos = -sentinel_len(buf);
  std::int64_t lines_before = 0;
  bool lines_known = true, dropped_any = false;
  BlockNo prev = NO_BLOCK;
  for (BlockNo b = buf.first_block; b != NO_BLOCK;) {
    BlockDesc& d = E.desc[b];
    BlockNo next = d.next;
    bool unread = !(d.state & DESC_IN_MEMORY) && loc_is_chunk(d.loc);
    if (unread && b != buf.first_block) {
      // Nothing of the changed file comes in: the chunk goes, and the
      // line before it no longer runs on into it.
      // The entries before it count line 0 (the sentinel) too: their count
      // is the number of the first line lost.
      if (!dropped_any) buf.lost_from = lines_known ? static_cast<LineNo>(lines_before) : -1;
      dropped_any = true;
      buf.lost_bytes += d.used;
      std::int32_t u = d.used;
      if (prev != NO_BLOCK) block_close_line(buf, prev);
      LineCursor c;
      c.buf = &buf;
      c.block = b;
      c.block_pos = pos;
      c.line = -1;
      block_unlink_free(buf, b);
      buf.total_size -= u;
      if (E.fix_fn) E.fix_fn(buf, c, -1, -u, NO_BLOCK, -1, E.fix_ctx);
    } else {
      if (d.state & DESC_IN_MEMORY) {
        // Its only copy would be the changed file: keep it in memory or spill.
        if (loc_is_chunk(d.mem->copy)) {
          d.mem->copy = LOC_NONE;
          d.mem->changed = 1;
        }
      }
      std::uint16_t n = E.desc[b].state & DESC_COUNT_MASK;
      if (n == DESC_UNDIVIDED) lines_known = false;
      else lines_before += n;
      pos += E.desc[b].used;
      prev = b;
    }
    b = next;
  }
  if (dropped_any) buf.incomplete = 1;
  if (g_ra.fd == buf.source) g_ra.fd = -1;
  if (buf.keep_open & 0x8000) buf.kept_handle = buf.source;
  else ::close(buf.source);
  buf.source = -1;
  clear_source(buf);
}

bool source_move(BufRec& buf, int fd, const std::string& path, const FileId& copied) {
  if (buf.source < 0 || buf.source_changed || !buf.source_id.valid) return false;
  if (!file_id_same(copied, buf.source_id)) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != buf.source_id.size)
    return false;
  int nfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (nfd < 0) return false;
  if (g_ra.fd == buf.source) g_ra.fd = -1;
  ::close(buf.source);
  buf.source = nfd;
  buf.source_id = file_id_of(st);
  // The name shown stays the file's; only the detaching looks at the path.
  buf.source_path = path;
  return true;
}

bool source_is(const BufRec& buf, const std::string& path) {
  if (buf.source < 0) return false;
  struct stat a{}, b{};
  if (::stat(path.c_str(), &b) == 0 && ::fstat(buf.source, &a) == 0)
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  return buf.source_path == path;
}

std::int64_t extent_max = std::int64_t{1} << 30;

namespace {

// A new unread descriptor for the source's bytes [from, to), a chunk or an
// extent, linked into the chain after block `b`, whose owner it takes. The
// caller has reserved the descriptor.
BlockNo unread_after(BlockNo b, FilePos from, FilePos to, bool extent, LineNo lines) {
  BlockNo nb;
  desc_take(&nb);
  BlockDesc& a = E.desc[b];
  BlockDesc& n = E.desc[nb];
  n.state = DESC_UNDIVIDED;
  n.extent = extent ? 1 : 0;
  n.loc = chunk_loc(from);
  n.used = static_cast<std::int32_t>(to - from);
  n.ext_lines = lines;
  n.owner = a.owner;
  n.sec_loc = -1;
  n.prev = b;
  n.next = a.next;
  if (a.next != NO_BLOCK) E.desc[a.next].prev = nb;
  a.next = nb;
  return nb;
}

}  // namespace

MsgCode extent_cut(BufRec& buf, BlockNo b, FilePos src, LineNo lines_before, BlockNo* out,
                   FilePos* rel) {
  if (MsgCode rc = desc_reserve(2)) return rc;
  BlockDesc& d = E.desc[b];
  FilePos s = chunk_offset(d.loc), e = s + d.used;
  FilePos cs = std::max(grid_floor(buf, src), s);
  FilePos ce = std::min<FilePos>(cs + buf.chunk_step, e);
  LineNo total = d.ext_lines, in_chunk = -1;
  if (total >= 0 && (cs == s || ce == e || lines_before >= 0)) {
    // The chunk's own count keeps both sides counted.
    if (MsgCode rc = count_run(buf, cs, ce, &in_chunk)) return rc;
    if (cs == s) lines_before = 0;
    else if (ce == e && lines_before < 0) lines_before = total - in_chunk;
  }
  if (cs == s) lines_before = 0;
  LineNo lines_after = total >= 0 && in_chunk >= 0 && lines_before >= 0
                           ? total - lines_before - in_chunk : -1;
  // b keeps the part before the chunk, or becomes the chunk.
  BlockNo cb = b;
  if (cs > s) {
    d.used = static_cast<std::int32_t>(cs - s);
    d.ext_lines = lines_before;
    cb = unread_after(b, cs, ce, false, -1);  // reserved above
  } else {
    d.state = DESC_UNDIVIDED;
    d.extent = 0;
    d.used = static_cast<std::int32_t>(ce - cs);
    d.ext_lines = -1;
    d.sec_loc = -1;
    d.mem = nullptr;
  }
  if (ce < e) unread_after(cb, ce, e, true, lines_after);
  *out = cb;
  if (rel) *rel = cs - s;
  return 0;
}

MsgCode extent_split(BufRec& buf, BlockNo b, FilePos at, BlockNo* second) {
  if (MsgCode rc = desc_reserve(1)) return rc;
  BlockDesc& d = E.desc[b];
  FilePos s = chunk_offset(d.loc), e = s + d.used;
  at = grid_floor(buf, at);
  if (at <= s || at >= e) return MSG_INVALID_ARGUMENT;
  LineNo total = d.ext_lines, head = -1, tail = -1;
  if (total >= 0) {
    // The shorter side is counted; the other follows from the total.
    if (at - s <= e - at) {
      if (MsgCode rc = count_run(buf, s, at, &head)) return rc;
      tail = total - head;
    } else {
      if (MsgCode rc = count_run(buf, at, e, &tail)) return rc;
      head = total - tail;
    }
  }
  const BlockNo nb = unread_after(b, at, e, true, tail);  // reserved above
  BlockDesc& h = E.desc[b];
  h.used = static_cast<std::int32_t>(at - s);
  h.ext_lines = head;
  *second = nb;
  return 0;
}

MsgCode extent_lines(BufRec& buf, BlockNo b, LineNo* n) {
  BlockDesc& d = E.desc[b];
  if (d.ext_lines < 0) {
    FilePos s = chunk_offset(d.loc);
    LineNo k;
    if (MsgCode rc = count_run(buf, s, s + d.used, &k)) return rc;
    E.desc[b].ext_lines = k;
  }
  *n = E.desc[b].ext_lines;
  return 0;
}

MsgCode extent_find_line(BufRec& buf, BlockNo b, LineNo j, bool* found) {
  *found = false;
  BlockDesc& d = E.desc[b];
  if (d.ext_lines >= 0 && j >= d.ext_lines) return 0;
  FilePos s = chunk_offset(d.loc), e = s + d.used;
  BlockNo cb;
  if (buf.divide_mode == DIVIDE_RECORD) {
    std::int64_t R = buf.rec_len;
    LineNo all = (e - s + R - 1) / R;
    d.ext_lines = all;
    if (j >= all) return 0;
    FilePos at = s + j * R;
    FilePos cs = std::max(grid_floor(buf, at), s);
    *found = true;
    return extent_cut(buf, b, at, (cs - s) / R, &cb, nullptr);
  }
  if (MsgCode rc = walk_active() ? walk_check(buf) : scan_check(buf)) return rc;
  std::size_t span = scan_span(buf);
  if (MsgCode rc = scan_buffer(span)) return rc;
  LineNo cum = 0;
  const FilePos step = buf.chunk_step;
  FilePos o = s;
  if (d.ext_lines >= 0 && j >= d.ext_lines / 2) {
    // Nearer the end (going to the last line): the reads go backwards
    // from there, until the one that holds the line end.
    LineNo after = 0;
    for (FilePos end = e; end > s;) {
      // From the first chunk start at or after end - span: at most span bytes.
      FilePos want = end - static_cast<FilePos>(span);
      FilePos from = s;
      if (want > s) {
        from = grid_floor(buf, want);
        if (from < want) from += step;
      }
      std::size_t k = static_cast<std::size_t>(end - from);
      if (read_stop(POLL_READ)) return MSG_BREAK_PRESSED;
      if (MsgCode rc = scan_read(buf, from, k)) return rc;
      LineNo here = lines_in(buf, g_scan, k, from);
      if (E.desc[b].ext_lines - after - here <= j) {
        cum = E.desc[b].ext_lines - after - here;
        o = from;
        break;
      }
      after += here;
      end = from;
    }
  }
  FilePos data_end = o;
  // In a walk the line sought is mostly in the first chunk (the end of
  // the line a change is on): that chunk is read first, through the
  // read-ahead, which the chunk cut out is then read from too.
  bool first = walk_active();
  for (; o < e;) {
    std::size_t k = 0;
    if (first) {
      first = false;
      k = static_cast<std::size_t>(std::min<FilePos>(e - o, step));
      if (read_stop(POLL_READ)) return MSG_BREAK_PRESSED;
      MsgCode rc = 0;
      if (!walk_read(buf, o, k, &rc)) k = 0;
      else if (rc) return rc;
    }
    if (k == 0) {
      // Past a hole, to the chunk where data starts (or the last chunk).
      o = std::max(o, grid_floor(buf, std::min(data_from(buf, o, e, &data_end), e - 1)));
      k = static_cast<std::size_t>(std::min<FilePos>(e - o, static_cast<FilePos>(span)));
      if (read_stop(POLL_READ)) return MSG_BREAK_PRESSED;
      if (MsgCode rc = scan_read(buf, o, k)) return rc;
    }
    FilePos end = o + static_cast<FilePos>(k);
    LineNo here = lines_in(buf, g_scan, k, o);
    if (j < cum + here) {
      // Chunk by chunk inside this read (reads start on chunk bounds).
      for (FilePos co = o; co < end;) {
        FilePos cend = std::min(grid_floor(buf, co) + step, end);
        std::size_t at = static_cast<std::size_t>(co - o), len = static_cast<std::size_t>(cend - co);
        LineNo n = lines_in(buf, g_scan + at, len, co);
        if (j < cum + n) {
          *found = true;
          return extent_cut(buf, b, co, cum, &cb, nullptr);
        }
        cum += n;
        co = cend;
      }
      return MSG_INVALID_POINT;  // the counts disagree: cannot happen
    }
    cum += here;
    o = end;
  }
  E.desc[b].ext_lines = cum;
  return 0;
}

MsgCode extent_copy(BufRec& buf, BlockNo b,
                    const std::function<MsgCode(const std::uint8_t*, std::size_t)>& put) {
  if (MsgCode rc = scan_check(buf)) return rc;
  std::size_t span = scan_span(buf);
  if (MsgCode rc = scan_buffer(span)) return rc;
  FilePos s = chunk_offset(E.desc[b].loc), e = s + E.desc[b].used;
  for (FilePos o = s; o < e;) {
    std::size_t k = static_cast<std::size_t>(std::min<FilePos>(e - o, static_cast<FilePos>(span)));
    poll_stop(POLL_READ, false);
    if (MsgCode rc = scan_read(buf, o, k)) return rc;
    if (MsgCode rc = put(g_scan, k)) return rc;
    o += static_cast<FilePos>(k);
  }
  return 0;
}

MsgCode extent_copy_to(BufRec& buf, BlockNo b, int to, std::uint8_t* tail, std::int32_t keep) {
  if (MsgCode rc = scan_check(buf)) return rc;
  const FilePos s = chunk_offset(E.desc[b].loc), e = s + E.desc[b].used - keep;
  if (e < s) return MSG_INVALID_ARGUMENT;
  loff_t in = static_cast<loff_t>(s);
  // In the kernel: no copy through this process (and on a file system
  // that shares extents, no copy at all).
  while (in < e) {
    // A save goes on to its end, but says it is busy: the copy goes in
    // pieces with a poll between them.
    poll_stop(POLL_READ, false);
    std::size_t want = static_cast<std::size_t>(std::min<FilePos>(e - in, FilePos{64} << 20));
    ssize_t n = ::copy_file_range(buf.source, &in, to, nullptr, want, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
      return host_code(errno, MSG_ERROR_WRITING);
    // The host cannot (another kind of file system, an old kernel), or
    // the source ended early: the reads below say which.
    break;
  }
  std::size_t span = scan_span(buf);
  if (in < e) {
    if (MsgCode rc = scan_buffer(span)) return rc;
  }
  for (FilePos o = in; o < e;) {
    std::size_t k = static_cast<std::size_t>(std::min<FilePos>(e - o, static_cast<FilePos>(span)));
    poll_stop(POLL_READ, false);
    if (MsgCode rc = scan_read(buf, o, k)) return rc;
    if (MsgCode rc = host_write(to, g_scan, k)) return rc;
    o += static_cast<FilePos>(k);
  }
  if (keep > 0 && host_pread(buf.source, tail, static_cast<std::size_t>(keep), e) != 0) {
    source_check(buf);
    return MSG_ERROR_READING;
  }
  return 0;
}

bool walk_active() { return g_ra.users > 0; }

ReadAheadScope::ReadAheadScope() {
  if (g_ra.users++ == 0) {
    g_check_epoch++;  // a walk over the file starts a batch: its identity is looked at first
    if (!g_ra.data) g_ra.data = static_cast<std::uint8_t*>(host_alloc(READ_AHEAD));
    g_ra.fd = -1;
  }
}

ReadAheadScope::~ReadAheadScope() {
  if (--g_ra.users == 0) g_ra.fd = -1;
}

MsgCode chunk_read(BufRec& buf, BlockNo b, TextBlock** out) {
  if (buf.source < 0 || buf.source_changed) return MSG_ERROR_READING;
  // The file's identity is looked at once per batch of reads, not per chunk.
  if (batch_check(buf)) return MSG_ERROR_READING;
  if (E.desc[b].extent) {
    // Only the extent's first chunk is read; the rest stays one extent.
    BlockNo cb;
    MsgCode rc = extent_cut(buf, b, chunk_offset(E.desc[b].loc), 0, &cb, nullptr);
    if (rc) return rc;
  }
  BlockDesc& d0 = E.desc[b];
  FilePos off = chunk_offset(d0.loc);
  bool first = b == buf.first_block;
  std::int32_t sent = first ? sentinel_len(buf) : 0;
  std::int32_t want = d0.used - sent;
  if (want < 0) want = 0;
  TextBlock* t;
  MsgCode rc = block_obtain(&t);
  if (rc) return rc;
  Pin pin(t);
  std::uint8_t* tx = blk_text(t);
  std::size_t got = 0;
  rc = source_read(buf.source, tx + sent, static_cast<std::size_t>(want), off, &got);
  if (rc) {
    pin.b = nullptr;
    block_release(t);
    return rc;
  }
  E.stats.chunk_reads++;
  if (first) {
    std::memset(tx, buf.rec_len ? 0 : buf.newline2, sent);
    if (buf.detect_newline) detect_newline(buf, tx + sent, static_cast<std::int32_t>(got));
    if (!buf.rec_len) std::memset(tx, buf.newline2, sent);
  }
  std::int32_t used = sent + static_cast<std::int32_t>(got);
  bool last_chunk = static_cast<std::int64_t>(off) + static_cast<std::int64_t>(got) >=
                        buf.source_size ||
                    static_cast<std::int32_t>(got) < want;
  if (static_cast<std::int32_t>(got) < want) buf.total_size -= want - static_cast<std::int32_t>(got);
  bool stop = false;
  if (buf.stop_at_ctrl_z && buf.divide_mode != DIVIDE_RECORD) {
    // The text ends at the first Ctrl-Z; the line before it is closed there.
    const void* z = std::memchr(tx + sent, 26, static_cast<std::size_t>(used - sent));
    if (z) {
      used = static_cast<std::int32_t>(static_cast<const std::uint8_t*>(z) - tx);
      stop = true;
    }
  }
  if ((stop || last_chunk) && buf.divide_mode == DIVIDE_TEXT && used > sent &&
      tx[used - 1] != buf.newline2) {
    // The file's last line has no end: it gets one here, which a save
    // leaves out again.
    std::int32_t n = closing_end(buf, tx + sent, used - sent, tx + used);
    used += n;
    if (!stop) {
      buf.total_size += n;
      buf.no_final_newline = static_cast<std::uint8_t>(n);
    }
  }

  g_lens.clear();
  if (first) g_lens.push_back(static_cast<std::uint16_t>(sent));
  bool partial = false;
  cut_entries(buf, tx, sent, used, &partial);
  std::int32_t total_entries = static_cast<std::int32_t>(g_lens.size());
  std::int32_t A = E.g.payload;

  // How many entries fit this block with their length bytes.
  std::int32_t m = 0, text_m = 0;
  while (m < total_entries && text_m + g_lens[m] + m + 1 <= A) {
    text_m += g_lens[m];
    m++;
  }
  // The rest goes to new blocks linked after this one.
  BlockNo prev = b;
  std::int32_t k = m, src = text_m;
  TextBlock* last_blk = t;
  while (k < total_entries) {
    BlockNo nb;
    TextBlock* nt;
    rc = block_new(buf, &nb, &nt);
    if (rc) {
      // Undo the division so far: the chunk stays unread, as it was.
      while (prev != b) {
        BlockNo p = E.desc[prev].prev;
        block_unlink_free(buf, prev);
        prev = p;
      }
      pin.b = nullptr;
      block_release(t);
      return rc;
    }
    std::int32_t n = 0, text = 0;
    while (k + n < total_entries && text + g_lens[k + n] + n + 1 <= A) {
      text += g_lens[k + n];
      n++;
    }
    std::memcpy(blk_text(nt), tx + src, text);
    for (std::int32_t i = 0; i < n; i++) blk_len(nt, i) = static_cast<std::uint8_t>(g_lens[k + i]);
    blk_set_count(nt, n);
    blk_split(nt) = 0;
    BlockDesc& nd = E.desc[nb];
    nd.used = static_cast<std::uint16_t>(text);
    nd.prev = prev;
    nd.next = E.desc[prev].next;
    if (nd.next != NO_BLOCK) E.desc[nd.next].prev = nb;
    E.desc[prev].next = nb;
    desc_set_count(nb);
    prev = nb;
    last_blk = nt;
    k += n;
    src += text;
  }
  for (std::int32_t i = 0; i < m; i++) blk_len(t, i) = static_cast<std::uint8_t>(g_lens[i]);
  blk_set_count(t, m);
  blk_split(t) = 0;
  (void)last_blk;
  BlockDesc& d = E.desc[b];
  d.used = static_cast<std::uint16_t>(text_m);
  d.state = DESC_IN_MEMORY;
  d.mem = t;
  t->number = b;
  t->changed = 0;
  t->copy = buf.unbacked ? LOC_NONE : d.loc;
  desc_set_count(b);
  ring_insert_read(t);
  buf.block_read = 1;
  if (stop) drop_after(buf, prev);
  *out = t;
  return 0;
}

}  // namespace engine_detail

// ---- loading ----

MsgCode buf_read_all(BufRec& buf) {
  if (buf.source < 0) return 0;
  ReadAheadScope ahead;
  std::uint8_t saved = buf.unbacked;
  buf.unbacked = 1;
  MsgCode first_err = 0;
  for (BlockNo b = buf.first_block; b != NO_BLOCK && buf.source >= 0;) {
    BlockDesc& d = E.desc[b];
    if (d.state & DESC_IN_MEMORY) {
      if (loc_is_chunk(d.mem->copy)) d.mem->copy = LOC_NONE;
    } else if (loc_is_chunk(d.loc)) {
      TextBlock* t;
      MsgCode rc = block_fetch(buf, b, &t);
      if (rc) {
        first_err = rc;
        break;
      }
    }
    b = E.desc[b].next;
  }
  buf.unbacked = saved;
  if (first_err) return first_err;
  if (buf.source >= 0) {
    if (g_ra.fd == buf.source) g_ra.fd = -1;
    if (buf.keep_open & 0x8000) buf.kept_handle = buf.source;
    else ::close(buf.source);
    buf.source = -1;
  }
  clear_source(buf);
  return 0;
}

void buf_check_sources() {
  g_check_epoch++;
  for (BufRec* p = E.buffers; p; p = p->next_loaded) {
    if (p->source < 0) continue;
    p->checked_epoch = g_check_epoch;
    p->reads_unchecked = 0;
    if (source_check(*p)) source_settle(*p);
  }
}

std::int64_t read_whole_limit() {
  std::int64_t limit = 64LL << 20;
  if (E.inited) {
    std::int64_t cache = static_cast<std::int64_t>(cache_effective_limit()) * E.g.chunk / 2;
    if (cache < limit) limit = cache;
  }
  return limit;
}

MsgCode buf_detach_source(const PStr* path) {
  MsgCode first = 0;
  for (BufRec* p = E.buffers; p; p = p->next_loaded) {
    if (p->source >= 0 && source_is(*p, std::string(pstr_view(path)))) {
      MsgCode rc = buf_read_all(*p);
      if (rc && !first) first = rc;
    }
  }
  return first;
}

// Reads the whole file now, expanding tabs to blanks (every 8 columns).
// Every tab becomes its blanks, whatever the line's length; lines of any
// length go into as many entries as they need.
static MsgCode load_expanding(BufRec& buf, int fd, FilePos size) {
  const std::int32_t S = E.g.chunk, A = E.g.payload;
  const std::int32_t reserve = S / 40 > 257 ? S / 40 : 257;
  BlockNo b = buf.first_block;
  TextBlock* t;
  MsgCode frc = block_fetch(buf, b, &t);
  if (frc) return frc;
  std::int32_t cnt = 1, used = 1;  // the sentinel is there
  blk_text(t)[0] = buf.newline2;
  blk_len(t, 0) = 1;
  // One entry into the block being filled, a new block when it is full.
  auto put_entry = [&](const std::uint8_t* p, std::int32_t n) -> MsgCode {
    MsgCode rc = block_fetch(buf, b, &t);
    if (rc) return rc;
    if (A - used - cnt < reserve) {
      blk_set_count(t, cnt);
      E.desc[b].used = static_cast<std::uint16_t>(used);
      t->changed = 1;
      desc_set_count(b);
      BlockNo nb;
      TextBlock* nt;
      rc = block_new(buf, &nb, &nt);
      if (rc) return rc;
      E.desc[nb].prev = b;
      E.desc[b].next = nb;
      b = nb;
      t = nt;
      cnt = 0;
      used = 0;
    }
    std::memcpy(blk_text(t) + used, p, n);
    blk_len(t, cnt) = static_cast<std::uint8_t>(n);
    used += n;
    cnt++;
    return 0;
  };
  std::vector<std::uint8_t> line;
  // A line in pieces of at most 254 bytes, no piece but the last ending
  // with the line-end byte.
  auto put_line = [&]() -> MsgCode {
    std::int32_t len = static_cast<std::int32_t>(line.size()), from = 0;
    while (from < len) {
      std::int32_t n = len - from;
      if (n > ENTRY_MAX) {
        n = ENTRY_MAX;
        while (n > 1 && line[static_cast<std::size_t>(from + n - 1)] == buf.newline2) n--;
      }
      if (MsgCode rc = put_entry(line.data() + from, n)) return rc;
      from += n;
    }
    line.clear();
    return 0;
  };
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(S));
  FilePos off = 0;
  std::int32_t col = 0;
  bool ended = false;
  while (off < size && !ended) {
    std::int32_t want = size - off < S ? size - off : S;
    std::size_t got = 0;
    MsgCode rc = host_pread_some(fd, piece.data(), static_cast<std::size_t>(want), off, &got);
    if (rc) return rc;
    if (got == 0) break;
    for (std::size_t i = 0; i < got; i++) {
      std::uint8_t ch = piece[i];
      if (ch == 26 && buf.stop_at_ctrl_z) {
        ended = true;
        break;
      }
      if (ch == '\t') {
        std::int32_t nb = 8 - (col % 8);
        line.insert(line.end(), static_cast<std::size_t>(nb), ' ');
        col += nb;
        continue;
      }
      line.push_back(ch);
      col++;
      if (ch == buf.newline2) {
        if ((rc = put_line())) return rc;
        col = 0;
      }
    }
    off += static_cast<FilePos>(got);
  }
  if (!line.empty()) {
    // The last line without an end: it gets one, which a save leaves out.
    std::uint8_t end[2];
    std::int32_t n = closing_end(buf, line.data(), static_cast<std::int32_t>(line.size()), end);
    line.insert(line.end(), end, end + n);
    if (!ended) buf.no_final_newline = static_cast<std::uint8_t>(n);
    MsgCode rc = put_line();
    if (rc) return rc;
  }
  MsgCode rc = block_fetch(buf, b, &t);
  if (rc) return rc;
  blk_set_count(t, cnt);
  E.desc[b].used = static_cast<std::uint16_t>(used);
  t->changed = 1;
  desc_set_count(b);
  FilePos total = 0;
  for (BlockNo x = buf.first_block; x != NO_BLOCK; x = E.desc[x].next) total += E.desc[x].used;
  buf.total_size = total - 1;
  return 0;
}

// Reads a FIFO, device or socket (blocking, to its end or to the
// read-whole limit) into a new unlinked file in the spill directory chain;
// its descriptor, or -1.
static int special_copy(int from) {
  int fl = ::fcntl(from, F_GETFL);
  if (fl >= 0) ::fcntl(from, F_SETFL, fl & ~O_NONBLOCK);
  std::string dir;
  for (const char* v : {std::getenv("TMP"), std::getenv("TMPDIR")})
    if (dir.empty() && v && *v) dir = v;
  if (dir.empty()) dir = "/tmp";
  std::string name;
  int to = temp_create(dir, "$trv.", 0600, &name);
  if (to < 0) return -1;
  ::unlink(name.c_str());
  std::int64_t left = read_whole_limit();
  std::vector<char> b(1 << 16);
  while (left > 0) {
    ssize_t n = ::read(from, b.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, b.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (host_write(to, b.data(), static_cast<std::size_t>(n)) != 0) {
      ::close(to);
      return -1;
    }
    left -= n;
  }
  return to;
}

MsgCode buf_load(LineCursor& c, BufRec& buf, const char* path, const LoadOptions& opt,
                 bool* is_new) {
  if (is_new) *is_new = false;
  if (!E.inited) return MSG_NOT_ENOUGH_MEMORY;
  // The buffer's name holds 200 characters: a longer one would be cut, and
  // a save would then write some other file.
  if (path && std::strlen(path) > PATH_NAME_MAX) return MSG_PATH_NOT_FOUND;
  int fd = -1;
  if (path && *path) {
    // Non-blocking, so that opening a FIFO never waits for a writer; only
    // regular files are taken.
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return host_code(errno, MSG_ERROR_OPENING);
  }
  struct stat st{};
  if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) &&
      opt.special_files) {
    // Asked for: its bytes, read once, become an unlinked file of our own.
    // A FIFO is opened again to wait for its writer (EOF comes only after
    // one has written and gone).
    if (S_ISFIFO(st.st_mode)) {
      ::close(fd);
      do fd = ::open(path, O_RDONLY | O_CLOEXEC);
      while (fd < 0 && errno == EINTR);
      if (fd < 0) return host_code(errno, MSG_ERROR_OPENING);
    }
    int copy = special_copy(fd);
    ::close(fd);
    if (copy < 0) return MSG_ERROR_READING;
    fd = copy;
    if (fstat(fd, &st) != 0) st = {};
  }
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    return dir ? MSG_ACCESS_DENIED : MSG_ERROR_OPENING;
  }
  buf_free_blocks(buf);
  undo_reset(buf);
  buf.modified = 0;
  buf.any_truncated = 0;
  buf.no_final_newline = 0;
  buf.ctrl_z_end = 0;
  buf.empty_origin = 1;
  buf.trunc_reported = 0;
  buf.backup_state = 1;
  buf.block_read = 0;
  buf.disk_id = fd >= 0 ? file_id_of(st) : FileId{};
  buf.disk_path = path && *path ? full_path(path) : std::string();
  buf.source_id = buf.disk_id;
  buf.source_changed = 0;
  buf.saved_runs.clear();
  buf.saved_id = FileId{};
  buf.incomplete = 0;
  buf.lost_from = -1;
  buf.lost_bytes = 0;
  std::uint8_t mode = opt.mode;
  if (mode == LOAD_RAW) {
    buf.expand_tabs_on_load = 0;
    buf.trunc_reported = 1;
  }
  std::uint8_t r = opt.rec_len;
  if (r == 1) r = 2;
  if (r > 253) r = 253;
  buf.rec_len = mode == LOAD_RAW ? 0 : r;
  buf.divide_mode = buf.rec_len ? DIVIDE_RECORD : (mode == LOAD_RAW ? DIVIDE_RAW : DIVIDE_TEXT);
  buf.stop_at_ctrl_z = opt.stop_at_ctrl_z && mode < LOAD_RAW && !buf.rec_len;
  if (path) buf.name = path;
  if (!opt.keep_newline) {
    buf.newline1 = 10;
    buf.newline2 = 10;
  }
  buf.detect_newline = 0;

  if (fd < 0 || st.st_size == 0) {
    if (fd >= 0) ::close(fd);
    MsgCode rc = buf_make_empty(buf);
    if (rc) return rc;
    if (mode == LOAD_RAW) buf.rec_len = 1;
    if (is_new) *is_new = fd < 0;
    return line_first(c, buf);
  }
  const BlockGeometry& g = E.g;
  std::int64_t size = st.st_size;
  if (!buf.rec_len && mode < LOAD_RAW) {
    std::uint8_t tail[3];
    std::int32_t n = size < 3 ? static_cast<std::int32_t>(size) : 3;
    if (host_pread(fd, tail, n, size - n) != 0) {
      ::close(fd);
      buf_make_empty(buf);
      return MSG_ERROR_READING;
    }
    // A final Ctrl-Z is kept out of the text and written back by a save.
    if (tail[n - 1] == 26) {
      size--;
      buf.ctrl_z_end = 1;
    }
  }
  if (size == 0) {  // nothing but a final Ctrl-Z: the empty text
    ::close(fd);
    MsgCode rc = buf_make_empty(buf);
    if (rc) return rc;
    return line_first(c, buf);
  }
  buf.empty_origin = 0;
  std::int32_t sent = buf.rec_len ? buf.rec_len : 1;
  std::int64_t chunk = g.chunk;
  if (buf.rec_len) {
    std::int32_t R = buf.rec_len;
    chunk = static_cast<std::int64_t>(R) * ((g.payload - g.chunk / 40 - g.payload / R - 1) / R);
  }
  if (!opt.keep_newline && !buf.rec_len && mode < LOAD_RAW) {
    // The newline is found now, from the first chunk's bytes, so that every
    // chunk is divided at the same byte whichever is read first.
    std::vector<std::uint8_t> head(static_cast<std::size_t>(size < chunk ? size : chunk));
    std::size_t got = 0;
    if (host_pread_some(fd, head.data(), head.size(), 0, &got) != 0) {
      ::close(fd);
      buf_make_empty(buf);
      return MSG_ERROR_READING;
    }
    detect_newline(buf, head.data(), static_cast<std::int32_t>(got));
  } else if (!opt.keep_newline && !buf.rec_len) {
    buf.detect_newline = 1;
  }
  buf.source = fd;
  buf.source_size = static_cast<FilePos>(size);
  set_source(buf, full_path(path));
  buf.total_size = static_cast<FilePos>(size);

  if (buf.expand_tabs_on_load && !buf.rec_len && mode < LOAD_RAW) {
    MsgCode rc = buf_make_empty(buf);
    if (rc == 0) rc = load_expanding(buf, fd, static_cast<FilePos>(size));
    buf.detect_newline = 0;
    if (buf.keep_open & 0x8000) buf.kept_handle = fd;
    else ::close(fd);
    buf.source = -1;
    clear_source(buf);
    if (rc) {
      buf_free_blocks(buf);
      buf_make_empty(buf);
      return rc;
    }
  } else {
    // The chain from arithmetic alone: the first chunk, then the rest of
    // the file as extents of whole chunks, cut as they are needed.
    std::int64_t per_extent =
        std::max<std::int64_t>(std::min(extent_max, std::int64_t{1} << 30) / chunk, 1) * chunk;
    std::int64_t first_bytes = std::min<std::int64_t>(chunk - sent, size);
    std::int64_t pieces = 1 + (size - first_bytes + per_extent - 1) / per_extent;
    buf.chunk_step = static_cast<std::int32_t>(chunk);
    if (MsgCode rc = desc_reserve(static_cast<std::int32_t>(pieces)); rc) {
      ::close(fd);
      buf.source = -1;
      clear_source(buf);
      buf_make_empty(buf);
      return rc;
    }
    BlockNo prev = NO_BLOCK;
    std::int64_t file_off = 0;
    for (std::int64_t k = 0; k < pieces; k++) {
      BlockNo b;
      MsgCode rc = desc_take(&b);
      if (rc) {
        buf_free_blocks(buf);
        buf_make_empty(buf);
        return rc;
      }
      BlockDesc& d = E.desc[b];
      std::int64_t bytes = k == 0 ? first_bytes : std::min(per_extent, size - file_off);
      d.state = DESC_UNDIVIDED;
      d.extent = k > 0 ? 1 : 0;
      d.ext_lines = -1;
      d.loc = chunk_loc(static_cast<FilePos>(file_off));
      d.used = static_cast<std::int32_t>(bytes + (k == 0 ? sent : 0));
      d.owner = &buf;
      d.prev = prev;
      d.next = NO_BLOCK;
      if (prev == NO_BLOCK) buf.first_block = b;
      else E.desc[prev].next = b;
      prev = b;
      file_off += bytes;
    }
    // A file that fits is read now: it never depends on the disk again.
    if (opt.read_now || buf.stop_at_ctrl_z || size <= read_whole_limit()) {
      MsgCode rc = buf_read_all(buf);
      if (rc) return rc;
      if (buf.total_size == 0) {  // a Ctrl-Z right at the start
        buf_free_blocks(buf);
        rc = buf_make_empty(buf);
        if (rc) return rc;
        buf.empty_origin = 1;
      }
    }
  }
  MsgCode rc = line_first(c, buf);
  if (rc) return rc;
  if (mode == LOAD_RAW) buf.rec_len = 1;
  buf.saved_line = 1;
  buf.saved_col = 0;
  buf.saved_top = 0;
  return 0;
}
