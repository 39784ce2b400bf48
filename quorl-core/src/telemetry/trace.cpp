/*
 * Routes spans and events to the one sink attached to the process. Opening a span or emitting an
 * event first asks sink_for() for an interested sink; without one the span is disabled and the
 * event dropped. An open span shares a State that holds its sink, and a per-thread stack of
 * entered spans supplies the parent of new spans and the span id of events.
 */
#include "telemetry/trace.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace quorl::telemetry {

namespace {

std::mutex sink_mutex;
std::shared_ptr<Sink> global_sink;
// Lets sink_for() skip the mutex while no sink is attached.
std::atomic<bool> sink_attached{false};
// Starts at 1 because 0 stands for no span.
std::atomic<std::uint64_t> next_span_id{1};

std::shared_ptr<Sink> sink_for(Level level, std::string_view target) {
  if (!sink_attached.load(std::memory_order_acquire)) return nullptr;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    // The copy keeps the sink alive if set_sink() replaces it while enabled() or a later call
    // runs.
    sink = global_sink;
  }
  if (sink == nullptr || !sink->enabled(level, target)) return nullptr;
  return sink;
}

}  // namespace

struct Span::State {
  std::shared_ptr<Sink> sink;
  std::uint64_t id = 0;
  std::vector<std::string> declared;

  // Runs when the last copy of the span goes, including the one on an entered stack, so a span
  // stays open while entered.
  ~State() { sink->span_closed(id); }
};

namespace {
thread_local std::vector<Span> entered_spans;
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex);
  sink_attached.store(sink != nullptr, std::memory_order_release);
  global_sink = std::move(sink);
}

bool enabled(Level level, std::string_view target) { return sink_for(level, target) != nullptr; }

Span Span::open(std::string_view name, std::string_view target, Level level,
                std::initializer_list<std::string_view> declared_fields,
                std::vector<Field> values) {
  return open_with_parent(current(), name, target, level, declared_fields, std::move(values));
}

Span Span::open_with_parent(const Span& parent, std::string_view name, std::string_view target,
                            Level level, std::initializer_list<std::string_view> declared_fields,
                            std::vector<Field> values) {
  auto sink = sink_for(level, target);
  if (sink == nullptr) return Span();
  auto state = std::make_shared<State>();
  state->sink = sink;
  state->id = next_span_id.fetch_add(1, std::memory_order_relaxed);
  state->declared.assign(declared_fields.begin(), declared_fields.end());

  SpanInfo info;
  info.id = state->id;
  info.parent_id = parent.id();
  info.name = std::string(name);
  info.target = std::string(target);
  info.level = level;
  info.declared_fields = state->declared;
  // Values for undeclared fields are dropped, the same rule record() applies later.
  for (auto& value : values) {
    if (std::find(state->declared.begin(), state->declared.end(), value.name) !=
        state->declared.end()) {
      info.values.push_back(std::move(value));
    }
  }
  // Reported before the span is returned, so the sink sees the opening ahead of any record or
  // close.
  sink->span_opened(info);
  Span span;
  span.state_ = std::move(state);
  return span;
}

Span Span::current() {
  if (entered_spans.empty()) return Span();
  return entered_spans.back();
}

std::uint64_t Span::id() const { return state_ == nullptr ? 0 : state_->id; }

void Span::record(std::string_view field, FieldValue value) const {
  if (state_ == nullptr) return;
  if (std::find(state_->declared.begin(), state_->declared.end(), field) ==
      state_->declared.end()) {
    return;
  }
  state_->sink->span_recorded(state_->id, Field{std::string(field), std::move(value)});
}

Entered::Entered(const Span& span) {
  if (span.is_disabled()) return;
  entered_spans.push_back(span);
  pushed_ = true;
}

// Pops the top entry without looking at it, so guards on one thread must end in reverse order of
// entry. A guard made from a disabled span pushed nothing and pops nothing.
Entered::~Entered() {
  if (pushed_) entered_spans.pop_back();
}

void event(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  auto sink = sink_for(level, target);
  if (sink == nullptr) return;
  EventInfo info;
  info.level = level;
  info.target = std::string(target);
  info.message = std::move(message);
  info.fields = std::move(fields);
  info.span_id = Span::current().id();
  sink->event(info);
}

}  // namespace quorl::telemetry
