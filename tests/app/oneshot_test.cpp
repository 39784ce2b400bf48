#include "app/oneshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace korvane::app {
namespace {

TEST(Oneshot, ValueSentFromAnotherThreadArrives) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable { ASSERT_TRUE(std::move(tx).send("yes")); });
  auto got = rx.receive();
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "yes");
}

TEST(Oneshot, DroppedSenderClosesTheChannelWhileTheReceiverWaits) {
  auto [tx, rx] = oneshot<int>();
  std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  auto got = rx.receive();
  dropper.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), RecvError::Closed);
}

TEST(Oneshot, StopRequestEndsAWaitingReceive) {
  auto [tx, rx] = oneshot<int>();
  std::stop_source stop;
  tl::expected<int, RecvError> got = 0;
  // A structured binding is captured through a reference of its own: clang 14 takes no other.
  std::thread waiter([&got, &stop, &receiver = rx] { got = receiver.receive(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), RecvError::Stopped);
  // The sender is still alive: a value that arrives before the wait wins over the stop.
  ASSERT_TRUE(std::move(tx).send(5));
  EXPECT_EQ(rx.receive(stop.get_token()).value(), 5);
}

TEST(Oneshot, SendingToADroppedReceiverGivesTheValueBack) {
  auto [tx, rx] = oneshot<std::string>();
  { auto gone = std::move(rx); }
  auto sent = std::move(tx).send("late");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "late");
}

}  // namespace
}  // namespace korvane::app
