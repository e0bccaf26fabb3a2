// TCP for the local listeners and for dialling out. One Socket is one connection; it may be read by
// one task while another writes it. To cut a blocked read from another task, call Shutdown() and
// let the reader's owner close it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace platform {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Reads what is there, up to n bytes; 0 bytes with no error means the peer closed the stream.
  base::Result<size_t> Read(char* buf, size_t n);
  // Writes every byte or fails.
  base::Error WriteAll(std::string_view data);
  // Ends both directions: a blocked Read in another task returns. Safe from any task.
  void Shutdown();
  // Closes the descriptor (idempotent). Only the socket's owner calls it, after Shutdown().
  void Close();
  // The peer's address as "host:port".
  std::string PeerAddress() const;
  // A time limit for reads (zero = none); a read past it fails with a time-out error.
  base::Error SetReadTimeout(std::chrono::milliseconds limit);

 private:
  // Changed only under closeMu_ (by Close), but read without it: Read and Write are never called
  // after Close, and Shutdown takes closeMu_ so it never meets a descriptor being closed. No lock
  // annotation expresses "writes locked, owner's reads not".
  int fd_;
  base::Mutex closeMu_;
};

using SocketPtr = std::shared_ptr<Socket>;

class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks until a connection arrives.
  base::Result<SocketPtr> Accept();

 private:
  int fd_;
};

// Listens on host:port ("" or "0.0.0.0" = every interface) with SO_REUSEADDR, so an agent restarted
// right after a crash binds at once. Errors read "listen tcp HOST:PORT: <reason>".
base::Result<std::unique_ptr<Listener>> Listen(const std::string& host, int port);

// Connects to host:port (a name or an address), giving up after the timeout (zero = the system's).
base::Result<SocketPtr> Dial(const std::string& host, int port,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// Reads lines from a socket through a buffer; the same reader can later hand its buffered bytes on,
// so nothing the peer sent behind a line is lost.
class LineReader {
 public:
  explicit LineReader(SocketPtr socket, size_t bufferSize = 4096);

  // The next line including its newline. A stream that ends before a newline is an error (the
  // unterminated bytes are dropped), as is a failed read.
  base::Result<std::string> ReadLine();
  // Reads up to n bytes, serving buffered bytes first; 0 with no error = end of stream.
  base::Result<size_t> Read(char* buf, size_t n);
  // Reads exactly n bytes or fails.
  base::Error ReadFull(char* buf, size_t n);

  const SocketPtr& socket() const { return socket_; }

 private:
  base::Error fill();

  SocketPtr socket_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// The writer side of a line channel: every Send writes bytes + "\n" in one piece under a lock, so
// lines written by different tasks never interleave.
class LineWriter {
 public:
  explicit LineWriter(SocketPtr socket) : socket_(std::move(socket)) {}

  base::Error Send(std::string_view line);
  // Writes raw bytes under the same lock.
  base::Error Write(std::string_view bytes);

  const SocketPtr& socket() const { return socket_; }

 private:
  base::Mutex mu_;  // held across every write to socket_ (clang 14 cannot say that of a shared_ptr)
  SocketPtr socket_;
};

}  // namespace platform
