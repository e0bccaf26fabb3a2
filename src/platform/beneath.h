// File-system access confined to one folder (the shared folder), race-free. A device names entries
// by paths beneath the folder; the text checks of path.h keep ".." from climbing out, but a
// symbolic link inside the folder could still lead anywhere, and a link can be swapped in between
// a check and the use. So every operation here resolves its path element by element from an open
// descriptor of the folder, with the kernel's openat2 RESOLVE_BENEATH where it has one, else by a
// walk that opens each element with O_NOFOLLOW and follows links itself. A link that stays inside
// the folder works (relative or absolute, to a file or a folder); one that leads out, or a ".." in
// a link that climbs above the folder, fails the operation with ErrOutside, as a path that leaves
// the folder does.
//
// Paths here ("rel") are relative to the folder: names joined by '/', "" for the folder itself
// (path.h's SharePath::rel and RelBeneath make them). A backslash is part of a name. Error texts
// name the entry by the folder's path and rel joined by '/'.
//
// A ShareRoot is cheap (one open descriptor); open one per request, so that a request sees one
// folder even while the setting changes. All methods are const and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace platform {

// Returned (compared by identity) when a path leads out of the folder through a link.
extern const base::Error ErrOutside;

class PendingFile;

class ShareRoot {
 public:
  ShareRoot() = default;
  ShareRoot(ShareRoot&&) = default;
  ShareRoot& operator=(ShareRoot&&) = default;

  // Opens the folder at path as the local system names it: links on the way are followed (the
  // folder is the user's own choice) and a backslash is part of a name.
  static base::Result<ShareRoot> Open(const std::string& path);

  const std::string& Path() const { return path_; }
  int Fd() const { return fd_.Get(); }
  // The folder's path and rel joined, for messages.
  std::string Where(std::string_view rel) const;

  // Opens rel with the open(2) flags (O_CLOEXEC is added) and mode (for O_CREAT). Links are
  // followed while they stay inside; with O_NOFOLLOW a link at the last element is not followed
  // (O_PATH then opens the link itself; any other open of it fails with ELOOP). O_CREAT creates
  // the target of a dangling link that stays inside. The error is OsError("open <where>") or
  // ErrOutside.
  base::Result<UniqueFd> OpenAt(std::string_view rel, int flags, uint32_t mode = 0) const;

  // The folder holding rel's last element (an O_PATH descriptor, links on the way followed) and
  // that name, for the *at calls that act on an entry itself. rel must not be "".
  struct Parent {
    UniqueFd fd;
    std::string name;
  };
  base::Result<Parent> OpenParent(std::string_view rel) const;

  // The metadata of rel, following a link at its end (Stat) or describing the link (Lstat).
  base::Result<FileInfo> Stat(std::string_view rel) const;
  base::Result<FileInfo> Lstat(std::string_view rel) const;

  // ReadDir and WalkFiles of fs.h on the folder rel (a link at rel is followed by ReadDir;
  // WalkFiles neither matches nor enters one, at rel or below).
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view rel) const;
  base::Error WalkFiles(std::string_view rel, const std::function<bool(std::string_view)>& want,
                        const std::function<void(std::string_view relPath, std::string_view name,
                                                 const FileInfo& info)>& found) const;

  // As the fs.h functions of the same names. MakeDir and CreateNewFile never follow a link at the
  // new name (it counts as an existing entry); MakeDirAll follows links on the way. ChmodDir sets
  // the bits of a folder.
  base::Error MakeDir(std::string_view rel, uint32_t mode) const;
  base::Error MakeDirAll(std::string_view rel, uint32_t mode) const;
  base::Error CreateNewFile(std::string_view rel) const;
  base::Error ChmodDir(std::string_view rel, uint32_t mode) const;

  // Renames the entry source (a link is renamed itself, never what it points to) to dest. An
  // existing file or link at dest is replaced; an existing folder is never replaced. A relative
  // link that stays inside where it is but would climb out from dest is not moved (ErrOutside).
  base::Error Rename(std::string_view source, std::string_view dest) const;

  // Removes rel as RemoveAll of fs.h does; a link is removed itself. A path that does not exist,
  // also one that runs through a file ("a.txt/x"), counts as removed. rel "" is refused.
  base::Error RemoveAll(std::string_view rel) const;

  // CopyFile of fs.h, both ends resolved here: source and dest are followed when they are links
  // (that stay inside).
  base::Error CopyFile(std::string_view source, std::string_view dest) const;

  // True when dest, once its missing folders were made, would be the folder `folder` (described by
  // its metadata) or lie beneath it: the folders that exist on dest's way, as links lead, are
  // compared by identity.
  base::Result<bool> WouldLieWithin(std::string_view dest, const FileInfo& folder) const;

  // Starts a new file for rel: a temporary file beside it (mode, less the umask), which takes rel's
  // name only at Commit. Fails at once when rel's folder is missing or rel is a folder.
  base::Result<PendingFile> CreatePending(std::string_view rel, uint32_t mode = 0666) const;

 private:
  ShareRoot(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  int resolve(std::string_view rel, int flags, uint32_t mode,
              std::vector<FileInfo>* chain = nullptr) const;
  int openParent(std::string_view rel, Parent& out) const;

  std::string path_;
  UniqueFd fd_;
};

// A file being written beside its final name. Dropped without Commit, it is removed.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(PendingFile&&) = default;
  PendingFile& operator=(PendingFile&&);
  ~PendingFile();

  // The descriptor to write to (blocking, write-only).
  int Fd() const { return fd_.Get(); }
  // The final entry, for messages.
  const std::string& Where() const { return where_; }

  // Closes the file and gives it its final name, replacing a file or link there (the link itself,
  // never what it points to). A folder that appeared there meanwhile is not replaced: the commit
  // fails and the temporary file is removed.
  base::Error Commit();

 private:
  friend class ShareRoot;
  UniqueFd dir_, fd_;
  std::string tmp_, name_, where_;
};

// Tests only: whether openat2 is tried before the walk (true by default).
void UseOpenat2ForTesting(bool use);

}  // namespace platform
