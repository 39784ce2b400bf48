#pragma once

// A pause switch for a streamed response. Copies share one switch: whoever holds a copy may set
// it from any thread, and the response's reader waits while it is set. Nothing in this program
// sets it; a new switch is not paused.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

namespace quorl::streaming {

class PauseControl {
 public:
  PauseControl() : cell_(std::make_shared<Cell>()) {}

  bool is_paused() const;
  void set_paused(bool paused);
  // Returns at once when not paused; otherwise when the switch is cleared or `stop` requested.
  void wait_while_paused(std::stop_token stop) const;
  // How many readers wait on the switch now.
  std::size_t waiting() const;

 private:
  struct Cell {
    mutable std::mutex mutex;
    mutable std::condition_variable_any changed;
    bool paused = false;
    std::size_t waiting = 0;
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace quorl::streaming
