#include "streaming/answer_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl::streaming {
namespace {

using std::chrono::milliseconds;
using Clock = AnswerWindow::Clock;

// One chunk: its time after the start, and what it carried.
struct Chunk {
  int at_ms;
  bool added;
  bool finish;
};

struct Case {
  std::string name;
  std::vector<Chunk> chunks;
  // When the answer is whole, after the start; -1: not yet.
  int whole_at_ms;
  bool stands;  // a failure now leaves the answer whole
};

TEST(AnswerWindow, TheWindowRunsFromTheLastFinishOrWhatFollowedIt) {
  const Clock::time_point start{std::chrono::hours(1)};
  const std::vector<Case> cases = {
      {"nothing yet", {}, -1, false},
      {"text without a finish", {{0, true, false}, {500, true, false}}, -1, false},
      {"the finish with the last text", {{0, true, false}, {200, true, true}}, 1200, true},
      {"a finish, then usage",
       {{0, true, false}, {100, false, true}, {150, false, false}},
       1100,
       true},
      // Text after a finish starts the window over, and a failure after it cuts the answer.
      {"a finish on every text chunk",
       {{0, true, true}, {700, true, true}, {1400, true, true}},
       2400,
       false},
      {"calls at 0, 0.7 and 1.4 s after a finish",
       {{0, false, true}, {700, true, false}, {1400, true, false}},
       2400,
       false},
      // A finish repeated without end adds nothing: the window runs from the first.
      {"a repeated finish",
       {{0, true, false}, {100, false, true}, {600, false, true}, {1100, false, true}},
       1100,
       true},
      {"a repeated finish after text that went on",
       {{0, true, true}, {300, true, false}, {800, false, true}, {1200, false, true}},
       1300,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWindow window;
    for (const auto& chunk : c.chunks) {
      window.on_chunk(start + milliseconds(chunk.at_ms), chunk.added, chunk.finish);
    }
    if (c.whole_at_ms < 0) {
      EXPECT_FALSE(window.whole_at());
      EXPECT_FALSE(window.finished());
    } else {
      ASSERT_TRUE(window.whole_at());
      EXPECT_EQ(*window.whole_at() - start, milliseconds(c.whole_at_ms));
    }
    EXPECT_EQ(window.stands(), c.stands);
  }
}

TEST(AnswerWindow, AWindowNearTheClocksEndSaturates) {
  AnswerWindow window(std::chrono::hours(1));
  window.on_chunk(Clock::time_point::max() - std::chrono::minutes(1), false, true);
  EXPECT_EQ(window.whole_at(), Clock::time_point::max());
}

}  // namespace
}  // namespace quorl::streaming
