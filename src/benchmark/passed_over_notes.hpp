#pragma once

// The framework's notes of what a provider's stream passed over (an event or delta type this
// program does not know), shown as "[korvane-swe] {note}" lines on standard error in verbose
// mode.

#include "base/env.hpp"
#include "telemetry/notes.hpp"

namespace korvane::benchmark {

// Shows the notes while the result lives; verbose mode is read from `env` at every note.
[[nodiscard]] quorl::telemetry::NoteListening show_passed_over_notes(
    base::Env env = base::Env::process());

}  // namespace korvane::benchmark
