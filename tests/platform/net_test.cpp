#include "platform/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A listener on a free loopback port and a connected pair of sockets.
struct Pair {
  std::unique_ptr<platform::Listener> listener;
  platform::SocketPtr client, server;
};

Pair connectPair() {
  for (int port = 24100; port < 24200; ++port) {
    auto [l, err] = platform::Listen("127.0.0.1", port);
    if (err) continue;
    Pair p;
    p.listener = std::move(l);
    std::thread t([&] { p.server = p.listener->Accept().value; });
    p.client = platform::Dial("127.0.0.1", port).value;
    t.join();
    return p;
  }
  ADD_FAILURE() << "no free port";
  return {};
}

TEST(Net, ListenOnTakenPortNamesAddress) {
  auto p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  // The port of the pair's listener is in use now.
  std::string addr = p.server->PeerAddress();
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  for (int port = 24100; port < 24200; ++port) {
    auto [l, err] = platform::Listen("127.0.0.1", port);
    if (err) {
      EXPECT_EQ(err.Text().rfind("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind:", 0), 0u)
          << err;
      return;
    }
  }
}

TEST(Net, LineReaderSplitsLinesAndKeepsWhatFollows) {
  auto p = connectPair();
  ASSERT_TRUE(p.client);
  std::string longLine(10000, 'x');
  ASSERT_FALSE(p.client->WriteAll("one\r\n" + longLine + "\nrest-bytes"));
  p.client->Shutdown();
  platform::LineReader r(p.server, 16);
  EXPECT_EQ(r.ReadLine().value, "one\r\n");
  EXPECT_EQ(r.ReadLine().value, longLine + "\n");
  char buf[4];
  ASSERT_FALSE(r.ReadFull(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "rest");
  auto [line, err] = r.ReadLine();  // "-bytes" never gets its newline
  EXPECT_TRUE(err);
  EXPECT_EQ(line, "");
}

TEST(Net, ShutdownCutsABlockedRead) {
  auto p = connectPair();
  ASSERT_TRUE(p.server);
  std::thread t([&] {
    platform::LineReader r(p.server);
    EXPECT_TRUE(r.ReadLine().err);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  p.server->Shutdown();
  t.join();
}

TEST(Net, DialRefusedIsAnError) {
  auto [s, err] = platform::Dial("127.0.0.1", 1);
  EXPECT_FALSE(s);
  EXPECT_TRUE(err);
}

TEST(Net, LineReaderBoundsLineLength) {
  auto p = connectPair();
  ASSERT_TRUE(p.client);
  // A line of exactly the bound is read; one byte more is refused as soon as it is seen, without
  // waiting for a newline that may never come.
  ASSERT_FALSE(p.client->WriteAll(std::string(100, 'a') + "\n" + std::string(101, 'b')));
  platform::LineReader r(p.server, 16, 100);
  EXPECT_EQ(r.ReadLine().value.size(), 101u);
  EXPECT_EQ(r.ReadLine().err, platform::ErrLineTooLong);
}

TEST(Net, PeerUidOfALoopbackConnectionIsOurs) {
  auto p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  auto [uid, err] = p.server->PeerUid();
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(uid, platform::OwnUid());
  EXPECT_EQ(p.client->PeerUid().value, platform::OwnUid());  // either end
}

// A writer blocked on a peer that reads nothing holds its lock; an offered line must not wait for
// it, and must come out once the peer reads again.
TEST(Net, OfferNeverWaitsOnABusyWriter) {
  auto p = connectPair();
  ASSERT_TRUE(p.client && p.server);
  platform::LineWriter w(p.server);
  std::atomic<bool> started{false};
  std::atomic<bool> writing{true};
  std::thread blocked([&] {
    started = true;
    (void)w.Write(std::string(64 << 20, 'x'));  // far more than the socket buffers hold
    writing = false;
  });
  // On a loaded machine the writer may take a while to reach its send.
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  w.Offer("push");  // would hang here if it waited for the writer's lock
  EXPECT_TRUE(writing);
  // Read everything: the big write, then the offered line right after it. Should the offered line
  // have gone out first after all, the big one is still read, so the writer always ends.
  platform::LineReader r(p.client);
  std::string line = r.ReadLine().value;
  if (line == "push\n") {
    (void)r.ReadLine();
    blocked.join();
    FAIL() << "the offered line went out before the writer began";
  }
  blocked.join();
  EXPECT_EQ(line.size(), (64u << 20) + 5);
  EXPECT_EQ(line.substr(line.size() - 5), "push\n");
}

}  // namespace
