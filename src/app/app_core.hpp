#pragma once

// Private to src/app: the shared core that every AppHandle points at.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "app/app_handle.hpp"

namespace korvane::app::detail {

class AppCore {
 public:
  bool manage(std::type_index type, std::shared_ptr<void> value);
  void* find(std::type_index type) const;
  std::shared_ptr<EventRecorder> attach_recorder();
  // Recorders still alive, in attachment order; forgets the dead ones.
  std::vector<std::shared_ptr<EventRecorder>> live_recorders();
  // Drops every state, last registered first.
  void release_states();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::shared_ptr<void>> order_;
  std::vector<std::weak_ptr<EventRecorder>> recorders_;
};

}  // namespace korvane::app::detail
