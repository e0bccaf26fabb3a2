#include "platform/fd_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

namespace platform {

base::Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return {static_cast<size_t>(got), {}};
    if (errno != EINTR) return {0, OsError("read")};
  }
}

base::Error FdWriter::Write(const char* buf, size_t n) {
  while (n > 0) {
    ssize_t put;
    if (!notSocket_) {
      // send() with MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a signal that would
      // end the process; on anything but a socket it fails with ENOTSOCK and we fall back.
      put = ::send(fd_, buf, n, MSG_NOSIGNAL);
      if (put < 0 && errno == ENOTSOCK) {
        notSocket_ = true;
        continue;
      }
    } else {
      put = ::write(fd_, buf, n);
    }
    if (put < 0) {
      if (errno == EINTR) continue;
      return OsError("write");
    }
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

}  // namespace platform
