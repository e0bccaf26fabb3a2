// The HTTP side of hearth-ui: the page, its JSON API and the change stream, all behind the guards
// of guard.h. Listens on 127.0.0.1 only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent_bridge.h"

namespace hearthui {

struct WebOptions {
  int port = 20080;                     // 0 = any free port
  std::string secret;                   // this run's secret (guard.h)
  std::string thumbRoot;                // where the agent keeps previews (ThumbRoot())
  std::string home;                     // where the folder browser starts when no folder is shared
  std::chrono::seconds streamPing{15};  // a comment on the change stream this often
};

class WebServer {
 public:
  WebServer(AgentBridge& bridge, WebOptions options);
  ~WebServer();

  // Binds 127.0.0.1 on the port; false when it cannot (the port is taken, say).
  bool Bind();
  // The port bound (after Bind).
  int Port() const;
  // Serves until Stop. Blocks.
  bool Run();
  // Ends Run and every change stream. Safe from any thread.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The page files, by name ("index.html", "app.js", "style.css"); made at build time.
const std::map<std::string, std::string_view>& pageFiles();

}  // namespace hearthui
