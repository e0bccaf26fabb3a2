#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>

#include "platform/os_error.h"

namespace platform {

const base::Error ErrOutside = base::Error::New("the path leads outside the shared folder");

namespace {

// Cleared for good when the kernel (or a sandbox) refuses openat2.
std::atomic<bool> openat2Usable{true};
std::atomic<bool> openat2Wanted{true};

constexpr int kMaxLinks = 40;  // as the kernel's own limit

FileInfo infoOf(const struct stat& st) { return InfoOfStat(st); }

// Pushes the names of path onto todo so that the first name is popped first. Empty and "."
// names are dropped; ".." stays for the walk to resolve.
void pushNames(std::vector<std::string>& todo, std::string_view path) {
  size_t end = path.size();
  while (end > 0) {
    size_t start = path.rfind('/', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") todo.emplace_back(name);
    end = start == 0 ? 0 : start - 1;
  }
}

std::string_view stripLeadingSlashes(std::string_view rel) {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return rel;
}

// The names of an absolute path, or nothing when it holds a ".." (which could mean anything once
// links are involved).
std::optional<std::vector<std::string_view>> absNames(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view name = path.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    out.push_back(name);
  }
  return out;
}

// The link target of an absolute link, made relative to the folder whose absolute path is root,
// or nothing when the target does not begin with root. Only the names that lead into the folder
// are compared; what follows (".." included) is walked as usual.
std::optional<std::string> beneathRoot(std::string_view target, std::string_view root) {
  auto rootNames = absNames(root);
  if (!rootNames) return std::nullopt;
  size_t i = 0;
  for (std::string_view want : *rootNames) {
    std::string_view name;
    while (i < target.size() && name.empty()) {
      size_t j = target.find('/', i);
      if (j == std::string_view::npos) j = target.size();
      name = target.substr(i, j - i);
      i = j + 1;
      if (name == ".") name = {};
    }
    if (name != want) return std::nullopt;
  }
  return std::string(i < target.size() ? target.substr(i) : std::string_view());
}

int openat2Beneath(int dirFd, std::string_view rel, int flags, uint32_t mode) {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | __O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  std::string path(rel.empty() ? std::string_view(".") : rel);
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : static_cast<int>(fd);
#else
  (void)dirFd, (void)rel, (void)flags, (void)mode;
  return -ENOSYS;
#endif
}

// readlink of the link open as fd (O_PATH), or of name in dirFd when name is not empty.
int readLink(int fd, const char* name, std::string& target) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(fd, name, buf, sizeof buf);
  if (n < 0) return -errno;
  if (static_cast<size_t>(n) >= sizeof buf) return -ENAMETOOLONG;
  target.assign(buf, static_cast<size_t>(n));
  return 0;
}

// True when the relative link target, read in a folder depth levels below the root, climbs above
// the root with its "..".
bool climbsOut(std::string_view target, size_t depth) {
  long level = static_cast<long>(depth);
  size_t i = 0;
  while (i < target.size()) {
    size_t j = target.find('/', i);
    if (j == std::string_view::npos) j = target.size();
    std::string_view name = target.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    level += name == ".." ? -1 : 1;
    if (level < 0) return true;
  }
  return false;
}

std::string_view dirOf(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

}  // namespace

void UseOpenat2ForTesting(bool use) { openat2Wanted = use; }

base::Result<ShareRoot> ShareRoot::Open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return {{}, OsError("open " + path, ENOENT)};
  }
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {{}, OsError("open " + path)};
  return {ShareRoot(path, UniqueFd(fd)), {}};
}

std::string ShareRoot::Where(std::string_view rel) const {
  rel = stripLeadingSlashes(rel);
  if (rel.empty()) return path_;
  return ChildPath(path_, rel);
}

// Resolves rel beneath the folder and opens it with flags; returns the descriptor or -errno, and
// -EXDEV for a path that leads out. With chain, nothing is opened: every folder on rel's way that
// exists (the folder itself first) is described in chain, up to the first element that is
// missing or not a folder, and 0 is returned.
int ShareRoot::resolve(std::string_view rel, int flags, uint32_t mode,
                       std::vector<FileInfo>* chain) const {
  rel = stripLeadingSlashes(rel);
  flags |= O_CLOEXEC;
  if (!chain && openat2Usable && openat2Wanted) {
    int fd = openat2Beneath(fd_.Get(), rel, flags, mode);
    if (fd >= 0) return fd;
    switch (-fd) {
      case ENOSYS:
      case EPERM:  // a sandbox that filters the call
      case E2BIG:
        openat2Usable = false;
        break;
      case EXDEV:   // leads out, or an absolute link that may lead back in: the walk decides
      case EAGAIN:  // a rename raced the lookup
      case EINVAL:
        break;
      default:
        return fd;
    }
  }

  std::vector<UniqueFd> stack;  // the folders entered, below the root
  auto cur = [&] { return stack.empty() ? fd_.Get() : stack.back().Get(); };
  auto describe = [&](int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0) chain->push_back(infoOf(st));
  };
  if (chain) describe(fd_.Get());
  std::vector<std::string> todo;
  pushNames(todo, rel);
  int links = 0;
  std::optional<std::string> realRoot;

  // Continues the walk at target, the text of a link met at the current folder.
  auto follow = [&](const std::string& target) -> int {
    if (++links > kMaxLinks) return -ELOOP;
    if (target.empty()) return -ENOENT;
    if (target[0] != '/') {
      pushNames(todo, target);
      return 0;
    }
    // An absolute link leads inside only when it names the folder by its path, as set or as the
    // system resolves it.
    std::optional<std::string> rest = beneathRoot(target, path_);
    if (!rest) {
      if (!realRoot) {
        std::string self = "/proc/self/fd/" + std::to_string(fd_.Get());
        std::string real;
        if (readLink(AT_FDCWD, self.c_str(), real) == 0 && !real.empty() && real[0] == '/') {
          realRoot = std::move(real);
        } else {
          realRoot = std::string();
        }
      }
      if (!realRoot->empty()) rest = beneathRoot(target, *realRoot);
    }
    if (!rest) return -EXDEV;
    stack.clear();
    if (chain) {
      chain->resize(1);
    }
    pushNames(todo, *rest);
    return 0;
  };

  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      if (stack.empty()) return -EXDEV;
      stack.pop_back();
      if (chain) chain->pop_back();
      continue;
    }
    bool last = todo.empty() && !chain;
    if (last) {
      int fd = ::openat(cur(), name.c_str(), flags | O_NOFOLLOW, mode);
      if (fd >= 0) {
        if ((flags & O_NOFOLLOW) || !(flags & O_PATH)) return fd;
        // O_PATH opens a link itself: follow it.
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISLNK(st.st_mode)) return fd;
        std::string target;
        int r = readLink(fd, "", target);
        ::close(fd);
        if (r < 0) return r;
        if ((r = follow(target)) < 0) return r;
        continue;
      }
      int e = errno;
      if ((flags & O_NOFOLLOW) || (e != ELOOP && e != ENOTDIR && e != EMLINK)) return -e;
      struct stat st;
      if (::fstatat(cur(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        return -e;
      }
      std::string target;
      if (int r = readLink(cur(), name.c_str(), target); r < 0) return r;
      if (int r = follow(target); r < 0) return r;
      continue;
    }
    int fd = ::openat(cur(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return chain ? 0 : -errno;
    UniqueFd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return -errno;
    if (S_ISDIR(st.st_mode)) {
      if (chain) chain->push_back(infoOf(st));
      stack.push_back(std::move(owned));
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return chain ? 0 : -ENOTDIR;
    std::string target;
    if (int r = readLink(fd, "", target); r < 0) return r;
    if (int r = follow(target); r < 0) return chain && r != -EXDEV ? 0 : r;
  }
  if (chain) return 0;
  // The path ended at a folder already entered (rel "", or a ".." at its end).
  int fd = ::openat(cur(), ".", flags & ~O_NOFOLLOW, mode);
  return fd < 0 ? -errno : fd;
}

base::Result<UniqueFd> ShareRoot::OpenAt(std::string_view rel, int flags, uint32_t mode) const {
  int fd;
  do {
    fd = resolve(rel, flags, mode);
  } while (fd == -EINTR);
  if (fd == -EXDEV) return {{}, ErrOutside};
  if (fd < 0) return {{}, OsError("open " + Where(rel), -fd)};
  return {UniqueFd(fd), {}};
}

int ShareRoot::openParent(std::string_view rel, Parent& out) const {
  rel = stripLeadingSlashes(rel);
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  size_t slash = rel.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return -EINVAL;
  int fd;
  do {
    fd = resolve(dir, O_PATH | O_DIRECTORY, 0);
  } while (fd == -EINTR);
  if (fd < 0) return fd;
  out.fd.Reset(fd);
  out.name = name;
  return 0;
}

base::Result<ShareRoot::Parent> ShareRoot::OpenParent(std::string_view rel) const {
  Parent out;
  int r = openParent(rel, out);
  if (r == -EXDEV) return {{}, ErrOutside};
  if (r < 0) return {{}, OsError("open " + Where(rel), -r)};
  return {std::move(out), {}};
}

base::Result<FileInfo> ShareRoot::Stat(std::string_view rel) const {
  auto [fd, err] = OpenAt(rel, O_PATH);
  if (err) return {{}, err};
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return {{}, OsError("stat " + Where(rel))};
  return {infoOf(st), {}};
}

base::Result<FileInfo> ShareRoot::Lstat(std::string_view rel) const {
  auto [fd, err] = OpenAt(rel, O_PATH | O_NOFOLLOW);
  if (err) return {{}, err};
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return {{}, OsError("lstat " + Where(rel))};
  return {infoOf(st), {}};
}

base::Result<std::vector<DirEntry>> ShareRoot::ReadDir(std::string_view rel) const {
  auto [fd, err] = OpenAt(rel, O_RDONLY | O_DIRECTORY);
  if (err) return {{}, err};
  return ReadDirFd(fd.Release(), Where(rel));
}

base::Error ShareRoot::WalkFiles(
    std::string_view rel, const std::function<bool(std::string_view)>& want,
    const std::function<void(std::string_view, std::string_view, const FileInfo&)>& found) const {
  auto [fd, err] = OpenAt(rel, O_PATH | O_NOFOLLOW);
  if (err) return err;
  std::string where = Where(rel);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return OsError("lstat " + where);
  FileInfo info = infoOf(st);
  if (info.IsRegular()) {
    // The last name of rel as it is: a backslash there belongs to the name.
    std::string_view clean = stripLeadingSlashes(rel);
    while (!clean.empty() && clean.back() == '/') clean.remove_suffix(1);
    std::string name(clean.substr(clean.rfind('/') + 1));
    if (want(name)) found("", name, info);
    return {};
  }
  if (!info.IsDir()) return {};  // a link is neither matched nor entered
  int dir = ::openat(fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return OsError("open " + where);
  return WalkFilesFd(dir, where, want, found);
}

base::Error ShareRoot::MakeDir(std::string_view rel, uint32_t mode) const {
  if (stripLeadingSlashes(rel).empty()) return OsError("mkdir " + path_, EEXIST);
  auto [parent, err] = OpenParent(rel);
  if (err) return err;
  if (::mkdirat(parent.fd.Get(), parent.name.c_str(), mode) != 0) {
    return OsError("mkdir " + Where(rel));
  }
  return {};
}

base::Error ShareRoot::MakeDirAll(std::string_view rel, uint32_t mode) const {
  rel = stripLeadingSlashes(rel);
  auto [info, err] = Stat(rel);
  if (!err) return info.IsDir() ? base::Error() : OsError("mkdir " + Where(rel), ENOTDIR);
  if (err == ErrOutside) return err;
  size_t slash = rel.rfind('/');
  if (slash != std::string_view::npos) {
    if (base::Error e = MakeDirAll(rel.substr(0, slash), mode)) return e;
  }
  if (base::Error e = MakeDir(rel, mode)) {
    // Made meanwhile by someone else: fine.
    auto [now, statErr] = Lstat(rel);
    if (!statErr && now.IsDir()) return {};
    return e;
  }
  return {};
}

base::Error ShareRoot::CreateNewFile(std::string_view rel) const {
  if (stripLeadingSlashes(rel).empty()) return OsError("open " + path_, EEXIST);
  auto [parent, err] = OpenParent(rel);
  if (err) return err;
  int fd = ::openat(parent.fd.Get(), parent.name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return OsError("open " + Where(rel));
  if (::close(fd) != 0) return OsError("close " + Where(rel));
  return {};
}

base::Error ShareRoot::ChmodDir(std::string_view rel, uint32_t mode) const {
  auto [fd, err] = OpenAt(rel, O_RDONLY | O_DIRECTORY);
  if (err) return err;
  if (::fchmod(fd.Get(), mode & 07777) != 0) return OsError("chmod " + Where(rel));
  return {};
}

base::Error ShareRoot::Rename(std::string_view source, std::string_view dest) const {
  std::string what = "rename " + Where(source) + " " + Where(dest);
  Parent from, to;
  int r = openParent(source, from);
  if (r == 0) r = openParent(dest, to);
  if (r == -EXDEV) return ErrOutside;
  if (r < 0) return OsError(what, -r);
  int fromFd = from.fd.Get(), toFd = to.fd.Get();
  const char *fromName = from.name.c_str(), *toName = to.name.c_str();
  struct stat st;
  if (::fstatat(fromFd, fromName, &st, AT_SYMLINK_NOFOLLOW) != 0) return OsError(what);
  if (S_ISLNK(st.st_mode)) {
    // A relative link that stays inside where it is must not be moved to where it leads out.
    // (One moved along inside a folder is refused where it is used, as every link that leads out
    // is.)
    std::string target;
    if (int r = readLink(fromFd, fromName, target); r < 0) return OsError(what, -r);
    if (!target.empty() && target[0] != '/') {
      std::vector<FileInfo> fromChain, toChain;
      resolve(dirOf(stripLeadingSlashes(source)), O_PATH, 0, &fromChain);
      resolve(dirOf(stripLeadingSlashes(dest)), O_PATH, 0, &toChain);
      if (!fromChain.empty() && !toChain.empty() && !climbsOut(target, fromChain.size() - 1) &&
          climbsOut(target, toChain.size() - 1)) {
        return ErrOutside;
      }
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    // The system refuses a file over a folder by itself (EISDIR) and replaces a file.
    if (::renameat(fromFd, fromName, toFd, toName) != 0) return OsError(what);
    return {};
  }
  // A folder would silently replace an empty folder at dest: never replace anything.
  if (::renameat2(fromFd, fromName, toFd, toName, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return OsError(what);
  if (::fstatat(toFd, toName, &st, AT_SYMLINK_NOFOLLOW) == 0) return OsError(what, EEXIST);
  if (::renameat(fromFd, fromName, toFd, toName) != 0) return OsError(what);
  return {};
}

base::Error ShareRoot::RemoveAll(std::string_view rel) const {
  if (stripLeadingSlashes(rel).empty()) return OsError("unlinkat " + path_, EINVAL);
  Parent parent;
  int r = openParent(rel, parent);
  if (r == -EXDEV) return ErrOutside;
  // A folder on the way that is missing, or that is no folder at all ("a.txt/x"): nothing there
  // to remove.
  if (r == -ENOENT || r == -ENOTDIR) return {};
  if (r < 0) return OsError("open " + Where(rel), -r);
  return RemoveEntryAt(parent.fd.Get(), parent.name, Where(rel));
}

base::Error ShareRoot::CopyFile(std::string_view source, std::string_view dest) const {
  auto opener = [this](std::string_view rel, int flags) {
    return [this, rel, flags]() -> base::Result<int> {
      auto [fd, err] = OpenAt(rel, flags | O_NOCTTY | O_NONBLOCK, 0666);
      if (err) return {-1, err};
      return {fd.Release(), {}};
    };
  };
  return CopyFileVia(opener(source, O_RDONLY), opener(dest, O_WRONLY | O_CREAT), Where(source),
                     Where(dest));
}

base::Result<bool> ShareRoot::WouldLieWithin(std::string_view dest, const FileInfo& folder) const {
  std::vector<FileInfo> chain;
  int r = resolve(dest, O_PATH, 0, &chain);
  if (r == -EXDEV) return {false, ErrOutside};
  if (r < 0) return {false, OsError("open " + Where(dest), -r)};
  for (const FileInfo& f : chain) {
    if (f.dev == folder.dev && f.ino == folder.ino) return {true, {}};
  }
  return {false, {}};
}

base::Result<PendingFile> ShareRoot::CreatePending(std::string_view rel, uint32_t mode) const {
  auto [parent, err] = OpenParent(rel);
  if (err) return {{}, err};
  PendingFile out;
  out.where_ = Where(rel);
  struct stat st;
  if (::fstatat(parent.fd.Get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return {{}, OsError("open " + out.where_, EISDIR)};
  }
  // A hidden, unpredictable name beside the target, so that the rename stays on one volume.
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[10];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return {{}, OsError("getrandom")};
    }
    std::string tmp = ".hearth-upload-";
    for (unsigned char c : random) tmp.push_back(kChars[c % 36]);
    int fd = ::openat(parent.fd.Get(), tmp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {{}, OsError("open " + out.where_)};
    }
    out.fd_.Reset(fd);
    out.tmp_ = std::move(tmp);
    out.name_ = std::move(parent.name);
    out.dir_ = std::move(parent.fd);
    return {std::move(out), {}};
  }
  return {{}, OsError("open " + out.where_, EEXIST)};
}

PendingFile& PendingFile::operator=(PendingFile&& o) {
  if (this != &o) {
    if (fd_) ::unlinkat(dir_.Get(), tmp_.c_str(), 0);
    dir_ = std::move(o.dir_);
    fd_ = std::move(o.fd_);
    tmp_ = std::move(o.tmp_);
    name_ = std::move(o.name_);
    where_ = std::move(o.where_);
  }
  return *this;
}

PendingFile::~PendingFile() {
  if (fd_) ::unlinkat(dir_.Get(), tmp_.c_str(), 0);
}

base::Error PendingFile::Commit() {
  if (!fd_) return OsError("rename into " + where_, EBADF);
  int fd = fd_.Release();
  base::Error err;
  if (::close(fd) != 0 && errno != EINTR) err = OsError("close " + where_);
  struct stat st;
  if (!err && ::fstatat(dir_.Get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    err = OsError("rename into " + where_, EISDIR);
  }
  if (!err && ::renameat(dir_.Get(), tmp_.c_str(), dir_.Get(), name_.c_str()) != 0) {
    err = OsError("rename into " + where_);
  }
  if (err) ::unlinkat(dir_.Get(), tmp_.c_str(), 0);
  return err;
}

}  // namespace platform
