// The file-system steps of a save that cannot lose the old file: links
// resolved to the file they name, temporaries that nobody can predict or
// redirect, backups made complete before they take their name, and the
// syncs that make a rename stick. Not for use outside engine/.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/messages/messages.h"
#include "engine/buffer.h"

namespace engine_detail {

// The identity of a file as fstat/stat saw it.
FileId file_id_of(const struct stat& st);
// Same file, same version: device, inode, size and modification time.
bool file_id_same(const FileId& a, const FileId& b);

// The path a save writes: a symlink (absolute or relative, chains too)
// stands for the file it names, so that the link stays a link. A dangling
// link gives the path it points to; a loop gives -3.
MsgCode resolve_links(const std::string& path, std::string* out);

// The directory part of a path ("." when it has none).
std::string dir_of(const std::string& path);

// Creates a new temporary file "<dir>/<prefix><random>" for reading and writing:
// O_CREAT|O_EXCL|O_NOFOLLOW with `mode`, held with an exclusive flock while
// it is written, so that one left by a crash is known as stale. Returns
// the descriptor (and the name), or -1 with errno set.
int temp_create(const std::string& dir, const char* prefix, mode_t mode, std::string* name);

// Makes a rename or a new name in the directory durable.
void dir_sync(const std::string& dir);

// Save temporaries ("$trvsv.*") in the directory that no running save
// holds: what a crash left behind. Only regular files we own.
std::vector<std::string> stale_temporaries(const std::string& dir);

// Copies everything readable from `from` (from offset 0) into `to`, then
// fsyncs `to`. Short writes are -36, other errors by their errno.
MsgCode copy_fd(int from, int to);

// Every missing directory of `dir` is made (mode 0777 less the umask).
// 0, or the code of the first directory that cannot be made.
MsgCode make_dirs(const std::string& dir);

// Makes `backup` a complete copy of the file open as `old_fd` (at path
// `old_path`), never deleting or cutting the backup there was: a hard link
// (when `may_link`) or a copy, fsynced, goes to a temporary name in the
// backup's directory and is then renamed over the backup name.
// `*dir_failed`: the backup's directory could not be made. `copy`, when
// not null, gets the copy's descriptor, left open (-1 when the backup is a
// link), for reading the old bytes back while the file is written over.
MsgCode backup_make(int old_fd, const std::string& old_path, const struct stat& old_st,
                    const std::string& backup, bool may_link, bool* dir_failed,
                    int* copy = nullptr);

}  // namespace engine_detail
