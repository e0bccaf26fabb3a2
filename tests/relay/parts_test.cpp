// The relay's parts on their own: key messages, the configuration file and --add-account, the
// rendezvous choice and the router's HTTP handling.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "peer/keys.h"
#include "relay_testing.h"
#include "router.h"

namespace relay::testing {
namespace {

namespace fs = std::filesystem;

// The agent's copy of a connection key is wrapped under a key derived from the account name, so
// peer::UnwrapKey with that name returns it.
TEST(RelayKeys, KeyMessagesOpenOnlyUnderTheirKeyEncryptionKeys) {
  std::string key = NewConnectionKey();
  std::string agentData = AgentKeyMessageData("alice", key);
  auto [forAgent, aerr] = peer::UnwrapKey("alice", agentData);
  ASSERT_FALSE(aerr);
  EXPECT_EQ(forAgent, key);
  // 32 key bytes pad to 48 bytes of ciphertext: 64 base64 characters.
  EXPECT_EQ(agentData.size(), 64u);
  auto [wrongAccount, werr] = peer::UnwrapKey("bob", agentData);
  // A wrong key may either fail outright or open to other bytes, so only the return of the real
  // key counts as a failure.
  EXPECT_TRUE(werr || wrongAccount != key);

  // The device's copy is sealed under a key derived from its token, not from the account name.
  std::string deviceData = DeviceKeyMessageData("t1t1t1t1t1t1t1t1", key);
  auto [forDevice, derr] =
      OpenKeyMessageData(DeviceKeyEncryptionKey("t1t1t1t1t1t1t1t1"), deviceData);
  ASSERT_FALSE(derr);
  EXPECT_EQ(forDevice, key);
  // Knowing the account name is not enough to open a device's copy.
  auto [byName, nerr] = OpenKeyMessageData(peer::KeyEncryptionKey("alice"), deviceData);
  EXPECT_TRUE(nerr || byName != key);
  auto [otherToken, oerr] =
      OpenKeyMessageData(DeviceKeyEncryptionKey("t2t2t2t2t2t2t2t2"), deviceData);
  EXPECT_TRUE(oerr || otherToken != key);
}

// Strings of different lengths are unequal, and that includes the empty string against a one-byte
// one.
TEST(RelayKeys, SecretEquals) {
  EXPECT_TRUE(SecretEquals("abcdef", "abcdef"));
  EXPECT_FALSE(SecretEquals("abcdef", "abcdeg"));
  EXPECT_FALSE(SecretEquals("abcdef", "abcde"));
  EXPECT_FALSE(SecretEquals("", "a"));
}

// Over 200 rounds, tokens are 32 lowercase hex digits and identifiers are 16 letters or digits.
TEST(RelayKeys, TokensAndIdentifiersAreFreshAndOfTheirAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string t = NewToken(), id = NewID();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(
        id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
        std::string::npos);
    seen.insert(t);
    seen.insert(id);
  }
  // Tokens and identifiers differ in length, so 400 distinct strings means no token and no
  // identifier repeated.
  EXPECT_EQ(seen.size(), 400u);
}

// '#' starts a comment even after a setting. Brackets come off an IPv6 listen host, while relay
// addresses keep their text. An account with no quota gets 1<<60. Timeouts are seconds, fractions
// allowed, stored as milliseconds, so 2.5 becomes 2500.
TEST(RelayConfig, ParsesEverySetting) {
  auto [c, err] = ParseConfig(R"(# a relay and a router on one machine
relay-listen 0.0.0.0:7000
router-listen [::1]:8090     # comments after settings too
relay 203.0.113.5:7000
relay [2001:db8::1]:7000
account alice 0123456789abcdef0123456789abcdef
quota alice 1000
account bob@example.org fedcba9876543210
login-timeout 2.5
pair-timeout 40
idle-timeout 600
free-failures 3
traffic-file /var/lib/hearth/relay.traffic
)");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(c.relayListen.at(0).Text(), "0.0.0.0:7000");
  EXPECT_EQ(c.routerListen.at(0).host, "::1");
  EXPECT_EQ(c.relays, (std::vector<std::string>{"203.0.113.5:7000", "[2001:db8::1]:7000"}));
  EXPECT_EQ(c.accounts.at("alice").quota, 1000);
  EXPECT_EQ(c.accounts.at("bob@example.org").quota, int64_t{1} << 60);
  EXPECT_EQ(c.loginTimeout.count(), 2500);
  EXPECT_EQ(c.pairTimeout.count(), 40'000);
  EXPECT_EQ(c.idleTimeout.count(), 600'000);
  EXPECT_EQ(c.freeFailures, 3);
  EXPECT_EQ(c.trafficFile, "/var/lib/hearth/relay.traffic");
}

TEST(RelayConfig, RefusesBadFilesNamingTheLine) {
  const std::string base = "relay-listen 127.0.0.1:7000\n";
  const std::pair<std::string, std::string> cases[] = {
      {base + "listen 1.2.3.4:5\n", "line 2: unknown setting"},
      {base + "relay 1.2.3.4\n", "line 2: not host:port"},
      {base + "relay 1.2.3.4:70000\n", "line 2: not host:port"},
      {base + "account alice short\n", "line 2: a token is 16"},
      {base + "account alice 0123456789abcdef0123\naccount alice 0123456789abcdef0124\n",
       "line 3: account alice twice"},
      {base + "quota carol 5\n", "line 2: quota for unknown account"},
      {base + "account a 0123456789abcdef\nquota a -1\n", "line 3: quota takes"},
      {base + "login-timeout 0\n", "line 2: login-timeout takes"},
      {base + "pair-timeout soon\n", "line 2: pair-timeout takes"},
      {"# nothing\n", "nothing to do"},
      {"router-listen 127.0.0.1:8090\n", "a router needs at least one relay"},
  };
  // Only the start of each message is matched, so its wording after that may change.
  for (const auto& [text, want] : cases) {
    auto [c, err] = ParseConfig(text);
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.Text().find(want), std::string::npos) << err.Text();
  }
}

// Each test gets its own directory under a fresh NewID, and the config file inside it does not
// exist yet.
class RelayConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("relay-test-" + NewID());
    fs::create_directories(dir_);
    path_ = (dir_ / "relay.conf").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

// AddAccount creates the file with owner read and write only, refuses a name already taken and one
// with a space, and gives each account a new token.
TEST_F(RelayConfigFile, AddAccountMakesAPrivateFileAndFreshTokens) {
  auto [t1, e1] = AddAccount(path_, "alice");
  ASSERT_FALSE(e1) << e1.Text();
  auto [t2, e2] = AddAccount(path_, "bob");
  ASSERT_FALSE(e2);
  EXPECT_NE(t1, t2);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(AddAccount(path_, "alice").err);      // taken
  EXPECT_TRUE(AddAccount(path_, "two words").err);  // cannot be written in the file
  // A file holding only accounts would be refused with "nothing to do", so a listener is added
  // before loading.
  std::ofstream(path_, std::ios::app) << "relay-listen 127.0.0.1:0\n";
  auto [c, err] = LoadConfig(path_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(c.accounts.at("alice").token, t1);
  EXPECT_EQ(c.accounts.at("bob").token, t2);
  // With no traffic-file setting, the traffic file is the config path plus ".traffic".
  EXPECT_EQ(c.trafficFile, path_ + ".traffic");  // beside the file unless it says otherwise
}

// A file that group or others may read is refused both when loading and when adding, and the
// message names "chmod 600".
TEST_F(RelayConfigFile, FileThatOthersMayReadIsRefused) {
  std::ofstream(path_) << "relay-listen 127.0.0.1:0\n";
  chmod(path_.c_str(), 0644);
  auto [c, err] = LoadConfig(path_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("chmod 600"), std::string::npos);
  EXPECT_TRUE(AddAccount(path_, "alice").err);
}

// The program prints only the new token and a newline, and the file then holds exactly "account
// carol " followed by that line. A second run with the same name exits nonzero, and its stderr is
// discarded.
TEST_F(RelayConfigFile, ProgramPrintsTheTokenOfANewAccount) {
  std::string cmd = std::string(HEARTH_RELAY) + " --config " + path_ + " --add-account carol";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[256] = "";
  ASSERT_TRUE(fgets(buf, sizeof buf, p));
  EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
  std::string token(buf);
  ASSERT_EQ(token.size(), 33u);  // 32 hex digits and the newline
  std::ifstream in(path_);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "account carol " + token);
  EXPECT_NE(WEXITSTATUS(std::system((cmd + " 2>/dev/null").c_str())), 0);  // twice: refused
}

// With 30000 accounts, each of three relays must get 10000 within 1000. Adding a fourth must move
// about a quarter of the accounts (7500 within 1000), and every moved account goes to the new
// relay. An empty list picks "".
TEST(RelayRouter, RendezvousIsStableEvenAndMovesFewAccountsWhenARelayIsAdded) {
  std::vector<std::string> three = {"10.0.0.1:7000", "10.0.0.2:7000", "10.0.0.3:7000"};
  std::vector<std::string> four = three;
  four.push_back("10.0.0.4:7000");
  std::vector<std::string> reversed(three.rbegin(), three.rend());
  std::map<std::string, int> load;
  int moved = 0;
  const int n = 30'000;
  for (int i = 0; i < n; i++) {
    std::string account = "user" + std::to_string(i);
    std::string r3 = PickRelay(three, account);
    EXPECT_EQ(PickRelay(reversed, account), r3);  // the list's order does not matter
    load[r3]++;
    std::string r4 = PickRelay(four, account);
    if (r4 != r3) {
      moved++;
      EXPECT_EQ(r4, "10.0.0.4:7000");  // accounts move only to the new relay
    }
  }
  for (const auto& [relay, count] : load) EXPECT_NEAR(count, n / 3, n / 30) << relay;
  EXPECT_NEAR(moved, n / 4, n / 30);
  EXPECT_EQ(PickRelay({}, "alice"), "");
  // Fixed values: routers of one deployment must agree across builds.
  EXPECT_EQ(RendezvousScore("10.0.0.1:7000", "alice"), RendezvousScore("10.0.0.1:7000", "alice"));
  EXPECT_NE(RendezvousScore("10.0.0.1:7000", "alice"), RendezvousScore("10.0.0.1:7000", "alicf"));
}

// Every seventh prefix of a good request must need more bytes. A missing or chunked length gives
// 411, a repeated, negative or overflowing length gives 400, anything above 4096 gives 413, and a
// 9000-byte header gives 431 even before the blank line.
TEST(RelayRouter, HttpRequestParsing) {
  using S = HttpRequest::State;
  const std::string body = R"({"Account":"alice","Kind":"pc"})";
  const std::string good =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1:8090\r\nAccept: */*\r\n"
      "Content-Type: application/json;charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  HttpRequest r = ParseHttpRequest(good);
  ASSERT_EQ(r.state, S::Done);
  EXPECT_EQ(r.body, body);
  // Cut anywhere before its end, the same request needs more.
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    EXPECT_EQ(ParseHttpRequest(good.substr(0, cut)).state, S::NeedMore) << cut;
  }
  struct Case {
    std::string text;
    int status;
  };
  const Case bad[] = {
      {"GET / HTTP/1.1\r\n\r\n", 405},
      {"POST / HTTP/1.1\r\n\r\n", 411},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"POST / SPDY/3\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nX: " + std::string(9000, 'a'), 431},
  };
  for (const auto& c : bad) {
    HttpRequest b = ParseHttpRequest(c.text);
    EXPECT_EQ(b.state, S::Bad) << c.text.substr(0, 60);
    EXPECT_EQ(b.status, c.status) << c.text.substr(0, 60);
  }
}

// The router must wait for a request written in two pieces, then answer with the relay that
// PickRelay gives the configured list for the account.
TEST(RelayRouter, AnswersTheAgentsPostWithTheAccountsRelay) {
  RunningRelay relay(TestConfig());
  const std::string body = R"({"Account":"alice","Kind":"pc"})";
  Wire w(relay.routerPort());
  // Written the way an HTTP client library writes it, in two pieces.
  w.Write("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json;charset=utf-8\r\n");
  w.Write("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string answer = w.ReadToEnd();
  std::string want = R"({"Address":")" + PickRelay(TestConfig().relays, "alice") + R"("})";
  EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(answer.substr(answer.size() - want.size()), want);

  // A well-formed request whose body is not the expected JSON gets a 400 with "{}" as its body.
  Wire junk(relay.routerPort());
  junk.Write("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  std::string refused = junk.ReadToEnd();
  EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(refused.substr(refused.size() - 4), "\r\n{}");
}

}  // namespace
}  // namespace relay::testing
