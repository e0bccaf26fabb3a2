// Buffered reading and writing over the byte sources and sinks of base/io.h, and the adapters that
// make a socket one of them. A connection reads its login line and then its frames through one
// BufReader, so bytes that a peer sent right behind a line are never lost: they wait in the buffer
// for the next frame, or become the start of a transfer stream.
//
// A BufReader or BufWriter is used by one thread at a time (a connection's reading task, its
// writer task); different objects are independent.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "platform/net.h"

namespace peer {

// The buffer size of every connection's reader and writer.
inline constexpr size_t BufferSize = 4096;

// The errors of a source that ended: before anything was asked ("EOF"), or in the middle of a line
// or of a counted read ("unexpected EOF"). Made once; compared by identity.
extern const base::Error ErrEOF;
extern const base::Error ErrUnexpectedEOF;

class BufReader final : public base::Reader {
 public:
  explicit BufReader(std::unique_ptr<base::Reader> source, size_t size = BufferSize);

  // Buffered bytes first; when the buffer is empty, a request of at least the buffer's size is read
  // straight into buf. 0 with no error is the end of the source.
  base::Result<size_t> Read(char* buf, size_t n) override;

  // Exactly n bytes, however the source cuts them, or an error: the source's own, or
  // ErrUnexpectedEOF when it ends first (ErrEOF when it ends before the first byte).
  base::Error ReadFull(char* buf, size_t n);

  // The bytes up to the next newline byte, without it (a carriage return before it stays). A line
  // longer than max bytes is an error once max + 1 bytes have arrived without a newline; the buffer
  // never grows beyond that, whatever the peer sends. A source that ends before the newline gives
  // ErrEOF (nothing buffered) or ErrUnexpectedEOF; its error otherwise.
  base::Result<std::string> ReadLine(size_t max);

  // How many bytes wait in the buffer.
  size_t Buffered() const { return end_ - start_; }

 private:
  base::Error fill();

  std::unique_ptr<base::Reader> source_;
  std::string buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

class BufWriter final : public base::Writer {
 public:
  explicit BufWriter(std::unique_ptr<base::Writer> sink, size_t size = BufferSize);

  // Keeps the bytes until the buffer is full; a write of at least the buffer's size into an empty
  // buffer goes straight to the sink. After a failure every call returns that same error.
  base::Error Write(const char* buf, size_t n) override;
  // Hands every buffered byte to the sink.
  base::Error Flush();

 private:
  std::unique_ptr<base::Writer> sink_;
  std::string buf_;
  size_t used_ = 0;
  base::Error err_;
};

// A socket as a byte source: Read is the socket's. The socket stays shared with its other users.
class SocketReader final : public base::Reader {
 public:
  explicit SocketReader(platform::SocketPtr socket) : socket_(std::move(socket)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return socket_->Read(buf, n); }

 private:
  platform::SocketPtr socket_;
};

// A socket as a byte sink: every byte or the error.
class SocketWriter final : public base::Writer {
 public:
  explicit SocketWriter(platform::SocketPtr socket) : socket_(std::move(socket)) {}
  base::Error Write(const char* buf, size_t n) override {
    return socket_->WriteAll(std::string_view(buf, n));
  }

 private:
  platform::SocketPtr socket_;
};

}  // namespace peer
