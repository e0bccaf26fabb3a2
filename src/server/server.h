// The agent's process start and its local listeners.
//
// Start opens the settings store ("data.dat" in the working directory), creates the file-system
// watcher, and runs the admin listener (loopback port 20001, newline-delimited JSON commands for
// the local UI) and the data listener (every interface, port 18001, for LAN devices). It never
// returns: the process ends only through a fatal line (exit status 1) or a kill.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dbhelper/db.h"
#include "platform/net.h"

namespace server {

inline constexpr int kAdminPort = 20001;
inline constexpr int kDataPort = 18001;

// The command name is not one of the admin commands.
extern const base::Error ErrCmd;

// Fixed login replies of the data channel (14 bytes each, without the newline).
inline constexpr std::string_view auth200 = R"({"Status":200})";
inline constexpr std::string_view auth401 = R"({"Status":401})";
inline constexpr std::string_view authTimeout = R"({"Status":408})";

// This run's local token: 16 random characters, made once before any listener starts.
const std::string& LocalToken();

// Runs the agent; never returns.
[[noreturn]] void Start();

// Listens on host:port and serves every accepted connection with handler in a task of its own.
// A failure to listen is fatal (" server started error: " and the reason). Never returns.
[[noreturn]] void startServer(const std::string& host, int port,
                              const std::function<void(platform::SocketPtr)>& handler);

// Writes bytes and one newline as one line and flushes; returns the write's error.
base::Error send(platform::LineWriter& writer, std::string_view bytes);
// send, then closes the connection whatever send returned; returns send's error.
base::Error end(platform::LineWriter& writer, std::string_view bytes);

}  // namespace server
