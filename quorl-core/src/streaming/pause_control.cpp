/*
 * Guards the flag and the waiter count with the shared cell's mutex, and wakes readers through its
 * condition variable.
 */
#include "streaming/pause_control.hpp"

namespace quorl::streaming {

bool PauseControl::is_paused() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->paused;
}

void PauseControl::set_paused(bool paused) {
  {
    std::lock_guard lock(cell_->mutex);
    cell_->paused = paused;
  }
  cell_->changed.notify_all();
}

void PauseControl::wait_while_paused(std::stop_token stop) const {
  std::unique_lock lock(cell_->mutex);
  if (!cell_->paused) return;
  ++cell_->waiting;
  // Also returns on a stop request with the flag still set, so the count drops either way.
  cell_->changed.wait(lock, stop, [this] { return !cell_->paused; });
  --cell_->waiting;
}

std::size_t PauseControl::waiting() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->waiting;
}

}  // namespace quorl::streaming
