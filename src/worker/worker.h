// The file command processor: every channel that lets a device act on the shared folder (command
// connections, the LAN transfer connection, the admin channel's "list") hands a Message to
// Process and sends back the reply bytes it gets. Also the shared folder itself and the disk
// space test of uploads. The traffic quota is in worker/traffic.h.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/beneath.h"
#include "platform/unique_fd.h"

namespace worker {

// Reply statuses.
inline constexpr int64_t StatusOK = 200;
inline constexpr int64_t StatusBadRequest = 400;  // unknown command, bad parameter, path outside
inline constexpr int64_t StatusNotFound = 404;    // "get" target, or "put" target's folder, missing
inline constexpr int64_t StatusNoSpace = 410;     // "put": the volume cannot take the upload
inline constexpr int64_t StatusNoTraffic = 411;   // "get"/"put" through the relay: quota used up
inline constexpr int64_t StatusFailed = 500;      // the file-system operation failed

// Returned beside a 400 reply, made once and compared by identity (err == ErrPara).
// ErrPara: the command is not known, or a path leaves the shared folder.
extern const base::Error ErrPara;
// ErrCast: a required parameter is missing or of the wrong JSON type.
extern const base::Error ErrCast;

// One entry of a "list", "search" or "attr" reply.
struct FilePacket {
  std::string Name;  // the entry's own name
  int64_t Size = 0;  // bytes
  int64_t Time = 0;  // last modification, ms since 1970-01-01 UTC
  bool IsDir = false;
  std::string Path;  // full local path for "search" results, "" otherwise
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("Name", &FilePacket::Name), json::F("Size", &FilePacket::Size),
                      json::F("Time", &FilePacket::Time), json::F("IsDir", &FilePacket::IsDir),
                      json::F("Path", &FilePacket::Path)};
  }
};

// The reply of most commands, and every failure reply.
struct DefaultPacket {
  int64_t ID = 0;
  int64_t Status = 0;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("ID", &DefaultPacket::ID), json::F("Status", &DefaultPacket::Status)};
  }
};

// The reply of "get" and "put": the device's transfer identifier and the local path, from which
// the caller starts the transfer.
struct DataPacket {
  int64_t ID = 0;
  int64_t Status = 0;
  std::string CID;
  std::string Path;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("ID", &DataPacket::ID), json::F("Status", &DataPacket::Status),
                      json::F("CID", &DataPacket::CID, json::OmitEmpty),
                      json::F("Path", &DataPacket::Path, json::OmitEmpty)};
  }
};

// The reply of "list" and "search"; Data is written as [] when empty, never null.
struct ListPacket {
  int64_t ID = 0;
  int64_t Status = 0;
  std::vector<FilePacket> Data;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("ID", &ListPacket::ID), json::F("Status", &ListPacket::Status),
                      json::F("Data", &ListPacket::Data)};
  }
};

// The reply of "attr".
struct AttrPacket {
  int64_t ID = 0;
  int64_t Status = 0;
  FilePacket Data;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("ID", &AttrPacket::ID), json::F("Status", &AttrPacket::Status),
                      json::F("Data", &AttrPacket::Data)};
  }
};

// A file command. Decoded from a device's JSON, or made by the admin channel.
struct Message {
  int64_t ID = 0;   // chosen by the client, copied into the reply
  std::string Cmd;  // "list", "search", "attr", "copy", "rename", "delete", "create", "get", "put"
  // The parameters by exact name, keeping their JSON types: path parameters ("Path", "Src",
  // "Dst"), "Key" and "CID" are strings, "IsFile" a boolean, "Size" a number.
  std::map<std::string, base::json::Value> Data;
  // The channel's mark, set by the caller after decoding and never trusted from a client:
  // "Internet" (command connections; "get" and "put" then count against the traffic quota),
  // "Lan" (the LAN transfer connection), "" (the admin channel).
  std::string Type;

  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("ID", &Message::ID), json::F("Cmd", &Message::Cmd),
                      json::F("Data", &Message::Data, json::OmitEmpty),
                      json::F("Type", &Message::Type, json::OmitEmpty)};
  }

  // Carries out the command against the shared folder and returns the reply record's JSON
  // (always, also on failure) with the error beside it:
  // - empty for every 200 reply, and for 404, 410 and 411 replies no system call failed for;
  // - ErrPara for an unknown command (names are case-sensitive) or a path that leaves the shared
  //   folder, or while no shared folder is set, with Status 400, before anything is touched;
  // - ErrCast for a missing or mistyped parameter, Status 400;
  // - the system's error for a failed file-system operation (Status 500, or 404 when the target
  //   of "get" or the folder of "put" cannot be examined).
  // Paths are resolved beneath the shared folder (platform/beneath.h): a symbolic link that leads
  // out of it counts as a path that leaves it (400, ErrPara), for the entry named and for every
  // folder on the way; one that stays inside works. The shared folder's own path is taken as the
  // local system writes it; only the device's part treats '\' as a separator.
  // A caller may start a transfer only for a "get" or "put" with an empty error and Status 200.
  // Prints its progress and failure lines on standard output, with the control characters of
  // names, paths and keys escaped (log_text.h), so that a name cannot forge a line. Thread-safe:
  // calls run at once on any number of threads, each reading one copy of shareFolder.
  base::Result<std::string> Process() const;
};

// A text that one task replaces while others read it: Store swaps the whole text under the lock
// and Load returns a copy, so a reader sees the old text or the new one, never a mixture.
class GuardedText {
 public:
  std::string Load() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Store(std::string text) {
    std::lock_guard lock(mu_);
    text_.swap(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The path of the shared folder; device paths are appended to it and must stay within it. Empty
// until the admin channel sets it; while empty every file command is refused with ErrPara.
extern GuardedText shareFolder;

// The transfers' side of "get" and "put". path is the "Path" of a reply that Process gave Status
// 200; it is resolved again beneath the shared folder as it is now, the same way Process resolved
// it, so a link swapped in since, or a shared folder changed since, cannot lead the transfer out.
// ErrPara when path no longer lies within the shared folder (a link on its way leads out, or no
// shared folder is set); otherwise the system's error, worded with the path.
//
// OpenDownload opens the regular file for reading (a blocking descriptor). CreateUpload starts the
// file that an upload writes: a temporary file beside it, which replaces path only at Commit (a
// file or a link there is replaced; what a link points to is never written). The upload calls
// Commit when the stream ends, also after a failed copy (the partial file is what was received);
// a PendingFile dropped without Commit is removed.
base::Result<platform::UniqueFd> OpenDownload(const std::string& path);
base::Result<platform::PendingFile> CreateUpload(const std::string& path);

// True when the volume of the shared folder has strictly more bytes available than size (fraction
// dropped). A negative size never fits, and a failed free-space query counts as no space. The
// error is always empty.
base::Result<bool> HasDiskSpace(double size);

}  // namespace worker
