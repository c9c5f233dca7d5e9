// Record framing of module files and the state file.
#include "editor/names/records.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torve {

namespace {
constexpr int16_t kIncorrectVersion = -3000;
}

RecordReader::~RecordReader() { close(); }

void RecordReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Clearing fd_ keeps the destructor from closing the descriptor, so closing it becomes the
// caller's job.
int RecordReader::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int16_t RecordReader::open(const std::string& path) {
    close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return -2;
        if (errno == EACCES) return -5;
        return -32;
    }
    struct stat sb;
    // Only a regular file passes, because next() checks every header and payload against st_size.
    if (fstat(fd_, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close();
        return -32;
    }
    // With payload_pos_ and pending_ both zero, the first next() computes position 0.
    size_ = sb.st_size;
    payload_pos_ = 0;
    pos_ = 0;
    pending_ = 0;
    return 0;
}

int16_t read_at(int fd, FilePos pos, uint8_t* out, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t r = ::pread(fd, out + done, len - done, static_cast<off_t>(pos + FilePos(done)));
        if (r < 0 && errno == EINTR) continue;
        // A zero return means the file ended before len bytes arrived, which counts as failure
        // just like a read error.
        if (r <= 0) return -33;
        done += size_t(r);
    }
    return 0;
}

int16_t RecordReader::next(RecordHeader& h) {
    // The next header follows the last payload, read or not.
    pos_ = payload_pos_ + pending_;
    // Cleared before the checks, so payload() after the end or a refused header gives an empty
    // vector. Example: a 10-byte payload at 6 puts the next header at 16, and a file of size 16
    // ends there with 1.
    pending_ = 0;
    if (pos_ == size_) return 1;
    if (pos_ + FilePos(kRecordHeaderSize) > size_) return kIncorrectVersion;
    uint8_t b[kRecordHeaderSize];
    if (read_at(fd_, pos_, b, sizeof b)) return kIncorrectVersion;
    h.version = static_cast<uint16_t>(b[0] | (b[1] << 8));
    h.one = b[2];
    h.type = b[3];
    h.length = static_cast<uint16_t>(b[4] | (b[5] << 8));
    if (h.version < kOldestRecordVersion || h.version > kRecordVersion || h.one != 1)
        return kIncorrectVersion;
    payload_pos_ = pos_ + FilePos(kRecordHeaderSize);
    if (payload_pos_ + h.length > size_) return kIncorrectVersion;  // cut short
    pending_ = h.length;
    return 0;
}

// Reads by position without moving any state, so it can be repeated, and next() still finds the
// following header.
int16_t RecordReader::payload(std::vector<uint8_t>& out) {
    out.resize(pending_);
    if (pending_ && read_at(fd_, payload_pos_, out.data(), pending_)) return kIncorrectVersion;
    return 0;
}

int16_t write_all(int fd, const uint8_t* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t w = ::write(fd, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -34;
        done += size_t(w);
    }
    return 0;
}

int16_t write_record(int fd, uint8_t type, const uint8_t* data, size_t len) {
    // The length field has 16 bits: 65536 would be stored as 0. Refusing here leaves the file
    // untouched.
    if (len > 0xFFFF) return -34;
    uint8_t h[kRecordHeaderSize] = {uint8_t(kRecordVersion & 0xFF), uint8_t(kRecordVersion >> 8), 1, type,
                                    uint8_t(len), uint8_t(len >> 8)};
    // Header and payload are separate writes, so a failure in the second leaves a header without
    // its full payload in the file.
    if (int16_t rc = write_all(fd, h, sizeof h)) return rc;
    return write_all(fd, data, len);
}

}  // namespace torve
