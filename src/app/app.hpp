#pragma once

// The application shell: owner of the shared states behind every `AppHandle`.
//
// A headless shell has no window and no event loop; it exists so that the engine finds its
// states and can emit events. Destroying the shell destroys its states in reverse order of
// registration, which also breaks the cycles of states that hold an `AppHandle` themselves.
// Handles that outlive the shell may still emit; looking up a state through them aborts.
//
// The shell is movable, not copyable. Call from any thread.

#include <memory>

#include "app/app_handle.hpp"
#include "app/context.hpp"

namespace korvane::app {

class App {
 public:
  // A shell with an empty context, as tests use it.
  App();
  // A shell built from the compiled-in context (`generate_context`).
  explicit App(Context context);
  ~App();
  App(App&&) noexcept = default;
  App& operator=(App&&) noexcept;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() const { return AppHandle(core_); }
  const Context& context() const { return *context_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::unique_ptr<Context> context_;
};

}  // namespace korvane::app
