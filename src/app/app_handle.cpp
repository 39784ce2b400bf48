/*
 * Keeps type-erased states in a shared core and fans events out to recorders. Handle calls forward
 * to that core, whose mutex guards the registry and the recorder list, while a recorder guards its
 * own events and refusal with a separate mutex. An emit checks the name, takes a snapshot of the
 * live recorders, asks them for refusals and only then pushes.
 */
#include "app/app_handle.hpp"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "app/app_core.hpp"

namespace korvane::app {

std::vector<RecordedEvent> EventRecorder::events() const {
  // The result is a copy, so the caller can read it while other threads go on emitting.
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<nlohmann::ordered_json> EventRecorder::payloads(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::ordered_json> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

std::vector<std::string> EventRecorder::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(events_.size());
  for (const auto& e : events_) out.push_back(e.name);
  return out;
}

void EventRecorder::push(std::string_view name, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back(RecordedEvent{std::string(name), payload});
}

void EventRecorder::refuse(std::string reason) {
  std::lock_guard lock(mutex_);
  // A later call replaces the reason, and no member clears it.
  refusal_ = std::move(reason);
}

std::optional<std::string> EventRecorder::refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

std::string EmitError::to_string() const {
  if (!reason.empty()) return reason;
  return "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + event;
}

bool is_event_name_valid(std::string_view event) {
  // An empty name passes, as no character fails the test; "a.b" is rejected at the dot.
  for (char c : event) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace detail {

void missing_state(const char* type_name) {
  std::fprintf(stderr, "state not managed for type %s; register it before use\n", type_name);
  std::abort();
}

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  // Checked before either container changes, so a duplicate leaves both the map and the order list
  // as they were.
  if (states_.count(type) != 0) return false;
  states_.emplace(type, value);
  order_.push_back(std::move(value));
  return true;
}

void* AppCore::find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second.get();
}

std::shared_ptr<EventRecorder> AppCore::attach_recorder() {
  auto recorder = std::make_shared<EventRecorder>();
  std::lock_guard lock(mutex_);
  // Held weakly, so the caller's pointer alone decides how long the recorder lives.
  recorders_.push_back(recorder);
  return recorder;
}

std::vector<std::shared_ptr<EventRecorder>> AppCore::live_recorders() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<EventRecorder>> live;
  std::vector<std::weak_ptr<EventRecorder>> kept;
  for (auto& weak : recorders_) {
    // The strong reference keeps the recorder alive until the caller has finished with the list.
    if (auto r = weak.lock()) {
      live.push_back(r);
      kept.push_back(weak);
    }
  }
  recorders_ = std::move(kept);
  return live;
}

void AppCore::release_states() {
  std::vector<std::shared_ptr<void>> order;
  {
    std::lock_guard lock(mutex_);
    // Destroys no state yet, because order_ holds a second reference to each; lookups made during
    // the teardown no longer find them.
    states_.clear();
    // Popped from the back below, since a vector's own destructor promises no order: A, B, C go as
    // C, B, A.
    order.swap(order_);
  }
  // Outside the lock: a state's destructor may use the shell (emit an event, say).
  while (!order.empty()) order.pop_back();
}

}  // namespace detail

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  return core_->manage(type, std::move(value));
}

void* AppHandle::find_erased(std::type_index type) const { return core_->find(type); }

tl::expected<void, EmitError> AppHandle::emit(std::string_view event,
                                              const nlohmann::ordered_json& payload) const {
  if (!is_event_name_valid(event)) return tl::unexpected(EmitError{std::string(event), {}});
  const auto recorders = core_->live_recorders();
  // Everyone is asked before anyone is served: if only the second of two recorders refuses, the
  // first gets nothing either.
  for (const auto& recorder : recorders) {
    if (auto reason = recorder->refusal()) {
      return tl::unexpected(EmitError{std::string(event), std::move(*reason)});
    }
  }
  for (const auto& recorder : recorders) recorder->push(event, payload);
  return {};
}

std::shared_ptr<EventRecorder> AppHandle::attach_recorder() const {
  return core_->attach_recorder();
}

}  // namespace korvane::app
