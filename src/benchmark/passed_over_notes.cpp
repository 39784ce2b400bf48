/*
 * Passes each note of the framework to verbose_line, with an env that the callback owns and so
 * outlives this call.
 */
#include "benchmark/passed_over_notes.hpp"

#include <string_view>
#include <utility>

#include "benchmark/settings.hpp"

namespace korvane::benchmark {

quorl::telemetry::NoteListening show_passed_over_notes(base::Env env) {
  return quorl::telemetry::listen_to_passed_over(
      [env = std::move(env)](std::string_view note) { verbose_line(note, env); });
}

}  // namespace korvane::benchmark
