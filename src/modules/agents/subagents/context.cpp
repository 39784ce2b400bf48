/*
 * Collects threads under a mutex and joins them on request, including those adopted while the
 * joining is under way.
 */
#include "modules/agents/subagents/context.hpp"

namespace korvane::agents::subagents {

void ChildThreads::adopt(std::jthread thread) {
  std::lock_guard lock(mutex_);
  threads_.push_back(std::move(thread));
}

void ChildThreads::join_all() {
  for (;;) {
    std::vector<std::jthread> taken;
    {
      std::lock_guard lock(mutex_);
      if (threads_.empty()) return;
      // Joining happens outside the lock, so a thread still running can call adopt without a
      // deadlock; the next pass picks up what it added.
      taken.swap(threads_);
    }
    for (auto& thread : taken) {
      if (thread.joinable()) thread.join();
    }
  }
}

}  // namespace korvane::agents::subagents
