#include "agent_bridge.h"

#include <future>
#include <map>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/net.h"

namespace hearthui {

const base::Error ErrAgentDown = base::Error::New("the agent is not running");
const base::Error ErrAgentSlow = base::Error::New("the agent did not answer in time");

namespace {

namespace json = base::json;
using Clock = std::chrono::steady_clock;

struct Request {
  int64_t ID = 0;
  std::string Cmd;
  std::string Data;
  static auto JsonFields() {
    return std::tuple{json::F("ID", &Request::ID), json::F("Cmd", &Request::Cmd),
                      json::F("Data", &Request::Data, json::OmitEmpty)};
  }
};

// One admin connection. Its reader task owns the reading side; writes go through writer.
struct Link {
  explicit Link(platform::SocketPtr s) : sock(s), writer(s), opened(Clock::now()) {}

  platform::SocketPtr sock;
  platform::LineWriter writer;
  const Clock::time_point opened;

  base::Mutex mu;
  // Requests sent and not yet answered, by ID. An empty text fulfils a waiter when the
  // connection ends.
  std::map<int64_t, std::shared_ptr<std::promise<std::string>>> waiting GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;  // set when the bridge closes it on purpose
  bool dead GUARDED_BY(mu) = false;    // set when its stream has ended

  bool usable() {
    base::MutexLock lock(mu);
    return !closed && !dead;
  }
  // Closes the link when nothing waits on it; true when it is closed now.
  bool closeIfIdle() {
    base::MutexLock lock(mu);
    if (!waiting.empty() && !dead) return false;
    closed = true;
    sock->Shutdown();
    return true;
  }
  void forget(int64_t id) {
    base::MutexLock lock(mu);
    waiting.erase(id);
  }
};

}  // namespace

struct AgentBridge::State {
  explicit State(BridgeOptions o) : opt(std::move(o)) {}
  const BridgeOptions opt;

  mutable base::Mutex mu;
  mutable base::CondVar changed;
  std::vector<std::shared_ptr<Link>> links GUARDED_BY(mu);  // in use, oldest first
  std::vector<std::shared_ptr<Link>> retiring GUARDED_BY(mu);
  bool running GUARDED_BY(mu) = false;
  uint64_t changes GUARDED_BY(mu) = 0;
  bool stopped GUARDED_BY(mu) = false;
  std::thread keeper GUARDED_BY(mu);

  base::Mutex dialMu;  // one dial at a time, so a burst of page requests opens one connection
  std::atomic<int64_t> nextId{0};
  std::atomic<uint64_t> opened{0};

  void bumpLocked() REQUIRES(mu) {
    ++changes;
    changed.NotifyAll();
  }
  void setRunningLocked(bool up) REQUIRES(mu) {
    if (running == up) return;
    running = up;
    bumpLocked();
  }
  // The usable link with the fewest requests waiting (none when there is none), and whether a
  // request should take it rather than a new one: it is free, or there are maxLinks already.
  std::pair<std::shared_ptr<Link>, bool> leastBusyLocked() REQUIRES(mu);

  std::shared_ptr<Link> dial(const std::shared_ptr<State>& self);
  std::shared_ptr<Link> link(const std::shared_ptr<State>& self);
  void keep(const std::shared_ptr<State>& self);
  base::Result<base::json::Value> roundTrip(const std::shared_ptr<State>& self,
                                            std::string_view silentCmd, std::string_view cmd,
                                            std::string_view data, std::chrono::milliseconds limit);
};

namespace {

// Reads one link's lines until its stream ends: replies go to their waiters, pushes become
// changes for the page.
void readLink(std::shared_ptr<Link> link, std::function<void()> onPush) {
  platform::LineReader reader(link->sock);
  for (;;) {
    auto [line, err] = reader.ReadLine();
    if (err) break;
    std::optional<json::Value> j = json::Parse(line);
    if (!j || !j->is_object()) continue;
    auto id = j->find("ID");
    auto status = j->find("Status");
    if (id == j->end() && status == j->end()) {
      // The only unasked line the agent writes is the refresh push.
      auto cmd = j->find("Cmd");
      if (cmd != j->end() && cmd->is_string() && cmd->get<std::string>() == "refresh") onPush();
      continue;
    }
    if (id == j->end() || !id->is_number_integer()) continue;
    std::shared_ptr<std::promise<std::string>> waiter;
    {
      base::MutexLock lock(link->mu);
      auto it = link->waiting.find(id->get<int64_t>());
      if (it == link->waiting.end()) continue;  // its caller gave up
      waiter = it->second;
      link->waiting.erase(it);
    }
    waiter->set_value(std::move(line));
  }
  std::map<int64_t, std::shared_ptr<std::promise<std::string>>> orphans;
  {
    base::MutexLock lock(link->mu);
    link->dead = true;
    orphans.swap(link->waiting);
  }
  for (auto& [id, waiter] : orphans) waiter->set_value("");
  // The descriptor closes with the last holder of the socket, never under a writer.
  link->sock->Shutdown();
}

}  // namespace

std::shared_ptr<Link> AgentBridge::State::dial(const std::shared_ptr<State>& self) {
  auto [sock, err] = platform::Dial(opt.host, opt.port, opt.dialTimeout);
  if (err) return nullptr;
  ++opened;
  auto l = std::make_shared<Link>(sock);
  std::weak_ptr<State> weak = self;
  auto onPush = [weak] {
    if (auto s = weak.lock()) {
      base::MutexLock lock(s->mu);
      s->bumpLocked();
    }
  };
  std::thread(readLink, l, onPush).detach();
  return l;
}

std::pair<std::shared_ptr<Link>, bool> AgentBridge::State::leastBusyLocked() {
  std::shared_ptr<Link> best;
  size_t bestWaiting = 0;
  for (const auto& l : links) {
    base::MutexLock lock(l->mu);
    if (l->closed || l->dead) continue;
    if (!best || l->waiting.size() < bestWaiting) {
      best = l;
      bestWaiting = l->waiting.size();
    }
  }
  return {best, best && (bestWaiting == 0 || links.size() >= opt.maxLinks)};
}

std::shared_ptr<Link> AgentBridge::State::link(const std::shared_ptr<State>& self) {
  // A free connection if there is one; else one more, up to maxLinks, since the agent runs the
  // commands of one connection one after the other and a slow one (a 10,000-entry log, a preview
  // of a large photo) would hold up the rest.
  {
    base::MutexLock lock(mu);
    if (stopped) return nullptr;
    auto [best, take] = leastBusyLocked();
    if (take) return best;
  }
  base::MutexLock dialLock(dialMu);
  std::shared_ptr<Link> fallback;
  {
    base::MutexLock lock(mu);
    auto [best, take] = leastBusyLocked();
    if (take) return best;  // another caller dialled meanwhile
    fallback = best;
  }
  std::shared_ptr<Link> fresh = dial(self);
  base::MutexLock lock(mu);
  if (stopped) {
    if (fresh) fresh->closeIfIdle();
    return nullptr;
  }
  if (!fresh) {
    if (!fallback) setRunningLocked(false);
    return fallback;
  }
  setRunningLocked(true);
  links.push_back(fresh);
  return fresh;
}

void AgentBridge::State::keep(const std::shared_ptr<State>& self) {
  for (;;) {
    std::shared_ptr<Link> newest;
    {
      base::MutexLock lock(mu);
      if (!stopped) changed.WaitUntil(mu, Clock::now() + opt.tick);
      if (stopped) return;
      // Links retired on an earlier tick: close those that nothing waits on any more. The tick
      // between retiring and closing lets the agent register the fresh connection first, so no
      // push falls between the two.
      std::erase_if(retiring, [](const std::shared_ptr<Link>& l) { return l->closeIfIdle(); });
      std::erase_if(links, [](const std::shared_ptr<Link>& l) { return !l->usable(); });
      if (!links.empty()) newest = links.back();
    }
    if (!newest) {
      link(self);  // reconnects, and tells the page when the agent came or went
      continue;
    }
    std::shared_ptr<Link> fresh;
    if (Clock::now() - newest->opened >= opt.reclaimAfter) {
      // Whoever connected since, the agent pushes to this one now.
      base::MutexLock dialLock(dialMu);
      fresh = dial(self);
    }
    base::MutexLock lock(mu);
    if (stopped) {
      if (fresh) fresh->closeIfIdle();
      return;
    }
    if (fresh) links.push_back(fresh);
    // Connections opened for a burst of requests go again once idle; the newest stays.
    for (size_t i = 0; i + 1 < links.size();) {
      bool idle;
      {
        base::MutexLock linkLock(links[i]->mu);
        idle = links[i]->waiting.empty();
      }
      if (idle) {
        retiring.push_back(links[i]);
        links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
}

AgentBridge::AgentBridge(BridgeOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

AgentBridge::~AgentBridge() { Stop(); }

void AgentBridge::Start() {
  base::MutexLock lock(state_->mu);
  if (state_->keeper.joinable() || state_->stopped) return;
  state_->keeper = std::thread([s = state_] { s->keep(s); });
}

void AgentBridge::Stop() {
  std::vector<std::shared_ptr<Link>> links;
  std::thread keeper;
  {
    base::MutexLock lock(state_->mu);
    state_->stopped = true;
    state_->changed.NotifyAll();
    links = state_->links;
    links.insert(links.end(), state_->retiring.begin(), state_->retiring.end());
    state_->links.clear();
    state_->retiring.clear();
    keeper.swap(state_->keeper);
  }
  if (keeper.joinable()) keeper.join();
  for (auto& l : links) {
    {
      base::MutexLock lock(l->mu);
      l->closed = true;
    }
    l->sock->Shutdown();  // the reader sees the end and fails what still waits
  }
}

base::Result<json::Value> AgentBridge::State::roundTrip(const std::shared_ptr<State>& self,
                                                        std::string_view silentCmd,
                                                        std::string_view cmd, std::string_view data,
                                                        std::chrono::milliseconds limit) {
  // A second try only when nothing can have left: a write on a connection that had just ended,
  // for a single request (of two lines, the first may have gone through).
  int writeTries = silentCmd.empty() ? 2 : 1;
  // A link closed by the keeper between picking and using it is skipped; the bound only guards
  // against a loop.
  for (int round = 0; round < 16 && writeTries > 0; ++round) {
    std::shared_ptr<Link> l = link(self);
    if (!l) return {json::Value(), ErrAgentDown};
    std::string lines;
    if (!silentCmd.empty()) {
      lines = json::Marshal(Request{++nextId, std::string(silentCmd), ""}) + "\n";
    }
    int64_t id = ++nextId;
    lines += json::Marshal(Request{id, std::string(cmd), std::string(data)});
    auto waiter = std::make_shared<std::promise<std::string>>();
    std::future<std::string> reply = waiter->get_future();
    {
      base::MutexLock lock(l->mu);
      if (l->closed || l->dead) continue;
      l->waiting[id] = waiter;
    }
    if (l->writer.Send(lines)) {
      l->forget(id);
      l->sock->Shutdown();
      --writeTries;
      continue;
    }
    if (reply.wait_for(limit) != std::future_status::ready) {
      l->forget(id);
      return {json::Value(), ErrAgentSlow};
    }
    std::string line = reply.get();
    if (line.empty()) return {json::Value(), ErrAgentDown};
    std::optional<json::Value> j = json::Parse(line);
    if (!j) return {json::Value(), base::Error::New("the agent's reply is not JSON")};
    return {std::move(*j), {}};
  }
  return {json::Value(), ErrAgentDown};
}

base::Result<json::Value> AgentBridge::Call(std::string_view cmd, std::string_view data,
                                            std::chrono::milliseconds limit) {
  return state_->roundTrip(state_, "", cmd, data, limit);
}

base::Error AgentBridge::CallSilent(std::string_view cmd, std::chrono::milliseconds limit) {
  // Both lines go on one connection, in order: the agent answers the second only after it has
  // carried out the first.
  return state_->roundTrip(state_, cmd, "appStatus", "", limit).err;
}

bool AgentBridge::Running() const {
  base::MutexLock lock(state_->mu);
  return state_->running;
}

uint64_t AgentBridge::Changes() const {
  base::MutexLock lock(state_->mu);
  return state_->changes;
}

uint64_t AgentBridge::WaitChange(uint64_t seen, std::chrono::milliseconds limit) const {
  base::MutexLock lock(state_->mu);
  auto deadline = Clock::now() + limit;
  while (state_->changes == seen && !state_->stopped) {
    if (!state_->changed.WaitUntil(state_->mu, deadline)) break;
  }
  return state_->changes;
}

void AgentBridge::Touch() {
  base::MutexLock lock(state_->mu);
  state_->bumpLocked();
}

uint64_t AgentBridge::ConnectionsOpened() const { return state_->opened; }

}  // namespace hearthui
