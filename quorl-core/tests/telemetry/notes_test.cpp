#include "telemetry/notes.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trace_recorder.hpp"

namespace quorl::telemetry {
namespace {

// Every listener hears every note while it listens; a trace sink set later changes nothing.
TEST(PassedOverNotes, ReachEveryListenerWhateverTheTraceSink) {
  std::vector<std::string> first;
  std::vector<std::string> second;
  note_passed_over("before anyone listens");
  {
    auto a = listen_to_passed_over([&](std::string_view note) { first.emplace_back(note); });
    note_passed_over("one");
    {
      auto b = listen_to_passed_over([&](std::string_view note) { second.emplace_back(note); });
      // A sink for traces replaces the one before it, never the listeners.
      korvane::testing::TraceRecorder recorder;
      note_passed_over("two");
    }
    note_passed_over("three");
    // Moved, the listening goes on in its new place.
    NoteListening moved = std::move(a);
    note_passed_over("four");
  }
  note_passed_over("after everyone stopped");
  EXPECT_EQ(first, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(second, (std::vector<std::string>{"two"}));
}

// Notes come from any thread, while listenings start and end on another.
TEST(PassedOverNotes, NotesFromOtherThreadsArriveWhole) {
  std::mutex mutex;
  std::vector<std::string> heard;
  auto listening = listen_to_passed_over([&](std::string_view note) {
    std::lock_guard lock(mutex);
    heard.emplace_back(note);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) note_passed_over("t" + std::to_string(t));
    });
  }
  for (int i = 0; i < 50; ++i) {
    auto other = listen_to_passed_over([](std::string_view) {});
  }
  for (auto& thread : threads) thread.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard.size(), 200u);
  for (const auto& note : heard) EXPECT_EQ(note.size(), 2u) << note;
}

}  // namespace
}  // namespace quorl::telemetry
