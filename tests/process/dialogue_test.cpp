#include "process/dialogue.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <string>

#include "process_probe.hpp"

namespace korvane::process {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point far() { return std::chrono::steady_clock::now() + 600s; }

TEST(ProcessDialogue, EachAnswerArrivesBeforeTheNextQuestionIsWritten) {
  auto dialogue = Dialogue::start(Command{"cat"}, far());
  ASSERT_TRUE(dialogue) << dialogue.error().to_string();
  auto first = dialogue->exchange(std::string("a\0b\0", 4), '\0', 2);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, std::string("a\0b\0", 4));
  // The next question is made of the answer: the child is still there to take it.
  auto second = dialogue->exchange(*first + *first, '\0', 4);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, *first + *first);
}

TEST(ProcessDialogue, WhatComesPastTheAnswersEndStartsTheNextAnswer) {
  auto dialogue = Dialogue::start(Command{"cat"}, far());
  ASSERT_TRUE(dialogue);
  auto first = dialogue->exchange("one\ntwo\n", '\n', 1);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, "one\n");
  auto second = dialogue->exchange("", '\n', 1);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, "two\n");
}

TEST(ProcessDialogue, ABatchLargerThanBothPipesDoesNotBlockEitherSide) {
  // The child answers while the questions are still being written: written whole before
  // reading, 4 MiB would fill both pipes and block both processes.
  std::string questions;
  for (int i = 0; questions.size() < (4u << 20); ++i) questions += std::to_string(i) + '\n';
  const auto lines = static_cast<std::size_t>(std::count(questions.begin(), questions.end(), '\n'));
  auto dialogue = Dialogue::start(Command{"cat"}, far());
  ASSERT_TRUE(dialogue);
  auto answer = dialogue->exchange(questions, '\n', lines);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, questions);
}

TEST(ProcessDialogue, AChildThatStopsReadingOrAnsweringFailsTheExchange) {
  // With SIGPIPE at its default, as in a program that never set it: a write to a child that
  // stopped reading must fail the exchange, not end the program.
  struct sigaction before {};
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &deflt, &before);
  const std::string big(1 << 20, 'x');
  struct Case {
    const char* script;
    std::string questions;
  };
  for (const Case& c : {Case{"exit 0", big}, Case{"head -c 3", "ab\ncd\n"}}) {
    SCOPED_TRACE(c.script);
    auto dialogue = Dialogue::start(Command{"sh", {"-c", c.script}}, far());
    ASSERT_TRUE(dialogue);
    auto answer = dialogue->exchange(c.questions, '\n', 2);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Error::Kind::kIo) << answer.error().to_string();
    // And every later one, at once.
    auto again = dialogue->exchange("ab\n", '\n', 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Error::Kind::kIo);
  }
  sigaction(SIGPIPE, &before, nullptr);
}

TEST(ProcessDialogue, TheDeadlineAndTheStopTokenEndTheChild) {
  for (bool stop_it : {false, true}) {
    SCOPED_TRACE(stop_it ? "stop" : "deadline");
    std::stop_source source;
    if (stop_it) source.request_stop();
    auto dialogue = Dialogue::start(Command{"sleep", {"600"}},
                                    stop_it ? far() : std::chrono::steady_clock::now() + 100ms,
                                    source.get_token());
    ASSERT_TRUE(dialogue);
    auto answer = dialogue->exchange("q\n", '\n', 1);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, stop_it ? Error::Kind::kStopped : Error::Kind::kTimedOut);
    // The child was killed and reaped: its pid names no process of ours any more.
    EXPECT_FALSE(test::process_alive(answer.error().pid));
  }
}

}  // namespace
}  // namespace korvane::process
