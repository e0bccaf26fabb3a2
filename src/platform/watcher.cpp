/*
 * Watches one folder tree with inotify, one watch per folder, and turns kernel records into
 * WatchEvents carrying a full path and WatchKind bits. Watch clears the old watches and walks the
 * new tree through addTreeLocked, which records each watch descriptor's folder in dirs_; Next
 * reads kernel records, watches folders that appear, drops folders moved away, and queues the rest
 * in pending_, handing out one per call. mu_ guards all this state but is released while Next
 * blocks in poll, so Watch and Close can run meanwhile. Close sets closed_ and writes the eventfd,
 * which wakes poll so the loop head returns the error.
 */
#include "platform/watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/escape.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/os_error.h"

namespace platform {
namespace {

// IN_ONLYDIR makes inotify_add_watch fail when the path is not a folder by the time it is added.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Several inotify bits may meet in one result, e.g. IN_MOVED_TO|IN_ISDIR gives kWatchCreate; bits
// not listed here, such as IN_IGNORED, give 0, which Next drops.
uint32_t kindsOf(uint32_t mask) {
  uint32_t k = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) k |= kWatchCreate;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) k |= kWatchDelete;
  if (mask & IN_MODIFY) k |= kWatchModify;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) k |= kWatchRename;
  if (mask & IN_ATTRIB) k |= kWatchAttrib;
  return k;
}

// "/a/b//" becomes "/a/b" and "//" becomes "/", so paths compare equal however they were typed.
std::string trimmed(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

// A byte of 0x80 or more is kept only as part of a whole UTF-8 sequence, so a lone 0xFF comes out
// as \xff; ASCII tries the short escape first, then writes control bytes and DEL as \xNN.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  auto hexEscape = [&out](unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Well-formed characters stay as they are; a stray byte is written as \xNN.
      if (size_t n = base::Utf8SequenceLength(s, i)) {
        out.append(s.substr(i, n));
        // The loop's own ++i adds the last step: a 3-byte character at i=4 resumes at i=7.
        i += n - 1;
      } else {
        hexEscape(c);
      }
    } else if (!base::AppendShortEscape(out, static_cast<char>(c))) {
      if (c < 0x20 || c == 0x7F) {
        hexEscape(c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string WatchEvent::Text() const {
  static const char* const names[] = {"CREATE", "DELETE", "MODIFY", "RENAME", "ATTRIB"};
  std::string out = Quote(path) + ": ";
  bool first = true;
  // Bit i of kinds names names[i], so kinds 5 gives "CREATE|MODIFY"; kinds 0 leaves only the
  // quoted path and ": ".
  for (int i = 0; i < 5; ++i) {
    if (!(kinds & (1u << i))) continue;
    if (!first) out.push_back('|');
    first = false;
    out += names[i];
  }
  return out;
}

base::Result<std::unique_ptr<Watcher>> Watcher::Create(size_t watchCap) {
  // Non-blocking, so a read after poll finds EAGAIN instead of hanging, and Next simply loops.
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return {nullptr, OsError("inotify_init")};
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto err = OsError("eventfd");
    ::close(fd);
    return {nullptr, err};
  }
  return {std::unique_ptr<Watcher>(new Watcher(fd, wake, watchCap)), {}};
}

Watcher::~Watcher() {
  ::close(fd_);
  ::close(wakeFd_);
}

namespace {

// Calls visit with each folder directly inside dir (links are not followed).
template <class Visit>
void forEachSubfolder(const std::string& dir, Visit visit) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    std::string child = dir + "/" + e->d_name;
    // Some file systems leave d_type unknown; lstat then decides without following a link, as
    // DT_LNK is already not DT_DIR.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) visit(child);
  }
  closedir(d);
}

// dir and every folder below it.
size_t countFolders(const std::string& dir) {
  // A folder that cannot be opened still counts as one.
  size_t n = 1;
  forEachSubfolder(dir, [&n](const std::string& child) { n += countFolders(child); });
  return n;
}

std::string maxUserWatches() {
  FILE* f = std::fopen("/proc/sys/fs/inotify/max_user_watches", "r");
  if (!f) return "?";
  unsigned long v = 0;
  bool ok = std::fscanf(f, "%lu", &v) == 1;
  std::fclose(f);
  return ok ? std::to_string(v) : "?";
}

}  // namespace

void Watcher::addTreeLocked(const std::string& dir) {
  // The watcher's own cap sets ENOSPC like the kernel, so both limits take one path: with
  // watchCap_ 3 and three folders watched, the fourth is counted left out.
  int wd = watchCap_ > 0 && dirs_.size() >= watchCap_ ? (errno = ENOSPC, -1)
                                                      : inotify_add_watch(fd_, dir.c_str(), kMask);
  if (wd < 0) {
    // At the watch limit nothing below this folder can be watched either.
    if (errno == ENOSPC) leftOut_ += countFolders(dir);
    return;
  }
  dirs_[wd] = dir;
  forEachSubfolder(dir, [this](const std::string& child) { addTreeLocked(child); });
}

void Watcher::reportLimitLocked() {
  // limitLogged_ is reset only by Watch, so later left-out folders add to leftOut_ without a
  // second log.
  if (leftOut_ == 0 || limitLogged_) return;
  limitLogged_ = true;
  base::Log("watch limit reached:", leftOut_, "folders of", Quote(root_),
            "are not watched, and changes in them are not pushed; the limit is the setting "
            "fs.inotify.max_user_watches (now",
            maxUserWatches() + "), which root can raise with sysctl");
}

size_t Watcher::LeftOut() {
  std::lock_guard lock(mu_);
  return leftOut_;
}

void Watcher::dropTreeLocked(const std::string& dir) {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    const std::string& p = it->second;
    if (p == dir ||
        (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/')) {
      inotify_rm_watch(fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Watcher::Watches(const std::string& root) {
  std::lock_guard lock(mu_);
  // Only true while the root's own watch is in dirs_; the IN_IGNORED record after its deletion
  // removes it.
  if (root.empty() || root_ != trimmed(root)) return false;
  for (const auto& [wd, path] : dirs_) {
    if (path == root_) return true;
  }
  return false;
}

base::Error Watcher::Watch(const std::string& root) {
  std::lock_guard lock(mu_);
  // Records of the old watches still queued in the kernel find no entry in dirs_ and are skipped
  // in Next.
  for (const auto& [wd, path] : dirs_) inotify_rm_watch(fd_, wd);
  dirs_.clear();
  leftOut_ = 0;
  limitLogged_ = false;
  if (root.empty()) return {};
  std::string dir = trimmed(root);
  struct stat st;
  // On failure root_ keeps the old tree's name, but dirs_ is empty, so Watches of it reports
  // false.
  if (stat(dir.c_str(), &st) != 0) return OsError("watch " + root);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("watch " + root + ": not a folder");
  root_ = dir;
  addTreeLocked(dir);
  reportLimitLocked();
  return {};
}

base::Result<WatchEvent> Watcher::Next() {
  // Aligned so the cast to inotify_event below is valid.
  alignas(inotify_event) char buf[16384];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return {{}, base::Error::New("watcher closed")};
      if (!pending_.empty()) {
        WatchEvent ev = std::move(pending_.front());
        pending_.pop_front();
        return {std::move(ev), {}};
      }
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return {{}, OsError("watcher poll")};
    }
    // The eventfd is never drained, so after Close every poll returns at once and the loop head
    // reports closed_.
    if (fds[1].revents) continue;  // Close() woke us; the loop head reports it
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return {{}, OsError("watcher read")};
    }
    std::lock_guard lock(mu_);
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      // Each record is its header plus len bytes of padded name.
      p += sizeof(inotify_event) + ev->len;
      // An overflow means records were lost; it names no folder and yields no event.
      if (ev->mask & IN_Q_OVERFLOW) continue;
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;  // a watch of an earlier tree
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(it);
        continue;
      }
      std::string path = it->second;
      if (ev->len > 0 && ev->name[0] != '\0') path += "/" + std::string(ev->name);
      if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
        // New subfolders are walked, but a file made in one before its watch took hold is not
        // reported.
        addTreeLocked(path);
        reportLimitLocked();
      }
      // A folder moved out of the tree keeps its watches, which would go on reporting under its
      // old path: drop them.
      if ((ev->mask & IN_ISDIR) && (ev->mask & IN_MOVED_FROM)) dropTreeLocked(path);
      uint32_t kinds = kindsOf(ev->mask);
      if (kinds == 0) continue;
      // A folder's own deletion or move is also reported by its parent; only the root has none.
      if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && it->second != root_) continue;
      pending_.push_back({std::move(path), kinds});
    }
  }
}

void Watcher::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  uint64_t one = 1;
  // Only a non-zero counter matters, so a failing write is ignored.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace platform
