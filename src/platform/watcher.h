// A file-system watcher over one folder tree (inotify). Folders created inside the tree are watched
// as they appear. Events and errors come out of one blocking Next(), for one reader task; Watch()
// may be called from any task at any time to move the watcher to another tree.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/thread_annotations.h"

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
  static base::Result<std::unique_ptr<Watcher>> Create();
  ~Watcher();

  // Watches root and every folder below it, replacing whatever was watched before. An empty root
  // stops watching. Folders that cannot be watched (gone, no permission, watch limit) are skipped.
  base::Error Watch(const std::string& root);

  // True while root (as given to Watch) is the watched tree and its own folder is still watched;
  // false once it was deleted or moved away, or when another tree is watched.
  bool Watches(const std::string& root);

  // Blocks until the next event; an error (the watcher was closed or broke) ends the stream.
  base::Result<WatchEvent> Next();

  // Ends the stream: a blocked Next returns an error.
  void Close();

 private:
  explicit Watcher(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  void addTreeLocked(const std::string& dir) REQUIRES(mu_);
  void dropTreeLocked(const std::string& dir) REQUIRES(mu_);

  int fd_;
  int wakeFd_;
  base::Mutex mu_;
  std::map<int, std::string> dirs_ GUARDED_BY(mu_);  // watch descriptor -> folder path
  std::string root_ GUARDED_BY(mu_);
  std::deque<WatchEvent> pending_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace platform
