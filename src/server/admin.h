// The admin channel: the local UI's line protocol on the loopback admin port, and its command set.
// One JSON request per line, one JSON reply line per request (none for "restart"), plus the
// unasked refresh push {"Cmd":"refresh"} when the shared folder changes.
//
// The files behind this header, one concern each: admin_channel.cpp (connections, their guards,
// dispatch, the refresh push), admin_commands.cpp (the command table and the settings, folder and
// preview commands), relay_control.cpp (the five commands that drive the relay peer) and
// share_folder.cpp (the shared folder's one owner).
//
// The port has no login, so a connection is served only when the process at its other end belongs
// to the agent's own user (or to root), and it is closed as soon as a line looks like HTTP (a web
// page in the user's browser can reach a loopback port, but only by speaking HTTP).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "dbhelper/db.h"
#include "platform/net.h"
#include "platform/watcher.h"

namespace server {

// An admin request.
struct message {
  int64_t ID = 0;
  std::string Cmd;
  std::string Data;  // always a JSON string; record arguments travel as their JSON text
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("ID", &message::ID), json::F("Cmd", &message::Cmd),
                      json::F("Data", &message::Data, json::OmitEmpty)};
  }

  // Executes the request; returns the reply line's bytes (empty for "restart": no line is written)
  // and the command's error (ErrCmd for an unknown command). Any thread; requests of different
  // connections may run at once.
  base::Result<std::string> process() const;
};

// An admin reply. Data is any JSON value; only an absent one is left out.
struct Reply {
  int64_t ID = 0;
  int64_t Status = 0;
  std::optional<base::json::Raw> Data;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("ID", &Reply::ID), json::F("Status", &Reply::Status),
                      json::F("Data", &Reply::Data, json::OmitEmpty)};
  }
};

// The argument record of "setToken" and "setGlobal", carried as JSON text inside Data.
struct KeyVal {
  std::string Key;
  std::string Val;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("Key", &KeyVal::Key, json::OmitEmpty),
                      json::F("Val", &KeyVal::Val, json::OmitEmpty)};
  }
};

// The longest admin line, newline not counted. A longer one closes its connection: requests are a
// few hundred bytes, and the bound keeps a client from growing the agent's memory without end.
inline constexpr size_t kMaxAdminLine = 16 << 20;

// How long a reply or a push may wait for a client that reads nothing before the connection is
// dropped. Set before the listeners start (tests use short ones).
extern std::chrono::milliseconds adminWriteTimeout;

// Serves one admin connection until it closes: refuses it when the other end is not a process of
// this agent's user or root, then reads one request per line. Closes it, with a log line, on a
// line that looks like HTTP or is longer than kMaxAdminLine.
void adminConnHandler(platform::SocketPtr conn);

// Hands the command set what it works on; called once by Start before the listeners run.
// ownFiles are the files the agent itself writes (the store, its lock, the log file): changes to
// them inside the shared folder are neither logged nor pushed.
void initAdmin(dbHelper::DB db, platform::Watcher* watcher,
               const std::vector<std::string>& ownFiles = {});

// Relays watcher events: logs each one and pushes {"Cmd":"refresh"} to the latest admin connection,
// once per burst, never waiting on a connection that is busy or not reading. Runs until the
// watcher reports an error.
void watcherRelay(platform::Watcher* watcher);

}  // namespace server
