// Message codes and the message table.
//
// Every failure is a negative 16-bit message code, 0 meaning success. The
// table gives each code its text; compose_message turns a code into text.
// What a code does (shown, stored in `rc`, halting the macro) is decided by
// the one reporter, lib/report/report.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/pstr/pstr.h"

using MsgCode = std::int16_t;

// ---- Codes ----

// DOS errors: code -n is DOS error n.
constexpr MsgCode MSG_OK = 0;
constexpr MsgCode MSG_FILE_NOT_FOUND = -2;
constexpr MsgCode MSG_PATH_NOT_FOUND = -3;
constexpr MsgCode MSG_TOO_MANY_OPEN_FILES = -4;
constexpr MsgCode MSG_ACCESS_DENIED = -5;
constexpr MsgCode MSG_MCB_DESTROYED = -7;
constexpr MsgCode MSG_INSUFFICIENT_MEMORY = -8;
constexpr MsgCode MSG_INVALID_DRIVE = -15;
constexpr MsgCode MSG_NO_MORE_FILES = -18;
constexpr MsgCode MSG_WRITE_PROTECTED = -19;
constexpr MsgCode MSG_UNKNOWN_UNIT = -20;
constexpr MsgCode MSG_DRIVE_NOT_READY = -21;
constexpr MsgCode MSG_BAD_DEVICE_COMMAND = -22;
constexpr MsgCode MSG_DATA_ERROR = -23;
constexpr MsgCode MSG_BAD_REQUEST_LENGTH = -24;
constexpr MsgCode MSG_SEEK_ERROR = -25;
constexpr MsgCode MSG_UNKNOWN_MEDIA = -26;
constexpr MsgCode MSG_SECTOR_NOT_FOUND = -27;
constexpr MsgCode MSG_OUT_OF_PAPER = -28;
constexpr MsgCode MSG_WRITE_FAULT = -29;
constexpr MsgCode MSG_READ_FAULT = -30;
constexpr MsgCode MSG_GENERAL_FAILURE = -31;
// File and process errors of our own.
constexpr MsgCode MSG_ERROR_OPENING = -32;
constexpr MsgCode MSG_ERROR_READING = -33;
constexpr MsgCode MSG_ERROR_WRITING = -34;
constexpr MsgCode MSG_ERROR_CLOSING = -35;
constexpr MsgCode MSG_DISK_FULL = -36;
constexpr MsgCode MSG_PROGRAM_NOT_IN_OS2_MODE = -37;
constexpr MsgCode MSG_ERROR_CREATING_ENTRY = -38;
constexpr MsgCode MSG_SESSION_PARENT_EXISTS = -39;
// Console.
constexpr MsgCode MSG_CONSOLE_INIT = -500;
// Editor messages.
constexpr MsgCode MSG_BANNER = -2000;
constexpr MsgCode MSG_SPILL_TOO_LARGE = -2001;
constexpr MsgCode MSG_ON = -2002;
constexpr MsgCode MSG_OFF = -2003;
constexpr MsgCode MSG_EXPECT_IGNORE_EXACT = -2004;
constexpr MsgCode MSG_MARGIN_SETTINGS = -2005;
constexpr MsgCode MSG_TAB_SETTINGS = -2006;
constexpr MsgCode MSG_UNKNOWN_COMMAND = -2007;
constexpr MsgCode MSG_MISSING_FILENAME = -2008;
constexpr MsgCode MSG_TOO_MANY_FILES = -2009;
constexpr MsgCode MSG_TOO_MANY_MARKS = -2010;
constexpr MsgCode MSG_LINES_TRUNCATED = -2011;
constexpr MsgCode MSG_ALREADY_MARKED = -2012;
constexpr MsgCode MSG_NOT_MARKED = -2013;
constexpr MsgCode MSG_INVALID_MARK_TYPE = -2014;
constexpr MsgCode MSG_SOURCE_DEST_CONFLICT = -2015;
constexpr MsgCode MSG_NEW_FILE = -2016;
constexpr MsgCode MSG_LINE_MARK_REQUIRED = -2017;
constexpr MsgCode MSG_BLOCK_MARK_REQUIRED = -2018;
constexpr MsgCode MSG_TOO_MANY_WINDOW_GROUPS = -2019;
constexpr MsgCode MSG_MACRO_FILE_NOT_FOUND = -2020;  // chain: "Macro file ", arg, " not found"
constexpr MsgCode MSG_MACRO_FILE_NOT_FOUND_ARG = -2021;
constexpr MsgCode MSG_MACRO_FILE_NOT_FOUND_END = -2022;
constexpr MsgCode MSG_HIT_ANY_KEY = -2023;
constexpr MsgCode MSG_BOTTOM_OF_FILE = -2024;
constexpr MsgCode MSG_TOP_OF_FILE = -2025;
constexpr MsgCode MSG_INVALID_POINT = -2026;
constexpr MsgCode MSG_TYPE_ANY_KEY = -2027;
constexpr MsgCode MSG_TOO_MANY_WINDOWS = -2028;
constexpr MsgCode MSG_NOT_ENOUGH_MEMORY = -2029;
constexpr MsgCode MSG_PRESS_ANY_KEY = -2030;
constexpr MsgCode MSG_SPILL_IO_ERROR = -2031;
constexpr MsgCode MSG_TYPE_NEW_DRIVE = -2032;
constexpr MsgCode MSG_NOTHING_TO_UNDO = -2033;
constexpr MsgCode MSG_NOTHING_TO_REDO = -2034;
constexpr MsgCode MSG_LINE_OR_BLOCK_MARK = -2035;
constexpr MsgCode MSG_INVALID_MARK = -2036;
constexpr MsgCode MSG_SEARCHING_REPLACING = -2037;
constexpr MsgCode MSG_COMMAND_CANCELLED = -2038;
constexpr MsgCode MSG_ERROR_SEMAPHORE = -2039;
constexpr MsgCode MSG_ERROR_THREAD = -2040;
constexpr MsgCode MSG_ERROR_QUEUE = -2041;
constexpr MsgCode MSG_PROCESS_RUNNING = -2042;
constexpr MsgCode MSG_NO_PROCESS_INIT = -2043;
constexpr MsgCode MSG_COMMAND_LINE_TOO_LONG = -2044;
constexpr MsgCode MSG_INVALID_REGEX = -2500;
// Files that changed under the editor, and backups that cannot be made.
constexpr MsgCode MSG_FILE_CHANGED = -2100;
constexpr MsgCode MSG_BACKUP_DIR = -2101;  // chain: "Backup directory ", arg, " cannot be made..."
constexpr MsgCode MSG_BACKUP_DIR_ARG = -2102;
constexpr MsgCode MSG_BACKUP_DIR_END = -2103;
constexpr MsgCode MSG_BACKUP_SKIPPED = -2104;
// Interpreter messages.
constexpr MsgCode MSG_INCORRECT_VERSION = -3000;
constexpr MsgCode MSG_NO_MAIN_ENTRY = -3001;
constexpr MsgCode MSG_INTERP_OUT_OF_MEMORY = -3002;
constexpr MsgCode MSG_PROC_NOT_FOUND = -3003;  // chain: "Procedure ", arg, " not found"
constexpr MsgCode MSG_PROC_NOT_FOUND_ARG = -3004;
constexpr MsgCode MSG_PROC_NOT_FOUND_END = -3005;
constexpr MsgCode MSG_MODULE_LOADED = -3006;
constexpr MsgCode MSG_CANT_REMOVE_MODULE = -3007;
constexpr MsgCode MSG_NUMERIC_OVERFLOW = -3008;
constexpr MsgCode MSG_INVALID_NUMBER_ARG = -3009;
constexpr MsgCode MSG_RECURSION_TOO_DEEP = -3010;
constexpr MsgCode MSG_INVALID_PARAM_COUNT = -3011;
constexpr MsgCode MSG_OUT_OF_STRING_SPACE = -3012;
constexpr MsgCode MSG_EXPR_STACK_OVERFLOW = -3013;
constexpr MsgCode MSG_ILLEGAL_OPCODE = -3014;
constexpr MsgCode MSG_INVALID_ARGUMENT = -3015;
constexpr MsgCode MSG_LOOP_STACK_OVERFLOW = -3016;
constexpr MsgCode MSG_DIVIDE_BY_ZERO = -3017;
constexpr MsgCode MSG_INVALID_CALL_BY_REF = -3018;
constexpr MsgCode MSG_NEEDS_MORE_ARGS = -3019;
constexpr MsgCode MSG_BREAK_PRESSED = -3020;
constexpr MsgCode MSG_CANT_WRITE_STATE = -3021;
constexpr MsgCode MSG_STRING_NOT_FOUND = -3022;
constexpr MsgCode MSG_KBD_MACRO_TOO_LONG = -3023;
constexpr MsgCode MSG_COMMAND_NOT_FOUND = -3024;  // chain: "Command ", arg, " not found"
constexpr MsgCode MSG_COMMAND_NOT_FOUND_ARG = -3025;
constexpr MsgCode MSG_COMMAND_NOT_FOUND_END = -3026;
constexpr MsgCode MSG_FN_NOT_IN_DOS_MODE = -3027;
constexpr MsgCode MSG_FN_NOT_IN_OS2_MODE = -3028;
constexpr MsgCode MSG_INVALID_NAME_INDEX = -3029;
constexpr MsgCode MSG_INVALID_OPTION = -3030;

// ---- The table ----

// Piece flags: bits 0-3 the piece type, then the class bits.
using MsgFlags = std::uint16_t;
constexpr MsgFlags MSG_TYPE_MASK = 0x000F;
constexpr MsgFlags MSG_TYPE_ZTEXT = 0;   // NUL-terminated text
constexpr MsgFlags MSG_TYPE_PTEXT = 1;   // the shared argument buffer
constexpr MsgFlags MSG_TYPE_NUMBER = 2;  // a signed 16-bit number in decimal
constexpr MsgFlags MSG_FLAG_FATAL = 0x0020;
constexpr MsgFlags MSG_FLAG_INTERP = 0x0040;
constexpr MsgFlags MSG_FLAG_CONTINUES = 0x0400;

// Number of table entries (six code ranges).
constexpr int MSG_TABLE_SIZE = 123;

// Index of `code` in the message table, or -1 when no range holds it.
int message_index(MsgCode code);
// Flags of the code's own entry (0 when it has none).
MsgFlags message_flags(MsgCode code);

// The shared argument of the composite messages (-2020, -2101, -3003, -3024 and
// their tails): set it right before reporting such a code. Cut to 200
// characters.
constexpr StrPos MSG_ARGUMENT_MAX = 200;
void message_set_argument(const PStr* text);
void message_set_argument(std::string_view text);
const PStr* message_argument();

// The text of `code` in one shared result buffer (overwritten by the next
// call), at most 255 characters; *last_flags (if given) gets the flags of the
// last piece used. An unknown code gives "Message not available", flags 0.
const PStr* compose_message(MsgCode code, MsgFlags* last_flags = nullptr);

// ---- DOS error mapping ----

// DOS error number -> message code; numbers without their own code give
// `default_code`, the default of the operation that failed. Header-only so
// that the host layer uses it without linking the reporter.
inline MsgCode os_error_code(std::int32_t dos_error, MsgCode default_code) {
  switch (dos_error) {
    case 0:
      return 0;
    case 2: case 3: case 4: case 5: case 7: case 8: case 15:
      return static_cast<MsgCode>(-dos_error);
    case 32:  // sharing violation
      return MSG_ACCESS_DENIED;
    case 82:  // cannot make directory entry
      return MSG_ERROR_CREATING_ENTRY;
    case 191: case 193:
      return MSG_PROGRAM_NOT_IN_OS2_MODE;
    case 460:
      return MSG_SESSION_PARENT_EXISTS;
    default:
      if (dos_error >= 18 && dos_error <= 31) return static_cast<MsgCode>(-dos_error);
      return default_code;
  }
}
