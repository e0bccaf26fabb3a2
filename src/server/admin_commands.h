// What the admin channel's files share inside the server package: the reply rule, the command
// table and the commands' context. Not for other packages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "dbhelper/db.h"
#include "platform/watcher.h"
#include "server/admin.h"

namespace server {

// The store and the watcher the commands work on; set once by initAdmin before any connection.
struct adminContext {
  dbHelper::DB db;
  platform::Watcher* watcher = nullptr;
};
adminContext& admin();

// ---- replies: a Reply with the request's ID, a status and maybe data

inline std::string reply(int64_t id, int64_t status) {
  return base::json::Marshal(Reply{id, status, {}});
}

inline std::string replyRaw(int64_t id, int64_t status, std::string rawJson) {
  return base::json::Marshal(Reply{id, status, base::json::Raw{std::move(rawJson)}});
}

template <class T>
std::string replyWith(int64_t id, int64_t status, const T& data) {
  return replyRaw(id, status, base::json::Marshal(data));
}

inline int64_t statusOf(const base::Error& err) { return err ? 500 : 200; }

// ---- the command table

// One admin command: the reply line's bytes (empty: no line) and the command's error.
using commandFn = base::Result<std::string> (*)(const message&);

// The command of that exact name, or nullptr.
commandFn findCommand(std::string_view name);

// The relay control commands (relay_control.cpp).
base::Result<std::string> startCommand(const message& m);
base::Result<std::string> stopCommand(const message& m);
base::Result<std::string> restartCommand(const message& m);
base::Result<std::string> signoutCommand(const message& m);
base::Result<std::string> appStatusCommand(const message& m);

}  // namespace server
