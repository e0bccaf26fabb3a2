// A lock on a lock file: one byte at offset 0, taken with fcntl. The database uses it so that only
// one holder at a time has its file ("data.dat.lock" beside "data.dat").
//
// The lock is taken on the open file description (F_OFD_SETLK), not on the process (F_SETLK): with
// process locks a second open of the same file in the same process would be granted at once, and
// closing any descriptor of the lock file would silently drop the first holder's lock. Description
// locks conflict with each other and with classic fcntl locks of other processes alike, so a second
// holder waits whether it is another process or the same one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

class FileLock {
 public:
  // What one attempt gave.
  enum class Outcome { kLocked, kHeldElsewhere, kFailed };

  struct Attempt {
    Outcome outcome = Outcome::kFailed;
    std::unique_ptr<FileLock> lock;  // set only for kLocked
    base::Error err;                 // set only for kFailed: the system's error
  };

  // One non-blocking try: opens (creating when missing, with permission bits `mode`) the file at
  // path and locks byte 0, exclusively or shared. kHeldElsewhere when a conflicting lock is held by
  // another open of the file (in this or another process); the caller decides whether to wait and
  // try again. A lock won on a file that was removed or replaced meanwhile (a previous holder
  // deleting it at release) is dropped and reported as kHeldElsewhere, so the caller simply retries
  // on the file now at the path.
  static Attempt TryLock(const std::string& path, uint32_t mode, bool exclusive);

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases like Release() if that was not called; errors are dropped.
  ~FileLock();

  // Deletes the lock file, unlocks the byte and closes the file. The file is removed while the byte
  // is still held: a waiter that gets the byte afterwards sees that its file is no longer the one
  // at the path and starts over, so two holders can never both believe they hold the lock. A shared
  // holder removes the file only when it can turn its lock exclusive at once (no other holder
  // left). Returns the first failure (the system's error); the remaining steps still run. Releasing
  // twice does nothing.
  base::Error Release();

  const std::string& Path() const { return path_; }

 private:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;
};

}  // namespace platform
