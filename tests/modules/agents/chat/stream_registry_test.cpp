/*
 * Checks the lifetime rules of two registries keyed by a string id, one handing out cancel flags
 * and one handing out records of running turns. A guard enters its id on construction and takes
 * the entry out on destruction, provided the entry is still its own. Optionals and inner scopes
 * fix the moment each guard ends, and lookups before and after show the effect.
 */
#include "modules/agents/chat/stream_registry.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "modules/agents/chat/inflight_streams.hpp"

namespace korvane::agents::chat {
namespace {

TEST(StreamRegistries, GuardsRegisterAndRemoveInAnyOrder) {
  for (bool stream_first : {true, false}) {
    StreamRegistry streams;
    InflightStreams inflight;
    std::optional<StreamGuard> stream_guard(std::in_place, streams, "s1");
    std::optional<InflightGuard> inflight_guard(std::in_place, inflight, "s1", "fix it");
    EXPECT_EQ(streams.find("s1"), stream_guard->cancel_flag());
    EXPECT_FALSE(stream_guard->cancelled());
    auto record = inflight.find("s1");
    ASSERT_EQ(record, inflight_guard->record());
    EXPECT_EQ(record->snapshot.prompt, "fix it");
    EXPECT_TRUE(record->snapshot.parts.empty());
    if (stream_first) {
      stream_guard.reset();
      inflight_guard.reset();
    } else {
      inflight_guard.reset();
      stream_guard.reset();
    }
    EXPECT_EQ(streams.size(), 0u);
    EXPECT_EQ(inflight.size(), 0u);
  }
}

TEST(StreamRegistries, EarlierRunsGuardNeverRemovesALaterRunsEntry) {
  StreamRegistry streams;
  InflightStreams inflight;
  std::optional<StreamGuard> first(std::in_place, streams, "s");
  std::optional<InflightGuard> first_record(std::in_place, inflight, "s", "one");
  // This copy outlives the guard, so the flag can still be set after the first run has gone
  // without touching the second run's flag.
  auto first_flag = first->cancel_flag();
  {
    StreamGuard second(streams, "s");
    InflightGuard second_record(inflight, "s", "two");
    EXPECT_EQ(streams.find("s"), second.cancel_flag());
    EXPECT_NE(first_flag, second.cancel_flag());
    EXPECT_EQ(inflight.find("s")->snapshot.prompt, "two");
    // The first run ends while the second still runs.
    first.reset();
    first_record.reset();
    EXPECT_EQ(streams.find("s"), second.cancel_flag());
    EXPECT_EQ(inflight.find("s"), second_record.record());
    // The first run's holders keep their own flag.
    first_flag->store(true);
    EXPECT_FALSE(second.cancelled());
  }
  EXPECT_EQ(streams.size(), 0u);
  EXPECT_EQ(inflight.size(), 0u);
}

TEST(StreamRegistries, MovedGuardRemovesOnce) {
  StreamRegistry streams;
  std::optional<StreamGuard> moved;
  {
    StreamGuard guard(streams, "s");
    // The moved-from guard dies at the closing brace. The entry must survive that and go only with
    // the guard that took it over.
    moved.emplace(std::move(guard));
  }
  EXPECT_NE(streams.find("s"), nullptr);
  moved.reset();
  EXPECT_EQ(streams.find("s"), nullptr);
}

TEST(InflightGuard, StartTimeInMillisecondsAndZeroBeforeEpoch) {
  using namespace std::chrono;
  InflightStreams inflight;
  InflightGuard before(inflight, "a", "", system_clock::time_point(-seconds(5)));
  EXPECT_EQ(before.record()->snapshot.started_at_ms, 0u);
  // 1700000000 s plus 123456 µs is 1700000000123.456 ms, and the fraction is dropped. A time
  // before the epoch gives 0, as the unsigned field cannot hold it.
  InflightGuard after(inflight, "b", "",
                      system_clock::time_point(seconds(1700000000) + microseconds(123456)));
  EXPECT_EQ(after.record()->snapshot.started_at_ms, 1700000000123u);
}

}  // namespace
}  // namespace korvane::agents::chat
