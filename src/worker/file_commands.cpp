#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "platform/beneath.h"
#include "platform/file_read.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "worker/log_text.h"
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
// printed lines), its cleaned form, and the names beneath the shared folder.
struct target {
  std::string text;
  std::string clean;
  std::string rel;
  platform::Place place;
};

// The shared folder with the device's path appended as it stands, or nothing when the result does
// not stay within the shared folder (or none is set).
std::optional<target> resolve(const std::string& share, const std::string& param) {
  platform::SharePath p = platform::ResolveSharePath(share, param);
  if (p.place == platform::Place::Outside) return std::nullopt;
  return target{std::move(p.text), std::move(p.clean), std::move(p.rel), p.place};
}

// rel's last name; for the shared folder itself the last name of its own path ('/' alone
// separates there).
std::string lastName(const std::string& share, const std::string& rel) {
  if (!rel.empty()) return rel.substr(rel.rfind('/') + 1);
  size_t end = share.size();
  while (end > 1 && share[end - 1] == '/') --end;
  size_t start = share.rfind('/', end - 1);
  start = start == std::string::npos || end == 1 ? 0 : start + 1;
  return share.substr(start, end - start);
}

std::string childRel(const std::string& rel, std::string_view name) {
  std::string out = rel;
  if (!out.empty()) out.push_back('/');
  out.append(name);
  return out;
}

// Moves a result into a value and an error declared before.
template <class T>
void take(T& value, base::Error& err, base::Result<T>&& result) {
  value = std::move(result.value);
  err = std::move(result.err);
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

// A failure reply: a path that a link leads out of the shared folder is refused as one that
// leaves it by its text.
Reply failReply(const Message& msg, int64_t status, base::Error err) {
  if (err == platform::ErrOutside) return statusReply(msg, StatusBadRequest, ErrPara);
  return statusReply(msg, status, std::move(err));
}

Reply doList(const request& r) {
  const std::string* path = textParam(r.msg, "Path");
  if (!path) return statusReply(r.msg, StatusBadRequest, ErrCast);
  std::optional<target> dir = resolve(r.share, *path);
  if (!dir) return statusReply(r.msg, StatusBadRequest, ErrPara);
  auto [root, err] = platform::ShareRoot::Open(r.share);
  std::vector<platform::DirEntry> entries;
  if (!err) take(entries, err, root.ReadDir(dir->rel));
  if (err) {
    if (err != platform::ErrOutside) base::Print("list error: ", EscapeControls(err));
    return failReply(r.msg, StatusFailed, err);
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
  std::optional<target> top = resolve(r.share, *path);
  if (!top) return statusReply(r.msg, StatusBadRequest, ErrPara);

  // Results name each file by the cleaned root and the names below it joined by backslashes.
  const std::string& rootText = top->clean;
  ListPacket reply{r.msg.ID, StatusOK, {}};
  reply.Data.reserve(50);
  auto [root, err] = platform::ShareRoot::Open(r.share);
  if (!err) {
    err = root.WalkFiles(
        top->rel, [&](std::string_view name) { return name.find(*key) != std::string_view::npos; },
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
  }
  if (err) return failReply(r.msg, StatusFailed, err);
  base::Print("search success path: ", EscapeControls(top->text), "  key: ", EscapeControls(*key));
  return {json::Marshal(reply), {}};
}

Reply doAttr(const request& r) {
  const std::string* path = textParam(r.msg, "Path");
  if (!path) return statusReply(r.msg, StatusBadRequest, ErrCast);
  std::optional<target> entry = resolve(r.share, *path);
  if (!entry) return statusReply(r.msg, StatusBadRequest, ErrPara);
  auto [root, err] = platform::ShareRoot::Open(r.share);
  platform::FileInfo info;
  if (!err) take(info, err, root.Stat(entry->rel));
  if (err) return failReply(r.msg, StatusFailed, err);
  base::Print("attr success path: ", EscapeControls(entry->text));
  AttrPacket reply{r.msg.ID, StatusOK, entryOf(lastName(r.share, entry->rel), info)};
  return {json::Marshal(reply), {}};
}

// Copies the folder source, described by info, to dest: dest (and any missing parent) is made if
// needed and filled, so the copy merges into an existing folder. Each entry that fails is printed
// and the copy goes on; the first such failure is kept in entryErr. Returns what stopped this
// folder before its entries: making dest or reading source. Links among the entries are copied as
// the files they lead to, within the shared folder; none is ever made, so a copy cannot turn a
// link that stays inside into one that leads out.
base::Error copyDir(const platform::ShareRoot& root, const std::string& source,
                    const platform::FileInfo& info, const std::string& dest,
                    base::Error& entryErr) {
  bool existed = root.Stat(dest).err.Ok();
  // Made writable for ourselves while it is filled; a read-only source folder gets its own bits
  // back once its entries are in.
  if (base::Error e = root.MakeDirAll(dest, info.mode | 0700)) return e;
  auto [entries, readErr] = root.ReadDir(source);
  if (readErr) return readErr;
  for (const platform::DirEntry& e : entries) {
    std::string from = childRel(source, e.name), to = childRel(dest, e.name);
    base::Error failed =
        e.info.IsDir() ? copyDir(root, from, e.info, to, entryErr) : root.CopyFile(from, to);
    if (failed == platform::ErrOutside) {
      // Only this entry is refused; the request itself stayed inside.
      failed = base::Error::New("copy " + root.Where(from) + ": " + failed.Text());
    }
    if (failed) {
      base::Print(EscapeControls(failed));
      if (!entryErr) entryErr = failed;
    }
  }
  if (!existed && (info.mode & 0700) != 0700) {
    if (base::Error e = root.ChmodDir(dest, info.mode)) return e;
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

  auto [root, err] = platform::ShareRoot::Open(r.share);
  platform::FileInfo info;
  if (!err) take(info, err, root.Stat(src->rel));
  if (err) return failReply(r.msg, StatusFailed, err);
  if (info.IsDir()) {
    // A folder copied into itself would copy its own output again, without end.
    auto [inside, checkErr] = root.WouldLieWithin(dst->rel, info);
    if (checkErr) {
      err = checkErr;
    } else if (inside) {
      err = base::Error::New("copy " + root.Where(src->rel) + " to " + root.Where(dst->rel) +
                             ": the destination lies inside the source folder");
    } else {
      base::Error entryErr;
      err = copyDir(root, src->rel, info, dst->rel, entryErr);
      if (!err) err = entryErr;
    }
  } else {
    // Dst names the folder that receives the file.
    err = root.CopyFile(src->rel, childRel(dst->rel, lastName(r.share, src->rel)));
  }
  if (err == platform::ErrOutside) return failReply(r.msg, StatusFailed, err);
  if (err) {
    base::Print("copy fail error:", EscapeControls(err));
    return statusReply(r.msg, StatusFailed, err);
  }
  base::Print(EscapeControls("copy success " + src->text + " ----> " + dst->text));
  return statusReply(r.msg, StatusOK);
}

// A rename moves a link as it is; a relative link that stayed inside may then lead out from its
// new place. Nothing follows it there: every later use resolves it beneath the shared folder and
// refuses it.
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
  auto [root, err] = platform::ShareRoot::Open(r.share);
  if (!err) err = root.Rename(src->rel, dst->rel);
  if (err) return failReply(r.msg, StatusFailed, err);
  base::Print(EscapeControls("rename success " + src->text + " ----> " + dst->text));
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
  auto [root, err] = platform::ShareRoot::Open(r.share);
  if (!err) err = root.RemoveAll(entry->rel);
  if (err) return failReply(r.msg, StatusFailed, err);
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
  auto [root, err] = platform::ShareRoot::Open(r.share);
  if (!err) err = file ? root.CreateNewFile(entry->rel) : root.MakeDir(entry->rel, 0777);
  if (err) return failReply(r.msg, StatusFailed, err);
  return statusReply(r.msg, StatusOK);
}

Reply transferReply(const Message& msg, int64_t status, base::Error err = {}) {
  if (err == platform::ErrOutside) {
    status = StatusBadRequest;
    err = ErrPara;
  }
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
  auto [root, err] = platform::ShareRoot::Open(r.share);
  platform::FileInfo info;
  if (!err) take(info, err, root.Stat(file->rel));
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
  // The shared folder itself has its folder outside.
  if (!file || file->place == platform::Place::Root) {
    return transferReply(r.msg, StatusBadRequest, ErrPara);
  }
  // The file itself is written by the upload; here only its folder must be there.
  auto [root, err] = platform::ShareRoot::Open(r.share);
  platform::FileInfo parent;
  if (!err) {
    size_t slash = file->rel.rfind('/');
    take(parent, err,
         root.Stat(slash == std::string::npos ? std::string_view()
                                              : std::string_view(file->rel).substr(0, slash)));
  }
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

// The shared folder open, and path's names beneath it; ErrPara when path does not lie within it.
base::Result<std::pair<platform::ShareRoot, std::string>> openTransfer(const std::string& path) {
  const std::string share = shareFolder.Load();
  std::optional<std::string> rel = platform::RelBeneath(share, path);
  if (!rel) return {{}, ErrPara};
  auto [root, err] = platform::ShareRoot::Open(share);
  if (err) return {{}, err};
  return {{std::move(root), std::move(*rel)}, {}};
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

base::Result<platform::UniqueFd> OpenDownload(const std::string& path) {
  auto [opened, err] = openTransfer(path);
  if (err) return {{}, err};
  auto [fd, openErr] = platform::OpenReadFd(opened.first, opened.second);
  if (openErr == platform::ErrOutside) return {{}, ErrPara};
  return {std::move(fd), openErr};
}

base::Result<platform::PendingFile> CreateUpload(const std::string& path) {
  auto [opened, err] = openTransfer(path);
  if (err) return {{}, err};
  if (opened.second.empty()) return {{}, ErrPara};  // the shared folder itself
  auto [file, createErr] = opened.first.CreatePending(opened.second);
  if (createErr == platform::ErrOutside) return {{}, ErrPara};
  return {std::move(file), createErr};
}

base::Result<bool> HasDiskSpace(double size) {
  // The shared folder's path as the system writes it (a backslash is part of a name there).
  auto [free, err] = platform::FreeSpace(shareFolder.Load());
  if (err) free = 0;
  // Negative (and NaN) never fits; neither does anything beyond what 64 bits can count.
  if (!(size >= 0) || size >= 18446744073709551616.0) return {false, {}};
  return {free > static_cast<uint64_t>(size), {}};
}

}  // namespace worker
