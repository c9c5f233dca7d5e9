// trvdump: lists the records of a module file: the names pool, the module
// header, the code one instruction per line, the string pool, the variable
// table and the key tables. For tests and debugging; a damaged file gives a
// message and exit status 1.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "editor/interp/opcodes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads a little-endian word, so bytes 34 12 give 0x1234. There is no bounds check: the caller
// must have made sure that `at + 1` lies inside `b`.
unsigned u16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }

// Escaping quotes, backslashes and everything outside printable ASCII keeps each listed string on
// one output line; a line feed shows as \x0A.
std::string quoted(const uint8_t* p, size_t n) {
  std::string s = "\"";
  for (size_t i = 0; i < n; i++) {
    uint8_t c = p[i];
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 32 && c < 127) {
      s += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      s += buf;
    }
  }
  return s + "\"";
}

// The length-prefixed string at `off` of a pool, or a note when it does not fit.
std::string pool_string(const uint8_t* pool, size_t size, size_t off) {
  if (off >= size) return "<outside the pool>";
  size_t n = pool[off];
  // The length byte itself takes one place, hence the + 1: in a pool of 5 bytes, a length of 3 at
  // offset 2 needs 6 bytes and is cut short.
  if (off + 1 + n > size) return "<cut short>";
  return quoted(pool + off + 1, n);
}

// [padded_from]: the pool's offset in the payload when zero bytes at its
// end may be the padding that aligns the variable table to 4 bytes (the
// one empty string of a pool is at offset 0, so later zero bytes that end
// the pool on a multiple of 4 are that padding).
void list_pool(const char* what, const uint8_t* pool, size_t size, size_t padded_from = SIZE_MAX) {
  size_t off = 0;
  while (off < size) {
    size_t n = pool[off];
    // With the pool at 100, size 12 and `off` 10, the tail is 2 bytes and 110 rounds up to 112,
    // the pool's end, so two zero bytes there count as padding. `off > 0` keeps an empty string at
    // offset 0 listed as a string.
    if (padded_from != SIZE_MAX && off > 0 && size - off < 4 &&
        ((padded_from + off + 3) & ~size_t(3)) == padded_from + size) {
      bool zeros = true;
      for (size_t i = off; i < size; i++) zeros = zeros && pool[i] == 0;
      if (zeros) {
        std::printf("  padding @%zu %zu byte%s\n", off, size - off, size - off == 1 ? "" : "s");
        return;
      }
    }
    // Must come before `quoted`, which reads `n` bytes without checking.
    if (off + 1 + n > size) {
      std::printf("  %s @%zu <cut short>\n", what, off);
      return;
    }
    std::printf("  %s @%zu %s\n", what, off, quoted(pool + off + 1, n).c_str());
    off += 1 + n;
  }
}

// oscall (275), pokemem (276) and pokevar (277) carry the string-pool offset
// of their argument-type string: oscall as count, type string, then one
// variable per string-typed argument; pokemem and pokevar as count, the
// output variable of pokevar, then the type string.
bool typed_call_size(OpcodeNo op, const Bytes& m, size_t pc, size_t code_size, size_t var_off, size_t* size) {
  // `pc` is just past the opcode. The two pokes have a fixed size, 3 bytes for 276 and 5 for 277;
  // only oscall needs its type string read to find where the next instruction starts.
  if (op != 275) {
    *size = 1 + (op == 277 ? 2 : 0) + 2;
    return pc + *size <= code_size;
  }
  if (pc + 3 > code_size) return false;
  unsigned argc = m[pc];
  // The string pool fills the payload from the end of the code to the variable table, so
  // `code_size <= var_off` must hold or the subtraction wraps; `list_module` checks this first.
  size_t pool = code_size, pool_size = var_off - code_size, off = u16(m, pc + 1);
  if (off >= pool_size || off + 1 + m[pool + off] > pool_size) return false;
  const uint8_t* types = m.data() + pool + off + 1;
  size_t n = m[pool + off], at = 0, strings = 0;
  // the types of arguments 2..argc; a result type may follow
  for (unsigned a = 2; a <= argc && at < n; a++) {
    if (types[at] == 's') {
      strings++;
      at += 3;
    } else {
      at++;
    }
  }
  *size = 3 + 2 * strings;
  return pc + *size <= code_size;
}

// Stops at the first inconsistency and returns false, which `main` turns into exit status 1; what
// was listed up to then stays printed.
bool list_module(const Bytes& m, uint8_t type) {
  if (m.size() < 28) {
    std::printf("  module record shorter than its header\n");
    return false;
  }
  unsigned length = u16(m, 0), var_off = u16(m, 2), n = u16(m, 4), code_size = u16(m, 24);
  unsigned entry[4] = {u16(m, 16), u16(m, 18), u16(m, 20), u16(m, 22)};
  std::printf("  header: length %u vartable %u highest %u main %u init %u exit %u load %u codesize %u%s\n",
              length, var_off, n, entry[0], entry[1], entry[2], entry[3], code_size,
              type == 12 ? " no-code-swapping" : "");
  // `n` is the highest index, not a count: n = 2 means entries 0 to 2, or 24 bytes.
  size_t var_end = var_off + size_t(n + 1) * 8;
  // Establishes 28 <= code_size <= var_off <= var_end <= m.size(). The reads and unsigned
  // subtractions below rely on that order.
  if (length != m.size() || code_size < 28 || code_size > var_off || var_end > m.size()) {
    std::printf("  header does not match the record\n");
    return false;
  }
  // Code offsets where a 4-byte prologue stands instead of an opcode. The code bytes don't mark
  // these places, so the header entries and the variable table must be gone through before the
  // code is listed.
  std::set<unsigned> prologues;
  for (unsigned e : entry)
    if (e) prologues.insert(e);
  std::printf("  variables:\n");
  for (unsigned i = 0; i <= n; i++) {
    size_t at = var_off + size_t(i) * 8;
    unsigned w0 = u16(m, at), w1 = u16(m, at + 2), w2 = u16(m, at + 4), w3 = u16(m, at + 6);
    // 0x0400 is a flag beside the kind: w1 = 0x0401 prints as kind 1+value.
    unsigned kind = w1 & ~0x0400u;
    if ((kind == 1 || kind == 16 || kind == 64) && w3 >= 28 && w3 < code_size) prologues.insert(w3);
    std::printf("    %u: name %u kind %u%s value %u code %u\n", i, w0, kind, (w1 & 0x0400) ? "+value" : "", w2, w3);
  }
  std::printf("  code:\n");
  size_t pc = 28;
  // Decoder state carried from one instruction to the next, because `operand_size` needs it to
  // size some operands. A prologue resets it.
  bool group_open = false;
  while (pc < code_size) {
    if (prologues.count(static_cast<unsigned>(pc))) {
      if (pc + 4 > code_size) {
        std::printf("    %zu: prologue cut short\n", pc);
        return false;
      }
      std::printf("    %zu: prologue locals %u params %u mask 0x%04X\n", pc, m[pc], m[pc + 1], u16(m, pc + 2));
      pc += 4;
      group_open = false;
      continue;
    }
    size_t start = pc;
    OpcodeNo op = m[pc++];
    if (op == kEscapeByte) {
      if (pc >= code_size) {
        std::printf("    %zu: escape cut short\n", start);
        return false;
      }
      // Opcodes from 256 up take two bytes, the escape and the number less 256: a second byte of
      // 19 means 275.
      op = static_cast<OpcodeNo>(256 + m[pc++]);
    }
    size_t size;
    bool typed = op == 275 || op == 276 || op == 277;
    // The typed calls are sized here because their length can depend on the string pool, while
    // `operand_size` is given only the code bytes.
    if (typed ? !typed_call_size(op, m, pc, code_size, var_off, &size)
              : !operand_size(op, m.data() + pc, code_size - pc, group_open, &size)) {
      std::printf("    %zu: %u %s: bad or cut-short operands\n", start, op,
                  op < kOpcodeCount ? opcode_info(op).name : "?");
      return false;
    }
    std::string line = std::to_string(start) + ": " + std::to_string(op) + " " + opcode_info(op).name;
    // The raw operand bytes come first; the switch below adds their decoded meaning.
    for (size_t i = 0; i < size; i++) line += " " + std::to_string(m[pc + i]);
    const OpcodeInfo& info = opcode_info(op);
    switch (info.layout) {
      case OperandLayout::VAR: case OperandLayout::CODE:
        line += "  (" + std::to_string(u16(m, pc)) + ")";
        break;
      case OperandLayout::I16:
        line += "  (" + std::to_string(static_cast<int16_t>(u16(m, pc))) + ")";
        break;
      case OperandLayout::STR:
        line += "  " + pool_string(m.data() + code_size, var_off - code_size, u16(m, pc));
        break;
      case OperandLayout::CALL:
        line += "  (args " + std::to_string(m[pc]) + ", entry " + std::to_string(u16(m, pc + 1)) + ")";
        break;
      case OperandLayout::FOR:
        line += "  (var " + std::to_string(u16(m, pc)) + ", test " + std::to_string(u16(m, pc + 2)) +
                ", exit " + std::to_string(u16(m, pc + 4)) + ")";
        break;
      default: break;
    }
    std::printf("    %s\n", line.c_str());
    // Opcode 49 toggles the group: with operands it opens one, and the next 49 closes it. A 49
    // without operands leaves it closed.
    if (op == 49) group_open = !group_open && size > 0;
    if (op == 45 || op == 46 || op == 47) group_open = false;
    pc += size;
  }
  std::printf("  strings:\n");
  // `code_size` is also the pool's offset in the payload, which the padding test needs.
  list_pool("string", m.data() + code_size, var_off - code_size, code_size);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: trvdump module-file\n");
    return 1;
  }
  FILE* f = std::fopen(argv[1], "rb");
  if (!f) {
    std::printf("cannot open %s\n", argv[1]);
    return 1;
  }
  Bytes file;
  uint8_t buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + got);
  std::fclose(f);
  size_t at = 0;
  Bytes names;
  while (at < file.size()) {
    if (at + 6 > file.size()) {
      std::printf("record header cut short at %zu\n", at);
      return 1;
    }
    // A record header is 6 bytes: version word, a byte that must be 1, type byte, payload length
    // word.
    unsigned version = u16(file, at), one = file[at + 2], type = file[at + 3], len = u16(file, at + 4);
    if (version != 2300 || one != 1) {
      std::printf("bad record header at %zu (version %u, %u)\n", at, version, one);
      return 1;
    }
    at += 6;
    if (at + len > file.size()) {
      std::printf("record of type %u at %zu runs past the end of the file\n", type, at - 6);
      return 1;
    }
    Bytes payload(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + len));
    at += len;
    std::printf("record %u length %u\n", type, len);
    switch (type) {
      case 10:
        names = payload;
        // `names` outlives this record because key table records hold offsets into it. If they
        // come before it, the pool is still empty and their names print as outside the pool.
        list_pool("name", names.data(), names.size());
        break;
      case 7:
      case 12:
        if (!list_module(payload, static_cast<uint8_t>(type))) return 1;
        break;
      case 11:
        if (len != 2) {
          std::printf("  key table name record of length %u\n", len);
          return 1;
        }
        std::printf("  key table %s\n", pool_string(names.data(), names.size(), u16(payload, 0)).c_str());
        break;
      case 8: {
        // The fixed length covers 449 two-byte slots (898 bytes), the text length at 898 and 161
        // bytes from 899, so a text of up to 160 bytes stays inside the payload.
        if (len != 1060) {
          std::printf("  key table body of length %u\n", len);
          return 1;
        }
        for (unsigned s = 0; s < 449; s++) {
          unsigned v = u16(payload, s * 2);
          // A zero slot is unbound and is left out of the listing.
          if (v) std::printf("  slot %u -> %s\n", s, pool_string(names.data(), names.size(), v).c_str());
        }
        unsigned tl = payload[898];
        if (tl == 255)
          std::printf("  no function-key text\n");
        else if (tl > 160)
          std::printf("  function-key text length %u out of range\n", tl);
        else
          std::printf("  function-key text %s\n", quoted(payload.data() + 899, tl).c_str());
        break;
      }
      default:
        std::printf("  unknown record type\n");
        return 1;
    }
  }
  return 0;
}
