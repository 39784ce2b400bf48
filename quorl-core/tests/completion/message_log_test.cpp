#include "completion/message_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl::completion {
namespace {

std::vector<std::string> texts(const MessageList& list) {
  std::vector<std::string> out;
  for (const auto& message : list) out.push_back(message.rag_text().value_or("?"));
  return out;
}

MessageLog log_of(int count) {
  MessageLog log;
  for (int k = 0; k < count; ++k) log.push_back(Message::user("m" + std::to_string(k)));
  return log;
}

// A span handed out keeps showing the same messages at the same addresses while the log grows
// past many chunk boundaries, and after the log itself is gone.
TEST(MessageLog, ASpanStaysAsItWasWhileTheLogGrows) {
  for (int taken_at : {0, 1, 31, 32, 33, 64, 100}) {
    SCOPED_TRACE(taken_at);
    MessageSpan span;
    std::vector<const Message*> addresses;
    {
      MessageLog log = log_of(taken_at);
      span = log.prefix(taken_at);
      for (std::size_t k = 0; k < span.size(); ++k) addresses.push_back(&span[k]);
      for (int k = 0; k < 150; ++k) log.push_back(Message::user("later"));
      EXPECT_EQ(log.size(), static_cast<std::size_t>(taken_at) + 150);
      EXPECT_EQ(log.prefix(log.size())[taken_at].rag_text(), "later");
      EXPECT_EQ(span.log_id(), log.prefix(1).log_id());
    }
    ASSERT_EQ(span.size(), static_cast<std::size_t>(taken_at));
    for (std::size_t k = 0; k < span.size(); ++k) {
      EXPECT_EQ(&span[k], addresses[k]);
      EXPECT_EQ(span[k].rag_text(), "m" + std::to_string(k));
    }
  }
}

TEST(MessageLog, EveryLogHasItsOwnIdAndAMovedLogKeepsIt) {
  MessageLog a = log_of(2);
  MessageLog b = log_of(2);
  EXPECT_NE(a.prefix(2).log_id(), b.prefix(2).log_id());
  const auto id = a.prefix(2).log_id();
  MessageLog moved = std::move(a);
  EXPECT_EQ(moved.prefix(2).log_id(), id);
  EXPECT_EQ(moved.size(), 2u);
  // The emptied log is a log of its own: what it gets next is not the moved log's.
  a.push_back(Message::user("new"));
  EXPECT_NE(a.prefix(1).log_id(), id);
  EXPECT_EQ(a.size(), 1u);
}

// The messages taken out are the same whether a span still shares them (copied, the span
// unchanged) or not (moved).
TEST(MessageLog, TakingTheNewMessagesLeavesAHeldSpanIntact) {
  struct Case {
    const char* name;
    int size;
    std::size_t from;
    bool hold_span;
  };
  for (const Case& c : std::vector<Case>{{"none held", 40, 3, false},
                                         {"span held", 40, 3, true},
                                         {"from the end", 5, 5, true},
                                         {"from a later chunk", 70, 65, false}}) {
    SCOPED_TRACE(c.name);
    MessageLog log = log_of(c.size);
    MessageSpan held;
    if (c.hold_span) held = log.prefix(log.size());
    auto taken = std::move(log).take_from(c.from);
    ASSERT_EQ(taken.size(), c.size - c.from);
    for (std::size_t k = 0; k < taken.size(); ++k) {
      EXPECT_EQ(taken[k].rag_text(), "m" + std::to_string(c.from + k));
    }
    for (std::size_t k = 0; k < held.size(); ++k) {
      EXPECT_EQ(held[k].rag_text(), "m" + std::to_string(k));
    }
  }
}

TEST(MessageList, ReadsItsOwnMessagesAroundTheSharedSpanInOrder) {
  MessageLog log = log_of(3);
  MessageList list({Message::system("p")}, log.prefix(2), {Message::user("prompt")});
  EXPECT_EQ(list.len(), 4u);
  EXPECT_EQ(list.first(), Message::system("p"));
  EXPECT_EQ(texts(list), (std::vector<std::string>{"?", "m0", "m1", "prompt"}));

  // Equal to the same messages split another way, or all its own.
  std::vector<Message> all{Message::system("p"), Message::user("m0"), Message::user("m1"),
                           Message::user("prompt")};
  EXPECT_EQ(list, MessageList(*OneOrMany<Message>::many(all)));
  EXPECT_NE(list, MessageList({Message::system("p")}, log.prefix(3), {Message::user("prompt")}));
  EXPECT_EQ(MessageList(list).into_vec(), all);
  auto json = to_json(list);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, *to_json(*OneOrMany<Message>::many(all)));
}

}  // namespace
}  // namespace quorl::completion
