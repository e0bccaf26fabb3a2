#include "server/server.h"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "server/admin.h"
#include "server/cmd_server.h"
#include "util/ids.h"

namespace server {
namespace {

std::string localToken;

constexpr const char* kStoreFile = "data.dat";
constexpr const char* kStoreLockFile = "data.dat.lock";

}  // namespace

const std::string& LocalToken() { return localToken; }

base::Error send(platform::LineWriter& writer, std::string_view bytes) {
  return writer.Send(bytes);
}

base::Error end(platform::LineWriter& writer, std::string_view bytes) {
  base::Error err = send(writer, bytes);
  writer.socket()->Shutdown();
  return err;
}

namespace {

// The accept loop's failure line, at most once a second: at the open-file limit accept fails as
// fast as it is called. A line says how many failures it stands for.
class acceptFailures {
 public:
  void failed(const base::Error& err) {
    auto now = std::chrono::steady_clock::now();
    ++count_;
    if (logged_ && now - last_ < std::chrono::seconds(1)) return;
    flush(err.Text(), now);
  }
  // An accept went through: a count not yet logged is logged now.
  void succeeded() {
    if (count_ > 0) flush(lastText_, std::chrono::steady_clock::now());
  }

 private:
  void flush(const std::string& text, std::chrono::steady_clock::time_point now) {
    if (count_ == 1) {
      base::Log("Internal server accept connection error: ", text);
    } else if (count_ > 1) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
      base::Log("Internal server accept connection error: ", text,
                "(" + std::to_string(count_) + " times in " + std::to_string(ms) + " ms)");
    }
    lastText_ = text;
    last_ = now;
    logged_ = true;
    count_ = 0;
  }

  std::chrono::steady_clock::time_point last_;
  std::string lastText_;
  bool logged_ = false;
  uint64_t count_ = 0;
};

}  // namespace

void startServer(const std::string& host, int port,
                 const std::function<void(platform::SocketPtr)>& handler) {
  auto [listener, err] = platform::Listen(host, port);
  if (err) base::Fatal(" server started error: ", err.Text());
  base::Log(" server started  ");
  acceptFailures failures;
  for (;;) {
    auto [conn, acceptErr] = listener->Accept();
    if (acceptErr) {
      failures.failed(acceptErr);
      // Out of descriptors, say: give the system a moment rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    failures.succeeded();
    try {
      std::thread(handler, conn).detach();
    } catch (const std::system_error& e) {
      // No thread for it (the system's task limit): this connection is dropped, the rest go on.
      failures.failed(base::Error::New(e.what()));
      conn->Shutdown();
    }
  }
}

void Start() {
  base::Log("server start");
  platform::RaiseOpenFileLimit();
  localToken = util::UUID();

  // The store holds the relay token: a copy that others may read (made by an older version or by
  // hand) is made private before it is opened.
  for (const char* file : {kStoreFile, kStoreLockFile}) {
    auto [info, statErr] = platform::Lstat(file);
    if (statErr || !info.IsRegular() || (info.mode & 077) == 0) continue;
    if (base::Error chmodErr = platform::Chmod(file, 0600)) {
      base::Log(file, "can be read by other users and could not be made private:", chmodErr);
    } else {
      base::Log(file, "could be read by other users; it is private to this user now (0600)");
    }
  }

  auto [db, err] = dbHelper::DB::Create(kStoreFile);
  if (err) base::Fatal(err.Text());

  auto [watcher, watchErr] = platform::Watcher::Create();
  if (watchErr) base::Fatal(watchErr.Text());
  // The watcher lives as long as the process.
  platform::Watcher* w = watcher.release();

  // Files the agent writes itself: changes to them are not news for the UI.
  initAdmin(db, w, {kStoreFile, kStoreLockFile, "/proc/self/fd/2"});
  std::thread(watcherRelay, w).detach();
  std::thread([] { startServer("127.0.0.1", kAdminPort, adminConnHandler); }).detach();
  const DataChannel data{localToken, db};
  startServer("", kDataPort, [data](platform::SocketPtr conn) { cmdConnHandler(data, conn); });
}

}  // namespace server
