#include "streaming/answer_window.hpp"

namespace quorl::streaming {

void AnswerWindow::on_chunk(Clock::time_point now, bool added, bool finish) {
  if (added && finished_) {
    went_on_ = true;
    last_ = now;
  }
  if (finish && !finished_) {
    finished_ = true;
    last_ = now;
  }
}

std::optional<AnswerWindow::Clock::time_point> AnswerWindow::whole_at() const {
  if (!finished_) return std::nullopt;
  // Saturates: a window of any length never wraps around.
  if (last_ > Clock::time_point::max() - quiet_) return Clock::time_point::max();
  return last_ + quiet_;
}

}  // namespace quorl::streaming
