#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/beneath.h"
#include "platform/os_error.h"
#include "platform/path.h"

namespace platform {
namespace {

// Keeps fd when it is a regular file (clearing O_NONBLOCK, which kept the open of a named pipe
// from waiting for a writer) and returns it, with its size in *size; otherwise closes it and
// returns -1 with errno set (EINVAL for a file that is not regular).
int keepRegular(int fd, off_t* size) {
  if (fd < 0) return -1;
  struct stat st {};
  int e = 0;
  if (fstat(fd, &st) != 0) {
    e = errno;
  } else if (!S_ISREG(st.st_mode)) {
    e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (e != 0) {
    close(fd);
    errno = e;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  if (size != nullptr) *size = st.st_size;
  return fd;
}

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A descriptor of the regular file at path, or -1 with errno set (EINVAL for a non-regular file).
int openRegular(const std::string& path, off_t* size) {
  return keepRegular(open(OsPath(path).c_str(), kReadFlags), size);
}

base::Error openError(const std::string& path) {
  if (errno == EINVAL) return base::Error::New("open " + path + ": not a regular file");
  return OsError("open " + path);
}

base::Result<File> adopt(int fd, const std::string& path) {
  std::FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    base::Error err = OsError("open " + path);
    close(fd);
    return {nullptr, err};
  }
  return {File(f), {}};
}

}  // namespace

base::Result<File> OpenRead(const std::string& path) {
  int fd = openRegular(path, nullptr);
  if (fd < 0) return {nullptr, openError(path)};
  return adopt(fd, path);
}

base::Result<UniqueFd> OpenReadFd(const ShareRoot& root, std::string_view rel) {
  auto [opened, err] = root.OpenAt(rel, kReadFlags);
  if (err) return {{}, err};
  int fd = keepRegular(opened.Release(), nullptr);
  if (fd < 0) return {{}, openError(root.Where(rel))};
  return {UniqueFd(fd), {}};
}

base::Result<File> OpenRead(const ShareRoot& root, std::string_view rel) {
  auto [fd, err] = OpenReadFd(root, rel);
  if (err) return {nullptr, err};
  return adopt(fd.Release(), root.Where(rel));
}

base::Result<std::string> ReadAll(const std::string& path) {
  off_t size = 0;
  int fd = openRegular(path, &size);
  if (fd < 0) return {"", openError(path)};
  std::string out;
  out.resize(size > 0 ? static_cast<size_t>(size) : 0);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() + 4096);  // the file grew, or size was 0
    ssize_t n = read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Error err = OsError("read " + path);
      close(fd);
      return {"", err};
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(used);
  return {std::move(out), {}};
}

bool OpensNonEmpty(const std::string& path) {
  off_t size = 0;
  int fd = openRegular(path, &size);
  if (fd < 0) return false;
  close(fd);
  return size > 0;
}

}  // namespace platform
