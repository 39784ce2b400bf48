/*
 * Exercises the application shell through its handle: states are registered and looked up by their
 * C++ type, and named events go to attached recorders. Each test builds an App of its own, so
 * states and recorders do not carry over from one test to the next. A state has to be registered
 * before state() may ask for it, and a recorder has to be attached before an event is emitted,
 * since earlier events are not replayed. The destruction test shares a log between its states and
 * the test body, so that the log can be read after the App is gone.
 */
#include "app/app_handle.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"

namespace korvane::app {
namespace {

struct Counter {
  int value = 0;
};

TEST(AppHandle, StatesAreFoundByTypeAndSharedAcrossHandleCopies) {
  App app;
  AppHandle a = app.handle();
  AppHandle b = a;
  // try_state answers null for a type nobody registered, where state aborts the process.
  EXPECT_EQ(a.try_state<Counter>(), nullptr);
  ASSERT_TRUE(a.manage(Counter{1}));
  // The shared_ptr type itself is the key, so the lookups below name std::shared_ptr<std::string>
  // and not std::string.
  ASSERT_TRUE(a.manage(std::make_shared<std::string>("shared")));
  // Written through b and read through a fresh handle: 1 + 41 = 42 shows that no handle has a
  // state table of its own.
  b.state<Counter>().value += 41;
  EXPECT_EQ(app.handle().state<Counter>().value, 42);

  // A shared-handle state: copies of the handle address the same object.
  auto copy = a.state<std::shared_ptr<std::string>>();
  *copy += "!";
  EXPECT_EQ(*b.state<std::shared_ptr<std::string>>(), "shared!");
}

TEST(AppHandle, SecondRegistrationOfATypeIsRefusedAndTheFirstStays) {
  App app;
  EXPECT_TRUE(app.handle().manage(Counter{1}));
  EXPECT_FALSE(app.handle().manage(Counter{2}));
  EXPECT_EQ(app.handle().state<Counter>().value, 1);
}

TEST(AppHandle, ImmovableStatesAreConstructedInPlace) {
  struct Guarded {
    explicit Guarded(int v) : value(v) {}
    // A mutex can be neither copied nor moved, so a finished Guarded could not be handed to
    // manage; emplace takes the constructor arguments instead.
    std::mutex mutex;
    int value;
  };
  App app;
  ASSERT_TRUE(app.handle().emplace<Guarded>(7));
  EXPECT_FALSE(app.handle().emplace<Guarded>(8));
  auto& state = app.handle().state<Guarded>();
  std::lock_guard lock(state.mutex);
  EXPECT_EQ(state.value, 7);
}

TEST(AppHandleDeathTest, LookingUpAnUnregisteredStateAborts) {
  App app;
  EXPECT_DEATH(app.handle().state<Counter>(), "state not managed for type");
}

// A state that holds a handle to its own shell and logs its destruction.
struct Holder {
  AppHandle handle;
  std::shared_ptr<std::vector<std::string>> log;
  std::string name;
  Holder(AppHandle h, std::shared_ptr<std::vector<std::string>> l, std::string n)
      : handle(std::move(h)), log(std::move(l)), name(std::move(n)) {}
  // The destructor below suppresses the implicit move constructor, so it has to be asked for. A
  // copy would leave the temporary with its log and name, and it would log too early.
  Holder(Holder&&) = default;
  ~Holder() {
    // Moving from a shared_ptr leaves it null, so a moved-from Holder stays silent here.
    if (log && !name.empty()) log->push_back(name);
  }
};
// States are keyed by type, so a second plain Holder would be refused; deriving gives the same
// behaviour under another key.
struct SecondHolder : Holder {
  using Holder::Holder;
};

TEST(App, DestroysStatesInReverseOrderEvenWhenTheyHoldTheHandle) {
  auto log = std::make_shared<std::vector<std::string>>();
  {
    App app;
    app.handle().manage(Holder(app.handle(), log, "first"));
    app.handle().manage(SecondHolder(app.handle(), log, "second"));
    // The moved-from temporaries have logged nothing.
    EXPECT_TRUE(log->empty());
  }
  // Both states are gone (no cycle keeps them alive), last registered first.
  EXPECT_EQ(*log, (std::vector<std::string>{"second", "first"}));
}

TEST(AppHandle, EventNamesAreCheckedBeforeEmitting) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The empty name passes because only the characters present are checked. The last name ends in a
  // two-byte UTF-8 letter and fails: letters outside ASCII do not count as alphanumeric.
  const std::vector<Case> cases = {
      {"chat-text-delta", true}, {"ns:topic/sub_event-2", true}, {"", true},
      {"chat text", false},      {"chat.delta", false},          {"caf\xC3\xA9", false},
  };
  App app;
  auto recorder = app.handle().attach_recorder();
  for (const auto& c : cases) {
    auto result = app.handle().emit(c.name, {{"k", 1}});
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(result.error().to_string(),
                "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + c.name);
    }
  }
  EXPECT_EQ(recorder->names(),
            (std::vector<std::string>{"chat-text-delta", "ns:topic/sub_event-2", ""}));
}

TEST(AppHandle, RecorderSeesEventsInOrderWithPayloadKeyOrderKept) {
  App app;
  AppHandle handle = app.handle();
  EXPECT_TRUE(handle.emit("before", {{"x", 0}}).has_value());  // nobody listens: no effect
  auto recorder = handle.attach_recorder();
  // ordered_json keeps insertion order. A sorting json type would put "a" first and break the dump
  // compared below.
  nlohmann::ordered_json payload;
  payload["session_id"] = "s";
  payload["text"] = "hi";
  payload["a"] = nullptr;
  ASSERT_TRUE(handle.emit("chat-text-delta", payload));
  ASSERT_TRUE(handle.emit("chat-error", {{"session_id", "s"}}));
  ASSERT_TRUE(handle.emit("chat-text-delta", {{"session_id", "s"}, {"text", "2"}}));

  const auto events = recorder->events();
  // Three and not four: "before" was emitted while no recorder was attached.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload.dump(), R"({"session_id":"s","text":"hi","a":null})");
  EXPECT_EQ(recorder->names(),
            (std::vector<std::string>{"chat-text-delta", "chat-error", "chat-text-delta"}));
  const auto deltas = recorder->payloads("chat-text-delta");
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[1]["text"], "2");
}

TEST(AppHandle, EmittingFromManyThreadsLosesNothingAndKeepsEachThreadsOrder) {
  App app;
  auto recorder = app.handle().attach_recorder();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([handle = app.handle(), t] {
      // ASSERT_TRUE returns from the lambda only, so a failed emit ends this thread's loop and the
      // missing events then show in the total.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(handle.emit("tick", {{"t", t}, {"i", i}}));
    });
  }
  for (auto& th : threads) th.join();
  const auto events = recorder->events();
  ASSERT_EQ(events.size(), size_t{kThreads * kEach});
  // next[t] is the i expected next from thread t. Threads may interleave freely, but each one's
  // events must count 0 to 199 without a gap.
  std::vector<int> next(kThreads, 0);
  for (const auto& e : events) {
    const int t = e.payload["t"];
    EXPECT_EQ(e.payload["i"].get<int>(), next[t]++);
  }
}

TEST(AppHandle, DroppedRecorderStopsRecordingAndOthersGoOn) {
  App app;
  auto kept = app.handle().attach_recorder();
  auto dropped = app.handle().attach_recorder();
  // The weak_ptr watches without owning, so its expiry after the reset shows that the shell keeps
  // no owning reference to a recorder.
  std::weak_ptr<EventRecorder> watch = dropped;
  dropped.reset();
  EXPECT_TRUE(watch.expired());
  ASSERT_TRUE(app.handle().emit("e", nullptr));
  EXPECT_EQ(kept->events().size(), 1u);
}

TEST(AppHandle, RefusingRecorderFailsEveryEmitWithItsTextAndNobodySeesTheEvent) {
  App app;
  auto other = app.handle().attach_recorder();
  ASSERT_TRUE(app.handle().emit("before", nullptr));
  auto refusing = app.handle().attach_recorder();
  refusing->refuse("window closed");
  auto result = app.handle().emit("after", {{"k", 1}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "window closed");
  // This recorder was attached first and still lacks "after", so a refusal is found before the
  // event is delivered to anyone.
  EXPECT_EQ(other->names(), std::vector<std::string>{"before"});
  EXPECT_TRUE(refusing->events().empty());
  // An invalid name is still reported as such.
  EXPECT_EQ(app.handle().emit("a b", nullptr).error().to_string(),
            "only alphanumeric, '-', '/', ':', '_' permitted for event names: a b");
}

}  // namespace
}  // namespace korvane::app
