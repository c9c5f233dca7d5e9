// Asking the editor, from inside a long step, whether to stop.
#include <csignal>
#include <ctime>

#include "engine/internal.h"
#include "engine/undo.h"

namespace engine_detail {

namespace {

PollFn g_fn = nullptr;
void* g_ctx = nullptr;
PollPace g_pace;
// Weight gathered since the last full batch; poll_stop clears it even when the interval then keeps
// the hook from being asked.
std::uint32_t g_work = 0;
std::int64_t g_last_ms = 0;
// Counts live ChangeEntry and EngineStep objects together; the type lets a signal handler read it
// whole.
volatile sig_atomic_t g_steps = 0;
std::int32_t g_changes = 0;    // changing primitives under way
std::int32_t g_reads = 0;      // BreakableRead scopes
std::int32_t g_holds = 0;      // breakable savepoints held
bool g_broken = false;         // a break stopped a step under one of them
std::uint32_t g_stops = 0;     // steps stopped at a break, ever

std::int64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The hook answered "break" where the step may stop.
bool stopped() {
  g_stops++;
  // Latched only under a savepoint: after a stop in a plain BreakableRead, the next read asks the
  // hook again.
  if (g_holds > 0) g_broken = true;
  return true;
}

}  // namespace

bool poll_stop(std::uint32_t weight, bool may) {
  if (!g_fn) return false;
  g_work += weight;
  // Small pieces cost no clock call: with a pace of 64, blocks of weight 16 get past this on the
  // fourth.
  if (g_work < g_pace.work) return false;
  g_work = 0;
  if (g_pace.interval_ms) {
    const std::int64_t t = mono_ms();
    if (t - g_last_ms < static_cast<std::int64_t>(g_pace.interval_ms)) return false;
    g_last_ms = t;
  }
  return g_fn(g_ctx, may);
}

bool read_stop(std::uint32_t weight) {
  // When this is false the hook is still asked, but its yes is dropped and nothing is latched.
  const bool may = (g_reads > 0 || g_holds > 0) && g_changes == 0 && !undo_taking_back();
  if (may && g_broken) return true;
  if (!poll_stop(weight, may)) return false;
  return may && stopped();
}

// outer is set before the count goes up, so it is true only for an entry that found no other under
// way.
ChangeEntry::ChangeEntry() : outer(g_changes == 0) {
  g_changes++;
  g_steps = g_steps + 1;
}
ChangeEntry::~ChangeEntry() {
  g_changes--;
  g_steps = g_steps - 1;
}

MsgCode ChangeEntry::check(const BufRec& buf) {
  // A nested primitive is not stopped, as its caller may already have changed something.
  if (!outer) return 0;
  const bool may = g_holds > 0 && !undo_taking_back() && undo_breakable(buf);
  if (may && g_broken) return MSG_BREAK_PRESSED;
  if (!poll_stop(1, may)) return 0;
  return may && stopped() ? MSG_BREAK_PRESSED : 0;
}

void breakable_hold() { g_holds++; }
void breakable_release() {
  // The latch lasts until the last hold goes, not just the innermost one.
  if (g_holds > 0 && --g_holds == 0) g_broken = false;
}

}  // namespace engine_detail

using namespace engine_detail;

void engine_set_poll(PollFn fn, void* ctx, PollPace pace) {
  g_fn = fn;
  g_ctx = ctx;
  g_pace = pace;
  g_work = 0;
  g_last_ms = 0;
}

bool engine_read_stop() { return read_stop(); }

bool engine_in_step() { return g_steps > 0; }
EngineStep::EngineStep() { g_steps = g_steps + 1; }
EngineStep::~EngineStep() { g_steps = g_steps - 1; }

// g_stops is never set back, so a changed count means a stop came since this scope began, nested
// scopes included.
BreakableRead::BreakableRead() : stops_before(g_stops) { g_reads++; }
bool BreakableRead::stopped() const { return g_stops != stops_before; }
BreakableRead::~BreakableRead() { g_reads--; }

bool undo_break_latched() { return g_broken; }
