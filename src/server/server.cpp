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
#include "server/log_limiter.h"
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

void startServer(const std::string& host, int port,
                 const std::function<void(platform::SocketPtr)>& handler) {
  auto [listener, err] = platform::Listen(host, port);
  if (err) base::Fatal(" server started error: ", err.Text());
  base::Log(" server started  ");
  // At the open-file limit accept fails as fast as it is called: one line a second at most.
  logLimiter failures;
  for (;;) {
    auto [conn, acceptErr] = listener->Accept();
    if (acceptErr) {
      failures.occurred("Internal server accept connection error: ", acceptErr.Text());
      // Out of descriptors, say: give the system a moment rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    failures.tick();
    try {
      std::thread(handler, conn).detach();
    } catch (const std::system_error& e) {
      // No thread for it (the system's task limit): this connection is dropped, the rest go on.
      failures.occurred("Internal server accept connection error: ", e.what());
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
