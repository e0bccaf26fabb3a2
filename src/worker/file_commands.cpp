#include <limits>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "util/free_space.h"
#include "worker/traffic.h"
#include "worker/worker.h"

namespace worker {

const base::Error ErrPara = base::Error::New("Parameters mismatched.");
const base::Error ErrCast = base::Error::New("Type cast Error.");

GuardedText shareFolder;

namespace {

namespace json = base::json;
using Reply = base::Result<std::string>;

Reply statusReply(const Message& msg, int64_t status, base::Error err = {}) {
  return {json::Marshal(DefaultPacket{msg.ID, status}), std::move(err)};
}

// The string parameter key, or null when it is missing or not a JSON string.
const std::string* textParam(const Message& msg, const std::string& key) {
  auto it = msg.Data.find(key);
  if (it == msg.Data.end() || !it->second.is_string()) return nullptr;
  return &it->second.get_ref<const std::string&>();
}

// A device path resolved against the shared folder: the text as built (shown in replies and
// printed lines) and the path the system is given.
struct target {
  std::string text;
  std::string os;
  platform::Place place;
};

// The shared folder with the device's path appended as it stands, or nothing when the result does
// not stay within the shared folder (or none is set).
std::optional<target> resolve(const std::string& share, const std::string& param) {
  std::string text = share + param;
  platform::Place place = platform::PlaceIn(share, text);
  if (place == platform::Place::Outside) return std::nullopt;
  std::string os = platform::OsPath(text);
  return target{std::move(text), std::move(os), place};
}

FilePacket entryOf(std::string name, const platform::FileInfo& info) {
  return FilePacket{std::move(name), info.size, info.modTimeMs, info.IsDir(), {}};
}

// Every command reads the shared folder once, so both paths of a copy or a rename resolve
// against the same folder even while the admin channel changes it.
struct request {
  const Message& msg;
  const std::string share;
};

Reply doList(const request& r) {
  const std::string* path = textParam(r.msg, "Path");
  if (!path) return statusReply(r.msg, StatusBadRequest, ErrCast);
  std::optional<target> dir = resolve(r.share, *path);
  if (!dir) return statusReply(r.msg, StatusBadRequest, ErrPara);
  auto [entries, err] = platform::ReadDir(dir->os);
  if (err) {
    base::Print("list error: ", err);
    return statusReply(r.msg, StatusFailed, err);
  }
  ListPacket reply{r.msg.ID, StatusOK, {}};
  reply.Data.reserve(entries.size());
  for (platform::DirEntry& e : entries) reply.Data.push_back(entryOf(std::move(e.name), e.info));
  return {json::Marshal(reply), {}};
}

Reply doSearch(const request& r) {
  const std::string* path = textParam(r.msg, "Path");
  const std::string* key = path ? textParam(r.msg, "Key") : nullptr;
  if (!key) return statusReply(r.msg, StatusBadRequest, ErrCast);
  std::optional<target> root = resolve(r.share, *path);
  if (!root) return statusReply(r.msg, StatusBadRequest, ErrPara);

  // Results name each file by the cleaned root and the names below it joined by backslashes.
  const std::string rootText = platform::CleanPath(root->text);
  ListPacket reply{r.msg.ID, StatusOK, {}};
  reply.Data.reserve(50);
  base::Error err = platform::WalkFiles(
      root->os, [&](std::string_view name) { return name.find(*key) != std::string_view::npos; },
      [&](std::string_view rel, std::string_view name, const platform::FileInfo& info) {
        FilePacket& f = reply.Data.emplace_back(entryOf(std::string(name), info));
        f.Path.reserve(rootText.size() + 1 + rel.size());
        f.Path = rootText;
        if (!rel.empty()) {
          f.Path.push_back('\\');
          // rel is '/'-joined, and a name never holds '/'.
          for (char c : rel) f.Path.push_back(c == '/' ? '\\' : c);
        }
      });
  if (err) return statusReply(r.msg, StatusFailed, err);
  base::Print("search success path: ", root->text, "  key: ", *key);
  return {json::Marshal(reply), {}};
}

Reply doAttr(const request& r) {
  const std::string* path = textParam(r.msg, "Path");
  if (!path) return statusReply(r.msg, StatusBadRequest, ErrCast);
  std::optional<target> entry = resolve(r.share, *path);
  if (!entry) return statusReply(r.msg, StatusBadRequest, ErrPara);
  auto [info, err] = platform::Stat(entry->os);
  if (err) return statusReply(r.msg, StatusFailed, err);
  base::Print("attr success path: ", entry->text);
  AttrPacket reply{r.msg.ID, StatusOK, entryOf(platform::BaseName(entry->os), info)};
  return {json::Marshal(reply), {}};
}

// Copies the folder source, described by info, to dest: dest (and any missing parent) is made if
// needed and filled, so the copy merges into an existing folder. Each entry that fails is printed
// and the copy goes on; the first such failure is kept in entryErr. Returns what stopped this
// folder before its entries: making dest or reading source.
base::Error copyDir(const std::string& source, const platform::FileInfo& info,
                    const std::string& dest, base::Error& entryErr) {
  bool existed = platform::Stat(dest).err.Ok();
  // Made writable for ourselves while it is filled; a read-only source folder gets its own bits
  // back once its entries are in.
  if (base::Error e = platform::MakeDirAll(dest, info.mode | 0700)) return e;
  auto [entries, readErr] = platform::ReadDir(source);
  if (readErr) return readErr;
  for (const platform::DirEntry& e : entries) {
    std::string from = platform::ChildPath(source, e.name), to = platform::ChildPath(dest, e.name);
    base::Error failed =
        e.info.IsDir() ? copyDir(from, e.info, to, entryErr) : platform::CopyFile(from, to);
    if (failed) {
      base::Print(failed);
      if (!entryErr) entryErr = failed;
    }
  }
  if (!existed && (info.mode & 0700) != 0700) {
    if (base::Error e = platform::Chmod(dest, info.mode)) return e;
  }
  return {};
}

Reply doCopy(const request& r) {
  const std::string* srcParam = textParam(r.msg, "Src");
  const std::string* dstParam = srcParam ? textParam(r.msg, "Dst") : nullptr;
  if (!dstParam) return statusReply(r.msg, StatusBadRequest, ErrCast);
  std::optional<target> src = resolve(r.share, *srcParam);
  if (!src) return statusReply(r.msg, StatusBadRequest, ErrPara);
  std::optional<target> dst = resolve(r.share, *dstParam);
  if (!dst) return statusReply(r.msg, StatusBadRequest, ErrPara);

  auto [info, err] = platform::Stat(src->os);
  if (err) return statusReply(r.msg, StatusFailed, err);
  if (info.IsDir()) {
    // A folder copied into itself would copy its own output again, without end.
    auto [inside, checkErr] = platform::WouldLieWithin(dst->os, src->os);
    if (checkErr) {
      err = checkErr;
    } else if (inside) {
      err = base::Error::New("copy " + src->os + " to " + dst->os +
                             ": the destination lies inside the source folder");
    } else {
      base::Error entryErr;
      err = copyDir(src->os, info, dst->os, entryErr);
      if (!err) err = entryErr;
    }
  } else {
    // Dst names the folder that receives the file.
    err = platform::CopyFile(src->os, platform::ChildPath(dst->os, platform::BaseName(src->os)));
  }
  if (err) {
    base::Print("copy fail error:", err);
    return statusReply(r.msg, StatusFailed, err);
  }
  base::Print("copy success " + src->text + " ----> " + dst->text);
  return statusReply(r.msg, StatusOK);
}

Reply doRename(const request& r) {
  const std::string* srcParam = textParam(r.msg, "Src");
  const std::string* dstParam = srcParam ? textParam(r.msg, "Dst") : nullptr;
  if (!dstParam) return statusReply(r.msg, StatusBadRequest, ErrCast);
  std::optional<target> src = resolve(r.share, *srcParam);
  // Moving the shared folder itself away, or over it, is as out of bounds as a path outside it.
  if (!src || src->place == platform::Place::Root) {
    return statusReply(r.msg, StatusBadRequest, ErrPara);
  }
  std::optional<target> dst = resolve(r.share, *dstParam);
  if (!dst || dst->place == platform::Place::Root) {
    return statusReply(r.msg, StatusBadRequest, ErrPara);
  }
  if (base::Error err = platform::Rename(src->os, dst->os)) {
    return statusReply(r.msg, StatusFailed, err);
  }
  base::Print("rename success " + src->text + " ----> " + dst->text);
  return statusReply(r.msg, StatusOK);
}

Reply doDelete(const request& r) {
  const std::string* path = textParam(r.msg, "Path");
  if (!path) return statusReply(r.msg, StatusBadRequest, ErrCast);
  std::optional<target> entry = resolve(r.share, *path);
  // A remote device never wipes the whole shared folder.
  if (!entry || entry->place == platform::Place::Root) {
    return statusReply(r.msg, StatusBadRequest, ErrPara);
  }
  if (base::Error err = platform::RemoveAll(entry->os)) {
    return statusReply(r.msg, StatusFailed, err);
  }
  return statusReply(r.msg, StatusOK);
}

Reply doCreate(const request& r) {
  const std::string* path = textParam(r.msg, "Path");
  if (!path) return statusReply(r.msg, StatusBadRequest, ErrCast);
  std::optional<target> entry = resolve(r.share, *path);
  if (!entry) return statusReply(r.msg, StatusBadRequest, ErrPara);
  auto isFile = r.msg.Data.find("IsFile");
  bool file =
      isFile != r.msg.Data.end() && isFile->second.is_boolean() && isFile->second.get<bool>();
  base::Error err = file ? platform::CreateNewFile(entry->os) : platform::MakeDir(entry->os, 0777);
  if (err) return statusReply(r.msg, StatusFailed, err);
  return statusReply(r.msg, StatusOK);
}

Reply transferReply(const Message& msg, int64_t status, base::Error err = {}) {
  return {json::Marshal(DataPacket{msg.ID, status, {}, {}}), std::move(err)};
}

Reply transferReady(const Message& msg, const std::string& cid, const std::string& path) {
  return {json::Marshal(DataPacket{msg.ID, StatusOK, cid, path}), {}};
}

Reply doGet(const request& r) {
  const std::string* path = textParam(r.msg, "Path");
  const std::string* cid = path ? textParam(r.msg, "CID") : nullptr;
  if (!cid) return transferReply(r.msg, StatusBadRequest, ErrCast);
  std::optional<target> file = resolve(r.share, *path);
  if (!file) return transferReply(r.msg, StatusBadRequest, ErrPara);
  auto [info, err] = platform::Stat(file->os);
  if (err) return transferReply(r.msg, StatusNotFound, err);
  if (info.IsDir()) return transferReply(r.msg, StatusNotFound);
  if (r.msg.Type == "Internet" && !HasTraffic(info.size)) {
    return transferReply(r.msg, StatusNoTraffic);
  }
  return transferReady(r.msg, *cid, file->text);
}

Reply doPut(const request& r) {
  const std::string* path = textParam(r.msg, "Path");
  const std::string* cid = path ? textParam(r.msg, "CID") : nullptr;
  if (!cid) return transferReply(r.msg, StatusBadRequest, ErrCast);
  std::optional<target> file = resolve(r.share, *path);
  if (!file) return transferReply(r.msg, StatusBadRequest, ErrPara);
  // The file itself is written by the upload; here only its folder must be there.
  auto [parent, err] = platform::Stat(platform::OsPath(platform::DirName(file->text)));
  if (err) return transferReply(r.msg, StatusNotFound, err);
  if (!parent.IsDir()) return transferReply(r.msg, StatusNotFound);
  auto sizeParam = r.msg.Data.find("Size");
  if (sizeParam == r.msg.Data.end()) return transferReply(r.msg, StatusFailed);
  if (!sizeParam->second.is_number()) return transferReply(r.msg, StatusBadRequest, ErrCast);
  double size = sizeParam->second.get<double>();
  if (!HasDiskSpace(size).value) return transferReply(r.msg, StatusNoSpace);
  if (r.msg.Type == "Internet") {
    // Fits on disk, so it is not negative; cut toward zero and kept in range.
    int64_t bytes = size >= 9223372036854775807.0 ? std::numeric_limits<int64_t>::max()
                                                  : static_cast<int64_t>(size);
    if (!HasTraffic(bytes)) return transferReply(r.msg, StatusNoTraffic);
  }
  return transferReady(r.msg, *cid, file->text);
}

struct command {
  std::string_view name;
  Reply (*run)(const request&);
};

constexpr command kCommands[] = {
    {"list", doList},     {"search", doSearch}, {"attr", doAttr},
    {"copy", doCopy},     {"rename", doRename}, {"delete", doDelete},
    {"create", doCreate}, {"get", doGet},       {"put", doPut},
};

}  // namespace

base::Result<std::string> Message::Process() const {
  for (const command& c : kCommands) {
    if (c.name == Cmd) return c.run(request{*this, shareFolder.Load()});
  }
  return statusReply(*this, StatusBadRequest, ErrPara);
}

base::Result<bool> HasDiskSpace(double size) {
  auto [free, err] = util::GetFreeSpace(shareFolder.Load());
  if (err) free = 0;
  // Negative (and NaN) never fits; neither does anything beyond what 64 bits can count.
  if (!(size >= 0) || size >= 18446744073709551616.0) return {false, {}};
  return {free > static_cast<uint64_t>(size), {}};
}

}  // namespace worker
