// Key bindings, key tables and keyboard macros: def, defkeys, defmacro.
#include "lib/keys/keys.h"
#include "translator/trv.h"

namespace {

// A text of exactly 160 bytes still passes the check in def_keys; 161 fails with E_FKEYTEXT_LONG.
constexpr size_t MAX_FKEYTEXT = 160;

// Appends a table without looking for one of the same name. The result is an index because
// push_back may move the tables, which would break a held reference. The table is appended even
// when names_pool_add fails, so callers must test *rc.
int create_table(Translator& t, const std::string& name, TrvCode* rc) {
  KeyTable k;
  k.name = name;
  *rc = names_pool_add(t, name, &k.name_off);
  t.keytables.push_back(k);
  return static_cast<int>(t.keytables.size() - 1);
}

int find_or_create_table(Translator& t, const std::string& name, TrvCode* rc) {
  *rc = 0;
  // The first table with the name wins, so bindings that start with the same prefix key share one
  // sub-table.
  for (size_t i = 0; i < t.keytables.size(); i++)
    if (t.keytables[i].name == name) return static_cast<int>(i);
  return create_table(t, name, rc);
}

struct KeySpec {
  KeyCode value;
  std::string text;
};

// The part of a sub-table's name that a prefix key adds: the key's own name
// in lower case (a character key as itself), so that c_x, 'C-X' and 'c+x'
// all lead to the one table "<table>.c-x".
std::string prefix_key_text(const KeySpec& k) {
  char name[KEY_NAME_MAX + 1];
  // A length of 0 means the key has no such name, and its text from the source is used instead.
  size_t n = key_prefix_name(k.value, name, sizeof name);
  return n ? std::string(name, n) : k.text;
}

// A string passes here whatever it holds; read_key then rejects one that does not name a key.
bool is_key_token(const Translator& t) {
  return t.tok.code == T_STRING || (predef(t.tok.code).flags & F_KEY);
}

// Expects the key as the current token and leaves the token after it current, so that def_keys can
// look for a minus, a comma or a further key.
TrvCode read_key(Translator& t, KeySpec* k) {
  const Predef& p = predef(t.tok.code);
  if (p.flags & F_KEY) {
    k->value = p.value;
    k->text = t.tok.text;
  } else if (t.tok.code == T_STRING) {
    if (!key_value_of_name(t.tok.text.data(), t.tok.text.size(), &k->value)) return fail(t, E_INVALID_KEY);
    k->text = t.tok.text;
  } else {
    return fail(t, E_INVALID_KEY);
  }
  return lex_next(t);
}

// Adds a name to the pool on its first use and hands out the stored offset after that. A failed
// add leaves no entry in the map.
TrvCode binding_name(Translator& t, const std::string& name, PoolOff* off) {
  auto it = t.binding_names.find(name);
  if (it != t.binding_names.end()) {
    *off = it->second;
    return 0;
  }
  if (TrvCode rc = names_pool_add(t, name, off)) return rc;
  t.binding_names.emplace(name, *off);
  return 0;
}

}  // namespace

TrvCode def_keys(Translator& t) {
  if (TrvCode rc = lex_next(t)) return rc;
  // Keys bound before any table is current go to "default-keys", which is created here on demand.
  if (t.current_table < 0) {
    TrvCode rc;
    t.current_table = create_table(t, "default-keys", &rc);
    if (rc) return rc;
  }
  if (t.tok.code == K_FKEYTEXT) {
    if (TrvCode rc = lex_next(t)) return rc;
    if (t.tok.code == T_EQ)
      if (TrvCode rc = lex_next(t)) return rc;
    std::string text;
    if (TrvCode rc = expr_constant(t, &text)) return rc;
    if (text.size() > MAX_FKEYTEXT) return fail(t, E_FKEYTEXT_LONG);
    KeyTable& k = t.keytables[t.current_table];
    k.has_text = true;
    k.text = text;
    return 0;
  }
  int table = t.current_table;
  std::vector<KeySlot> chosen;
  bool first = true;
  for (;;) {
    KeySpec key;
    if (TrvCode rc = read_key(t, &key)) return rc;
    if (first) {
      // Prefix keys: each key followed by another leads to a sub-table.
      while (is_key_token(t)) {
        TrvCode rc;
        // With "default-keys" current, c_x c_s = save makes the table "default-keys.c-x". The slot
        // of c-x then holds the offset of that table's name, and the slot of c-s in the sub-table
        // holds the offset of "save".
        std::string name = t.keytables[table].name + "." + prefix_key_text(key);
        int sub = find_or_create_table(t, name, &rc);
        if (rc) return rc;
        t.keytables[table].slots[key_slot(key.value)] = t.keytables[sub].name_off;
        table = sub;
        if ((rc = read_key(t, &key))) return rc;
      }
      // Later keys in a comma list have no prefix of their own; they land in the sub-table that
      // the first key led to.
      first = false;
    }
    KeySlot from = key_slot(key.value), to = from;
    // The lexer reads c_x as one identifier and does not take "-" into a name, so a minus token
    // here marks a range such as f1-f5.
    if (t.tok.code == T_MINUS) {
      if (TrvCode rc = lex_next(t)) return rc;
      KeySpec last;
      if (TrvCode rc = read_key(t, &last)) return rc;
      to = key_slot(last.value);
    }
    // The counter is wider than a narrow slot type would be, so a range ending at the highest slot
    // still ends. A range whose end lies below its start adds no slots.
    for (unsigned s = from; s <= to; s++) chosen.push_back(static_cast<KeySlot>(s));
    if (t.tok.code != T_COMMA) break;
    if (TrvCode rc = lex_next(t)) return rc;
    // After a comma the list may go on in the next line.
    if (TrvCode rc = lex_skip_eos(t)) return rc;
  }
  if (t.tok.code != T_EQ) return fail(t, E_EXPECT_EQUAL);
  if (TrvCode rc = lex_next(t)) return rc;
  if (predef(t.tok.code).flags & F_NOT_NAME) return fail(t, E_EXPECT_IDENT);
  PoolOff off;
  if (TrvCode rc = binding_name(t, t.tok.text, &off)) return rc;
  // Slots are filled last, so a bad key, a missing "=" or a bad name leaves the chosen keys as
  // they were.
  for (KeySlot s : chosen) t.keytables[table].slots[s] = off;
  return lex_next(t);
}

TrvCode def_keytable(Translator& t) {
  if (TrvCode rc = lex_next(t)) return rc;
  if (t.tok.code != T_IDENT) return fail(t, E_EXPECT_IDENT);
  TrvCode rc;
  t.current_table = create_table(t, t.tok.text, &rc);
  if (rc) return rc;
  return lex_next(t);
}

TrvCode def_macro(Translator& t) {
  if (TrvCode rc = lex_next(t)) return rc;
  if (t.tok.code != T_IDENT) return fail(t, E_EXPECT_IDENT);
  // Copied now, because the next lex_next overwrites the token text.
  std::string name = t.tok.text;
  if (sym_lookup_kinds(t, name, 0xFFFF) >= 0) return fail(t, E_ALREADY_DEFINED);
  if (TrvCode rc = lex_next(t)) return rc;
  if (t.tok.code == T_EQ)
    if (TrvCode rc = lex_next(t)) return rc;
  std::string text;
  auto append_key = [&](KeyCode v) {
    // Key texts hold keys in their code form: a raw key such as s-left
    // replays as that key, not as the two characters of its raw word.
    KeyString ks = key_text_string(v);
    text.append(reinterpret_cast<const char*>(ks.bytes), ks.len);
  };
  // Builds the text piece by piece up to the end of the statement. Commas between pieces may be
  // left out, and one at the end of a line continues the macro on the next.
  while (t.tok.code != T_EOS && t.tok.code != T_EOF) {
    const Predef& p = predef(t.tok.code);
    if (t.tok.code == T_STRING) {
      // A plain string adds its characters as they stand; a string in parentheses is taken as a
      // key name and adds that key's code.
      text += t.tok.text;
    } else if (p.flags & F_KEY) {
      append_key(p.value);
    } else if (t.tok.code == T_LPAREN) {
      if (TrvCode rc = lex_next(t)) return rc;
      if (t.tok.code != T_STRING) return fail(t, E_EXPECT_STRING);
      KeyCode v;
      if (!key_value_of_name(t.tok.text.data(), t.tok.text.size(), &v)) return fail(t, E_INVALID_KEY);
      append_key(v);
      if (TrvCode rc = lex_next(t)) return rc;
      if (t.tok.code != T_RPAREN) return fail(t, E_EXPECT_STRING);
    } else {
      return fail(t, E_INVALID_KEY);
    }
    if (TrvCode rc = lex_next(t)) return rc;
    if (t.tok.code == T_COMMA) {
      if (TrvCode rc = lex_next(t)) return rc;
      if (TrvCode rc = lex_skip_eos(t)) return rc;
    }
  }
  // A text that is too long is cut here, not reported as an error.
  if (text.size() > TRV_MAX_TEXT) text.resize(TRV_MAX_TEXT);
  PoolOff name_off, text_off;
  if (TrvCode rc = names_pool_add(t, name, &name_off)) return rc;
  if (TrvCode rc = names_pool_add(t, text, &text_off)) return rc;
  Sym s;
  s.name = name;
  s.kind = KIND_MACRO;
  s.level = 0;
  if (TrvCode rc = var_add(t, name_off, KIND_MACRO | KIND_HAS_VALUE, 0, 0, &s.index)) return rc;
  sym_add(t, s);
  return 0;
}
