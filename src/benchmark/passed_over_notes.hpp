#pragma once

// The framework's notes of what a provider's stream passed over (an event or delta type this
// program does not know), shown as "[korvane-swe] {note}" lines on standard error in verbose
// mode. Every other span and event of the framework stays unseen.

#include "base/env.hpp"

namespace korvane::benchmark {

// Attaches the notes for the whole process; verbose mode is read from `env` at every note.
void show_passed_over_notes(base::Env env = base::Env::process());

}  // namespace korvane::benchmark
