#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "keys.h"
#include "platform/atomic_file.h"
#include "records.h"
#include "router.h"

namespace relay {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
constexpr TimePoint kNever = TimePoint::max();

// Bounds on what one connection may make the relay hold.
constexpr size_t kMaxLine = 4096;           // a login line or a daemon line
constexpr size_t kMaxQueuedOut = 64 << 10;  // lines waiting for a slow reader
constexpr size_t kPipeSize = 256 << 10;     // a transfer direction in flight
constexpr size_t kMaxIDSize = 128;          // a transfer identifier a device names
// What one account may have waiting for an other end at a time. A device holding the account's
// token could otherwise make the relay keep any number of half pairs, or flood the agent's daemon
// connection with "Connect" actions.
constexpr size_t kMaxWaitingCommands = 64;
constexpr size_t kMaxWaitingTransfers = 256;
// Failed logins: a few are free (free-failures), then each further one from that address blocks
// its logins for 1, 2, 4, ... up to 60 seconds; an address forgets its failures after ten quiet
// minutes.
constexpr std::chrono::seconds kMaxBlock{60};
constexpr std::chrono::minutes kFailureMemory{10};
constexpr size_t kMaxTrackedAddresses = 100'000;

// The agent's connection kinds, and the device's kinds of the relay's own protocol (README).
bool isAgentKind(const std::string& k) {
  return k == peer::KindDaemon || k == peer::KindCommand || k == peer::KindDownload ||
         k == peer::KindUpload || k == peer::KindThumb;
}
// The agent kind a device transfer kind pairs with; "" for other kinds.
std::string agentKindFor(const std::string& deviceKind) {
  if (deviceKind == "dg") return std::string(peer::KindDownload);
  if (deviceKind == "du") return std::string(peer::KindUpload);
  if (deviceKind == "dt") return std::string(peer::KindThumb);
  return "";
}

std::string line(const ActionPacket& p) { return base::json::Marshal(p) + "\n"; }

// The wire's texts as strings, for building records.
const std::string cmdAuth(peer::CmdAuth), cmdPipe(peer::CmdPipe), cmdConnect(peer::CmdConnect),
    cmdPop(peer::CmdPop), cmdStop(peer::CmdStop), cmdSignout(peer::CmdSignout),
    cmdGetTraffic(peer::CmdGetTraffic);

std::string errnoText(int e) { return std::strerror(e); }

}  // namespace

// ---- state -------------------------------------------------------------------------------------

struct Handle {
  enum class Type { Listener, Conn, Wake } type;
  explicit Handle(Type t) : type(t) {}
};

struct AccountState;
struct Pump;

enum class Phase { Router, Login, Daemon, Waiting, Paired, Closing };

struct Conn : Handle {
  Conn() : Handle(Type::Conn) {}
  int fd = -1;
  bool closed = false;
  Phase phase = Phase::Login;
  bool readable = true, writable = true;  // edge-triggered: true until EAGAIN says otherwise
  bool closeWhenWritten = false;
  std::string ip;    // the peer's address, for the login limiter
  std::string kind;  // the login's kind
  AccountState* account = nullptr;
  std::string in;   // the line being read (login, daemon) or the HTTP request
  std::string out;  // bytes waiting to be written
  bool sentContinue = false;
  TimePoint deadline = kNever;
  std::string waitKey;  // where this connection waits in its account's tables
  std::string token;    // a device's token, to seal its key message
  std::string name;     // a device's name
  Pump* pump = nullptr;
  int side = 0;  // in the pump: 0 agent, 1 device
};

struct Listener : Handle {
  Listener() : Handle(Type::Listener) {}
  int fd = -1;
  bool router = false;
  int port = 0;
};

struct AccountState {
  Account config;
  Conn* agent = nullptr;  // the daemon connection of the agent online, if any
  std::string agentName, lanIP, lanKey;
  std::map<std::string, Conn*> waitingCommands;  // pairing identifier -> device session
  std::map<std::string, Conn*> waitingDevices;   // "kind/id" -> device transfer connection
  std::map<std::string, Conn*> waitingAgents;    // "kind/id" -> agent transfer connection
  UserTraffic traffic;
};

struct Pump {
  enum class Count { None, Download, Upload } count = Count::None;
  Conn* end[2] = {nullptr, nullptr};  // 0 the agent's connection, 1 the device's
  struct Direction {                  // dir[i] carries end[i] -> end[1 - i]
    int pipe[2] = {-1, -1};
    size_t inPipe = 0;
    bool eof = false;   // the source ended its half
    bool shut = false;  // and everything reached the destination, whose write half is shut
    size_t cap = 0;     // the pipe's capacity, once it exists
  } dir[2];
  AccountState* account = nullptr;
  bool closed = false;
};

struct Strikes {
  int count = 0;
  TimePoint last{};
  TimePoint blockedUntil{};
};

struct Server::Impl {
  Config config;
  Stats stats;
  int epfd = -1;
  Handle wake{Handle::Type::Wake};
  int wakefd = -1;
  int reservefd = -1;  // given up for a moment when the descriptor table is full (acceptAll)
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Listener>> listeners;
  std::map<std::string, AccountState> accounts;
  std::unordered_map<std::string, AccountState*> byTokenDigest;
  std::set<std::pair<TimePoint, Conn*>> timers;
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns;
  std::vector<std::unique_ptr<Conn>> graveyard;  // freed after the current batch of events
  std::vector<std::unique_ptr<Pump>> deadPumps;
  std::unordered_map<std::string, Strikes> strikes;

  explicit Impl(Config c) : config(std::move(c)) {
    for (auto& [name, account] : config.accounts) {
      AccountState& s = accounts[name];
      s.config = account;
      s.traffic.BuyTraffic = account.quota;
      byTokenDigest[TokenDigest(account.token)] = &s;
    }
  }

  ~Impl() {
    std::set<Pump*> pumps;
    for (auto& [c, owner] : conns) {
      if (c->fd >= 0) close(c->fd);
      if (c->pump) pumps.insert(c->pump);
    }
    for (Pump* p : pumps) {
      closePipes(*p);
      delete p;
    }
    for (auto& l : listeners) close(l->fd);
    if (wakefd >= 0) close(wakefd);
    if (reservefd >= 0) close(reservefd);
    if (epfd >= 0) close(epfd);
  }

  // ---- listeners ----

  base::Error listenOn(const Endpoint& e, bool router) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string port = std::to_string(e.port);
    const char* host = e.host.empty() || e.host == "*" ? nullptr : e.host.c_str();
    int rc = getaddrinfo(host, port.c_str(), &hints, &res);
    if (rc != 0) return base::Error::New("listen " + e.Text() + ": " + gai_strerror(rc));
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      freeaddrinfo(res);
      return base::Error::New("listen " + e.Text() + ": " + errnoText(errno));
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 4096) != 0) {
      int err = errno;
      freeaddrinfo(res);
      close(fd);
      return base::Error::New("listen " + e.Text() + ": " + errnoText(err));
    }
    freeaddrinfo(res);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    auto l = std::make_unique<Listener>();
    l->fd = fd;
    l->router = router;
    l->port = bound.ss_family == AF_INET6
                  ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: a full descriptor table must not lose the wake-up
    ev.data.ptr = static_cast<Handle*>(l.get());
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    base::Log(router ? "router" : "relay", "listening on", e.host + ":" + std::to_string(l->port));
    listeners.push_back(std::move(l));
    return {};
  }

  void acceptAll(Listener& l) {
    for (int i = 0; i < 256; i++) {  // bounded, so one busy listener cannot starve the rest
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd =
          accept4(l.fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: take the connection with the reserve and close it at once, so that
          // the listener does not wake us again and again for the same waiting connection.
          close(reservefd);
          int dropped = accept(l.fd, nullptr, nullptr);
          if (dropped >= 0) close(dropped);
          reservefd = open("/dev/null", O_RDONLY | O_CLOEXEC);
          base::Log("relay: out of file descriptors; a connection was dropped");
        }
        return;  // EAGAIN and every other failure: wait for the next readiness
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->phase = l.router ? Phase::Router : Phase::Login;
      c->ip = addressText(addr);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.ptr = static_cast<Handle*>(c.get());
      if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        continue;
      }
      Conn* raw = c.get();
      conns.emplace(raw, std::move(c));
      stats.connections++;
      setDeadline(raw, Clock::now() + config.loginTimeout);
    }
  }

  static std::string addressText(const sockaddr_storage& a) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, buf, sizeof buf);
    } else if (a.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, buf, sizeof buf);
    }
    return buf;
  }

  // ---- timers ----

  void setDeadline(Conn* c, TimePoint t) {
    if (c->deadline != kNever) timers.erase({c->deadline, c});
    c->deadline = t;
    if (t != kNever) timers.insert({t, c});
  }

  int waitMillis() const {
    if (timers.empty()) return 1000;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1000));
  }

  void expireTimers() {
    TimePoint now = Clock::now();
    // Bounded per round; what is left is taken on the next turn of the loop.
    for (int i = 0; i < 10'000 && !timers.empty() && timers.begin()->first <= now; i++) {
      Conn* c = timers.begin()->second;
      if (c->phase == Phase::Waiting && !isAgentKind(c->kind)) {
        c->out += line({408, cmdPipe, "no answer from the agent", ""});
        c->closeWhenWritten = true;
        leaveWaiting(c);
        c->phase = Phase::Closing;
        setDeadline(c, now + config.loginTimeout);
        flushOut(c);
        continue;
      }
      if (c->pump) {
        closePump(*c->pump);
      } else {
        closeConn(c);
      }
    }
  }

  // ---- closing ----

  void closeConn(Conn* c) {
    if (c->closed) return;
    if (c->pump) {
      closePump(*c->pump);
      return;
    }
    c->closed = true;
    setDeadline(c, kNever);
    leaveWaiting(c);
    if (c->account && c->account->agent == c) agentGone(*c->account);
    close(c->fd);
    c->fd = -1;
    stats.connections--;
    auto it = conns.find(c);
    graveyard.push_back(std::move(it->second));
    conns.erase(it);
  }

  void closePipes(Pump& p) {
    for (auto& d : p.dir) {
      for (int& fd : d.pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
      }
    }
  }

  void closePump(Pump& p) {
    if (p.closed) return;
    p.closed = true;
    closePipes(p);
    for (Conn* c : p.end) {
      c->pump = nullptr;
      closeConn(c);
    }
    // The pump is owned by nobody else; free it with the batch.
    deadPumps.emplace_back(&p);
  }

  void leaveWaiting(Conn* c) {
    if (c->waitKey.empty() || !c->account) return;
    AccountState& a = *c->account;
    for (auto* table : {&a.waitingCommands, &a.waitingDevices, &a.waitingAgents}) {
      auto it = table->find(c->waitKey);
      if (it != table->end() && it->second == c) table->erase(it);
    }
    c->waitKey.clear();
  }

  void agentGone(AccountState& a) {
    base::Log("agent offline:", a.config.name);
    a.agent = nullptr;
    a.lanIP.clear();
    a.lanKey.clear();
    a.agentName.clear();
  }

  // ---- writing ----

  // Writes what is queued. Returns false when the connection was closed.
  bool flushOut(Conn* c) {
    while (!c->out.empty() && c->writable) {
      ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c->out.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c->writable = false;
      } else {
        closeConn(c);
        return false;
      }
    }
    if (c->out.size() > kMaxQueuedOut) {
      base::Log("relay: a peer does not read its connection; closing it");
      closeConn(c);
      return false;
    }
    if (c->out.empty() && c->closeWhenWritten) {
      shutdown(c->fd, SHUT_WR);
      closeConn(c);
      return false;
    }
    return true;
  }

  void reply(Conn* c, const ActionPacket& p, bool thenClose) {
    c->out += line(p);
    if (thenClose) {
      c->closeWhenWritten = true;
      c->phase = Phase::Closing;
      setDeadline(c, Clock::now() + config.loginTimeout);
    }
    flushOut(c);
  }

  // ---- reading lines ----

  enum class ReadResult { Open, Ended, Failed };

  // Reads what is there into c->in, at most up to the bound; Ended when the peer closed its half.
  ReadResult readSome(Conn* c, size_t bound) {
    char buf[8192];
    while (c->readable && c->in.size() < bound) {
      size_t room = std::min(sizeof buf, bound - c->in.size());
      ssize_t n = recv(c->fd, buf, room, MSG_DONTWAIT);
      if (n > 0) {
        c->in.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        return ReadResult::Ended;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c->readable = false;
      } else {
        return ReadResult::Failed;
      }
    }
    return ReadResult::Open;
  }

  // ---- the login limiter ----

  bool blocked(const std::string& ip, TimePoint now) {
    auto it = strikes.find(ip);
    return it != strikes.end() && now < it->second.blockedUntil;
  }

  void strike(const std::string& ip, TimePoint now) {
    if (strikes.size() >= kMaxTrackedAddresses && !strikes.count(ip)) {
      std::erase_if(strikes, [&](const auto& e) { return now - e.second.last > kFailureMemory; });
      // Failures from more addresses than the table holds: start afresh rather than grow without
      // bound. The limiter is against guessing from a few addresses; a wide attack gets through
      // it, though each guess still needs a 128-bit token.
      if (strikes.size() >= kMaxTrackedAddresses) strikes.clear();
    }
    Strikes& s = strikes[ip];
    s.count = now - s.last > kFailureMemory ? 1 : s.count + 1;
    s.last = now;
    if (s.count > config.freeFailures) {
      int step = std::min(s.count - config.freeFailures - 1, 6);
      s.blockedUntil =
          now + std::min<std::chrono::seconds>(std::chrono::seconds(1 << step), kMaxBlock);
    }
  }

  void refuse(Conn* c, int status, const std::string& why, bool counts) {
    stats.refused++;
    if (counts) {
      strike(c->ip, Clock::now());
      base::Log("login refused from", c->ip, "kind", c->kind.empty() ? "?" : c->kind, ":", why);
    }
    reply(c, {status, cmdAuth, why, ""}, true);
  }

  // ---- the login ----

  void onLoginInput(Conn* c) {
    ReadResult r = readSome(c, kMaxLine + 1);
    size_t nl = c->in.find('\n');
    if (nl == std::string::npos) {
      if (r != ReadResult::Open || c->in.size() > kMaxLine) closeConn(c);
      return;
    }
    std::string text = c->in.substr(0, nl);
    c->in.erase(0, nl + 1);
    bool more = !c->in.empty();
    login(c, text);
    if (c->closed) return;
    if (c->phase == Phase::Daemon) {
      onDaemonLines(c, r);
      if (!c->closed && c->phase == Phase::Daemon && c->readable) onDaemonInput(c);
    } else if (c->phase == Phase::Waiting || c->phase == Phase::Paired) {
      // Neither end may send before it has its key message, nor leave before it.
      if (more || r != ReadResult::Open) closeConn(c);
    }
  }

  void login(Conn* c, const std::string& text) {
    TimePoint now = Clock::now();
    AuthPacket auth;
    base::Error err = base::json::Unmarshal(text, auth);
    c->kind = auth.Kind;
    if (blocked(c->ip, now)) {
      refuse(c, 429, "too many failed logins from this address; try again later", false);
      return;
    }
    if (err) {
      refuse(c, 400, "the login is not a login record", true);
      return;
    }
    AccountState* a = nullptr;
    if (auth.Kind == peer::KindDaemon || !isAgentKind(auth.Kind)) {
      // The daemon login and every device login name their account.
      auto it = accounts.find(auth.Account);
      if (it == accounts.end()) {
        // The same work as for a known account, so the time taken does not tell which exist.
        (void)SecretEquals(auth.Token, auth.Token);
      } else if (SecretEquals(auth.Token, it->second.config.token)) {
        a = &it->second;
      }
    } else {
      // The agent's other logins carry only the token the daemon login used.
      auto it = byTokenDigest.find(TokenDigest(auth.Token));
      if (it != byTokenDigest.end() && SecretEquals(auth.Token, it->second->config.token)) {
        a = it->second;
      }
    }
    bool known = isAgentKind(auth.Kind) || auth.Kind == "dc" || auth.Kind == "dl" ||
                 !agentKindFor(auth.Kind).empty();
    if (!known) {
      refuse(c, 400, "unknown connection kind", true);
      return;
    }
    if (!a) {
      refuse(c, 401, "wrong account or token", true);
      return;
    }
    c->account = a;
    if (auth.Kind == peer::KindDaemon) {
      agentOnline(c, auth);
    } else if (isAgentKind(auth.Kind)) {
      agentConnection(c, auth);
    } else {
      c->token = auth.Token;
      c->name = auth.Name;
      deviceConnection(c, auth);
    }
  }

  void accepted(Conn* c, const std::string& data) {
    stats.logins++;
    c->out += line({peer::StatusOK, cmdAuth, data, ""});
  }

  void agentOnline(Conn* c, const AuthPacket& auth) {
    AccountState& a = *c->account;
    if (a.agent && !auth.Key.empty() && SecretEquals(auth.Key, a.lanKey)) {
      // The same agent process again (its local token is the same): a relogin after its daemon
      // connection broke, or a restart. The older connection is left open but gets no more
      // devices; the agent still asks for its traffic through it, and closes it itself. Sending
      // it "Pop" would end the very agent that just logged in, and closing it would make that
      // agent log in once more, and so on.
      base::Log("agent of", a.config.name, "logged in again");
    } else if (a.agent) {
      // Another agent of the same account: the first one is told to quit, and from now on the
      // account's devices reach the new one.
      Conn* old = a.agent;
      base::Log("agent of", a.config.name, "replaced by another agent; sending Pop to the old one");
      agentGone(a);
      old->account = nullptr;
      reply(old, {0, cmdPop, "", ""}, true);
    }
    accepted(c, "");
    c->phase = Phase::Daemon;
    a.agent = c;
    a.agentName = auth.Name;
    a.lanIP = auth.IP;
    a.lanKey = auth.Key;
    base::Log("agent online:", a.config.name);
    setDeadline(c, Clock::now() + config.idleTimeout);
    flushOut(c);
  }

  void agentConnection(Conn* c, const AuthPacket& auth) {
    AccountState& a = *c->account;
    accepted(c, "");
    if (auth.Kind == peer::KindCommand) {
      auto it = a.waitingCommands.find(auth.RemoteID);
      if (auth.RemoteID.empty() || it == a.waitingCommands.end()) {
        // The device is gone (or never was). Refusing the login would end the agent's whole
        // daemon task, so it is accepted and closed without a key: only this connection ends.
        c->closeWhenWritten = true;
        c->phase = Phase::Closing;
        setDeadline(c, Clock::now() + config.loginTimeout);
        flushOut(c);
        return;
      }
      pairUp(c, it->second);
      return;
    }
    std::string key = auth.Kind + "/" + auth.RemoteID;
    auto dev = a.waitingDevices.find(key);
    if (!auth.RemoteID.empty() && dev != a.waitingDevices.end()) {
      pairUp(c, dev->second);
      return;
    }
    if (auth.RemoteID.empty() || auth.RemoteID.size() > kMaxIDSize || a.waitingAgents.count(key) ||
        a.waitingAgents.size() >= kMaxWaitingTransfers) {
      c->closeWhenWritten = true;
      c->phase = Phase::Closing;
      setDeadline(c, Clock::now() + config.loginTimeout);
      flushOut(c);
      return;
    }
    wait(c, a.waitingAgents, key);
    flushOut(c);
  }

  void deviceConnection(Conn* c, const AuthPacket& auth) {
    AccountState& a = *c->account;
    if (auth.Kind == "dl") {
      if (!a.agent) {
        reply(c, {404, "Lan", "agent offline", ""}, true);
        return;
      }
      stats.logins++;
      LanInfo info{a.lanIP, a.lanKey, a.agentName};
      reply(c, {200, "Lan", base::json::Marshal(info), a.agentName}, true);
      return;
    }
    if (auth.Kind == "dc") {
      if (!a.agent) {
        reply(c, {404, cmdAuth, "agent offline", ""}, true);
        return;
      }
      if (a.waitingCommands.size() >= kMaxWaitingCommands) {
        reply(c, {503, cmdAuth, "too many sessions waiting for the agent", ""}, true);
        return;
      }
      std::string id = NewID();
      accepted(c, "");
      wait(c, a.waitingCommands, id);
      Conn* agent = a.agent;
      agent->out += line({peer::StatusOK, cmdConnect, id, auth.Name});
      flushOut(c);
      flushOut(agent);
      return;
    }
    // dg, du, dt: a transfer or thumbnail connection named by the identifier the device chose.
    if (auth.RemoteID.empty() || auth.RemoteID.size() > kMaxIDSize) {
      reply(c, {400, cmdAuth, "a transfer login needs RemoteID, 1 to 128 characters", ""}, true);
      return;
    }
    std::string key = agentKindFor(auth.Kind) + "/" + auth.RemoteID;
    if (a.waitingDevices.count(key)) {
      reply(c, {409, cmdAuth, "another connection waits under this identifier", ""}, true);
      return;
    }
    auto ag = a.waitingAgents.find(key);
    if (ag == a.waitingAgents.end() && a.waitingDevices.size() >= kMaxWaitingTransfers) {
      reply(c, {503, cmdAuth, "too many connections waiting", ""}, true);
      return;
    }
    accepted(c, "");
    if (ag != a.waitingAgents.end()) {
      pairUp(ag->second, c);
      return;
    }
    wait(c, a.waitingDevices, key);
    flushOut(c);
  }

  void wait(Conn* c, std::map<std::string, Conn*>& table, const std::string& key) {
    table[key] = c;
    c->waitKey = key;
    c->phase = Phase::Waiting;
    setDeadline(c, Clock::now() + config.pairTimeout);
  }

  // ---- the daemon connection ----

  // Reads until the socket has nothing more (edge-triggered: nothing may be left behind unread),
  // in bounded steps.
  void onDaemonInput(Conn* c) {
    for (int i = 0; i < 64; i++) {
      ReadResult r = readSome(c, kMaxLine + 1);
      onDaemonLines(c, r);
      if (c->closed || c->phase != Phase::Daemon || !c->readable) return;
    }
    // A quarter of a megabyte of lines at once: not an agent's beats and queries.
    closeConn(c);
  }

  void onDaemonLines(Conn* c, ReadResult r) {
    for (;;) {
      size_t nl = c->in.find('\n');
      if (nl == std::string::npos) break;
      std::string text = c->in.substr(0, nl);
      c->in.erase(0, nl + 1);
      daemonLine(c, text);
      if (c->closed || c->phase != Phase::Daemon) return;
    }
    if (r != ReadResult::Open || c->in.size() > kMaxLine) closeConn(c);
  }

  void daemonLine(Conn* c, const std::string& text) {
    setDeadline(c, Clock::now() + config.idleTimeout);
    ActionPacket p;
    if (base::json::Unmarshal(text, p)) return;  // not an action: ignored, as the agent does
    AccountState& a = *c->account;
    if (p.Cmd == peer::CmdGetTraffic) {
      c->out += line({peer::StatusOK, cmdGetTraffic, base::json::Marshal(a.traffic), ""});
    } else if (p.Cmd == peer::CmdStop) {
      // The agent stops serving: it closes its daemon connection when it reads "Stop".
      c->out += line({0, cmdStop, "", ""});
      if (a.agent == c) agentGone(a);
      c->account = nullptr;
      c->closeWhenWritten = false;
      c->phase = Phase::Closing;
      setDeadline(c, Clock::now() + config.loginTimeout);
    } else if (p.Cmd == peer::CmdSignout) {
      // Echoed: the agent answers "Signout" by stopping, which comes back here as "Stop".
      c->out += line({0, cmdSignout, "", ""});
    }
    // "Beat" and anything else: the connection is alive, nothing more.
    flushOut(c);
  }

  // ---- pairs ----

  void pairUp(Conn* agent, Conn* device) {
    AccountState& a = *agent->account;
    leaveWaiting(agent);
    leaveWaiting(device);
    std::string key = NewConnectionKey();
    agent->out += line({peer::StatusOK, cmdPipe, AgentKeyMessageData(a.config.name, key), ""});
    device->out += line({peer::StatusOK, cmdPipe, DeviceKeyMessageData(device->token, key), ""});
    device->token.clear();
    auto pump = std::make_unique<Pump>();
    Pump* p = pump.release();  // owned through its ends until closePump
    p->account = &a;
    p->end[0] = agent;
    p->end[1] = device;
    if (agent->kind == peer::KindDownload) p->count = Pump::Count::Download;
    if (agent->kind == peer::KindUpload) p->count = Pump::Count::Upload;
    for (int i = 0; i < 2; i++) {
      p->end[i]->pump = p;
      p->end[i]->side = i;
      p->end[i]->phase = Phase::Paired;
      p->end[i]->closeWhenWritten = false;
      setDeadline(p->end[i], kNever);
      p->end[i]->in.clear();
      p->end[i]->in.shrink_to_fit();
    }
    stats.pairs++;
    pumpProgress(*p);
  }

  bool ensurePipe(Pump& p, int i) {
    auto& d = p.dir[i];
    if (d.pipe[0] >= 0) return true;
    if (pipe2(d.pipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    // Transfers get a larger pipe: fewer turns of the loop per megabyte. Failing that (the
    // user's pipe allowance is spent), the default pipe works as well, only slower.
    if (p.count != Pump::Count::None) fcntl(d.pipe[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    int size = fcntl(d.pipe[1], F_GETPIPE_SZ);
    d.cap = size > 0 ? static_cast<size_t>(size) : 4096;
    return true;
  }

  // Moves what can move in direction i without blocking. Returns true when something moved;
  // false also when the pump failed (then p.closed is set).
  bool moveDirection(Pump& p, int i) {
    Conn* src = p.end[i];
    Conn* dst = p.end[1 - i];
    auto& d = p.dir[i];
    bool moved = false;
    // The key message goes out before any byte of the other end.
    if (!dst->out.empty()) {
      if (!flushOut(dst)) return false;
      if (!dst->out.empty()) return false;
    }
    if (!d.eof && src->readable) {
      if (!ensurePipe(p, i)) {
        closePump(p);
        return false;
      }
      size_t room = d.cap - std::min(d.inPipe, d.cap);
      if (room > 0) {
        ssize_t n =
            splice(src->fd, nullptr, d.pipe[1], nullptr, room, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          d.inPipe += static_cast<size_t>(n);
          moved = true;
        } else if (n == 0) {
          d.eof = true;
          moved = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          src->readable = false;
        } else if (errno != EINTR) {
          closePump(p);
          return false;
        }
      }
    }
    if (d.inPipe > 0 && dst->writable) {
      ssize_t n =
          splice(d.pipe[0], nullptr, dst->fd, nullptr, d.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        d.inPipe -= static_cast<size_t>(n);
        count(p, i, n);
        moved = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        dst->writable = false;
      } else if (n < 0 && errno != EINTR) {
        closePump(p);
        return false;
      }
    }
    if (d.eof && d.inPipe == 0 && !d.shut) {
      // Everything of this half has arrived: pass the end on (for a download, this is how the
      // device learns the file is complete).
      shutdown(dst->fd, SHUT_WR);
      d.shut = true;
      moved = true;
    }
    return moved;
  }

  void count(Pump& p, int i, ssize_t n) {
    UserTraffic& t = p.account->traffic;
    if (p.count != Pump::Count::None) trafficDirty = true;
    if (p.count == Pump::Count::Download && i == 0) {
      t.Download += n;
      t.BuyUsed += n;
    } else if (p.count == Pump::Count::Upload && i == 1) {
      t.Upload += n;
      t.BuyUsed += n;
    }
  }

  void pumpProgress(Pump& p) {
    // Bounded rounds, so that one fast pair cannot hold the loop; what is left stays readable or
    // writable and is taken on the next turn (see pending).
    for (int round = 0; round < 16 && !p.closed; round++) {
      bool moved = moveDirection(p, 0);
      if (p.closed) return;
      moved = moveDirection(p, 1) || moved;
      if (p.closed) return;
      if (!moved) break;
    }
    if (p.closed) return;
    if (p.dir[0].shut && p.dir[1].shut) {
      closePump(p);
      return;
    }
    if (p.dir[0].shut || p.dir[1].shut) {
      // One half has ended: the other gets a quiet-time limit, so a peer that never closes its
      // half cannot keep the pair forever.
      setDeadline(p.end[0], Clock::now() + config.idleTimeout);
    }
    // A direction idle with an empty pipe gives its pipe back, so idle pairs hold no pipes.
    if (p.count == Pump::Count::None) {
      for (auto& d : p.dir) {
        if (d.inPipe == 0 && d.pipe[0] >= 0) {
          close(d.pipe[0]);
          close(d.pipe[1]);
          d.pipe[0] = d.pipe[1] = -1;
        }
      }
    }
    if (moreToDo(p)) pending.insert(&p);
  }

  // True when a direction could still move without waiting for the kernel (the round limit cut
  // it short).
  bool moreToDo(Pump& p) {
    for (int i = 0; i < 2; i++) {
      auto& d = p.dir[i];
      // A key message still waiting for its socket holds its direction (moveDirection).
      if (!p.end[1 - i]->out.empty() && !p.end[1 - i]->writable) continue;
      if (!d.eof && p.end[i]->readable && (d.pipe[1] < 0 || d.inPipe < d.cap)) return true;
      if (d.inPipe > 0 && p.end[1 - i]->writable) return true;
    }
    return false;
  }

  std::set<Pump*> pending;

  // ---- the traffic file ----

  bool trafficDirty = false;
  TimePoint nextTrafficSave{};

  // The figures the relay counts; the quota comes from the configuration every time.
  struct SavedTraffic {
    int64_t BuyUsed = 0, Upload = 0, Download = 0;
    static auto JsonFields() {
      return std::tuple{base::json::F("BuyUsed", &SavedTraffic::BuyUsed),
                        base::json::F("Upload", &SavedTraffic::Upload),
                        base::json::F("Download", &SavedTraffic::Download)};
    }
  };

  base::Error loadTraffic() {
    if (config.trafficFile.empty()) return {};
    std::ifstream in(config.trafficFile, std::ios::binary);
    if (!in) return {};  // none yet
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.empty()) return {};  // a crash right after creating it
    std::map<std::string, SavedTraffic> saved;
    if (auto err = base::json::Unmarshal(text, saved)) {
      // Starting from 0 would hand every account its whole quota again: refuse instead.
      return base::Error::New(config.trafficFile + ": not a traffic file (" + err.Text() +
                              "); move it away to start the figures from 0");
    }
    for (const auto& [name, t] : saved) {
      auto it = accounts.find(name);
      if (it == accounts.end()) continue;  // an account since removed
      it->second.traffic.BuyUsed = t.BuyUsed;
      it->second.traffic.Upload = t.Upload;
      it->second.traffic.Download = t.Download;
    }
    return {};
  }

  void saveTraffic(bool now) {
    if (!trafficDirty || config.trafficFile.empty()) return;
    if (!now && Clock::now() < nextTrafficSave) return;
    std::map<std::string, SavedTraffic> saved;
    for (const auto& [name, a] : accounts) {
      saved[name] = {a.traffic.BuyUsed, a.traffic.Upload, a.traffic.Download};
    }
    std::string text = base::json::Marshal(saved);
    base::Error err = platform::WriteFileAtomic(config.trafficFile, [&](std::FILE* f) {
      if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
        return base::Error::New("short write");
      }
      return base::Error();
    });
    if (err) base::Log("relay: cannot save the traffic figures:", err.Text());
    trafficDirty = !!err;
    // Every ten seconds at most: a crash loses at most that much counting.
    nextTrafficSave = Clock::now() + std::chrono::seconds(10);
  }

  // ---- the router ----

  void onRouterInput(Conn* c) {
    ReadResult r = readSome(c, kMaxHttpHead + kMaxHttpBody + 1);
    HttpRequest req = ParseHttpRequest(c->in);
    if (req.state == HttpRequest::State::NeedMore) {
      if (req.headSize > 0 && req.expectContinue && !c->sentContinue) {
        c->sentContinue = true;
        c->out += "HTTP/1.1 100 Continue\r\n\r\n";
        flushOut(c);
        if (c->closed) return;
      }
      if (r != ReadResult::Open) closeConn(c);
      return;
    }
    c->in.clear();
    std::pair<int, std::string> answer{req.status, "{}"};
    if (req.state == HttpRequest::State::Done) answer = RouterAnswer(config.relays, req.body);
    if (answer.first == 200) stats.routed++;
    c->out += HttpResponse(answer.first, answer.second);
    c->closeWhenWritten = true;
    c->phase = Phase::Closing;
    flushOut(c);
  }

  // ---- dispatch ----

  void onEvent(Conn* c, uint32_t events) {
    if (c->closed) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->writable = true;
    if (events & EPOLLERR) {
      if (c->pump) {
        closePump(*c->pump);
      } else {
        closeConn(c);
      }
      return;
    }
    switch (c->phase) {
      case Phase::Router:
        if (!flushOut(c)) return;
        onRouterInput(c);
        break;
      case Phase::Login:
        if (!flushOut(c)) return;
        onLoginInput(c);
        break;
      case Phase::Daemon:
        if (!flushOut(c)) return;
        onDaemonInput(c);
        break;
      case Phase::Waiting: {
        if (!flushOut(c)) return;
        // Nothing may come before the key message; only the end of the connection is expected.
        ReadResult r = readSome(c, 1);
        if (r != ReadResult::Open || !c->in.empty()) closeConn(c);
        break;
      }
      case Phase::Closing: {
        if (!flushOut(c)) return;
        // Whatever the peer still sends is read and dropped, so its end is noticed.
        ReadResult r = readSome(c, kMaxLine);
        c->in.clear();
        if (r != ReadResult::Open && c->out.empty()) closeConn(c);
        break;
      }
      case Phase::Paired:
        pumpProgress(*c->pump);
        break;
    }
  }

  base::Error run() {
    signal(SIGPIPE, SIG_IGN);
    std::vector<epoll_event> events(512);
    while (!stopping.load()) {
      int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()),
                         pending.empty() ? waitMillis() : 0);
      if (n < 0 && errno != EINTR) return base::Error::New("epoll_wait: " + errnoText(errno));
      for (int i = 0; i < n; i++) {
        auto* h = static_cast<Handle*>(events[i].data.ptr);
        if (h->type == Handle::Type::Wake) continue;
        if (h->type == Handle::Type::Listener) {
          acceptAll(*static_cast<Listener*>(h));
        } else {
          onEvent(static_cast<Conn*>(h), events[i].events);
        }
      }
      std::set<Pump*> again;
      again.swap(pending);
      for (Pump* p : again) {
        if (!p->closed) pumpProgress(*p);
      }
      expireTimers();
      // Only now is nothing left that could point at them.
      std::erase_if(pending, [](Pump* p) { return p->closed; });
      graveyard.clear();
      deadPumps.clear();
      saveTraffic(false);
    }
    saveTraffic(true);
    return {};
  }
};

// ---- Server ----

Server::Server(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {
  impl_->epfd = epoll_create1(EPOLL_CLOEXEC);
  impl_->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl_->reservefd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &impl_->wake;
  epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->wakefd, &ev);
}

Server::~Server() = default;

base::Error Server::Listen() {
  if (impl_->epfd < 0 || impl_->wakefd < 0) return base::Error::New("cannot make the event loop");
  if (auto err = impl_->loadTraffic()) return err;
  // Many connections are the point: take every descriptor the system allows.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  for (const auto& e : impl_->config.relayListen) {
    if (auto err = impl_->listenOn(e, false)) return err;
  }
  for (const auto& e : impl_->config.routerListen) {
    if (auto err = impl_->listenOn(e, true)) return err;
  }
  return {};
}

int Server::RelayPort() const {
  for (const auto& l : impl_->listeners) {
    if (!l->router) return l->port;
  }
  return 0;
}

int Server::RouterPort() const {
  for (const auto& l : impl_->listeners) {
    if (l->router) return l->port;
  }
  return 0;
}

base::Error Server::Run() { return impl_->run(); }

void Server::Stop() {
  impl_->stopping.store(true);
  uint64_t one = 1;
  ssize_t n = write(impl_->wakefd, &one, sizeof one);
  (void)n;  // a full counter already wakes the loop
}

const Server::Stats& Server::stats() const { return impl_->stats; }

}  // namespace relay
