// The admin command set: the settings and statistics commands, the folder listing, free space and
// previews, and the table that names every command. The relay control commands live in
// relay_control.cpp; the table points at them too.
#include "server/admin_commands.h"

#include <charconv>
#include <optional>
#include <unordered_map>
#include <vector>

#include "peer/login.h"
#include "platform/path.h"
#include "server/server.h"
#include "server/share_folder.h"
#include "util/free_space.h"
#include "util/thumb.h"
#include "worker/traffic.h"
#include "worker/worker.h"

namespace server {

adminContext& admin() {
  static adminContext context;
  return context;
}

namespace {

namespace json = base::json;

base::Result<std::string> ok(std::string bytes) { return {std::move(bytes), {}}; }

// The reply of a command that only writes: Data "" on success and failure alike.
base::Result<std::string> written(const message& m, base::Error err) {
  return {replyWith(m.ID, statusOf(err), std::string()), err};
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

// ---- settings and statistics

base::Result<std::string> getAccountCommand(const message& m) {
  return ok(replyWith(m.ID, 200, admin().db.GetAccount().value));
}

base::Result<std::string> setAccountCommand(const message& m) {
  return written(m, admin().db.SetAccount(m.Data));
}

base::Result<std::string> getNameCommand(const message& m) {
  return ok(replyWith(m.ID, 200, admin().db.GetMachineName().value));
}

base::Result<std::string> setNameCommand(const message& m) {
  return written(m, admin().db.SetMachineName(m.Data));
}

base::Result<std::string> getTokenCommand(const message& m) {
  return ok(replyWith(m.ID, 200, admin().db.GetToken().value));
}

base::Result<std::string> setTokenCommand(const message& m) {
  KeyVal kv;
  (void)json::Unmarshal(m.Data, kv);     // undecodable: the fields stay empty
  (void)admin().db.SetLocation(kv.Val);  // its failure is not reported
  return written(m, admin().db.SetToken(kv.Key));
}

base::Result<std::string> getRootCommand(const message& m) {
  return ok(replyWith(m.ID, 200, loadShareFolder(rootRule::whenStored)));
}

base::Result<std::string> setRootCommand(const message& m) {
  base::Error err = storeShareFolder(m.Data);
  return {reply(m.ID, statusOf(err)), err};
}

base::Result<std::string> getGlobalCommand(const message& m) {
  return ok(replyWith(m.ID, 200, admin().db.GetGlobal(m.Data).value));
}

base::Result<std::string> setGlobalCommand(const message& m) {
  KeyVal kv;
  (void)json::Unmarshal(m.Data, kv);  // undecodable: the fields stay empty
  return written(m, admin().db.SetGlobal(kv.Key, kv.Val));
}

base::Result<std::string> getTotalCommand(const message& m) {
  return ok(replyWith(m.ID, 200, admin().db.GetTotal().value));
}

base::Result<std::string> setTotalCommand(const message& m) {
  std::optional<int64_t> n = parseInt64(m.Data);
  return written(m,
                 n ? admin().db.SetTotal(*n) : base::Error::New("setTotal: not a decimal integer"));
}

base::Result<std::string> getUsageCommand(const message& m) {
  return ok(replyWith(m.ID, 200, admin().db.GetUsage().value));
}

base::Result<std::string> statCommand(const message& m) {
  auto [stat, err] = admin().db.GetStat();
  return {replyWith(m.ID, statusOf(err), stat), err};
}

base::Result<std::string> getLogCommand(const message& m) {
  return ok(replyRaw(m.ID, 200, listing<dbHelper::Log>(admin().db.GetLog().value)));
}

base::Result<std::string> shareCommand(const message& m) {
  return written(m, admin().db.AddShare(m.Data));
}

base::Result<std::string> getShareCommand(const message& m) {
  return ok(replyRaw(m.ID, 200, listing<dbHelper::Share>(admin().db.GetShare().value)));
}

base::Result<std::string> statTrafficCommand(const message& m) {
  return ok(replyWith(m.ID, 200, worker::CurUser.Get()));
}

// ---- folders, disk and previews

base::Result<std::string> listCommand(const message& m) {
  worker::Message req;
  req.ID = m.ID;
  req.Cmd = "list";
  req.Data["Path"] = m.Data;
  loadShareFolder(rootRule::whenUnset);
  return req.Process();
}

base::Result<std::string> storageCommand(const message& m) {
  auto [free, err] = util::GetFreeSpace(worker::shareFolder.Load());
  return {replyWith(m.ID, statusOf(err), free), err};
}

base::Result<std::string> getThumbCommand(const message& m) {
  std::string share = worker::shareFolder.Load();
  std::string source = cleanSlashPath(share + "/" + m.Data);
  if (share.empty() || !platform::IsWithin(share, source)) return ok(reply(m.ID, 200));
  // Opened beneath the shared folder: a link inside it that leads out gives no preview.
  auto [thumb, err] = util::GetLocalThumb(share, source);
  if (err) return ok(reply(m.ID, 200));
  return ok(replyWith(m.ID, 200, thumb));
}

// ---- the LAN address

// What a device needs to reach the data port without a relay: this computer's LAN address (empty
// when it has none), the port, this run's local token, the account the LAN cipher is keyed with
// (empty until the relay peer is first started) and the machine name.
struct lanAddress {
  std::string IP;
  int64_t Port = 0;
  std::string Key;
  std::string Account;
  std::string Name;
  static auto JsonFields() {
    return std::tuple{json::F("IP", &lanAddress::IP), json::F("Port", &lanAddress::Port),
                      json::F("Key", &lanAddress::Key), json::F("Account", &lanAddress::Account),
                      json::F("Name", &lanAddress::Name)};
  }
};

// The local token is a secret, but the admin port admits only this user's processes, and the
// user is the one person the token is meant for. It is never logged.
base::Result<std::string> lanCommand(const message& m) {
  lanAddress lan{peer::getLocalIP(), kDataPort, LocalToken(), peer::loginValues.Get().Account,
                 admin().db.GetMachineName().value};
  return ok(replyWith(m.ID, 200, lan));
}

}  // namespace

commandFn findCommand(std::string_view name) {
  static const auto* table = new std::unordered_map<std::string_view, commandFn>{
      {"getAccount", getAccountCommand},
      {"setAccount", setAccountCommand},
      {"getName", getNameCommand},
      {"setName", setNameCommand},
      {"getToken", getTokenCommand},
      {"setToken", setTokenCommand},
      {"getRoot", getRootCommand},
      {"setRoot", setRootCommand},
      {"getGlobal", getGlobalCommand},
      {"setGlobal", setGlobalCommand},
      {"getTotal", getTotalCommand},
      {"setTotal", setTotalCommand},
      {"getUsage", getUsageCommand},
      {"stat", statCommand},
      {"getLog", getLogCommand},
      {"share", shareCommand},
      {"getShare", getShareCommand},
      {"statTraffic", statTrafficCommand},
      {"list", listCommand},
      {"storage", storageCommand},
      {"getThumb", getThumbCommand},
      {"start", startCommand},
      {"stop", stopCommand},
      {"restart", restartCommand},
      {"signout", signoutCommand},
      {"appStatus", appStatusCommand},
      {"lan", lanCommand},
  };
  auto it = table->find(name);
  return it == table->end() ? nullptr : it->second;
}

}  // namespace server
