/*
 * Collects what the telemetry layer reports so that a test can inspect it afterwards. Creating a
 * recorder installs its sink through set_sink; the callbacks then fill two vectors under a mutex,
 * and the accessors copy them out under the same mutex. A returned span is therefore a snapshot
 * that later callbacks do not change.
 */
#include "trace_recorder.hpp"

#include <string>
#include <variant>

namespace korvane::testing {

using quorl::telemetry::EventInfo;
using quorl::telemetry::Field;
using quorl::telemetry::Level;
using quorl::telemetry::SpanInfo;

class TraceRecorder::Sink : public quorl::telemetry::Sink {
 public:
  explicit Sink(Level min_level) : min_level_(min_level) {}

  bool enabled(Level level, std::string_view) const override { return level >= min_level_; }

  void span_opened(const SpanInfo& info) override {
    std::lock_guard lock(mutex_);
    RecordedSpan span;
    span.id = info.id;
    span.parent_id = info.parent_id;
    span.name = info.name;
    span.target = info.target;
    span.declared_fields = info.declared_fields;
    // The map keeps one value per name, so a repeated field ends up with its last value.
    for (const auto& field : info.values) span.fields[field.name] = field.value;
    spans_.push_back(std::move(span));
  }

  void span_recorded(std::uint64_t span_id, const Field& field) override {
    std::lock_guard lock(mutex_);
    // Spans stay in the vector after closing and are matched by id; an id that was never opened
    // changes nothing.
    for (auto& span : spans_) {
      if (span.id == span_id) span.fields[field.name] = field.value;
    }
  }

  void span_closed(std::uint64_t span_id) override {
    std::lock_guard lock(mutex_);
    for (auto& span : spans_) {
      if (span.id == span_id) span.closed = true;
    }
  }

  void event(const EventInfo& info) override {
    std::lock_guard lock(mutex_);
    events_.push_back(info);
  }

  mutable std::mutex mutex_;
  Level min_level_;
  std::vector<RecordedSpan> spans_;
  std::vector<EventInfo> events_;
};

std::optional<std::string> RecordedSpan::text(const std::string& field) const {
  auto it = fields.find(field);
  if (it == fields.end()) return std::nullopt;
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else if constexpr (std::is_same_v<T, bool>) {
          // Without this branch a bool would reach std::to_string and come out as "1" or "0".
          return value ? "true" : "false";
        } else {
          return std::to_string(value);
        }
      },
      it->second);
}

TraceRecorder::TraceRecorder(Level min_level) : sink_(std::make_shared<Sink>(min_level)) {
  quorl::telemetry::set_sink(sink_);
}

// Clears the sink and does not restore an earlier one, so two recorders must not overlap in
// lifetime.
TraceRecorder::~TraceRecorder() { quorl::telemetry::set_sink(nullptr); }

std::vector<RecordedSpan> TraceRecorder::spans() const {
  std::lock_guard lock(sink_->mutex_);
  return sink_->spans_;
}

std::vector<RecordedSpan> TraceRecorder::spans_named(const std::string& name) const {
  std::vector<RecordedSpan> out;
  // spans() returns a copy, so the lock is already released while the names are compared.
  for (auto& span : spans()) {
    if (span.name == name) out.push_back(span);
  }
  return out;
}

std::vector<EventInfo> TraceRecorder::events() const {
  std::lock_guard lock(sink_->mutex_);
  return sink_->events_;
}

}  // namespace korvane::testing
