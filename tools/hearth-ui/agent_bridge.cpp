#include "agent_bridge.h"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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

  std::mutex mu;
  // Requests sent and not yet answered, by ID. An empty text fulfils a waiter when the
  // connection ends.
  std::map<int64_t, std::shared_ptr<std::promise<std::string>>> waiting;  // guarded by mu
  bool closed = false;  // guarded by mu; set when the bridge closes it on purpose
  bool dead = false;    // guarded by mu; set when its stream has ended

  bool usable() {
    std::lock_guard lock(mu);
    return !closed && !dead;
  }
  // Closes the link when nothing waits on it; true when it is closed now.
  bool closeIfIdle() {
    std::lock_guard lock(mu);
    if (!waiting.empty() && !dead) return false;
    closed = true;
    sock->Shutdown();
    return true;
  }
  void forget(int64_t id) {
    std::lock_guard lock(mu);
    waiting.erase(id);
  }
};

}  // namespace

struct AgentBridge::State {
  explicit State(BridgeOptions o) : opt(std::move(o)) {}
  const BridgeOptions opt;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::shared_ptr<Link> current;                // guarded by mu
  std::vector<std::shared_ptr<Link>> retiring;  // guarded by mu
  bool running = false;                         // guarded by mu
  uint64_t changes = 0;                         // guarded by mu
  bool stopped = false;                         // guarded by mu
  std::thread keeper;

  std::mutex dialMu;  // one dial at a time, so a burst of page requests opens one connection
  std::atomic<int64_t> nextId{0};
  std::atomic<uint64_t> opened{0};

  void bumpLocked() {
    ++changes;
    changed.notify_all();
  }
  void setRunningLocked(bool up) {
    if (running == up) return;
    running = up;
    bumpLocked();
  }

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
      std::lock_guard lock(link->mu);
      auto it = link->waiting.find(id->get<int64_t>());
      if (it == link->waiting.end()) continue;  // its caller gave up
      waiter = it->second;
      link->waiting.erase(it);
    }
    waiter->set_value(std::move(line));
  }
  std::map<int64_t, std::shared_ptr<std::promise<std::string>>> orphans;
  {
    std::lock_guard lock(link->mu);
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
      std::lock_guard lock(s->mu);
      s->bumpLocked();
    }
  };
  std::thread(readLink, l, onPush).detach();
  return l;
}

std::shared_ptr<Link> AgentBridge::State::link(const std::shared_ptr<State>& self) {
  {
    std::lock_guard lock(mu);
    if (stopped) return nullptr;
    if (current && current->usable()) return current;
  }
  std::lock_guard dialLock(dialMu);
  {
    std::lock_guard lock(mu);
    if (current && current->usable()) return current;  // another caller dialled meanwhile
  }
  std::shared_ptr<Link> fresh = dial(self);
  std::lock_guard lock(mu);
  if (stopped) {
    if (fresh) fresh->closeIfIdle();
    return nullptr;
  }
  setRunningLocked(fresh != nullptr);
  if (fresh) current = fresh;
  return fresh;
}

void AgentBridge::State::keep(const std::shared_ptr<State>& self) {
  for (;;) {
    std::shared_ptr<Link> cur;
    {
      std::unique_lock lock(mu);
      changed.wait_for(lock, opt.tick, [&] { return stopped; });
      if (stopped) return;
      // Links retired on an earlier tick: close those that nothing waits on any more. The tick
      // between swap and close lets the agent register the fresh connection first, so no push
      // falls between the two.
      std::erase_if(retiring, [](const std::shared_ptr<Link>& l) { return l->closeIfIdle(); });
      cur = current;
    }
    if (!cur || !cur->usable()) {
      link(self);  // reconnects, and tells the page when the agent came or went
      continue;
    }
    bool idle;
    {
      std::lock_guard lock(cur->mu);
      idle = cur->waiting.empty();
    }
    if (!idle || Clock::now() - cur->opened < opt.reclaimAfter) continue;
    std::shared_ptr<Link> fresh;
    {
      std::lock_guard dialLock(dialMu);
      fresh = dial(self);
    }
    if (!fresh) continue;  // refused: the agent is going away; its reader will see it
    std::lock_guard lock(mu);
    if (stopped) {
      fresh->closeIfIdle();
      return;
    }
    if (current == cur) {
      retiring.push_back(cur);
      current = fresh;
    } else {
      retiring.push_back(fresh);  // someone else replaced it meanwhile
    }
  }
}

AgentBridge::AgentBridge(BridgeOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

AgentBridge::~AgentBridge() { Stop(); }

void AgentBridge::Start() {
  std::lock_guard lock(state_->mu);
  if (state_->keeper.joinable() || state_->stopped) return;
  state_->keeper = std::thread([s = state_] { s->keep(s); });
}

void AgentBridge::Stop() {
  std::vector<std::shared_ptr<Link>> links;
  std::thread keeper;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->changed.notify_all();
    if (state_->current) links.push_back(state_->current);
    links.insert(links.end(), state_->retiring.begin(), state_->retiring.end());
    state_->current.reset();
    state_->retiring.clear();
    keeper.swap(state_->keeper);
  }
  if (keeper.joinable()) keeper.join();
  for (auto& l : links) {
    {
      std::lock_guard lock(l->mu);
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
  int tries = silentCmd.empty() ? 2 : 1;
  for (int attempt = 0; attempt < tries; ++attempt) {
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
      std::lock_guard lock(l->mu);
      if (l->closed || l->dead) continue;
      l->waiting[id] = waiter;
    }
    if (l->writer.Send(lines)) {
      l->forget(id);
      l->sock->Shutdown();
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
  std::lock_guard lock(state_->mu);
  return state_->running;
}

uint64_t AgentBridge::Changes() const {
  std::lock_guard lock(state_->mu);
  return state_->changes;
}

uint64_t AgentBridge::WaitChange(uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, limit, [&] { return state_->changes != seen || state_->stopped; });
  return state_->changes;
}

uint64_t AgentBridge::ConnectionsOpened() const { return state_->opened; }

}  // namespace hearthui
