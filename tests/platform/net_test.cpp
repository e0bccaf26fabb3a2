#include "platform/net.h"

#include <gtest/gtest.h>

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

}  // namespace
