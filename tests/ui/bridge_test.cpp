// The bridge to the admin channel, against a fake agent that speaks the same lines and, like the
// agent, pushes only to its newest connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "agent_bridge.h"

using namespace hearthui;
using namespace std::chrono_literals;

namespace {

// Answers every line with {"ID":id,"Status":200,"Data":"<Cmd>"}, except "restart", which it answers
// never. Pushes go to the connection accepted last, open or not.
class FakeAgent {
 public:
  // Binds to loopback on the given port, where 0 lets the kernel choose one. getsockname then
  // reads the port actually bound, which Port() reports. SO_REUSEADDR lets a second FakeAgent bind
  // the port a destroyed one used, as SeesTheAgentGoAndComeBack needs. The acceptor thread starts
  // last, once listener_ and port_ are set.
  explicit FakeAgent(int port = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeAgent() { Stop(); }

  int Port() const { return port_; }
  // Counts every connection accepted so far, closed ones included, because conns_ only ever grows.
  size_t Accepted() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  // Sends one refresh line to conns_.back() whatever its state, and ignores the result.
  // MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE in the test process.
  void PushToNewest() {
    std::lock_guard lock(mu_);
    if (conns_.empty()) return;
    std::string push = "{\"Cmd\":\"refresh\"}\n";
    (void)!send(conns_.back(), push.data(), push.size(), MSG_NOSIGNAL);
  }
  // The order matters. Shutting the listener makes the blocked accept fail, so acceptLoop returns
  // and is joined before mu_ is taken. Shutting each connection makes its reader's recv return, so
  // the readers can be joined. Descriptors are closed only after that, so no reader is left using
  // a closed number. stopped_ makes a second call, such as the destructor's after an explicit
  // Stop, do nothing.
  void Stop() {
    if (stopped_.exchange(true)) return;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    for (auto& t : readers_) t.join();
    for (int fd : conns_) close(fd);
  }

 private:
  // Each accepted descriptor is recorded and given its own reader thread under mu_, so Accepted
  // and PushToNewest see both together.
  void acceptLoop() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      readers_.emplace_back([fd] { serve(fd); });
    }
  }
  // Collects bytes until a newline, handles each whole line, and keeps a partial line in buf for
  // the next recv. It returns when the peer closes or recv fails. Lines that are not JSON are
  // dropped. A reply echoes the request's ID and puts its Cmd in Data.
  static void serve(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        auto j = base::json::Parse(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        if (!j) continue;
        std::string cmd = (*j)["Cmd"].get<std::string>();
        if (cmd == "restart") continue;
        std::string reply = "{\"ID\":" + std::to_string((*j)["ID"].get<int64_t>()) +
                            ",\"Status\":200,\"Data\":\"" + cmd + "\"}\n";
        (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> readers_;
};

// Options aimed at the fake agent's port, with reclaimAfter and tick set to 200 ms and 50 ms so
// the timed behaviour the tests wait for fits well inside eventually's 5 s limit.
BridgeOptions fast(int port) {
  BridgeOptions o;
  o.port = port;
  o.reclaimAfter = 200ms;
  o.tick = 50ms;
  return o;
}

template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(AgentBridge, RepliesReachTheirCallersAndPushesBecomeChanges) {
  FakeAgent agent;
  AgentBridge bridge(fast(agent.Port()));
  bridge.Start();
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  // Eight calls run at once with distinct commands. Each counts only if its reply carries its own
  // command, so replies must reach the caller whose ID they carry, not whoever is waiting first.
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      std::string cmd = "cmd" + std::to_string(i);
      auto [reply, err] = bridge.Call(cmd);
      if (!err && reply["Data"] == cmd) ++right;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(right, 8);
  EXPECT_TRUE(bridge.Running());

  EXPECT_FALSE(bridge.CallSilent("restart", 5s));  // answered by the status request behind it

  uint64_t seen = bridge.Changes();
  agent.PushToNewest();
  EXPECT_NE(bridge.WaitChange(seen, 5s), seen);
}

TEST(AgentBridge, TakesThePushesBackAfterANewerClient) {
  FakeAgent agent;
  AgentBridge bridge(fast(agent.Port()));
  bridge.Start();
  // This first call opens the bridge's connection, which is the agent's first accepted one.
  ASSERT_FALSE(bridge.Call("getName").err);
  // Another client (a hearthctl run) connects and leaves: the agent's pushes now go nowhere.
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(agent.Port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Waiting for the count ensures the agent has recorded this client as newest before it leaves.
    ASSERT_TRUE(eventually([&] { return agent.Accepted() == 2; }));
    close(fd);
  }
  // The bridge opens a newer connection by itself, and the next push reaches it.
  ASSERT_TRUE(eventually([&] { return agent.Accepted() >= 3; }));
  uint64_t seen = bridge.Changes();
  agent.PushToNewest();
  EXPECT_NE(bridge.WaitChange(seen, 5s), seen);
}

TEST(AgentBridge, SeesTheAgentGoAndComeBack) {
  auto agent = std::make_unique<FakeAgent>();
  int port = agent->Port();
  AgentBridge bridge(fast(port));
  bridge.Start();
  ASSERT_FALSE(bridge.Call("getName").err);
  ASSERT_TRUE(bridge.Running());

  // Destroying the agent runs Stop, which closes the bridge's connection and the listening port.
  agent.reset();
  ASSERT_TRUE(eventually([&] { return !bridge.Running(); }));
  EXPECT_EQ(bridge.Call("getName").err, ErrAgentDown);

  uint64_t seen = bridge.Changes();
  // Same port as before, so the bridge finds the new agent at the address it already has.
  agent = std::make_unique<FakeAgent>(port);
  ASSERT_TRUE(eventually([&] { return bridge.Running(); }));
  EXPECT_NE(bridge.Changes(), seen);  // the page is told to look again
  EXPECT_FALSE(bridge.Call("getName").err);
}

}  // namespace
