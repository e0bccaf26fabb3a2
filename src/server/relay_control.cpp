// The admin commands that drive the relay peer: "start", "stop", "restart", "signout" and
// "appStatus".
#include "server/relay_control.h"

#include "base/log.h"
#include "base/thread_annotations.h"
#include "peer/transfer.h"
#include "server/admin_commands.h"
#include "server/server.h"
#include "server/share_folder.h"
#include "util/free_space.h"

namespace server {
namespace {

namespace json = base::json;

// Held only while the relay state below (and UserStop, CurPeer, DBLog) is changed, never across a
// wait for the router or the relay.
base::Mutex relayMu;
peer::PeerPtr myPeer GUARDED_BY(relayMu);

// Handed to every peer started here; nothing sends or receives on it.
const peer::KillQueue chPopout = std::make_shared<base::Chan<int>>();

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

peer::PeerPtr MyPeer() {
  base::MutexLock lock(relayMu);
  return myPeer;
}

base::Result<std::string> startCommand(const message& m) {
  dbHelper::DB& db = admin().db;
  const std::string token = db.GetToken().value;
  const std::string name = db.GetMachineName().value;
  if (token.empty()) {
    db.DelToken();
    return {reply(m.ID, 401), {}};
  }
  const std::string account = db.GetAccount().value;
  loadShareFolder(rootRule::always);
  {
    base::MutexLock lock(relayMu);
    peer::UserStop.store(false);
  }
  peer::StartResult started =
      peer::Start(token, name, account, "", std::string(peer::CmdSignin), LocalToken(), chPopout);
  bool stoppedMeanwhile = false;
  {
    base::MutexLock lock(relayMu);
    // A peer that was running before is replaced without being stopped.
    myPeer = started.peer;
    peer::SetDBLog(db);
    peer::CurPeer.Set(started.peer);
    stoppedMeanwhile = peer::UserStop.load();
  }
  if (started.peer && stoppedMeanwhile) {
    // A "stop" came while this start was on its way and stopped the peer before it: this one
    // would otherwise stay online against the user's last word.
    started.peer->Stop();
  } else if (started.peer) {
    // Waits for the relay with no lock held; bounded by the traffic answer interval.
    if (base::Error err = started.peer->GetTraffic()) base::Log("start: traffic query:", err);
    peer::PeerPtr p = started.peer;
    if (!peer::Go([p] { p->AutoGetTraffic(); })) base::Log("start: no task for traffic queries");
  }
  return {reply(m.ID, started.err ? 500 : 200), started.err};
}

base::Result<std::string> stopCommand(const message& m) {
  peer::PeerPtr p;
  {
    base::MutexLock lock(relayMu);
    peer::UserStop.store(true);
    p = myPeer;
  }
  // The newest peer of its line: after a relogin, the one that is online.
  if (p) p->Latest()->Stop();
  return {reply(m.ID, 200), {}};
}

base::Result<std::string> restartCommand(const message&) {
  peer::PeerPtr p = MyPeer();
  if (!p) return {"", {}};
  peer::StartResult restarted = p->Latest()->Restart(chPopout);
  {
    base::MutexLock lock(relayMu);
    // Unless another command put a peer of its own there meanwhile.
    if (myPeer == p) myPeer = restarted.peer;
  }
  return {"", restarted.err};
}

base::Result<std::string> signoutCommand(const message& m) {
  admin().db.DelToken();
  if (peer::PeerPtr p = MyPeer()) p->Latest()->Signout();
  return {reply(m.ID, 200), {}};
}

base::Result<std::string> appStatusCommand(const message& m) {
  appStatus status;
  std::string root = loadShareFolder(rootRule::whenStored);
  status.FreeSpace = util::GetFreeSpace(root).value;
  status.DeviceOnline = peer::GetOnlineDevices();
  return {replyWith(m.ID, 200, status), {}};
}

}  // namespace server
