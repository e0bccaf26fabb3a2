// End-to-end: the real hearth-agent serving a LAN device on the data port 18001. The device needs
// this run's local token, which the agent hands only to its relay at the daemon login, so the test
// runs a router (port 8090) and a relay stand-in and has the agent "start".
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "testing/testing.h"
#include "worker/worker.h"

namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;

constexpr int kDataPort = 18001;

class LanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::create_directories(dir_.at("work"));
    std::filesystem::create_directories(dir_.at("tmp"));
    ASSERT_TRUE(ts::WriteFile(dir_.at("share/doc.txt"), body_));
    ASSERT_TRUE(ts::WriteFile(dir_.at("share/a.jpg"), ts::Jpeg(90, 60)));
  }

  std::unique_ptr<ts::AgentProcess> startAgent() {
    auto agent = std::make_unique<ts::AgentProcess>(
        HEARTH_AGENT, dir_.at("work"),
        std::map<std::string, std::string>{{"HEARTH_ROUTER_HOST", "127.0.0.1"},
                                           {"TMPDIR", dir_.at("tmp")}});
    EXPECT_TRUE(agent->WaitListening()) << "the agent is not listening (ports taken?):\n"
                                        << agent->Log();
    return agent;
  }

  ts::TempDir dir_{"hearth-lan-e2e"};
  const std::string body_ = ts::Noise(1 << 20, 11);
};

TEST_F(LanE2E, RefusesStrangers) {
  auto agent = startAgent();
  ASSERT_TRUE(agent->Running());
  auto device = ts::LanDevice::Dial(kDataPort);
  ASSERT_TRUE(device);
  device->LimitReads(20s);
  EXPECT_EQ(device->Login("0123456789abcdef", "cm", "stranger"), R"({"Status":401})");
  EXPECT_EQ(device->Line(), "<EOF>");

  // Connected, silent: 408 after ten seconds, and the agent serves others meanwhile.
  auto silent = ts::LanDevice::Dial(kDataPort);
  ASSERT_TRUE(silent);
  silent->LimitReads(20s);
  auto other = ts::LanDevice::Dial(kDataPort);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Login("", "dm", "x"), R"({"Status":401})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent->Line(), R"({"Status":408})");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_TRUE(agent->WaitLog("local err: "));
}

TEST_F(LanE2E, DeviceListsDownloadsUploadsAndPreviews) {
  ts::FakeRelay relay("alice");
  ts::FakeRouter router(R"({"Address":")" + relay.address() + R"("})", 8090);
  ASSERT_NE(router.port(), 0) << "port 8090 is taken";
  auto agent = startAgent();
  ASSERT_TRUE(agent->Running());
  ts::AdminClient admin;
  ASSERT_TRUE(admin.Connected());
  EXPECT_EQ(admin.Ask(R"({"ID":1,"Cmd":"setAccount","Data":"alice"})"),
            R"({"ID":1,"Status":200,"Data":""})");
  EXPECT_EQ(
      admin.Ask(R"({"ID":2,"Cmd":"setRoot","Data":)" + base::json::Marshal(dir_.at("share")) + "}"),
      R"({"ID":2,"Status":200})");
  EXPECT_EQ(admin.Ask(R"({"ID":3,"Cmd":"setToken","Data":"{\"Key\":\"tok\",\"Val\":1}"})"),
            R"({"ID":3,"Status":200,"Data":""})");
  // "start" answers once the relay has sent the traffic figures, which this stand-in never does:
  // it goes on a connection of its own, whose answer nobody waits for.
  ts::AdminClient starter;
  ASSERT_TRUE(starter.Connected());
  ASSERT_FALSE(starter.Send(R"({"ID":4,"Cmd":"start"})"));
  auto daemon = relay.Next(5s);
  ASSERT_TRUE(daemon) << "the agent never logged in to the relay:\n" << agent->Log();
  const std::string token = daemon->login.Key;
  ASSERT_EQ(token.size(), 16u);

  // Commands.
  auto cm = ts::LanDevice::Dial(kDataPort);
  ASSERT_TRUE(cm);
  cm->LimitReads(20s);
  ASSERT_EQ(cm->Login(token, "cm", "phone", "alice"), R"({"Status":200})");
  ASSERT_FALSE(cm->WriteFrame(R"({"ID":5,"Cmd":"list","Data":{"Path":"\\"}})"));
  worker::ListPacket list;
  std::string reply = cm->Frame();
  ASSERT_FALSE(base::json::Unmarshal(reply, list)) << reply;
  ASSERT_EQ(list.Data.size(), 2u) << reply;
  EXPECT_EQ(list.Data[0].Name, "a.jpg");
  EXPECT_EQ(list.Data[1].Name, "doc.txt");
  EXPECT_EQ(list.Data[1].Size, 1 << 20);

  // A download.
  auto get = ts::LanDevice::Dial(kDataPort);
  get->LimitReads(20s);
  ASSERT_EQ(get->Login(token, "dm", "phone", "alice"), R"({"Status":200})");
  ASSERT_FALSE(get->WriteFrame(R"({"ID":6,"Cmd":"get","Data":{"Path":"\\doc.txt","CID":"G"}})"));
  EXPECT_EQ(get->Frame(), R"({"ID":6,"Status":200})");
  auto [stream, err] = get->ReadStream();
  EXPECT_FALSE(err) << err;
  EXPECT_TRUE(stream == body_);

  // An upload.
  const std::string up = ts::Noise(300000, 12);
  auto put = ts::LanDevice::Dial(kDataPort);
  put->LimitReads(20s);
  ASSERT_EQ(put->Login(token, "dm", "phone", "alice"), R"({"Status":200})");
  ASSERT_FALSE(put->WriteFrame(
      R"({"ID":7,"Cmd":"put","Data":{"Path":"\\up.bin","CID":"P","Size":300000}})"));
  EXPECT_EQ(put->Frame(), R"({"ID":7,"Status":200})");
  ASSERT_FALSE(put->WriteStream(up));
  put->Close();
  EXPECT_TRUE(ts::Eventually([&] { return ts::ReadFile(dir_.at("share/up.bin")) == up; }));

  // A preview.
  auto tm = ts::LanDevice::Dial(kDataPort);
  tm->LimitReads(20s);
  ASSERT_EQ(tm->Login(token, "tm", "phone", "alice"), R"({"Status":200})");
  ASSERT_FALSE(tm->WriteShortRequest(R"({"ID":9,"Path":"/a.jpg"})"));
  peer::Frame preview = tm->ShortReply();
  ASSERT_FALSE(preview.err) << preview.err;
  EXPECT_EQ(preview.tag, 9);
  EXPECT_EQ(preview.message.substr(0, 2), "\xff\xd8");

  // The command connection's sign-in is in the activity log.
  ts::AdminClient reader;
  std::string log = reader.Ask(R"({"ID":10,"Cmd":"getLog"})");
  EXPECT_NE(log.find(R"("Name":"LAN","Device":"phone")"), std::string::npos) << log;
}

}  // namespace
