// The admin channel: the local UI's line protocol on the loopback admin port, and its command set.
// One JSON request per line, one JSON reply line per request (none for "restart"), plus the
// unasked refresh push {"Cmd":"refresh"} when the shared folder changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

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

// Serves one admin connection until it closes.
void adminConnHandler(platform::SocketPtr conn);

// Hands the command set what it works on; called once by Start before the listeners run.
void initAdmin(dbHelper::DB db, platform::Watcher* watcher);

// Relays watcher events: logs each one and pushes {"Cmd":"refresh"} to the latest admin connection,
// once per burst. Runs until the watcher reports an error.
void watcherRelay(platform::Watcher* watcher);

}  // namespace server
