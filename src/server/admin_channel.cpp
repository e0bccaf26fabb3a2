// The admin channel: each connection's task with its guards, the dispatch of a request to the
// command table, and the watcher relay with its refresh push.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "platform/fs.h"
#include "server/admin_commands.h"
#include "server/log_limiter.h"
#include "server/outside_text.h"
#include "server/server.h"

namespace server {

std::chrono::milliseconds adminWriteTimeout{30000};

namespace {

namespace json = base::json;

// The writer of the most recent admin connection, for the refresh push.
base::Guarded<std::shared_ptr<platform::LineWriter>> adminConn;

// The files the agent writes itself, by device and inode. Set once before the watcher relay runs.
std::set<std::pair<uint64_t, uint64_t>> ownFiles;

// True when line reads as part of an HTTP request: a request line ("POST / HTTP/1.1") or a Host
// header. A browser puts both before any body, so a cross-protocol request from a web page is cut
// off before the body that would carry a command.
bool looksLikeHttp(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto startsWithFold = [&](std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (startsWithFold("host:")) return true;
  // METHOD SP target SP HTTP/digit
  size_t i = 0;
  while (i < line.size() && line[i] >= 'A' && line[i] <= 'Z') ++i;
  if (i == 0 || i >= line.size() || line[i] != ' ') return false;
  size_t last = line.rfind(' ');
  if (last == i) return false;
  std::string_view version = line.substr(last + 1);
  return version.size() > 5 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' &&
         version[5] <= '9';
}

// Refused connections come in floods as easily as one at a time; one line a second tells of them.
logLimiter refusals;

// Whether the other end of conn may use the admin port: a process of this agent's user, or root.
bool admitted(const platform::SocketPtr& conn) {
  auto [uid, err] = conn->PeerUid();
  if (err) {
    refusals.occurred("admin connection refused:",
                      conn->PeerAddress() + " cannot be told apart: " + err.Text());
    return false;
  }
  if (uid != platform::OwnUid() && uid != 0) {
    refusals.occurred("admin connection refused:",
                      conn->PeerAddress() + " belongs to user " + std::to_string(uid) +
                          " and this agent runs as user " + std::to_string(platform::OwnUid()));
    return false;
  }
  return true;
}

bool isOwnFile(const std::string& path) {
  if (ownFiles.empty()) return false;
  auto [info, err] = platform::Lstat(path);
  return !err && info.IsRegular() && ownFiles.count({info.dev, info.ino}) > 0;
}

}  // namespace

const base::Error ErrCmd = base::Error::New("Wrong Cmd.");

base::Result<std::string> message::process() const {
  commandFn command = findCommand(Cmd);
  if (!command) {
    base::Log(outsideText(Cmd));
    return {reply(ID, 500), ErrCmd};
  }
  return command(*this);
}

void initAdmin(dbHelper::DB store, platform::Watcher* w, const std::vector<std::string>& files) {
  admin().db = std::move(store);
  admin().watcher = w;
  for (const auto& f : files) {
    auto [info, err] = platform::Stat(f);
    if (!err && info.IsRegular()) ownFiles.insert({info.dev, info.ino});
  }
}

void adminConnHandler(platform::SocketPtr conn) {
  if (!admitted(conn)) {
    conn->Shutdown();
    return;
  }
  // A client that takes in nothing for this long is dropped rather than holding a task for ever.
  (void)conn->SetWriteTimeout(adminWriteTimeout);
  platform::LineReader reader(conn, 4096, kMaxAdminLine);
  auto writer = std::make_shared<platform::LineWriter>(conn);
  adminConn.Set(writer);
  for (;;) {
    auto [line, err] = reader.ReadLine();
    if (err == platform::ErrLineTooLong) {
      base::Log("admin connection closed:", conn->PeerAddress(), "sent a line longer than",
                kMaxAdminLine, "bytes");
    }
    if (err) break;
    if (looksLikeHttp(line)) {
      base::Log("admin connection closed:", conn->PeerAddress(), "speaks HTTP:", outsideText(line));
      break;
    }
    message req;
    if (json::Unmarshal(line, req)) continue;  // undecodable: no reply, no log
    auto [bytes, cmdErr] = req.process();
    if (bytes.empty()) continue;
    if (send(*writer, bytes)) break;
  }
  // Shut down rather than close: the watcher relay may still hold this writer, and the descriptor
  // must not be reused under it. The last holder closes it.
  conn->Shutdown();
}

void watcherRelay(platform::Watcher* w) {
  // Events come in bursts (a copy of a folder is thousands); the UI needs one refresh per burst.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool due = false;
    bool stopped = false;
  };
  auto pending = std::make_shared<Pending>();
  std::thread pusher([pending] {
    std::unique_lock lock(pending->mu);
    for (;;) {
      pending->cv.wait(lock, [&] { return pending->due || pending->stopped; });
      if (pending->stopped) return;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lock.lock();
      pending->due = false;
      lock.unlock();
      std::shared_ptr<platform::LineWriter> conn = adminConn.Get();
      // Never waits: a connection that is busy gets the push after its reply, one whose client
      // reads nothing goes without (its write time-out drops it), a closed one fails silently.
      if (conn) conn->Offer(R"({"Cmd":"refresh"})");
      lock.lock();
    }
  });
  for (;;) {
    auto [ev, err] = w->Next();
    if (err) break;
    // The agent's own log, store and lock change with every line and commit; logging those
    // changes would feed on itself when they lie inside the shared folder.
    if (isOwnFile(ev.path)) continue;
    platform::WatchEvent shown{clipText(ev.path), ev.kinds};
    base::Log("event:", outsideText(ev.path), " ", shown.Text());
    std::lock_guard lock(pending->mu);
    pending->due = true;
    pending->cv.notify_one();
  }
  {
    std::lock_guard lock(pending->mu);
    pending->stopped = true;
    pending->cv.notify_one();
  }
  pusher.join();
}

}  // namespace server
