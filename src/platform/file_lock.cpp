#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace platform {
namespace {

// Sets (type F_RDLCK / F_WRLCK) or clears (F_UNLCK) the lock on byte 0 without waiting.
int lockByte(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required by description locks
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

FileLock::Attempt FileLock::TryLock(const std::string& path, uint32_t mode, bool exclusive) {
  Attempt a;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    a.err = OsError("open " + path);
    return a;
  }
  if (lockByte(fd, exclusive ? F_WRLCK : F_RDLCK) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EAGAIN || e == EACCES) {
      a.outcome = Outcome::kHeldElsewhere;
    } else {
      a.err = OsError("lock " + path, e);
    }
    return a;
  }
  // The previous holder removes the file while it still holds the byte; if that happened between
  // our open and our lock, the byte we hold is on a file nobody else will look at. Start over then.
  struct stat mine, now;
  if (::fstat(fd, &mine) != 0) {
    a.err = OsError("stat " + path);
    ::close(fd);
    return a;
  }
  if (::stat(path.c_str(), &now) != 0 || now.st_ino != mine.st_ino || now.st_dev != mine.st_dev) {
    ::close(fd);
    a.outcome = Outcome::kHeldElsewhere;
    return a;
  }
  a.outcome = Outcome::kLocked;
  a.lock.reset(new FileLock(path, fd));
  return a;
}

FileLock::~FileLock() { base::Ignore(Release(), "a destructor has nobody to tell"); }

base::Error FileLock::Release() {
  if (fd_ < 0) return {};
  base::Error first;
  // Remove the file only when nobody else holds the byte: for an exclusive holder that is always
  // so; a shared holder checks by trying to turn its lock exclusive.
  if (lockByte(fd_, F_WRLCK) == 0) {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) first = OsError("remove " + path_);
  }
  if (lockByte(fd_, F_UNLCK) != 0 && !first) first = OsError("unlock " + path_);
  if (::close(fd_) != 0 && errno != EINTR && !first) first = OsError("close " + path_);
  fd_ = -1;
  return first;
}

}  // namespace platform
