#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace platform {

Socket::~Socket() { Close(); }

base::Result<size_t> Socket::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return {static_cast<size_t>(r), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, base::Error::New("read: i/o timeout")};
    return {0, OsError("read")};
  }
}

base::Error Socket::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return OsError("write");
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

void Socket::Shutdown() {
  base::MutexLock lock(closeMu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::Close() {
  base::MutexLock lock(closeMu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string Socket::PeerAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  return std::string(host) + ":" + port;
}

base::Error Socket::SetReadTimeout(std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return OsError("setsockopt");
  return {};
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<SocketPtr> Listener::Accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {std::make_shared<Socket>(fd), {}};
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return {nullptr, OsError("accept")};
  }
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& host, int port) {
  const std::string where =
      "listen tcp " + (host.empty() ? std::string() : host) + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty() || host == "0.0.0.0") {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return {nullptr, base::Error::New(where + ": bad address")};
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, OsError(where + ": socket")};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto err = OsError(where + ": bind");
    ::close(fd);
    return {nullptr, err};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    auto err = OsError(where + ": listen");
    ::close(fd);
    return {nullptr, err};
  }
  return {std::make_unique<Listener>(fd), {}};
}

base::Result<SocketPtr> Dial(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const std::string where = "dial tcp " + host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return {nullptr, base::Error::New(where + ": " + gai_strerror(rc))};
  base::Error last = base::Error::New(where + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = OsError(where + ": socket");
      continue;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ms = timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1;
      int pr;
      do {
        pr = ::poll(&p, 1, ms);
      } while (pr < 0 && errno == EINTR);
      if (pr == 0) {
        ::close(fd);
        last = base::Error::New(where + ": i/o timeout");
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      last = OsError(where + ": connect");
      ::close(fd);
      continue;
    }
    fcntl(fd, F_SETFL, flags);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(res);
    return {std::make_shared<Socket>(fd), {}};
  }
  freeaddrinfo(res);
  return {nullptr, last};
}

LineReader::LineReader(SocketPtr socket, size_t bufferSize)
    : socket_(std::move(socket)), buf_(bufferSize, '\0') {}

base::Error LineReader::fill() {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (end_ == buf_.size()) {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else {
      buf_.resize(buf_.size() * 2);  // a line longer than the buffer: lines have no length limit
    }
  }
  auto [n, err] = socket_->Read(buf_.data() + end_, buf_.size() - end_);
  if (err) return err;
  if (n == 0) return base::Error::New("EOF");
  end_ += n;
  return {};
}

base::Result<std::string> LineReader::ReadLine() {
  size_t scanned = start_;
  for (;;) {
    const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
    if (nl) {
      size_t stop = static_cast<const char*>(nl) - buf_.data() + 1;
      std::string line(buf_.data() + start_, stop - start_);
      start_ = stop;
      return {std::move(line), {}};
    }
    size_t offset = end_ - start_;  // every buffered byte has been searched
    if (base::Error err = fill()) return {"", err};
    scanned = start_ + offset;
  }
}

base::Result<size_t> LineReader::Read(char* buf, size_t n) {
  if (start_ < end_) {
    size_t k = std::min(n, end_ - start_);
    std::memcpy(buf, buf_.data() + start_, k);
    start_ += k;
    return {k, {}};
  }
  return socket_->Read(buf, n);
}

base::Error LineReader::ReadFull(char* buf, size_t n) {
  while (n > 0) {
    auto [k, err] = Read(buf, n);
    if (err) return err;
    if (k == 0) return base::Error::New("unexpected EOF");
    buf += k;
    n -= k;
  }
  return {};
}

base::Error LineWriter::Send(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  return Write(out);
}

base::Error LineWriter::Write(std::string_view bytes) {
  base::MutexLock lock(mu_);
  return socket_->WriteAll(bytes);
}

}  // namespace platform
