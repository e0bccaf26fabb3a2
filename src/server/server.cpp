#include "server/server.h"

#include <system_error>
#include <thread>

#include "base/log.h"
#include "platform/host.h"
#include "server/admin.h"
#include "server/cmd_server.h"
#include "util/ids.h"

namespace server {
namespace {

std::string localToken;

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
  for (;;) {
    auto [conn, acceptErr] = listener->Accept();
    if (acceptErr) {
      base::Log("Internal server accept connection error: ", acceptErr);
      // Out of descriptors, say: give the system a moment rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    try {
      std::thread(handler, conn).detach();
    } catch (const std::system_error& e) {
      // No thread for it (the system's task limit): this connection is dropped, the rest go on.
      base::Log("Internal server accept connection error: ", e.what());
      conn->Shutdown();
    }
  }
}

void Start() {
  base::Log("server start");
  platform::RaiseOpenFileLimit();
  localToken = util::UUID();

  auto [db, err] = dbHelper::DB::Create();
  if (err) base::Fatal(err.Text());

  auto [watcher, watchErr] = platform::Watcher::Create();
  if (watchErr) base::Fatal(watchErr.Text());
  // The watcher lives as long as the process.
  platform::Watcher* w = watcher.release();

  initAdmin(db, w);
  std::thread(watcherRelay, w).detach();
  std::thread([] { startServer("127.0.0.1", kAdminPort, adminConnHandler); }).detach();
  const DataChannel data{localToken, db};
  startServer("", kDataPort, [data](platform::SocketPtr conn) { cmdConnHandler(data, conn); });
}

}  // namespace server
