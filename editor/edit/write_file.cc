// `write-file`: saves the current view's buffer through the line storage's
// save with its options and backup rules.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "editor/edit/editing.h"
#include "editor/edit/write_file.h"
#include "editor/interp/opcodes.h"
#include "editor/interp/vm.h"
#include "editor/screen/redraw.h"
#include "engine/files.h"

namespace torve::edit {

using namespace torve::screen;

int16_t write_current_buffer(const PStr* words) {
    BufferRec* b = current_buffer();
    if (!b || !b->text.in_use) return MSG_INVALID_ARGUMENT;
    if (int16_t rc = flush_line(); rc != 0) return rc;
    BufRec& buf = b->text;
    uint16_t bits = 0;
    PStr name[BUF_NAME_CAP + 1] = {0};
    if (int16_t rc = save_options_parse(buf, words, &bits, name, BUF_NAME_CAP); rc != 0) return rc;
    // A file held open for the whole edit is let go for the save and held
    // again afterwards.
    const bool held = (buf.keep_open & 0x8000) && buf.kept_handle >= 0;
    if (held) {
        ::close(buf.kept_handle);
        buf.kept_handle = -1;
    }
    const int16_t rc = buf_save(buf, bits, name[0] ? name : nullptr);
    if (held) {
        const std::string path = name[0] ? std::string(pstr_view(name)) : buf.name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) buf.kept_handle = fd;
    }
    mark_redraw(kRedrawTitle | kRedrawBufferWindows | kRedrawWindowText);
    return rc;
}

namespace {

int16_t b_write_file(BuiltinCall& c) {
    PStr words[PSTR_MAX + 1];
    pstr_set(words, pstr_view(c.arg(1)), PSTR_MAX);
    return write_current_buffer(words);
}

} // namespace

void register_write_file() { vm_register_builtin(static_cast<OpcodeNo>(Op::WRITE_FILE), b_write_file); }

} // namespace torve::edit
