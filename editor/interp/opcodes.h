// Opcode numbers, operand layouts and the built-in table, generated from
// opcodes.def. Header-only, so the translator and the dump tool can use it
// without linking the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

using OpcodeNo = uint16_t;  // byte 255 + n encodes 256 + n

namespace opcodes_detail {
inline constexpr OpcodeNo kListed = 0
#define TRV_OP(number, ident, name, layout, kind, lo, hi, cb, out) +1
#include "editor/interp/opcodes.def"
    ;
}  // namespace opcodes_detail
inline constexpr OpcodeNo kOpcodeCount = opcodes_detail::kListed;
static_assert(kOpcodeCount <= 256 + 256, "an escaped opcode is byte 255 and one byte more");
inline constexpr uint8_t kEscapeByte = 255;

enum class Op : OpcodeNo {
#define TRV_OP(number, ident, name, layout, kind, lo, hi, cb, out) ident = number,
#include "editor/interp/opcodes.def"
};

enum class OperandLayout : uint8_t {
  NONE, U8, U8_COUNT, I16, VAR, STR, CODE, CALL, FOR, TARGETS, PROPERTY, ESCAPE, BUILTIN, ILLEGAL
};

enum class BuiltinKind : uint8_t { NONE, FUNC, PROC, CMD };

struct OpcodeInfo {
  OpcodeNo number;
  const char* name;       // built-in name or core mnemonic; "" when unassigned
  OperandLayout layout;
  BuiltinKind kind;       // NONE: not callable by name from macro source
  uint8_t min_args;
  uint8_t max_args;
  bool count_byte;        // a u8 argument count follows the opcode
  uint8_t out_mask;       // bit p-1: argument position p is an output variable
};

inline constexpr OpcodeInfo kOpcodes[kOpcodeCount] = {
#define TRV_OP(number, ident, name, layout, kind, lo, hi, cb, out) \
  {number, name, OperandLayout::layout, BuiltinKind::kind, lo, hi, cb != 0, out},
#include "editor/interp/opcodes.def"
};

namespace opcodes_detail {
constexpr bool numbered_in_order() {
  for (size_t i = 0; i < kOpcodeCount; ++i)
    if (kOpcodes[i].number != i) return false;
  return true;
}
}  // namespace opcodes_detail
static_assert(opcodes_detail::numbered_in_order(), "opcodes.def must list 0, 1, 2, ... in order");

// A second name for an opcode listed above (undo-line for 215).
struct OpcodeAlias {
  OpcodeNo number;
  const char* name;
  BuiltinKind kind;
  uint8_t min_args;
  uint8_t max_args;
  bool count_byte;
  uint8_t out_mask;
};

inline constexpr OpcodeAlias kOpcodeAliases[] = {
#define TRV_ALIAS(number, name, kind, lo, hi, cb, out) \
  {number, name, BuiltinKind::kind, lo, hi, cb != 0, out},
#include "editor/interp/opcodes.def"
};

inline constexpr const OpcodeInfo& opcode_info(OpcodeNo op) {
  return kOpcodes[op < kOpcodeCount ? op : 0];
}

// Names match without regard to letter case, and "_" equals "-".
constexpr bool builtin_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x == '_') x = '-';
    if (y == '_') y = '-';
    if (x != y) return false;
  }
  return true;
}

// Finds a built-in by the name macro sources use. Core instructions that are
// not built-ins (kind NONE) are not found by their mnemonics. The opcode's row
// in kOpcodes gives kind and argument rules (an alias has the same ones).
constexpr bool builtin_lookup(std::string_view name, OpcodeNo* opcode) {
  for (const OpcodeInfo& e : kOpcodes)
    if (e.kind != BuiltinKind::NONE && builtin_name_equal(name, e.name)) {
      *opcode = e.number;
      return true;
    }
  for (const OpcodeAlias& a : kOpcodeAliases)
    if (builtin_name_equal(name, a.name)) {
      *opcode = a.number;
      return true;
    }
  return false;
}

// Number of u16 output-variable operands of a built-in called with `argc`
// arguments (argc is the count byte, or min_args without one).
constexpr unsigned builtin_out_operands(const OpcodeInfo& e, unsigned argc) {
  unsigned n = 0;
  for (unsigned p = 1; p <= argc && p <= 8; ++p)
    if (e.out_mask & (1u << (p - 1))) ++n;
  return n;
}

// Size in bytes of the operands that follow the opcode (for 256..278, after
// the byte that follows 255). `operands` points just after the opcode and
// `avail` bytes are readable there; `group_open` tells, for 49, whether a
// parse target group is open. Returns false when the operands would run past
// `avail` or the opcode is unassigned.
constexpr bool operand_size(OpcodeNo op, const uint8_t* operands, size_t avail, bool group_open,
                            size_t* size) {
  if (op >= kOpcodeCount) return false;
  const OpcodeInfo& e = kOpcodes[op];
  size_t n = 0;
  switch (e.layout) {
    case OperandLayout::NONE: n = 0; break;
    case OperandLayout::U8:
    case OperandLayout::U8_COUNT:
    case OperandLayout::PROPERTY:
    case OperandLayout::ESCAPE: n = 1; break;
    case OperandLayout::I16:
    case OperandLayout::VAR:
    case OperandLayout::STR:
    case OperandLayout::CODE: n = 2; break;
    case OperandLayout::CALL: n = 3; break;
    case OperandLayout::FOR: n = 6; break;
    case OperandLayout::TARGETS:
      if (group_open) {
        n = 0;
      } else {
        if (avail < 1) return false;
        n = 1 + 2 * size_t(operands[0]);
      }
      break;
    case OperandLayout::BUILTIN: {
      unsigned argc = e.min_args;
      n = 0;
      if (e.count_byte) {
        if (avail < 1) return false;
        argc = operands[0];
        n = 1;
      }
      n += 2 * builtin_out_operands(e, argc);
      break;
    }
    case OperandLayout::ILLEGAL: return false;
  }
  if (n > avail) return false;
  *size = n;
  return true;
}
