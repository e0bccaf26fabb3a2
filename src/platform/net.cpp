/*
 * Wraps POSIX TCP descriptors in Socket and Listener, with Listen, Accept and Dial producing
 * connections shared as SocketPtr. LineReader sits on one socket's read side and keeps unread
 * bytes in buf_ between start_ and end_, so ReadLine and the raw Read and ReadFull draw from the
 * same stream. LineWriter makes every write go through mu_, and Offer parks one line in offered_
 * for the current or next holder of mu_ to write. PeerUid asks the kernel's netlink socket
 * diagnostics who owns a loopback peer.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace platform {

Socket::~Socket() { Close(); }

// Retries on EINTR. Once a limit set by SetReadTimeout passes, recv fails with EAGAIN or
// EWOULDBLOCK, which becomes the time-out error rather than an OS error text.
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
    // MSG_NOSIGNAL makes a write to a vanished peer fail with EPIPE instead of raising SIGPIPE;
    // send may take only part, so the loop drops what went and sends the rest.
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
  // Splits milliseconds into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000;
  // zero sets both to zero, which the socket option takes as no limit.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return OsError("setsockopt");
  return {};
}

base::Error Socket::SetWriteTimeout(std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return OsError("setsockopt");
  return {};
}

bool Socket::WriteNowOrNever(std::string_view data) {
  ssize_t r;
  do {
    // MSG_DONTWAIT makes only this call non-blocking, leaving the descriptor's mode alone for
    // other tasks. A 10-byte line of which 4 bytes are taken gives r = 4 and a shutdown.
    r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r == static_cast<ssize_t>(data.size())) return true;
  if (r > 0) Shutdown();  // half a line went out: nothing after it could be read right
  return false;
}

namespace {

// Fills an inet_diag address field (four 32-bit words) from a socket address; the family, or 0.
int diagAddress(const sockaddr_storage& ss, __be32 out[4], __be16& port) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    // For IPv4 only the first word is set; the other three stay zero from the request's
    // value-initialisation. Ports stay in network byte order.
    out[0] = a.sin_addr.s_addr;
    port = a.sin_port;
    return AF_INET;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(out, &a.sin6_addr, 16);
    port = a.sin6_port;
    return AF_INET6;
  }
  return 0;
}

}  // namespace

base::Result<uint32_t> Socket::PeerUid() const {
  sockaddr_storage local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return {0, OsError("getsockname")};
  }
  len = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    return {0, OsError("getpeername")};
  }
  // Ask for the socket whose own end is the peer's address and whose other end is ours: that is
  // the peer's socket, and the kernel says which user it belongs to.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  // The peer's address fills the source fields and ours the destination, so the match is the
  // peer's own socket; mixed families, such as an IPv4 local end with an IPv6 peer, are refused.
  int family = diagAddress(peer, msg.req.id.idiag_src, msg.req.id.idiag_sport);
  if (family == 0 || diagAddress(local, msg.req.id.idiag_dst, msg.req.id.idiag_dport) != family) {
    return {0, base::Error::New("peer uid: not a TCP/IP connection")};
  }
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return {0, OsError("peer uid: netlink socket")};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // Starts as the no-answer error, kept when the reply is neither an error nor a diagnostic
  // message; one result lets every path reach the single close of nl.
  base::Result<uint32_t> out{0, base::Error::New("peer uid: no answer")};
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    out.err = OsError("peer uid: netlink send");
  } else {
    // A short wait at most: the kernel answers at once or not at all.
    timeval tv{1, 0};
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do {
      n = ::recv(nl, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      out.err = OsError("peer uid: netlink receive");
    } else {
      // The answer is one message: the socket's diagnostics, or an error.
      size_t size = static_cast<size_t>(n);
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
      // Reads the header only when it was fully received and its stated length fits in the bytes
      // received.
      if (size >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= size) {
        if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // nlmsgerr carries the negated errno; ENOENT means no socket matched, so the other end
          // belongs to another host.
          errno = -e->error;
          out.err = errno == ENOENT ? base::Error::New("peer uid: the other end is not local")
                                    : OsError("peer uid");
        } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                   h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
          out = {d->idiag_uid, {}};
        }
      }
    }
  }
  ::close(nl);
  return out;
}

uint32_t OwnUid() { return ::geteuid(); }

base::Result<std::vector<uint32_t>> InterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {{}, OsError("getifaddrs")};
  std::vector<uint32_t> addresses;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return {std::move(addresses), {}};
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<SocketPtr> Listener::Accept() {
  for (;;) {
    // A connection aborted before it was taken (ECONNABORTED) is skipped; TCP_NODELAY sends short
    // lines at once instead of holding them back.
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

int Listener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return 0;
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
    // The error text is built before close so that close cannot overwrite errno first.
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
  // Each address getaddrinfo returns is tried in turn, and the error from the last one tried is
  // reported.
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
    // Non-blocking only while connecting, so poll can bound the wait; the saved flags come back
    // once connected, so Read and WriteAll block as usual.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // A non-positive timeout makes poll wait without limit, leaving the end to the kernel's own
      // connect time-out.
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
      // SO_ERROR holds the connect result once the socket is writable; copying it into errno lets
      // OsError below name the cause.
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

LineReader::LineReader(SocketPtr socket, size_t bufferSize, size_t maxLine)
    : socket_(std::move(socket)), buf_(bufferSize, '\0'), maxLine_(maxLine) {}

base::Error LineReader::fill() {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (end_ == buf_.size()) {
    // Buffer full at the end: first move the unread tail to the front, growing only when nothing
    // has been consumed.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    } else {
      // A line longer than the buffer. With a bound, the buffer stops at bound + newline.
      size_t grown = buf_.size() * 2;
      // With bufferSize 4096 and maxLine 5000 the buffer grows once to 5001 (the smaller of 8192
      // and 5001) and never again, since each later doubling is capped back to 5001.
      if (maxLine_ > 0) grown = std::min(grown, maxLine_ + 1);
      if (grown <= buf_.size()) return ErrLineTooLong;
      buf_.resize(grown);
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
    // Searches only bytes not yet searched: after a fill, scanning resumes where the last search
    // ended, counted from start_ because fill may have moved the unread bytes to the front.
    const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned);
    if (nl) {
      size_t stop = static_cast<const char*>(nl) - buf_.data() + 1;
      std::string line(buf_.data() + start_, stop - start_);
      start_ = stop;
      return {std::move(line), {}};
    }
    size_t offset = end_ - start_;  // every buffered byte has been searched
    // More than maxLine bytes with no newline: with maxLine 5000 and a full 5001-byte buffer,
    // offset 5001 ends the read before another fill.
    if (maxLine_ > 0 && offset > maxLine_) return {"", ErrLineTooLong};
    if (base::Error err = fill()) return {"", err};
    scanned = start_ + offset;
  }
}

base::Result<size_t> LineReader::Read(char* buf, size_t n) {
  // Buffered bytes are returned alone, even if fewer than n, so one call never mixes buffer and
  // socket.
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
  base::Error err;
  {
    base::MutexLock lock(mu_);
    err = socket_->WriteAll(bytes);
    // Written while mu_ is still held, so the offered line follows these bytes and never cuts into
    // another writer's, even when WriteAll failed.
    writeOfferedLocked();
  }
  // Picks up a line offered after the check above but before the lock was released.
  drainOffered();
  return err;
}

void LineWriter::Offer(std::string_view line) {
  {
    base::MutexLock lock(offeredMu_);
    offered_.assign(line);
    offered_.push_back('\n');
    // Set while offeredMu_ is held, so writeOfferedLocked, which clears it under the same lock,
    // cannot lose a line stored between its swap and its clear.
    hasOffered_.store(true);
  }
  drainOffered();
}

void LineWriter::writeOfferedLocked() {
  if (!hasOffered_.load()) return;
  std::string line;
  {
    base::MutexLock lock(offeredMu_);
    line.swap(offered_);
    hasOffered_.store(false);
  }
  // The result is ignored: a line the socket does not take whole is dropped.
  if (!line.empty()) socket_->WriteNowOrNever(line);
}

void LineWriter::drainOffered() {
  // Whoever holds the writer's lock writes an offered line before letting go; one that arrived
  // after that look is taken here, unless yet another writer holds the lock (it looks again).
  while (hasOffered_.load()) {
    // TryLock rather than Lock so Offer never waits behind a blocked write; the loop looks again
    // after Unlock because another line may be offered in between.
    if (!mu_.TryLock()) return;
    writeOfferedLocked();
    mu_.Unlock();
  }
}

}  // namespace platform
