// hearthctl: the agent's admin channel from a terminal.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/human.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/net.h"

namespace json = base::json;

namespace {

// The agent's admin port. The dial error message builds its text from this constant, but kUsage
// spells the number out by hand, so a change here has to be made there too.
constexpr int kAdminPort = 20001;

const char kUsage[] = R"(usage: hearthctl [--json] COMMAND [ARGS]

Talks to the Hearth agent running on this computer (admin port 127.0.0.1:20001).
Each run takes the agent's refresh pushes away from hearth-ui, which takes them back within seconds.

commands:
  status                    account, machine name, shared folder, free space, online devices
  set-root PATH             share the folder PATH
  set-account NAME          set the account
  set-token TOKEN [LOCATION]
                            store the login token (and the relay location)
  start | stop | restart | signout
                            drive the relay connection
  logs                      the activity log, newest first
  shares                    the shared paths
  ls [PATH]                 list a folder of the share (PATH like \Photos)
  thumb PATH                make the preview of an image in the share and print its file
  traffic                   the account's traffic figures
  lan                       this computer's LAN address and this run's local token, as a
                            ready hearth-device command line for another computer on the LAN
  raw CMD [DATA]            send any command and print the reply line

options:
  --json                    print the reply's data as JSON instead of a table
  -h, --help                this text
)";

// One request line sent to the agent. ID lets Call pick out the matching reply, Cmd names the
// operation, and OmitEmpty leaves Data out of the JSON entirely when it is empty.
struct Request {
  int64_t ID = 0;
  std::string Cmd;
  std::string Data;
  static auto JsonFields() {
    return std::tuple{json::F("ID", &Request::ID), json::F("Cmd", &Request::Cmd),
                      json::F("Data", &Request::Data, json::OmitEmpty)};
  }
};

// A decoded reply or push. Status is an HTTP-style code that expectOk checks. Data stays empty
// when the field is absent. line is not one of the JSON fields, so Call fills it in by hand.
struct Reply {
  int64_t ID = 0;
  int64_t Status = 0;
  std::string Cmd;
  std::optional<json::Value> Data;
  std::string line;  // the reply as it came, without the newline
  static auto JsonFields() {
    return std::tuple{json::F("ID", &Reply::ID), json::F("Status", &Reply::Status),
                      json::F("Cmd", &Reply::Cmd), json::F("Data", &Reply::Data)};
  }
};

// Exit code 2 marks usage errors such as bad arguments or non-UTF-8 text; every other failure uses
// the default of 1.
[[noreturn]] void die(const std::string& text, int code = 1) {
  std::cerr << "hearthctl: " << text << "\n";
  std::exit(code);
}

// Each object holds one connection to the admin port. The constructor dials, so the program ends
// with a message before any command is sent if the agent is down. Calls on one object are
// sequential, because each Call reads lines until its own reply arrives.
class Agent {
 public:
  Agent() {
    // Gives up after three seconds, so a hung port cannot stall the tool forever.
    auto [sock, err] = platform::Dial("127.0.0.1", kAdminPort, std::chrono::seconds(3));
    if (err) {
      die("the agent is not running (nothing answers on 127.0.0.1:" + std::to_string(kAdminPort) +
          "); start it with ./scripts/run.sh");
    }
    sock_ = sock;
    reader_ = std::make_unique<platform::LineReader>(sock_);
    writer_ = std::make_unique<platform::LineWriter>(sock_);
  }

  // Sends one request; with expectReply, waits for the reply of the same ID, skipping pushes.
  Reply Call(const std::string& cmd, const std::string& data = "", bool expectReply = true) {
    // IDs count from 1 on each connection, so the first request of a run carries ID 1.
    Request req{++lastId_, cmd, data};
    if (writer_->Send(json::Marshal(req))) die("the agent closed the connection");
    // When no reply is awaited, an empty Reply (Status 0, no Data) is returned; callers passing
    // false ignore it.
    if (!expectReply) return {};
    for (;;) {
      auto [line, err] = reader_->ReadLine();
      if (err) die("the agent closed the connection without answering \"" + cmd + "\"");
      Reply r;
      // A line that does not decode is skipped rather than ending the call.
      if (json::Unmarshal(line, r)) continue;
      if (!r.Cmd.empty()) continue;  // an unasked push such as {"Cmd":"refresh"}
      // "list" answers with the file processor's reply, which carries its ID too.
      if (r.ID != req.ID) continue;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // Only the returned reply keeps its raw line, with trailing CR/LF stripped, so raw can print
      // it.
      r.line = line;
      return r;
    }
  }

 private:
  platform::SocketPtr sock_;
  std::unique_ptr<platform::LineReader> reader_;
  std::unique_ptr<platform::LineWriter> writer_;
  int64_t lastId_ = 0;
};

// Gives the string in Data, or "" when Data is absent or another JSON type; status therefore shows
// "(none)" or a blank for a failed lookup.
std::string text(const std::optional<json::Value>& v) {
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Takes milliseconds since the epoch and prints them as local time. For example, 1500 ms truncates
// to second 1. Zero or a negative value prints "-", which also covers fields that num read as 0.
std::string showTime(int64_t ms) {
  if (ms <= 0) return "-";
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A missing or non-numeric field reads as 0, so rows with absent fields still print.
int64_t num(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<int64_t>() : 0;
}
// A missing or non-string field reads as "", so printf always gets a valid C string.
std::string str(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Checks the reply's status; a failure ends the program with a clear message.
void expectOk(const Reply& r, const std::string& what) {
  if (r.Status == 200) return;
  if (r.Status == 401) die(what + ": no login token is stored (set one with set-token)");
  // Any other code ends up here with its number, including 0 from a reply with no Status field;
  // only 500 gets an added explanation.
  die(what + ": the agent answered " + std::to_string(r.Status) +
      (r.Status == 500 ? " (it could not do it)" : ""));
}

// A missing Data prints as a default-constructed json::Value.
void printJson(const std::optional<json::Value>& v) {
  std::string out;
  json::AppendValue(out, v ? *v : json::Value());
  std::cout << out << "\n";
}

}  // namespace

// Options may appear anywhere. For example, "hearthctl ls --json \Photos" leaves rest as ["ls",
// "\Photos"] with asJson set.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool asJson = false;
  std::vector<std::string> rest;
  for (const auto& a : args) {
    // Help wins wherever it appears and exits 0. Running with no command prints the usage on
    // stderr and exits 2.
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--json") {
      asJson = true;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string cmd = rest[0];
  for (const auto& a : rest) {
    // The channel carries UTF-8 text; other bytes would arrive as U+FFFD and name something else.
    if (!base::IsValidUtf8(a)) die("\"" + a + "\" is not UTF-8 text; the agent cannot take it", 2);
  }
  // Counts only the arguments after the command. For example, "set-token T L" gives rest.size() 3,
  // which is 2 arguments, within need(1, 2). rest is never empty here, so size()-1 cannot wrap.
  auto need = [&](size_t lo, size_t hi) {
    if (rest.size() - 1 < lo || rest.size() - 1 > hi) {
      die("wrong number of arguments for " + cmd + " (see hearthctl --help)", 2);
    }
  };

  // raw skips the known-command list and every status check, and prints the reply line whatever
  // its status.
  if (cmd == "raw") {
    need(1, 2);
    Agent agent;
    // restart never answers, so waiting would block forever; raw restart just sends and returns.
    bool silent = rest[1] == "restart";
    Reply r = agent.Call(rest[1], rest.size() > 2 ? rest[2] : "", !silent);
    if (!silent) std::cout << r.line << "\n";
    return 0;
  }

  static const std::vector<std::string> known = {
      "status",  "set-root", "set-account", "set-token", "start", "stop",    "restart",
      "signout", "logs",     "shares",      "ls",        "thumb", "traffic", "lan"};
  if (std::find(known.begin(), known.end(), cmd) == known.end()) {
    die("unknown command \"" + cmd + "\" (see hearthctl --help)", 2);
  }

  // The command name is checked before dialing, so a typo never touches the agent. need runs after
  // this point, though, so a wrong argument count still connects first.
  Agent agent;
  if (cmd == "status") {
    need(0, 0);
    Reply app = agent.Call("appStatus");
    expectOk(app, "status");
    // These three replies are not status-checked; a failed one shows as blank or "(none)" through
    // text().
    Reply account = agent.Call("getAccount"), name = agent.Call("getName"),
          root = agent.Call("getRoot");
    if (asJson) {
      // The appStatus object is extended with the three names, so the JSON output is one flat
      // object.
      json::Value out = *app.Data;
      out["Account"] = text(account.Data);
      out["Name"] = text(name.Data);
      out["Root"] = text(root.Data);
      printJson(out);
      return 0;
    }
    std::string online = str(*app.Data, "DeviceOnline");
    std::cout << "account:        " << (text(account.Data).empty() ? "(none)" : text(account.Data))
              << "\nmachine name:   " << text(name.Data)
              << "\nshared folder:  " << (text(root.Data).empty() ? "(none)" : text(root.Data))
              << "\nfree space:     "
              << base::HumanSize(static_cast<double>(num(*app.Data, "FreeSpace")))
              << "\nonline devices: " << (online.empty() ? "(none)" : online) << "\n";
  } else if (cmd == "set-root" || cmd == "set-account") {
    need(1, 1);
    Reply r = agent.Call(cmd == "set-root" ? "setRoot" : "setAccount", rest[1]);
    // A 500 from setRoot triggers a stat request to see whether the cause is a missing account. If
    // stat fails or an account is set, expectOk reports the generic 500.
    if (cmd == "set-root" && r.Status == 500) {
      // The root is kept per account: without one the agent has nowhere to store it.
      Reply stat = agent.Call("stat");
      if (stat.Status == 200 && stat.Data && str(*stat.Data, "Account").empty()) {
        die("set-root: no account is set; set one first with set-account NAME");
      }
    }
    expectOk(r, cmd);
    if (!asJson)
      std::cout << (cmd == "set-root" ? "shared folder: " : "account: ") << rest[1] << "\n";
  } else if (cmd == "set-token") {
    need(1, 2);
    // The token and location travel as a JSON object encoded into the Data string; the location is
    // "" when omitted.
    json::Value kv = {{"Key", rest[1]}, {"Val", rest.size() > 2 ? rest[2] : ""}};
    std::string data;
    json::AppendValue(data, kv);
    expectOk(agent.Call("setToken", data), cmd);
    if (!asJson) std::cout << "token stored\n";
  } else if (cmd == "start" || cmd == "stop" || cmd == "signout") {
    need(0, 0);
    Reply r = agent.Call(cmd);
    expectOk(r, cmd);
    if (!asJson) std::cout << cmd << ": done\n";
  } else if (cmd == "restart") {
    need(0, 0);
    // Sent without waiting. The agent answers requests in order, so the appStatus reply arrives
    // only after the restart has been handled.
    agent.Call("restart", "", false);
    // "restart" answers nothing; a status request behind it tells when it has been carried out.
    expectOk(agent.Call("appStatus"), cmd);
    if (!asJson) std::cout << "restart: done\n";
  } else if (cmd == "logs" || cmd == "shares") {
    need(0, 0);
    Reply r = agent.Call(cmd == "logs" ? "getLog" : "getShare");
    expectOk(r, cmd);
    // Data that is not an array is treated as an empty list and prints "(none)".
    json::Value items = r.Data && r.Data->is_array() ? *r.Data : json::Value::array();
    std::vector<json::Value> rows(items.begin(), items.end());
    std::sort(rows.begin(), rows.end(), [](const json::Value& a, const json::Value& b) {
      return num(a, "ID") > num(b, "ID");  // newest first: ids grow with every append
    });
    if (asJson) {
      printJson(json::Value(rows));
      return 0;
    }
    if (rows.empty()) std::cout << "(none)\n";
    for (const auto& row : rows) {
      if (cmd == "logs") {
        std::printf("%-19s  %-10s  %-16s  %s\n", showTime(num(row, "Time")).c_str(),
                    str(row, "Operation").c_str(), str(row, "Device").c_str(),
                    str(row, "Name").c_str());
      } else {
        std::printf("%-19s  %s\n", showTime(num(row, "Time")).c_str(), str(row, "Path").c_str());
      }
    }
  } else if (cmd == "ls") {
    need(0, 1);
    // With no PATH, Data is "" and OmitEmpty drops it from the request, leaving the choice of
    // folder to the agent.
    Reply r = agent.Call("list", rest.size() > 1 ? rest[1] : "");
    // 400 is caught before expectOk so the user sees the likely cause instead of a bare code.
    if (r.Status == 400) die("ls: no shared folder is set, or the path leaves it");
    expectOk(r, cmd);
    if (asJson) {
      printJson(r.Data);
      return 0;
    }
    if (!r.Data || !r.Data->is_array() || r.Data->empty()) std::cout << "(empty)\n";
    for (const auto& e : r.Data ? *r.Data : json::Value::array()) {
      // An entry counts as a folder only when IsDir is present, boolean and true. Folders show
      // <dir> in place of a size and get a trailing slash.
      bool dir = e.contains("IsDir") && e["IsDir"].is_boolean() && e["IsDir"].get<bool>();
      std::printf("%-19s  %10s  %s%s\n", showTime(num(e, "Time")).c_str(),
                  dir ? "<dir>" : base::HumanSize(static_cast<double>(num(e, "Size"))).c_str(),
                  str(e, "Name").c_str(), dir ? "/" : "");
    }
  } else if (cmd == "thumb") {
    need(1, 1);
    Reply r = agent.Call("getThumb", rest[1]);
    expectOk(r, cmd);
    if (asJson) {
      printJson(r.Data);
    } else if (text(r.Data).empty()) {
      die("thumb: no preview (not an image, unreadable, or outside the shared folder)");
    } else {
      std::cout << text(r.Data) << "\n";
    }
  } else if (cmd == "lan") {
    need(0, 0);
    Reply r = agent.Call("lan");
    expectOk(r, cmd);
    // Data that is not an object cannot be formatted as a command line, so it is printed as raw
    // JSON, the same as with --json.
    if (asJson || !r.Data || !r.Data->is_object()) {
      printJson(r.Data);
      return 0;
    }
    const json::Value& lan = *r.Data;
    std::string host = str(lan, "IP");
    if (host.empty()) {
      // Without a LAN address the data port is still reachable from this computer.
      std::cerr << "hearthctl: this computer has no LAN address; the line below works only here\n";
      // Falls back to loopback so the printed line still works on this computer.
      host = "127.0.0.1";
    }
    int64_t port = num(lan, "Port");
    std::string account = str(lan, "Account");
    // The ":port" suffix is left out when the port is 0 or 18001, and "--account" only appears
    // when an account is set. For example, host H, port 18002, key K and no account print
    // "hearth-device --lan H:18002 --token K".
    std::cout << "hearth-device --lan " << host
              << (port != 0 && port != 18001 ? ":" + std::to_string(port) : "") << " --token "
              << str(lan, "Key") << (account.empty() ? "" : " --account " + account) << "\n";
  } else if (cmd == "traffic") {
    need(0, 0);
    Reply r = agent.Call("statTraffic");
    expectOk(r, cmd);
    // Without Data there are no figures to tabulate, so the reply is printed as JSON.
    if (asJson || !r.Data) {
      printJson(r.Data);
      return 0;
    }
    const json::Value& t = *r.Data;
    // Sizes pass through HumanSize; EndTime is a millisecond time, so 0 prints as "-".
    std::cout << "bought:       " << base::HumanSize(static_cast<double>(num(t, "BuyUsed")))
              << " used of " << base::HumanSize(static_cast<double>(num(t, "BuyTraffic")))
              << "\nsubscription: " << base::HumanSize(static_cast<double>(num(t, "SubUsed")))
              << " used of " << base::HumanSize(static_cast<double>(num(t, "SubTraffic")))
              << ", until " << showTime(num(t, "EndTime"))
              << "\nuploaded:     " << base::HumanSize(static_cast<double>(num(t, "Upload")))
              << "\ndownloaded:   " << base::HumanSize(static_cast<double>(num(t, "Download")))
              << "\n";
  }
  return 0;
}
