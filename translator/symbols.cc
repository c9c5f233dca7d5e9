// The predefined symbols (operators, keywords, built-ins, key names) and the
// program's own symbols with their scopes.
#include <cstring>

#include "editor/interp/opcodes.h"
#include "lib/keys/keys.h"
#include "translator/trv.h"

namespace {

constexpr unsigned MAX_SCOPES = 10;

// The order matters: the names become entries 36 and up, so each K_ number must be 36 plus the
// position here, as with "def" at 36 + 7 = 43. The constructor also sets flags for whole ranges,
// from "def" to "universal" and from "call-index" to "name2key".
const char* const keywords[] = {
    "extproc", "fkeytext", "call-index", "nls", "defined", "name2key", "arg",
    "def", "defc", "defmacro", "defkeys", "defmain", "defproc", "definit",
    "defexit", "defload", "no-code-swapping", "else", "elseif", "end",
    "endfor", "endif", "endloop", "endwhile", "const", "buffer", "global",
    "universal", "local", "by", "do", "for", "forever", "if", "include",
    "iterate", "leave", "loop", "not", "parse", "quiet-shell", "return",
    "then", "to", "value", "while", "with", "var", "and", "or"};

constexpr unsigned HASH_BUCKETS = 509;

// The order of the characters does not affect the sum: "ab" and "ba" both give 195. Names that
// collide like this are told apart by the comparison in find.
unsigned name_hash(const char* s, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; i++) sum += static_cast<uint8_t>(s[i]);
  return sum % HASH_BUCKETS;
}

// Names whose second character is "-" (the many modifier key names) have
// their own set of buckets, so that the chains stay short.
unsigned bucket_set(const char* s, size_t n) { return n >= 2 && s[1] == '-' ? 1 : 0; }

// The position of an entry is its token code, so entries may be appended but not reordered.
struct Table {
  std::vector<Predef> entries;
  std::unordered_map<std::string, SymIndex> by_name;  // used while building
  // Chained hash of the names on their byte sum; 0 ends a chain (entry 0 has
  // no name).
  SymIndex buckets[2][HASH_BUCKETS] = {};
  std::vector<SymIndex> next;

  // A name that is not in the table yields T_IDENT, so the result is always a valid index.
  SymIndex find(const char* s, size_t n) const {
    for (SymIndex i = buckets[bucket_set(s, n)][name_hash(s, n)]; i != 0; i = next[i]) {
      const std::string& e = entries[i].name;
      if (e.size() == n && std::memcmp(e.data(), s, n) == 0) return i;
    }
    return T_IDENT;
  }

  Table() {
    // The first 36 entries are tokens without a name, such as the operators. They get no hash
    // link, so find cannot return them by name.
    entries.resize(36);
    for (Predef& e : entries) e.flags = F_NOT_NAME;
    struct Bin { uint16_t tok, prec; } bins[] = {
        {T_EQ, 3}, {T_EXACT_EQ, 3}, {T_GT, 3}, {T_GE, 3}, {T_LT, 3}, {T_LE, 3},
        {T_NE, 3}, {T_EXACT_NE, 3}, {T_STR_LE, 3}, {T_STR_LT, 3}, {T_STR_GE, 3},
        {T_STR_GT, 3}, {T_CONCAT, 4}, {T_AMP, 5}, {T_BAR, 5}, {T_PLUS, 6},
        {T_MINUS, 6}, {T_STAR, 7}, {T_SLASH, 7}, {T_REM, 7}, {T_PERCENT, 7},
        {T_POW, 8}};
    for (const Bin& b : bins) {
      entries[b.tok].flags |= F_BINARY;
      // For binary operators value is the precedence; for key names it is the key code.
      entries[b.tok].value = b.prec;
    }
    for (uint16_t tk : {T_LPAREN, T_STRING, T_NUMBER, T_MINUS, T_PLUS, T_TILDE, T_DOT})
      entries[tk].flags |= F_PREFIX;
    // Assigned rather than added, which clears F_NOT_NAME: an identifier can name a command.
    entries[T_IDENT].flags = F_PREFIX;
    for (const char* k : keywords) {
      Predef e;
      e.name = k;
      entries.push_back(e);
    }
    for (unsigned i = K_DEF; i <= K_UNIVERSAL; i++) entries[i].flags |= F_ENDS_LIST;
    entries[K_END].flags |= F_KEY;
    entries[K_END].value = KEY_SPECIAL + SK_END;
    for (unsigned i = K_CALL_INDEX; i <= K_NAME2KEY; i++)
      entries[i].flags |= F_COMPILE_TIME | F_PREFIX;
    entries[K_NOT].flags |= F_PREFIX;
    entries[K_AND].flags |= F_BINARY;
    // One below the comparisons, so "a = 1 and b = 2" compares first and combines the results.
    entries[K_AND].value = 2;
    entries[K_OR].flags |= F_BINARY;
    entries[K_OR].value = 2;
    auto kind_flags = [](BuiltinKind k) -> uint16_t {
      switch (k) {
        case BuiltinKind::FUNC: return F_FUNCTION | F_PREFIX;
        case BuiltinKind::PROC: return F_PROCEDURE;
        case BuiltinKind::CMD: return F_COMMAND;
        default: return 0;
      }
    };
    // "arg" has a fixed place among the keywords, so its opcode data is filled in there and the
    // loop below passes over it.
    const OpcodeInfo& arg = opcode_info(static_cast<OpcodeNo>(Op::ARG));
    entries[K_ARG].flags = kind_flags(arg.kind);
    entries[K_ARG].opcode = arg.number;
    entries[K_ARG].min_args = arg.min_args;
    entries[K_ARG].max_args = arg.max_args;
    for (const OpcodeInfo& o : kOpcodes) {
      if (o.kind == BuiltinKind::NONE || o.number == static_cast<OpcodeNo>(Op::ARG)) continue;
      Predef e;
      e.name = o.name;
      e.flags = kind_flags(o.kind);
      e.opcode = o.number;
      e.min_args = o.min_args;
      e.max_args = o.max_args;
      e.out_mask = o.out_mask;
      entries.push_back(e);
    }
    for (const OpcodeAlias& a : kOpcodeAliases) {
      Predef e;
      e.name = a.name;
      e.flags = kind_flags(a.kind);
      e.opcode = a.number;
      e.min_args = a.min_args;
      e.max_args = a.max_args;
      e.out_mask = a.out_mask;
      entries.push_back(e);
    }
    for (size_t i = 0; i < entries.size(); i++)
      if (!entries[i].name.empty()) by_name.emplace(entries[i].name, static_cast<SymIndex>(i));
    for (size_t i = 0; i < KEY_PREDEFINED_COUNT; i++) {
      const PredefinedKey& k = key_predefined[i];
      auto it = by_name.find(k.name);
      if (it != by_name.end()) {
        // A built-in or keyword that is also a key name.
        entries[it->second].flags |= F_KEY;
        entries[it->second].value = k.value;
        continue;
      }
      Predef e;
      e.name = k.name;
      e.flags = F_KEY | F_PREFIX;
      e.value = k.value;
      // The size before the push is the index the new entry will get, so these two lines must keep
      // their order.
      by_name.emplace(e.name, static_cast<SymIndex>(entries.size()));
      entries.push_back(e);
    }
    // The links are built once the table is complete, because they are indexes parallel to
    // entries. Each name is put at the head of its chain.
    next.assign(entries.size(), 0);
    for (size_t i = 0; i < entries.size(); i++) {
      const std::string& nm = entries[i].name;
      if (nm.empty()) continue;
      SymIndex& head = buckets[bucket_set(nm.data(), nm.size())][name_hash(nm.data(), nm.size())];
      next[i] = head;
      head = static_cast<SymIndex>(i);
    }
  }
};



// Built on first use (it reads the opcode and key tables of other files).
const Table* the_table = nullptr;

inline const Table& table() {
  if (!the_table) {
    static const Table t;
    the_table = &t;
  }
  return *the_table;
}

}  // namespace

const Predef& predef(SymIndex s) {
  const Table& tb = table();
  // A code beyond the table is treated like an identifier, so a caller gets a usable entry for any
  // number.
  return tb.entries[s < tb.entries.size() ? size_t(s) : size_t(T_IDENT)];
}

SymIndex predef_lookup(const std::string& name) { return table().find(name.data(), name.size()); }

// Searches from the newest symbol back, so a local or parameter hides a file-level symbol of the
// same name. Symbols of other kinds are passed over, and -1 means that none fits.
int sym_lookup_kinds(Translator& t, const std::string& name, uint16_t kinds) {
  auto it = t.sym_chain.find(name);
  if (it == t.sym_chain.end()) return -1;
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r)
    if (t.syms[*r].kind & kinds) return *r;
  return -1;
}

// Commands are left out, so a command does not hide a variable or constant that shares its name.
int sym_lookup(Translator& t, const std::string& name) {
  return sym_lookup_kinds(t, name, static_cast<uint16_t>(~KIND_COMMAND));
}

// The id is the position in t.syms. Adding a symbol can move the vector, so callers should keep
// the id and not a reference.
int sym_add(Translator& t, const Sym& s) {
  int id = static_cast<int>(t.syms.size());
  t.syms.push_back(s);
  t.sym_chain[s.name].push_back(id);
  // Symbols of level 0 and 127 belong to the whole file. They are not recorded in the scope and so
  // outlive scope_close.
  if (s.level != 0 && s.level != 127 && !t.scopes.empty()) t.scopes.back().push_back(id);
  return id;
}

TrvCode scope_open(Translator& t) {
  if (t.scopes.size() >= MAX_SCOPES) return fail(t, E_SCOPE_DEPTH);
  t.scopes.emplace_back();
  return 0;
}

// Takes the scope's symbols out of the name lookup but leaves them in t.syms, marked dead, so the
// ids of other symbols do not shift.
void scope_close(Translator& t) {
  if (t.scopes.empty()) return;
  for (int id : t.scopes.back()) {
    Sym& s = t.syms[id];
    auto it = t.sym_chain.find(s.name);
    if (it != t.sym_chain.end()) {
      auto& v = it->second;
      for (size_t i = v.size(); i-- > 0;)
        if (v[i] == id) {
          v.erase(v.begin() + static_cast<long>(i));
          break;
        }
      // An empty list is removed, so sym_lookup_kinds finds no entry for a name that is no longer
      // visible.
      if (v.empty()) t.sym_chain.erase(it);
    }
    s.dead = true;
  }
  t.scopes.pop_back();
}

// Repeating a constant with the same value is accepted, so "a = 1" may appear twice. A different
// value, or another kind of symbol at level 0, is an error.
TrvCode define_constant(Translator& t, const std::string& name, const std::string& value) {
  int id = sym_lookup(t, name);
  if (id >= 0) {
    const Sym& s = t.syms[id];
    if (s.level != 0) return 0;  // a declared variable of another level
    if (s.kind == KIND_CONST && s.value == value) return 0;
    return fail(t, E_ALREADY_DEFINED);
  }
  Sym s;
  s.name = name;
  s.kind = KIND_CONST;
  s.level = 0;
  s.value = value;
  sym_add(t, s);
  return 0;
}
