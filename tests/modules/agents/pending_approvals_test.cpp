/*
 * Checks that copies of PendingApprovals act as handles to one map of waiting senders, keyed by
 * call id.
 */
#include "modules/agents/pending_approvals.hpp"

#include <gtest/gtest.h>

namespace korvane::agents {
namespace {

TEST(PendingApprovals, CopiesShareTheMapAndANewerSenderClosesTheOlder) {
  PendingApprovals pending;
  PendingApprovals copy = pending;
  auto [first_tx, first_rx] = app::oneshot<ApprovalResponse>();
  auto [second_tx, second_rx] = app::oneshot<ApprovalResponse>();
  pending.insert("c1", std::move(first_tx));
  copy.insert("c1", std::move(second_tx));
  // Inserting through the copy replaced and destroyed the first sender, so this returns Closed
  // instead of blocking.
  EXPECT_EQ(first_rx.receive().error(), app::RecvError::Closed);

  auto taken = copy.take("c1");
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(std::move(*taken).send(Deny{"no"}));
  auto answer = second_rx.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<Deny>(*answer).message, std::optional<std::string>("no"));
  // Taking through one handle removes the entry for both.
  EXPECT_FALSE(pending.take("c1").has_value());
}

}  // namespace
}  // namespace korvane::agents
