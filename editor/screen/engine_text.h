// Binds the windows to the line storage: buffer records get their text from
// the buffer engine, windows draw its lines, and the engine's spill-file
// retry prompt is answered on the message row.
#pragma once

namespace torve::screen {

void use_engine_text();

} // namespace torve::screen
