// The record framing shared by module files and the state file: a 6-byte
// header {u16 version, u8 1, u8 type, u16 length} and the payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torve {

using FilePos = int64_t;

constexpr uint16_t kRecordVersion = 2300;
constexpr uint16_t kOldestRecordVersion = 2218;
constexpr size_t kRecordHeaderSize = 6;

enum RecordType : uint8_t {
    kRecNamesHeader = 1,
    kRecVarHeader = 2,
    kRecNamesPool = 3,
    kRecNamesTable = 4,
    kRecVarMemory = 6,
    kRecModule = 7,
    kRecKeyTable = 8,
    kRecSettings = 9,
    kRecModulePool = 10,
    kRecKeyTableName = 11,
    kRecModuleNoSwap = 12,
};

struct RecordHeader {
    uint16_t version = 0;
    uint8_t one = 0;
    uint8_t type = 0;
    uint16_t length = 0;
};

// Reads records one after the other from an open file. Lengths are checked
// against what the file holds: a header or payload cut short is refused as
// "Incorrect version", like a header of the wrong version.
class RecordReader {
public:
    RecordReader() = default;
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;
    ~RecordReader();

    int16_t open(const std::string& path);  // -2 when missing
    // 0 and a header, 1 at the end of the file, or -3000.
    int16_t next(RecordHeader& h);
    // The payload of the last header; not reading it passes over it.
    int16_t payload(std::vector<uint8_t>& out);
    FilePos payload_pos() const { return payload_pos_; }
    FilePos pos() const { return pos_; }
    FilePos size() const { return size_; }
    int fd() const { return fd_; }
    // Hand the descriptor over (the state file stays open as backing store).
    int release();
    void close();

private:
    int fd_ = -1;
    FilePos pos_ = 0, size_ = 0, payload_pos_ = 0;
    uint16_t pending_ = 0;
};

// Appends records to a file; any failed or short write is -34.
int16_t write_record(int fd, uint8_t type, const uint8_t* data, size_t len);
int16_t write_all(int fd, const uint8_t* data, size_t len);
// Reads `len` bytes at `pos`; -33 when they cannot be read whole.
int16_t read_at(int fd, FilePos pos, uint8_t* out, size_t len);

}  // namespace torve
