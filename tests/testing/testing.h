// Helpers for tests and benchmarks: temporary folders and files, a captured log, loopback sockets,
// and stand-ins for the other side of each wire: a router, a relay, a device, the agent process and
// an admin client. Nothing here uses GoogleTest, so benchmarks link it too. Every socket is on the
// loopback interface; every listener takes a free port from the system.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "peer/bufio.h"
#include "peer/frame.h"
#include "peer/wire.h"
#include "platform/net.h"

namespace testing_support {

using namespace std::chrono_literals;

// ---- files ----------------------------------------------------------------------------------

// A fresh folder under TMPDIR (else /tmp), removed with everything in it when dropped.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "hearth-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + rel, with rel's backslashes written as '/'.
  std::string at(const std::string& rel) const;

 private:
  std::string path_;
};

// Writes bytes to path, making its folders; false on failure.
bool WriteFile(const std::string& path, const std::string& bytes);
// The file's bytes, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
// n reproducible pseudo-random bytes.
std::string Noise(size_t n, uint32_t seed = 1);
// A small valid JPEG of w x h pixels (gradient), as the thumbnail tests need.
std::string Jpeg(int w, int h);

// ---- the log --------------------------------------------------------------------------------

// While alive, this process's standard error goes to a file, so a test can look for log lines.
// One at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const;
  // How many times text occurs in the log.
  size_t Count(const std::string& text) const;
  // Waits until the log holds text (true) or the limit passes (false).
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = 10s) const;

 private:
  int saved_ = -1;
  std::string path_;
};

// Polls cond every few milliseconds until it holds (true) or the limit passes (false).
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

// ---- sockets --------------------------------------------------------------------------------

// A listening socket on 127.0.0.1, on port (0: one the system chooses).
class TestListener {
 public:
  explicit TestListener(int port = 0);
  ~TestListener();
  int port() const { return port_; }
  // The next connection, or nullptr after the limit (or once Stop was called).
  platform::SocketPtr Accept(std::chrono::milliseconds limit = 10s);
  // Makes every waiting and later Accept return nullptr.
  void Stop();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Two ends of one loopback TCP connection: first dialled, second accepted. firstFd is the first
// end's descriptor, for Reset.
struct Pair {
  platform::SocketPtr first, second;
  int firstFd = -1;
};
Pair TcpPair();
// Ends the connection of sock (whose descriptor is fd) with a reset instead of an orderly close.
void Reset(const platform::SocketPtr& sock, int fd);

// Reads from a socket until the peer closes it or the limit passes; what arrived.
std::string ReadToEnd(const platform::SocketPtr& sock, std::chrono::milliseconds limit = 10s);

// ---- the other side of the wire -------------------------------------------------------------

// One end of a keyed connection, as a device or the relay sees it: it writes frames to the agent
// and reads the agent's, under the given key.
class WireEnd {
 public:
  WireEnd(platform::SocketPtr sock, std::shared_ptr<peer::BufReader> in, std::string key);
  explicit WireEnd(platform::SocketPtr sock, std::string key = "");

  const platform::SocketPtr& socket() const { return sock_; }
  peer::BufReader& in() { return *in_; }
  const std::string& key() const { return key_; }
  void setKey(std::string key) { key_ = std::move(key); }

  base::Error Write(std::string_view bytes) { return sock_->WriteAll(bytes); }
  base::Error WriteLine(std::string_view line) { return Write(peer::EncodeLine(line)); }
  base::Error WriteFrame(std::string_view message);         // a long frame
  base::Error WriteShortRequest(std::string_view message);  // a device's short frame
  // The next line, long frame or agent short frame; the read error text in angle brackets on
  // failure, so a test's comparison shows it.
  std::string Line();
  std::string Frame();
  peer::Frame ShortReply();
  // Enciphers plain as a transfer stream and writes it (AES-CFB under the key).
  base::Error WriteStream(std::string_view plain);
  // Deciphers the transfer stream up to the connection's end.
  base::Result<std::string> ReadStream();
  // Ends the connection (both directions).
  void Close() { sock_->Shutdown(); }
  // Sets a time limit on every later read.
  void LimitReads(std::chrono::milliseconds limit) { (void)sock_->SetReadTimeout(limit); }

 private:
  platform::SocketPtr sock_;
  std::shared_ptr<peer::BufReader> in_;
  std::string key_;
};

// A LAN device on the agent's data port: dials, logs in with the local token, and speaks frames
// under the LAN key of (account, token).
class LanDevice : public WireEnd {
 public:
  explicit LanDevice(platform::SocketPtr sock) : WireEnd(std::move(sock)) {}
  // Dials 127.0.0.1:port, retrying for a while (the agent may be starting); nullptr if it never
  // answers.
  static std::unique_ptr<LanDevice> Dial(int port, std::chrono::milliseconds limit = 10s);
  // Sends the login line and reads the reply line; keys the connection when it is 200.
  std::string Login(const std::string& token, const std::string& kind, const std::string& name,
                    const std::string& account = "");
};

// An HTTP server standing in for the router: records each request and answers with body.
class FakeRouter {
 public:
  struct Request {
    std::string method, target, contentType, body;
  };
  // port 0: one the system chooses; the agent itself always asks port 8090.
  explicit FakeRouter(std::string body, int port = 0);
  ~FakeRouter();
  int port() const { return listener_.port(); }
  // What to answer from now on; a delay makes the router slow.
  void Answer(std::string body, std::chrono::milliseconds delay = 0ms);
  std::vector<Request> Requests() const;

 private:
  void serve(platform::SocketPtr sock);

  TestListener listener_;
  mutable std::mutex mu_;
  std::string body_;
  std::chrono::milliseconds delay_{0};
  std::vector<Request> requests_;
  std::thread thread_;
};

// A relay stand-in: accepts logins, answers each as the test says, sends the key message (every
// kind but "dmp"), and hands the connection to the test.
class FakeRelay {
 public:
  struct Conn {
    peer::AuthPacket login;
    std::string loginLine;
    std::shared_ptr<WireEnd> end;  // keyed with the connection key when one was sent
  };
  explicit FakeRelay(std::string account);
  ~FakeRelay();
  int port() const { return listener_.port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  // The acceptance line for a login ("" sends nothing and keeps the connection open; the default
  // is {"Status":200,"Cmd":"Auth","Data":"relay-token"}).
  std::function<std::string(const peer::AuthPacket&)> acceptance;
  // The key message line for a non-daemon login ("" sends none; the default is a Pipe message
  // with a fresh 16-byte key wrapped for the account).
  std::function<std::string(const peer::AuthPacket&, const std::string& key)> keyMessage;

  // The next login that arrived (after its answers were written), or nothing after the limit.
  std::optional<Conn> Next(std::chrono::milliseconds limit = 10s);

 private:
  void serve(platform::SocketPtr sock);

  std::string account_;
  TestListener listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Conn> ready_;
  std::vector<platform::SocketPtr> sockets_;
  std::vector<std::thread> workers_;
  int keys_ = 0;
  std::thread thread_;
};

// The real agent binary in a working folder of its own; its standard error goes to agent.log
// there. Killed when dropped.
class AgentProcess {
 public:
  AgentProcess(const std::string& binary, const std::string& workDir,
               std::map<std::string, std::string> env = {});
  ~AgentProcess();
  void Kill();
  std::string Log() const;
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 10s) const;
  pid_t pid() const { return pid_; }
  // True while the process runs; false once it has ended (its exit is collected).
  bool Running();
  // Waits until both listeners are up (true), or the process ended or the limit passed (false):
  // another agent on the same ports makes this one exit.
  bool WaitListening(std::chrono::milliseconds limit = 10s);

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// A connection to the admin port (20001): one JSON request line, one reply line.
class AdminClient {
 public:
  explicit AdminClient(int port = 20001, std::chrono::milliseconds limit = 10s);
  bool Connected() const { return sock_ != nullptr; }
  // The reply line without its newline (refresh pushes in between are skipped), or the error in
  // angle brackets.
  std::string Ask(const std::string& request);
  // Sends one request line without waiting for its answer.
  base::Error Send(const std::string& request);

 private:
  platform::SocketPtr sock_;
  std::unique_ptr<platform::LineReader> reader_;
};

}  // namespace testing_support
