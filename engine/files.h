// Reading files into buffers and writing buffers back.
//
// Opening a file does not read it: the file is cut into chunks of the
// block size, each chunk gets a descriptor pointing into the file, and a
// chunk is read and divided into lines the first time a line in it is
// needed. The file stays open as the buffer's source until every chunk has
// been read. Saving writes a temporary file "$trvsv.N" in the target's
// directory and then renames, so that the old file (and the chunks still
// read from it) survive until the new file is complete.
#pragma once

#include <cstdint>
#include <string>

#include "engine/buffer.h"

// Load modes.
constexpr std::uint8_t LOAD_TEXT = 0;
constexpr std::uint8_t LOAD_RAW = 2;  // lines keep their newline bytes; rec_len becomes 1

struct LoadOptions {
  bool read_now = false;       // read every chunk during the load
  bool stop_at_ctrl_z = false; // the first byte 26 ends the text (implies read_now)
  bool divide_now = false;     // accepted; chunks are always divided when read
  std::uint8_t mode = LOAD_TEXT;
  bool keep_newline = false;   // use buf.newline1/2 instead of detecting them
  std::uint8_t rec_len = 0;    // 2..253 for record files, 0 for text
  // A FIFO, device or socket is read once, to its end or to the read-whole
  // limit, instead of refused (-32); the buffer then holds what was read.
  bool special_files = false;
};

// Loads the file `path` (null or missing file = a new, empty buffer; *is_new
// tells which, and may be null) into `buf`, which must have been given
// buf_init. The buffer's name is set to path. The cursor ends on line 1.
// Opening costs one seek and a few bytes of reading, whatever the size;
// -2029 when the file needs more blocks than the descriptor table holds;
// -3 for a path longer than a buffer name holds (200 characters), before
// anything is changed.
MsgCode buf_load(LineCursor& c, BufRec& buf, const char* path, const LoadOptions& opt,
                 bool* is_new = nullptr);
// Reads every chunk of every buffer whose source is `path` (full path), so
// that the file can be moved or overwritten.
MsgCode buf_detach_source(const PStr* path);
// The absolute form of `path` as the engine names files: relative names from
// the current directory, "." skipped, ".." removes the last component (never
// the root); no length cap, no links followed.
std::string file_full_path(const std::string& path);

// Save option bits.
constexpr std::uint16_t SAVE_B = 0x01;  // raw: stored bytes, no newline added
constexpr std::uint16_t SAVE_O = 0x02;  // overwrite through a temporary file, no backup
constexpr std::uint16_t SAVE_T = 0x04;  // compress blanks to tabs
constexpr std::uint16_t SAVE_D = 0x08;  // backup: flat directory, DB = .BAK, DK = backup/ subdir
constexpr std::uint16_t SAVE_Z = 0x10;  // end with Ctrl-Z when the newline is CR LF
constexpr std::uint16_t SAVE_E = 0x20;  // expand tabs
constexpr std::uint16_t SAVE_A = 0x40;  // write to the full path of the target
constexpr std::uint16_t SAVE_S = 0x80;  // strip trailing blanks (file and buffer)
constexpr std::uint16_t SAVE_K = 0x100; // with D: backup in a backup/ subdirectory
constexpr std::uint16_t SAVE_DROP_Z = 0x800;  // -Z given: a final Ctrl-Z read with the file goes

// Parses option words ("+DB -S ...": + sets, - clears, case ignored) on top
// of the defaults (A, plus B for a record buffer). Words that do not
// start with + or - are taken as the target name (the last one counts),
// copied into `name` (capacity cap) when given. -3030 for an unknown letter.
MsgCode save_options_parse(const BufRec& buf, const PStr* words, std::uint16_t* bits,
                           PStr* name, StrPos cap);

// Writes the buffer to `target` (null or empty = the buffer's own name;
// with neither, -2008). A failed save removes its temporary file and leaves
// the old file and the buffer (text and modified flag) as they were.
MsgCode buf_save(BufRec& buf, std::uint16_t options, const PStr* target);

// Writes the buffer's text to the open descriptor as a save would, with
// nothing stripped (recovery copies).
MsgCode buf_write_text(BufRec& buf, int fd);

// The size of the text as a save writes it with nothing stripped (a final
// Ctrl-Z not counted): the end kept after a last line that had none and the
// empty line of an empty file are not among its bytes.
FilePos buf_file_size(BufRec& buf);

// The questions a save asks before it writes over something the user may
// still want. The answer is yes (true) or no; with no one installed to ask,
// every answer is no: the save then stops with -2100 "File changed on disk"
// (changed or incomplete) or -5 (read-only), and leaves stale temporaries.
enum class SaveQuestion : std::uint8_t { ChangedOnDisk, Incomplete, ReadOnly, StaleTemporary };
using SaveAskFn = bool (*)(SaveQuestion q, const char* text, void* ctx);
void save_set_ask(SaveAskFn fn, void* ctx);

// Looks at the file under every lazily read buffer: one whose source
// changed since it was opened (rewritten in place, cut, grown) reads
// nothing more from it. Its unread chunks are dropped, the buffer is
// marked incomplete (a save asks first and names the lines lost), and
// "File changed on disk" is noticed once. Chunk reads check the same on
// their own, once per batch of reads after each call of this.
void buf_check_sources();

// Files up to this many bytes are read whole when they are opened, so that
// they never depend on the disk again: 64 MB, or half of what the block
// cache may hold when that is less.
std::int64_t read_whole_limit();

// A backup that cannot be a link to the old file (its directory is on
// another file system) is a copy; past this many bytes it is skipped with
// the notice -2104 and the save goes on. Negative: no limit. 1 GB at start.
void save_set_backup_copy_limit(std::int64_t bytes);
std::int64_t save_backup_copy_limit();

// Backup naming. kind 'S' mirrors the target's directory tree below the
// backup directory (TORVEBACKUP, default $HOME/.torve/backup/), 'F' puts the
// name alone there (the D option), 'K' inserts "backup/" before the name,
// 'B' replaces the extension with ".BAK". `full_target` is an absolute path.
MsgCode backup_name(const PStr* full_target, char kind, PStr* out, StrPos cap);
// The same for a name of any length.
MsgCode backup_path(const std::string& full_target, char kind, std::string* out);
