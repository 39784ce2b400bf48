#include "app/app.hpp"

#include "app/app_core.hpp"

namespace korvane::app {

App::App() : core_(std::make_shared<detail::AppCore>()) {}

App::~App() {
  if (core_) core_->release_states();
}

App& App::operator=(App&& other) noexcept {
  if (this != &other) {
    if (core_) core_->release_states();
    core_ = std::move(other.core_);
  }
  return *this;
}

}  // namespace korvane::app
