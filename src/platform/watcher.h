// A file-system watcher over one folder tree (inotify). Folders created inside the tree are watched
// as they appear. Events and errors come out of one blocking Next(), for one reader task; Watch()
// may be called from any task at any time to move the watcher to another tree.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace platform {

enum WatchKind : uint32_t {
  kWatchCreate = 1,
  kWatchDelete = 2,
  kWatchModify = 4,
  kWatchRename = 8,
  kWatchAttrib = 16,
};

struct WatchEvent {
  std::string path;
  uint32_t kinds = 0;
  // The event as one text: the quoted path, ": ", and the kinds joined by "|" in the order
  // CREATE, DELETE, MODIFY, RENAME, ATTRIB.
  std::string Text() const;
};

// The path as a double-quoted string with backslash escapes.
std::string Quote(std::string_view s);

class Watcher {
 public:
  // watchCap, when not 0, is a limit on watches of the watcher's own below the kernel's (tests
  // use it to meet the limit without changing the system's setting).
  static base::Result<std::unique_ptr<Watcher>> Create(size_t watchCap = 0);
  ~Watcher();

  // Watches root and every folder below it, replacing whatever was watched before. An empty root
  // stops watching. Folders that cannot be watched (gone, no permission, watch limit) are skipped.
  // When the kernel's limit on watches is met, that is logged once for this root (also when it is
  // met later by a new folder): how many folders are left out (each with every folder below it)
  // and the setting that raises the limit, fs.inotify.max_user_watches.
  base::Error Watch(const std::string& root);

  // The folders of the watched tree left out at the watch limit so far.
  size_t LeftOut();

  // True while root (as given to Watch) is the watched tree and its own folder is still watched;
  // false once it was deleted or moved away, or when another tree is watched.
  bool Watches(const std::string& root);

  // Blocks until the next event; an error (the watcher was closed or broke) ends the stream.
  base::Result<WatchEvent> Next();

  // Ends the stream: a blocked Next returns an error.
  void Close();

 private:
  explicit Watcher(int fd, int wakeFd, size_t watchCap)
      : fd_(fd), wakeFd_(wakeFd), watchCap_(watchCap) {}
  void addTreeLocked(const std::string& dir);
  // Logs the folders left out at the watch limit, once per watched root.
  void reportLimitLocked();
  void dropTreeLocked(const std::string& dir);

  int fd_;
  int wakeFd_;
  std::mutex mu_;
  std::map<int, std::string> dirs_;  // watch descriptor -> folder path
  std::string root_;
  std::deque<WatchEvent> pending_;
  bool closed_ = false;
  size_t watchCap_;
  size_t leftOut_ = 0;
  bool limitLogged_ = false;
};

}  // namespace platform
