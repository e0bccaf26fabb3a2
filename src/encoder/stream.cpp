#include "encoder/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace encoder {

base::Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t count = std::min(n, data_.size());
  if (count > 0) std::memcpy(buf, data_.data(), count);
  data_.remove_prefix(count);
  return {count, {}};
}

base::Error StringWriter::Write(const char* buf, size_t n) {
  out_.append(buf, n);
  return {};
}

base::Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return {static_cast<size_t>(got), {}};
    if (errno != EINTR) return {0, platform::OsError("encoder: read")};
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
      return platform::OsError("encoder: write");
    }
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

}  // namespace encoder
