// The host service layer: files, directories, paths, environment, memory
// and the break flag, on POSIX.
//
// Every fallible operation returns 0 or a negative message code (see
// lib/messages/messages.h) and gives its results through out-parameters.
// The host's error numbers become the codes of the equivalent DOS
// conditions (missing file -2, missing path -3, too many open files -4, no
// permission -5, no memory -8, read-only file system -19, no space -36, ...);
// where no condition matches, the operation's own default code is returned.
// Nothing here prints. An I/O error is returned as its code, never a prompt.
//
// Names are taken as PStr (copied to a NUL-terminated buffer at the host
// boundary) or, for callers that already hold one, as a NUL-terminated
// string. Paths use '/'; there are no drive letters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/messages/messages.h"
#include "lib/pstr/pstr.h"

using FileHandle = std::int32_t;     // a host file descriptor, >= 0 when open
using DosFilePos = std::int64_t;     // byte offset in a file
using DosCount = std::uint32_t;      // byte count of one read or write
using DosTime = std::uint32_t;       // packed time: later times compare greater
using FindHandle = std::int16_t;     // slot of the find table
using FileAttr = std::uint8_t;

// ---- Error mapping ----

// The DOS error number of the equivalent condition for a host errno value,
// or 0 when there is none (the caller's default applies).
std::int32_t dos_error_from_errno(int host_errno);
// Message code for a host errno: the DOS mapping, with no-space conditions
// as -36 and everything unmatched as `default_code`.
MsgCode host_error_code(int host_errno, MsgCode default_code);

// ---- Files ----

enum FileMode : std::int16_t {
  FILE_READ = 0,            // read; the file must exist
  FILE_WRITE_NEW = 1,       // write; truncate or create
  FILE_READ_WRITE_NEW = 2,  // read-write; truncate or create
  FILE_READ_WRITE = 3,      // read-write; the file must exist
};

// Opens `name`; handles are not inherited by child programs. Missing file
// -2, missing directory -3, no permission -5, no room for the entry -38,
// default -32.
MsgCode file_open(const PStr* name, FileMode mode, FileHandle* handle);
MsgCode file_open(const char* name, FileMode mode, FileHandle* handle);
// Creates `name` only when no such name exists (exclusive, mode 0600);
// an existing name gives MSG_ACCESS_DENIED and *exists = true.
MsgCode file_create_exclusive(const char* name, FileHandle* handle, bool* exists);
// Creates the first free `dir`/`stem`N (N = 0, 1, 2, ... up to 9999)
// exclusively; names that exist are passed over. dir empty = the current
// directory. The created path goes to `path` (capacity cap).
MsgCode file_create_unique(const PStr* dir, const char* stem, PStr* path, StrPos cap,
                           FileHandle* handle);
// Default -35.
MsgCode file_close(FileHandle handle);
// *got = bytes read, 0 at the end. Default -33.
MsgCode file_read(FileHandle handle, void* buffer, DosCount count, DosCount* got);
// 0 when every byte was written; fewer bytes -36; default -34.
MsgCode file_write(FileHandle handle, const void* buffer, DosCount count);
// whence 0 = from the start, 1 = from the current position, 2 = from the end.
// Any error -33.
MsgCode file_seek(FileHandle handle, DosFilePos offset, int whence, DosFilePos* new_pos);
// Removes a file (double quotes around the name are stripped). Default -2.
MsgCode file_delete(const PStr* name);
MsgCode file_delete(const char* name);
// Never replaces an existing target: that gives -5 (delete it first).
// Across file systems a rename is impossible (see file_same_device).
// Default -3.
MsgCode file_rename(const PStr* old_name, const PStr* new_name);
MsgCode file_rename(const char* old_name, const char* new_name);
// 1 when the two names are on the same file system ("drive"), so that a
// rename can move one to the other; a name that does not exist yet counts
// by its directory. 0 otherwise, also when either cannot be reached.
std::int16_t file_same_device(const char* a, const char* b);

// Attribute bits. D = directory; R = not writable by us; H = the name begins
// with "."; S = neither a regular file nor a directory; A is never set.
constexpr FileAttr ATTR_READONLY = 0x01;
constexpr FileAttr ATTR_HIDDEN = 0x02;
constexpr FileAttr ATTR_SYSTEM = 0x04;
constexpr FileAttr ATTR_VOLUME = 0x08;
constexpr FileAttr ATTR_DIRECTORY = 0x10;
constexpr FileAttr ATTR_ARCHIVE = 0x20;

// Default -2.
MsgCode file_attributes(const PStr* name, FileAttr* attributes);
MsgCode file_attributes(const char* name, FileAttr* attributes);
// R set removes the owner's write permission, R clear adds it; the other
// bits change nothing. Default -34.
MsgCode file_set_attributes(const PStr* name, FileAttr attributes);
MsgCode file_set_attributes(const char* name, FileAttr attributes);

// Broken-down local time.
struct DosDateTime {
  std::uint16_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0, hundredths = 0;
};
// Sets the modification (and access) time of an open file. Default -34.
MsgCode file_set_time(FileHandle handle, const DosDateTime& when);
// The modification time packed so that later times compare greater; a
// missing file gives -2.
MsgCode file_time(const PStr* name, DosTime* time);
MsgCode file_time(const char* name, DosTime* time);
// Size in bytes. Default -2.
MsgCode file_size(const char* name, DosFilePos* size);
void date_time_now(DosDateTime* now);
// The broken-down local time of a packed time.
void dos_time_split(DosTime time, DosDateTime* out);

// Makes `to` a copy of `from` (standard error a copy of standard output:
// handle_dup2(1, 2)). Default -4.
MsgCode handle_dup2(FileHandle from, FileHandle to);

// ---- Directories ----

// Quotes around the name are stripped. An existing name -5, no room -38,
// default -38.
MsgCode dir_make(const PStr* name);
// Default -3.
MsgCode dir_remove(const PStr* name);
// Default -3.
MsgCode dir_change(const PStr* name);
// As dir_change; a drive prefix is meaningless here and an empty name
// changes nothing.
MsgCode dir_change_drive(const PStr* name);
// The current directory as an absolute path (no trailing '/' except for the
// root). drive is accepted and ignored. Too long for cap: -3.
MsgCode dir_current(std::int16_t drive, PStr* path, StrPos cap);

// ---- Find-first / find-next ----

// One found entry (the slot's transfer area).
struct FindResult {
  DosDateTime time;      // modification time, local
  FileAttr attributes = 0;
  std::uint64_t size = 0;
  char name[256] = {0};
};

// Handle values: FIND_SHARED is the one slot shared by every caller that does
// not ask for its own; FIND_NEW asks find_first for a fresh slot.
constexpr FindHandle FIND_NEW = 0;
constexpr FindHandle FIND_SHARED = 1;

// Lists the directory of `path` and matches its last component with DOS
// wildcards (* and ?; "*.*" matches every name, a trailing ".*" also matches
// names without a dot). Plain files always match; directories, hidden and
// system entries only when their bits are in `attributes`; "." and ".." are
// never returned. Entries come in byte order of their names. On a match the
// name part of `path` (capacity cap) is replaced by the found name, plus a
// '/' for a directory, and the slot's FindResult holds the details. No
// match -18; a missing directory -3; default -18. *handle: FIND_SHARED or
// FIND_NEW in, the slot used out (kept even on failure, for find_close).
// When all 32767 slots belong to searches that were never closed, a fresh
// slot cannot be had: -4, and *handle is FIND_NEW. A slot's FindResult
// stays where it is until the slot is closed.
MsgCode find_first(PStr* path, StrPos cap, FileAttr attributes, FindHandle* handle);
// The next match of the same search, with the same result as find_first.
MsgCode find_next(FindHandle handle, PStr* path, StrPos cap);
// The last match of a slot (null for a slot not in use).
const FindResult* find_result(FindHandle handle);
// Gives the slot back (the shared slot only forgets its search).
void find_close(FindHandle handle);
// DOS wildcard match of one name against one pattern, as find_first uses it.
bool dos_wildcard_match(const char* pattern, const char* name);

// ---- Paths ----

// The absolute form of `name`: double quotes removed, relative names from
// the current directory, "." skipped, ".." removes the last component (never
// the root); no symlink resolution, no case change. An empty name gives the
// current directory. cap is normally 200; a result longer than cap gives -3
// and leaves `out` empty.
constexpr StrPos PATH_FULL_CAP = 200;
MsgCode path_full(const PStr* name, PStr* out, StrPos cap);
// For an absolute name below the current directory, the name with that
// directory (and its '/') removed; other names unchanged. Cut to cap.
void path_relative(const PStr* name, PStr* out, StrPos cap);
// Position of the last '/' (0 when none); the file name starts after it.
StrPos path_name_start(const PStr* name);
// The extension with its dot, at most max characters; empty when a '/' comes
// before any dot, scanning from the end.
void path_extension(const PStr* name, PStr* ext, StrPos max);
// kind 'E' removes the extension, 'P' the directory part, anything else both.
void path_strip(PStr* name, char kind);
// 1 when the name contains '*' or '?'.
std::int16_t path_has_wildcard(const PStr* name);
// The drive of a full name: always empty on this host.
void path_drive(const PStr* full_name, PStr* drive, StrPos cap);
// As pstr_pop_word, but a word that starts with a double quote runs to the
// next double quote (the quotes are removed) and may hold blanks.
StrPos pstr_pop_arg(PStr* line, PStr* word, StrPos cap);

// The absolute path of the running program (its own directory is the part
// up to path_name_start). Too long for cap: -3; unreadable: default -2.
MsgCode dos_program_path(PStr* path, StrPos cap);

// ---- Environment ----

// The value of the variable named exactly `name`, cut to cap; *found tells
// whether it exists (an absent one gives the empty string).
void env_get(const PStr* name, PStr* value, StrPos cap, bool* found);
// The value or null.
const char* env_get(const char* name);
// Sets (value non-null) or removes (value null) a variable. Default -8.
MsgCode env_set(const char* name, const char* value);

// ---- Memory ----

// The heap, with the size kept in front of the block so that mem_realloc
// copies min(old, new) bytes. Null when there is no memory.
void* mem_alloc(std::size_t bytes);
void* mem_alloc_huge(std::uint32_t bytes);
void mem_free(void* block);
// A fresh block with the old contents; the old block is freed on success
// and left alone on failure (null).
void* mem_realloc(void* block, std::size_t bytes);
// Test hook: after `allocations` more successful mem_alloc calls, every call
// fails until the hook is reset with a negative value.
void mem_fail_after(std::int32_t allocations);

// ---- Ctrl-Break ----

// SIGINT sets the break flag (and nothing else). Installed at start-up,
// restored at every exit.
void dos_break_install();
void dos_break_restore();
bool dos_break_flag();
void dos_break_set();
void dos_break_clear();
