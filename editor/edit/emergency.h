// The emergency save: when the editor is told to go (SIGHUP, SIGTERM,
// SIGQUIT), loses its terminal (a read error or end of input after a
// hang-up) or meets a fatal signal, every modified buffer is written to a
// recovery copy (engine/recovery.h) before the terminal is given back and
// the process ends.
//
// Writing touches the heap, so it is done in the handler only where that is
// safe: while the editor waits for a key, or after a fatal signal (where the
// attempt may fail but never writes over anything). Otherwise the signal
// stops the running macro and the save runs at the next key wait, with an
// alarm as the last resort.
#pragma once

namespace torve::edit {

void emergency_install();
// Around the keyboard's blocking wait: returns true when an emergency is
// already pending (the caller then calls emergency_run_pending()).
bool emergency_enter_key_wait();
void emergency_leave_key_wait();
[[noreturn]] void emergency_run_pending();
// The terminal is gone (hang-up seen as a read error or end of input).
[[noreturn]] void emergency_hangup();

} // namespace torve::edit
