/*
 * Tests base::Chan: a send waits for its receiver, a timed receive gives up, closing wakes blocked
 * senders and receivers and fails later sends, and concurrent sends each arrive once.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Chan, SendBlocksUntilReceived) {
  base::Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(42));
    sent = true;
  });
  // Sleeping lets the sender block, so sent still false shows Send waited.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(), 42);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, RecvTimesOut) {
  base::Chan<int> ch;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.RecvFor(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Chan, CloseWakesBlockedReceiverAndSender) {
  base::Chan<int> ch;
  std::thread r([&] { EXPECT_EQ(ch.Recv(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  r.join();

  base::Chan<int> ch2;
  std::thread s([&] { EXPECT_FALSE(ch2.Send(1)); });
  std::this_thread::sleep_for(20ms);
  ch2.Close();
  s.join();
  EXPECT_FALSE(ch2.Send(2));
}

TEST(Chan, ManySendersEachDeliveredOnce) {
  base::Chan<int> ch;
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) senders.emplace_back([&, i] { EXPECT_TRUE(ch.Send(i)); });
  int sum = 0;
  for (int i = 0; i < 8; ++i) sum += *ch.Recv();
  for (auto& t : senders) t.join();
  // Values 0 to 7 sum to 28, so a lost or doubled value shows; TryRecv then finds nothing left.
  EXPECT_EQ(sum, 28);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

}  // namespace
