// The bounded broadcast channel: fan-out, lag reports, close, waiting with a time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/broadcast.hpp"

using namespace dravik::rt;
using namespace std::chrono_literals;
using Status = RecvResult<int>::Status;

TEST(Broadcast, EveryReceiverSeesEveryLaterValueInOrder) {
  auto [tx, rx1] = broadcast_channel<int>(8);
  EXPECT_EQ(tx.send(1), 1u);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(tx.send(3), 2u);

  for (int want : {1, 2, 3}) {
    auto r = rx1.try_recv();
    ASSERT_EQ(r.status, Status::Value);
    EXPECT_EQ(*r.value, want);
  }
  for (int want : {2, 3}) {
    auto r = rx2.try_recv();
    ASSERT_EQ(r.status, Status::Value);
    EXPECT_EQ(*r.value, want);
  }
  EXPECT_EQ(rx1.try_recv().status, Status::Empty);
  EXPECT_EQ(rx2.try_recv().status, Status::Empty);
}

TEST(Broadcast, NoReceiverDropsTheValue) {
  auto [tx, rx] = broadcast_channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(7), 0u);
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().status, Status::Empty);
  tx.send(8);
  EXPECT_EQ(*late.try_recv().value, 8);
}

TEST(Broadcast, LaggingReceiverLearnsTheCountAndContinues) {
  auto [tx, slow] = broadcast_channel<int>(256);
  auto fast = tx.subscribe();
  // The sender never waits for the slow receiver.
  for (int i = 0; i < 300; ++i) {
    tx.send(i);
    ASSERT_EQ(*fast.try_recv().value, i);
  }
  auto r = slow.try_recv();
  ASSERT_EQ(r.status, Status::Lagged);
  EXPECT_EQ(r.lagged, 44u);
  for (int want = 44; want < 300; ++want) {
    auto v = slow.try_recv();
    ASSERT_EQ(v.status, Status::Value);
    ASSERT_EQ(*v.value, want);
  }
  EXPECT_EQ(slow.try_recv().status, Status::Empty);

  // Lagging again later reports only the new loss.
  for (int i = 0; i < 1000; ++i) tx.send(i);
  r = slow.try_recv();
  ASSERT_EQ(r.status, Status::Lagged);
  EXPECT_EQ(r.lagged, 1000u - 256u);
  EXPECT_EQ(*slow.try_recv().value, 744);
}

TEST(Broadcast, ClosesAfterTheLastSenderOnceDrained) {
  auto [tx, rx] = broadcast_channel<std::string>(4);
  {
    auto tx2 = tx;
    tx2.send("a");
    { auto gone = std::move(tx); }
    tx2.send("b");
  }
  EXPECT_EQ(*rx.try_recv().value, "a");
  EXPECT_EQ(*rx.recv_for(10s).value, "b");
  EXPECT_EQ(rx.try_recv().status, RecvResult<std::string>::Status::Closed);
  EXPECT_EQ(rx.recv_for(10s).status, RecvResult<std::string>::Status::Closed);
}

TEST(Broadcast, WaitReturnsOnSendOrTimeout) {
  auto [tx, rx] = broadcast_channel<int>(4);
  EXPECT_EQ(rx.recv_for(20ms).status, Status::Empty);
  std::thread later([&, &tx = tx] {
    std::this_thread::sleep_for(30ms);
    tx.send(42);
  });
  auto r = rx.recv_for(30s);
  later.join();
  ASSERT_EQ(r.status, Status::Value);
  EXPECT_EQ(*r.value, 42);
}

// An untimed wait ends with a value, or Empty once its stop is requested from elsewhere
// (a stop asked before the wait included), while the senders live on.
TEST(Broadcast, WaitEndsOnValueOrStop) {
  auto [tx, rx] = broadcast_channel<int>(4);
  std::stop_source stopper;
  tx.send(7);
  auto first = rx.recv(stopper.get_token());
  ASSERT_EQ(first.status, Status::Value);
  EXPECT_EQ(*first.value, 7);
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    stopper.request_stop();
  });
  EXPECT_EQ(rx.recv(stopper.get_token()).status, Status::Empty);
  later.join();
  EXPECT_EQ(rx.recv(stopper.get_token()).status, Status::Empty);
}

// With a byte bound, big values leave the ring early: a receiver that fell behind hears
// how many it missed; the newest value is held even when it alone passes the bound.
TEST(Broadcast, ByteBoundDropsTheOldestBigValues) {
  using S = RecvResult<std::string>::Status;
  auto [tx, rx] = broadcast_channel<std::string>(256, 3000, [](const std::string& s) { return s.size(); });
  for (int i = 0; i < 10; ++i) tx.send(std::string(1000, static_cast<char>('a' + i)));
  auto lag = rx.try_recv();
  ASSERT_EQ(lag.status, S::Lagged);
  EXPECT_EQ(lag.lagged, 7u);
  for (char want : {'h', 'i', 'j'}) {
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, S::Value);
    EXPECT_EQ((*r.value)[0], want);
  }
  tx.send(std::string(5000, 'z'));
  auto big = rx.try_recv();
  ASSERT_EQ(big.status, S::Value);
  EXPECT_EQ(big.value->size(), 5000u);
}
