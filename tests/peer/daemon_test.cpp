// The relay peer against the router and relay stand-ins: its start, the relay's actions on the
// daemon connection, the relogin, stop and sign-out, the traffic hand-over, and the admin channel's
// relay commands on top of it.
#include "peer/daemon.h"

#include <atomic>
#include <future>

#include "base/json.h"
#include "peer/client.h"
#include "peer_fixture.h"
#include "server/admin.h"
#include "server/relay_control.h"

namespace peertest {
namespace {

std::atomic<int> pops{0};
void countPop() { ++pops; }

class DaemonTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    router_ = std::make_unique<ts::FakeRouter>(R"({"Address":")" + relay_->address() + R"("})");
    peer::loginValues.With([&](peer::LoginValues& v) {
      v.routerHost = "127.0.0.1";
      v.routerPort = router_->port();
    });
    peer::Intervals limits = peer::GetIntervals();
    limits.beat = std::chrono::hours(1);  // no beats among the lines the tests read
    limits.traffic = std::chrono::hours(1);
    limits.trafficAnswer = 2s;
    peer::SetIntervals(limits);
    peer::UserStop.store(false);
    peer::CurPeer.Set(nullptr);
    pops = 0;
    peer::SetPopExit(countPop);
  }

  void TearDown() override {
    // No relogin may reach the next test's stand-ins: stop every daemon task first.
    peer::UserStop.store(true);
    if (auto p = server::MyPeer()) peers_.push_back(p);
    for (const auto& p : peers_) {
      EXPECT_TRUE(ts::Eventually([&] {
        p->Latest()->daemon->Close();
        return p->Latest()->state() == peer::Peer::State::ended;
      }));
    }
    relay_.reset();
    router_.reset();
    peer::SetPopExit(nullptr);
    peer::UserStop.store(false);
    PeerTest::TearDown();
  }

  // A started peer and the relay's end of its daemon connection.
  std::pair<peer::PeerPtr, std::shared_ptr<ts::WireEnd>> started(const std::string& token = "T0") {
    peer::StartResult r = peer::Start(token, "den", kAccount, "", "Signin", kToken,
                                      std::make_shared<base::Chan<int>>());
    EXPECT_FALSE(r.err) << r.err;
    if (!r.peer) return {};
    peers_.push_back(r.peer);
    auto conn = relay_->Next();
    EXPECT_TRUE(conn);
    if (!conn) return {r.peer, nullptr};
    EXPECT_EQ(conn->login.Kind, "dmp");
    conn->end->LimitReads(5s);
    return {r.peer, conn->end};
  }

  std::unique_ptr<ts::FakeRelay> relay_ = std::make_unique<ts::FakeRelay>(kAccount);
  std::unique_ptr<ts::FakeRouter> router_;
  std::vector<peer::PeerPtr> peers_;
};

TEST_F(DaemonTest, StartWhileUserStopContactsNobody) {
  peer::UserStop.store(true);
  peer::StartResult r = peer::Start("T0", "den", kAccount, "", "Signin", kToken, nullptr);
  EXPECT_FALSE(r.peer);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.data, "");
  EXPECT_TRUE(router_->Requests().empty());
  EXPECT_FALSE(relay_->Next(200ms));
  EXPECT_EQ(log_.Count("Start"), 0u);
}

TEST_F(DaemonTest, StartWithEmptyTokenAdoptsTheAcceptancesData) {
  auto online = started("");
  peer::PeerPtr p = online.first;
  std::shared_ptr<ts::WireEnd> relay = online.second;
  ASSERT_TRUE(p && relay);
  EXPECT_EQ(p->token, "relay-token");
  EXPECT_EQ(p->name, "den");
  EXPECT_EQ(p->account, kAccount);
  EXPECT_TRUE(log_.WaitFor("------------- Start ------------------"));
  EXPECT_EQ(router_->Requests().size(), 1u);
}

TEST_F(DaemonTest, StartFailures) {
  // The router's reply names no relay: the login cannot dial.
  router_->Answer("{}");
  peer::StartResult r = peer::Start("T0", "den", kAccount, "", "Signin", kToken, nullptr);
  EXPECT_FALSE(r.peer);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(log_.WaitFor("daemon connect server error: "));
  // The relay refuses the login.
  router_->Answer(R"({"Address":")" + relay_->address() + R"("})");
  relay_->acceptance = [](const peer::AuthPacket&) { return std::string(R"({"Status":401})"); };
  r = peer::Start("T0", "den", kAccount, "", "Signin", kToken, nullptr);
  EXPECT_FALSE(r.peer);
  EXPECT_EQ(r.err, peer::Err401);
}

TEST_F(DaemonTest, ConnectOpensACommandConnectionForTheDevice) {
  auto online = started();
  peer::PeerPtr p = online.first;
  std::shared_ptr<ts::WireEnd> relay = online.second;
  ASSERT_TRUE(p && relay);
  // Nothing to do for these, and nothing is written back.
  ASSERT_FALSE(relay->WriteLine(R"({"Cmd":"Beat"})"));
  ASSERT_FALSE(relay->WriteLine(R"({"Status":201,"Cmd":"Connect","Data":"R0","Name":"x"})"));
  ASSERT_FALSE(relay->WriteLine(R"({"Status":200,"Cmd":"Connect","Name":"x"})"));
  ASSERT_FALSE(relay->WriteLine("not json"));
  ASSERT_FALSE(relay->WriteLine(R"({"Status":200,"Cmd":"Connect","Data":"R1","Name":"phone"})"));
  auto cp = relay_->Next();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->login.Kind, "cp");
  EXPECT_EQ(cp->login.RemoteID, "R1");
  EXPECT_EQ(cp->login.Token, "T0");
  EXPECT_EQ(cp->login.Cmd, "Signin");
  EXPECT_TRUE(log_.WaitFor("client ok2: " + cp->login.CID + " phone"));
  EXPECT_EQ(peer::GetOnlineDevices(), "phone");
  EXPECT_TRUE(log_.WaitFor("daemonRun parse error: "));
  EXPECT_NE(log_.Text().find(" data :  not json"), std::string::npos);

  // The device's commands are served on it.
  cp->end->LimitReads(5s);
  ASSERT_FALSE(cp->end->WriteFrame(R"({"ID":1,"Cmd":"list","Data":{"Path":"\\"}})"));
  EXPECT_NE(cp->end->Frame().find(R"("ID":1,"Status":200)"), std::string::npos);

  // A second device: both names, in either order.
  ASSERT_FALSE(relay->WriteLine(R"({"Status":200,"Cmd":"Connect","Data":"R2","Name":"tablet"})"));
  ASSERT_TRUE(relay_->Next());
  EXPECT_TRUE(ts::Eventually([] {
    auto d = peer::GetOnlineDevices();
    return d == "phone,tablet" || d == "tablet,phone";
  }));
  EXPECT_FALSE(relay_->Next(200ms));  // the ignored Connects opened nothing

  // Stop closes the command connections and asks the relay to stop.
  p->Stop();
  EXPECT_EQ(relay->Line(), R"({"Cmd":"Stop","Data":"alice","Name":""})");
  EXPECT_TRUE(log_.WaitFor("peer stop()"));
  EXPECT_EQ(peer::GetOnlineDevices(), "");
  EXPECT_EQ(p->state(), peer::Peer::State::stopping);
}

TEST_F(DaemonTest, EmptyLineMakesExactlyOneRelogin) {
  auto online = started();
  peer::PeerPtr p = online.first;
  std::shared_ptr<ts::WireEnd> relay = online.second;
  ASSERT_TRUE(p && relay);
  ASSERT_FALSE(relay->WriteLine(""));
  auto again = relay_->Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->login.Kind, "dmp");
  EXPECT_EQ(again->login.Token, "T0");
  EXPECT_EQ(again->login.Key, kToken);
  EXPECT_TRUE(log_.WaitFor("daemonRun error:  read zero data >>>name: den"));
  EXPECT_TRUE(ts::Eventually([&] { return p->state() == peer::Peer::State::ended; }));
  ASSERT_NE(p->Latest(), p);
  EXPECT_EQ(p->Latest()->state(), peer::Peer::State::running);
  EXPECT_EQ(router_->Requests().size(), 2u);
  EXPECT_FALSE(relay_->Next(300ms));
}

TEST_F(DaemonTest, ReloginThatEndsAfterAStopIsStopped) {
  auto online = started();
  peer::PeerPtr p = online.first;
  std::shared_ptr<ts::WireEnd> relay = online.second;
  ASSERT_TRUE(p && relay);
  router_->Answer(R"({"Address":")" + relay_->address() + R"("})", 250ms);
  relay->Close();
  EXPECT_TRUE(ts::Eventually([&] { return router_->Requests().size() == 2; }));
  peer::UserStop.store(true);  // the user's "stop" while the router is slow
  auto again = relay_->Next();
  ASSERT_TRUE(again);
  again->end->LimitReads(5s);
  EXPECT_EQ(again->end->Line(), R"({"Cmd":"Stop","Data":"alice","Name":""})");
  EXPECT_EQ(p->Latest()->state(), peer::Peer::State::stopping);
}

TEST_F(DaemonTest, RefusedReloginIsNotRetried) {
  auto online = started();
  peer::PeerPtr p = online.first;
  std::shared_ptr<ts::WireEnd> relay = online.second;
  ASSERT_TRUE(p && relay);
  relay_->acceptance = [](const peer::AuthPacket&) {
    return std::string(R"({"Status":401,"Cmd":"Auth"})");
  };
  relay->Close();
  ASSERT_TRUE(relay_->Next());  // the one relogin, refused
  EXPECT_TRUE(log_.WaitFor("login refused"));
  EXPECT_TRUE(ts::Eventually([&] { return p->state() == peer::Peer::State::ended; }));
  EXPECT_EQ(p->Latest(), p);
  EXPECT_FALSE(relay_->Next(500ms));
  EXPECT_EQ(router_->Requests().size(), 2u);
}

TEST_F(DaemonTest, FailedDeviceLoginEndsTheDaemonWithoutRelogin) {
  auto online = started();
  peer::PeerPtr p = online.first;
  std::shared_ptr<ts::WireEnd> relay = online.second;
  ASSERT_TRUE(p && relay);
  relay_->acceptance = [](const peer::AuthPacket& login) {
    return login.Kind == "cp" ? std::string(R"({"Status":403,"Cmd":"Auth"})")
                              : std::string(R"({"Status":200,"Cmd":"Auth"})");
  };
  ASSERT_FALSE(relay->WriteLine(R"({"Status":200,"Cmd":"Connect","Data":"R1","Name":"phone"})"));
  ASSERT_TRUE(relay_->Next());
  EXPECT_TRUE(log_.WaitFor("daemon login error :  401"));
  EXPECT_TRUE(ts::Eventually([&] { return p->daemon->closed(); }));
  EXPECT_EQ(p->state(), peer::Peer::State::ended);
  EXPECT_FALSE(relay_->Next(300ms));
}

TEST_F(DaemonTest, PopEndsTheProcessOnlyWhileUserStopIsClear) {
  auto online = started();
  peer::PeerPtr p = online.first;
  std::shared_ptr<ts::WireEnd> relay = online.second;
  ASSERT_TRUE(p && relay);
  peer::UserStop.store(true);
  ASSERT_FALSE(relay->WriteLine(R"({"Cmd":"Pop"})"));
  EXPECT_TRUE(log_.WaitFor("Get  Pop"));
  EXPECT_EQ(pops.load(), 0);
  peer::UserStop.store(false);
  ASSERT_FALSE(relay->WriteLine(R"({"Cmd":"Pop"})"));
  EXPECT_TRUE(ts::Eventually([] { return pops.load() == 1; }));
  EXPECT_EQ(log_.Count(" Pop\n"), 2u);
}

TEST_F(DaemonTest, RelaysStopWhileUserStopMakesNoNewLogin) {
  auto online = started();
  peer::PeerPtr p = online.first;
  std::shared_ptr<ts::WireEnd> relay = online.second;
  ASSERT_TRUE(p && relay);
  peer::UserStop.store(true);
  ASSERT_FALSE(relay->WriteLine(R"({"Cmd":"Stop"})"));
  EXPECT_TRUE(ts::Eventually([&] { return p->state() == peer::Peer::State::ended; }));
  EXPECT_FALSE(relay_->Next(300ms));
  EXPECT_EQ(router_->Requests().size(), 1u);
}

TEST_F(DaemonTest, SignoutIsSentAndTheRelaysSignoutStopsThePeerForGood) {
  auto online = started();
  peer::PeerPtr p = online.first;
  std::shared_ptr<ts::WireEnd> relay = online.second;
  ASSERT_TRUE(p && relay);
  p->Signout();
  EXPECT_EQ(relay->Line(), R"({"Cmd":"Signout","Name":""})");
  ASSERT_FALSE(relay->WriteLine(R"({"Cmd":"Signout"})"));
  EXPECT_EQ(relay->Line(), R"({"Cmd":"Stop","Data":"alice","Name":""})");
  ASSERT_FALSE(relay->WriteLine(R"({"Cmd":"Stop"})"));
  EXPECT_TRUE(ts::Eventually([&] { return p->state() == peer::Peer::State::ended; }));
  // A signed-out peer does not come back with the forgotten token.
  EXPECT_FALSE(relay_->Next(300ms));
}

TEST_F(DaemonTest, TrafficAnswerIsHandedToEveryWaitingQuery) {
  auto online = started();
  peer::PeerPtr p = online.first;
  std::shared_ptr<ts::WireEnd> relay = online.second;
  ASSERT_TRUE(p && relay);
  // An answer nobody asked for is dropped, and the daemon task goes on.
  ASSERT_FALSE(
      relay->WriteLine(R"({"Status":200,"Cmd":"GetTraffic","Data":"{\"BuyTraffic\":1}"})"));
  ASSERT_FALSE(relay->WriteLine(R"({"Status":200,"Cmd":"Connect","Data":"R1","Name":"phone"})"));
  ASSERT_TRUE(relay_->Next());
  EXPECT_EQ(worker::CurUser.Get().BuyTraffic, 0);

  auto first = std::async(std::launch::async, [&] { return p->GetTraffic(); });
  auto second = std::async(std::launch::async, [&] { return p->GetTraffic(); });
  EXPECT_EQ(relay->Line(), R"({"Cmd":"GetTraffic","Data":"alice","Name":""})");
  EXPECT_EQ(relay->Line(), R"({"Cmd":"GetTraffic","Data":"alice","Name":""})");
  ASSERT_FALSE(relay->WriteLine(
      R"({"Status":200,"Cmd":"GetTraffic","Data":"{\"BuyTraffic\":500,\"Download\":7}"})"));
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_EQ(worker::CurUser.Get().BuyTraffic, 500);
  EXPECT_EQ(worker::CurUser.Get().Download, 7);
  // The second answer finds nobody waiting. (The Connect after it shows that it has been read.)
  ASSERT_FALSE(
      relay->WriteLine(R"({"Status":200,"Cmd":"GetTraffic","Data":"{\"BuyTraffic\":9}"})"));
  ASSERT_FALSE(relay->WriteLine(R"({"Status":200,"Cmd":"Connect","Data":"R2","Name":"tablet"})"));
  ASSERT_TRUE(relay_->Next());
  EXPECT_EQ(worker::CurUser.Get().BuyTraffic, 500);

  // An answer that never comes: the wait ends at its limit, with an error.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p->GetTraffic());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  // Not JSON: UserInit's error, the record unchanged.
  auto bad = std::async(std::launch::async, [&] { return p->GetTraffic(); });
  relay->LimitReads(5s);
  std::string line;
  do line = relay->Line();
  while (line.find("GetTraffic") == std::string::npos);
  ASSERT_FALSE(relay->WriteLine(R"({"Status":200,"Cmd":"GetTraffic","Data":"nope"})"));
  EXPECT_TRUE(bad.get());
  EXPECT_EQ(worker::CurUser.Get().BuyTraffic, 500);

  // A query on a closed daemon connection ends at once.
  p->daemon->Close();
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(p->GetTraffic());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// The admin channel's relay commands, on the same stand-ins.
class AdminRelayTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    server::initAdmin(db_, nullptr);
    ASSERT_FALSE(db_.SetToken("T0"));
    ASSERT_FALSE(db_.SetRoot(share_));
  }
  std::string ask(const std::string& cmd, int64_t id = 7) {
    server::message m{id, cmd, ""};
    return m.process().value;
  }
  // The relay's end of the daemon connection of an admin "start" running on another task, once
  // its traffic query has arrived.
  std::shared_ptr<ts::WireEnd> daemonWithQuery() {
    auto conn = relay_->Next();
    EXPECT_TRUE(conn);
    if (!conn) return nullptr;
    conn->end->LimitReads(5s);
    EXPECT_EQ(conn->end->Line(), R"({"Cmd":"GetTraffic","Data":"alice","Name":""})");
    return conn->end;
  }
  static constexpr const char* kTraffic =
      R"({"Status":200,"Cmd":"GetTraffic","Data":"{\"BuyTraffic\":1000}"})";
};

TEST_F(AdminRelayTest, StartWaitsForTheTrafficAnswerWhileOthersAreServed) {
  auto start = std::async(std::launch::async, [&] { return ask("start"); });
  auto relay = daemonWithQuery();
  ASSERT_TRUE(relay);
  // The traffic answer is held back: other requests are answered meanwhile, and "start" waits.
  EXPECT_NE(ask("appStatus", 8).find(R"("Running":1)"), std::string::npos);
  EXPECT_EQ(ask("getAccount", 9), R"({"ID":9,"Status":200,"Data":"alice"})");
  EXPECT_EQ(start.wait_for(100ms), std::future_status::timeout);
  ASSERT_FALSE(relay->WriteLine(kTraffic));
  EXPECT_EQ(start.get(), R"({"ID":7,"Status":200})");
  EXPECT_EQ(worker::CurUser.Get().BuyTraffic, 1000);
  peer::PeerPtr first = server::MyPeer();
  ASSERT_TRUE(first);
  EXPECT_EQ(peer::CurPeer.Get(), first);
  EXPECT_EQ(worker::shareFolder.Load(), share_);

  // "stop" asks the relay to stop; "restart" after it stops once more and leaves no peer.
  EXPECT_EQ(ask("stop"), R"({"ID":7,"Status":200})");
  EXPECT_TRUE(peer::UserStop.load());
  EXPECT_EQ(relay->Line(), R"({"Cmd":"Stop","Data":"alice","Name":""})");
  EXPECT_EQ(ask("restart"), "");
  EXPECT_EQ(relay->Line(), R"({"Cmd":"Stop","Data":"alice","Name":""})");
  EXPECT_FALSE(server::MyPeer());
  EXPECT_EQ(router_->Requests().size(), 1u);
  EXPECT_NE(ask("appStatus").find(R"({"DeviceOnline":"","FreeSpace":)"), std::string::npos);
  // The relay's answer to the stop ends the old daemon connection, with no relogin.
  ASSERT_FALSE(relay->WriteLine(R"({"Cmd":"Stop"})"));
  EXPECT_TRUE(ts::Eventually([&] { return first->state() == peer::Peer::State::ended; }));
  EXPECT_FALSE(relay_->Next(200ms));

  // A later "start" makes a new peer.
  start = std::async(std::launch::async, [&] { return ask("start", 10); });
  relay = daemonWithQuery();
  ASSERT_TRUE(relay);
  ASSERT_FALSE(relay->WriteLine(kTraffic));
  EXPECT_EQ(start.get(), R"({"ID":10,"Status":200})");
  EXPECT_FALSE(peer::UserStop.load());
  ASSERT_TRUE(server::MyPeer());
  EXPECT_NE(server::MyPeer(), first);
}

TEST_F(AdminRelayTest, RestartReplacesThePeer) {
  auto start = std::async(std::launch::async, [&] { return ask("start"); });
  auto relay = daemonWithQuery();
  ASSERT_TRUE(relay);
  ASSERT_FALSE(relay->WriteLine(kTraffic));
  EXPECT_EQ(start.get(), R"({"ID":7,"Status":200})");
  peer::PeerPtr first = server::MyPeer();
  EXPECT_EQ(ask("restart"), "");
  EXPECT_EQ(relay->Line(), R"({"Cmd":"Stop","Data":"alice","Name":""})");
  auto again = relay_->Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->login.Kind, "dmp");
  peer::PeerPtr second = server::MyPeer();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(first->Latest(), second);
  EXPECT_EQ(peer::CurPeer.Get(), first);
  // The old peer's daemon connection ends without bringing it back.
  ASSERT_FALSE(relay->WriteLine(R"({"Cmd":"Stop"})"));
  EXPECT_TRUE(ts::Eventually([&] { return first->state() == peer::Peer::State::ended; }));
  EXPECT_FALSE(relay_->Next(300ms));
}

TEST_F(AdminRelayTest, SignoutThenStartAnswers401) {
  auto start = std::async(std::launch::async, [&] { return ask("start"); });
  auto relay = daemonWithQuery();
  ASSERT_TRUE(relay);
  ASSERT_FALSE(relay->WriteLine(kTraffic));
  EXPECT_EQ(start.get(), R"({"ID":7,"Status":200})");
  EXPECT_EQ(ask("signout"), R"({"ID":7,"Status":200})");
  EXPECT_EQ(relay->Line(), R"({"Cmd":"Signout","Name":""})");
  EXPECT_EQ(ask("start", 8), R"({"ID":8,"Status":401})");
  EXPECT_EQ(db_.GetToken().value, "");
}

TEST_F(AdminRelayTest, StartThatCannotReachTheRelayAnswers500) {
  router_->Answer("{}");
  EXPECT_EQ(ask("start"), R"({"ID":7,"Status":500})");
  EXPECT_FALSE(server::MyPeer());
  EXPECT_FALSE(peer::CurPeer.Get());
  // "restart" without a peer does nothing and answers nothing.
  EXPECT_EQ(ask("restart"), "");
  EXPECT_EQ(router_->Requests().size(), 1u);
}

TEST_F(AdminRelayTest, StopDuringAStartIsNotUndoneByIt) {
  router_->Answer(R"({"Address":")" + relay_->address() + R"("})", 250ms);
  auto start = std::async(std::launch::async, [&] { return ask("start"); });
  EXPECT_TRUE(ts::Eventually([&] { return !router_->Requests().empty(); }));
  // Served at once, though "start" is waiting for the router.
  EXPECT_EQ(ask("stop", 8), R"({"ID":8,"Status":200})");
  auto conn = relay_->Next();
  ASSERT_TRUE(conn);
  conn->end->LimitReads(5s);
  EXPECT_EQ(start.get(), R"({"ID":7,"Status":200})");
  // The peer that logged in meanwhile is stopped at once, and asks for no traffic.
  EXPECT_EQ(conn->end->Line(), R"({"Cmd":"Stop","Data":"alice","Name":""})");
  EXPECT_TRUE(peer::UserStop.load());
}

TEST_F(AdminRelayTest, TrafficAnswerThatNeverComesStillLetsStartAnswer) {
  auto start = std::async(std::launch::async, [&] { return ask("start"); });
  auto relay = daemonWithQuery();
  ASSERT_TRUE(relay);
  // The limit is 2 s here (60 s in the agent); then "start" answers as its login went.
  EXPECT_EQ(start.wait_for(1s), std::future_status::timeout);
  EXPECT_EQ(start.get(), R"({"ID":7,"Status":200})");
  EXPECT_TRUE(log_.WaitFor("start: traffic query:"));
}

}  // namespace
}  // namespace peertest
