// Scripted agents and devices for the relay's tests: plain blocking loopback sockets that speak
// the login lines and then move raw bytes, with a read time limit so that no test can hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/json.h"
#include "config.h"
#include "keys.h"
#include "records.h"
#include "relay.h"

namespace relay::testing {

// One TCP connection to 127.0.0.1:port.
class Wire {
 public:
  explicit Wire(int port, std::chrono::milliseconds readLimit = std::chrono::seconds(10)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect: " + std::string(strerror(errno)));
    }
    timeval tv{};
    tv.tv_sec = readLimit.count() / 1000;
    tv.tv_usec = (readLimit.count() % 1000) * 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Wire() { Close(); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  int fd() const { return fd_; }

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send: " + std::string(strerror(errno)));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void WriteLine(const std::string& line) { Write(line + "\n"); }
  template <class R>
  void WriteRecord(const R& r) {
    WriteLine(base::json::Marshal(r));
  }

  // The next line without its newline; throws on a time-out or the end of the stream.
  std::string ReadLine() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!fill()) throw std::runtime_error("no line: " + end_);
    }
  }
  ActionPacket ReadAction() {
    ActionPacket p;
    std::string l = ReadLine();
    if (base::json::Unmarshal(l, p)) throw std::runtime_error("not an action: " + l);
    return p;
  }

  // Exactly n bytes; throws when they do not come.
  std::string ReadExactly(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) throw std::runtime_error("short read: " + end_);
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Everything up to the end of the stream; throws on a time-out.
  std::string ReadToEnd() {
    while (fill()) {
    }
    if (end_ != "eof") throw std::runtime_error("no end: " + end_);
    std::string out;
    out.swap(buf_);
    return out;
  }

  // True when the stream ends (or is reset) within the read limit, with nothing more to read.
  bool Ended() {
    if (!buf_.empty()) return false;
    return !fill() && buf_.empty() && (end_ == "eof" || end_.find("reset") != std::string::npos);
  }

  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  bool fill() {
    char b[65536];
    ssize_t n = recv(fd_, b, sizeof b, 0);
    if (n > 0) {
      buf_.append(b, static_cast<size_t>(n));
      return true;
    }
    end_ = n == 0 ? "eof" : strerror(errno);
    return false;
  }

  int fd_ = -1;
  std::string buf_;
  std::string end_;
};

// Login lines as the agent writes them.
inline AuthPacket AgentDaemonLogin(const std::string& account, const std::string& token,
                                   const std::string& ip = "192.168.1.20",
                                   const std::string& localToken = "LocalTokenABCDEF") {
  AuthPacket a;
  a.Account = account;
  a.Name = "homepc";
  a.Token = token;
  a.Kind = "dmp";
  a.CID = NewID();
  a.Cmd = "Signin";
  a.Key = localToken;
  a.IP = ip;
  return a;
}

inline AuthPacket AgentLogin(const std::string& token, const std::string& kind,
                             const std::string& remoteID) {
  AuthPacket a;
  a.Name = "homepc";
  a.Token = token;
  a.Kind = kind;
  a.CID = NewID();
  a.RemoteID = remoteID;
  a.Cmd = "Signin";
  return a;
}

inline AuthPacket DeviceLogin(const std::string& account, const std::string& token,
                              const std::string& kind, const std::string& remoteID = "",
                              const std::string& name = "phone") {
  AuthPacket a;
  a.Account = account;
  a.Name = name;
  a.Token = token;
  a.Kind = kind;
  a.RemoteID = remoteID;
  return a;
}

// Reads the key message and opens it with the key-encryption key; throws when it is not one.
inline std::string ReadConnectionKey(Wire& w, const std::string& kek) {
  ActionPacket p = w.ReadAction();
  if (p.Status != 200 || p.Cmd != "Pipe") {
    throw std::runtime_error("not a key message: " + base::json::Marshal(p));
  }
  auto [key, err] = OpenKeyMessageData(kek, p.Data);
  if (err) throw std::runtime_error("key message does not open: " + err.Text());
  return key;
}

// A relay (and router) running in this process on ports the system picked.
class RunningRelay {
 public:
  explicit RunningRelay(Config c) : server_(std::move(c)) {
    if (auto err = server_.Listen()) throw std::runtime_error(err.Text());
    thread_ = std::thread([this] {
      base::Ignore(server_.Run(), "a loop that cannot run fails the test's first login");
    });
  }
  ~RunningRelay() {
    server_.Stop();
    thread_.join();
  }
  int port() { return server_.RelayPort(); }
  int routerPort() { return server_.RouterPort(); }
  const Server::Stats& stats() { return server_.stats(); }

 private:
  Server server_;
  std::thread thread_;
};

inline Config TestConfig() {
  Config c;
  c.relayListen.push_back({"127.0.0.1", 0});
  c.routerListen.push_back({"127.0.0.1", 0});
  c.relays = {"127.0.0.1:7001", "127.0.0.1:7002"};
  c.accounts["alice"] = {"alice", "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1", int64_t{1} << 40};
  c.accounts["bob"] = {"bob", "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2", int64_t{1} << 40};
  c.loginTimeout = std::chrono::seconds(5);
  c.pairTimeout = std::chrono::seconds(5);
  c.idleTimeout = std::chrono::seconds(30);
  c.freeFailures = 1000;  // every test client comes from 127.0.0.1
  return c;
}

}  // namespace relay::testing
