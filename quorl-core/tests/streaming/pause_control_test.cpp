/*
 * Checks that a response pulls nothing from its raw stream while its PauseControl is set, and that
 * either clearing the switch or requesting a stop ends the wait. A second thread blocks in next
 * while the test thread works the switch, and the raw stream counts its pulls so that waiting can
 * be told from pulling.
 */
#include "streaming/pause_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "streaming/streaming_completion_response.hpp"

namespace quorl::streaming {
namespace {

// Yields one text piece and notes whether it was ever pulled while the switch was set.
class SwitchWatchingStream : public RawStream {
 public:
  std::optional<RawItem> next(std::stop_token) override {
    if (control.is_paused()) pulled_while_paused = true;
    ++pulls;
    if (given) return std::nullopt;
    given = true;
    return RawItem(RawStreamingChoice{RawStreamingChoice::Text{"a"}});
  }
  PauseControl control;
  // Atomic, like pulls, because the reader thread writes while the test thread may read.
  std::atomic<bool> pulled_while_paused = false;
  std::atomic<int> pulls = 0;
  bool given = false;
};

TEST(PauseControl, StartsNotPausedAndCopiesShareOneSwitch) {
  PauseControl control;
  EXPECT_FALSE(control.is_paused());
  PauseControl copy = control;
  copy.set_paused(true);
  EXPECT_TRUE(control.is_paused());
  control.set_paused(false);
  EXPECT_FALSE(copy.is_paused());

  auto response = StreamingCompletionResponse::stream(std::make_unique<SwitchWatchingStream>());
  EXPECT_FALSE(response.pause_control().is_paused());
}

TEST(PauseControl, APausedResponsePullsNothingUntilTheSwitchIsCleared) {
  auto stream = std::make_unique<SwitchWatchingStream>();
  SwitchWatchingStream* probe = stream.get();
  auto response = StreamingCompletionResponse::stream(std::move(stream));
  PauseControl control = response.pause_control();
  // Shares the response's switch with the stream. It has to happen before the reader starts, since
  // next reads this plain member on the reader's thread.
  probe->control = control;
  control.set_paused(true);

  std::optional<StreamItem> item;
  std::thread reader([&] { item = response.next(); });
  // The switch is cleared only once the reader waits on it (or, were the switch ignored, has
  // pulled past it).
  while (control.waiting() == 0 && probe->pulls == 0) std::this_thread::yield();
  EXPECT_EQ(probe->pulls, 0);
  control.set_paused(false);
  // The join comes before item is read, because the reader assigns it without a lock.
  reader.join();
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(std::get<StreamedAssistantContent::Text>((*item)->value).text, "a");
  EXPECT_FALSE(probe->pulled_while_paused);
}

TEST(PauseControl, AStopEndsTheWaitOfAPausedResponseWithoutPulling) {
  auto stream = std::make_unique<SwitchWatchingStream>();
  SwitchWatchingStream* probe = stream.get();
  auto response = StreamingCompletionResponse::stream(std::move(stream));
  PauseControl control = response.pause_control();
  control.set_paused(true);

  std::stop_source source;
  // Starts as an error item, so the empty result checked below can only come from next.
  std::optional<StreamItem> item =
      StreamItem(tl::unexpected(completion::CompletionError::provider("unset")));
  std::thread reader([&] { item = response.next(source.get_token()); });
  // May arrive before or after the reader begins to wait; the outcome must be the same.
  source.request_stop();
  reader.join();
  EXPECT_FALSE(item.has_value());
  EXPECT_EQ(probe->pulls, 0);
}

}  // namespace
}  // namespace quorl::streaming
