// The message table and message composition.
#include <cstring>

#include "lib/messages/messages.h"

namespace {

// A run of consecutive codes. Codes count downwards, so first is the numerically larger end and a
// single code has first equal to last.
struct CodeRange {
  MsgCode first, last;
};
// The order here is the order of the rows in kTable, not numeric order: -2100 stands last because
// its rows do. The ranges must not overlap, since the first match wins, and their lengths (40 + 1
// + 45 + 1 + 31 + 5 = 123) must add up to the number of rows.
constexpr CodeRange kRanges[] = {
    {0, -39}, {-500, -500}, {-2000, -2044}, {-2500, -2500}, {-3000, -3030},
    {-2100, -2104},
};

struct Piece {
  const char* text;  // type 0; type 1 uses the argument buffer
  MsgFlags flags;
  // The default lets text and argument rows give only two values.
  std::int16_t number = 0;  // type 2
};

constexpr MsgFlags F = MSG_FLAG_FATAL;
constexpr MsgFlags I = MSG_FLAG_INTERP;
// Rows of this type carry a null text, so compose_message must branch on the type before it
// touches text.
constexpr MsgFlags ARG = MSG_TYPE_PTEXT;

// One entry per code, in range order.
constexpr Piece kTable[] = {
    // 0 .. -39: DOS errors and our own file and process errors.
    {"", 0}, {"", 0}, {"File not found", 0}, {"Path not found", 0},
    {"Too many open files", 0}, {"Access denied", 0}, {"", 0},
    {"Memory control blocks destroyed.  Save files and reboot.", F},
    {"Insufficient memory", 0}, {"", 0}, {"", 0}, {"", 0}, {"", 0}, {"", 0}, {"", 0},
    {"Invalid drive", 0}, {"", 0}, {"", 0}, {"No more files", 0},
    {"Disk is write-protected", 0}, {"Unknown unit", 0}, {"Drive not ready", 0},
    {"Bad device command", 0}, {"Data error (CRC)", 0}, {"Bad request structure length", 0},
    {"Seek error", 0}, {"Unknown media type", 0}, {"Sector not found", 0},
    {"Printer out of paper", 0}, {"Write fault", 0}, {"Read fault", 0},
    {"General failure", 0}, {"Error opening file", 0}, {"Error reading file", 0},
    {"Error writing file", 0}, {"Error closing file", 0}, {"Insufficient disk space", 0},
    {"Program can not be run in OS/2 mode", 0}, {"Error creating directory entry", 0},
    {"Session parent already exists", 0},
    // -500
    {"Unable to initialize console", 0},
    // -2000 .. -2044: the editor's messages.
    {"Quarnel Version 2.3  Torve, a programmer's editor for terminals", 0},
    {"Spill file too large. Save files and exit", 0}, {"ON", 0}, {"OFF", 0},
    {"Expecting ignore or exact", 0}, {"Error in margin settings", 0},
    {"Error in tab settings", 0}, {"Unknown command", 0}, {"Missing filename", 0},
    {"Too many files.  Use -sf invocation option.", 0},
    {"Too many marks.  Use -sv invocation option.", 0}, {"Lines truncated", 0},
    {"Text already marked", 0}, {"Text not marked", 0}, {"Invalid mark type", 0},
    {"Source destination conflict", 0}, {"New file", 0}, {"Line mark required", 0},
    {"Block mark required", 0}, {"Too many window groups", 0},
    {"Macro file ", 0x480}, {nullptr, 0x480 | ARG}, {" not found", 0},
    {"Hit any key to continue", 0}, {"Bottom of file", 0}, {"Top of file", 0},
    {"Invalid point", 0}, {".  Type any key.", 0},
    {"Too many windows  Use -so invocation option.", 0}, {"Not enough memory", 0},
    {"Press any key to continue", 0},
    {"Spill file I/O error.  Type I to ignore.  Any other key will retry.", 0},
    {".  Type new drive letter", 0}, {"Nothing to undo", 0}, {"Nothing to redo", 0},
    {"Line or block mark required", 0}, {"Invalid mark", 0},
    {"Searching and Replacing...", 0}, {"Command cancelled", 0},
    {"Error creating semaphore", 0}, {"Error creating thread", 0},
    {"Error creating queue", 0}, {"Process already running", 0},
    {"Can't find process init program 'trv-init.exe'", 0},
    {"Command line too long.  Place wild card filespecs in double quotes.", 0},
    // -2500
    {"Invalid regular expression", 0},
    // -3000 .. -3030: the interpreter's messages.
    {"Incorrect version", I}, {"No main entry point", I}, {"Interpreter out of memory", 0},
    {"Procedure ", 0x4C0}, {nullptr, 0x4C0 | ARG}, {" not found", I},
    {"Module already loaded", 0}, {"Can't remove module", I}, {"Numeric overflow", I},
    {"Invalid number argument", I}, {"Recursion too deep", I},
    {"Invalid number of parameters", I}, {"Out of string space", I},
    {"Expression stack overflow", I}, {"Illegal opcode", I}, {"Invalid argument", I},
    {"Loop stack overflow", I}, {"Divide by zero", I}, {"Invalid call by reference", I},
    {"Procedure needs more arguments", I}, {"Break key pressed.  Macro halted", I},
    {"Can't write state during relink", I}, {"String not found", 0},
    {"Keyboard macro too long", 0}, {"Command ", 0x480}, {nullptr, 0x480 | ARG},
    {" not found", 0}, {"Function is not supported in DOS mode", I},
    {"Function is not supported in OS/2 mode", I}, {"Invalid name index", 0},
    {"Invalid option", 0},
    // -2100 .. -2104: files changed under the editor, backups.
    {"File changed on disk", 0},
    {"Backup directory ", 0x480}, {nullptr, 0x480 | ARG},
    {" cannot be made.  Save with +O to save without a backup", 0},
    {"Saved without a backup: the file is larger than backup-copy-limit", 0},
};
// Catches a row added or dropped without changing MSG_TABLE_SIZE, which also bounds the walk in
// compose_message. It does not look at kRanges, whose lengths have to be kept in step by hand.
static_assert(sizeof kTable / sizeof kTable[0] == MSG_TABLE_SIZE);

// Stays set until the next message_set_argument; composing a message does not clear it.
PBuf g_argument;
PBuf g_result;

void append_text(PStr* dst, const char* text) {
  pstr_append_zstr_part(dst, text, PSTR_MAX);
}

}  // namespace

// Adds up the lengths of the ranges passed over, then the distance from the start of the matching
// one. For -2020 the base is 40 + 1 = 41 and the offset 20, giving row 61, "Macro file ". A code
// in no range gives -1.
int message_index(MsgCode code) {
  int base = 0;
  for (const CodeRange& r : kRanges) {
    if (code <= r.first && code >= r.last) return base + (r.first - code);
    base += r.first - r.last + 1;
  }
  return -1;
}

// Gives the flags of the code's first row only. For a message built from several rows these can
// differ from what compose_message reports through last_flags. An unknown code gives 0.
MsgFlags message_flags(MsgCode code) {
  int i = message_index(code);
  return i < 0 ? 0 : kTable[i].flags;
}

void message_set_argument(const PStr* text) { pstr_copy(g_argument, text, MSG_ARGUMENT_MAX); }

void message_set_argument(std::string_view text) { pstr_set(g_argument, text, MSG_ARGUMENT_MAX); }

const PStr* message_argument() { return g_argument; }

// Builds the text in g_result, so the returned string lasts only until the next call. A message
// with an argument row needs message_set_argument called first, or it shows whatever argument was
// set last.
const PStr* compose_message(MsgCode code, MsgFlags* last_flags) {
  // Every piece is appended, so the previous message has to be emptied out first.
  g_result.data[0] = 0;
  MsgFlags flags = 0;
  int i = message_index(code);
  if (i < 0) {
    append_text(g_result, "Message not available");
  } else {
    // Joins consecutive rows while the current one has MSG_FLAG_CONTINUES. The middle rows have
    // codes of their own, so composing -2021 starts at the argument and leaves out "Macro file ".
    for (;;) {
      const Piece& p = kTable[i];
      flags = p.flags;
      switch (flags & MSG_TYPE_MASK) {
        case MSG_TYPE_PTEXT:
          pstr_concat(g_result, g_argument, PSTR_MAX);
          break;
        case MSG_TYPE_NUMBER: {
          PBuf number;
          pstr_from_int(p.number, number);
          pstr_concat(g_result, number, PSTR_MAX);
          break;
        }
        default:
          append_text(g_result, p.text);
          break;
      }
      // A chain never runs past the table's end.
      if (!(flags & MSG_FLAG_CONTINUES) || i + 1 >= MSG_TABLE_SIZE) break;
      ++i;
    }
  }
  // These are the flags of the last row joined, or 0 for an unknown code. Callers that don't need
  // them may pass null.
  if (last_flags) *last_flags = flags;
  return g_result;
}
