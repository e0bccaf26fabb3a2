// The relay server and the router endpoint: one epoll event loop on one thread.
//
// Connections and their phases (the function that moves a connection on is named):
//
//   phase     entered by                               left by
//   router    accept on a router listener              the answer written (onRouterInput), timeout
//   login     accept on the relay listener             a whole login line (login), timeout
//   daemon    an agent's "dmp" login accepted          the connection ends, "Pop" (replaceAgent)
//   waiting   a login that needs its other end         paired (pairUp), timeout, hang-up
//   paired    pairUp: both ends get their key message  either end fails, or both halves ended
//   closing   a reply that ends the connection         written (flushOut), timeout
//
// After pairUp the relay never looks at the bytes: splice moves them socket -> pipe -> socket,
// each direction through one pipe of bounded size, and a direction stops reading while its pipe
// is full, so a slow receiver slows the sender instead of filling the relay's memory.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/error.h"
#include "config.h"

namespace relay {

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listeners of the configuration. Errors name the address that failed.
  base::Error Listen();

  // The ports bound by Listen (useful when the configuration asked for port 0); 0 when none.
  int RelayPort() const;
  int RouterPort() const;

  // Runs the event loop on the calling thread until Stop. Returns an error if the loop cannot run.
  base::Error Run();

  // Ends Run soon. Safe from any thread and from a signal handler.
  void Stop();

  // Counters for tests and benchmarks; safe from any thread, read while the loop runs.
  struct Stats {
    std::atomic<int64_t> connections{0};  // open sockets of peers (not listeners)
    std::atomic<int64_t> logins{0};       // accepted logins
    std::atomic<int64_t> refused{0};      // refused logins
    std::atomic<int64_t> pairs{0};        // pairs made
    std::atomic<int64_t> routed{0};       // router requests answered with a relay
  };
  const Stats& stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
