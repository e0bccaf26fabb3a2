// The admin commands that drive the relay peer: "start", "stop", "restart", "signout" and
// "appStatus". The relay peer is not part of this build yet, so "start" finds no relay and
// "restart" has no peer to replace; the store, shared folder and flag steps run as they will then.
#include <mutex>

#include "server/admin_commands.h"
#include "server/share_folder.h"
#include "util/free_space.h"

namespace server {
namespace {

namespace json = base::json;

// The relay flags change one command at a time.
std::mutex relayMu;
bool UserStop = false;  // guarded by relayMu; true after "stop" until the next "start"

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

}  // namespace

base::Result<std::string> startCommand(const message& m) {
  std::lock_guard lock(relayMu);
  dbHelper::DB& db = admin().db;
  std::string token = db.GetToken().value;
  (void)db.GetMachineName();  // read for the peer's login
  if (token.empty()) {
    db.DelToken();
    return {reply(m.ID, 401), {}};
  }
  (void)db.GetAccount();
  loadShareFolder(rootRule::always);
  UserStop = false;
  base::Error err = base::Error::New("no relay server can be reached");
  return {reply(m.ID, 500), err};
}

base::Result<std::string> stopCommand(const message& m) {
  std::lock_guard lock(relayMu);
  UserStop = true;
  return {reply(m.ID, 200), {}};
}

base::Result<std::string> restartCommand(const message&) { return {"", {}}; }

base::Result<std::string> signoutCommand(const message& m) {
  std::lock_guard lock(relayMu);
  admin().db.DelToken();
  return {reply(m.ID, 200), {}};
}

base::Result<std::string> appStatusCommand(const message& m) {
  appStatus status;
  std::string root = loadShareFolder(rootRule::whenStored);
  status.FreeSpace = util::GetFreeSpace(root).value;
  return {replyWith(m.ID, 200, status), {}};
}

}  // namespace server
