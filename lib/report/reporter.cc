// The one error reporter: stores the code in `rc`, stops the running macro
// for halting codes, and hands the text to the message row.
#include <unistd.h>

#include <string>

#include "lib/messages/messages.h"
#include "lib/report/report.h"
#include "lib/dos/dos.h"

namespace {

ReporterInterp g_default_interp;
ReporterDisplay g_default_display;
ReporterInterp* g_interp = &g_default_interp;
ReporterDisplay* g_display = &g_default_display;
MsgCode g_last_error = 0;
bool g_storing_rc = false;

void console_line(const PStr* text) {
  if (text[0] == 0) return;
  std::string line(pstr_view(text));
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) return;  // nowhere to write to: nothing more to do
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Codes after which the macro memory is given back down to what is in use.
bool shrinks_memory(MsgCode code) {
  return code == MSG_BREAK_PRESSED || code == MSG_EXPR_STACK_OVERFLOW ||
         code == MSG_OUT_OF_STRING_SPACE || code == MSG_RECURSION_TOO_DEEP ||
         code == MSG_INTERP_OUT_OF_MEMORY;
}

void store_rc(MsgCode code) {
  // Storing may itself fail and report: that report must not store again.
  if (g_storing_rc) return;
  g_storing_rc = true;
  g_interp->store_rc(code);
  g_storing_rc = false;
}

}  // namespace

void ReporterDisplay::show_message(MsgCode, const PStr* text) { console_line(text); }

void ReporterDisplay::set_pending_message(MsgCode, const PStr* text) { console_line(text); }

void set_reporter_interp(ReporterInterp* hooks) {
  g_interp = hooks ? hooks : &g_default_interp;
}

void set_reporter_display(ReporterDisplay* hooks) {
  g_display = hooks ? hooks : &g_default_display;
}

MsgCode last_error_code() { return g_last_error; }

MsgCode report_error(MsgCode code, bool halt) {
  dos_break_clear();
  ReporterInterp& in = *g_interp;

  if (code == 0) {
    // Ends a macro quietly: unwind with nothing to show.
    if (in.macro_running()) in.unwind_context();
    g_display->refresh_message_state();
  } else {
    MsgFlags flags = 0;
    // The hooks below may compose messages of their own: keep a copy.
    PBuf text;
    pstr_copy(text, compose_message(code, &flags), PSTR_MAX);
    bool halts = halt || (flags & (MSG_FLAG_FATAL | MSG_FLAG_INTERP)) != 0;
    if (halts) {
      if (code == MSG_BREAK_PRESSED && in.context_break_word() == -1) return code;
      if (in.macro_running()) {
        in.record_error_position();
        in.unwind_context();
        if (shrinks_memory(code)) in.shrink_macro_memory();
      }
      if (in.context_shows_at_once()) {
        g_display->show_message(code, text);
      } else {
        g_display->set_pending_message(code, text);
        in.end_suspended_context();
      }
    } else {
      if (in.macro_running()) in.record_error_position();
      g_display->set_pending_message(code, text);
    }
  }
  store_rc(code);
  g_last_error = code;
  return code;
}
