// Byte sources and sinks over file descriptors (files and sockets), for copy loops such as the
// stream cipher's.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "base/io.h"

namespace platform {

// Reads a blocking file descriptor (a file or a socket) that the caller owns and closes. An
// interrupted read is retried; a non-blocking descriptor that has nothing to give reports EAGAIN
// as a failure. Errors read "read: <system text>".
class FdReader final : public base::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Writes every byte to a blocking file descriptor that the caller owns and closes, looping over
// short writes and retrying interrupted ones. On a socket the write never raises SIGPIPE: a peer
// that has gone away is the error EPIPE. (A pipe whose reader has gone still raises SIGPIPE unless
// the process ignores it.) Errors read "write: <system text>".
class FdWriter final : public base::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Error Write(const char* buf, size_t n) override;

 private:
  int fd_;
  bool notSocket_ = false;  // learnt at the first write: plain write(2) from then on
};

}  // namespace platform
