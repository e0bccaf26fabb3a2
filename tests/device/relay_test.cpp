// hearth-device through hearth-relay: a listing, a download and an upload byte for byte, and the
// LAN-first try falling back to the relay when the LAN address the relay gives is unreachable or
// silent. The relay runs in the test process; the agent behind it is scripted (it logs in as an
// agent and serves a few files from memory), so these run before the real agent's relay start is
// there. The silent LAN stand-in listens on the agent's fixed data port, so this holds the lock of
// the tests that start the agent.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/json.h"
#include "device_testing.h"
#include "encoder/encoder.h"
#include "peer/frame.h"
#include "peer/keys.h"
#include "relay_testing.h"

namespace relay::testing {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using device_testing::Outcome;
using device_testing::RunProgram;

std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string readFrame(Wire& w, const std::string& key) {
  std::string head = w.ReadExactly(4);
  size_t n = (size_t(uint8_t(head[0])) << 24) | (size_t(uint8_t(head[1])) << 16) |
             (size_t(uint8_t(head[2])) << 8) | size_t(uint8_t(head[3]));
  std::string whole = head + w.ReadExactly(n);
  base::StringReader in(whole);
  peer::Frame f = peer::ReadLongFrame(in, key);
  if (f.err) throw std::runtime_error(f.err.Text());
  return f.message;
}

// An agent that logs in to the relay and serves a flat folder of files from memory.
class ScriptedAgent {
 public:
  ScriptedAgent(int relayPort, std::string account, std::string token, std::string lanIP)
      : port_(relayPort), account_(std::move(account)), token_(std::move(token)) {
    daemon_ = std::make_unique<Wire>(port_, 60s);
    daemon_->WriteRecord(AgentDaemonLogin(account_, token_, lanIP, "LocalTokenABCDEF"));
    if (daemon_->ReadAction().Cmd != "Auth") throw std::runtime_error("agent login refused");
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedAgent() {
    shutdown(daemon_->fd(), SHUT_RDWR);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  void Put(const std::string& name, std::string bytes) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(bytes);
  }
  std::string Get(const std::string& name) {
    std::lock_guard lock(mu_);
    return files_.count(name) ? files_[name] : "<none>";
  }

 private:
  void run() {
    try {
      for (;;) {
        ActionPacket a = daemon_->ReadAction();
        if (a.Cmd == "Connect") spawn([this, id = a.Data] { serveCommands(id); });
      }
    } catch (...) {
      // The test is over.
    }
  }

  void spawn(std::function<void()> f) {
    std::lock_guard lock(mu_);
    workers_.emplace_back([f] {
      try {
        f();
      } catch (...) {
        // A device that went away ends its connection.
      }
    });
  }

  std::unique_ptr<Wire> login(const std::string& kind, const std::string& remoteID,
                              std::string& key) {
    auto w = std::make_unique<Wire>(port_);
    w->WriteRecord(AgentLogin(token_, kind, remoteID));
    if (w->ReadAction().Cmd != "Auth") throw std::runtime_error("refused");
    key = ReadConnectionKey(*w, peer::KeyEncryptionKey(account_));
    return w;
  }

  json::Value entry(const std::string& name, size_t size) {
    return {{"Name", name}, {"Size", size}, {"Time", 1}, {"IsDir", false}, {"Path", ""}};
  }

  void serveCommands(const std::string& pairing) {
    std::string key;
    auto w = login("cp", pairing, key);
    for (;;) {
      auto req = json::Parse(readFrame(*w, key));
      if (!req) continue;
      const std::string cmd = (*req)["Cmd"];
      json::Value data = (*req)["Data"];
      json::Value reply = {{"ID", (*req)["ID"]}, {"Status", 200}};
      std::string path = data.value("Path", "");
      std::string name = path.substr(path.find_last_of('\\') + 1);
      std::lock_guard lock(mu_);
      if (cmd == "list") {
        reply["Data"] = json::Value::array();
        for (auto& [n, b] : files_) reply["Data"].push_back(entry(n, b.size()));
      } else if (cmd == "attr") {
        if (path == "\\") {
          reply["Data"] = {{"Name", ""}, {"Size", 0}, {"Time", 1}, {"IsDir", true}, {"Path", ""}};
        } else if (files_.count(name)) {
          reply["Data"] = entry(name, files_[name].size());
        } else {
          reply["Status"] = 500;
        }
      } else if (cmd == "get" && files_.count(name)) {
        std::string bytes = files_[name], cid = data["CID"];
        workers_.emplace_back([this, bytes, cid] {
          try {
            std::string k;
            auto t = login("dpg", cid, k);
            std::string sealed;
            base::StringReader src(bytes);
            base::StringWriter dst(sealed);
            (void)encoder::EncriptWrite(k, dst, src);
            t->Write(sealed);
          } catch (...) {
          }
        });
      } else if (cmd == "put") {
        std::string cid = data["CID"];
        workers_.emplace_back([this, name, cid] {
          try {
            std::string k;
            auto t = login("dpp", cid, k);
            std::string sealed = t->ReadToEnd(), plain;
            base::StringReader src(sealed);
            base::StringWriter dst(plain);
            (void)encoder::DecriptRead(k, dst, src);
            Put(name, plain);
          } catch (...) {
          }
        });
      } else {
        reply["Status"] = 404;
      }
      std::string text;
      json::AppendValue(text, reply);
      auto [frame, err] = peer::EncodeLongFrame(key, text);
      w->Write(frame);
    }
  }

  int port_;
  std::string account_, token_;
  std::unique_ptr<Wire> daemon_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::thread> workers_;
};

class DeviceThroughRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = TestConfig();
    c.routerListen.clear();
    relay_ = std::make_unique<RunningRelay>(c);
    token_ = c.accounts["alice"].token;
    char tmpl[] = "/tmp/hearth-device-relay-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    agent_.reset();
    std::filesystem::remove_all(dir_);
  }

  void startAgent(const std::string& lanIP) {
    agent_ = std::make_unique<ScriptedAgent>(relay_->port(), "alice", token_, lanIP);
    agent_->Put("a.bin", noise(200'000, 1));
    agent_->Put("b.txt", "bee");
  }

  Outcome device(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        HEARTH_DEVICE, "--relay", "127.0.0.1:" + std::to_string(relay_->port()),
        "--account",   "alice",   "--token",
        token_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {{"HOME", dir_}, {"XDG_STATE_HOME", dir_ + "/state"}}, dir_);
  }

  std::unique_ptr<RunningRelay> relay_;
  std::unique_ptr<ScriptedAgent> agent_;
  std::string token_, dir_;
};

TEST_F(DeviceThroughRelay, ListDownloadAndUpload) {
  startAgent("");  // no LAN address: the relay is the only way
  Outcome o = device({"--json", "ls"});
  ASSERT_EQ(o.code, 0) << o.err;
  auto list = json::Parse(o.out);
  ASSERT_TRUE(list && list->size() == 2) << o.out;
  EXPECT_EQ((*list)[0]["Name"], "a.bin");

  o = device({"--json", "get", "/a.bin"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(json::Parse(o.out)->value("Via", ""), "relay");
  std::ifstream in(dir_ + "/a.bin", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(got == noise(200'000, 1));

  std::string up = noise(77'777, 2);
  std::ofstream(dir_ + "/up.bin", std::ios::binary) << up;
  o = device({"put", "up.bin", "/up.bin"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(agent_->Get("up.bin") == up);

  // A wrong token is a login refusal.
  token_ = std::string(32, 'f');
  o = device({"ls"});
  EXPECT_EQ(o.code, 5) << o.err;
}

TEST_F(DeviceThroughRelay, LanFirstFallsBackToTheRelay) {
  // An address where nothing listens: refused at once.
  startAgent("127.0.0.9");
  Outcome o = device({"--json", "get", "/b.txt"}, {"--lan-timeout", "500"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(json::Parse(o.out)->value("Via", ""), "relay");

  // An address that accepts and never answers: given up after the LAN time limit.
  auto [listener, err] = platform::Listen("127.0.0.9", 18001);
  ASSERT_FALSE(err) << err.Text();
  std::atomic<bool> done{false};
  std::vector<platform::SocketPtr> held;
  std::thread silent([&] {
    while (!done) {
      auto [s, aerr] = listener->Accept();
      if (aerr || done) break;
      held.push_back(s);
    }
  });
  o = device({"--json", "get", "/b.txt", "b2.txt"}, {"--lan-timeout", "500"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(json::Parse(o.out)->value("Via", ""), "relay");
  done = true;
  base::Ignore(platform::Dial("127.0.0.9", 18001), "wakes the accept loop");
  silent.join();
}

}  // namespace
}  // namespace relay::testing
