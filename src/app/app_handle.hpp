#pragma once

// The application shell's handle: shared states looked up by type and named events with JSON
// payloads.
//
// Every engine piece (agent run, tools, stores) reaches its shared objects and emits its events
// through an `AppHandle`. The handle is a cheap copy: all copies address the same shell. The shell
// itself is `App` (app.hpp); it owns the states and releases them when it is destroyed.
//
// Threads: every member may be called from any thread. The internal lock is never held while a
// state is constructed, destroyed or used, nor while an event is handed to a recorder.
//
// States: one value per type, registered once with `manage` and never replaced or removed while
// the shell lives. `state<T>()` returns a reference that stays valid until the shell is destroyed;
// asking for a type that was never registered is a programming error and aborts the process with
// a message naming the type. Where the value is a shared handle (a `std::shared_ptr<...>`), users
// copy the handle and share the object inside. The state's own synchronisation (a mutex inside
// it) is the user's business; the registry only stores it.
//
// Events: `emit` validates the name and hands the payload to every attached recorder, in the
// order of the calls. Headless, nobody listens, so an emit with a valid name does nothing else.
// An invalid name is not an abort but an `EmitError`, because callers turn it into their own
// error text. Tests attach a `EventRecorder` to see what was emitted.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <typeindex>
#include <vector>

namespace korvane::app {

// One emitted event as a recorder saw it.
struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

// Collects every event emitted through the shell while it is alive, in emission order.
// Thread-safe. Detaches itself when the last `shared_ptr` to it goes away.
class EventRecorder {
 public:
  std::vector<RecordedEvent> events() const;
  // The payloads of the events with this name, in emission order.
  std::vector<nlohmann::ordered_json> payloads(std::string_view name) const;
  // The event names in emission order.
  std::vector<std::string> names() const;
  // From now on every emit through the shell fails with `reason` as its error text and reaches
  // no recorder: how tests stand in for a user interface that cannot take an event.
  void refuse(std::string reason);

 private:
  friend class AppHandle;
  void push(std::string_view name, const nlohmann::ordered_json& payload);
  std::optional<std::string> refusal() const;

  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::optional<std::string> refusal_;
};

// An event could not be emitted. Displays as the shell's own error text.
struct EmitError {
  std::string event;
  std::string reason;  // a refusing recorder's text; empty for an invalid name
  std::string to_string() const;
};

namespace detail {
class AppCore;
[[noreturn]] void missing_state(const char* type_name);
}  // namespace detail

class AppHandle {
 public:
  // Registers `value` as the state of type T. Returns false, and drops `value`, when a state of
  // that type is already registered (the first one stays).
  template <class T>
  bool manage(T value) const {
    return manage_erased(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
  }

  // Like `manage`, but constructs the state in place from `args`: for types that cannot be moved,
  // such as those holding a mutex.
  template <class T, class... Args>
  bool emplace(Args&&... args) const {
    return manage_erased(std::type_index(typeid(T)),
                         std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The registered state of type T; aborts when none was registered.
  template <class T>
  T& state() const {
    void* found = find_erased(std::type_index(typeid(T)));
    if (found == nullptr) detail::missing_state(typeid(T).name());
    return *static_cast<T*>(found);
  }

  // The registered state of type T, or nullptr.
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_erased(std::type_index(typeid(T))));
  }

  // Emits the named event. Event names consist of ASCII letters, digits, '-', '/', ':' and '_'.
  tl::expected<void, EmitError> emit(std::string_view event,
                                     const nlohmann::ordered_json& payload) const;

  // Attaches a recorder that sees every event emitted from now on.
  std::shared_ptr<EventRecorder> attach_recorder() const;

 private:
  friend class App;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  void* find_erased(std::type_index type) const;

  std::shared_ptr<detail::AppCore> core_;
};

// Whether `event` is a legal event name (see `AppHandle::emit`).
bool is_event_name_valid(std::string_view event);

}  // namespace korvane::app
