#include "benchmark/passed_over_notes.hpp"

#include <memory>

#include "benchmark/settings.hpp"
#include "telemetry/trace.hpp"

namespace korvane::benchmark {
namespace {

namespace tm = quorl::telemetry;

class PassedOverNotes final : public tm::Sink {
 public:
  explicit PassedOverNotes(base::Env env) : env_(std::move(env)) {}

  bool enabled(tm::Level, std::string_view target) const override {
    return target == tm::kPassedOverTarget && base::verbose(env_);
  }
  void span_opened(const tm::SpanInfo&) override {}
  void span_recorded(std::uint64_t, const tm::Field&) override {}
  void span_closed(std::uint64_t) override {}
  void event(const tm::EventInfo& event) override {
    if (event.target == tm::kPassedOverTarget) verbose_line(event.message, env_);
  }

 private:
  base::Env env_;
};

}  // namespace

void show_passed_over_notes(base::Env env) {
  tm::set_sink(std::make_shared<PassedOverNotes>(std::move(env)));
}

}  // namespace korvane::benchmark
