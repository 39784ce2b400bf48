#include "modules/agents/tools/ask_question/pending_questions.hpp"

#include <gtest/gtest.h>

#include "modules/agents/tools/todo/todo_store.hpp"

namespace korvane::agents::tools {
namespace {

using ask_question::AskQuestionAnswers;
using ask_question::AskQuestionResponse;
using ask_question::PendingQuestions;

TEST(PendingQuestions, AnsweringSideTakesTheSenderAndTheWaiterGetsTheAnswer) {
  PendingQuestions map;
  PendingQuestions shared_copy = map;
  auto [tx, rx] = app::oneshot<AskQuestionResponse>();
  map.insert("req-1", std::move(tx));
  EXPECT_EQ(shared_copy.size(), 1u);

  auto sender = shared_copy.take("req-1");
  ASSERT_TRUE(sender.has_value());
  EXPECT_EQ(map.size(), 0u);
  // Taking moves the entry out, so one request cannot be answered twice.
  EXPECT_FALSE(shared_copy.take("req-1").has_value());
  ASSERT_TRUE(std::move(*sender).send(AskQuestionAnswers{{{"q1", "yes"}}}));

  auto got = rx.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<AskQuestionAnswers>(*got).answers.at("q1"), "yes");
}

TEST(PendingQuestions, ReplacedOrRemovedSenderClosesItsWaiter) {
  PendingQuestions map;
  auto [first_tx, first_rx] = app::oneshot<AskQuestionResponse>();
  auto [second_tx, second_rx] = app::oneshot<AskQuestionResponse>();
  map.insert("req", std::move(first_tx));
  map.insert("req", std::move(second_tx));
  EXPECT_EQ(map.size(), 1u);
  // The second insert destroyed the first sender, which ends that wait with Closed instead of
  // leaving it hanging.
  EXPECT_EQ(first_rx.receive().error(), app::RecvError::Closed);

  map.remove("req");
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(second_rx.receive().error(), app::RecvError::Closed);
}

TEST(TodoStore, CopiesShareTheListsAndSessionsStayApart) {
  todo::TodoStore store;
  todo::TodoStore copy = store;
  (*copy.lock())["s1"].push_back({"a1b2c3d4", "Add test", "Adding test", "pending"});
  {
    auto lists = store.lock();
    ASSERT_EQ(lists->count("s1"), 1u);
    // count looks without inserting, whereas operator[] would create an empty s2 list.
    EXPECT_EQ(lists->count("s2"), 0u);
    EXPECT_EQ(
        todo::to_json(lists->at("s1")[0]).dump(),
        R"({"id":"a1b2c3d4","content":"Add test","active_form":"Adding test","status":"pending"})");
  }
}

}  // namespace
}  // namespace korvane::agents::tools
