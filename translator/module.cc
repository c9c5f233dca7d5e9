// The module being built: code buffer, string pool, names pool, variable
// table and key tables, and the module file image.
#include "translator/trv.h"

namespace {

void put16(std::vector<uint8_t>& v, size_t at, unsigned w) {
  v[at] = static_cast<uint8_t>(w & 0xFF);
  v[at + 1] = static_cast<uint8_t>((w >> 8) & 0xFF);
}
unsigned get16(const std::vector<uint8_t>& v, size_t at) { return v[at] | (v[at + 1] << 8); }

void append16(std::vector<uint8_t>& v, unsigned w) {
  v.push_back(static_cast<uint8_t>(w & 0xFF));
  v.push_back(static_cast<uint8_t>((w >> 8) & 0xFF));
}

void record_header(std::vector<uint8_t>& out, uint8_t type, size_t len) {
  append16(out, TRV_VERSION);
  out.push_back(1);
  out.push_back(type);
  append16(out, static_cast<unsigned>(len));
}

}  // namespace

CodeOff code_here(const Translator& t) { return static_cast<CodeOff>(t.code.size()); }

// Every emission passes here: the size limit and the runtime-error search.
TrvCode code_reserve(Translator& t, size_t n, size_t* at) {
  size_t size = t.code.size() + n;
  if (!t.const_mode && size >= t.opt.search) return fail(t, E_POSITION_FOUND);
  if (size > TRV_POOL_LIMIT) return fail(t, E_CODE_TOO_LARGE);
  *at = t.code.size();
  t.code.resize(size);
  return 0;
}

TrvCode emit_u8(Translator& t, unsigned b) {
  size_t at;
  if (TrvCode rc = code_reserve(t, 1, &at)) return rc;
  t.code[at] = static_cast<uint8_t>(b);
  return 0;
}

TrvCode emit_u16(Translator& t, unsigned w) {
  size_t at;
  if (TrvCode rc = code_reserve(t, 2, &at)) return rc;
  put16(t.code, at, w);
  return 0;
}

TrvCode emit_op_u16(Translator& t, unsigned op, unsigned w) {
  size_t at;
  if (TrvCode rc = code_reserve(t, 3, &at)) return rc;
  t.code[at] = static_cast<uint8_t>(op);
  put16(t.code, at + 1, w);
  return 0;
}

TrvCode emit_builtin_op(Translator& t, unsigned opcode) {
  if (opcode >= 256) {
    size_t at;
    if (TrvCode rc = code_reserve(t, 2, &at)) return rc;
    t.code[at] = 255;
    t.code[at + 1] = static_cast<uint8_t>(opcode - 256);
    return 0;
  }
  return emit_u8(t, opcode);
}

void patch_chain(Translator& t, CodeOff head, CodeOff target) {
  // Each operand of the chain holds the offset of the previous one; 0 ends it.
  unsigned guard = 0;
  while (head != 0 && head + 1u < t.code.size() && guard++ < 65536) {
    CodeOff prev = static_cast<CodeOff>(get16(t.code, head));
    put16(t.code, head, target);
    head = prev;
  }
}

CodeOff chain_union(Translator& t, CodeOff a, CodeOff b) {
  if (a == 0) return b;
  if (b == 0) return a;
  CodeOff p = a;
  unsigned guard = 0;
  while (guard++ < 65536) {
    CodeOff prev = static_cast<CodeOff>(get16(t.code, p));
    if (prev == 0) break;
    p = prev;
  }
  put16(t.code, p, b);
  return a;
}

TrvCode emit_chain_jump(Translator& t, unsigned op, CodeOff* chain) {
  CodeOff operand = static_cast<CodeOff>(code_here(t) + 1);
  if (TrvCode rc = emit_op_u16(t, op, *chain)) return rc;
  *chain = operand;
  return 0;
}

TrvCode string_pool_add(Translator& t, const std::string& s, PoolOff* off) {
  auto it = t.string_index.find(s);
  if (it != t.string_index.end()) {
    *off = it->second;
    return 0;
  }
  if (t.strings.size() + 1 + s.size() > TRV_POOL_LIMIT) return fail(t, E_CODE_TOO_LARGE);
  *off = static_cast<PoolOff>(t.strings.size());
  t.strings.push_back(static_cast<uint8_t>(s.size()));
  t.strings.insert(t.strings.end(), s.begin(), s.end());
  t.string_index.emplace(s, *off);
  return 0;
}

TrvCode names_pool_add(Translator& t, const std::string& s, PoolOff* off) {
  if (t.names.size() + 1 + s.size() > TRV_POOL_LIMIT) return fail(t, E_CODE_TOO_LARGE);
  *off = static_cast<PoolOff>(t.names.size());
  t.names.push_back(static_cast<uint8_t>(s.size()));
  t.names.insert(t.names.end(), s.begin(), s.end());
  return 0;
}

TrvCode var_add(Translator& t, uint16_t w0, uint16_t kind, uint16_t w2, uint16_t w3, VarIndex* index) {
  if (t.vars.size() > TRV_MAX_VARIABLE) return fail(t, E_SYMBOL_SPACE);
  VarEntry e;
  e.w[0] = w0;
  e.w[1] = kind;
  e.w[2] = w2;
  e.w[3] = w3;
  t.vars.push_back(e);
  *index = static_cast<VarIndex>(t.vars.size() - 1);
  return 0;
}

void module_init(Translator& t) {
  t.code.assign(TRV_HEADER_SIZE, 0);
  t.names.assign(1, 0);
  t.strings.clear();
  t.string_index.clear();
  t.vars.clear();
  PoolOff rc_name, dot_name, off;
  VarIndex index;
  var_add(t, 0, KIND_UNIVERSAL, 0, 0, &index);
  names_pool_add(t, "rc", &rc_name);
  names_pool_add(t, ".", &dot_name);
  var_add(t, rc_name, KIND_UNIVERSAL, 0, 1, &index);
  var_add(t, dot_name, KIND_UNIVERSAL, 0, 2, &index);
  string_pool_add(t, "", &off);
  string_pool_add(t, "0", &off);
  string_pool_add(t, "1", &off);
  Sym rc;
  rc.name = "rc";
  rc.kind = KIND_UNIVERSAL;
  rc.level = 127;
  rc.index = 1;
  sym_add(t, rc);
}

namespace {

size_t payload_size(const Translator& t) {
  size_t var_off = (t.code.size() + t.strings.size() + 3) & ~size_t(3);
  return var_off + t.vars.size() * 8;
}

}  // namespace

bool module_too_large(const Translator& t) {
  return payload_size(t) > TRV_PAYLOAD_LIMIT || t.names.size() > TRV_POOL_LIMIT;
}

TrvCode module_bytes(Translator& t, std::vector<uint8_t>* out) {
  size_t code_size = t.code.size();
  size_t var_off = code_size + t.strings.size();
  var_off = (var_off + 3) & ~size_t(3);
  size_t payload = var_off + t.vars.size() * 8;
  if (module_too_large(t)) {
    const SourcePos& at = t.overflow_statement.valid ? t.overflow_statement : t.last_statement;
    return at.valid ? fail_at(t, E_CODE_TOO_LARGE, at) : fail(t, E_CODE_TOO_LARGE);
  }
  std::vector<uint8_t>& o = *out;
  o.clear();
  record_header(o, 10, t.names.size());
  o.insert(o.end(), t.names.begin(), t.names.end());
  record_header(o, t.module_type, payload);
  size_t base = o.size();
  o.insert(o.end(), t.code.begin(), t.code.end());
  put16(o, base + 0, static_cast<unsigned>(payload));
  put16(o, base + 2, static_cast<unsigned>(var_off));
  put16(o, base + 4, static_cast<unsigned>(t.vars.size() - 1));
  put16(o, base + 24, static_cast<unsigned>(code_size));
  o.insert(o.end(), t.strings.begin(), t.strings.end());
  o.resize(base + var_off, 0);
  for (const VarEntry& e : t.vars)
    for (uint16_t w : e.w) append16(o, w);
  for (size_t i = t.keytables.size(); i-- > 0;) {
    const KeyTable& k = t.keytables[i];
    record_header(o, 11, 2);
    append16(o, k.name_off);
    record_header(o, 8, 1060);
    for (uint16_t s : k.slots) append16(o, s);
    o.push_back(k.has_text ? static_cast<uint8_t>(k.text.size()) : 255);
    size_t text_at = o.size();
    o.resize(text_at + 161, 0);
    for (size_t j = 0; j < k.text.size() && j < 160; j++) o[text_at + j] = static_cast<uint8_t>(k.text[j]);
  }
  return 0;
}
