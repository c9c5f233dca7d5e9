// Recovery images: written while idle, rebuilt into a recovery copy at the
// next start when they still apply.
#include "engine/recovery_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/files.h"
#include "engine/host.h"
#include "engine/internal.h"
#include "engine/recovery.h"
#include "engine/safe_write.h"

using namespace engine_detail;

namespace {

std::uint64_t get(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

std::string buffer_full(const BufRec& buf) {
  std::string full = full_path(buf.name);
  std::string real;
  return resolve_links(full, &real) == 0 ? real : full;
}

// The image goes to its file through a buffer of bounded size, so that an
// image of a file whose every block changed costs no more memory than one
// of a small file. Between pieces the writer may be told to stop (a key is
// waiting): the image is then given up, to be written at the next idle time.
class ImageWriter {
public:
  ImageWriter(int fd, bool (*stop)()) : fd_(fd), stop_(stop) { buf_.reserve(kPiece); }
  void put(std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void push(std::uint8_t b) { buf_.push_back(b); }
  MsgCode bytes(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      std::size_t take = std::min(n, kPiece - std::min(kPiece, buf_.size()));
      if (take == 0) {
        if (MsgCode rc = flush(); rc) return rc;
        continue;
      }
      buf_.insert(buf_.end(), p, p + take);
      p += take;
      n -= take;
    }
    return buf_.size() >= kPiece ? flush() : 0;
  }
  // Writes what is buffered; past every few megabytes the kernel is asked
  // to start writing them out, so the sync at the end has little left.
  MsgCode flush() {
    if (buf_.empty()) return 0;
    if (MsgCode rc = host_write(fd_, buf_.data(), buf_.size()); rc) return rc;
    written_ += static_cast<std::int64_t>(buf_.size());
    buf_.clear();
    if (written_ - synced_ >= kSyncStep) {
      ::sync_file_range(fd_, synced_, written_ - synced_, SYNC_FILE_RANGE_WRITE);
      synced_ = written_;
    }
    if (stop_ && stop_()) return MSG_BREAK_PRESSED;
    return 0;
  }

private:
  static constexpr std::size_t kPiece = 1 << 20;
  static constexpr std::int64_t kSyncStep = 8 << 20;
  int fd_;
  bool (*stop_)();
  std::vector<std::uint8_t> buf_;
  std::int64_t written_ = 0, synced_ = 0;
};

// Bytes [src, src + n) of the source as a literal piece: from block b
// when it is in memory (its bytes from `skip` on are those from src),
// else read from the source, which the buffer holds open.
MsgCode emit_literal(BufRec& buf, BlockNo b, std::int32_t skip, std::int64_t block_src, std::int64_t src,
                     std::int64_t n, ImageWriter& out) {
  out.push(IMAGE_LITERAL);
  out.put(static_cast<std::uint64_t>(n), 4);
  if (E.desc[b].state & DESC_IN_MEMORY) {
    TextBlock* t;
    if (MsgCode rc = block_fetch(buf, b, &t); rc) return rc;
    return out.bytes(blk_text(t) + skip + (src - block_src), static_cast<std::size_t>(n));
  }
  if (src < 0 || src + n > buf.source_size) return MSG_ERROR_READING;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::int64_t>(n, 1 << 20)));
  for (std::int64_t s = src, left = n; left > 0;) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(piece.size())));
    if (host_pread(buf.source, piece.data(), k, s) != 0) return MSG_ERROR_READING;
    if (MsgCode rc = out.bytes(piece.data(), k); rc) return rc;
    s += static_cast<std::int64_t>(k);
    left -= static_cast<std::int64_t>(k);
  }
  return 0;
}

// The n bytes of unchanged block b, source bytes from block_src on, after
// a save to the buffer's own name: ranges of the file saved where the save
// put them there as they are (buf.saved_runs), their bytes where it did
// not (a line it changed, a last line's added end), so that the image
// never refers to bytes the file does not hold.
MsgCode emit_saved(BufRec& buf, BlockNo b, std::int32_t skip, std::int64_t block_src, std::int64_t n,
                   ImageWriter& out) {
  const std::vector<SavedRun>& runs = buf.saved_runs;
  auto it = std::upper_bound(runs.begin(), runs.end(), block_src,
                             [](std::int64_t s, const SavedRun& r) { return s < r.src; });
  if (it != runs.begin()) --it;
  const std::int64_t end = block_src + n;
  for (std::int64_t s = block_src; s < end;) {
    while (it != runs.end() && it->src + it->len <= s) ++it;
    if (it != runs.end() && it->src <= s) {
      const std::int64_t k = std::min(end, it->src + it->len) - s;
      out.push(IMAGE_RANGE);
      out.put(static_cast<std::uint64_t>(it->at + (s - it->src)), 8);
      out.put(static_cast<std::uint64_t>(k), 4);
      s += k;
      continue;
    }
    const std::int64_t to = it != runs.end() ? std::min(end, it->src) : end;
    if (MsgCode rc = emit_literal(buf, b, skip, block_src, s, to - s, out); rc) return rc;
    s = to;
  }
  return 0;
}

// The image of one buffer: a range for each stretch still as it is in the
// open source, the bytes of everything else. After a save to the buffer's
// own name the source is no longer the file under that name: then the
// ranges are where the save put those bytes in the file it wrote, while
// that file is unchanged, and bytes it did not write as they are go in
// the image.
MsgCode write_pieces(BufRec& buf, ImageWriter& out) {
  out.bytes(reinterpret_cast<const std::uint8_t*>(RECOVERY_IMAGE_MAGIC), 12);
  out.put(RECOVERY_IMAGE_VERSION, 4);
  bool refs = buf.source >= 0 && buf.source_id.valid && !buf.source_changed;
  std::string full = buffer_full(buf);
  bool saved = false;
  if (refs && buf.saved_id.valid) {
    struct stat st{};
    saved = ::stat(full.c_str(), &st) == 0 && file_id_same(file_id_of(st), buf.saved_id);
  }
  const FileId& id = saved ? buf.saved_id : buf.source_id;
  out.push(refs ? 1 : 0);
  out.put(refs ? id.dev : 0, 8);
  out.put(refs ? id.ino : 0, 8);
  out.put(refs ? static_cast<std::uint64_t>(id.size) : 0, 8);
  out.put(refs ? static_cast<std::uint64_t>(id.mtime_ns) : 0, 8);
  out.put(full.size(), 2);
  if (MsgCode rc = out.bytes(reinterpret_cast<const std::uint8_t*>(full.data()), full.size()); rc) return rc;
  std::int32_t sent = sentinel_len(buf);
  // The bytes a save writes: the end the last line holds is left out when
  // the file had none.
  FilePos left = buf_file_size(buf);
  for (BlockNo b = buf.first_block; b != NO_BLOCK && left > 0; b = E.desc[b].next) {
    BlockDesc& d = E.desc[b];
    std::int32_t skip = b == buf.first_block ? sent : 0;
    std::int32_t used = d.used;
    if (used - skip > left) used = static_cast<std::int32_t>(skip + left);
    if (used <= skip) continue;
    left -= used - skip;
    FilePos loc = (d.state & DESC_IN_MEMORY) ? d.mem->copy : d.loc;
    bool clean = !(d.state & DESC_IN_MEMORY) || !d.mem->changed;
    if (refs && loc_is_chunk(loc) && clean) {
      if (saved) {
        if (MsgCode rc = emit_saved(buf, b, skip, chunk_offset(loc), used - skip, out); rc) return rc;
        continue;
      }
      out.push(IMAGE_RANGE);
      out.put(static_cast<std::uint64_t>(chunk_offset(loc)), 8);
      out.put(static_cast<std::uint64_t>(used - skip), 4);
      continue;
    }
    if (!refs && loc_is_chunk(loc)) return MSG_ERROR_READING;  // nothing to refer to
    TextBlock* t;
    MsgCode rc = block_fetch(buf, b, &t);
    if (rc) return rc;
    out.push(IMAGE_LITERAL);
    out.put(static_cast<std::uint64_t>(used - skip), 4);
    if (rc = out.bytes(blk_text(t) + skip, static_cast<std::size_t>(used - skip)); rc) return rc;
  }
  out.push(IMAGE_END);
  return out.flush();
}

MsgCode write_image(BufRec& buf, bool (*stop)()) {
  std::string path = recovery_image_path(buffer_full(buf));
  if (path.empty()) return MSG_PATH_NOT_FOUND;
  std::string dir = dir_of(path);
  if (make_dirs(dir) != 0) return MSG_PATH_NOT_FOUND;
  ::chmod(dir.c_str(), 0700);
  std::string temp;
  int fd = temp_create(dir, "$trvsv.", 0600, &temp);
  if (fd < 0) return host_code(errno, MSG_ERROR_OPENING);
  ImageWriter out(fd, stop);
  MsgCode rc = write_pieces(buf, out);
  if (!rc && ::fsync(fd) != 0) rc = host_code(errno, MSG_ERROR_WRITING);
  if (::close(fd) != 0 && !rc) rc = MSG_ERROR_CLOSING;
  if (!rc && ::rename(temp.c_str(), path.c_str()) != 0) rc = host_code(errno, MSG_ERROR_WRITING);
  if (rc) {
    ::unlink(temp.c_str());
    return rc;
  }
  buf.has_image = 1;
  return 0;
}

}  // namespace

std::string recovery_image_path(const std::string& full) {
  std::string dir = recovery_dir();
  if (dir.empty()) return std::string();
  return dir + recovery_mangled(full) + ".torve-image";
}

void recovery_images_update(bool (*stop)()) {
  for (BufRec* b = E.buffers; b; b = b->next_loaded) {
    if (!b->in_use || b->name.empty()) continue;
    if (!b->modified) {
      if (b->has_image) recovery_image_remove(*b);
      continue;
    }
    if (b->has_image && b->imaged_count == b->change_count) continue;
    MsgCode rc = write_image(*b, stop);
    if (rc == 0) b->imaged_count = b->change_count;
    if (rc == MSG_BREAK_PRESSED) return;  // the rest at the next idle time
  }
}

void recovery_image_remove(BufRec& buf) {
  if (!buf.has_image || buf.name.empty()) return;
  std::string path = recovery_image_path(buffer_full(buf));
  if (!path.empty()) ::unlink(path.c_str());
  buf.has_image = 0;
}

void recovery_images_remove_all() {
  for (BufRec* b = E.buffers; b; b = b->next_loaded) recovery_image_remove(*b);
}

MsgCode recovery_image_restore(const std::string& full_in, std::string* copy) {
  std::string full = full_in, real;
  if (resolve_links(full, &real) == 0) full = real;
  std::string path = recovery_image_path(full);
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return MSG_FILE_NOT_FOUND;
  struct stat ist{};
  if (::fstat(fd, &ist) != 0 || !S_ISREG(ist.st_mode)) {
    ::close(fd);
    return MSG_ERROR_READING;
  }
  const std::int64_t img_size = ist.st_size;
  // Header: magic, version, identity, path; every length is checked.
  const std::size_t head = 12 + 4 + 1 + 32 + 2;
  std::uint8_t h[head];
  std::vector<std::uint8_t> name;
  bool ok = img_size >= static_cast<std::int64_t>(head) && host_pread(fd, h, head, 0) == 0 &&
            std::memcmp(h, RECOVERY_IMAGE_MAGIC, 12) == 0 && get(&h[12], 4) == RECOVERY_IMAGE_VERSION;
  std::size_t plen = ok ? get(&h[49], 2) : 0;
  if (ok) {
    name.resize(plen);
    ok = img_size >= static_cast<std::int64_t>(head + plen) && host_pread(fd, name.data(), plen, head) == 0 &&
         std::string(name.begin(), name.end()) == full;
  }
  if (!ok) {
    ::close(fd);
    return MSG_ERROR_READING;
  }
  bool refs = h[16] == 1;
  FileId want;
  want.dev = get(&h[17], 8);
  want.ino = get(&h[25], 8);
  want.size = static_cast<std::int64_t>(get(&h[33], 8));
  want.mtime_ns = static_cast<std::int64_t>(get(&h[41], 8));
  want.valid = 1;
  int orig = -1;
  if (refs) {
    orig = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat ost{};
    if (orig < 0 || ::fstat(orig, &ost) != 0 || !file_id_same(file_id_of(ost), want)) {
      if (orig >= 0) ::close(orig);
      ::close(fd);
      return MSG_ERROR_READING;  // the file is not the one the image was made of
    }
  }
  // The pieces are read and copied a bounded piece at a time: an image of
  // any size is rebuilt in the memory of one piece.
  constexpr std::size_t kPiece = 1 << 20;
  auto fill = [&](int out) -> MsgCode {
    std::int64_t at = static_cast<std::int64_t>(head + plen);
    std::vector<std::uint8_t> b(kPiece);
    auto read = [&](std::uint8_t* p, std::size_t n) {
      if (img_size - at < static_cast<std::int64_t>(n) || host_pread(fd, p, n, at) != 0) return false;
      at += static_cast<std::int64_t>(n);
      return true;
    };
    // Copies `len` bytes of the file `from` at `off` to the copy.
    auto copy_out = [&](int from, std::int64_t off, std::int64_t len) -> MsgCode {
      while (len > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(len, kPiece));
        if (host_pread(from, b.data(), n, off) != 0) return MSG_ERROR_READING;
        if (MsgCode rc = host_write(out, b.data(), n); rc) return rc;
        off += static_cast<std::int64_t>(n);
        len -= static_cast<std::int64_t>(n);
      }
      return 0;
    };
    for (;;) {
      std::uint8_t kind;
      std::uint8_t num[12];
      if (!read(&kind, 1)) return MSG_ERROR_READING;
      if (kind == IMAGE_END) return 0;
      if (kind == IMAGE_RANGE && refs && read(num, 12)) {
        std::int64_t off = static_cast<std::int64_t>(get(num, 8));
        std::int64_t len = static_cast<std::int64_t>(get(num + 8, 4));
        if (off < 0 || off > want.size || len > want.size - off) return MSG_ERROR_READING;
        if (MsgCode rc = copy_out(orig, off, len); rc) return rc;
      } else if (kind == IMAGE_LITERAL && read(num, 4)) {
        std::int64_t len = static_cast<std::int64_t>(get(num, 4));
        if (len > img_size - at) return MSG_ERROR_READING;
        if (MsgCode rc = copy_out(fd, at, len); rc) return rc;
        at += len;
      } else {
        return MSG_ERROR_READING;
      }
    }
  };
  MsgCode rc = recovery_create(full, fill, copy);
  if (orig >= 0) ::close(orig);
  ::close(fd);
  if (rc == 0) ::unlink(path.c_str());
  return rc;
}
