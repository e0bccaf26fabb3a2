#include "testing/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/json.h"
#include "encoder/encoder.h"
#include "peer/keys.h"
#include "util/image.h"

namespace testing_support {

namespace fs = std::filesystem;

// ---- files ----------------------------------------------------------------------------------

TempDir::TempDir(const std::string& prefix) {
  // An empty TMPDIR counts as unset.
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl in place; on failure path_ stays empty and the destructor
  // does nothing.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Give back any permission a test took away, so everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Symlinks are skipped so targets outside the folder are left alone; 0700 gives the owner back
    // list and delete rights. The first iteration error ends the loop.
    if (!it->is_symlink(ec) && it->is_directory(ec))
      fs::permissions(it->path(), fs::perms(0700), ec);
  }
  // The error_code overloads keep the destructor from throwing.
  fs::remove_all(path_, ec);
}

std::string TempDir::at(const std::string& rel) const {
  std::string p = rel;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // at("a\\b.txt") gives path_ + "/a/b.txt"; an empty rel gives path_ itself.
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  return path_ + p;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  // A failure here is ignored; the open below then fails and false is returned.
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream state covers both a failed open and a failed write.
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // When the file cannot be opened, nothing is inserted and s stays empty, so "" comes back.
  s << in.rdbuf();
  return s.str();
}

std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  size_t i = 0;
  // Whole 32-bit words are copied in host byte order, then single bytes; n = 10 takes two words,
  // then the low bytes of two more draws.
  for (; i + 4 <= n; i += 4) {
    uint32_t v = gen();
    std::memcpy(out.data() + i, &v, 4);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(gen());
  return out;
}

std::string Jpeg(int w, int h) {
  util::Image img;
  img.width = w;
  img.height = h;
  img.rgb.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgb[(static_cast<size_t>(y) * w + x) * 3];
      // max(1, w - 1) avoids dividing by zero when w is 1; for w = 64, x = 63 gives 255.
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = 128;
    }
  }
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream grows buf itself; buf and len are only final after fclose.
  std::FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) return "";
  base::Error err = util::encode(".jpg", f, img);
  std::fclose(f);
  // buf is freed whether or not encoding succeeded.
  std::string out = err ? "" : std::string(buf, len);
  free(buf);
  return out;
}

// ---- the log --------------------------------------------------------------------------------

LogCapture::LogCapture() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hearth-log.XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return;
  path_ = tmpl;
  // The original stderr is kept in saved_ for the destructor; after dup2, descriptor 2 points at
  // the file, so closing fd loses nothing.
  saved_ = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

LogCapture::~LogCapture() {
  if (saved_ >= 0) {
    // stderr is restored before the file is unlinked.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  if (!path_.empty()) unlink(path_.c_str());
}

std::string LogCapture::Text() const { return ReadFile(path_); }

size_t LogCapture::Count(const std::string& text) const {
  const std::string all = Text();
  size_t n = 0;
  // Searching resumes one past each hit, so overlapping hits count: "aa" in "aaa" counts 2.
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
  return Eventually([&] { return Text().find(text) != std::string::npos; }, limit);
}

// cond is tried before the deadline check, so a zero limit still evaluates it once.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// ---- sockets --------------------------------------------------------------------------------

TestListener::TestListener(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets a fixed port be bound again soon after an earlier listener on it closed.
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // getsockname reads back the port the system picked for port 0; on any failure port_ stays 0.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 128) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)) {
    return;
  }
  port_ = ntohs(addr.sin_port);
}

TestListener::~TestListener() {
  Stop();
  if (fd_ >= 0) ::close(fd_);
}

void TestListener::Stop() {
  // shutdown, not close, keeps the descriptor valid for the destructor while making a waiting
  // Accept give up.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

platform::SocketPtr TestListener::Accept(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout, a poll error, or a wakeup without POLLIN all give nullptr.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0 || (p.revents & POLLIN) == 0) {
    return nullptr;
  }
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  int one = 1;  // as the agent's own sockets: small frames leave at once
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_shared<platform::Socket>(fd);
}

Pair TcpPair() {
  // The kernel completes the connect into the backlog, so one thread can dial and then accept; the
  // listener closing at return does not affect the accepted end.
  TestListener listener;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(listener.port()));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return {};
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Pair p;
  p.first = std::make_shared<platform::Socket>(fd);
  p.firstFd = fd;
  // second is nullptr if Accept timed out, while first is already set.
  p.second = listener.Accept();
  return p;
}

void Reset(const platform::SocketPtr& sock, int fd) {
  // Linger on with zero time makes the close send a reset and drop unsent data; fd is passed
  // because the Socket does not expose it here.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  sock->Close();
}

std::string ReadToEnd(const platform::SocketPtr& sock, std::chrono::milliseconds limit) {
  (void)sock->SetReadTimeout(limit);
  std::string out;
  char buf[65536];
  for (;;) {
    auto [n, err] = sock->Read(buf, sizeof buf);
    if (err || n == 0) return out;
    out.append(buf, n);
  }
}

// ---- wire ends ------------------------------------------------------------------------------

WireEnd::WireEnd(platform::SocketPtr sock, std::shared_ptr<peer::BufReader> in, std::string key)
    : sock_(std::move(sock)), in_(std::move(in)), key_(std::move(key)) {}

// Builds a fresh buffered reader; the other constructor lets a caller hand over a reader that may
// already hold buffered bytes.
WireEnd::WireEnd(platform::SocketPtr sock, std::string key)
    : sock_(sock),
      in_(std::make_shared<peer::BufReader>(std::make_unique<peer::SocketReader>(sock))),
      key_(std::move(key)) {}

base::Error WireEnd::WriteFrame(std::string_view message) {
  auto [bytes, err] = peer::EncodeLongFrame(key_, message);
  if (err) return err;
  return Write(bytes);
}

base::Error WireEnd::WriteShortRequest(std::string_view message) {
  auto [bytes, err] = peer::EncodeShortRequest(key_, message);
  if (err) return err;
  return Write(bytes);
}

std::string WireEnd::Line() {
  auto [line, err] = peer::ReadLine(*in_);
  return err ? "<" + err.Text() + ">" : line;
}

std::string WireEnd::Frame() {
  peer::Frame f = peer::ReadLongFrame(*in_, key_);
  return f.err ? "<" + f.err.Text() + ">" : f.message;
}

peer::Frame WireEnd::ShortReply() { return peer::ReadShortReply(*in_, key_); }

base::Error WireEnd::WriteStream(std::string_view plain) {
  base::StringReader src(plain);
  peer::SocketWriter dst(sock_);
  // Only the error is kept; the byte count is dropped.
  return encoder::EncriptWrite(key_, dst, src).err;
}

base::Result<std::string> WireEnd::ReadStream() {
  std::string out;
  base::StringWriter dst(out);
  // Reads through the shared in_, so bytes already buffered by Line or Frame are part of the
  // stream.
  base::Error err = encoder::DecriptRead(key_, dst, *in_).err;
  return {std::move(out), err};
}

std::unique_ptr<LanDevice> LanDevice::Dial(int port, std::chrono::milliseconds limit) {
  platform::SocketPtr sock;
  Eventually(
      [&] {
        auto [s, err] = platform::Dial("127.0.0.1", port);
        if (!err) sock = s;
        return sock != nullptr;
      },
      limit);
  if (!sock) return nullptr;
  return std::make_unique<LanDevice>(sock);
}

std::string LanDevice::Login(const std::string& token, const std::string& kind,
                             const std::string& name, const std::string& account) {
  if (WriteLine(base::json::Marshal(peer::authPac{name, token, kind}))) return "<write failed>";
  std::string reply = Line();
  // Only this exact reply keys the connection; any other reply leaves the key unchanged.
  if (reply == R"({"Status":200})") setKey(peer::LanKey(account, token));
  return reply;
}

// ---- router and relay -----------------------------------------------------------------------

FakeRouter::FakeRouter(std::string body, int port) : listener_(port), body_(std::move(body)) {
  thread_ = std::thread([this] {
    for (;;) {
      // The 24-hour limit amounts to waiting indefinitely; the loop ends when Stop makes Accept
      // return nullptr. Connections are served one at a time, so a delay also holds back later
      // requests.
      platform::SocketPtr sock = listener_.Accept(std::chrono::hours(24));
      if (!sock) return;
      serve(sock);
    }
  });
}

FakeRouter::~FakeRouter() {
  listener_.Stop();
  thread_.join();
}

void FakeRouter::Answer(std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  body_ = std::move(body);
  delay_ = delay;
}

std::vector<FakeRouter::Request> FakeRouter::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeRouter::serve(platform::SocketPtr sock) {
  (void)sock->SetReadTimeout(5s);
  platform::LineReader in(sock);
  Request req;
  size_t length = 0;
  auto [first, err] = in.ReadLine();
  if (err) return;
  std::istringstream words(first);
  // "POST /api HTTP/1.1" gives method POST and target /api.
  words >> req.method >> req.target;
  for (;;) {
    auto [line, lineErr] = in.ReadLine();
    // A blank line or a read error ends the headers.
    if (lineErr || line == "\r\n" || line == "\n") break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    // Names are lowercased so header matching ignores case; a repeated header overrides the
    // earlier one.
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") length = std::stoul(value);
    if (name == "content-type") req.contentType = value;
  }
  req.body.resize(length);
  // A short body records nothing and sends no reply.
  if (length > 0 && in.ReadFull(req.body.data(), length)) return;
  std::string body;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    body = body_;
    delay = delay_;
  }
  std::this_thread::sleep_for(delay);
  (void)sock->WriteAll("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // The reply says Connection: close; the shutdown then marks its end for the client.
  sock->Shutdown();
}

FakeRelay::FakeRelay(std::string account) : account_(std::move(account)) {
  acceptance = [](const peer::AuthPacket&) {
    return std::string(R"({"Status":200,"Cmd":"Auth","Data":"relay-token"})");
  };
  // The wrapping error is ignored.
  keyMessage = [this](const peer::AuthPacket&, const std::string& key) {
    auto [wrapped, err] = peer::WrapKey(account_, key);
    return base::json::Marshal(peer::ActionPacket{200, "Pipe", wrapped, ""});
  };
  thread_ = std::thread([this] {
    for (;;) {
      platform::SocketPtr sock = listener_.Accept(std::chrono::hours(24));
      if (!sock) return;
      // Sockets are kept so the destructor can cut those whose worker still waits for a login
      // line.
      std::lock_guard lock(mu_);
      sockets_.push_back(sock);
      workers_.emplace_back([this, sock] { serve(sock); });
    }
  });
}

FakeRelay::~FakeRelay() {
  // The accept loop stops first so no worker is added afterwards; workers are joined outside the
  // lock because serve takes mu_ when it finishes.
  listener_.Stop();
  thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) s->Shutdown();  // cuts a login line that never came
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void FakeRelay::serve(platform::SocketPtr sock) {
  auto end = std::make_shared<WireEnd>(sock);
  // The 5-second bound applies to the login line only; it is set to 0ms before the connection is
  // handed over.
  end->LimitReads(5s);
  Conn conn;
  conn.loginLine = end->Line();
  (void)base::json::Unmarshal(conn.loginLine, conn.login);
  end->LimitReads(0ms);
  std::string accept = acceptance(conn.login);
  if (!accept.empty()) (void)end->WriteLine(accept);
  // Daemon logins, and logins whose acceptance is empty, get no key message.
  if (!accept.empty() && conn.login.Kind != peer::KindDaemon) {
    std::string key;
    {
      std::lock_guard lock(mu_);
      // keys_ is shared by concurrent workers; the first key is "relay-key-100001", 10 + 6 = 16
      // bytes.
      key = "relay-key-" + std::to_string(100000 + ++keys_);
    }
    std::string pipe = keyMessage(conn.login, key);
    if (!pipe.empty()) {
      (void)end->WriteLine(pipe);
      // The key is set after the Pipe line is written, so that line goes out plain and later
      // traffic is keyed.
      end->setKey(key);
    }
  }
  conn.end = end;
  std::lock_guard lock(mu_);
  ready_.push_back(std::move(conn));
  cv_.notify_all();
}

std::optional<FakeRelay::Conn> FakeRelay::Next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate guards against spurious wakeups; connections are handed out in arrival order.
  if (!cv_.wait_for(lock, limit, [&] { return !ready_.empty(); })) return std::nullopt;
  Conn c = std::move(ready_.front());
  ready_.pop_front();
  return c;
}

// ---- the agent ------------------------------------------------------------------------------

AgentProcess::AgentProcess(const std::string& binary, const std::string& workDir,
                           std::map<std::string, std::string> env)
    : dir_(workDir) {
  pid_ = fork();
  if (pid_ == 0) {
    // In the child only _exit is used; codes 99, 98 and 97 tell a failed chdir, redirection and
    // exec apart.
    if (chdir(workDir.c_str()) != 0) _exit(99);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // The relative names resolve inside workDir after chdir, which is where Log reads agent.log.
    if (!freopen("agent.log", "a", stderr) || !freopen("agent.out", "a", stdout)) _exit(98);
    execl(binary.c_str(), binary.c_str(), nullptr);
    _exit(97);
  }
}

AgentProcess::~AgentProcess() { Kill(); }

void AgentProcess::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // waitpid reaps the child; setting pid_ to -1 makes a second Kill, such as the destructor's,
    // do nothing.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

bool AgentProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG the pid is returned only once the child has ended, and its exit is collected
  // then.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool AgentProcess::WaitListening(std::chrono::milliseconds limit) {
  auto twice = [&] {
    const std::string log = Log();
    // The line must appear twice, once per listener; the second search starts after the first hit.
    const size_t first = log.find(" server started  ");
    return first != std::string::npos &&
           log.find(" server started  ", first + 1) != std::string::npos;
  };
  // Returns early once the process has ended, without waiting out the limit.
  if (!Eventually([&] { return twice() || !Running(); }, limit)) return false;
  // A listener that failed ends the process right after the other one came up.
  std::this_thread::sleep_for(100ms);
  return Running() && twice();
}

std::string AgentProcess::Log() const { return ReadFile(dir_ + "/agent.log"); }

bool AgentProcess::WaitLog(const std::string& text, std::chrono::milliseconds limit) const {
  return Eventually([&] { return Log().find(text) != std::string::npos; }, limit);
}

AdminClient::AdminClient(int port, std::chrono::milliseconds limit) {
  Eventually(
      [&] {
        auto [s, err] = platform::Dial("127.0.0.1", port);
        if (!err) sock_ = s;
        return sock_ != nullptr;
      },
      limit);
  // On failure sock_ stays null: Connected is false and Ask and Send report not connected.
  if (!sock_) return;
  (void)sock_->SetReadTimeout(10s);
  reader_ = std::make_unique<platform::LineReader>(sock_);
}

base::Error AdminClient::Send(const std::string& request) {
  if (!sock_) return base::Error::New("not connected");
  return sock_->WriteAll(request + "\n");
}

std::string AdminClient::Ask(const std::string& request) {
  if (!sock_) return "<not connected>";
  if (base::Error err = sock_->WriteAll(request + "\n")) return "<" + err.Text() + ">";
  // The newest admin connection also gets the agent's change notices, at any moment: they are
  // not the answer.
  for (;;) {
    auto [line, err] = reader_->ReadLine();
    if (err) return "<" + err.Text() + ">";
    // ReadLine keeps the trailing newline, as the admin channel test's expected lines show; it is
    // dropped before the comparison.
    line.pop_back();
    if (line != R"({"Cmd":"refresh"})") return line;
  }
}

}  // namespace testing_support
