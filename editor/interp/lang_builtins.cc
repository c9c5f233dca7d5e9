// The built-ins of the language itself: string functions, the environment,
// execution control, and editor-name, delay and file-match.
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "editor/interp/decimal/decimal.h"
#include "editor/interp/lang_builtins.h"
#include "lib/dos/dos.h"

// A built-in here reads its arguments by 1-based position from the call, leaves its value in the
// call's result and returns 0, or returns a negative status. Environment and file lookups that
// find nothing still return 0 and report the miss through vm_set_rc. The environment and file
// walks keep their place in file-level variables between calls, so there is one walk of each kind
// at a time, and a true second argument restarts it. The machine reaches the routines through the
// opcode table at the end, which registration walks row by row.
extern char** environ;

namespace {

constexpr int16_t kFileNotFound = -2;
constexpr int16_t kOutOfMemory = -3002;
constexpr int16_t kNumberArg = -3009;
constexpr int16_t kInvalidArgument = -3015;
constexpr int16_t kStringNotFound = -3022;
constexpr int16_t kInvalidNameIndex = -3029;

// Leaves the enclosing function with the status when it is negative; other values are dropped. The
// do/while makes it one statement, so it can stand as the body of an if without braces.
#define TRY(expr)                 \
  do {                            \
    int16_t st_ = (expr);         \
    if (st_ < 0) return st_;      \
  } while (0)

uint8_t upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c; }

// First letter of an option argument, upper-cased; 0 when not given or empty.
uint8_t option_letter(const BuiltinCall& c, unsigned p) {
  // Byte 0 of a PStr is its length and the text starts at byte 1, so s[1] is read only when the
  // length is not zero.
  const PStr* s = c.arg(p);
  return s[0] ? upper(s[1]) : 0;
}

// A pad/char argument that must be exactly one character.
int16_t one_char(const BuiltinCall& c, unsigned p, uint8_t dflt, uint8_t* out) {
  // Only an omitted argument takes the default. One given as the empty string has length 0 and is
  // rejected below.
  if (!c.given(p)) {
    *out = dflt;
    return 0;
  }
  const PStr* s = c.arg(p);
  if (s[0] != 1) return kInvalidArgument;
  *out = s[1];
  return 0;
}

// ---- Strings ----


int16_t bi_substr(BuiltinCall& c) {
  int32_t start = 0, count = -1;
  TRY(c.int_arg(2, 1, &start));
  TRY(c.int_arg(3, -1, &count));
  if (start < 1 || start > 255) return kInvalidArgument;
  if (c.given(3) && count < 0) return kInvalidArgument;
  // The result's length is a single byte, so the cap lets the padding loop stop at 255 instead of
  // wrapping to 0.
  if (count > 255) count = 255;
  uint8_t pad = ' ';
  // Looser than one_char: a longer pad string is accepted for its first character, and an empty
  // one leaves the blank.
  if (c.given(4) && c.arg(4)[0] > 0) pad = c.arg(4)[1];
  const PStr* text = c.arg(1);
  VmResult& out = c.result;
  if (!c.given(3)) {
    pstr_substr(out, text, start, 255, PSTR_MAX);
    return 0;
  }
  // The copy is shorter than count when the text runs out, and the loop then appends pad
  // characters. Text "abc" with start 3 and count 4 gives "c" and three pads.
  pstr_substr(out, text, start, count, PSTR_MAX);
  while (out.data[0] < count) out.data[++out.data[0]] = pad;
  return 0;
}

int16_t bi_center(BuiltinCall& c) {
  int32_t width = 0;
  TRY(c.int_arg(2, 0, &width));
  if (width < 0) return kInvalidArgument;
  if (width > 255) width = 255;
  uint8_t pad = ' ';
  TRY(one_char(c, 3, ' ', &pad));
  const PStr* text = c.arg(1);
  int32_t len = text[0];
  VmResult& out = c.result;
  if (len <= width) {
    // The division rounds down, so an odd pad character goes to the right: length 3 in width 6
    // gets one before and two after.
    int32_t before = (width - len) / 2;
    int32_t k = 0;
    for (int32_t i = 0; i < before; ++i) out.data[++k] = pad;
    for (int32_t i = 1; i <= len; ++i) out.data[++k] = text[i];
    while (k < width) out.data[++k] = pad;
    out.data[0] = uint8_t(width);
  } else {
    // Text that is too long loses characters at both ends, the odd one at the back: length 7 in
    // width 4 gives front 1, so characters 2 to 5 stay.
    int32_t front = (len - width) / 2;
    pstr_substr(out, text, front + 1, width, PSTR_MAX);
  }
  return 0;
}

int16_t bi_strip(BuiltinCall& c) {
  char option = 'B';
  // An omitted option means B, but one given as the empty string yields letter 0 and is rejected.
  if (c.given(2)) {
    uint8_t o = option_letter(c, 2);
    if (o != 'B' && o != 'T' && o != 'L') return kInvalidArgument;
    option = char(o);
  }
  uint8_t ch = ' ';
  TRY(one_char(c, 3, ' ', &ch));
  pstr_copy(c.result, c.arg(1), PSTR_MAX);
  // ch is a blank both when the argument is omitted and when a blank is passed, so given(3) tells
  // the two apart. The flag is raised only for the explicit blank, ahead of the strip call.
  if (c.given(3) && ch == ' ') strip_blanks_only = 1;
  pstr_strip(c.result, option, ch);
  return 0;
}

int16_t check_search_options(const PStr* o) {
  // Letters may be mixed and repeated in either case, and an empty string passes. The separate
  // zero test is needed because strchr also matches the terminator of its own string.
  for (StrPos i = 1; i <= o[0]; ++i)
    if (!std::strchr("IRWE", upper(o[i])) || o[i] == 0) return kInvalidArgument;
  return 0;
}

// pos with a single argument: a figure of the last search.
int16_t pos_last_search(BuiltinCall& c) {
  const PStr* a = c.arg(1);
  const VmLastSearch* s = vm_last_search();
  // A group whose recorded start is below 1 took no part in the match: its start is answered as 1
  // and its length as 0.
  auto group = [&](uint8_t d, bool start) -> int32_t {
    unsigned g = unsigned(d - '0');
    StrPos len = s->group_length[g];
    StrPos at = s->group_start[g];
    if (at < 1) return start ? 1 : 0;
    return start ? at : len;
  };
  // The empty string asks for the length of the whole match and "S" for its start; "3" asks for
  // the length of group 3 and "S3" for its start.
  if (a[0] == 0) {
    c.set_result_int(s->length);
  } else if (upper(a[1]) == 'S') {
    if (a[0] == 1)
      c.set_result_int(s->start);
    else if (a[0] == 2 && a[2] >= '0' && a[2] <= '9')
      c.set_result_int(group(a[2], true));
    else
      return kInvalidArgument;
  } else if (a[0] == 1 && a[1] >= '0' && a[1] <= '9') {
    c.set_result_int(group(a[1], false));
  } else {
    return kInvalidArgument;
  }
  return 0;
}

int16_t bi_pos(BuiltinCall& c) {
  if (c.argc == 1) return pos_last_search(c);
  int32_t start = 1;
  TRY(c.int_arg(3, 1, &start));
  PBuf options;
  pstr_copy(options, c.arg(4), PSTR_MAX);
  TRY(check_search_options(options));
  PBuf needle, text;
  pstr_copy(needle, c.arg(1), PSTR_MAX);
  pstr_copy(text, c.arg(2), PSTR_MAX);
  StrPos at = 0, len = 0;
  if (start < 1) start = 1;
  // A start beyond 256, one past the longest string, skips the search, so at stays 0 and the
  // answer is "not found".
  if (start <= 256) TRY(vm_pattern_search(needle, options, text, start, &at, &len));
  c.set_result_int(at);
  return 0;
}

int16_t bi_lastpos(BuiltinCall& c) {
  if (c.argc == 1) return pos_last_search(c);
  int32_t start = 255;
  TRY(c.int_arg(3, 255, &start));
  PBuf options;
  pstr_copy(options, c.arg(4), PSTR_MAX);
  TRY(check_search_options(options));
  PBuf needle, text;
  pstr_copy(needle, c.arg(1), PSTR_MAX);
  pstr_copy(text, c.arg(2), PSTR_MAX);
  // Tries start positions from right to left and accepts a match only if it begins exactly at the
  // position tried. For "ab" in "abab" from 2, the search at 2 hits position 3 and is passed over,
  // then the one at 1 gives 1. Empty text or a start below 1 never enters the loop and gives 0.
  StrPos from = start;
  if (from > text.len()) from = text.len();
  StrPos found = 0;
  for (StrPos a = from; a >= 1 && found == 0; --a) {
    StrPos at = 0, len = 0;
    TRY(vm_pattern_search(needle, options, text, a, &at, &len));
    if (at == a) found = a;
  }
  c.set_result_int(found);
  return 0;
}

int16_t bi_verify(BuiltinCall& c) {
  int16_t match = 0;
  if (c.given(3)) {
    const PStr* o = c.arg(3);
    if (o[0] > 0) {
      if (upper(o[1]) != 'M') return kInvalidArgument;
      match = 1;
    }
  }
  int32_t start = 1;
  TRY(c.int_arg(4, 1, &start));
  if (start < 1) return kInvalidArgument;
  PBuf text, set;
  pstr_copy(text, c.arg(1), PSTR_MAX);
  pstr_copy(set, c.arg(2), PSTR_MAX);
  c.set_result_int(pstr_verify(text.data + 1, text.len(), set, match, start));
  return 0;
}

int16_t bi_translate(BuiltinCall& c) {
  uint8_t pad = ' ';
  TRY(one_char(c, 4, ' ', &pad));
  PBuf out_table, in_table;
  pstr_copy(out_table, c.arg(2), PSTR_MAX);
  pstr_copy(in_table, c.arg(3), PSTR_MAX);
  pstr_copy(c.result, c.arg(1), PSTR_MAX);
  // A null pointer marks a table that was not given, which keeps it distinct from a table given as
  // the empty string.
  pstr_translate(c.result, c.given(2) ? out_table.data : nullptr, c.given(3) ? in_table.data : nullptr, pad);
  return 0;
}

int16_t bi_upcase(BuiltinCall& c) {
  pstr_copy(c.result, c.arg(1), PSTR_MAX);
  pstr_upcase(c.result);
  return 0;
}

int16_t bi_lowcase(BuiltinCall& c) {
  pstr_copy(c.result, c.arg(1), PSTR_MAX);
  pstr_lowcase(c.result);
  return 0;
}

int16_t bi_asc(BuiltinCall& c) {
  const PStr* s = c.arg(1);
  if (s[0] != 1) return kInvalidArgument;
  c.set_result_int(s[1]);
  return 0;
}

int16_t bi_chr(BuiltinCall& c) {
  int32_t n = 0;
  TRY(c.int_arg(1, 0, &n));
  c.result.data[0] = 1;
  // Only the low eight bits count, so 321 gives character 65 and -1 gives character 255.
  c.result.data[1] = uint8_t(n & 0xFF);
  return 0;
}

// ---- Environment ----

// A variable name usable with the host environment: non-empty, no "=", no NUL.
bool env_name_ok(const PStr* s) {
  if (s[0] == 0) return false;
  for (StrPos i = 1; i <= s[0]; ++i)
    if (s[i] == '=' || s[i] == 0) return false;
  return true;
}

int16_t bi_get_env(BuiltinCall& c) {
  const PStr* name = c.arg(1);
  bool found = false;
  // A name the environment cannot hold is simply not found here, whereas bi_set_env rejects it as
  // an invalid argument.
  if (env_name_ok(name)) env_get(name, c.result, PSTR_MAX, &found);
  if (!found) pstr_set(c.result, "", PSTR_MAX);
  vm_set_rc(found ? 0 : kStringNotFound);
  return 0;
}

int16_t bi_set_env(BuiltinCall& c) {
  const PStr* name = c.arg(1);
  if (!env_name_ok(name)) return kInvalidArgument;
  std::string n(pstr_view(name));
  // Null stands for "no value given", so an explicit empty string still reaches env_set as a
  // value.
  if (!c.given(2)) return env_set(n.c_str(), nullptr) < 0 ? kOutOfMemory : 0;
  std::string v(pstr_view(c.arg(2)));
  // A NUL inside the value would cut it short once it is passed on as a C string.
  if (v.find('\0') != std::string::npos) return kInvalidArgument;
  return env_set(n.c_str(), v.c_str()) < 0 ? kOutOfMemory : 0;
}

// Index in environ of the next entry to try. It is a position, not a name, so a walk relies on the
// order staying the same between calls.
size_t g_env_next = 0;

int16_t bi_env_match(BuiltinCall& c) {
  if (value_is_true(c.arg(2))) g_env_next = 0;
  std::string_view prefix = pstr_view(c.arg(1));
  size_t count = 0;
  while (environ && environ[count]) ++count;
  for (size_t i = g_env_next; i < count; ++i) {
    std::string_view entry(environ[i]);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name.substr(0, prefix.size()) == prefix && name.size() >= prefix.size()) {
      g_env_next = i + 1;
      c.set_result(name);
      vm_set_rc(0);
      return 0;
    }
  }
  // Parks the walk at the end, so further calls without a restart keep reporting no match while
  // the environment does not grow.
  g_env_next = count;
  c.set_result("");
  vm_set_rc(kStringNotFound);
  return 0;
}

// ---- Control ----

int16_t bi_exit(BuiltinCall& c) {
  int32_t status = 0;
  TRY(c.int_arg(1, 0, &status));
  // With no host attached, the process itself ends with the status.
  if (!vm_host()) std::exit(status);
  vm_host()->exit_editor(status);  // normally does not return
  return 0;
}

int16_t bi_trace(BuiltinCall&) { return 0; }

int16_t bi_error_pos(BuiltinCall& c) {
  // The new position is stored before the result is read, so a call that sets it also returns it.
  if (c.given(1)) TRY(vm_set_error_pos(c.arg(1)));
  vm_error_pos(c.result, PSTR_MAX);
  return 0;
}

int16_t bi_index_callable(BuiltinCall& c) {
  int32_t n = 0;
  TRY(c.int_arg(1, 0, &n));
  uint16_t m = vm_host() ? vm_host()->callable_module(uint16_t(n)) : 0;
  c.set_result_int(m);
  return 0;
}

int16_t bi_signal_handler(BuiltinCall& c) {
  if (option_letter(c, 1) != 'B') return kInvalidArgument;
  if (c.given(2)) {
    int32_t w = 0;
    TRY(c.int_arg(2, 0, &w));
    vm_set_context_break_word(int16_t(w));
  }
  c.set_result_int(vm_context_break_word());
  return 0;
}

int16_t bi_suspend(BuiltinCall&) { return vm_context_push(-1); }

int16_t bi_resume(BuiltinCall&) {
  // Pops only a context that bi_suspend pushed, marked by owner -1; a resume without a matching
  // suspend does nothing.
  if (vm_context_owner() == -1) vm_context_pop();
  return 0;
}

// Shared by last-index and prev-index; `last` picks the slot for the binding and command figures
// and has no effect on K and P. Where a new value is accepted it is stored first, so the result is
// the value now in force.
int16_t index_common(BuiltinCall& c, bool last) {
  VmIndexState* s = vm_index_state();
  uint8_t o = c.given(1) ? option_letter(c, 1) : 0;
  if (c.given(1) && c.arg(1)[0] > 1) return kInvalidArgument;
  int32_t v = 0;
  switch (o) {
    case 0:
    case 'C': {
      uint16_t& slot = o == 0 ? (last ? s->binding_last : s->binding_prev)
                              : (last ? s->command_last : s->command_prev);
      if (c.given(2)) {
        TRY(c.int_arg(2, 0, &v));
        slot = uint16_t(v);
      }
      c.set_result_int(slot);
      return 0;
    }
    case 'K':
      if (c.given(2)) {
        TRY(c.int_arg(2, 0, &v));
        // Zero is accepted without a check; any other number must be confirmed by the host as a
        // key table, so without a host it is refused.
        if (v != 0 && !(vm_host() && vm_host()->is_key_table(uint16_t(v)))) return kInvalidNameIndex;
        s->answered_table = uint16_t(v);
      }
      c.set_result_int(s->answered_table);
      return 0;
    case 'P':
      pstr_copy(c.result, s->prefix_keys, PSTR_MAX);
      return 0;
    default:
      return kInvalidArgument;
  }
}

int16_t bi_last_index(BuiltinCall& c) { return index_common(c, true); }
int16_t bi_prev_index(BuiltinCall& c) { return index_common(c, false); }

// ---- editor-name, delay, file-match ----

PBuf g_editor_path, g_state_path;
bool g_editor_path_set = false;

int16_t bi_editor_name(BuiltinCall& c) {
  uint8_t o = c.given(1) ? option_letter(c, 1) : 'E';
  if (o == 0) o = 'E';
  if (o == 'E') {
    // The lookup runs at most once. The flag, not an empty path, records that, so a failed
    // readlink is not repeated.
    if (!g_editor_path_set) {
      char buf[512];
      ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
      // readlink does not terminate the buffer, so the length is passed explicitly; a failure (-1)
      // becomes an empty path.
      pstr_set(g_editor_path, std::string_view(buf, n > 0 ? size_t(n) : 0), VM_ERROR_MODULE_MAX);
      g_editor_path_set = true;
    }
    pstr_copy(c.result, g_editor_path, PSTR_MAX);
    return 0;
  }
  if (o == 'S') {
    pstr_copy(c.result, g_state_path, PSTR_MAX);
    return 0;
  }
  return kInvalidArgument;
}

// The time is in milliseconds; the wait is sliced so that a key (option K)
// or Ctrl-Break ends it promptly.
int16_t bi_delay(BuiltinCall& c) {
  int32_t ms = 0;
  if (dec_read_int32(c.arg(1), &ms) < 0) return kNumberArg;
  bool key_ends = false;
  if (c.given(2) && c.arg(2)[0] > 0) {
    if (option_letter(c, 2) != 'K' || c.arg(2)[0] != 1) return kInvalidArgument;
    key_ends = true;
  }
  VmHost* h = vm_host();
  if (h && h->replaying_macro()) return 0;
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s it is 1000 - 800
    // = 200 ms. A zero or negative delay ends at the first test.
    int64_t elapsed = int64_t(now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
    if (elapsed >= ms) break;
    if (dos_break_flag()) break;
    if (key_ends && h && h->key_waiting()) break;
    int64_t slice = ms - elapsed;
    if (slice > 10) slice = 10;
    struct timespec req = {0, long(slice) * 1000000L};
    nanosleep(&req, nullptr);
  }
  return 0;
}

FindHandle g_find = FIND_NEW;
bool g_find_open = false;

int16_t bi_file_match(BuiltinCall& c) {
  PBuf path;
  int16_t st;
  // The first call starts a search even when the restart argument is false; later calls continue
  // it and ignore the pattern in argument 1.
  if (value_is_true(c.arg(2)) || !g_find_open) {
    if (g_find_open) find_close(g_find);
    g_find = FIND_NEW;
    pstr_copy(path, c.arg(1), PSTR_MAX);
    st = find_first(path, PSTR_MAX, ATTR_DIRECTORY, &g_find);
    g_find_open = true;
  } else {
    st = find_next(g_find, path, PSTR_MAX);
  }
  if (st < 0) {
    c.set_result("");
    vm_set_rc(kFileNotFound);
    return 0;
  }
  pstr_copy(c.result, path, PSTR_MAX);
  vm_set_rc(0);
  return 0;
}

struct Entry {
  Op op;
  BuiltinFn fn;
};

const Entry kLangBuiltins[] = {
    {Op::LENGTH, lang_length},
    {Op::SUBSTR, bi_substr},
    {Op::CENTER, bi_center},
    {Op::STRIP, bi_strip},
    {Op::POS, bi_pos},
    {Op::LASTPOS, bi_lastpos},
    {Op::VERIFY, bi_verify},
    {Op::TRANSLATE, bi_translate},
    {Op::UPCASE, bi_upcase},
    {Op::LOWCASE, bi_lowcase},
    {Op::ASC, bi_asc},
    {Op::CHR, bi_chr},
    {Op::GET_ENV, bi_get_env},
    {Op::SET_ENV, bi_set_env},
    {Op::ENV_MATCH, bi_env_match},
    {Op::EXIT, bi_exit},
    {Op::TRACE, bi_trace},
    {Op::ERROR_POS, bi_error_pos},
    {Op::INDEX_CALLABLE, bi_index_callable},
    {Op::SIGNAL_HANDLER, bi_signal_handler},
    {Op::SUSPEND, bi_suspend},
    {Op::RESUME, bi_resume},
    {Op::LAST_INDEX, bi_last_index},
    {Op::PREV_INDEX, bi_prev_index},
    {Op::EDITOR_NAME, bi_editor_name},
    {Op::DELAY, bi_delay},
    {Op::FILE_MATCH, bi_file_match},
};

}  // namespace

int16_t lang_length(BuiltinCall& c) {
  c.set_result_int(c.arg(1)[0]);
  return 0;
}

namespace {
VmIndexState g_index_state;
VmLastSearch g_last_search;
}  // namespace

VmIndexState* vm_index_state() { return &g_index_state; }
VmLastSearch* vm_last_search() { return &g_last_search; }

// A null argument leaves that path unchanged. Setting the editor path also stops bi_editor_name
// from looking it up itself.
void vm_set_editor_paths(const char* editor, const char* state_file) {
  if (editor) {
    pstr_set(g_editor_path, editor, VM_ERROR_MODULE_MAX);
    g_editor_path_set = true;
  }
  if (state_file) pstr_set(g_state_path, state_file, VM_ERROR_MODULE_MAX);
}

void lang_register_builtins() {
  for (const Entry& e : kLangBuiltins) vm_register_builtin(OpcodeNo(e.op), e.fn);
}
