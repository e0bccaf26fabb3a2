// File-system operations. Every path here is an operating-system path, as OsPath makes it ('/'
// separators); callers holding a device's path text convert it with OsPath first. Failures come
// back as OsError values worded "<operation> <path>: <system text>". All operations keep no state
// and may be called from any thread; concurrent changes to the same entries are arbitrated by the
// file system alone.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct stat;

namespace platform {

enum class FileKind : uint8_t { Regular, Dir, Link, Other };

// An entry's metadata.
struct FileInfo {
  FileKind kind = FileKind::Other;
  int64_t size = 0;       // bytes, as the file system reports them (folders too)
  int64_t modTimeMs = 0;  // last modification, ms since 1970-01-01 UTC, truncated toward zero
  uint32_t mode = 0;      // permission bits (07777)
  uint64_t dev = 0, ino = 0;

  bool IsDir() const { return kind == FileKind::Dir; }
  bool IsRegular() const { return kind == FileKind::Regular; }
};

// The metadata that stat(2) gave.
FileInfo InfoOfStat(const struct stat& st);

// The operating-system path of the entry name inside the folder dir.
std::string ChildPath(std::string_view dir, std::string_view name);

// The metadata of path, following links (Stat) or of a link itself (Lstat).
base::Result<FileInfo> Stat(const std::string& path);
base::Result<FileInfo> Lstat(const std::string& path);

struct DirEntry {
  std::string name;
  FileInfo info;  // of the entry itself; a link is described as a link
};

// Every entry of the folder path except "." and "..", hidden ones included, sorted by name
// byte-wise ascending. An entry that vanishes between the listing and its examination is left
// out; any other failure fails the whole call and returns no entries.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// ReadDir of the folder open as dirFd (taken over and closed); where names it in errors.
base::Result<std::vector<DirEntry>> ReadDirFd(int dirFd, const std::string& where);

// Walks the tree rooted at root depth first: root itself, then each folder's entries in byte-wise
// name order, going down into each subfolder when its turn comes. Links are neither followed nor
// entered. For every regular file whose name `want` accepts, `found` is called with the file's
// path relative to root ('/'-joined; empty for root itself), its name and its metadata. Names
// that `want` refuses are not examined further, which keeps the walk to one read per folder.
// Returns the first failure to examine root, open or read a folder, or examine an entry; the walk
// stops there.
base::Error WalkFiles(const std::string& root, const std::function<bool(std::string_view)>& want,
                      const std::function<void(std::string_view relPath, std::string_view name,
                                               const FileInfo& info)>& found);

// WalkFiles from the folder open as dirFd (taken over and closed, read from its start), named
// where in errors; the folder itself is the root.
base::Error WalkFilesFd(int dirFd, const std::string& where,
                        const std::function<bool(std::string_view)>& want,
                        const std::function<void(std::string_view relPath, std::string_view name,
                                                 const FileInfo& info)>& found);

// Copies the bytes of the file source to dest, which is created or emptied and overwritten, then
// gives dest the permission bits of source. The contents stream through a fixed buffer. Refused
// before dest is created or changed: a source that is not a regular file (so a folder, a pipe that
// would block forever, a device), and a dest that is the very file source is (the same file by
// another name, a hard link, or a link to it), which emptying would destroy. A dest that fails
// during the copy keeps what was written to it.
base::Error CopyFile(const std::string& source, const std::string& dest);

// CopyFile with both ends opened by the caller: openSource opens the source for reading, openDest
// the destination for writing, creating it but not emptying it (both non-blocking, so that a pipe
// fails rather than hangs). source and dest name them in errors.
using FdOpener = std::function<base::Result<int>()>;
base::Error CopyFileVia(const FdOpener& openSource, const FdOpener& openDest,
                        const std::string& source, const std::string& dest);

// True when dest, once its missing folders were created, would be folder itself or lie beneath
// it. Links and ".." on the existing part of dest are resolved as the system resolves them, and
// the same folder reached by another route (a bind mount) is recognised by identity. Fails when
// folder cannot be examined.
base::Result<bool> WouldLieWithin(const std::string& dest, const std::string& folder);

// Creates one folder with the permission bits mode (less the umask). Its parent must exist; an
// existing entry of that name is a failure.
base::Error MakeDir(const std::string& path, uint32_t mode);

// Creates path and every missing parent folder with mode. An existing folder is a success; an
// existing entry that is not a folder is a failure.
base::Error MakeDirAll(const std::string& path, uint32_t mode);

// Sets the permission bits of path (following links) to mode.
base::Error Chmod(const std::string& path, uint32_t mode);

// Creates a new empty file (mode 0666 less the umask) and closes it. An existing entry of that
// name is left untouched and is a failure.
base::Error CreateNewFile(const std::string& path);

// Renames or moves source to dest on the same volume. An existing file at dest is replaced; an
// existing folder at dest is never replaced (the rename fails), whatever source is.
base::Error Rename(const std::string& source, const std::string& dest);

// Removes path: a file or link, or a folder with everything beneath it (links inside are removed,
// never followed). A path that does not exist counts as removed. Goes on past entries that cannot
// be removed and returns the first failure; whatever was removed stays removed.
base::Error RemoveAll(const std::string& path);

// RemoveAll of the entry name of the folder dirFd (AT_FDCWD: name is a path), named where in
// errors. Links inside are removed, never followed.
base::Error RemoveEntryAt(int dirFd, const std::string& name, const std::string& where);

// The bytes available to the calling user on the volume that holds path (statvfs: f_bavail *
// f_frsize).
base::Result<uint64_t> FreeSpace(const std::string& path);

}  // namespace platform
