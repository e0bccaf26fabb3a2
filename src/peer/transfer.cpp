// Transfer connections: relay downloads and uploads, the LAN transfer connection, and the stream
// copies they share.
#include "peer/transfer.h"

#include <cstdio>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "encoder/encoder.h"
#include "peer/client.h"
#include "peer/login.h"
#include "peer/wire.h"
#include "platform/atomic_file.h"
#include "platform/fd_io.h"
#include "platform/file_read.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "worker/traffic.h"

namespace peer {
namespace {

struct DBLogCell {
  std::mutex mu;
  dbHelper::DB db;
};
DBLogCell& dbLogCell() {
  static DBLogCell cell;
  return cell;
}

// Logs in a relay transfer connection and, once keyed, runs serve on it; closes it in every case.
template <class Serve>
void relayTransfer(std::string_view kind, const std::string& token, const std::string& cid,
                   const char* connectErrText, Serve serve) {
  ClientPtr client = createClient(std::string(kind), cid, "");
  auto [data, err] = client->connect(token, "", "", std::string(CmdSignin));
  if (err) {
    base::Log(connectErrText, err);
  } else if (client->isPiped()) {
    (void)serve(*client);  // the transfer logged its own failure
  }
  client->Close();
}

}  // namespace

void SetDBLog(dbHelper::DB db) {
  auto& cell = dbLogCell();
  std::lock_guard lock(cell.mu);
  cell.db = std::move(db);
}

dbHelper::DB GetDBLog() {
  auto& cell = dbLogCell();
  std::lock_guard lock(cell.mu);
  return cell.db;
}

bool servableFile(const std::string& path) {
  auto [info, err] = platform::Stat(platform::OsPath(path));
  return !err && info.IsRegular();
}

std::string refuseUnservable(const worker::Message& request, const std::string& reply) {
  if (request.Cmd != "get") return reply;
  worker::DataPacket packet;
  if (base::json::Unmarshal(reply, packet) || packet.Status != worker::StatusOK) return reply;
  if (servableFile(packet.Path)) return reply;
  return base::json::Marshal(worker::DataPacket{request.ID, worker::StatusNotFound, "", ""});
}

std::string lastElement(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void getHandler(std::string token, worker::DataPacket packet) {
  relayTransfer(KindDownload, token, packet.CID, "getHandler connect err: ", [&](Client& c) {
    return c.ServeDownload(packet.Path);
  });
}

void putHandler(std::string token, worker::DataPacket packet) {
  relayTransfer(KindUpload, token, packet.CID,
                "putHandler connect err: ", [&](Client& c) { return c.ServeUpload(packet.Path); });
}

base::Error Client::ServeDownload(const std::string& path) {
  // OpenRead turns the processor's path text into the system's form and opens only a regular
  // file, so a pipe or a device can never hold the transfer.
  auto [file, err] = platform::OpenRead(path);
  if (err) {
    base::Log("download error :", err);
    return err;
  }
  if (!conn_) return ErrClientClosed;
  platform::FdReader source(fileno(file.get()));
  SocketWriter sink(conn_);
  auto [count, copyErr] = encoder::EncriptWrite(key(), sink, source);
  base::Log("get file copy ", count);
  worker::SaveTraffic("download", count);
  (void)GetDBLog().AddLog(path, name, "download");  // no store yet: no entry, as intended
  if (copyErr) base::Log("download error :", copyErr);
  return copyErr;
}

base::Error Client::ServeUpload(const std::string& path) {
  // Only a regular file is replaced; a folder, pipe or device of that name is left alone.
  if (auto [info, statErr] = platform::Stat(platform::OsPath(path));
      !statErr && !info.IsRegular()) {
    base::Error err = base::Error::New("upload " + path + ": not a regular file");
    base::Log("upload error :", err);
    return err;
  }
  if (!reader_) return ErrClientClosed;
  // The stream goes to a temporary file beside the target, renamed over it only when the stream
  // ended cleanly: a transfer that breaks midway leaves the old file (or none), never a torso.
  bool started = false;
  int64_t count = 0;
  base::Error err = platform::WriteFileAtomic(path, [&](std::FILE* file) {
    started = true;
    platform::FdWriter sink(fileno(file));
    auto [n, copyErr] = encoder::DecriptRead(key(), sink, *reader_);
    count = n;
    return copyErr;
  });
  if (!started) {
    base::Log("upload error :", err);
    return err;
  }
  worker::SaveTraffic("upload", count);
  (void)GetDBLog().AddLog(path, name, "upload");  // no store yet: no entry, as intended
  if (err) base::Log("upload error :", err);
  return err;
}

void Client::ServeLanDm(dbHelper::DB db) {
  auto [message, readErr] = read();
  worker::Message msg;
  if (readErr || base::json::Unmarshal(message, msg)) {
    Close();
    return;
  }
  msg.Type = "Lan";
  auto [processed, err] = msg.Process();
  if (err) {
    base::Log("serverDm : err: ", err);
    Close();
    return;
  }
  const std::string reply = refuseUnservable(msg, processed);
  worker::DataPacket packet;
  (void)base::json::Unmarshal(reply, packet);  // the processor's own JSON; Status 0 if not
  if ((msg.Cmd == "get" || msg.Cmd == "put") && packet.Status == worker::StatusOK) {
    const bool download = msg.Cmd == "get";
    if (!send(base::json::Marshal(worker::DataPacket{msg.ID, worker::StatusOK, "", ""}))) {
      base::Error streamErr = download ? ServeDownload(packet.Path) : ServeUpload(packet.Path);
      if (!streamErr) {
        (void)db.AddLog(lastElement(packet.Path), name, download ? "Download" : "Upload");
      }
    }
    Close();
    return;
  }
  (void)send(reply);
  Close();
}

}  // namespace peer
