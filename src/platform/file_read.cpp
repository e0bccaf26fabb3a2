#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"

namespace platform {
namespace {

std::string osPath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// A descriptor of the regular file at path, or -1 with errno set (EINVAL for a non-regular file).
// O_NONBLOCK keeps the open of a named pipe from waiting for a writer; it is cleared again for the
// regular file that we keep.
int openRegular(const std::string& path, off_t* size) {
  int fd = open(osPath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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

}  // namespace

base::Result<File> OpenRead(const std::string& path) {
  int fd = openRegular(path, nullptr);
  if (fd < 0) {
    if (errno == EINVAL)
      return {nullptr, base::Error::New("open " + path + ": not a regular file")};
    return {nullptr, OsError("open " + path)};
  }
  std::FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    base::Error err = OsError("open " + path);
    close(fd);
    return {nullptr, err};
  }
  return {File(f), {}};
}

base::Result<std::string> ReadAll(const std::string& path) {
  off_t size = 0;
  int fd = openRegular(path, &size);
  if (fd < 0) {
    if (errno == EINVAL) return {"", base::Error::New("open " + path + ": not a regular file")};
    return {"", OsError("open " + path)};
  }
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
