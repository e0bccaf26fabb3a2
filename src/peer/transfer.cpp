// Transfer connections: relay downloads and uploads, the LAN transfer connection, and the stream
// copies they share.
#include "peer/transfer.h"

#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "encoder/encoder.h"
#include "peer/client.h"
#include "peer/login.h"
#include "peer/wire.h"
#include "platform/beneath.h"
#include "platform/fd_io.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "worker/traffic.h"

namespace peer {
namespace {

base::Guarded<dbHelper::DB>& dbLog() {
  static base::Guarded<dbHelper::DB> db;
  return db;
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

void SetDBLog(dbHelper::DB db) { dbLog().Set(std::move(db)); }

dbHelper::DB GetDBLog() { return dbLog().Get(); }

// The metadata of path, a "Path" that the processor resolved, looked up beneath the shared folder
// as it is now (a link that leads out is not followed).
base::Result<platform::FileInfo> statBeneath(const std::string& path) {
  const std::string share = worker::shareFolder.Load();
  std::optional<std::string> rel = platform::RelBeneath(share, path);
  if (!rel) return {{}, worker::ErrPara};
  auto [root, err] = platform::ShareRoot::Open(share);
  if (err) return {{}, err};
  return root.Stat(*rel);
}

bool servableFile(const std::string& path) {
  auto [info, err] = statBeneath(path);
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
  // Opened beneath the shared folder as it is now, and only as a regular file: the path cannot
  // lead out through a link, and a pipe or a device can never hold the transfer.
  auto [file, err] = worker::OpenDownload(path);
  if (err) {
    base::Log("download error :", err);
    return err;
  }
  platform::SocketPtr socket = conn();
  if (!socket) return ErrClientClosed;
  platform::FdReader source(file.Get());
  SocketWriter sink(socket);
  auto [count, copyErr] = encoder::EncriptWrite(key(), sink, source);
  base::Log("get file copy ", count);
  worker::SaveTraffic("download", count);
  (void)GetDBLog().AddLog(path, name, "download");  // no store yet: no entry, as intended
  if (copyErr) base::Log("download error :", copyErr);
  return copyErr;
}

base::Error Client::ServeUpload(const std::string& path) {
  // Only a regular file is replaced: a pipe, device or socket of that name is left alone, as a
  // folder is.
  if (auto [info, statErr] = statBeneath(path); !statErr && !info.IsRegular() && !info.IsDir()) {
    base::Error err = base::Error::New("upload " + path + ": not a regular file");
    base::Log("upload error :", err);
    return err;
  }
  // The stream goes to a temporary file beside the target, which takes the target's name only
  // when the stream ended cleanly: a transfer that breaks midway leaves the old file (or none),
  // and the temporary file goes with the dropped PendingFile.
  auto [file, err] = worker::CreateUpload(path);
  if (err) {
    base::Log("upload error :", err);
    return err;
  }
  if (!reader_) return ErrClientClosed;
  platform::FdWriter sink(file.Fd());
  auto [count, copyErr] = encoder::DecriptRead(key(), sink, *reader_);
  if (!copyErr) copyErr = file.Commit();
  worker::SaveTraffic("upload", count);
  (void)GetDBLog().AddLog(path, name, "upload");  // no store yet: no entry, as intended
  if (copyErr) base::Log("upload error :", copyErr);
  return copyErr;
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
