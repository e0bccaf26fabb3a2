// The bridge from the page to the agent's admin channel: JSON lines out, JSON lines back, nothing
// else ever crosses it (the agent closes a connection that speaks anything but its lines).
//
// The agent writes its refresh push ({"Cmd":"refresh"}) only to the admin connection that opened
// last, and to nobody once that one has closed. Every hearthctl run is such a newer connection, so
// a bridge that kept its connections for ever would go deaf after the first hearthctl. The bridge
// therefore opens a fresh connection whenever its newest one has served reclaimAfter, and lets
// the older ones go once nothing waits on them: the pushes come back within a few seconds of any
// other client. The page polls besides, so a change made while the pushes were elsewhere still
// shows. Pushes are taken from every connection the bridge holds.
//
// The agent runs the requests of one connection one after the other, so the bridge keeps a few
// (up to maxLinks) and sends each request on the least busy: a slow command (the log of a busy
// account, a preview of a large photo) does not hold up the quick ones behind it. Requests on one
// connection are pipelined; each carries an ID of its own and its reply is matched by that ID.
//
// Lifecycle of a connection (Link):
//
//   state     | entered by                                 | left by
//   ----------|--------------------------------------------|-----------------------------------
//   in use    | link() (a call found none free) or the     | keeper, once idle and not the
//             | keeper (the newest is reclaimAfter old)    | newest (-> retiring); stream end
//             |                                            | (-> dead)
//   retiring  | keeper                                     | keeper, a tick later and once
//             |                                            | nothing waits (-> closed)
//   dead      | its reader sees the stream end; waiters    | dropped by the keeper
//             | get ErrAgentDown                           |
//   closed    | keeper, or Stop()                          | -
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace hearthui {

struct BridgeOptions {
  std::string host = "127.0.0.1";
  int port = 20001;
  // When the newest connection has served this long, a fresh one is opened.
  std::chrono::milliseconds reclaimAfter{3000};
  // Connections at most, for requests made at the same time.
  size_t maxLinks = 4;
  // How often the keeper looks (reclaim, reconnect, agent up or down).
  std::chrono::milliseconds tick{500};
  // Dialling the agent on the loopback: refused at once when it is not running.
  std::chrono::milliseconds dialTimeout{1000};
};

// The agent is not running, or went away while a request was waiting.
extern const base::Error ErrAgentDown;
// The agent took longer than the caller's limit to answer.
extern const base::Error ErrAgentSlow;

class AgentBridge {
 public:
  explicit AgentBridge(BridgeOptions options = {});
  ~AgentBridge();
  AgentBridge(const AgentBridge&) = delete;
  AgentBridge& operator=(const AgentBridge&) = delete;

  // Starts the keeper task. Safe to call once.
  void Start();
  // Stops the keeper and closes every connection; waiting calls return ErrAgentDown.
  void Stop();

  // Sends {"ID":n,"Cmd":cmd,"Data":data} and waits up to limit for the reply with that ID. The
  // reply comes back as a parsed object. Connects first when there is no connection. Safe from
  // any thread.
  base::Result<base::json::Value> Call(std::string_view cmd, std::string_view data = "",
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends a command that is never answered ("restart"), then waits for an "appStatus" behind it,
  // which tells when the agent has carried it out.
  base::Error CallSilent(std::string_view cmd, std::chrono::milliseconds limit);

  // Whether the agent answered the last time the bridge tried to reach it.
  bool Running() const;

  // A number that grows whenever the page should look again: a refresh push arrived, or the agent
  // came up or went down. WaitChange blocks until it differs from seen, limit passes, or Stop.
  uint64_t Changes() const;
  uint64_t WaitChange(uint64_t seen, std::chrono::milliseconds limit) const;
  // Counts a change that hearth-ui found by itself (a newer activity log, say).
  void Touch();

  // How many admin connections the bridge has opened so far (for tests and diagnostics).
  uint64_t ConnectionsOpened() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hearthui
