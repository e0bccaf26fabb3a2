// hearth-device against the real agent on its LAN data port: every command, --json output as a
// script reads it, exit statuses, folder transfers, the settings file's privacy rule, and the line
// `hearthctl lan` prints. The agent's ports are fixed, so this holds the lock of every test that
// starts it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "device_testing.h"
#include "peer/keys.h"
#include "testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using device_testing::Outcome;
using device_testing::RunProgram;
using testing_support::Noise;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Each test starts a real agent in a fresh temporary folder. The share holds a.txt (5 bytes),
// Photos/big.bin (300000 noise bytes) and Photos/pic.jpg. SetUp sets account ann and the share
// root over the admin connection, then keeps the LAN key and account from the lan command's
// answer.
class LanDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.at("work"));
    fs::create_directories(dir_.at("share/Photos"));
    fs::create_directories(dir_.at("home"));
    fs::create_directories(dir_.at("here"));
    ASSERT_TRUE(WriteFile(dir_.at("share/a.txt"), "hello"));
    file_ = Noise(300'000, 3);
    ASSERT_TRUE(WriteFile(dir_.at("share/Photos/big.bin"), file_));
    ASSERT_TRUE(WriteFile(dir_.at("share/Photos/pic.jpg"), testing_support::Jpeg(64, 48)));
    // The agent's working folder is kept apart from the share; its log is printed if the admin
    // connection fails.
    agent_ = std::make_unique<testing_support::AgentProcess>(HEARTH_AGENT, dir_.at("work"));
    testing_support::AdminClient admin;
    ASSERT_TRUE(admin.Connected()) << agent_->Log();
    admin.Ask(R"({"ID":1,"Cmd":"setAccount","Data":"ann"})");
    admin.Ask(R"({"ID":2,"Cmd":"setRoot","Data":")" + dir_.at("share") + R"("})");
    // The lan answer's Data carries Key, used as the --token value, and Account, which device()
    // passes as --account only when it is not empty.
    auto lan = json::Parse(admin.Ask(R"({"ID":3,"Cmd":"lan"})"));
    ASSERT_TRUE(lan && lan->contains("Data"));
    token_ = (*lan)["Data"]["Key"].get<std::string>();
    account_ = (*lan)["Data"]["Account"].get<std::string>();
  }

  // HOME and the XDG folders point into the temporary folder, so settings and state such as
  // traffic records stay per test and do not touch the user's own.
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir_.at("home")},
            {"XDG_CONFIG_HOME", dir_.at("home/config")},
            {"XDG_STATE_HOME", dir_.at("home/state")}};
  }

  // hearth-device with the LAN connection options and then args, run in the folder "here".
  Outcome device(std::vector<std::string> args, const std::string& token = "") {
    // An explicit token replaces the agent's key; the empty default means the key from SetUp.
    std::vector<std::string> argv = {HEARTH_DEVICE, "--lan", "127.0.0.1", "--token",
                                     token.empty() ? token_ : token};
    if (!account_.empty()) argv.insert(argv.end(), {"--account", account_});
    argv.insert(argv.end(), args.begin(), args.end());
    // Running in "here" means that a download without a target lands in that folder.
    return RunProgram(argv, env(), dir_.at("here"));
  }

  // A parse failure is recorded as a test failure and yields an empty Value, so the checks that
  // follow fail on it.
  json::Value jsonOf(const Outcome& o) {
    auto v = json::Parse(o.out);
    EXPECT_TRUE(v) << "not JSON: " << o.out << o.err;
    return v ? *v : json::Value();
  }

  testing_support::TempDir dir_{"hearth-device"};
  std::unique_ptr<testing_support::AgentProcess> agent_;
  std::string token_, account_, file_;
};

TEST_F(LanDevice, EveryCommandWithJsonOutput) {
  Outcome o = device({"--json", "ls", "/"});
  ASSERT_EQ(o.code, 0) << o.err;
  json::Value list = jsonOf(o);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["Name"], "Photos");
  EXPECT_EQ(list[0]["IsDir"], true);
  EXPECT_EQ(list[1]["Name"], "a.txt");
  EXPECT_EQ(list[1]["Size"], 5);

  o = device({"--json", "stat", "Photos/big.bin"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(jsonOf(o)["Size"], 300000);

  o = device({"--json", "search", "/", "big"});
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(jsonOf(o).size(), 1u);
  EXPECT_EQ(jsonOf(o)[0]["Name"], "big.bin");

  // Download: byte for byte, and nothing else left in the folder.
  o = device({"--json", "get", "/Photos/big.bin"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(jsonOf(o)["Bytes"], 300000);
  EXPECT_EQ(jsonOf(o)["Via"], "lan");
  EXPECT_TRUE(ReadFile(dir_.at("here/big.bin")) == file_);
  // There is exactly one entry in "here", so the download leaves no temporary or partial file next
  // to its result.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.at("here")), fs::directory_iterator()), 1);

  // Upload into a folder keeps the name.
  std::string up = Noise(123'457, 8);
  ASSERT_TRUE(WriteFile(dir_.at("here/up.bin"), up));
  // /Photos is an existing folder, so the upload keeps the local name up.bin.
  o = device({"--json", "put", "up.bin", "/Photos"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(ReadFile(dir_.at("share/Photos/up.bin")) == up);

  EXPECT_EQ(device({"mkdir", "/New"}).code, 0);
  EXPECT_EQ(device({"cp", "/a.txt", "/New"}).code, 0);
  EXPECT_EQ(device({"mv", "/New/a.txt", "/New/b.txt"}).code, 0);
  EXPECT_EQ(ReadFile(dir_.at("share/New/b.txt")), "hello");
  o = device({"ls", "/New"});
  EXPECT_NE(o.out.find("b.txt"), std::string::npos) << o.out;
  // rm removes a folder together with its contents without any extra flag.
  EXPECT_EQ(device({"rm", "/New"}).code, 0);
  EXPECT_FALSE(fs::exists(dir_.at("share/New")));

  o = device({"--json", "thumb", "/Photos/pic.jpg", "p.jpg"});
  ASSERT_EQ(o.code, 0) << o.err;
  // FF D8 opens every JPEG file, so thumb wrote an image and not an error text.
  EXPECT_EQ(ReadFile(dir_.at("here/p.jpg")).substr(0, 2), "\xFF\xD8");

  // The tables for people: sizes and folders marked.
  o = device({"ls"});
  EXPECT_NE(o.out.find("Photos/"), std::string::npos) << o.out;
  // Without --json the listing marks folders with a trailing slash and shows sizes with a unit.
  EXPECT_NE(o.out.find("5 B"), std::string::npos) << o.out;

  // traffic takes no connection options; it reads the records kept under HOME. Download counts
  // only big.bin's 300000 bytes, not the thumbnail, and Upload counts up.bin's 123457 bytes.
  o = RunProgram({HEARTH_DEVICE, "--json", "traffic"}, env());
  ASSERT_EQ(o.code, 0) << o.err;
  json::Value traffic = jsonOf(o);
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_EQ(traffic[0]["Via"], "lan");
  EXPECT_EQ(traffic[0]["Download"], 300000);
  EXPECT_EQ(traffic[0]["Upload"], 123457);
}

TEST_F(LanDevice, ExitStatusesTellWhatWentWrong) {
  // token empty means the agent's key. code is the expected exit status, and status is the agent's
  // answer status, with 0 meaning it is not checked.
  struct Case {
    std::vector<std::string> args;
    std::string token;
    int code;
    int64_t status;
  } cases[] = {
      {{"get", "/nope.bin"}, "", 3, 500},               // the agent cannot find it
      {{"put", "../here/x", "/NoFolder/x"}, "", 1, 0},  // the local file is missing
      {{"get", "/Photos"}, "", 2, 0},                   // a folder without -r
      {{"ls", "/../.."}, "", 2, 0},                     // leaves the shared folder
      {{"frobnicate"}, "", 2, 0},                       // no such command
      {{"ls"}, "WRONGWRONGWRONG0", 5, 401},             // the token is refused
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // With --json even a failure prints an object holding Exit, plus Status when the agent
    // answered; a message still goes to stderr.
    Outcome o = device(args, c.token);
    EXPECT_EQ(o.code, c.code) << c.args[0] << ": " << o.err;
    json::Value v = jsonOf(o);
    EXPECT_EQ(v.value("Exit", -1), c.code) << o.out;
    if (c.status) {
      EXPECT_EQ(v.value("Status", 0), c.status) << o.out;
    }
    EXPECT_FALSE(o.err.empty());
  }
  // The target's parent is missing: the agent refuses the upload with 404.
  ASSERT_TRUE(WriteFile(dir_.at("here/x"), "x"));
  // These are the second case's target, but x now exists locally, so the failure moves from exit 1
  // to 3, the code for a refusal by the agent.
  Outcome o = device({"--json", "put", "x", "/NoFolder/x"});
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_EQ(jsonOf(o).value("Status", 0), 404);
  // Nothing listens: a connection failure.
  o = RunProgram({HEARTH_DEVICE, "--lan", "127.0.0.1:1", "--token", token_, "ls"}, env());
  EXPECT_EQ(o.code, 4) << o.err;
}

TEST_F(LanDevice, FolderTransfersMoveEveryFile) {
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 40; i++) {
    // i % 3 spreads the files over Tree, Tree/sub1 and Tree/sub2. For example, i = 4 gives
    // Tree/sub1/f4.bin and i = 6 gives Tree/f6.bin.
    std::string rel = "Tree/" + std::string(i % 3 ? "sub" + std::to_string(i % 3) + "/" : "") +
                      "f" + std::to_string(i) + ".bin";
    // Sizes run from 1000 to 4783 bytes (1000 + 39 × 97), each with its own seed.
    tree[rel] = Noise(static_cast<size_t>(1000 + i * 97), static_cast<uint32_t>(i));
    ASSERT_TRUE(WriteFile(dir_.at("share/" + rel), tree[rel]));
  }
  // An empty folder has no file leading to it, yet both directions must recreate it.
  fs::create_directories(dir_.at("share/Tree/empty"));
  Outcome o = device({"--json", "-j", "6", "get", "-r", "/Tree", "."});
  ASSERT_EQ(o.code, 0) << o.err;
  // Files counts files only, so the empty folder adds nothing to the 40.
  EXPECT_EQ(jsonOf(o)["Files"], 40);
  for (const auto& [rel, bytes] : tree)
    EXPECT_TRUE(ReadFile(dir_.at("here/" + rel)) == bytes) << rel;
  EXPECT_TRUE(fs::is_directory(dir_.at("here/Tree/empty")));

  o = device({"put", "-r", "-j", "6", "Tree", "/Copy"});
  ASSERT_EQ(o.code, 0) << o.err;
  for (const auto& [rel, bytes] : tree) {
    // rel.substr(5) drops "Tree/". /Copy did not exist, so it becomes the copy of Tree itself,
    // whereas get -r /Tree into the existing "." made here/Tree.
    EXPECT_TRUE(ReadFile(dir_.at("share/Copy/" + rel.substr(5))) == bytes) << rel;
  }
  EXPECT_TRUE(fs::is_directory(dir_.at("share/Copy/empty")));
}

TEST_F(LanDevice, SettingsFileMustBePrivate) {
  std::string config = dir_.at("home/device.conf");
  std::string text = "lan 127.0.0.1\ntoken " + token_ + "\n" +
                     (account_.empty() ? "" : "account " + account_ + "\n");
  ASSERT_TRUE(WriteFile(config, text));
  // 0644 lets others read the file; the device refuses it with exit 2, and its message must not
  // show the token.
  chmod(config.c_str(), 0644);
  Outcome o = RunProgram({HEARTH_DEVICE, "--config", config, "ls"}, env());
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("others may read it"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(token_), std::string::npos) << "the token was shown";
  chmod(config.c_str(), 0600);
  o = RunProgram({HEARTH_DEVICE, "--config", config, "ls"}, env());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("a.txt"), std::string::npos);

  // The same rule for a token file.
  std::string tokenFile = dir_.at("home/token");
  ASSERT_TRUE(WriteFile(tokenFile, token_ + "\n"));
  // 0640 is refused as well: group read access alone is enough to fail.
  chmod(tokenFile.c_str(), 0640);
  std::vector<std::string> argv = {HEARTH_DEVICE, "--lan", "127.0.0.1", "--token-file", tokenFile};
  if (!account_.empty()) argv.insert(argv.end(), {"--account", account_});
  argv.push_back("ls");
  EXPECT_EQ(RunProgram(argv, env()).code, 2);
  chmod(tokenFile.c_str(), 0600);
  EXPECT_EQ(RunProgram(argv, env()).code, 0);
}

TEST_F(LanDevice, HearthctlLanPrintsAWorkingCommandLine) {
  Outcome o = RunProgram({HEARTHCTL, "lan"});
  ASSERT_EQ(o.code, 0) << o.err;
  // rfind(x, 0) == 0 tests that the output starts with x.
  ASSERT_EQ(o.out.rfind("hearth-device --lan ", 0), 0u) << o.out;
  std::vector<std::string> argv = {HEARTH_DEVICE};
  std::istringstream words(o.out);
  std::string w;
  words >> w;  // the program's name
  while (words >> w) argv.push_back(w);
  argv.insert(argv.end(), {"--json", "ls"});
  Outcome listed = RunProgram(argv, env());
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(jsonOf(listed).size(), 2u);
}

TEST_F(LanDevice, ProgressBarOnlyOnATerminal) {
  std::string big = Noise(size_t{24} << 20, 4);
  ASSERT_TRUE(WriteFile(dir_.at("share/huge.bin"), big));
  auto e = env();
  // A value of 0 lets the bar draw from the first moment instead of after a delay.
  e["HEARTH_DEVICE_PROGRESS_AFTER_MS"] = "0";
  std::vector<std::string> argv = {HEARTH_DEVICE, "--lan", "127.0.0.1", "--token",
                                   token_,        "get",   "/huge.bin", dir_.at("here/huge.bin")};
  // begin() + 5 puts --account right after the token's value and before the command.
  if (!account_.empty()) argv.insert(argv.begin() + 5, {"--account", account_});
  Outcome tty = device_testing::RunInTerminal(argv, e);
  ASSERT_EQ(tty.code, 0) << tty.out;
  EXPECT_TRUE(ReadFile(dir_.at("here/huge.bin")) == big);
  // The terminal writes each newline as CR LF; only the bare carriage returns are the bar's.
  for (size_t at; (at = tty.out.find("\r\n")) != std::string::npos;) tty.out.erase(at, 1);
  // Drawn in place: carriage returns, a percentage and a rate, and the last drawing finished with
  // one newline, so what stays on the screen is one line.
  size_t lastCr = tty.out.rfind('\r');
  ASSERT_NE(lastCr, std::string::npos) << tty.out;
  // Everything after the last bare carriage return is the final drawing of the bar plus whatever
  // followed it.
  std::string finalLine = tty.out.substr(lastCr + 1);
  EXPECT_NE(finalLine.find("100%"), std::string::npos) << finalLine;
  EXPECT_NE(finalLine.find("/s"), std::string::npos) << finalLine;
  size_t nl = finalLine.find('\n');
  ASSERT_NE(nl, std::string::npos) << finalLine;
  // After the bar, only the summary line follows.
  EXPECT_NE(finalLine.substr(nl).find("downloaded 1 file"), std::string::npos) << finalLine;

  fs::remove(dir_.at("here/huge.bin"));
  // The same command with pipes instead of a terminal must write no carriage returns and no escape
  // sequences to stderr.
  Outcome piped = RunProgram(argv, e);
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("\x1b["), std::string::npos) << piped.err;
}

TEST_F(LanDevice, ShellKeepsItsFolderAndHistory) {
  std::vector<std::string> argv = {HEARTH_DEVICE, "--lan", "127.0.0.1", "--token", token_};
  if (!account_.empty()) argv.insert(argv.end(), {"--account", account_});
  argv.push_back("shell");
  // The shell reads its commands from stdin. history numbers them from 1, so !2 reruns ls. cd
  // nowhere only reports an error, and exit still ends with status 0.
  Outcome o = RunProgram(argv, env(), dir_.at("here"),
                         "cd Photos\nls\nget big.bin\ncd ..\nhistory\n!2\ncd nowhere\nexit\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("pic.jpg"), std::string::npos) << o.out;
  EXPECT_TRUE(ReadFile(dir_.at("here/big.bin")) == file_);
  // Each history line is its number right-aligned in five columns, two spaces, then the command.
  EXPECT_NE(o.out.find("    3  get big.bin"), std::string::npos) << o.out;
  // "!2" repeated "ls" in the folder the shell is in now: the top.
  EXPECT_NE(o.out.find("Photos/"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("nowhere"), std::string::npos) << o.err;
}

TEST_F(LanDevice, EveryCommandHasHelp) {
  for (const char* cmd : {"ls", "stat", "search", "get", "put", "cp", "mv", "rm", "mkdir", "thumb",
                          "traffic", "shell"}) {
    Outcome o = RunProgram({HEARTH_DEVICE, cmd, "--help"}, env());
    EXPECT_EQ(o.code, 0);
    // Help goes to stdout with exit 0, and each text begins with its own command's usage line.
    EXPECT_EQ(o.out.rfind(std::string("usage: hearth-device ") + cmd, 0), 0u) << o.out;
  }
}

// A stream that ends before the size the agent announced leaves no file behind, whole-looking or
// partial. The agent here is a stand-in that cuts its stream in half.
TEST(LanDownload, CutStreamLeavesNoFile) {
  testing_support::TempDir dir("hearth-device-cut");
  testing_support::TestListener listener;
  const std::string token = "CutCutCutCutCut0";
  // The key is derived from an empty account and this token, the same way the device derives it
  // when run without --account, so both ends can read the framed exchange.
  const std::string key = peer::LanKey("", token);
  std::thread fake([&] {
    // The device opens two connections. The command session, whose login contains "cm", answers
    // the stat with a size of 1000. The transfer connection sends only 500 bytes and closes.
    for (int conns = 0; conns < 2; ++conns) {
      platform::SocketPtr sock = listener.Accept();
      if (!sock) return;
      testing_support::WireEnd w(sock, key);
      std::string login = w.Line();
      (void)w.Write("{\"Status\":200}\n");
      auto req = json::Parse(w.Frame());
      if (!req) return;
      if (login.find("\"cm\"") != std::string::npos) {
        // The command session: the file is said to hold 1,000 bytes.
        (void)w.WriteFrame(
            R"({"ID":1,"Status":200,"Data":{"Name":"f.bin","Size":1000,"Time":1,"IsDir":false,"Path":""}})");
        // The detached thread holds a copy of w and keeps the command session from closing, so the
        // short stream is the failure the device sees.
        std::thread([w]() mutable { (void)w.Frame(); }).detach();  // holds it open
      } else {
        (void)w.WriteFrame(R"({"ID":1,"Status":200})");
        (void)w.WriteStream(Noise(500));
        w.Close();
      }
    }
  });
  Outcome o = RunProgram({HEARTH_DEVICE, "--lan", "127.0.0.1:" + std::to_string(listener.port()),
                          "--token", token, "get", "/f.bin", "f.bin"},
                         {{"HOME", dir.path()}, {"XDG_STATE_HOME", dir.at("state")}}, dir.path());
  // Stop makes a still-waiting Accept return null, which ends the thread if the device opened
  // fewer than two connections, so the join cannot hang.
  listener.Stop();
  fake.join();
  EXPECT_EQ(o.code, 4) << o.err;
  EXPECT_NE(o.err.find("500 of 1000 bytes"), std::string::npos) << o.err;
  // Neither f.bin nor any file with hearth-part in its name may remain in the working folder.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_NE(e.path().filename(), "f.bin");
    EXPECT_EQ(e.path().filename().string().find("hearth-part"), std::string::npos) << e.path();
  }
}

}  // namespace
