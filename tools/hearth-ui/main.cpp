// hearth-ui: the agent's controls as a web page on this computer.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "agent_bridge.h"
#include "guard.h"
#include "local_files.h"
#include "web.h"

namespace {

// Printed to stdout for -h or --help, and to stderr with exit status 2 for any argument not
// understood.
const char kUsage[] = R"(usage: hearth-ui [--port N]

Serves the controls of the Hearth agent running on this computer as a web page on
http://127.0.0.1:N/ (default port 20080; 0 picks a free one) and prints the address to open.
The address holds a key made fresh for this run: only a browser that opened it may use the page.
Keep it to yourself; stop hearth-ui with Ctrl-C.

Previews are read from the agent's folder under $TMPDIR (else /tmp): start hearth-ui as the same
user, with the same TMPDIR, as the agent.
)";

}  // namespace

int main(int argc, char** argv) {
  int port = 20080;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // A trailing --port with no value falls through to the usage error. The whole value must parse
    // as a base-10 number in 0..65535; 0 lets Bind pick a free port.
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) {
        std::cerr << "hearth-ui: --port takes a number from 0 to 65535\n";
        return 2;
      }
      port = static_cast<int>(p);
      continue;
    }
    std::cerr << kUsage;
    return 2;
  }

  // Ctrl-C and kill are taken by one thread that stops the server, so the server threads never see
  // a signal.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so every later thread inherits the mask and only sigwait
  // below receives these signals.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a page whose connection has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  hearthui::WebOptions options;
  options.port = port;
  options.secret = hearthui::NewSecret();
  if (options.secret.empty()) {
    std::cerr << "hearth-ui: the system's random source failed; no key for this run\n";
    return 1;
  }
  options.thumbRoot = hearthui::ThumbRoot();
  const char* home = std::getenv("HOME");
  // Where the folder browser starts when no shared folder is set; an unset or relative HOME
  // becomes "/".
  options.home = home && home[0] == '/' ? home : "/";

  hearthui::AgentBridge bridge;
  hearthui::WebServer web(bridge, options);
  // Binding before the bridge starts ends the run early on a busy port, and lets Port() below
  // print the port actually chosen when 0 was asked.
  if (!web.Bind()) {
    std::cerr << "hearth-ui: cannot listen on 127.0.0.1:" << port
              << " (is another hearth-ui running? choose another with --port)\n";
    return 1;
  }
  bridge.Start();

  // Stopping the server makes web.Run() return, so main then exits normally.
  std::thread([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    bridge.Stop();
    web.Stop();
  }).detach();

  std::cout << "hearth-ui: open http://127.0.0.1:" << web.Port() << "/?t=" << options.secret
            << std::endl;
  bool ok = web.Run();
  // Also reached when Run fails without a signal, so the bridge is stopped in either case.
  bridge.Stop();
  return ok ? 0 : 1;
}
