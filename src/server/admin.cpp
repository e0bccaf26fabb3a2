#include "server/admin.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "platform/path.h"
#include "server/server.h"
#include "util/free_space.h"
#include "util/thumb.h"
#include "worker/traffic.h"
#include "worker/worker.h"

namespace server {
namespace {

namespace json = base::json;

dbHelper::DB db;
platform::Watcher* watcher = nullptr;

// Commands that change process-wide state (the shared folder and the watcher behind it, the relay
// peer and its flags) run one at a time under this lock. Commands that only read the store run
// beside them: the store serialises its own writers.
std::mutex adminMu;
bool UserStop = false;  // guarded by adminMu; true after "stop" until the next "start"

// The writer of the most recent admin connection, for the refresh push.
std::mutex adminConnMu;
std::shared_ptr<platform::LineWriter> adminConn;  // guarded by adminConnMu

// The status object of "appStatus", members in this order.
struct appStatus {
  std::string DeviceOnline;
  uint64_t FreeSpace = 0;
  int64_t Running = 1;
  static auto JsonFields() {
    return std::tuple{json::F("DeviceOnline", &appStatus::DeviceOnline),
                      json::F("FreeSpace", &appStatus::FreeSpace),
                      json::F("Running", &appStatus::Running)};
  }
};

// ---- replies
// --------------------------------------------------------------------------------------

std::string reply(int64_t id, int64_t status) { return json::Marshal(Reply{id, status, {}}); }

std::string replyRaw(int64_t id, int64_t status, std::string rawJson) {
  return json::Marshal(Reply{id, status, json::Raw{std::move(rawJson)}});
}

template <class T>
std::string replyWith(int64_t id, int64_t status, const T& data) {
  return replyRaw(id, status, json::Marshal(data));
}

int64_t statusOf(const base::Error& err) { return err ? 500 : 200; }

// ---- shared folder
// --------------------------------------------------------------------------------

// Makes root the shared folder and points the watcher at it. Caller holds adminMu.
void setShareFolderLocked(const std::string& root) {
  worker::shareFolder.Store(root);
  if (!watcher || watcher->Watches(root)) return;
  // Not watched yet, or the folder went away and may be back: (re)arm. A folder that cannot be
  // watched now is tried again the next time the shared folder is set or read.
  base::Ignore(watcher->Watch(root), "tried again the next time the folder is set or read");
}

// "/"-only lexical cleaning: runs of "/" collapse, "." goes, ".." takes the element before it, no
// trailing "/". Backslashes are ordinary characters here; the containment test looks at them.
std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// Parses an optional sign and decimal digits, nothing else, into a signed 64-bit number.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Builds the "getLog"/"getShare" listing: records that decode get their key as ID; others are
// skipped. An empty listing is [].
template <class Record>
std::string listing(const dbHelper::Records& records) {
  std::vector<Record> out;
  out.reserve(records.size());
  for (const auto& [id, value] : records) {
    Record r;
    if (json::Unmarshal(value, r)) continue;
    r.ID = id;
    out.push_back(std::move(r));
  }
  return json::Marshal(out);
}

// ---- the command table
// ----------------------------------------------------------------------------

using Command = std::function<base::Result<std::string>(const message&)>;

base::Result<std::string> ok(std::string bytes) { return {std::move(bytes), {}}; }

const std::unordered_map<std::string, Command>& commands() {
  static const auto* table = new std::unordered_map<std::string, Command>{
      {"getAccount",
       [](const message& m) { return ok(replyWith(m.ID, 200, db.GetAccount().value)); }},
      {"setAccount",
       [](const message& m) {
         base::Error err = db.SetAccount(m.Data);
         return base::Result<std::string>{replyWith(m.ID, statusOf(err), std::string()), err};
       }},
      {"getName",
       [](const message& m) { return ok(replyWith(m.ID, 200, db.GetMachineName().value)); }},
      {"setName",
       [](const message& m) {
         base::Error err = db.SetMachineName(m.Data);
         return base::Result<std::string>{replyWith(m.ID, statusOf(err), std::string()), err};
       }},
      {"getToken", [](const message& m) { return ok(replyWith(m.ID, 200, db.GetToken().value)); }},
      {"setToken",
       [](const message& m) {
         KeyVal kv;
         base::Ignore(json::Unmarshal(m.Data, kv), "undecodable: the fields stay empty");
         base::Ignore(db.SetLocation(kv.Val), "the token's write below reports a failing store");
         base::Error err = db.SetToken(kv.Key);
         return base::Result<std::string>{replyWith(m.ID, statusOf(err), std::string()), err};
       }},
      {"getRoot",
       [](const message& m) {
         std::lock_guard lock(adminMu);
         std::string root = db.GetRoot().value;
         if (!root.empty()) setShareFolderLocked(root);
         return ok(replyWith(m.ID, 200, root));
       }},
      {"setRoot",
       [](const message& m) {
         std::lock_guard lock(adminMu);
         base::Error err = db.SetRoot(m.Data);
         if (!err) setShareFolderLocked(m.Data);
         return base::Result<std::string>{reply(m.ID, statusOf(err)), err};
       }},
      {"getGlobal",
       [](const message& m) { return ok(replyWith(m.ID, 200, db.GetGlobal(m.Data).value)); }},
      {"setGlobal",
       [](const message& m) {
         KeyVal kv;
         base::Ignore(json::Unmarshal(m.Data, kv), "undecodable: the fields stay empty");
         base::Error err = db.SetGlobal(kv.Key, kv.Val);
         return base::Result<std::string>{replyWith(m.ID, statusOf(err), std::string()), err};
       }},
      {"getTotal", [](const message& m) { return ok(replyWith(m.ID, 200, db.GetTotal().value)); }},
      {"setTotal",
       [](const message& m) {
         std::optional<int64_t> n = parseInt64(m.Data);
         base::Error err =
             n ? db.SetTotal(*n) : base::Error::New("setTotal: not a decimal integer");
         return base::Result<std::string>{replyWith(m.ID, statusOf(err), std::string()), err};
       }},
      {"getUsage", [](const message& m) { return ok(replyWith(m.ID, 200, db.GetUsage().value)); }},
      {"stat",
       [](const message& m) {
         auto [stat, err] = db.GetStat();
         return base::Result<std::string>{replyWith(m.ID, statusOf(err), stat), err};
       }},
      {"getLog",
       [](const message& m) {
         return ok(replyRaw(m.ID, 200, listing<dbHelper::Log>(db.GetLog().value)));
       }},
      {"share",
       [](const message& m) {
         base::Error err = db.AddShare(m.Data);
         return base::Result<std::string>{replyWith(m.ID, statusOf(err), std::string()), err};
       }},
      {"getShare",
       [](const message& m) {
         return ok(replyRaw(m.ID, 200, listing<dbHelper::Share>(db.GetShare().value)));
       }},
      {"statTraffic",
       [](const message& m) { return ok(replyWith(m.ID, 200, worker::CurUser.Get())); }},
      {"list",
       [](const message& m) {
         worker::Message req;
         req.ID = m.ID;
         req.Cmd = "list";
         req.Data["Path"] = m.Data;
         {
           std::lock_guard lock(adminMu);
           if (worker::shareFolder.Load().empty()) {
             std::string root = db.GetRoot().value;
             if (!root.empty()) setShareFolderLocked(root);
           }
         }
         return req.Process();
       }},
      {"storage",
       [](const message& m) {
         auto [free, err] = util::GetFreeSpace(worker::shareFolder.Load());
         return base::Result<std::string>{replyWith(m.ID, statusOf(err), free), err};
       }},
      {"getThumb",
       [](const message& m) {
         std::string share = worker::shareFolder.Load();
         std::string source = cleanSlashPath(share + "/" + m.Data);
         if (share.empty() || !platform::IsWithin(share, source)) return ok(reply(m.ID, 200));
         auto [thumb, err] = util::GetLocalThumb(source);
         if (err) return ok(reply(m.ID, 200));
         return ok(replyWith(m.ID, 200, thumb));
       }},
      // Relay control. The relay peer is not part of this build yet: "start" finds no relay.
      {"start",
       [](const message& m) -> base::Result<std::string> {
         std::lock_guard lock(adminMu);
         std::string token = db.GetToken().value;
         base::Ignore(db.GetMachineName(), "only stores the host name on first use");
         if (token.empty()) {
           db.DelToken();
           return {reply(m.ID, 401), {}};
         }
         base::Ignore(db.GetAccount(), "the answer does not carry it");
         setShareFolderLocked(db.GetRoot().value);
         UserStop = false;
         base::Error err = base::Error::New("no relay server can be reached");
         return {reply(m.ID, 500), err};
       }},
      {"stop",
       [](const message& m) {
         std::lock_guard lock(adminMu);
         UserStop = true;
         return ok(reply(m.ID, 200));
       }},
      {"restart", [](const message&) { return ok(""); }},
      {"signout",
       [](const message& m) {
         std::lock_guard lock(adminMu);
         db.DelToken();
         return ok(reply(m.ID, 200));
       }},
      {"appStatus",
       [](const message& m) {
         appStatus status;
         std::string root;
         {
           std::lock_guard lock(adminMu);
           root = db.GetRoot().value;
           if (!root.empty()) setShareFolderLocked(root);
         }
         status.FreeSpace = util::GetFreeSpace(root).value;
         return ok(replyWith(m.ID, 200, status));
       }},
  };
  return *table;
}

}  // namespace

const base::Error ErrCmd = base::Error::New("Wrong Cmd.");

base::Result<std::string> message::process() const {
  const auto& table = commands();
  auto it = table.find(Cmd);
  if (it == table.end()) {
    base::Log(Cmd);
    return {reply(ID, 500), ErrCmd};
  }
  return it->second(*this);
}

void initAdmin(dbHelper::DB store, platform::Watcher* w) {
  db = std::move(store);
  watcher = w;
}

void adminConnHandler(platform::SocketPtr conn) {
  platform::LineReader reader(conn, 4096);
  auto writer = std::make_shared<platform::LineWriter>(conn);
  {
    std::lock_guard lock(adminConnMu);
    adminConn = writer;
  }
  for (;;) {
    auto [line, err] = reader.ReadLine();
    if (err) break;
    message req;
    if (json::Unmarshal(line, req)) continue;  // undecodable: no reply, no log
    auto [bytes, cmdErr] = req.process();
    if (bytes.empty()) continue;
    if (send(*writer, bytes)) break;
  }
  // Shut down rather than close: the watcher relay may still hold this writer, and the descriptor
  // must not be reused under it. The last holder closes it.
  conn->Shutdown();
}

void watcherRelay(platform::Watcher* w) {
  // Events come in bursts (a copy of a folder is thousands); the UI needs one refresh per burst.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool due = false;
    bool stopped = false;
  };
  auto pending = std::make_shared<Pending>();
  std::thread pusher([pending] {
    std::unique_lock lock(pending->mu);
    for (;;) {
      pending->cv.wait(lock, [&] { return pending->due || pending->stopped; });
      if (pending->stopped) return;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lock.lock();
      pending->due = false;
      lock.unlock();
      std::shared_ptr<platform::LineWriter> conn;
      {
        std::lock_guard connLock(adminConnMu);
        conn = adminConn;
      }
      if (conn)
        base::Ignore(send(*conn, R"({"Cmd":"refresh"})"), "a closed connection: no UI to tell");
      lock.lock();
    }
  });
  for (;;) {
    auto [ev, err] = w->Next();
    if (err) break;
    base::Log("event:", ev.path, " ", ev.Text());
    std::lock_guard lock(pending->mu);
    pending->due = true;
    pending->cv.notify_one();
  }
  {
    std::lock_guard lock(pending->mu);
    pending->stopped = true;
    pending->cv.notify_one();
  }
  pusher.join();
}

}  // namespace server
