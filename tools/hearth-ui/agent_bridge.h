// The bridge from the page to the agent's admin channel: JSON lines out, JSON lines back, nothing
// else ever crosses it (the agent closes a connection that speaks anything but its lines).
//
// The agent writes its refresh push ({"Cmd":"refresh"}) only to the admin connection that opened
// last, and to nobody once that one has closed. Every hearthctl run is such a newer connection, so
// a bridge that kept one connection for ever would go deaf after the first hearthctl. The bridge
// therefore keeps one connection for its requests and pushes, and replaces it with a fresh one
// every reclaimAfter while no request is waiting on it: the pushes come back within a few seconds
// of any other client. The page polls besides, so a change made while the pushes were elsewhere
// still shows.
//
// Lifecycle of a connection (Link):
//
//   state     | entered by                               | left by
//   ----------|------------------------------------------|-------------------------------------
//   current   | connectLocked(), from Call or the keeper | keeper's swap (-> retiring), read
//             |                                          | error (-> dead)
//   retiring  | keeper's swap                            | keeper, once nothing waits (-> closed)
//   dead      | its reader sees the stream end           | dropped by the keeper
//   closed    | keeper's close, or Stop()                | -
//
// Requests on one connection are pipelined: each carries an ID of its own and its reply is matched
// by that ID, so page requests made at once need not queue behind one another.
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
  // A connection that has served this long, with nothing waiting on it, is replaced.
  std::chrono::milliseconds reclaimAfter{3000};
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

  // How many admin connections the bridge has opened so far (for tests and diagnostics).
  uint64_t ConnectionsOpened() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hearthui
