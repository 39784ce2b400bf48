// When a streamed answer is whole, on wires whose finish reason may stand on an intermediate
// chunk (proxies put one on every chunk, or one after each call).
//
// An answer with a finish reason is whole at the end of its body, at the wire's own last event,
// or once it has been quiet for the window after its last finish reason or the last part of the
// answer that followed one. Only a chunk that adds to the answer (text, reasoning, a call's
// piece) starts the window over; a finish repeated without end does not. A failure that comes
// before that (a reset, a close mid-body, an in-band error) cuts the answer unless it came after
// a finish that nothing followed: a whole answer (finish, usage) followed by a reset stays whole.
//
// Time is passed in, so the rule is tested without sockets or sleeps. Used by one stream.
#pragma once

#include <chrono>
#include <optional>

namespace quorl::streaming {

class AnswerWindow {
 public:
  using Clock = std::chrono::steady_clock;
  // The usage and "[DONE]" that services send right behind the finish come well within it.
  static constexpr std::chrono::seconds kQuiet{1};

  explicit AnswerWindow(std::chrono::nanoseconds quiet = kQuiet) : quiet_(quiet) {}

  // One chunk read at `now`: `added` when it brought a part of the answer, `finish` when it
  // carried a finish reason that allows the answer to stand.
  void on_chunk(Clock::time_point now, bool added, bool finish);

  // A finish reason came.
  bool finished() const { return finished_; }
  // A part of the answer came after a finish reason: that finish was no end.
  bool went_on() const { return went_on_; }
  // A failure now leaves the answer whole: a finish came and nothing of the answer after it.
  bool stands() const { return finished_ && !went_on_; }
  // When the answer is whole unless its body ends first; none before a finish reason.
  std::optional<Clock::time_point> whole_at() const;

 private:
  std::chrono::nanoseconds quiet_;
  bool finished_ = false;
  bool went_on_ = false;
  Clock::time_point last_{};
};

}  // namespace quorl::streaming
