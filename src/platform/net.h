// TCP for the local listeners and for dialling out. One Socket is one connection; it may be read by
// one task while another writes it. To cut a blocked read from another task, call Shutdown() and
// let the reader's owner close it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
  // A time limit for each blocked write (zero = none): a peer that takes in nothing for that long
  // makes WriteAll fail with a time-out error.
  base::Error SetWriteTimeout(std::chrono::milliseconds limit);
  // Writes data only if the socket takes all of it now, without waiting: true when written, false
  // when it took nothing (the peer's window is full). Bytes taken in part leave the stream cut in
  // the middle, so the socket is shut down and false returned.
  bool WriteNowOrNever(std::string_view data);

  // The user id of the process that owns the other end of this TCP connection, when that end is
  // on this machine (a loopback connection), looked up through the kernel's socket diagnostics
  // (NETLINK_SOCK_DIAG). An error when the other end is not a local socket or the lookup fails.
  base::Result<uint32_t> PeerUid() const;

 private:
  // Changed only under closeMu_ (by Close), but read without it: Read and Write are never called
  // after Close, and Shutdown takes closeMu_ so it never meets a descriptor being closed. No lock
  // annotation expresses "writes locked, owner's reads not".
  int fd_;
  base::Mutex closeMu_;
};

using SocketPtr = std::shared_ptr<Socket>;

// This process's effective user id, to compare with Socket::PeerUid.
uint32_t OwnUid();

// The IPv4 addresses of this computer's interfaces, host byte order, in the system's order. On
// failure, an empty list and the system's error.
base::Result<std::vector<uint32_t>> InterfaceAddresses();

class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks until a connection arrives.
  base::Result<SocketPtr> Accept();
  // The port it listens on (useful after listening on port 0).
  int Port() const;

 private:
  int fd_;
};

// Listens on host:port ("" or "0.0.0.0" = every interface) with SO_REUSEADDR, so an agent restarted
// right after a crash binds at once. Errors read "listen tcp HOST:PORT: <reason>".
base::Result<std::unique_ptr<Listener>> Listen(const std::string& host, int port);

// Connects to host:port (a name or an address), giving up after the timeout (zero = the system's).
base::Result<SocketPtr> Dial(const std::string& host, int port,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// The error of a line longer than the reader's bound.
inline const base::Error ErrLineTooLong = base::Error::New("line too long");

// Reads lines from a socket through a buffer; the same reader can later hand its buffered bytes on,
// so nothing the peer sent behind a line is lost.
class LineReader {
 public:
  // maxLine bounds the bytes of a line before its newline (0 = no bound); the buffer never grows
  // past what that needs.
  explicit LineReader(SocketPtr socket, size_t bufferSize = 4096, size_t maxLine = 0);

  // The next line including its newline. A stream that ends before a newline is an error (the
  // unterminated bytes are dropped), as is a failed read, and so is a line longer than maxLine
  // (ErrLineTooLong, as soon as the bound is passed; the reader is of no further use then).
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
  size_t maxLine_ = 0;
};

// The writer side of a line channel: every Send writes bytes + "\n" in one piece under a lock, so
// lines written by different tasks never interleave.
class LineWriter {
 public:
  explicit LineWriter(SocketPtr socket) : socket_(std::move(socket)) {}

  base::Error Send(std::string_view line);
  // Writes raw bytes under the same lock.
  base::Error Write(std::string_view bytes);

  // Sends a line without ever waiting: for a task that serves many connections (a push to the UI)
  // and must not hang on one whose peer has stopped reading. While another task is writing, the
  // line is left to that task, which writes it right after its own bytes; otherwise it is written
  // at once if the socket takes it whole (Socket::WriteNowOrNever), else dropped. Only one offered
  // line is kept waiting: a newer one replaces it. Safe from any task.
  void Offer(std::string_view line);

  const SocketPtr& socket() const { return socket_; }

 private:
  // Writes the offered line, if any.
  void writeOfferedLocked() REQUIRES(mu_);
  // Takes over an offered line that arrived while the lock was held by another writer.
  void drainOffered();

  base::Mutex mu_;  // held for every write on the socket
  SocketPtr socket_;
  base::Mutex offeredMu_;
  std::string offered_ GUARDED_BY(offeredMu_);  // "" = none
  std::atomic<bool> hasOffered_{false};
};

}  // namespace platform
