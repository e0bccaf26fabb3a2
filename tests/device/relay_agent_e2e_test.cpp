// hearth-device through hearth-relay to the real agent: a listing, a download and an upload byte
// for byte, a preview, and afterwards the LAN line `hearthctl lan` prints (keyed with the account
// now that the agent's relay connection has started). The router takes the agent's fixed port 8090
// and the agent its own ports, so this holds the lock of every test that starts the agent. It
// skips itself while the agent in this build does not ask the router on "start".
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "device_testing.h"
#include "relay_testing.h"
#include "testing/testing.h"

namespace relay::testing {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using device_testing::Outcome;
using device_testing::RunProgram;

const std::string kToken = "d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3";

class DeviceToRealAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.at("work"));
    std::filesystem::create_directories(dir_.at("share"));
    file_ = testing_support::Noise(150'000, 6);
    ASSERT_TRUE(testing_support::WriteFile(dir_.at("share/a.bin"), file_));
    Config relayConfig;
    relayConfig.relayListen.push_back({"127.0.0.1", 0});
    relayConfig.accounts["alice"] = {"alice", kToken, int64_t{1} << 40};
    relayConfig.freeFailures = 1000;
    relay_ = std::make_unique<RunningRelay>(relayConfig);
    Config routerConfig;
    routerConfig.routerListen.push_back({"127.0.0.1", 8090});
    routerConfig.relays = {"127.0.0.1:" + std::to_string(relay_->port())};
    router_ = std::make_unique<RunningRelay>(routerConfig);

    agent_ = std::make_unique<testing_support::AgentProcess>(
        HEARTH_AGENT, dir_.at("work"),
        std::map<std::string, std::string>{{"HEARTH_ROUTER_HOST", "127.0.0.1"}});
    testing_support::AdminClient admin;
    ASSERT_TRUE(admin.Connected());
    admin.Ask(R"({"ID":1,"Cmd":"setAccount","Data":"alice"})");
    admin.Ask(R"({"ID":2,"Cmd":"setToken","Data":"{\"Key\":\")" + kToken + R"(\",\"Val\":\"\"}"})");
    admin.Ask(R"({"ID":3,"Cmd":"setRoot","Data":")" + dir_.at("share") + R"("})");
    std::string started = admin.Ask(R"({"ID":4,"Cmd":"start"})");
    if (router_->stats().routed.load() == 0) {
      GTEST_SKIP() << "this agent does not ask the router on \"start\" yet (answered " << started
                   << ")";
    }
    ASSERT_EQ(started, R"({"ID":4,"Status":200})") << agent_->Log();
  }

  Outcome device(std::vector<std::string> args) {
    std::vector<std::string> argv = {HEARTH_DEVICE, "--relay",
                                     "127.0.0.1:" + std::to_string(relay_->port()), "--account",
                                     "alice", "--token", kToken,
                                     // The agent's LAN address may be this machine's own outside
                                     // address; the tests talk to loopback only.
                                     "--relay-only"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {{"HOME", dir_.path()}, {"XDG_STATE_HOME", dir_.at("state")}},
                      dir_.path());
  }

  testing_support::TempDir dir_{"hearth-device-agent"};
  std::string file_;
  std::unique_ptr<RunningRelay> relay_, router_;
  std::unique_ptr<testing_support::AgentProcess> agent_;
};

TEST_F(DeviceToRealAgent, ListDownloadUploadAndPreviewThroughTheRelay) {
  Outcome o;
  // The agent's daemon login may still be on its way.
  for (int i = 0; i < 50; i++) {
    o = device({"--json", "ls"});
    if (o.code != 4) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find(R"("Name":"a.bin")"), std::string::npos) << o.out;

  o = device({"--json", "get", "/a.bin", "got.bin"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(json::Parse(o.out)->value("Via", ""), "relay");
  EXPECT_TRUE(testing_support::ReadFile(dir_.at("got.bin")) == file_);

  std::string up = testing_support::Noise(66'666, 7);
  ASSERT_TRUE(testing_support::WriteFile(dir_.at("up.bin"), up));
  o = device({"put", "up.bin", "/up.bin"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(testing_support::ReadFile(dir_.at("share/up.bin")) == up);

  // A preview through the relay: its own thumbnail connection.
  ASSERT_TRUE(testing_support::WriteFile(dir_.at("share/pic.jpg"), testing_support::Jpeg(64, 48)));
  o = device({"thumb", "/pic.jpg", "p.jpg"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(testing_support::ReadFile(dir_.at("p.jpg")).substr(0, 2), "\xFF\xD8");

  // The whole share, several files at once, each over a transfer connection of its own.
  o = device({"-j", "3", "get", "-r", "/", "tree"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(testing_support::ReadFile(dir_.at("tree/a.bin")) == file_);
  EXPECT_TRUE(testing_support::ReadFile(dir_.at("tree/up.bin")) == up);

  // The LAN line now names the account the agent keys LAN connections with, and works.
  o = RunProgram({HEARTHCTL, "lan"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("--account alice"), std::string::npos) << o.out;
  std::istringstream words(o.out);
  std::string w;
  std::vector<std::string> argv = {HEARTH_DEVICE};
  words >> w;
  while (words >> w) argv.push_back(w);
  // Loopback only: the data port listens on every interface.
  for (size_t i = 0; i + 1 < argv.size(); i++) {
    if (argv[i] == "--lan") argv[i + 1] = "127.0.0.1";
  }
  argv.insert(argv.end(), {"stat", "/up.bin"});
  o = RunProgram(argv, {{"HOME", dir_.path()}});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("66666 bytes"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace relay::testing
