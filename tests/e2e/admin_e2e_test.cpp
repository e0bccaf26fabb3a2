// End-to-end: the real hearth-agent in a temporary working directory, spoken to over TCP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One agent process with its own working directory; its standard error goes to a file there.
class Agent {
 public:
  // openFiles, when not 0, caps the agent's descriptors (soft and hard limit).
  explicit Agent(const fs::path& dir, std::string logName = "agent.log", rlim_t openFiles = 0)
      : dir_(dir), logName_(std::move(logName)) {
    pid_ = fork();
    if (pid_ == 0) {
      if (openFiles) {
        rlimit lim{openFiles, openFiles};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(97);
      }
      if (chdir(dir.c_str()) != 0) _exit(99);
      FILE* err = freopen(logName_.c_str(), "a", stderr);
      FILE* out = freopen("agent.out", "a", stdout);
      (void)err;
      (void)out;
      execl(HEARTH_AGENT, HEARTH_AGENT, nullptr);
      _exit(98);
    }
  }
  ~Agent() { Kill(); }

  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Waits for the process to end by itself; its exit status, or -1 if it still runs after limit.
  int WaitExit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  std::string Log() const { return readFile(dir_ / logName_); }
  // Waits until both listeners of this agent are up; false if one failed (another agent on this
  // machine holds the fixed ports) or the agent is not up in time.
  bool Up() const {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      std::string log = Log();
      if (log.find("server started error") != std::string::npos) return false;
      size_t first = log.find(" server started  \n");
      if (first != std::string::npos &&
          log.find(" server started  \n", first + 1) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Waits until the log holds text (true) or the limit passes (false).
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  fs::path dir_;
  std::string logName_;
  pid_t pid_ = -1;
};

// An admin connection.
class Admin {
 public:
  Admin() {
    for (int i = 0; i < 500 && !sock_; ++i) {
      auto [s, err] = platform::Dial("127.0.0.1", 20001);
      if (!err) {
        sock_ = s;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (!sock_) return;
    EXPECT_FALSE(sock_->SetReadTimeout(10s));
    reader_ = std::make_unique<platform::LineReader>(sock_);
  }
  bool Connected() const { return sock_ != nullptr; }
  void Write(const std::string& bytes) {
    auto e = sock_->WriteAll(bytes);
    ASSERT_FALSE(e) << e;
  }
  // The next line without its newline; "" when none came in time.
  std::string Line() {
    auto [line, err] = reader_->ReadLine();
    if (err) return "<" + err.Text() + ">";
    line.pop_back();
    return line;
  }
  std::string Ask(const std::string& request) {
    Write(request + "\n");
    return Line();
  }
  void Close() { sock_->Shutdown(); }
  // True when the agent has closed the connection (reads end) without sending a line first.
  bool ClosedWithoutReply() {
    auto [line, err] = reader_->ReadLine();
    return err && err.Text() != "read: i/o timeout";  // the end of the stream, or a reset
  }
  const platform::SocketPtr& socket() const { return sock_; }

 private:
  platform::SocketPtr sock_;
  std::unique_ptr<platform::LineReader> reader_;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hearth-e2e-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "share");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path work() const { return dir_ / "work"; }
  fs::path share() const { return dir_ / "share"; }

  fs::path dir_;
};

TEST_F(AgentTest, RepliesByteForByte) {
  Agent agent(work());
  Admin a;
  ASSERT_TRUE(a.Connected());
  struct Case {
    std::string request, reply;
  } cases[] = {
      {R"({"ID":1,"Cmd":"setName","Data":"den"})", R"({"ID":1,"Status":200,"Data":""})"},
      {R"({"ID":2,"Cmd":"getName"})", R"({"ID":2,"Status":200,"Data":"den"})"},
      {R"({"ID":3,"Cmd":"noSuchCmd"})", R"({"ID":3,"Status":500})"},
      {R"({"Cmd":"getToken"})", R"({"ID":0,"Status":200,"Data":""})"},
      {R"({"id":5,"cmd":"getAccount"})", R"({"ID":5,"Status":200,"Data":""})"},
      // No account yet: the account's settings have nowhere to go, and say so.
      {R"({"ID":51,"Cmd":"setRoot","Data":"/nowhere"})", R"({"ID":51,"Status":500})"},
      {R"({"ID":52,"Cmd":"share","Data":"\\docs"})", R"({"ID":52,"Status":500,"Data":""})"},
      {R"({"ID":53,"Cmd":"setTotal","Data":"5"})", R"({"ID":53,"Status":500,"Data":""})"},
      {R"({"ID":54,"Cmd":"getRoot"})", R"({"ID":54,"Status":200,"Data":""})"},
      {R"({"ID":6,"Cmd":"setAccount","Data":"ann"})", R"({"ID":6,"Status":200,"Data":""})"},
      {R"({"ID":7,"Cmd":"setRoot","Data":")" + share().string() + R"("})",
       R"({"ID":7,"Status":200})"},
      {R"({"ID":8,"Cmd":"getRoot"})",
       R"({"ID":8,"Status":200,"Data":")" + share().string() + R"("})"},
      {R"({"ID":9,"Cmd":"setTotal","Data":"12a"})", R"({"ID":9,"Status":500,"Data":""})"},
      {R"({"ID":10,"Cmd":"setTotal","Data":"+5"})", R"({"ID":10,"Status":200,"Data":""})"},
      {R"({"ID":11,"Cmd":"setTotal","Data":"-2"})", R"({"ID":11,"Status":200,"Data":""})"},
      {R"({"ID":12,"Cmd":"getTotal"})", R"({"ID":12,"Status":200,"Data":3})"},
      {R"({"ID":13,"Cmd":"getLog"})", R"({"ID":13,"Status":200,"Data":[]})"},
      {R"({"ID":14,"Cmd":"setGlobal","Data":"{\"Key\":\"a<b\",\"Val\":\"x&y\"}"})",
       R"({"ID":14,"Status":200,"Data":""})"},
      {R"({"ID":15,"Cmd":"getGlobal","Data":"a<b"})",
       R"({"ID":15,"Status":200,"Data":"x\u0026y"})"},
      {R"({"ID":16,"Cmd":"setGlobal","Data":"not json"})", R"({"ID":16,"Status":500,"Data":""})"},
      {R"({"ID":17,"Cmd":"start"})", R"({"ID":17,"Status":401})"},
      {R"({"ID":18,"Cmd":"stop"})", R"({"ID":18,"Status":200})"},
      {R"({"ID":19,"Cmd":"signout"})", R"({"ID":19,"Status":200})"},
      {R"({"ID":20,"Cmd":"getThumb","Data":"../../etc/passwd"})", R"({"ID":20,"Status":200})"},
      {R"({"ID":21,"Cmd":"list","Data":"\\"})", R"({"ID":21,"Status":200,"Data":[]})"},
      {R"({"ID":22,"Cmd":"setToken","Data":"{\"Key\":\"tok\",\"Val\":7}"})",
       R"({"ID":22,"Status":200,"Data":""})"},
      {R"({"ID":23,"Cmd":"getToken"})", R"({"ID":23,"Status":200,"Data":"tok"})"},
      {R"({"ID":24,"Cmd":"start"})", R"({"ID":24,"Status":500})"},
  };
  for (const auto& c : cases) EXPECT_EQ(a.Ask(c.request), c.reply) << c.request;

  std::string status = a.Ask(R"({"ID":30,"Cmd":"appStatus"})");
  EXPECT_TRUE(std::regex_match(
      status,
      std::regex(
          R"(\{"ID":30,"Status":200,"Data":\{"DeviceOnline":"","FreeSpace":\d+,"Running":1\}\})")))
      << status;
  std::string stat = a.Ask(R"({"ID":31,"Cmd":"stat"})");
  EXPECT_TRUE(stat.find(R"("Usage":0,"Total":0,"Upload":0,"Download":0,"Name":"den","Root":")") !=
              std::string::npos)
      << stat;
  // The unknown command's name was logged alone on its line.
  EXPECT_TRUE(std::regex_search(agent.Log(), std::regex(R"(\d\d:\d\d:\d\d noSuchCmd\n)")));
}

TEST_F(AgentTest, UndecodableLinesGetNoReplyAndRestartIsSilent) {
  Agent agent(work());
  Admin a;
  ASSERT_TRUE(a.Connected());
  a.Write("\n");
  a.Write(R"({"ID":1,"Cmd":"getName","Data":{"a":1}})"
          "\n");
  a.Write(R"({"ID":2,"Cmd":"getName"}{"ID":3,"Cmd":"getName"})"
          "\n");
  a.Write(R"({"ID":4,"Cmd":"getName","ID":1.5})"
          "\n");
  a.Write("not json\n");
  a.Write(R"({"ID":5,"Cmd":"restart"})"
          "\n");
  a.Write(R"({"ID":6,"Cmd":"getToken"})"
          "\r\n");
  EXPECT_EQ(a.Line(), R"({"ID":6,"Status":200,"Data":""})");
  // A line cut off by the client's close is never executed.
  a.Write(R"({"ID":7,"Cmd":"setName","Data":"half"})");
  a.Close();
  Admin b;
  EXPECT_NE(b.Ask(R"({"ID":8,"Cmd":"getName"})"), R"({"ID":8,"Status":200,"Data":"half"})");
}

TEST_F(AgentTest, RefreshPushReachesTheLatestConnectionOnce) {
  Agent agent(work());
  Admin a;
  ASSERT_TRUE(a.Connected());
  ASSERT_EQ(a.Ask(R"({"ID":1,"Cmd":"setAccount","Data":"ann"})"),
            R"({"ID":1,"Status":200,"Data":""})");
  ASSERT_EQ(a.Ask(R"({"ID":2,"Cmd":"setRoot","Data":")" + share().string() + R"("})"),
            R"({"ID":2,"Status":200})");
  Admin b;
  ASSERT_EQ(b.Ask(R"({"ID":3,"Cmd":"getToken"})"), R"({"ID":3,"Status":200,"Data":""})");
  // A burst of changes gives one push, to the newest connection only.
  for (int i = 0; i < 20; ++i) std::ofstream(share() / ("f" + std::to_string(i))) << i;
  EXPECT_EQ(b.Line(), R"({"Cmd":"refresh"})");
  EXPECT_EQ(b.Ask(R"({"ID":4,"Cmd":"getToken"})"), R"({"ID":4,"Status":200,"Data":""})");
  EXPECT_EQ(a.Ask(R"({"ID":5,"Cmd":"getToken"})"), R"({"ID":5,"Status":200,"Data":""})");
  EXPECT_TRUE(agent.WaitLog("event: " + (share() / "f0").string() + "   \"" +
                            (share() / "f0").string() + "\": CREATE"));
}

TEST_F(AgentTest, WatchIsArmedOnceTheSharedFolderExists) {
  Agent agent(work());
  Admin a;
  ASSERT_TRUE(a.Connected());
  fs::path later = dir_ / "later";
  ASSERT_EQ(a.Ask(R"({"ID":1,"Cmd":"setAccount","Data":"ann"})"),
            R"({"ID":1,"Status":200,"Data":""})");
  ASSERT_EQ(a.Ask(R"({"ID":2,"Cmd":"setRoot","Data":")" + later.string() + R"("})"),
            R"({"ID":2,"Status":200})");
  fs::create_directory(later);
  ASSERT_EQ(a.Ask(R"({"ID":3,"Cmd":"getRoot"})"),
            R"({"ID":3,"Status":200,"Data":")" + later.string() + R"("})");
  std::ofstream(later / "f") << "x";
  EXPECT_EQ(a.Line(), R"({"Cmd":"refresh"})");
  EXPECT_EQ(agent.Log().find("watch"), std::string::npos);  // nothing logged for the missing folder
}

TEST_F(AgentTest, SettingsSurviveAKill) {
  {
    Agent agent(work());
    Admin a;
    ASSERT_TRUE(a.Connected());
    ASSERT_EQ(a.Ask(R"({"ID":1,"Cmd":"setName","Data":"kept"})"),
              R"({"ID":1,"Status":200,"Data":""})");
    ASSERT_EQ(a.Ask(R"({"ID":2,"Cmd":"setAccount","Data":"ann"})"),
              R"({"ID":2,"Status":200,"Data":""})");
    ASSERT_EQ(a.Ask(R"({"ID":3,"Cmd":"share","Data":"\\docs"})"),
              R"({"ID":3,"Status":200,"Data":""})");
    agent.Kill();
  }
  Agent again(work());
  Admin a;
  ASSERT_TRUE(a.Connected());
  EXPECT_EQ(a.Ask(R"({"ID":1,"Cmd":"getName"})"), R"({"ID":1,"Status":200,"Data":"kept"})");
  EXPECT_EQ(a.Ask(R"({"ID":2,"Cmd":"getRoot"})"), R"({"ID":2,"Status":200,"Data":""})");
  EXPECT_EQ(a.Ask(R"({"ID":3,"Cmd":"getAccount"})"), R"({"ID":3,"Status":200,"Data":"ann"})");
  std::string shares = a.Ask(R"({"ID":4,"Cmd":"getShare"})");
  EXPECT_TRUE(std::regex_match(
      shares,
      std::regex(R"(\{"ID":4,"Status":200,"Data":\[\{"ID":1,"Path":"\\\\docs","Time":\d+\}\]\})")))
      << shares;
  // The first command after a restart that writes the account's settings stores them.
  {
    Agent third(work());  // waits for the store
    again.Kill();
    Admin b;
    ASSERT_TRUE(b.Connected());
    ASSERT_EQ(b.Ask(R"({"ID":5,"Cmd":"setTotal","Data":"9"})"),
              R"({"ID":5,"Status":200,"Data":""})");
    EXPECT_EQ(b.Ask(R"({"ID":6,"Cmd":"getTotal"})"), R"({"ID":6,"Status":200,"Data":9})");
  }
}

TEST_F(AgentTest, AdminPortTakenIsFatal) {
  auto [blocker, err] = platform::Listen("127.0.0.1", 20001);
  ASSERT_FALSE(err) << err;
  Agent agent(work());
  EXPECT_EQ(agent.WaitExit(10s), 1);
  EXPECT_TRUE(std::regex_search(
      agent.Log(),
      std::regex(R"( server started error: listen tcp 127\.0\.0\.1:20001: bind: .+\n)")))
      << agent.Log();
}

TEST_F(AgentTest, UnopenableStoreIsFatalBeforeAnyPort) {
  fs::create_directory(work() / "data.dat");  // a folder where the store file should be
  Agent agent(work());
  EXPECT_EQ(agent.WaitExit(10s), 1);
  std::string log = agent.Log();
  EXPECT_NE(log.find("server start\n"), std::string::npos);
  EXPECT_EQ(log.find("server started"), std::string::npos) << log;
}

TEST_F(AgentTest, SecondAgentWaitsForTheStore) {
  Agent first(work());
  ASSERT_TRUE(Admin().Connected());
  Agent second(work(), "second.log");
  ASSERT_TRUE(second.WaitLog("server start\n"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(second.Log().find("server started"), std::string::npos);
  first.Kill();  // the lock goes with the process
  EXPECT_TRUE(second.WaitLog(" server started  \n"));
  Admin a;
  ASSERT_TRUE(a.Connected());
  EXPECT_EQ(a.Ask(R"({"ID":1,"Cmd":"getToken"})"), R"({"ID":1,"Status":200,"Data":""})");
}

// "lan" gives the local user what a device on the LAN needs: the address, the data port and this
// run's local token, which the data port then accepts. The token is never written to the log, and a
// new run has a new one.
TEST_F(AgentTest, LanAnswersThisRunsLocalToken) {
  std::string first;
  for (int run = 0; run < 2; ++run) {
    Agent agent(work());
    Admin a;
    ASSERT_TRUE(a.Connected());
    std::string reply = a.Ask(R"({"ID":1,"Cmd":"lan"})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        reply, m,
        std::regex(
            R"re(\{"ID":1,"Status":200,"Data":\{"IP":"[0-9.]*","Port":18001,"Key":"([0-9A-Za-z]{16})","Account":"","Name":"[^"]*"\}\})re")))
        << reply;
    const std::string key = m[1];
    EXPECT_NE(key, first);
    first = key;

    auto [sock, err] = platform::Dial("127.0.0.1", 18001);
    ASSERT_FALSE(err);
    ASSERT_FALSE(sock->SetReadTimeout(10s));
    ASSERT_FALSE(sock->WriteAll(R"({"Name":"t","Token":")" + key + "\",\"Kind\":\"cm\"}\n"));
    platform::LineReader lines(sock);
    auto [line, rerr] = lines.ReadLine();
    EXPECT_EQ(line, "{\"Status\":200}\n") << rerr;
    sock->Shutdown();
    EXPECT_EQ(agent.Log().find(key), std::string::npos) << "the local token was logged";
  }
}

// Runs hearthctl with args; returns (exit status, standard output + standard error).
std::pair<int, std::string> hearthctl(const std::string& args) {
  std::string cmd = std::string(HEARTHCTL) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(AgentTest, HearthctlDrivesTheAgent) {
  auto [code, out] = hearthctl("status");
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("the agent is not running"), std::string::npos) << out;

  Agent agent(work());
  ASSERT_TRUE(Admin().Connected());
  std::ofstream(share() / "a.txt") << "hello";
  fs::create_directory(share() / "Photos");
  std::tie(code, out) = hearthctl("set-root " + share().string());
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("set one first with set-account"), std::string::npos) << out;
  EXPECT_EQ(hearthctl("set-account ann").first, 0);
  EXPECT_EQ(hearthctl("set-root " + share().string()).first, 0);
  std::tie(code, out) = hearthctl("ls");
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("a.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("Photos/"), std::string::npos) << out;
  std::tie(code, out) = hearthctl("--json ls");
  EXPECT_EQ(out.substr(0, 2), "[{") << out;
  std::tie(code, out) = hearthctl("status");
  EXPECT_NE(out.find("shared folder:  " + share().string()), std::string::npos) << out;
  std::tie(code, out) = hearthctl("raw getAccount");
  EXPECT_EQ(out, "{\"ID\":1,\"Status\":200,\"Data\":\"ann\"}\n");
  // Without a token "start" is refused (and forgets the account).
  std::tie(code, out) = hearthctl("start");
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("no login token"), std::string::npos) << out;
  EXPECT_EQ(hearthctl("restart").first, 0);
  EXPECT_EQ(hearthctl("bogus").first, 2);
  EXPECT_EQ(hearthctl("set-root \"$(printf '/tmp/caf\\351')\"").first, 2);  // not UTF-8
}

// The admin port takes no login, so it must not be steered by another local user nor by a web page
// in the user's browser (which can reach loopback ports, but only by speaking HTTP).
TEST_F(AgentTest, AdminPortServesOnlyItsOwnUserAndNoHttp) {
  Agent agent(work());
  ASSERT_TRUE(agent.Up()) << agent.Log();
  Admin a;
  ASSERT_TRUE(a.Connected());
  ASSERT_EQ(a.Ask(R"({"ID":1,"Cmd":"setName","Data":"den"})"),
            R"({"ID":1,"Status":200,"Data":""})");

  // A cross-protocol request: the body is a valid command line, but the request line comes first.
  const std::string body = R"({"ID":2,"Cmd":"setName","Data":"evil"})";
  const std::string requests[] = {
      "POST / HTTP/1.1\r\nHost: 127.0.0.1:20001\r\nContent-Type: text/plain\r\n\r\n" + body + "\n",
      "Host: 127.0.0.1:20001\n" + body + "\n",
      "GET /?x HTTP/1.0\n" + body + "\n",
  };
  for (const auto& request : requests) {
    Admin web;
    ASSERT_TRUE(web.Connected());
    web.Write(request);
    EXPECT_TRUE(web.ClosedWithoutReply()) << request;
  }
  EXPECT_EQ(a.Ask(R"({"ID":3,"Cmd":"getName"})"), R"({"ID":3,"Status":200,"Data":"den"})");
  EXPECT_TRUE(agent.WaitLog("speaks HTTP: POST / HTTP/1.1\\r\\n\n")) << agent.Log();
  EXPECT_TRUE(agent.WaitLog("speaks HTTP: Host: 127.0.0.1:20001\\n\n")) << agent.Log();

  // Another user's process is refused before it can ask anything (it needs root to be made).
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    Admin other;
    if (!other.Connected()) _exit(3);
    other.Write(R"({"ID":4,"Cmd":"getToken"})"
                "\n");
    _exit(other.ClosedWithoutReply() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(agent.WaitLog("belongs to user 65534 and this agent runs as user 0")) << agent.Log();
  EXPECT_EQ(a.Ask(R"({"ID":5,"Cmd":"getName"})"), R"({"ID":5,"Status":200,"Data":"den"})");
}

// A line may hold up to 16 MiB before its newline; a longer one closes its connection, also when
// its newline never comes, and the agent goes on serving others.
TEST_F(AgentTest, AdminLinesAreBoundedAt16MiB) {
  constexpr size_t kBound = 16 << 20;
  Agent agent(work());
  ASSERT_TRUE(agent.Up()) << agent.Log();
  Admin a;
  ASSERT_TRUE(a.Connected());
  std::string request = R"({"ID":1,"Cmd":"getToken"})";
  request.resize(kBound, ' ');  // JSON white space up to the bound exactly
  EXPECT_EQ(a.Ask(request), R"({"ID":1,"Status":200,"Data":""})");

  Admin big;
  ASSERT_TRUE(big.Connected());
  std::string tooLong(kBound + 1, ' ');
  (void)big.socket()->WriteAll(tooLong);  // no newline at all
  EXPECT_TRUE(big.ClosedWithoutReply());
  EXPECT_TRUE(agent.WaitLog("sent a line longer than 16777216 bytes")) << agent.Log();
  // Deep nesting within the bound is refused as JSON, with no reply and no harm.
  std::string deep(kBound / 2, '[');
  a.Write(deep + "\n");
  EXPECT_EQ(a.Ask(R"({"ID":2,"Cmd":"getToken"})"), R"({"ID":2,"Status":200,"Data":""})");
}

// A client that stops reading must not stop the refresh push for the UI that comes after it.
TEST_F(AgentTest, AClientThatReadsNothingDoesNotHoldUpPushes) {
  Agent agent(work());
  ASSERT_TRUE(agent.Up()) << agent.Log();
  Admin a;
  ASSERT_TRUE(a.Connected());
  ASSERT_EQ(a.Ask(R"({"ID":1,"Cmd":"setAccount","Data":"ann"})"),
            R"({"ID":1,"Status":200,"Data":""})");
  ASSERT_EQ(a.Ask(R"({"ID":2,"Cmd":"setRoot","Data":")" + share().string() + R"("})"),
            R"({"ID":2,"Status":200})");
  // Fill both socket buffers with replies nobody reads: the agent's task for this connection is
  // then stuck in a write, holding the connection's writer. The requests go out from a task of
  // their own, since the agent stops taking them in as well.
  Admin stuck;
  ASSERT_TRUE(stuck.Connected());
  std::thread flood([&stuck] {
    std::string many;
    for (int i = 0; i < 4000; ++i)
      many += R"({"ID":7,"Cmd":"getShare"})"
              "\n";
    for (int i = 0; i < 100; ++i) {
      if (stuck.socket()->WriteAll(many)) return;
    }
  });
  struct joinAtEnd {
    Agent& agent;
    std::thread& t;
    ~joinAtEnd() {
      agent.Kill();
      t.join();
    }
  } joiner{agent, flood};
  std::this_thread::sleep_for(1s);
  std::ofstream(share() / "first") << 1;  // a push for the stuck connection: must not wait
  std::this_thread::sleep_for(500ms);
  Admin b;
  ASSERT_TRUE(b.Connected());
  ASSERT_EQ(b.Ask(R"({"ID":3,"Cmd":"getToken"})"), R"({"ID":3,"Status":200,"Data":""})");
  std::ofstream(share() / "second") << 2;
  EXPECT_EQ(b.Line(), R"({"Cmd":"refresh"})") << agent.Log();
}

// What reaches the log from outside is escaped and clipped, and the agent's own files inside the
// shared folder (its log, its store) do not feed the log with events about themselves.
TEST_F(AgentTest, TheLogStaysCleanAndBounded) {
  Agent agent(work());
  ASSERT_TRUE(agent.Up()) << agent.Log();
  Admin a;
  ASSERT_TRUE(a.Connected());
  EXPECT_EQ(a.Ask(R"({"ID":1,"Cmd":"no\nSuch\u0007Cmd"})"), R"({"ID":1,"Status":500})");
  std::string longName(100000, 'z');
  EXPECT_EQ(a.Ask(R"({"ID":2,"Cmd":")" + longName + R"("})"), R"({"ID":2,"Status":500})");
  EXPECT_TRUE(agent.WaitLog(" no\\nSuch\\x07Cmd\n"));
  EXPECT_TRUE(agent.WaitLog(" " + std::string(256, 'z') + "... (100000 bytes)\n"));

  // The working folder itself is shared: log, store and lock file lie inside it.
  ASSERT_EQ(a.Ask(R"({"ID":3,"Cmd":"setAccount","Data":"ann"})"),
            R"({"ID":3,"Status":200,"Data":""})");
  ASSERT_EQ(a.Ask(R"({"ID":4,"Cmd":"setRoot","Data":")" + work().string() + R"("})"),
            R"({"ID":4,"Status":200})");
  ASSERT_EQ(a.Ask(R"({"ID":5,"Cmd":"setName","Data":"den"})"),
            R"({"ID":5,"Status":200,"Data":""})");
  std::ofstream(work() / "bad\nname") << 1;
  EXPECT_TRUE(agent.WaitLog("event: " + work().string() + "/bad\\nname   \"" + work().string() +
                            "/bad\\nname\": CREATE"));
  EXPECT_EQ(a.Line(), R"({"Cmd":"refresh"})");
  std::this_thread::sleep_for(500ms);
  std::string log = agent.Log();
  EXPECT_EQ(log.find("agent.log"), std::string::npos) << log;
  EXPECT_EQ(log.find("data.dat"), std::string::npos) << log;
  // No push came for the agent's own writes (the store's commit of "setName" among them).
  EXPECT_EQ(a.Ask(R"({"ID":6,"Cmd":"getName"})"), R"({"ID":6,"Status":200,"Data":"den"})");
}

// At the open-file limit accept fails as fast as it is called; the log gets one line a second.
TEST_F(AgentTest, FailingAcceptsAreLoggedOnceASecond) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks need descriptors (a pipe to probe memory) and fail without them.
  GTEST_SKIP() << "the sanitizers cannot run at the open-file limit";
#endif
  Agent agent(work(), "agent.log", /*openFiles=*/40);
  ASSERT_TRUE(agent.Up()) << agent.Log();
  // Connections keep coming for two seconds; those that find no descriptor fail their accept.
  std::vector<platform::SocketPtr> conns;
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto [s, err] = platform::Dial("127.0.0.1", 20001, 1s); !err) conns.push_back(s);
    if (conns.size() > 200) conns.erase(conns.begin(), conns.begin() + 100);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(agent.WaitLog(" times in ")) << agent.Log();
  // At the limit either the accept fails, or it takes the last descriptor and the look-up of the
  // peer's user fails, refusing the connection: which one depends on timing, and each has a limit.
  const std::string log = agent.Log();
  auto count = [&](const std::string& text) {
    size_t lines = 0;
    for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++lines;
    return lines;
  };
  const size_t accepts = count("accept connection error");
  const size_t refusals = count("admin connection refused:");
  EXPECT_GE(accepts + refusals, 2u) << log;
  // Two seconds of failures, a line a second at most of each kind.
  EXPECT_LE(accepts, 4u) << log;
  EXPECT_LE(refusals, 4u) << log;
}

// A store that others can read is made private at start.
TEST_F(AgentTest, AStoreReadableByOthersIsMadePrivate) {
  {
    Agent agent(work());
    ASSERT_TRUE(Admin().Connected());
  }
  ASSERT_EQ(chmod((work() / "data.dat").c_str(), 0644), 0);
  Agent agent(work());
  ASSERT_TRUE(Admin().Connected());
  struct stat st;
  ASSERT_EQ(stat((work() / "data.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(
      agent.WaitLog("data.dat could be read by other users; it is private to this user now"));
}

}  // namespace
