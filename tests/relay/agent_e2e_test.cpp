// The real hearth-agent through the relay on loopback: started through the router, a device's
// command session, a download and an upload byte for byte, a thumbnail, a refused device token, an
// unpaired connection timed out, "stop" and "start" again, a sign-out, and "Pop" when a second
// agent logs in with the same account.
//
// The router listens on the agent's fixed port 8090, and the agent on its own fixed ports, so these
// tests hold the same lock as the other tests that start the agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "encoder/encoder.h"
#include "peer/frame.h"
#include "peer/keys.h"
#include "relay_testing.h"
#include "util/image.h"

namespace relay::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kToken = "e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e0";

std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A device's command session on the relay: long frames under the session's key.
struct Session {
  std::unique_ptr<Wire> wire;
  std::string key;

  std::string Ask(const std::string& request) {
    auto [frame, err] = peer::EncodeLongFrame(key, request);
    if (err) throw std::runtime_error(err.Text());
    wire->Write(frame);
    std::string head = wire->ReadExactly(4);
    size_t n = (size_t(uint8_t(head[0])) << 24) | (size_t(uint8_t(head[1])) << 16) |
               (size_t(uint8_t(head[2])) << 8) | size_t(uint8_t(head[3]));
    std::string whole = head + wire->ReadExactly(n);
    base::StringReader in(whole);
    peer::Frame f = peer::ReadLongFrame(in, key);
    if (f.err) throw std::runtime_error("reply frame: " + f.err.Text());
    return f.message;
  }
};

class AgentThroughRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("relay-e2e-" + NewID());
    fs::create_directories(dir_ / "share");
    fs::create_directories(dir_ / "work");
    file_ = noise(100'000, 5);
    std::ofstream(dir_ / "share" / "a.bin", std::ios::binary) << file_;
    util::Image img{64, 48, std::vector<uint8_t>(64 * 48 * 3, 90)};
    FILE* f = std::fopen((dir_ / "share" / "pic.jpg").c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_FALSE(util::encode(".jpg", f, img));
    std::fclose(f);

    Config relayConfig;
    relayConfig.relayListen.push_back({"127.0.0.1", 0});
    relayConfig.accounts["alice"] = {"alice", kToken, int64_t{1} << 40};
    relayConfig.pairTimeout = 1500ms;
    relayConfig.loginTimeout = 1500ms;
    relayConfig.freeFailures = 1000;
    relay_ = std::make_unique<RunningRelay>(relayConfig);
    Config routerConfig;
    routerConfig.routerListen.push_back({"127.0.0.1", 8090});
    routerConfig.relays = {"127.0.0.1:" + std::to_string(relay_->port())};
    router_ = std::make_unique<RunningRelay>(routerConfig);

    startAgent();
    admin(R"({"ID":1,"Cmd":"setAccount","Data":"alice"})");
    admin(R"({"ID":2,"Cmd":"setToken","Data":"{\"Key\":\")" + kToken + R"(\",\"Val\":\"\"}"})");
    admin(R"({"ID":3,"Cmd":"setRoot","Data":")" + (dir_ / "share").string() + R"("})");
    std::string started = admin(R"({"ID":4,"Cmd":"start"})");
    ASSERT_EQ(started, R"({"ID":4,"Status":200})") << agentLog();
    ASSERT_EQ(router_->stats().routed.load(), 1u) << agentLog();
  }

  void TearDown() override {
    stopAgent();
    fs::remove_all(dir_);
  }

  void startAgent() {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir((dir_ / "work").c_str()) != 0) _exit(99);
      setenv("HEARTH_ROUTER_HOST", "127.0.0.1", 1);
      FILE* err = freopen("agent.log", "a", stderr);
      FILE* out = freopen("agent.out", "a", stdout);
      (void)err;
      (void)out;
      execl(HEARTH_AGENT, HEARTH_AGENT, nullptr);
      _exit(98);
    }
    for (int i = 0; i < 100 && !admin_; i++) {
      try {
        admin_ = std::make_unique<Wire>(20001, 20s);
      } catch (...) {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(admin_) << "the agent did not open its admin port";
  }

  void stopAgent() {
    admin_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // The agent's exit status once it ends by itself, or -1 when it still runs after the limit.
  int waitExit(std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }

  std::string admin(const std::string& request) {
    admin_->WriteLine(request);
    return admin_->ReadLine();
  }

  std::string agentLog() { return readFile(dir_ / "work" / "agent.log"); }

  // Logs a device in; the agent must be online for a session, so the first try may come early.
  std::unique_ptr<Wire> device(const std::string& kind, const std::string& remoteID,
                               ActionPacket* reply, const std::string& token = kToken) {
    auto w = std::make_unique<Wire>(relay_->port());
    w->WriteRecord(DeviceLogin("alice", token, kind, remoteID, "e2e-phone"));
    *reply = w->ReadAction();
    return w;
  }

  Session session() {
    ActionPacket p;
    std::unique_ptr<Wire> w;
    for (int i = 0; i < 100; i++) {
      w = device("dc", "", &p);
      if (p.Status != 404) break;  // the agent's daemon login may still be on its way
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(p.Status, 200) << base::json::Marshal(p);
    Session s;
    s.key = ReadConnectionKey(*w, DeviceKeyEncryptionKey(kToken));
    s.wire = std::move(w);
    return s;
  }

  // The account's agent goes offline for devices, and stays so.
  void expectOffline() {
    ActionPacket p;
    for (int i = 0; i < 100; i++) {
      device("dc", "", &p);
      if (p.Status == 404) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(p.Status, 404) << agentLog();
    std::this_thread::sleep_for(500ms);
    device("dc", "", &p);
    EXPECT_EQ(p.Status, 404) << "the agent came back by itself\n" << agentLog();
  }

  std::string transferKey(Wire& w, ActionPacket accepted) {
    EXPECT_EQ(accepted.Status, 200) << base::json::Marshal(accepted);
    return ReadConnectionKey(w, DeviceKeyEncryptionKey(kToken));
  }

  fs::path dir_;
  std::string file_;
  pid_t pid_ = -1;
  std::unique_ptr<Wire> admin_;
  std::unique_ptr<RunningRelay> relay_, router_;
};

TEST_F(AgentThroughRelay, CommandsDownloadUploadAndThumbnail) {
  Session s = session();
  std::string listing = s.Ask(R"({"ID":1,"Cmd":"list","Data":{"Path":"\\"}})");
  EXPECT_NE(listing.find(R"("Name":"a.bin","Size":100000)"), std::string::npos) << listing;

  // Download: the stream that arrives deciphers to the file, and ends with it.
  EXPECT_EQ(s.Ask(R"({"ID":2,"Cmd":"get","Data":{"Path":"\\a.bin","CID":"G1"}})"),
            R"({"ID":2,"Status":200})");
  ActionPacket p;
  auto dg = device("dg", "G1", &p);
  std::string key = transferKey(*dg, p);
  std::string stream = dg->ReadToEnd();
  std::string plain;
  base::StringReader src(stream);
  base::StringWriter dst(plain);
  ASSERT_FALSE(encoder::DecriptRead(key, dst, src).err);
  EXPECT_EQ(plain.size(), file_.size());
  EXPECT_TRUE(plain == file_);

  // Upload: the device's stream becomes the file.
  std::string up = noise(50'000, 9);
  EXPECT_EQ(s.Ask(R"({"ID":3,"Cmd":"put","Data":{"Path":"\\up.bin","CID":"P1","Size":50000}})"),
            R"({"ID":3,"Status":200})");
  auto du = device("du", "P1", &p);
  key = transferKey(*du, p);
  std::string sealed;
  base::StringReader upSrc(up);
  base::StringWriter upDst(sealed);
  ASSERT_FALSE(encoder::EncriptWrite(key, upDst, upSrc).err);
  du->Write(sealed);
  du->ShutdownWrite();
  EXPECT_TRUE(du->Ended());
  EXPECT_TRUE(readFile(dir_ / "share" / "up.bin") == up);

  // Thumbnail: a short frame request, a reply tagged with its number holding a JPEG.
  EXPECT_EQ(s.Ask(R"({"ID":4,"Cmd":"thb","Data":{"CID":"T1"}})"), R"({"ID":4,"Status":200})");
  auto dt = device("dt", "T1", &p);
  key = transferKey(*dt, p);
  auto [req, rerr] = peer::EncodeShortRequest(key, R"({"ID":258,"Path":"/pic.jpg"})");
  ASSERT_FALSE(rerr);
  dt->Write(req);
  std::string head = dt->ReadExactly(4);
  size_t n = (size_t(uint8_t(head[2])) << 8) | size_t(uint8_t(head[3]));
  std::string whole = head + dt->ReadExactly(n);
  base::StringReader in(whole);
  peer::Frame f = peer::ReadShortReply(in, key);
  ASSERT_FALSE(f.err);
  EXPECT_EQ(f.tag, 0x0102);
  EXPECT_EQ(f.message.substr(0, 2), "\xFF\xD8");
}

TEST_F(AgentThroughRelay, RefusedTokenAndUnpairedTransfer) {
  ActionPacket p;
  auto wrong = device("dc", "", &p, "wrongwrongwrongwrongwrongwrong00");
  EXPECT_EQ(p.Status, 401);
  auto lonely = device("dg", "NEVER", &p);
  EXPECT_EQ(p.Status, 200);
  EXPECT_EQ(lonely->ReadAction().Status, 408);
  EXPECT_TRUE(lonely->Ended());
  // The agent is still there for the right token.
  Session s = session();
  EXPECT_NE(s.Ask(R"({"ID":1,"Cmd":"list","Data":{"Path":"\\"}})").find("pic.jpg"),
            std::string::npos);
}

TEST_F(AgentThroughRelay, StopTakesTheAgentOfflineAndStartBringsItBack) {
  Session s = session();
  EXPECT_NE(s.Ask(R"({"ID":1,"Cmd":"list","Data":{"Path":"\\"}})").find("a.bin"),
            std::string::npos);
  EXPECT_NE(admin(R"({"ID":5,"Cmd":"appStatus"})").find(R"("DeviceOnline":"e2e-phone")"),
            std::string::npos);
  // The relay's traffic record came with "start".
  EXPECT_NE(admin(R"({"ID":6,"Cmd":"statTraffic"})").find(R"("BuyTraffic":1099511627776)"),
            std::string::npos);

  EXPECT_EQ(admin(R"({"ID":7,"Cmd":"stop"})"), R"({"ID":7,"Status":200})");
  // The device's session is closed and the account's agent is offline, for good.
  EXPECT_TRUE(s.wire->Ended());
  expectOffline();
  EXPECT_EQ(admin(R"({"ID":8,"Cmd":"appStatus"})").find("e2e-phone"), std::string::npos);

  EXPECT_EQ(admin(R"({"ID":9,"Cmd":"start"})"), R"({"ID":9,"Status":200})");
  Session again = session();
  EXPECT_NE(again.Ask(R"({"ID":1,"Cmd":"list","Data":{"Path":"\\"}})").find("a.bin"),
            std::string::npos);
}

TEST_F(AgentThroughRelay, RestartKeepsTheAgentOnlineAndStopOrSignoutTakesItOff) {
  session();
  admin_->WriteLine(R"({"ID":5,"Cmd":"restart"})");  // answered with no line
  Session s = session();
  EXPECT_NE(s.Ask(R"({"ID":1,"Cmd":"list","Data":{"Path":"\\"}})").find("a.bin"),
            std::string::npos);
  // The restarted agent is the one "stop" takes offline; the replaced one does not come back.
  EXPECT_EQ(admin(R"({"ID":6,"Cmd":"stop"})"), R"({"ID":6,"Status":200})");
  expectOffline();

  EXPECT_EQ(admin(R"({"ID":7,"Cmd":"start"})"), R"({"ID":7,"Status":200})");
  session();
  EXPECT_EQ(admin(R"({"ID":8,"Cmd":"signout"})"), R"({"ID":8,"Status":200})");
  expectOffline();
  EXPECT_EQ(admin(R"({"ID":9,"Cmd":"start"})"), R"({"ID":9,"Status":401})");
}

TEST_F(AgentThroughRelay, SecondAgentOfTheAccountMakesTheFirstQuit) {
  session();  // the agent is online
  Wire second(relay_->port());
  second.WriteRecord(AgentDaemonLogin("alice", kToken));
  EXPECT_EQ(second.ReadAction().Cmd, "Auth");
  EXPECT_EQ(waitExit(10s), 1) << agentLog();
  EXPECT_NE(agentLog().find("Pop"), std::string::npos);
}

}  // namespace
}  // namespace relay::testing
