// Recovery images: written while idle, rebuilt into a recovery copy at the
// next start when they still apply.
#include "engine/recovery_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/host.h"
#include "engine/internal.h"
#include "engine/recovery.h"
#include "engine/safe_write.h"

using namespace engine_detail;

namespace {

void put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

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

// The image of one buffer: a range for each stretch still as it is in the
// open source, the bytes of everything else.
MsgCode build_image(BufRec& buf, std::vector<std::uint8_t>& out) {
  out.assign(RECOVERY_IMAGE_MAGIC, RECOVERY_IMAGE_MAGIC + 12);
  put(out, RECOVERY_IMAGE_VERSION, 4);
  bool refs = buf.source >= 0 && buf.source_id.valid && !buf.source_changed;
  out.push_back(refs ? 1 : 0);
  put(out, refs ? buf.source_id.dev : 0, 8);
  put(out, refs ? buf.source_id.ino : 0, 8);
  put(out, refs ? static_cast<std::uint64_t>(buf.source_id.size) : 0, 8);
  put(out, refs ? static_cast<std::uint64_t>(buf.source_id.mtime_ns) : 0, 8);
  std::string full = buffer_full(buf);
  put(out, full.size(), 2);
  out.insert(out.end(), full.begin(), full.end());
  std::int32_t sent = sentinel_len(buf);
  for (BlockNo b = buf.first_block; b != NO_BLOCK; b = E.desc[b].next) {
    BlockDesc& d = E.desc[b];
    std::int32_t skip = b == buf.first_block ? sent : 0;
    std::int32_t used = d.used;
    if (used <= skip) continue;
    FilePos loc = (d.state & DESC_IN_MEMORY) ? d.mem->copy : d.loc;
    bool clean = !(d.state & DESC_IN_MEMORY) || !d.mem->changed;
    if (refs && loc_is_chunk(loc) && clean) {
      out.push_back(IMAGE_RANGE);
      put(out, static_cast<std::uint64_t>(chunk_offset(loc)), 8);
      put(out, static_cast<std::uint64_t>(used - skip), 4);
      continue;
    }
    if (!refs && loc_is_chunk(loc)) return MSG_ERROR_READING;  // nothing to refer to
    TextBlock* t;
    MsgCode rc = block_fetch(buf, b, &t);
    if (rc) return rc;
    out.push_back(IMAGE_LITERAL);
    put(out, static_cast<std::uint64_t>(used - skip), 4);
    const std::uint8_t* p = blk_text(t) + skip;
    out.insert(out.end(), p, p + (used - skip));
  }
  out.push_back(IMAGE_END);
  return 0;
}

MsgCode write_image(BufRec& buf) {
  std::vector<std::uint8_t> img;
  if (MsgCode rc = build_image(buf, img); rc) return rc;
  std::string path = recovery_image_path(buffer_full(buf));
  if (path.empty()) return MSG_PATH_NOT_FOUND;
  std::string dir = dir_of(path);
  if (make_dirs(dir) != 0) return MSG_PATH_NOT_FOUND;
  ::chmod(dir.c_str(), 0700);
  std::string temp;
  int fd = temp_create(dir, "$trvsv.", 0600, &temp);
  if (fd < 0) return host_code(errno, MSG_ERROR_OPENING);
  MsgCode rc = host_write(fd, img.data(), img.size());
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

void recovery_images_update() {
  for (BufRec* b = E.buffers; b; b = b->next_loaded) {
    if (!b->in_use || b->name.empty()) continue;
    if (!b->modified) {
      if (b->has_image) recovery_image_remove(*b);
      continue;
    }
    if (b->has_image && b->imaged_count == b->change_count) continue;
    if (write_image(*b) == 0) b->imaged_count = b->change_count;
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
  std::vector<std::uint8_t> img;
  if (::fstat(fd, &ist) == 0 && S_ISREG(ist.st_mode) && ist.st_size < (1LL << 31)) {
    img.resize(static_cast<std::size_t>(ist.st_size));
    std::size_t got = 0;
    if (host_pread_some(fd, img.data(), img.size(), 0, &got) != 0 || got != img.size()) img.clear();
  }
  ::close(fd);
  // Header: magic, version, identity, path; every length is checked.
  const std::size_t head = 12 + 4 + 1 + 32 + 2;
  if (img.size() < head || std::memcmp(img.data(), RECOVERY_IMAGE_MAGIC, 12) != 0 ||
      get(&img[12], 4) != RECOVERY_IMAGE_VERSION)
    return MSG_ERROR_READING;
  bool refs = img[16] == 1;
  FileId want;
  want.dev = get(&img[17], 8);
  want.ino = get(&img[25], 8);
  want.size = static_cast<std::int64_t>(get(&img[33], 8));
  want.mtime_ns = static_cast<std::int64_t>(get(&img[41], 8));
  want.valid = 1;
  std::size_t plen = get(&img[49], 2);
  if (img.size() < head + plen ||
      std::string(reinterpret_cast<const char*>(&img[head]), plen) != full)
    return MSG_ERROR_READING;
  int orig = -1;
  if (refs) {
    orig = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat ost{};
    if (orig < 0 || ::fstat(orig, &ost) != 0 || !file_id_same(file_id_of(ost), want)) {
      if (orig >= 0) ::close(orig);
      return MSG_ERROR_READING;  // the file is not the one the image was made of
    }
  }
  auto fill = [&](int out) -> MsgCode {
    std::size_t at = head + plen;
    std::vector<std::uint8_t> b;
    for (;;) {
      if (at >= img.size()) return MSG_ERROR_READING;
      std::uint8_t kind = img[at++];
      if (kind == IMAGE_END) return 0;
      if (kind == IMAGE_RANGE && refs && at + 12 <= img.size()) {
        std::int64_t off = static_cast<std::int64_t>(get(&img[at], 8));
        std::size_t len = get(&img[at + 8], 4);
        at += 12;
        if (off < 0 || off + static_cast<std::int64_t>(len) > want.size) return MSG_ERROR_READING;
        b.resize(len);
        if (host_pread(orig, b.data(), len, off) != 0) return MSG_ERROR_READING;
        if (MsgCode rc = host_write(out, b.data(), len); rc) return rc;
      } else if (kind == IMAGE_LITERAL && at + 4 <= img.size()) {
        std::size_t len = get(&img[at], 4);
        at += 4;
        if (len > img.size() - at) return MSG_ERROR_READING;
        if (MsgCode rc = host_write(out, &img[at], len); rc) return rc;
        at += len;
      } else {
        return MSG_ERROR_READING;
      }
    }
  };
  MsgCode rc = recovery_create(full, fill, copy);
  if (orig >= 0) ::close(orig);
  if (rc == 0) ::unlink(path.c_str());
  return rc;
}
