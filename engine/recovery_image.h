// Recovery images: what survives kill -9. While the editor is idle with
// unsaved changes, each modified buffer's text is written as an image:
// ranges of the original file (by offset, for chunks still unchanged) and
// the bytes of every block that differs. The image names the original by
// identity, so at the next start it applies only to the very file it was
// made from; applied, it becomes a recovery copy (engine/recovery.h).
//
// The format, version 1 (all numbers little-endian):
//   magic      "TORVE-IMAGE\n" (12 bytes)
//   u32        version (1)
//   u8         original known (1) or not (0: every piece is literal)
//   u64 u64    device, inode of the original
//   i64 i64    size, modification time (ns) of the original
//   u16, bytes the original's full path
//   pieces     u8 kind: 1 = range of the original (i64 offset, u32 length),
//                       2 = literal (u32 length, bytes), 0 = end
#pragma once

#include <string>

#include "engine/buffer.h"

constexpr char RECOVERY_IMAGE_MAGIC[] = "TORVE-IMAGE\n";
constexpr std::uint32_t RECOVERY_IMAGE_VERSION = 1;
constexpr std::uint8_t IMAGE_END = 0, IMAGE_RANGE = 1, IMAGE_LITERAL = 2;

// Where the image of the file at `full` (absolute path) lives.
std::string recovery_image_path(const std::string& full);
// Writes an image of every modified, named buffer changed since its last
// image (through a temporary and a rename); removes the image of a buffer
// that is no longer modified. Cheap when nothing changed. Memory stays
// bounded whatever the size of the changes. `stop`, when given, is asked
// between pieces: true gives the images not yet written up (the old ones
// stay) until the next call.
void recovery_images_update(bool (*stop)() = nullptr);
// Removes the buffer's image (saved, closed, or the editor ends normally).
void recovery_image_remove(BufRec& buf);
void recovery_images_remove_all();
// Rebuilds the text an image holds into a new recovery copy, when the image
// applies to the file at `full` as it is now. 0 and *copy, or -2 (no
// image), -33 (it does not apply: the file changed), another code.
MsgCode recovery_image_restore(const std::string& full, std::string* copy);
