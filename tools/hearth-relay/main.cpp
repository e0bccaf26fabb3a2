// hearth-relay: the router and relay server for Hearth agents and their devices.
#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>

#include "base/log.h"
#include "config.h"
#include "relay.h"

namespace {

const char kUsage[] = R"(usage: hearth-relay [--config FILE]
       hearth-relay [--config FILE] --add-account NAME

Runs the router endpoint and/or the relay server that the configuration file sets up
(default file: ./hearth-relay.conf). See tools/hearth-relay/README.md for the file's format.

  --add-account NAME   add the account NAME with a fresh token to the file (made private, 0600,
                       when missing), print the token and exit; a running relay reads it at its
                       next start
  -h, --help           this text
)";

// Set before the handlers are installed, so onSignal always finds the server.
relay::Server* running = nullptr;

// Runs inside the signal handler. Stop only sets an atomic flag and writes to an eventfd to wake
// the loop.
void onSignal(int) {
  if (running) running->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "hearth-relay.conf";
  std::string add;
  bool adding = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option missing its value fails i + 1 < argc and ends in the usage error with exit 2. A
    // repeated option keeps its last value.
    if ((a == "--config" || a == "--add-account") && i + 1 < argc) {
      (a == "--config" ? path : add) = argv[++i];
      adding = adding || a == "--add-account";
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  // Adding an account never loads the configuration or starts the server. The token is the only
  // thing printed to standard output.
  if (adding) {
    auto [token, err] = relay::AddAccount(path, add);
    if (err) {
      std::cerr << "hearth-relay: " << err.Text() << "\n";
      return 1;
    }
    std::cout << token << "\n";
    return 0;
  }
  auto [config, err] = relay::LoadConfig(path);
  if (err) {
    std::cerr << "hearth-relay: " << err.Text() << "\n";
    return 1;
  }
  relay::Server server(std::move(config));
  if (auto lerr = server.Listen()) {
    std::cerr << "hearth-relay: " << lerr.Text() << "\n";
    return 1;
  }
  running = &server;
  // A zeroed sigaction has no flags and an empty mask, so SA_RESTART is not set.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Returns once Stop has set the flag, after a last save of the traffic figures.
  if (auto rerr = server.Run()) {
    std::cerr << "hearth-relay: " << rerr.Text() << "\n";
    return 1;
  }
  base::Log("hearth-relay stopped");
  return 0;
}
