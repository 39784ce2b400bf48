/*
 * Gives a new shell its own core and context, and empties the core explicitly because surviving
 * handles can keep it alive.
 */
#include "app/app.hpp"

#include "app/app_core.hpp"

namespace korvane::app {

App::App() : App(Context{}) {}

App::App(Context context)
    : core_(std::make_shared<detail::AppCore>()),
      context_(std::make_unique<Context>(std::move(context))) {}

App::~App() {
  // A moved-from shell has a null core.
  if (core_) core_->release_states();
}

App& App::operator=(App&& other) noexcept {
  if (this != &other) {
    if (core_) core_->release_states();
    core_ = std::move(other.core_);
    context_ = std::move(other.context_);
  }
  return *this;
}

}  // namespace korvane::app
