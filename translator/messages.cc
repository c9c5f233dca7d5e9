// The translator's message table: the text and presentation of each code.
#include "translator/trv.h"

namespace {

enum Present : unsigned { TEXT = 0, SOURCE = 1, POSITION = 2 };

struct Message {
  TrvCode code;
  const char* text;
  unsigned present;
};

// Codes whose report is one piece of text. Codes made of several pieces
// (a number or a name inside the line) are composed below.
const Message messages[] = {
    {-1018, "Identifier too long", SOURCE},
    {-1019, "Line too long", SOURCE},
    {-1020, "Runtime error position found", SOURCE},
    {-1021, "Illegal operator", SOURCE},
    {-1022, "Illegal character", SOURCE},
    {-1023, "DEFMAIN already defined", SOURCE},
    {-1024, "Procedure already defined", SOURCE},
    {-1025, "Number too large", SOURCE},
    {-1026, "String too long", SOURCE},
    {-1027, "code size too large", SOURCE},
    {-1028, "Expression too complex", SOURCE},
    {-1029, "Internal error in POPS", TEXT},
    {-1030, "Unable to open error file", TEXT},
    {-1031, "Expecting '('", SOURCE},
    {-1032, "Expecting ')'", SOURCE},
    {-1033, "Invalid number of parameters", SOURCE},
    {-1034, "Invalid expression", SOURCE},
    {-1035, "Expecting DEFinition primitive", SOURCE},
    {-1036, "Expecting constant expression", SOURCE},
    {-1037, "Expecting DO", SOURCE},
    {-1038, "Expecting ENDWHILE to terminate WHILE", SOURCE},
    {-1039, "Expecting ENDLOOP to terminate LOOP", SOURCE},
    {-1040, "Expecting DO WHILE or DO FOREVER", SOURCE},
    {-1041, "Expecting END to DO loop", SOURCE},
    {-1042, "Expecting THEN", SOURCE},
    {-1043, "Expecting ENDIF to terminate IF statement", SOURCE},
    {-1044, "Expecting VALUE", SOURCE},
    {-1045, "Expecting WITH", SOURCE},
    {-1046, "Column specification out of range", SOURCE},
    {-1047, "Number out of range or Expecting number", SOURCE},
    {-1048, "Expecting ';'", SOURCE},
    {-1049, "Expecting variable name", SOURCE},
    {-1050, "ITERATE may only be executed inside a loop", SOURCE},
    {-1051, "Expecting quoted string", SOURCE},
    {-1052, "INCLUDES nested too deep", SOURCE},
    {-1053, "Invalid key name", SOURCE},
    {-1054, "Expecting '='", SOURCE},
    {-1058, "LEAVE may only be executed inside a loop", SOURCE},
    {-1059, "Expecting ENDFOR", SOURCE},
    {-1060, "Expecting TO", SOURCE},
    {-1061, "Out of symbol table space", SOURCE},
    {-1062, "Identifier already defined as same or different type", SOURCE},
    {-1063, "Expecting procedure name", SOURCE},
    {-1064, "Expecting an identifier", SOURCE},
    {-1065, "Invalid field name", SOURCE},
    {-1066, "Expression not assignment compatible", SOURCE},
    {-1067, "Expecting ','", SOURCE},
    {-1069, "String not terminated", SOURCE},
    {-1080, "No source file specified", TEXT},
    {-1087, "Invalid option", TEXT},
    {-1088, "Extraneous parameters", TEXT},
    {-1089, "Comment not terminated", POSITION},
    {-1090, "Not enough memory", TEXT},
    {-1091, "Scope blocks nested too deep", SOURCE},
    {-1095, "Too many arguments", SOURCE},
    {-1096, "Invalid numeric expresion", SOURCE},
    {-1097, "Variable not initialized", SOURCE},
    {-1098, "Expecting ex extension for output filename", TEXT},
    {-1100, "Numeric overflow or underflow", SOURCE},
    {-1101, "Invalid number argument", SOURCE},
    {-1102, "Divide by zero", SOURCE},
    {-1103, "Expecting string of length one", SOURCE},
    {-1104, "Cannot redefine built-in function", SOURCE},
    {-1105, "Recursion too deep", SOURCE},
    {-1106, "#if not terminated with #endif", POSITION},
    {-1107, "Invalid preprocessor keyword", SOURCE},
    {-1108, "Must use #if preprocessor keyword before #else/#elseif/#endif", SOURCE},
    {-1110, "Preprocessing nested too deep", SOURCE},
    {-1111, "Invalid type conversion", SOURCE},
    {-1112, "A key name cannot be assigned to", SOURCE},
};

const char* const usage_lines[10] = {
    "   TRVC [-e errfile] [-f offset] inputfile[.e] [outputfile[.ex]]",
    "",
    "translates a Torve Language source file into a form executable by Quarnel",
    "",
    "   OPTIONS",
    "      -dname=value   Declare constant",
    "      -e errfile     Compile error is written to file errfile",
    "      -f offset      Finds line and column of runtime error at offset",
    "      -q             Don't display standard messages",
    "      -w             Wait for a key if an error occurs",
};

}  // namespace

unsigned trv_message_text(TrvCode code, const std::string& arg, std::string* out) {
  out->clear();
  switch (code) {
    case E_BANNER:
      *out = "Torve Translator version 2.3 - macro source to module translator\r\n";
      return TEXT;
    case E_USAGE:
      for (const char* line : usage_lines) {
        *out += line;
        *out += "\r\n";
      }
      return TEXT;
    case E_FKEYTEXT_LONG:
      *out = "FUNCTIONKEYTEXT exceeds 160 characters\r\n";
      return SOURCE;
    case E_TOO_MANY_LOCALS:
      *out = "More than 255 local variables\r\n";
      return SOURCE;
    case E_READ_INPUT: *out = "Unable to read input file: " + arg + "\r\n"; return TEXT;
    case E_OPEN_INPUT: *out = "Unable to open input file: " + arg + "\r\n"; return TEXT;
    case E_CREATE_OUTPUT: *out = "Unable to create output file: " + arg + "\r\n"; return TEXT;
    case E_WRITE_OUTPUT: *out = "Unable to write output file: " + arg + "\r\n"; return TEXT;
    case E_OPEN_INCLUDE:
      *out = "Unable to open include file: " + arg + "\r\n";
      return SOURCE;
    case E_ERROR_DIRECTIVE:
      *out = arg + "\r\n";
      return POSITION;
    default: break;
  }
  for (const Message& m : messages) {
    if (m.code == code) {
      *out = m.text;
      *out += "\r\n";
      return m.present;
    }
  }
  *out = "Internal error " + std::to_string(code) + "\r\n";
  return TEXT;
}
