// The one error reporter: report_error is the single place that shows an
// error, stores it in `rc` and decides whether the running macro stops. It
// reaches the interpreter and the message row through two small hook
// interfaces that those subsystems install; until they do, messages go to
// the console.
#pragma once

#include <cstdint>

#include "lib/messages/messages.h"
#include "lib/pstr/pstr.h"

// ---- The reporter ----

// What the reporter needs from the macro interpreter. The default is "no
// macro is running": nothing to unwind, and `rc` does not exist yet.
class ReporterInterp {
 public:
  virtual ~ReporterInterp() = default;
  // A macro is executing (there is a failing instruction to point at).
  virtual bool macro_running() { return false; }
  // The break word of the current execution context (-1 = breaks ignored).
  virtual std::int16_t context_break_word() { return 0; }
  // Remember the module and code offset of the failing instruction for
  // `error-pos`.
  virtual void record_error_position() {}
  // Unwind the interpreter to the start of the current execution context.
  virtual void unwind_context() {}
  // Give macro memory back down to what is in use (after the memory and
  // stack codes and the break report).
  virtual void shrink_macro_memory() {}
  // The current context is the top level or is owned by a module, so a
  // halting message is shown at once rather than left pending.
  virtual bool context_shows_at_once() { return true; }
  // A halting error left its message pending: end the current context when
  // it was started by `suspend` and its break word is 0.
  virtual void end_suspended_context() {}
  // Store `code` in decimal into the universal variable `rc`.
  virtual void store_rc(MsgCode /*code*/) {}
};

// What the reporter needs from the message row. The default writes to the
// console (standard output, one line per message), as start-up does before
// the screen exists.
class ReporterDisplay {
 public:
  virtual ~ReporterDisplay() = default;
  // Show the text on the message row now.
  virtual void show_message(MsgCode code, const PStr* text);
  // Make the text the pending message, shown at the next refresh.
  virtual void set_pending_message(MsgCode code, const PStr* text);
  // Bring the message state up to date after a quiet unwind (code 0).
  virtual void refresh_message_state() {}
};

// Install hooks (null restores the default). The reporter does not own them.
void set_reporter_interp(ReporterInterp* hooks);
void set_reporter_display(ReporterDisplay* hooks);

// The one reporter. halt = true stops the running macro whatever the code's
// flags. Returns `code`. Clears the break flag of the host layer.
MsgCode report_error(MsgCode code, bool halt = false);
// The code of the last report (ignored break reports excepted).
MsgCode last_error_code();
