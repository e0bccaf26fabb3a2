#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "platform/os_error.h"
#include "platform/path.h"

namespace platform {
namespace {

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Dir;
  if (S_ISLNK(mode)) return FileKind::Link;
  return FileKind::Other;
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.kind = kindOf(st.st_mode);
  info.size = st.st_size;
  // Milliseconds of the whole nanosecond count, truncated toward zero also before 1970.
  int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  if (st.st_mtim.tv_sec < 0 && st.st_mtim.tv_nsec % 1000000 != 0) ++ms;
  info.modTimeMs = ms;
  info.mode = st.st_mode & 07777;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  return info;
}

bool isDots(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Calls each(entry) for every entry of d but "." and "..", until each returns false. Returns 0,
// or the error number of a failed read.
template <class F>
int eachEntry(DIR* d, F each) {
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) return errno;
    if (!isDots(de->d_name) && !each(*de)) return 0;
  }
}

// Closes a descriptor on every way out.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (a late write error shows up here).
  int closeNow() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dirHandle = std::unique_ptr<DIR, dirCloser>;

// Takes fd over (closing it on failure too).
base::Result<dirHandle> openDirFd(int fd, const std::string& where) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return {nullptr, OsError("open " + where, e)};
  }
  return {dirHandle(d), {}};
}

// ---- tree walk ----------------------------------------------------------------------------

// The walk keeps one folder's names per depth in a buffer reused from folder to folder, so a walk
// allocates per folder level rather than per entry, and it examines only what it must: names come
// with their kind from the folder read, and only files whose name is wanted are examined further.
class walker {
 public:
  walker(const std::string& root, const std::function<bool(std::string_view)>& want,
         const std::function<void(std::string_view, std::string_view, const FileInfo&)>& found)
      : root_(root), want_(want), found_(found) {}

  base::Error run() {
    struct stat st;
    if (::lstat(root_.c_str(), &st) != 0) return OsError("lstat " + root_);
    FileInfo info = infoOf(st);
    if (info.IsRegular()) {
      std::string name = BaseName(root_);
      if (want_(name)) found_("", name, info);
      return {};
    }
    if (!info.IsDir()) return {};  // a link is neither matched nor entered
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return OsError("open " + root_);
    return walkDir(fd, 0);
  }

  // The walk of a folder open as fd (taken over).
  base::Error runFd(int fd) { return walkDir(fd, 0); }

 private:
  struct entry {
    size_t off;
    size_t len;
    unsigned char type;
  };
  struct level {
    std::string names;  // each name followed by a NUL, for the *at calls
    std::vector<entry> entries;
  };

  std::string here(std::string_view name) const {
    std::string p = root_;
    if (!rel_.empty()) p = ChildPath(p, rel_);
    if (!name.empty()) p = ChildPath(p, name);
    return p;
  }

  base::Error walkDir(int fd, size_t depth) {
    auto [dir, err] = openDirFd(fd, here(""));
    if (err) return err;
    if (levels_.size() <= depth) levels_.emplace_back();
    level& lv = levels_[depth];  // deque: deeper levels never move this one
    lv.names.clear();
    lv.entries.clear();
    int readErr = eachEntry(dir.get(), [&lv](const struct dirent& de) {
      size_t len = std::strlen(de.d_name);
      lv.entries.push_back({lv.names.size(), len, de.d_type});
      lv.names.append(de.d_name, len + 1);
      return true;
    });
    if (readErr) return OsError("readdir " + here(""), readErr);
    const char* base = lv.names.data();
    std::sort(lv.entries.begin(), lv.entries.end(), [base](const entry& a, const entry& b) {
      return std::string_view(base + a.off, a.len) < std::string_view(base + b.off, b.len);
    });

    int dfd = ::dirfd(dir.get());
    for (size_t i = 0; i < lv.entries.size(); ++i) {
      const entry& e = lv.entries[i];
      const char* name = base + e.off;
      std::string_view nameView(name, e.len);
      unsigned char type = e.type;
      FileInfo info;
      bool examined = false;
      // The first entry of each folder is always examined: a folder that may be read but not
      // searched lets no entry be examined, and that must fail the walk even when no wanted name
      // is in it.
      if (type == DT_UNKNOWN || i == 0) {
        struct stat st;
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return OsError("lstat " + here(nameView));
        }
        info = infoOf(st);
        examined = true;
        type = info.IsDir() ? DT_DIR : info.IsRegular() ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        int sub = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return OsError("open " + here(nameView));
        size_t mark = rel_.size();
        if (!rel_.empty()) rel_.push_back('/');
        rel_.append(nameView);
        base::Error subErr = walkDir(sub, depth + 1);
        rel_.resize(mark);
        if (subErr) return subErr;
      } else if (type == DT_REG && want_(nameView)) {
        if (!examined) {
          struct stat st;
          if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return OsError("lstat " + here(nameView));
          }
          info = infoOf(st);
          if (!info.IsRegular()) continue;  // replaced since the folder was read
        }
        relFile_.assign(rel_);
        if (!relFile_.empty()) relFile_.push_back('/');
        relFile_.append(nameView);
        found_(relFile_, nameView, info);
      }
    }
    return {};
  }

  const std::string& root_;
  const std::function<bool(std::string_view)>& want_;
  const std::function<void(std::string_view, std::string_view, const FileInfo&)>& found_;
  std::string rel_;      // the folder being read, relative to root
  std::string relFile_;  // scratch for the relative path of a found file
  std::deque<level> levels_;
};

// ---- removal ------------------------------------------------------------------------------

void keepFirst(base::Error& first, base::Error e) {
  if (!first && e) first = std::move(e);
}

// Removes everything inside the folder open as fd (taken over). Goes on past failures.
base::Error removeContents(int fd, const std::string& where) {
  auto [dir, err] = openDirFd(fd, where);
  if (err) return err;
  std::vector<std::string> names;
  int readErr = eachEntry(dir.get(), [&names](const struct dirent& de) {
    names.emplace_back(de.d_name);
    return true;
  });
  if (readErr) return OsError("readdir " + where, readErr);
  int dfd = ::dirfd(dir.get());
  base::Error first;
  for (const std::string& name : names) {
    if (::unlinkat(dfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    int unlinkErr = errno;
    std::string path = ChildPath(where, name);
    if (unlinkErr != EISDIR && unlinkErr != EPERM) {
      keepFirst(first, OsError("unlinkat " + path, unlinkErr));
      continue;
    }
    int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOTDIR) {  // a file that may not be removed
        keepFirst(first, OsError("unlinkat " + path, unlinkErr));
        continue;
      }
      if (errno == ENOENT) continue;
      keepFirst(first, OsError("open " + path));
      // An empty folder may still go even when it cannot be read.
    } else {
      keepFirst(first, removeContents(sub, path));
    }
    if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      keepFirst(first, OsError("unlinkat " + path));
    }
  }
  return first;
}

}  // namespace

FileInfo InfoOfStat(const struct stat& st) { return infoOf(st); }

std::string ChildPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

base::Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {{}, OsError("stat " + path)};
  return {infoOf(st), {}};
}

base::Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {{}, OsError("lstat " + path)};
  return {infoOf(st), {}};
}

base::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {{}, OsError("open " + path)};
  return ReadDirFd(fd, path);
}

base::Result<std::vector<DirEntry>> ReadDirFd(int fd, const std::string& path) {
  auto [dir, err] = openDirFd(fd, path);
  if (err) return {{}, err};
  int dfd = ::dirfd(dir.get());
  std::vector<DirEntry> entries;
  base::Error statErr;
  int readErr = eachEntry(dir.get(), [&](const struct dirent& de) {
    struct stat st;
    if (::fstatat(dfd, de.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;  // removed since the folder was read
      statErr = OsError("lstat " + ChildPath(path, de.d_name));
      return false;
    }
    entries.push_back({de.d_name, infoOf(st)});
    return true;
  });
  if (readErr) return {{}, OsError("readdir " + path, readErr)};
  if (statErr) return {{}, statErr};
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {std::move(entries), {}};
}

base::Error WalkFiles(
    const std::string& root, const std::function<bool(std::string_view)>& want,
    const std::function<void(std::string_view, std::string_view, const FileInfo&)>& found) {
  return walker(root, want, found).run();
}

base::Error WalkFilesFd(
    int dirFd, const std::string& where, const std::function<bool(std::string_view)>& want,
    const std::function<void(std::string_view, std::string_view, const FileInfo&)>& found) {
  return walker(where, want, found).runFd(dirFd);
}

base::Error CopyFile(const std::string& source, const std::string& dest) {
  // Non-blocking opens: a pipe at either end must fail, not hang the copy. The destination is not
  // truncated on open: it may turn out to be the source itself.
  auto openAt = [](const std::string& path, int flags) -> base::Result<int> {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) return {-1, OsError("open " + path)};
    return {fd, {}};
  };
  return CopyFileVia([&] { return openAt(source, O_RDONLY); },
                     [&] { return openAt(dest, O_WRONLY | O_CREAT); }, source, dest);
}

base::Error CopyFileVia(const FdOpener& openSource, const FdOpener& openDest,
                        const std::string& source, const std::string& dest) {
  auto [inFd, inErr] = openSource();
  if (inErr) return inErr;
  fdCloser in(inFd);
  struct stat src;
  if (::fstat(in.get(), &src) != 0) return OsError("stat " + source);
  if (S_ISDIR(src.st_mode)) return OsError("read " + source, EISDIR);
  if (!S_ISREG(src.st_mode)) return base::Error::New("open " + source + ": not a regular file");

  auto [outFd, outErr] = openDest();
  if (outErr) return outErr;
  fdCloser out(outFd);
  struct stat dst;
  if (::fstat(out.get(), &dst) != 0) return OsError("stat " + dest);
  if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    return base::Error::New("copy " + source + " to " + dest +
                            ": source and destination are the same file");
  }
  if (!S_ISREG(dst.st_mode)) return base::Error::New("open " + dest + ": not a regular file");
  if (::ftruncate(out.get(), 0) != 0) return OsError("truncate " + dest);

  constexpr size_t kBuf = 128 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.get(), kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read " + source);
    }
    if (n == 0) break;
    const char* p = buf.get();
    while (n > 0) {
      ssize_t w = ::write(out.get(), p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        return OsError("write " + dest);
      }
      p += w;
      n -= w;
    }
  }
  if (::fchmod(out.get(), src.st_mode & 07777) != 0) return OsError("chmod " + dest);
  if (out.closeNow() != 0) return OsError("close " + dest);
  return {};
}

base::Result<bool> WouldLieWithin(const std::string& dest, const std::string& folder) {
  struct stat target;
  if (::stat(folder.c_str(), &target) != 0) return {false, OsError("stat " + folder)};

  // Resolve dest one element at a time as the system will while creating it: the part that
  // exists through realpath (links and all), the rest lexically. `real` never holds a link, so a
  // ".." may drop its last element lexically.
  std::string real = "/";
  if (dest.empty() || dest[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return {false, OsError("getcwd")};
    real = cwd;
  }
  auto parentOf = [](std::string& p) {
    size_t k = p.find_last_of('/');
    p.resize(k == 0 ? 1 : k);
  };
  size_t i = 0;
  while (i < dest.size()) {
    size_t j = dest.find('/', i);
    if (j == std::string::npos) j = dest.size();
    std::string_view name(dest.data() + i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      parentOf(real);
      continue;
    }
    std::string cand = ChildPath(real, name);
    char buf[PATH_MAX];
    if (::realpath(cand.c_str(), buf)) {
      real = buf;
    } else {
      real = std::move(cand);  // not there yet: it will be made as a plain folder
    }
  }
  // The folders that exist on the way up from dest are the ones the copy would write beneath.
  for (std::string p = real;; parentOf(p)) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      return {true, {}};
    }
    if (p == "/") break;
  }
  return {false, {}};
}

base::Error MakeDir(const std::string& path, uint32_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return OsError("mkdir " + path);
  return {};
}

base::Error MakeDirAll(const std::string& path, uint32_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir " + path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t cut = end;
  while (cut > 0 && path[cut - 1] != '/') --cut;
  while (cut > 0 && path[cut - 1] == '/') --cut;
  if (cut > 0) {
    if (base::Error err = MakeDirAll(path.substr(0, cut), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Made meanwhile by someone else, or a "name/.." that already exists: both are fine.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir " + path, e);
  }
  return {};
}

base::Error Chmod(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), mode & 07777) != 0) return OsError("chmod " + path);
  return {};
}

base::Error CreateNewFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return OsError("open " + path);
  if (::close(fd) != 0) return OsError("close " + path);
  return {};
}

base::Error Rename(const std::string& source, const std::string& dest) {
  std::string what = "rename " + source + " " + dest;
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) return OsError(what);
  if (!S_ISDIR(st.st_mode)) {
    // The system refuses a file over a folder by itself (EISDIR) and replaces a file.
    if (::rename(source.c_str(), dest.c_str()) != 0) return OsError(what);
    return {};
  }
  // A folder would silently replace an empty folder at dest: never replace anything.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) return OsError(what);
  // The file system cannot refuse by itself: look first.
  if (::lstat(dest.c_str(), &st) == 0) return OsError(what, EEXIST);
  if (::rename(source.c_str(), dest.c_str()) != 0) return OsError(what);
  return {};
}

base::Error RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  std::string base = BaseName(path);
  if (base == "." || base == "..") return OsError("unlinkat " + path, EINVAL);
  return RemoveEntryAt(AT_FDCWD, path, path);
}

base::Error RemoveEntryAt(int dirFd, const std::string& name, const std::string& where) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  int unlinkErr = errno;
  struct stat st;
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return OsError("lstat " + where);
  }
  if (!S_ISDIR(st.st_mode)) return OsError("unlinkat " + where, unlinkErr);
  base::Error first;
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    keepFirst(first, OsError("open " + where));
  } else {
    keepFirst(first, removeContents(fd, where));
  }
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    keepFirst(first, OsError("unlinkat " + where));
  }
  return first;
}

base::Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs sv;
  if (::statvfs(path.c_str(), &sv) != 0) return {0, OsError("statvfs " + path)};
  return {static_cast<uint64_t>(sv.f_bavail) * static_cast<uint64_t>(sv.f_frsize), {}};
}

}  // namespace platform
