// Router lookup and relay logins against the stand-ins of tests/testing.
#include <regex>

#include "base/json.h"
#include "peer/client.h"
#include "peer/keys.h"
#include "peer_fixture.h"

namespace peertest {
namespace {

class LoginTest : public PeerTest {
 protected:
  void useRouter(const ts::FakeRouter& router) {
    peer::loginValues.With([&](peer::LoginValues& v) {
      v.routerHost = "127.0.0.1";
      v.routerPort = router.port();
    });
  }
  void useRelay(const ts::FakeRelay& relay) {
    peer::loginValues.With([&](peer::LoginValues& v) { v.address = relay.address(); });
  }
};

TEST_F(LoginTest, RouterLookupPostsTheAccountAndTakesTheAddress) {
  ts::FakeRouter router(R"({"Address":"127.0.0.1:9999"})");
  useRouter(router);
  ASSERT_FALSE(peer::GetServerFormRouter("alice"));
  EXPECT_EQ(peer::loginValues.Get().address, "127.0.0.1:9999");
  auto requests = router.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].contentType, "application/json;charset=utf-8");
  // The exact string comparison pins the field order: the account passed in, then the kind "pc".
  EXPECT_EQ(requests[0].body, R"({"Account":"alice","Kind":"pc"})");

  // Not JSON: the error, and the address stays.
  router.Answer("<html>");
  // A body that is not JSON is an error, and the address from the previous lookup must survive it.
  EXPECT_TRUE(peer::GetServerFormRouter("alice"));
  EXPECT_EQ(peer::loginValues.Get().address, "127.0.0.1:9999");

  // No address: success with an empty one, and the next login cannot dial.
  router.Answer("{}");
  // An answer without Address still counts as success, but it overwrites the address with an empty
  // one.
  ASSERT_FALSE(peer::GetServerFormRouter("alice"));
  EXPECT_EQ(peer::loginValues.Get().address, "");
  auto c = peer::createClient("dmp", "", "");
  // With an empty address the dial fails, and the failure is logged with the "Client connect
  // error: " prefix.
  EXPECT_TRUE(c->connect("tok", "alice", "", "Signin").err);
  EXPECT_TRUE(log_.WaitFor("Client connect error: "));
}

TEST_F(LoginTest, RouterThatNeverAnswersIsGivenUp) {
  ts::FakeRouter router(R"({"Address":"x:1"})");
  router.Answer(R"({"Address":"x:1"})", 3s);
  useRouter(router);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(peer::GetServerFormRouter("alice"));
  // The lookup must give up on its own interval; 2500ms leaves room above 500ms but stays below
  // the 3s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  // Nobody listening at all.
  peer::loginValues.With([](peer::LoginValues& v) { v.routerPort = 1; });
  EXPECT_TRUE(peer::GetServerFormRouter("alice"));
}

TEST_F(LoginTest, LoginLinesCarryTheirKindsFields) {
  ts::FakeRelay relay(kAccount);
  useRelay(relay);
  auto daemon = peer::createClient("dmp", "", "");
  auto [data, err] = daemon->connect("tok", "alice", "", "Signin");
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(data, "relay-token");
  auto conn = relay.Next();
  ASSERT_TRUE(conn);
  // Account, Name, Token, Kind, CID, Cmd, Key and IP in this order; IP only when this computer
  // has a LAN address; no Pwd, no RemoteID.
  std::regex daemonLine(R"(\{"Account":"alice","Name":"den","Token":"tok","Kind":"dmp","CID":")" +
                        daemon->id + R"(","Cmd":"Signin","Key":")" + kToken +
                        R"("(,"IP":"\d+\.\d+\.\d+\.\d+")?\})");
  // daemon->id is the client's CID and kToken is sent as Key; the optional group accepts the
  // dotted LAN address when this computer has one.
  EXPECT_TRUE(std::regex_match(conn->loginLine, daemonLine)) << conn->loginLine;
  // The daemon connection stays in the line phase.
  EXPECT_TRUE(daemon->key().empty());
  // With no key taken, the beat packet travels as a plain line, so the relay end reads it with
  // Line() and not with Frame().
  ASSERT_FALSE(daemon->send(peer::beatPac));
  EXPECT_EQ(conn->end->Line(), R"({"Cmd":"Beat","Name":""})");
  daemon->Close();

  // Kind dpg with remote ID "R9": its login line has no Account and no Key but does carry
  // RemoteID, as the exact comparison below shows.
  auto get = peer::createClient("dpg", "R9", "");
  ASSERT_FALSE(get->connect("tok", "", "", "Signin").err);
  conn = relay.Next();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->loginLine, R"({"Name":"den","Token":"tok","Kind":"dpg","CID":")" + get->id +
                                 R"(","RemoteID":"R9","Cmd":"Signin"})");
  // This kind reads the key message during connect, so it is piped on return and shares the key
  // held by the relay's end.
  ASSERT_TRUE(get->isPiped());
  EXPECT_EQ(get->key(), conn->end->key());
  ASSERT_FALSE(get->send("over the key"));
  // Once piped, sends are framed with the shared key, and the relay end decodes them with Frame().
  EXPECT_EQ(conn->end->Frame(), "over the key");
  get->Close();
}

TEST_F(LoginTest, RefusalsAndMissingAnswers) {
  ts::FakeRelay relay(kAccount);
  useRelay(relay);
  // A lower-case Cmd and a status other than 200 are both refusals, a quoted status cannot be
  // decoded, and an empty acceptance is expected to end by timeout; want only labels the case.
  struct Case {
    std::string acceptance;
    std::string want;  // "401", "zero", "timeout", "json"
  } cases[] = {
      {R"({"Status":200,"Cmd":"auth"})", "401"},
      {R"({"Status":201,"Cmd":"Auth"})", "401"},
      {R"({"Status":"200","Cmd":"Auth"})", "json"},
      {"", "timeout"},
  };
  for (const auto& c : cases) {
    relay.acceptance = [&](const peer::AuthPacket&) { return c.acceptance; };
    auto client = peer::createClient("cp", "R1", "phone");
    auto start = std::chrono::steady_clock::now();
    auto [data, err] = client->connect("tok", "", "", "Signin");
    EXPECT_TRUE(err) << c.acceptance;
    // Only the two refusals must come back as Err401; the other failures carry other errors.
    EXPECT_EQ(err == peer::Err401, c.want == "401") << c.acceptance;
    // Each failure must come within 3s, well above the fixture's 500ms loginReply interval.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.acceptance;
    EXPECT_TRUE(client->closed()) << c.acceptance;
    client->Close();
    // Takes this case's connection off the relay's queue so the next case's Next sees its own.
    ASSERT_TRUE(relay.Next());
  }
  // Only the two refused logins write "login refused"; the decode failure and the timeout do not.
  EXPECT_EQ(log_.Count("login refused"), 2u);
}

TEST_F(LoginTest, KeyMessages) {
  ts::FakeRelay relay(kAccount);
  useRelay(relay);
  struct Case {
    std::string name;
    // Builds the relay's key message from the session key the relay generated for this connection.
    std::function<std::string(const std::string& key)> message;
    bool keyed;
  } cases[] = {
      {"good",
       [](const std::string& key) {
         // The key wrapped for the client's own account goes in the Data field, with Status 200
         // and Cmd "Pipe".
         return base::json::Marshal(
             peer::ActionPacket{200, "Pipe", peer::WrapKey(kAccount, key).value, ""});
       },
       true},
      {"no status",
       [](const std::string& key) {
         // The same message with Status 0 must not be accepted, even though the wrapped key is
         // valid.
         return base::json::Marshal(
             peer::ActionPacket{0, "Pipe", peer::WrapKey(kAccount, key).value, ""});
       },
       false},
      {"wrong account",
       [](const std::string& key) {
         // A key wrapped for "bob" while the client's account is "alice" must not be accepted.
         return base::json::Marshal(
             peer::ActionPacket{200, "Pipe", peer::WrapKey("bob", key).value, ""});
       },
       false},
      {"not base64",
       [](const std::string&) { return std::string(R"({"Status":200,"Cmd":"Pipe","Data":"!!"})"); },
       false},
      {"never sent", [](const std::string&) { return std::string(); }, false},
  };
  for (const auto& c : cases) {
    relay.keyMessage = [&](const peer::AuthPacket&, const std::string& key) {
      return c.message(key);
    };
    auto client = peer::createClient("cp", "R1", "");
    // connect itself succeeds in every case; only the key message that follows it differs.
    ASSERT_FALSE(client->connect("tok", "", "", "Signin").err) << c.name;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->isPiped(), c.keyed) << c.name;
    EXPECT_EQ(client->key().empty(), !c.keyed) << c.name;
    // Covers "never sent": isPiped must give up by the 500ms keyMessage interval and not hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    client->Close();
    ASSERT_TRUE(relay.Next());
  }
  // The failed cases log "ispiped err: ".
  EXPECT_TRUE(log_.WaitFor("ispiped err: "));
}

TEST_F(LoginTest, LocalAddressIsTheFirstGlobalUnicastIPv4) {
  // Packs four octets most significant first, so ip(192, 168, 1, 20) is 0xC0A80114.
  auto ip = [](int a, int b, int c, int d) {
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
           static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
  };
  struct Case {
    std::vector<uint32_t> addresses;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{ip(127, 0, 0, 1), ip(169, 254, 3, 4)}, ""},
      {{ip(127, 0, 0, 1), ip(192, 168, 1, 20), ip(10, 0, 0, 2)}, "192.168.1.20"},
      {{ip(0, 0, 0, 0), ip(224, 0, 0, 1), ip(255, 255, 255, 255), ip(172, 16, 5, 1)}, "172.16.5.1"},
      {{ip(8, 8, 4, 4)}, "8.8.4.4"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer::firstGlobalUnicast(c.addresses), c.want);
}

}  // namespace
}  // namespace peertest
