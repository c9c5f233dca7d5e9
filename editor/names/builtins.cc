// The built-ins on names, key bindings, keyboard macros, modules and the
// state file.
#include <cstdlib>

#include "editor/names/editor_machine.h"
#include "lib/messages/messages.h"
#include "lib/report/report.h"
#include "lib/keys/keys.h"
#include "lib/text/text.h"

namespace torve {

namespace {

// Shorthand for the one world all these built-ins share. It is handed out by reference, so what
// one built-in leaves there (match_pos, record_buf, answered_table) is what the next one finds.
World& W() { return editor_machine().world; }

// Calls set up by a built-in (entry points of a loaded module, the command
// of call-key) run to their end before the built-in returns, in a context
// of their own: they come before the rest of the calling macro, and an
// error in them unwinds no further than their own start.
template <typename F>
int16_t run_nested(F setup) {
    // When no context can be pushed (-3010 at 20 contexts) nothing has been set up yet, so the
    // early return leaves no context to pop.
    if (int16_t rc = vm_context_push(0)) return rc;
    int16_t rc = setup();
    // The run takes place whatever setup returned, so calls it managed to set up before failing
    // still run inside this context and are not left for the caller's. The value handed back is
    // setup's; the outcome of the code that ran is not part of it.
    vm_run();
    vm_context_pop();
    return rc;
}
// Makes a copy on purpose: an argument pointer is good only until the next store into the variable
// memory, while the string survives stores and nested runs.
std::string arg_text(BuiltinCall& c, unsigned p) { return std::string(pstr_view(c.arg(p))); }

// A name number argument; `n` is 0 when it names no entry.
int16_t name_arg(BuiltinCall& c, unsigned p, NameNo& n) {
    // Only a non-integer argument is an error here. A missing, zero, negative or unknown number
    // gives n = 0, and each caller decides what that means: bi_name_class answers 0, the setters
    // refuse it. The sign is tested before the cast, so valid() is not asked about a negative
    // number.
    int32_t v;
    if (int16_t rc = c.int_arg(p, 0, &v)) return rc;
    n = (v > 0 && W().names.valid(static_cast<NameNo>(v))) ? static_cast<NameNo>(v) : 0;
    return 0;
}

// A 32-bit whole number (class and help fields).
int16_t long_arg(BuiltinCall& c, unsigned p, int32_t& out) {
    // Parsed from the text because int_arg delivers only 16-bit integers. Blanks and tabs around
    // the number are dropped; an empty or all-blank argument is an error, not 0.
    std::string s = arg_text(c, p);
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    if (b == std::string::npos) return MSG_INVALID_NUMBER_ARG;
    s = s.substr(b, e - b + 1);
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // The whole text must be used up: "12x" stops at the x and "12 34" at the inner blank, and
    // both are refused.
    if (*end || end == s.c_str()) return MSG_INVALID_NUMBER_ARG;
    // Keeps the low 32 bits, so "4294967295" and "-1" store the same field value. The getters cast
    // back to a signed number and show -1 for both.
    out = static_cast<int32_t>(v);
    return 0;
}

// Reads the first key of argument p as a key code and ignores anything after it. False means no
// key could be read, and code is then left unset, so callers must test the result first.
bool first_key(BuiltinCall& c, unsigned p, KeyCode& code) {
    const PStr* t = c.arg(p);
    size_t used;
    KeyCode v;
    // A key string of a raw key (`lastkey` after Shift+Left): its character
    // byte and its scan byte.
    if (t[0] == 2 && t[1] != 0 && key_is_raw_word(static_cast<KeyCode>(t[2] * 256 + t[1]))) {
        // The first byte is the low half of the word: bytes 0x34, 0x4B combine to 0x4B34. This has
        // to come before the general reading below, which would not treat the two bytes as one raw
        // word.
        code = key_code_of_value(static_cast<KeyCode>(t[2] * 256 + t[1]));
        return true;
    }
    if (!key_next_in_text(t + 1, t[0], &v, &used)) return false;
    code = key_code_of_value(v);
    return true;
}

int16_t bi_find_index(BuiltinCall& c) {
    int32_t mask;
    if (int16_t rc = c.int_arg(2, 0xFFFF, &mask)) return rc;
    NameNo n = W().names.find(arg_text(c, 1), static_cast<uint16_t>(mask));
    c.set_result_int(n);
    // A miss goes into rc, with 0 as the result, and is not returned: a negative return value
    // would be reported and might halt the macro.
    vm_set_rc(n ? 0 : MSG_STRING_NOT_FOUND);
    return 0;
}

int16_t bi_name_match(BuiltinCall& c) {
    int32_t restart, mask;
    if (int16_t rc = c.int_arg(2, 0, &restart)) return rc;
    if (int16_t rc = c.int_arg(3, 0xFFFF, &mask)) return rc;
    // The search position lives in the world between calls, so repeated calls step through the
    // matches until a nonzero second argument starts over. There is a single position for all
    // macros: a search started in between moves it. A miss leaves it where it was.
    if (restart) W().match_pos = 0;
    std::string prefix = arg_text(c, 1);
    NameNo n = W().names.next(&prefix, W().match_pos, static_cast<uint16_t>(mask));
    if (n) W().match_pos = n;
    c.set_result_int(n);
    vm_set_rc(n ? 0 : MSG_STRING_NOT_FOUND);
    return 0;
}

int16_t bi_name_type(BuiltinCall& c) {
    NameNo n;
    if (int16_t rc = name_arg(c, 1, n)) return rc;
    c.set_result_int(W().names.type(n));
    return 0;
}

int16_t bi_name_name(BuiltinCall& c) {
    NameNo n;
    if (int16_t rc = name_arg(c, 1, n)) return rc;
    c.set_result(W().names.name(n));
    return 0;
}

int16_t bi_name_info(BuiltinCall& c) {
    NameNo n;
    if (int16_t rc = name_arg(c, 1, n)) return rc;
    c.set_result((W().names.type(n) & kNameHasValue) ? W().names.value(n) : std::string());
    return 0;
}

int16_t bi_name_class(BuiltinCall& c) {
    NameNo n;
    if (int16_t rc = name_arg(c, 1, n)) return rc;
    c.set_result_int(n ? static_cast<int32_t>(W().names.at(n).cls) : 0);
    return 0;
}

int16_t bi_name_help(BuiltinCall& c) {
    NameNo n;
    if (int16_t rc = name_arg(c, 1, n)) return rc;
    c.set_result_int(n ? static_cast<int32_t>(W().names.at(n).help) : 0);
    return 0;
}

int16_t bi_set_name_class(BuiltinCall& c) {
    NameNo n;
    int32_t v;
    if (int16_t rc = name_arg(c, 1, n)) return rc;
    if (int16_t rc = long_arg(c, 2, v)) return rc;
    // For a key table the class field is taken: bi_insert_name keeps the table's size in cls, so a
    // class stored there would overwrite it.
    if (!n || (W().names.type(n) & (kNameModule | kNameKeyTable))) return MSG_INVALID_NAME_INDEX;
    W().names.at(n).cls = static_cast<uint32_t>(v);
    return 0;
}

int16_t bi_set_name_help(BuiltinCall& c) {
    NameNo n;
    int32_t v;
    if (int16_t rc = name_arg(c, 1, n)) return rc;
    if (int16_t rc = long_arg(c, 2, v)) return rc;
    if (!n) return MSG_INVALID_NAME_INDEX;
    W().names.at(n).help = static_cast<uint32_t>(v);
    return 0;
}

int16_t bi_set_name_info(BuiltinCall& c) {
    NameNo n;
    if (int16_t rc = name_arg(c, 1, n)) return rc;
    if (!n) {
        // Returned as a code, the error would halt only if its message class says so. Reported
        // this way it halts, and the machine then ignores the 0.
        report_error(MSG_INVALID_NAME_INDEX, true);  // halts the macro
        return 0;
    }
    std::string v = arg_text(c, 2);
    if (int16_t rc = W().names.set_value(n, &v)) return rc;
    // Set only after the value is stored, because bi_name_info reads a value only when this flag
    // is present.
    W().names.at(n).type |= kNameHasValue;
    return 0;
}

int16_t bi_insert_name(BuiltinCall& c) {
    int32_t type;
    if (int16_t rc = c.int_arg(2, 0, &type)) return rc;
    std::string name = arg_text(c, 1);
    uint16_t t = static_cast<uint16_t>(type);
    uint16_t low = t & kNameEditorKinds;
    // Of the editor kinds a macro may create a key table, a command or a procedure, one at a time;
    // two of them combined equal none of the three and are refused. Types without any editor kind
    // pass as long as they are not 0. Refusals show only in rc and the result 0.
    if (t == 0 || name.empty() || (low != 0 && low != kNameKeyTable && low != kNameCommand && low != kNameProc)) {
        vm_set_rc(MSG_INVALID_ARGUMENT);
        c.set_result_int(0);
        return 0;
    }
    std::string value;
    const std::string* vp = nullptr;
    if (c.given(3)) {
        value = arg_text(c, 3);
        vp = &value;
        // The flag follows from the argument being written, not from its content: an explicit ""
        // still makes a name that has a value.
        t |= kNameHasValue;
    }
    NameNo n;
    int16_t rc = W().names.insert(name, t, 0, vp, n);
    // A key table needs storage behind its name, so a cleared table becomes a new object that the
    // entry links to. This waits for a successful insert, since n names the entry only then. The
    // move empties the local vector, so the clearing has to come first.
    if (!rc && low == kNameKeyTable) {
        std::vector<uint8_t> table(kKeyTableSize);
        keytab_clear(table.data());
        NameEntry& e = W().names.at(n);
        e.link = W().new_object(n, std::move(table));
        e.cls = kKeyTableSize;
        e.residency = kResResident | kResNoSwap;
    }
    c.set_result_int(rc ? 0 : n);
    vm_set_rc(rc);
    return 0;
}

int16_t bi_delete_name(BuiltinCall& c) {
    NameNo n;
    if (int16_t rc = name_arg(c, 1, n)) return rc;
    if (!n || (W().names.type(n) & kNameEditorKinds)) return MSG_INVALID_NAME_INDEX;
    // Otherwise the next bi_name_match would continue from an entry that is gone; with 0 it begins
    // again.
    if (W().match_pos == n) W().match_pos = 0;
    W().names.remove(n);
    return 0;
}

// Must be checked before link is used as a variable slot: in other entries link means something
// else, for a key table the object that holds its bytes.
bool is_variable(NameNo n) { return W().names.type(n) & (kNameUniVar | kNameBufVar); }

int16_t bi_get_var(BuiltinCall& c) {
    NameNo n;
    if (int16_t rc = name_arg(c, 1, n)) return rc;
    if (!is_variable(n)) {
        report_error(MSG_INVALID_NAME_INDEX, true);  // halts the macro
        return 0;
    }
    c.set_result(editor_machine().read_global(static_cast<VarSlot>(W().names.at(n).link)));
    return 0;
}

int16_t bi_set_var(BuiltinCall& c) {
    NameNo n;
    if (int16_t rc = name_arg(c, 1, n)) return rc;
    if (!is_variable(n)) {
        report_error(MSG_INVALID_NAME_INDEX, true);  // halts the macro
        return 0;
    }
    // Copied before the store, which may compact the heap and move the argument's text.
    std::string v = arg_text(c, 2);
    return editor_machine().store_global(static_cast<VarSlot>(W().names.at(n).link), v);
}

// ---- Keyboard macros and key texts ----

int16_t bi_start_kbd_macro(BuiltinCall&) {
    // Everything left from an earlier recording is reset before recording is switched on. Ending a
    // recording only clears the flag, so the keys stay available to bi_get_macro.
    World& w = W();
    w.record_buf.clear();
    w.record_status = 0;
    w.last_key_bytes = 0;
    w.recording = true;
    return 0;
}

int16_t bi_end_kbd_macro(BuiltinCall&) {
    W().recording = false;
    return 0;
}

int16_t bi_get_macro(BuiltinCall& c) {
    World& w = W();
    // Cuts off the bytes of the last key recorded. With 10 bytes and a last key of 2, 8 remain;
    // the count is then zeroed, so a second call returns the same 8. The minimum keeps the
    // subtraction from wrapping when the buffer is shorter than the count.
    size_t drop = std::min(w.last_key_bytes, w.record_buf.size());
    w.record_buf.resize(w.record_buf.size() - drop);
    w.last_key_bytes = 0;
    c.set_result(w.record_buf);
    vm_set_rc(w.record_status);
    return 0;
}

int16_t bi_name_macro(BuiltinCall& c) {
    World& w = W();
    std::string name = arg_text(c, 1), text = arg_text(c, 2);
    if (name.empty()) return MSG_INVALID_ARGUMENT;
    NameNo n = w.names.find(name, kNameProc | kNameProcRef | kNameCommand | kNameKbdMacro);
    int16_t rc;
    // An existing procedure, command or macro of that name is turned into the macro under its old
    // number, so key tables that hold the number now lead to the macro. Type and link change only
    // once the new text is stored.
    if (n) {
        rc = w.names.set_value(n, &text);
        if (!rc) {
            w.names.at(n).type = kNameKbdMacro | kNameHasValue;
            w.names.at(n).link = 0;
        }
    } else {
        rc = w.names.insert(name, kNameKbdMacro | kNameHasValue, 0, &text, n);
    }
    if (rc) return rc;
    // rc carries the name number, so VM_RC_SET must be returned: a plain 0 would make the machine
    // reset rc to 0.
    vm_set_rc(n);
    return VM_RC_SET;
}

int16_t bi_keyin(BuiltinCall& c) {
    // The characters are typed at once, as if typed, and the macro goes on.
    std::string text = arg_text(c, 1);
    EditorMachine& m = editor_machine();
    if (!m.hooks.type_key) return 0;
    // A UTF-8 character of the text is typed as one character.
    for (size_t i = 0; i < text.size();) {
        KeyCode k = static_cast<uint8_t>(text[i]);
        size_t used = 1;
        if (text::utf8_on()) {
            KeyCode v;
            size_t u;
            // No UTF-8 sequence of several bytes starts below 0xC2, so such bytes are typed
            // singly. A sequence that cannot be read falls back to the same path and advances by
            // one byte. With UTF-8 on, 0xC3 0xA9 is typed as one key.
            if (static_cast<uint8_t>(text[i]) >= 0xC2 &&
                key_next_in_text(reinterpret_cast<const uint8_t*>(text.data()) + i, text.size() - i, &v, &u)) {
                k = v;
                used = u;
            }
        }
        m.hooks.type_key(k);
        i += used;
    }
    return 0;
}

int16_t bi_key2name(BuiltinCall& c) {
    KeyCode code;
    if (!first_key(c, 1, code)) {
        c.set_result("");
        return 0;
    }
    char buf[KEY_NAME_MAX + 1];
    key_name(key_value_of_code(code), buf, sizeof buf);
    c.set_result(buf);
    return 0;
}

int16_t bi_key2index(BuiltinCall& c) {
    KeyCode code;
    c.set_result_int(first_key(c, 1, code) ? key_index(code) : 0);
    return 0;
}

int16_t bi_index2key(BuiltinCall& c) {
    int32_t i;
    if (int16_t rc = c.int_arg(1, 0, &i)) return rc;
    if (i < 0 || i >= kKeySlots) return MSG_INVALID_ARGUMENT;
    c.set_result(W().key_text(index_code(static_cast<KeyIndex>(i))));
    return 0;
}

// ---- Key bindings ----

int16_t table_arg(BuiltinCall& c, unsigned p, NameNo& t) {
    // Common entry check for key table arguments: the name must be a key table, and its bytes are
    // made resident before the caller looks into them. A failure to do so is returned as the
    // caller's own error.
    if (int16_t rc = name_arg(c, p, t)) return rc;
    if (!W().is_keytable(t)) return MSG_INVALID_ARGUMENT;
    return W().make_resident(t);
}

int16_t bi_keytab_index(BuiltinCall& c) {
    NameNo a, b;
    int32_t i;
    if (int16_t rc = table_arg(c, 1, a)) return rc;
    if (int16_t rc = table_arg(c, 2, b)) return rc;
    if (int16_t rc = c.int_arg(3, 0, &i)) return rc;
    if (i < 0 || i >= kKeySlots) return MSG_INVALID_ARGUMENT;
    bool by_table = false;
    // The optional letter U, in either case, asks for the table that answered instead of the name
    // bound to the key. Only the first character counts; an empty option is an error.
    if (c.given(4)) {
        std::string o = arg_text(c, 4);
        if (o.empty() || (o[0] != 'U' && o[0] != 'u')) return MSG_INVALID_ARGUMENT;
        by_table = true;
    }
    NameNo answered = 0;
    NameNo n = W().table_lookup(a, b, static_cast<KeyIndex>(i), &answered);
    c.set_result_int(by_table ? answered : n);
    return 0;
}

int16_t bi_set_keytab_index(BuiltinCall& c) {
    NameNo t, n;
    int32_t i, raw;
    if (int16_t rc = table_arg(c, 1, t)) return rc;
    if (int16_t rc = c.int_arg(2, 0, &i)) return rc;
    if (int16_t rc = c.int_arg(3, 0, &raw)) return rc;
    if (i < 0 || i >= kKeySlots) return MSG_INVALID_ARGUMENT;
    n = (raw > 0 && W().names.valid(static_cast<NameNo>(raw))) ? static_cast<NameNo>(raw) : 0;
    // 0 is accepted and clears the binding. A nonzero number must name something a key can lead
    // to; one that names no entry has become n = 0 by now and is judged by the type of 0.
    if (raw != 0 && !(W().names.type(n) & (kNameProc | kNameKeyTable | kNameCommand | kNameKbdMacro)))
        return MSG_INVALID_ARGUMENT;
    uint8_t* table = W().code_of(t);
    if (!table) return MSG_INVALID_ARGUMENT;
    keytab_set(table, static_cast<KeyIndex>(i), n);
    W().pin(t);
    return 0;
}

int16_t bi_set_keytab_pointer(BuiltinCall& c) {
    NameNo which, t;
    if (int16_t rc = name_arg(c, 1, which)) return rc;
    if (int16_t rc = name_arg(c, 2, t)) return rc;
    return W().set_keytab_pointer(which, t);
}

int16_t bi_list_bindings(BuiltinCall& c) {
    NameNo a, b, name;
    int32_t start;
    if (int16_t rc = table_arg(c, 4, a)) return rc;
    if (int16_t rc = table_arg(c, 5, b)) return rc;
    if (int16_t rc = c.int_arg(6, 0, &start)) return rc;
    int32_t raw = start;
    // Argument 6, the name looked for, is put aside here because start is reused for argument 1.
    name = static_cast<NameNo>(start);
    if (int16_t rc = c.int_arg(1, -1, &start)) return rc;
    if (start < -1 || start > 448) return MSG_INVALID_ARGUMENT;
    (void)raw;
    // Argument 1 is both input and output: the scan begins one slot after its current value. A
    // macro starts with -1 to look from slot 0, calls again with the same variable to go on, and
    // gets -1 back when no slot is left.
    for (int32_t i = start + 1; i < kKeySlots; ++i) {
        NameNo answered = 0;
        NameNo n = W().table_lookup(a, b, static_cast<KeyIndex>(i), &answered);
        // Slots bound to a key table are reported as well as those bound to the name itself, so a
        // caller has to compare the second output with its name to tell them apart.
        if (n && (n == name || W().is_keytable(n))) {
            std::string s = std::to_string(i), sn = std::to_string(n), st = std::to_string(answered);
            c.set_out_text(1, s.data(), s.size());
            c.set_out_text(2, sn.data(), sn.size());
            c.set_out_text(3, st.data(), st.size());
            return 0;
        }
    }
    c.set_out_text(1, "-1", 2);
    c.set_out_text(2, "0", 1);
    c.set_out_text(3, "0", 1);
    return 0;
}

int16_t bi_call_key(BuiltinCall& c) {
    EditorMachine& m = editor_machine();
    const PStr* ks = c.arg(1);
    KeyCode v;
    if (!key_from_string(ks + 1, ks[0], &v)) return MSG_INVALID_ARGUMENT;
    KeyCode code = key_code_of_value(v);
    NameNo start = 0;
    World& w = W();
    if (c.given(2)) {
        std::string prefix = arg_text(c, 2).substr(0, 30);
        w.prefix_text = prefix;
        pstr_set(vm_index_state()->prefix_keys, prefix, 30);
        if (m.hooks.set_last_key) m.hooks.set_last_key(std::string(pstr_view(ks)));
        // Dispatch starts from the table that answered last only if that is neither the root nor
        // the mode table; otherwise start stays 0. Without a second argument the last answer is
        // not considered at all.
        if (w.answered_table && w.answered_table != w.root_table && w.answered_table != w.mode_table)
            start = w.answered_table;
    }
    // The lambda may capture by reference because run_nested calls it before returning. The key's
    // command has therefore finished when call-key returns.
    return run_nested([&] { return m.dispatch_key(code, !c.given(3), start); });
}

// ---- Modules and the state file ----

// A compile that the translator refused gives its exit status (1), a
// positive rc and no message of the editor's: the translator has shown the
// error itself.
int16_t compile_result(int16_t rc) {
    // Passed on unchanged, a status of 1 would equal VM_RC_SET and tell the machine that rc was
    // stored when it was not. So the status is stored first, and zero and negative codes go
    // through as they are.
    if (rc <= 0) return rc;
    vm_set_rc(rc);
    return VM_RC_SET;
}

int16_t bi_load(BuiltinCall& c) {
    // A missing and an empty option both mean L, and only the first character is used. Both texts
    // are copied before the nested run, whose code may store into the variable memory.
    std::string opt = c.given(2) ? arg_text(c, 2) : std::string("L");
    std::string names = arg_text(c, 1);
    return compile_result(run_nested([&] { return W().load_command(names, opt.empty() ? 'L' : opt[0]); }));
}

int16_t bi_make(BuiltinCall& c) { return compile_result(W().make_command(arg_text(c, 1))); }

int16_t bi_write_state(BuiltinCall& c) {
    int16_t rc = W().write_state(arg_text(c, 1));
    // The file written is the backing store now: editor-name S names it.
    if (rc == 0 && W().state_fd >= 0) vm_set_editor_paths(nullptr, W().state_path.c_str());
    return rc;
}

}  // namespace

// Must run after vm_init, which drops earlier registrations. A new built-in needs its row here: an
// opcode without a routine reports -3003 with its own name when called.
void EditorMachine::register_builtins() {
    struct { Op op; BuiltinFn fn; } table[] = {
        {Op::LOAD, bi_load}, {Op::MAKE, bi_make}, {Op::WRITE_STATE, bi_write_state},
        {Op::KEYIN, bi_keyin}, {Op::CALL_KEY, bi_call_key},
        {Op::FIND_INDEX, bi_find_index}, {Op::NAME_MATCH, bi_name_match}, {Op::NAME_TYPE, bi_name_type},
        {Op::NAME_NAME, bi_name_name}, {Op::NAME_HELP, bi_name_help}, {Op::SET_NAME_HELP, bi_set_name_help},
        {Op::NAME_MACRO, bi_name_macro}, {Op::GET_MACRO, bi_get_macro},
        {Op::START_KBD_MACRO, bi_start_kbd_macro}, {Op::END_KBD_MACRO, bi_end_kbd_macro},
        {Op::SET_NAME_INFO, bi_set_name_info}, {Op::INSERT_NAME, bi_insert_name},
        {Op::DELETE_NAME, bi_delete_name}, {Op::NAME_INFO, bi_name_info}, {Op::KEY2NAME, bi_key2name},
        {Op::KEY2INDEX, bi_key2index}, {Op::INDEX2KEY, bi_index2key}, {Op::LIST_BINDINGS, bi_list_bindings},
        {Op::KEYTAB_INDEX, bi_keytab_index}, {Op::SET_KEYTAB_INDEX, bi_set_keytab_index},
        {Op::SET_KEYTAB_POINTER, bi_set_keytab_pointer}, {Op::GET_VAR, bi_get_var}, {Op::SET_VAR, bi_set_var},
        {Op::NAME_CLASS, bi_name_class}, {Op::SET_NAME_CLASS, bi_set_name_class},
    };
    for (auto& e : table) vm_register_builtin(static_cast<OpcodeNo>(e.op), e.fn);
}

}  // namespace torve
