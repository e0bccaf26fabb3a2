// The relay against scripted agents and devices over loopback: logins, pairing, carrying bytes
// unchanged both ways, traffic booking, "Pop", the device's LAN query, and the limits that keep a
// hostile peer cheap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "encoder/encoder.h"
#include "peer/frame.h"
#include "peer/keys.h"
#include "relay_testing.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

// Must equal alice's token in TestConfig; kBob is bob's, so the two work as right and wrong
// credentials for each other's account.
const std::string kAlice = "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1";
const std::string kBob = "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2";

// Deterministic pseudo-random bytes: the same size and seed always give the same string, so a
// received copy can be compared with a freshly built original. Different seeds give different
// content.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    // Unsigned arithmetic wraps modulo 2^32. With seed 1 the state becomes 1015568748, and its top
    // byte 1015568748 >> 24 = 60 is the first character.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Each test gets its own relay, started in SetUp and stopped when the fixture's unique_ptr is
// destroyed. Subclasses override config() to change limits before the relay starts.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { relay_ = std::make_unique<RunningRelay>(config()); }
  virtual Config config() { return TestConfig(); }

  // An agent's daemon connection, accepted.
  std::unique_ptr<Wire> daemon(const std::string& account = "alice",
                               const std::string& token = kAlice) {
    // Logs in as the agent's daemon (kind "dmp") with the default LAN address and local token from
    // AgentDaemonLogin. It uses EXPECT rather than ASSERT, so a refused login is reported and the
    // test goes on.
    auto w = std::make_unique<Wire>(relay_->port());
    w->WriteRecord(AgentDaemonLogin(account, token));
    ActionPacket p = w->ReadAction();
    EXPECT_EQ(p.Status, 200);
    EXPECT_EQ(p.Cmd, "Auth");
    return w;
  }
  // Returns the connection whatever the relay answered. The caller inspects the status, and the
  // Wire stays open so Ended() can be checked.
  std::unique_ptr<Wire> login(const AuthPacket& a, ActionPacket* reply) {
    auto w = std::make_unique<Wire>(relay_->port());
    w->WriteRecord(a);
    *reply = w->ReadAction();
    return w;
  }
  std::unique_ptr<Wire> accepted(const AuthPacket& a) {
    ActionPacket p;
    auto w = login(a, &p);
    EXPECT_EQ(p.Status, 200) << base::json::Marshal(p);
    EXPECT_EQ(p.Cmd, "Auth");
    return w;
  }
  // Asks over the daemon connection for the account's figures. It reads whatever line comes next,
  // so an unread Connect or other line pending on that daemon makes the Cmd check fail.
  UserTraffic traffic(Wire& daemonWire) {
    daemonWire.WriteLine(R"({"Cmd":"GetTraffic","Data":"alice","Name":""})");
    ActionPacket p = daemonWire.ReadAction();
    EXPECT_EQ(p.Cmd, "GetTraffic");
    EXPECT_EQ(p.Status, 200);
    UserTraffic t;
    // Unmarshal returns a truthy error on failure, hence EXPECT_FALSE.
    EXPECT_FALSE(base::json::Unmarshal(p.Data, t)) << p.Data;
    return t;
  }

  std::unique_ptr<RunningRelay> relay_;
};

TEST_F(RelayTest, CommandSessionPairsDeviceWithTheAgentsCommandConnection) {
  auto d = daemon();
  auto dev = accepted(DeviceLogin("alice", kAlice, "dc", "", "phone"));
  ActionPacket connect = d->ReadAction();
  EXPECT_EQ(connect.Status, 200);
  EXPECT_EQ(connect.Cmd, "Connect");
  EXPECT_EQ(connect.Name, "phone");
  // These 16 bytes are the pairing identifier the agent must echo as RemoteID on its "cp"
  // connection.
  ASSERT_EQ(connect.Data.size(), 16u);

  auto cp = accepted(AgentLogin(kAlice, "cp", connect.Data));
  // The agent's copy is opened with a key derived from the account name, the device's with one
  // derived from its token. Equal results show the relay sealed one key for both.
  std::string agentKey = ReadConnectionKey(*cp, peer::KeyEncryptionKey("alice"));
  std::string deviceKey = ReadConnectionKey(*dev, DeviceKeyEncryptionKey(kAlice));
  EXPECT_EQ(agentKey, deviceKey);
  EXPECT_EQ(agentKey.size(), 32u);

  // A long frame each way, as the two ends write them, arrives unchanged and reads back under the
  // key that both ends got.
  auto [request, rerr] = peer::EncodeLongFrame(deviceKey, R"({"ID":1,"Cmd":"ls","Data":"\\"})");
  ASSERT_FALSE(rerr);
  dev->Write(request);
  // Compared byte for byte: the relay must not re-frame or decrypt what it carries.
  std::string atAgent = cp->ReadExactly(request.size());
  EXPECT_EQ(atAgent, request);
  base::StringReader agentIn(atAgent);
  EXPECT_EQ(peer::ReadLongFrame(agentIn, agentKey).message, R"({"ID":1,"Cmd":"ls","Data":"\\"})");
  // At 100,000 bytes, more than one 64 KiB receive in Wire is needed, so ReadExactly loops.
  std::string listing(100'000, 'x');
  auto [reply, perr] = peer::EncodeLongFrame(agentKey, listing);
  ASSERT_FALSE(perr);
  cp->Write(reply);
  std::string atDevice = dev->ReadExactly(reply.size());
  base::StringReader deviceIn(atDevice);
  EXPECT_EQ(peer::ReadLongFrame(deviceIn, deviceKey).message, listing);

  // The device leaves: the agent's command connection ends too.
  dev->Close();
  // Ended waits up to the Wire's 10 s read limit for end of stream or a reset.
  EXPECT_TRUE(cp->Ended());
}

TEST_F(RelayTest, EveryPairGetsItsOwnFreshKey) {
  auto d = daemon();
  std::set<std::string> keys;
  // Three separate pairings under identifiers T0, T1 and T2. Each device and agent Wire closes at
  // the end of its iteration.
  for (int i = 0; i < 3; i++) {
    auto dev = accepted(DeviceLogin("alice", kAlice, "dt", "T" + std::to_string(i)));
    auto tp = accepted(AgentLogin(kAlice, "tp", "T" + std::to_string(i)));
    keys.insert(ReadConnectionKey(*tp, peer::KeyEncryptionKey("alice")));
  }
  // Three distinct entries means no key was reused.
  EXPECT_EQ(keys.size(), 3u);
}

TEST_F(RelayTest, DownloadCarriesTheStreamAndItsEndAndBooksTheBytes) {
  auto d = daemon();
  // The agent may come first: it waits for its device.
  auto dpg = accepted(AgentLogin(kAlice, "dpg", "C1"));
  auto dev = accepted(DeviceLogin("alice", kAlice, "dg", "C1"));
  // The key lines must be consumed first, so that ReadToEnd returns only the carried bytes.
  ReadConnectionKey(*dpg, peer::KeyEncryptionKey("alice"));
  ReadConnectionKey(*dev, DeviceKeyEncryptionKey(kAlice));
  // 3 << 20 = 3,145,728 bytes. A separate writer thread is needed because the blocking sockets and
  // relay buffers cannot hold all of it while nobody reads.
  std::string file = noise(3 << 20, 1);
  std::thread writer([&] {
    dpg->Write(file);
    dpg->ShutdownWrite();
  });
  std::string got = dev->ReadToEnd();
  writer.join();
  EXPECT_EQ(got.size(), file.size());
  EXPECT_TRUE(got == file);
  dev->Close();
  EXPECT_TRUE(dpg->Ended());
  UserTraffic t = traffic(*d);
  EXPECT_EQ(t.Download, int64_t(file.size()));
  EXPECT_EQ(t.Upload, 0);
  // Carried bytes are charged against the purchased amount too. BuyTraffic stays at the 1 << 40
  // quota given in TestConfig.
  EXPECT_EQ(t.BuyUsed, int64_t(file.size()));
  EXPECT_EQ(t.BuyTraffic, int64_t{1} << 40);
}

TEST_F(RelayTest, UploadDeliversTheDevicesStreamAndClosesTheAgentsConnectionAtItsEnd) {
  auto d = daemon();
  auto dev = accepted(DeviceLogin("alice", kAlice, "du", "U7"));
  auto dpp = accepted(AgentLogin(kAlice, "dpp", "U7"));
  ReadConnectionKey(*dpp, peer::KeyEncryptionKey("alice"));
  ReadConnectionKey(*dev, DeviceKeyEncryptionKey(kAlice));
  std::string file = noise(1 << 20, 2);
  std::thread writer([&] {
    dev->Write(file);
    dev->ShutdownWrite();
  });
  std::string got = dpp->ReadToEnd();
  writer.join();
  EXPECT_TRUE(got == file);
  dpp->Close();
  EXPECT_TRUE(dev->Ended());
  UserTraffic t = traffic(*d);
  // Device-to-agent bytes are booked as Upload, the opposite direction from the download test.
  EXPECT_EQ(t.Upload, int64_t(file.size()));
  EXPECT_EQ(t.Download, 0);
}

TEST_F(RelayTest, ThumbnailConnectionCarriesShortFramesBothWays) {
  auto d = daemon();
  auto dev = accepted(DeviceLogin("alice", kAlice, "dt", "TH1"));
  auto tp = accepted(AgentLogin(kAlice, "tp", "TH1"));
  std::string key = ReadConnectionKey(*tp, peer::KeyEncryptionKey("alice"));
  ReadConnectionKey(*dev, DeviceKeyEncryptionKey(kAlice));
  auto [frame, err] = peer::EncodeShortRequest(key, R"({"ID":258,"Path":"/a.jpg"})");
  ASSERT_FALSE(err);
  dev->Write(frame);
  EXPECT_EQ(tp->ReadExactly(frame.size()), frame);
  // Four bytes 1, 2, 0, 0 lead the payload; the test expects the first two back as tag 0x0102 and
  // the rest as the message.
  auto [answer, aerr] = peer::EncodeShortReply(key, std::string{1, 2, 0, 0} + "JPEG bytes");
  ASSERT_FALSE(aerr);
  tp->Write(answer);
  std::string atDevice = dev->ReadExactly(answer.size());
  base::StringReader in(atDevice);
  peer::Frame f = peer::ReadShortReply(in, key);
  EXPECT_EQ(f.tag, 0x0102);
  EXPECT_EQ(f.message, "JPEG bytes");
}

TEST_F(RelayTest, TransferOfOneKindDoesNotPairWithAnother) {
  auto d = daemon();
  // The agent waits for a download ("dg") device under X1; a "du" device under the same identifier
  // must stay unpaired.
  auto dpg = accepted(AgentLogin(kAlice, "dpg", "X1"));
  auto dev = accepted(DeviceLogin("alice", kAlice, "du", "X1"));  // an upload under the same id
  // Neither gets a key; the second of the right kind does.
  auto dev2 = accepted(DeviceLogin("alice", kAlice, "dg", "X1"));
  // A key line arriving here shows dpg was paired, and only dev2 is of the matching kind.
  ReadConnectionKey(*dpg, peer::KeyEncryptionKey("alice"));
  ReadConnectionKey(*dev2, DeviceKeyEncryptionKey(kAlice));
}

TEST_F(RelayTest, SecondAgentOfTheAccountPopsTheFirst) {
  auto first = daemon();
  auto second = std::make_unique<Wire>(relay_->port());
  // A different LAN address and local token make this a different agent for the same account.
  second->WriteRecord(AgentDaemonLogin("alice", kAlice, "192.168.1.30", "OtherLocalToken0"));
  EXPECT_EQ(second->ReadAction().Cmd, "Auth");
  ActionPacket pop = first->ReadAction();
  // The exact serialized form is checked, so no Data or Status field may appear in Pop.
  EXPECT_EQ(base::json::Marshal(pop), R"({"Cmd":"Pop","Name":""})");
  EXPECT_TRUE(first->Ended());
  // Devices now reach the second agent.
  auto dev = accepted(DeviceLogin("alice", kAlice, "dc"));
  EXPECT_EQ(second->ReadAction().Cmd, "Connect");
}

TEST_F(RelayTest, SameAgentLoggingInAgainIsNotPopped) {
  // A restart: the agent stops its first peer and logs in a new one with the same local token,
  // possibly before the relay has read the first one's "Stop".
  auto first = daemon();
  // Same default local token as the first, so this counts as the same agent logging in again.
  auto second = daemon();
  first->WriteLine(R"({"Cmd":"Stop","Data":"alice","Name":""})");
  EXPECT_EQ(first->ReadAction().Cmd, "Stop");  // not "Pop"
  // The newer connection stays the account's agent.
  auto dev = accepted(DeviceLogin("alice", kAlice, "dc"));
  EXPECT_EQ(second->ReadAction().Cmd, "Connect");
}

TEST_F(RelayTest, OlderDaemonOfTheSameAgentStillAnswersTraffic) {
  auto first = daemon();
  auto second = daemon();
  // The older daemon connection, superseded but not popped, still gets GetTraffic answered.
  EXPECT_EQ(traffic(*first).BuyTraffic, int64_t{1} << 40);
  auto dev = accepted(DeviceLogin("alice", kAlice, "dc"));
  EXPECT_EQ(second->ReadAction().Cmd, "Connect");
}

TEST_F(RelayTest, DeviceLearnsTheAgentsLanAddressAndLocalToken) {
  ActionPacket p;
  // With no daemon online, the "dl" query is refused with 404.
  auto off = login(DeviceLogin("alice", kAlice, "dl"), &p);
  EXPECT_EQ(p.Status, 404);
  auto d = daemon();
  auto dev = login(DeviceLogin("alice", kAlice, "dl"), &p);
  EXPECT_EQ(p.Status, 200);
  EXPECT_EQ(p.Cmd, "Lan");
  // The IP and Key are the defaults AgentDaemonLogin sent, and the Name is the daemon login's
  // "homepc".
  EXPECT_EQ(p.Data, R"({"IP":"192.168.1.20","Key":"LocalTokenABCDEF","Name":"homepc"})");
  // The LAN query is one answer only; the relay then closes the connection.
  EXPECT_TRUE(dev->Ended());
}

TEST_F(RelayTest, RefusedLogins) {
  auto d = daemon();
  struct Case {
    const char* what;
    std::string line;
    int64_t status;
  };
  // TestConfig allows 1000 free failures, so these 401s do not trigger the limiter's 429 even
  // though all come from 127.0.0.1.
  const Case cases[] = {
      {"daemon, wrong token", base::json::Marshal(AgentDaemonLogin("alice", kBob)), 401},
      {"daemon, unknown account", base::json::Marshal(AgentDaemonLogin("carol", kAlice)), 401},
      {"daemon, empty token", base::json::Marshal(AgentDaemonLogin("alice", "")), 401},
      {"agent transfer, unknown token",
       base::json::Marshal(AgentLogin("c3c3c3c3c3c3c3c3c3c3", "dpg", "A")), 401},
      {"device, token of another account", base::json::Marshal(DeviceLogin("alice", kBob, "dc")),
       401},
      {"device, token one character short",
       base::json::Marshal(DeviceLogin("alice", kAlice.substr(1), "dc")), 401},
      {"unknown kind", base::json::Marshal(DeviceLogin("alice", kAlice, "zz")), 400},
      {"not JSON", "hello", 400},
      {"wrong type", R"({"Account":"alice","Token":7,"Kind":"dc"})", 400},
      {"transfer without an identifier", base::json::Marshal(DeviceLogin("alice", kAlice, "dg")),
       400},
  };
  // Each case uses a fresh connection, which must be answered with the expected status and then
  // closed.
  for (const auto& c : cases) {
    Wire w(relay_->port());
    w.WriteLine(c.line);
    ActionPacket p = w.ReadAction();
    EXPECT_EQ(p.Status, c.status) << c.what;
    // A refused login must never carry a successful Auth, whatever its status.
    EXPECT_NE(p.Status == 200 && p.Cmd == "Auth", true) << c.what;
    EXPECT_TRUE(w.Ended()) << c.what;
  }
}

TEST_F(RelayTest, DeviceOfAnotherAccountNeverReachesTheAgent) {
  auto d = daemon();  // alice's agent
  auto dpg = accepted(AgentLogin(kAlice, "dpg", "SAME"));
  // bob's device names alice's transfer identifier: it waits among bob's, alice's agent stays
  // alone.
  auto bobDevice = accepted(DeviceLogin("bob", kBob, "dg", "SAME"));
  ActionPacket p;
  auto bobSession = login(DeviceLogin("bob", kBob, "dc"), &p);
  EXPECT_EQ(p.Status, 404);  // bob has no agent online; alice's daemon hears nothing
  auto aliceDevice = accepted(DeviceLogin("alice", kAlice, "dg", "SAME"));
  ReadConnectionKey(*dpg, peer::KeyEncryptionKey("alice"));
  ReadConnectionKey(*aliceDevice, DeviceKeyEncryptionKey(kAlice));
  // Beat yields no line of its own: the traffic call below expects the next daemon line to be the
  // GetTraffic answer, which also proves no Connect arrived from bob's session.
  d->WriteLine(R"({"Cmd":"Beat","Name":""})");
  EXPECT_EQ(traffic(*d).Download, 0);  // the next daemon line is the answer: no Connect came
}

class RelayLimiter : public RelayTest {
 protected:
  Config config() override {
    Config c = TestConfig();
    // Lowered from TestConfig's 1000 so the limiter can be reached in a handful of attempts.
    c.freeFailures = 5;
    return c;
  }
};

TEST_F(RelayLimiter, RepeatedFailuresFromOneAddressAreSlowedDown) {
  auto d = daemon();
  // All six wrong-token attempts are still answered 401. The refusal shows only on the seventh.
  for (int i = 0; i < 6; i++) {
    ActionPacket p;
    auto w = login(DeviceLogin("alice", "wrongwrongwrongwrong", "dc"), &p);
    EXPECT_EQ(p.Status, 401);
  }
  // Now even the right token is turned away for a while, without being looked at.
  ActionPacket p;
  auto w = login(DeviceLogin("alice", kAlice, "dc"), &p);
  // 429 even with the right token, since the check happens before the token is looked at.
  EXPECT_EQ(p.Status, 429);
}

TEST_F(RelayTest, AgentStopTakesItOffline) {
  auto d = daemon();
  d->WriteLine(R"({"Cmd":"Stop","Data":"alice","Name":""})");
  // The Stop is echoed exactly, and afterwards the account counts as offline.
  EXPECT_EQ(base::json::Marshal(d->ReadAction()), R"({"Cmd":"Stop","Name":""})");
  ActionPacket p;
  auto dev = login(DeviceLogin("alice", kAlice, "dc"), &p);
  EXPECT_EQ(p.Status, 404);
  d->Close();
}

TEST_F(RelayTest, DaemonLinesArrivingTogetherAreAllAnswered) {
  auto d = daemon();
  std::string burst;
  // Each line is 46 bytes including its newline, so 200 of them make 9,200 bytes sent in one
  // write. Every answer must come back, in order.
  for (int i = 0; i < 200; i++)
    burst += R"({"Cmd":"GetTraffic","Data":"alice","Name":""})"
             "\n";
  d->Write(burst);  // some 9 KiB, more than one read of a line's bound
  for (int i = 0; i < 200; i++) EXPECT_EQ(d->ReadAction().Cmd, "GetTraffic") << i;
}

TEST_F(RelayTest, SignoutIsEchoedSoTheAgentStops) {
  auto d = daemon();
  d->WriteLine(R"({"Cmd":"Signout","Name":""})");
  EXPECT_EQ(base::json::Marshal(d->ReadAction()), R"({"Cmd":"Signout","Name":""})");
}

TEST_F(RelayTest, CommandConnectionForAGoneDeviceIsAcceptedAndClosedWithoutKey) {
  auto d = daemon();
  // The identifier matches no waiting device. The login still succeeds, but the connection is
  // closed without a key line, because Ended requires an empty buffer.
  auto cp = accepted(AgentLogin(kAlice, "cp", "NOSUCHPAIRING000"));
  EXPECT_TRUE(cp->Ended());
  // The daemon connection is unharmed.
  traffic(*d);
}

TEST_F(RelayTest, NothingMayComeBeforeTheKeyMessage) {
  auto d = daemon();
  auto dev = accepted(DeviceLogin("alice", kAlice, "dg", "EARLY"));
  // The device has no partner and so no key yet; any bytes it sends get the connection closed.
  dev->Write("stream bytes before any key");
  EXPECT_TRUE(dev->Ended());
}

TEST_F(RelayTest, OverlongLoginLineIsCut) {
  Wire w(relay_->port());
  // 5000 bytes with no newline. The relay must give up on the line before one arrives.
  std::string big(5000, 'x');
  try {
    // The relay may close or reset while the bytes are still going out, making Write throw; only
    // the end of the connection is checked.
    w.Write(big);
  } catch (...) {
  }
  EXPECT_TRUE(w.Ended());
}

TEST_F(RelayTest, SlowReceiverHoldsUpTheSenderInsteadOfFillingTheRelay) {
  auto d = daemon();
  auto dpg = accepted(AgentLogin(kAlice, "dpg", "BP"));
  auto dev = accepted(DeviceLogin("alice", kAlice, "dg", "BP"));
  ReadConnectionKey(*dpg, peer::KeyEncryptionKey("alice"));
  ReadConnectionKey(*dev, DeviceKeyEncryptionKey(kAlice));
  // The device reads nothing. The agent writes without blocking until the relay stops taking.
  int small = 64 << 10;
  // Small buffers on the agent's send side and the device's receive side keep the amount the
  // kernel can absorb low.
  setsockopt(dpg->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(dev->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Non-blocking, so a held-up relay shows as send failing instead of the test blocking.
  fcntl(dpg->fd(), F_SETFL, fcntl(dpg->fd(), F_GETFL) | O_NONBLOCK);
  // 64 MiB is far more than the socket buffers and the relay's pipe can absorb, so the sender must
  // stall well before the end.
  std::string file = noise(64 << 20, 3);
  size_t sent = 0;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (sent < file.size() && std::chrono::steady_clock::now() < until) {
    ssize_t n = send(dpg->fd(), file.data() + sent, std::min<size_t>(file.size() - sent, 1 << 16),
                     MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    pollfd p{dpg->fd(), POLLOUT, 0};
    // poll returns 0 only on its 300 ms timeout; any other result goes back to sending.
    if (poll(&p, 1, 300) == 0) break;  // the relay took nothing for 300 ms: held up
  }
  // Socket buffers of both hops plus one pipe: a few MiB at most, never the whole 64 MiB.
  EXPECT_LT(sent, size_t{16} << 20);
  EXPECT_GT(sent, size_t{0});
  // Once the device reads, everything sent arrives intact.
  fcntl(dpg->fd(), F_SETFL, fcntl(dpg->fd(), F_GETFL) & ~O_NONBLOCK);
  std::thread rest([&] {
    dpg->Write(std::string_view(file).substr(sent));
    dpg->ShutdownWrite();
  });
  std::string got = dev->ReadToEnd();
  rest.join();
  EXPECT_TRUE(got == file);
}

class RelayTimeLimits : public RelayTest {
 protected:
  Config config() override {
    Config c = TestConfig();
    // Short limits make the time-outs happen within the test. The idle limit is longer, so the
    // daemon connection outlives the pairing time-outs.
    c.loginTimeout = 300ms;
    c.pairTimeout = 300ms;
    c.idleTimeout = 600ms;
    return c;
  }
};

TEST_F(RelayTimeLimits, StalledOrUnpairedConnectionsAreClosed) {
  Wire silent(relay_->port());
  Wire halfLine(relay_->port());
  // A login line without its newline never completes, so only the login time-out can end it.
  halfLine.Write(R"({"Account":"alice",)");
  auto d = daemon();
  auto agentAlone = accepted(AgentLogin(kAlice, "dpg", "LONELY"));
  auto deviceAlone = accepted(DeviceLogin("alice", kAlice, "dg", "ALSOLONELY"));
  auto session = accepted(DeviceLogin("alice", kAlice, "dc"));
  EXPECT_EQ(d->ReadAction().Cmd, "Connect");  // and the agent never answers it
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.Ended());
  EXPECT_TRUE(halfLine.Ended());
  EXPECT_TRUE(agentAlone->Ended());
  // An unpaired device is told 408 before being closed. The lone agent just ends, with no line.
  ActionPacket p = deviceAlone->ReadAction();
  EXPECT_EQ(p.Status, 408);
  EXPECT_TRUE(deviceAlone->Ended());
  EXPECT_EQ(session->ReadAction().Status, 408);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // A daemon connection that stays silent past the idle limit is dropped as well.
  EXPECT_TRUE(d->Ended());
  // Afterwards they cost nothing: only the listeners are left.
  for (int i = 0; i < 50 && relay_->stats().connections.load() != 0; i++) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(relay_->stats().connections.load(), 0);
}

}  // namespace
}  // namespace relay::testing

namespace relay::testing {
namespace {

TEST(RelayTrafficFile, FiguresOutliveARestartAndABadFileStopsTheStart) {
  namespace fs = std::filesystem;
  // A unique directory per run, so leftover files from other runs cannot feed figures in.
  fs::path dir = fs::temp_directory_path() / ("relay-traffic-" + NewID());
  fs::create_directories(dir);
  Config c = TestConfig();
  c.trafficFile = (dir / "relay.traffic").string();
  std::string file(300'000, 'z');
  {
    RunningRelay relay(c);
    Wire d(relay.port());
    d.WriteRecord(AgentDaemonLogin("alice", kAlice));
    d.ReadAction();
    Wire agent(relay.port()), device(relay.port());
    agent.WriteRecord(AgentLogin(kAlice, "dpg", "K"));
    agent.ReadAction();
    device.WriteRecord(DeviceLogin("alice", kAlice, "dg", "K"));
    device.ReadAction();
    // These two reads skip the key lines without opening them; only the carried byte count matters
    // here.
    agent.ReadAction();
    device.ReadAction();
    agent.Write(file);
    agent.ShutdownWrite();
    // The Wires go out of scope before the relay, so the transfer is finished and booked before
    // the relay stops.
    EXPECT_EQ(device.ReadToEnd().size(), file.size());
  }
  {
    // A new relay with the same trafficFile must report the first run's figures.
    RunningRelay relay(c);
    Wire d(relay.port());
    d.WriteRecord(AgentDaemonLogin("alice", kAlice));
    d.ReadAction();
    d.WriteLine(R"({"Cmd":"GetTraffic","Data":"alice","Name":""})");
    UserTraffic t;
    ASSERT_FALSE(base::json::Unmarshal(d.ReadAction().Data, t));
    EXPECT_EQ(t.Download, int64_t(file.size()));
    EXPECT_EQ(t.BuyUsed, int64_t(file.size()));
  }
  // Truncated JSON in the traffic file must make Listen fail, with a message naming the problem.
  std::ofstream(c.trafficFile, std::ios::trunc) << "{\"alice\":";
  Server broken(c);
  base::Error err = broken.Listen();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("not a traffic file"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace relay::testing

namespace relay::testing {
namespace {

TEST_F(RelayTest, OneEndFailingMidStreamEndsTheOther) {
  auto d = daemon();
  auto dpg = accepted(AgentLogin(kAlice, "dpg", "RST"));
  auto dev = accepted(DeviceLogin("alice", kAlice, "dg", "RST"));
  ReadConnectionKey(*dpg, peer::KeyEncryptionKey("alice"));
  ReadConnectionKey(*dev, DeviceKeyEncryptionKey(kAlice));
  dpg->Write(std::string(1 << 20, 'q'));
  // The device reads only 1000 bytes, so data is still unread when it closes.
  dev->ReadExactly(1000);
  // The device goes away with bytes unread: its socket resets, and the agent's write fails or its
  // connection ends instead of hanging.
  linger hard{1, 0};
  setsockopt(dev->fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  dev->Close();
  auto t0 = std::chrono::steady_clock::now();
  bool ended = false;
  for (int i = 0; i < 100 && !ended; i++) {
    try {
      // Write throws once the relay has closed or reset the agent's side. Otherwise a readable
      // socket is checked for its end.
      dpg->Write(std::string(64 << 10, 'q'));
    } catch (...) {
      ended = true;
    }
    pollfd p{dpg->fd(), POLLIN, 0};
    if (!ended && poll(&p, 1, 20) == 1) ended = dpg->Ended();
  }
  EXPECT_TRUE(ended);
  // Promptly: not by a blocked write running into the test's own time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // Asking for the figures confirms the daemon connection still works after the failed transfer.
  traffic(*d);  // and the relay still serves the account
}

}  // namespace
}  // namespace relay::testing
