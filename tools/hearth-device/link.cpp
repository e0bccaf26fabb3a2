/*
 * Connects the device tool to an agent, either straight over the LAN or through a relay. Sock
 * wraps a TCP socket with a bounded connect and per-call send and receive limits. Wire adds a
 * buffered reader and the key used for framed messages. Agent::Connect picks the route: with no
 * relay host it logs in on the LAN; otherwise, unless relayOnly is set, it asks the relay for the
 * agent's LAN address and key and tries those first. Ask sends commands over one kept session and
 * matches replies by ID, while downloads, uploads and previews each open their own connection.
 */
#include "link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "encoder/encoder.h"
#include "peer/frame.h"
#include "peer/keys.h"
#include "peer/wire.h"

namespace device {

namespace json = base::json;
using namespace std::chrono_literals;

// The status is placed before the text to match Problem's field order, so callers can pass the
// text first and leave the status out.
Problem MakeProblem(Fail fail, std::string text, int64_t status) {
  return Problem{fail, status, std::move(text)};
}

namespace {

// Reads errno at the moment it is called, so it must come straight after the failing system call,
// before anything else can overwrite errno.
base::Error sysError(const std::string& what) {
  return base::Error::New(what + ": " + std::strerror(errno));
}

// Lets peer::BufReader pull bytes from a Sock. It holds a shared reference, so the socket stays
// open as long as either the reader or the Wire holds it.
class SockReader final : public base::Reader {
 public:
  explicit SockReader(SockPtr s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }

 private:
  SockPtr s_;
};

Problem connectionProblem(const std::string& what, const base::Error& err) {
  return MakeProblem(Fail::Connection, what + ": " + err.Text());
}

}  // namespace

// ---- Sock ----------------------------------------------------------------------------------

Sock::~Sock() {
  if (fd_ >= 0) close(fd_);
}

// Resolves host and port, then tries each address in turn, keeping the last error for when none
// connects. The connect is non-blocking and is waited on with poll for at most limit; a limit of
// zero or below waits without end. The first address that connects is returned in blocking mode.
base::Result<std::shared_ptr<Sock>> Sock::Dial(const std::string& host, int port,
                                               std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string where = host + ":" + std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
    return {nullptr, base::Error::New("cannot resolve " + host + ": " + gai_strerror(rc))};
  }
  base::Error last = base::Error::New("no address for " + host);
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // The socket is non-blocking only so that connect can be bounded by the poll below.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = sysError("socket");
      continue;
    }
    // The fd is owned by the Sock from here on, so each continue that drops s also closes that
    // attempt's socket.
    auto s = std::make_shared<Sock>(fd);
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = base::Error::New("connect " + where + ": " + std::strerror(errno));
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      int rc;
      do {
        rc = poll(&p, 1, static_cast<int>(limit.count() > 0 ? limit.count() : -1));
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        last = base::Error::New("connect " + where + ": no answer within " +
                                std::to_string(limit.count()) + " ms");
        continue;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      // For a non-blocking connect, SO_ERROR holds the connection's outcome once poll reports the
      // socket writable.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (rc < 0 || soErr != 0) {
        last = base::Error::New("connect " + where + ": " + std::strerror(rc < 0 ? errno : soErr));
        continue;
      }
    }
    // Returns the socket to blocking mode for later reads and writes, which SetLimit then bounds
    // through SO_RCVTIMEO and SO_SNDTIMEO.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    // Turns off Nagle's delay so that short lines and frames leave at once instead of waiting to
    // be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(list);
    return {s, {}};
  }
  freeaddrinfo(list);
  return {nullptr, last};
}

// A result of 0 bytes means the other end closed its side. A timeout from SO_RCVTIMEO surfaces as
// EAGAIN and is reported as its own error.
base::Result<size_t> Sock::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = recv(fd_, buf, n, 0);
    if (got >= 0) return {static_cast<size_t>(got), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return {0, base::Error::New("no answer within the time limit")};
    }
    return {0, sysError("read")};
  }
}

// MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that would
// end the process. Partial sends are continued until all data has gone.
base::Error Sock::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return base::Error::New("the other end took nothing within the time limit");
    }
    if (n <= 0) return sysError("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Sock::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

// Splits milliseconds into seconds and microseconds, so 2500 ms becomes 2 s and 500000 µs. A limit
// of 0 gives a zero timeval, which sockets treat as no time limit.
void Sock::SetLimit(std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// ---- Wire ----------------------------------------------------------------------------------

Wire::Wire(SockPtr s)
    : sock(s),
      in(std::make_shared<peer::BufReader>(std::make_unique<SockReader>(s), size_t{64} << 10)) {}

base::Result<std::string> Wire::Line() { return peer::ReadLine(*in); }

// Frames the message with the wire's key; this fails on a framing error or on a socket write
// error.
Problem Wire::WriteFrame(std::string_view message) {
  auto [frame, err] = peer::EncodeLongFrame(key, message);
  if (err) return MakeProblem(Fail::Connection, "cannot frame the request: " + err.Text());
  if (base::Error werr = sock->WriteAll(frame)) return connectionProblem("sending failed", werr);
  return {};
}

base::Result<std::string> Wire::Frame() {
  peer::Frame f = peer::ReadLongFrame(*in, key);
  if (f.err) return {"", f.err};
  return {std::move(f.message), {}};
}

// Deciphers a raw AES-CFB stream from in into out until in reports end of stream. The key length
// picks AES-128, 192 or 256, and the key also serves as the IV. count includes the bytes of a
// chunk whose write failed. writeFailed tells a failure of out apart from a read or cipher
// failure.
base::Result<int64_t> ReceiveStream(std::string_view key, base::Reader& in, base::Writer& out,
                                    bool& writeFailed) {
  writeFailed = false;
  const char* name = key.size() == 16   ? "AES-128-CFB"
                     : key.size() == 24 ? "AES-192-CFB"
                     : key.size() == 32 ? "AES-256-CFB"
                                        : nullptr;
  if (name == nullptr) return {0, base::Error::New("a connection key of a bad length")};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  base::Error err;
  int64_t count = 0;
  // A set-up failure leaves err set, so the loop below never runs and the empty context and cipher
  // are still freed.
  if (cipher == nullptr || ctx == nullptr ||
      EVP_CipherInit_ex2(ctx, cipher, k, k, 0, nullptr) != 1) {
    err = base::Error::New("the stream cipher cannot be set up");
  }
  // Each chunk of up to 256 KiB is deciphered in place in this buffer before it is written on.
  std::string buf(size_t{256} << 10, '\0');
  while (!err) {
    auto [n, rerr] = in.Read(buf.data(), buf.size());
    if (rerr) {
      err = rerr;
      break;
    }
    if (n == 0) break;
    int len = 0;
    auto b = reinterpret_cast<unsigned char*>(buf.data());
    if (EVP_CipherUpdate(ctx, b, &len, b, static_cast<int>(n)) != 1) {
      err = base::Error::New("the stream does not decipher");
      break;
    }
    count += static_cast<int64_t>(n);
    if (base::Error werr = out.Write(buf.data(), n)) {
      writeFailed = true;
      err = werr;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return {count, err};
}

// ---- helpers -------------------------------------------------------------------------------

std::string StatusText(int64_t status) {
  // Turns an agent or relay status into a sentence for the user. Statuses not listed fall back to
  // a line naming the number.
  switch (status) {
    case 400:
      return "refused (400): a malformed request, or a path outside the shared folder";
    case 401:
      return "refused (401): the token was not accepted";
    case 404:
      return "not found (404)";
    case 408:
      return "the other end did not come in time (408)";
    case 409:
      return "that transfer identifier is already in use (409)";
    case 410:
      return "not enough free disk space on the agent's computer (410)";
    case 411:
      return "no traffic left on the account for this transfer (411)";
    case 429:
      return "too many failed logins from here; try again later (429)";
    case 500:
      return "the agent could not do it: a file-system error on its side (500)";
    case 503:
      return "the relay is busy with this account; try again (503)";
    default:
      return "the agent answered status " + std::to_string(status);
  }
}

// Makes a 16-character transfer identifier from digits and letters, drawing each character from
// one random byte taken modulo 62.
std::string NewCID() {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char b : raw) out.push_back(alphabet[b % 62]);
  return out;
}

// Makes a 32-byte SHA-256 digest of a fixed prefix followed by the token. relayLogin uses it to
// open the relay's key message.
std::string DeviceKeyEncryptionKey(std::string_view token) {
  std::string text = "hearth-relay device key\n" + std::string(token);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

namespace {

// Returns 0 when Status is missing or not an integer. Every caller compares the result with 200,
// so 0 counts as a failure.
int64_t statusOf(const json::Value& v) {
  auto it = v.find("Status");
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string textOf(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// Reads an action line of the relay (acceptance, key message, LAN answer).
std::pair<peer::ActionPacket, Problem> readAction(Wire& w, const std::string& what) {
  auto [line, err] = w.Line();
  if (err) return {{}, connectionProblem(what + ": no answer", err)};
  peer::ActionPacket p;
  // Unmarshal returns a non-empty error when the line is not an action packet.
  if (json::Unmarshal(line, p)) {
    return {{}, MakeProblem(Fail::Connection, what + ": the answer is not an action line")};
  }
  return {p, Problem{}};
}

// Sorts a relay refusal into a kind of failure. A 401 is a login failure. A 404 (agent offline)
// and 408, 429 or 503 count as connection trouble. Every other status is a refusal of the request
// itself.
Problem relayRefusal(const peer::ActionPacket& p) {
  std::string why = p.Data.empty() ? "" : " (" + p.Data + ")";
  if (p.Status == 401)
    return MakeProblem(Fail::Login, "the relay refused the account or token" + why, 401);
  if (p.Status == 404) {
    return MakeProblem(Fail::Connection, "the agent is not online at the relay" + why, 404);
  }
  if (p.Status == 408 || p.Status == 429 || p.Status == 503) {
    return MakeProblem(Fail::Connection, "relay: " + StatusText(p.Status) + why, p.Status);
  }
  return MakeProblem(Fail::Refused, "relay: " + StatusText(p.Status) + why, p.Status);
}

}  // namespace

// ---- logins --------------------------------------------------------------------------------

std::pair<std::unique_ptr<Wire>, Problem> Agent::lanLogin(const std::string& kind,
                                                          std::string_view behind) {
  // Dials the agent with lanLimit, then uses the general limit for the login exchange itself.
  auto [sock, err] = Sock::Dial(t_.lanHost, t_.lanPort, t_.lanLimit);
  if (err) return {nullptr, connectionProblem("cannot reach the agent", err)};
  sock->SetLimit(t_.limit);
  auto w = std::make_unique<Wire>(sock);
  peer::authPac login{t_.name, t_.localToken, kind};
  // The request may ride right behind the login line: the agent keeps what follows it.
  std::string out = peer::EncodeLine(json::Marshal(login));
  out.append(behind);
  if (base::Error werr = sock->WriteAll(out)) {
    return {nullptr, connectionProblem("cannot log in to the agent", werr)};
  }
  auto [line, rerr] = w->Line();
  if (rerr) return {nullptr, connectionProblem("the agent did not answer the login", rerr)};
  auto reply = json::Parse(line);
  // A reply that is not a JSON object gives status 0 and is reported as a connection failure
  // quoting the raw line.
  int64_t status = reply && reply->is_object() ? statusOf(*reply) : 0;
  if (status == 401) {
    return {nullptr, MakeProblem(Fail::Login, "the agent refused the token (401)", 401)};
  }
  if (status != 200) {
    return {nullptr, MakeProblem(Fail::Connection, "the agent answered the login with " + line)};
  }
  // The framing key comes from the account and the local token. It is set only after the agent has
  // accepted the login.
  w->key = peer::LanKey(t_.account, t_.localToken);
  return {std::move(w), Problem{}};
}

std::pair<std::unique_ptr<Wire>, Problem> Agent::relayLogin(const std::string& kind,
                                                            const std::string& remoteID) {
  // The relay login sends account, token, connection kind and name, plus RemoteID when the
  // connection joins a transfer identified by a CID.
  auto [sock, err] = Sock::Dial(t_.relayHost, t_.relayPort, t_.limit);
  if (err) return {nullptr, connectionProblem("cannot reach the relay", err)};
  sock->SetLimit(t_.limit);
  auto w = std::make_unique<Wire>(sock);
  json::Value login = json::Value::object();
  login["Account"] = t_.account;
  login["Token"] = t_.token;
  login["Kind"] = kind;
  login["Name"] = t_.name;
  if (!remoteID.empty()) login["RemoteID"] = remoteID;
  std::string line;
  json::AppendValue(line, login);
  if (base::Error werr = sock->WriteAll(peer::EncodeLine(line))) {
    return {nullptr, connectionProblem("cannot log in to the relay", werr)};
  }
  auto [accepted, p1] = readAction(*w, "relay login");
  if (p1) return {nullptr, p1};
  if (accepted.Status != 200) return {nullptr, relayRefusal(accepted)};
  // For "dl" the acceptance line is the whole answer. Its Data, a JSON text with IP and Key, is
  // passed back in w->key for Connect to parse.
  if (kind == "dl") {
    // The answer is the whole conversation; the caller reads it from Data.
    w->key = accepted.Data;
    return {std::move(w), Problem{}};
  }
  // Every other kind gets a second action line. It must be a CmdPipe with status 200, and its Data
  // carries the connection key encrypted under the token-derived key.
  auto [pipe, p2] = readAction(*w, "relay key message");
  if (p2) return {nullptr, p2};
  if (pipe.Status != 200 || pipe.Cmd != peer::CmdPipe) return {nullptr, relayRefusal(pipe)};
  auto [key, kerr] =
      encoder::Decript(DeviceKeyEncryptionKey(t_.token), peer::Base64DecodePrefix(pipe.Data));
  // Only 16, 24 or 32 bytes are accepted, the same lengths ReceiveStream can use as an AES key.
  if (kerr || (key.size() != 16 && key.size() != 24 && key.size() != 32)) {
    return {nullptr, MakeProblem(Fail::Connection, "the relay's key message does not open")};
  }
  w->key = std::move(key);
  return {std::move(w), Problem{}};
}

// ---- connecting ----------------------------------------------------------------------------

std::pair<std::unique_ptr<Agent>, Problem> Agent::Connect(const Target& target) {
  // LAN only: the LAN dial is allowed at least the general limit, so a short lanLimit cannot
  // undercut it.
  if (target.relayHost.empty()) {
    std::unique_ptr<Agent> a(new Agent(target, true));
    a->t_.lanLimit = std::max(a->t_.lanLimit, a->t_.limit);
    if (Problem p = a->openSession()) return {nullptr, p};
    return {std::move(a), Problem{}};
  }
  std::unique_ptr<Agent> relay(new Agent(target, false));
  // A login refusal from the relay ends Connect at once, while any other failure in this block
  // just falls back to the relay session below.
  if (!target.relayOnly) {
    // Ask the relay where the agent is on its LAN, and try there first.
    auto [w, p] = relay->relayLogin("dl", "");
    if (p && p.fail == Fail::Login) return {nullptr, p};
    if (!p) {
      auto lan = json::Parse(w->key);
      std::string ip = lan && lan->is_object() ? textOf(*lan, "IP") : "";
      std::string key = lan && lan->is_object() ? textOf(*lan, "Key") : "";
      if (!ip.empty() && !key.empty()) {
        Target t = target;
        t.lanHost = ip;
        t.localToken = key;
        std::unique_ptr<Agent> a(new Agent(t, true));
        // The LAN attempt runs with the shorter of the two limits, so an unreachable LAN address
        // costs little. On success, the full limit is restored on both the Agent and its socket.
        a->t_.limit = std::min(t.limit, t.lanLimit);
        if (!a->openSession()) {
          a->t_.limit = target.limit;
          a->session_->sock->SetLimit(target.limit);
          return {std::move(a), Problem{}};
        }
      }
    }
  }
  // The fallback. It is reached when relayOnly is set, when the relay gave no usable LAN address
  // and key, or when the LAN session failed.
  if (Problem p = relay->openSession()) return {nullptr, p};
  return {std::move(relay), Problem{}};
}

Problem Agent::openSession() {
  // "dc" is the relay's command-session kind. Over the LAN the command kind comes from peer.
  auto [w, p] = lan_ ? lanLogin(std::string(peer::KindLanCommand), "") : relayLogin("dc", "");
  if (p) return p;
  session_ = std::move(w);
  return {};
}

std::pair<json::Value, Problem> Agent::Ask(const std::string& cmd, const json::Value& data) {
  // The mutex lets only one request use the session at a time. A session dropped after an earlier
  // failure is reopened here first.
  std::lock_guard lock(mu_);
  if (!session_) {
    if (Problem p = openSession()) return {{}, p};
  }
  // IDs grow with each request on this Agent, so a late reply to an earlier request cannot be
  // taken for this one.
  const int64_t id = ++lastID_;
  json::Value req = json::Value::object();
  req["ID"] = id;
  req["Cmd"] = cmd;
  req["Data"] = data;
  std::string text;
  json::AppendValue(text, req);
  // Copies, removals and searches of a large tree take their time on the agent.
  const bool slow = cmd == "copy" || cmd == "delete" || cmd == "search";
  // The three slow commands wait at least 600 s; every other command uses the normal limit.
  session_->sock->SetLimit(slow ? std::max(t_.limit, std::chrono::milliseconds(600s)) : t_.limit);
  if (Problem p = session_->WriteFrame(text)) {
    // Dropping the session on any send or read failure makes the next Ask open a fresh one instead
    // of reusing a broken stream.
    session_.reset();
    return {{}, p};
  }
  // Beats and stray replies are skipped, but not without end: an agent that only chatters is
  // given up like one that says nothing.
  for (int skipped = 0;; skipped++) {
    // After 10000 skipped frames the command is given up, so an agent that only sends beats or
    // unrelated replies ends in a failure rather than an endless wait.
    if (skipped > 10000) {
      session_.reset();
      return {{}, MakeProblem(Fail::Connection, "the agent never answered \"" + cmd + "\"")};
    }
    auto [msg, err] = session_->Frame();
    if (err) {
      session_.reset();
      return {{}, connectionProblem("the agent did not answer \"" + cmd + "\"", err)};
    }
    auto reply = json::Parse(msg);
    if (!reply || !reply->is_object()) continue;  // an empty frame, or noise: not our answer
    if (textOf(*reply, "Cmd") == peer::CmdBeat) continue;
    auto it = reply->find("ID");
    if (it == reply->end() || !it->is_number_integer() || it->get<int64_t>() != id) continue;
    return {std::move(*reply), Problem{}};
  }
}

// ---- transfers -----------------------------------------------------------------------------

std::pair<std::unique_ptr<Wire>, Problem> Agent::lanTransfer(const json::Value& request) {
  // The get or put request is framed with the LAN key and sent behind the login line on a new
  // connection. The agent's first frame must then carry status 200 before the stream is handed
  // back.
  std::string text;
  json::AppendValue(text, request);
  auto [frame, ferr] = peer::EncodeLongFrame(peer::LanKey(t_.account, t_.localToken), text);
  if (ferr) return {nullptr, MakeProblem(Fail::Connection, ferr.Text())};
  auto [w, p] = lanLogin(std::string(peer::KindLanTransfer), frame);
  if (p) return {nullptr, p};
  auto [msg, err] = w->Frame();
  if (err) return {nullptr, connectionProblem("the agent did not answer the transfer", err)};
  auto reply = json::Parse(msg);
  int64_t status = reply && reply->is_object() ? statusOf(*reply) : 0;
  if (status != 200) return {nullptr, MakeProblem(Fail::Refused, StatusText(status), status)};
  return {std::move(w), Problem{}};
}

// The agent is first told about the transfer over the command session. Then a separate relay
// connection of the given kind joins it, matched by the request's CID.
std::pair<std::unique_ptr<Wire>, Problem> Agent::relayTransfer(const std::string& cmd,
                                                               const json::Value& data,
                                                               const std::string& kind) {
  auto [reply, p] = Ask(cmd, data);
  if (p) return {nullptr, p};
  int64_t status = statusOf(reply);
  if (status != 200) return {nullptr, MakeProblem(Fail::Refused, StatusText(status), status)};
  return relayLogin(kind, textOf(data, "CID"));
}

std::pair<std::unique_ptr<Wire>, Problem> Agent::OpenDownload(const std::string& remote) {
  json::Value data = {{"Path", remote}, {"CID", NewCID()}};
  if (!lan_) return relayTransfer("get", data, "dg");
  // ID 1 is enough here, because the request travels alone on a connection of its own.
  json::Value req = {{"ID", 1}, {"Cmd", "get"}, {"Data", data}};
  return lanTransfer(req);
}

std::pair<std::unique_ptr<Wire>, Problem> Agent::OpenUpload(const std::string& remote,
                                                            int64_t size) {
  json::Value data = {{"Path", remote}, {"CID", NewCID()}, {"Size", size}};
  if (!lan_) return relayTransfer("put", data, "du");
  json::Value req = {{"ID", 1}, {"Cmd", "put"}, {"Data", data}};
  return lanTransfer(req);
}

// Half-closes the upload so the agent sees its end, then reads and discards until the agent
// closes. A clean end of stream is the confirmation.
Problem Agent::FinishUpload(Wire& w) {
  w.sock->ShutdownWrite();
  char buf[256];
  for (;;) {
    auto [n, err] = w.in->Read(buf, sizeof buf);
    if (err) return connectionProblem("the agent did not confirm the upload", err);
    if (n == 0) return {};
  }
}

// Fetches a preview image. Over the LAN, the short request rides behind the login line. Over the
// relay, the agent is told the CID with "thb", a "dt" connection joins it, and the request is then
// sent under the key the relay gave.
std::pair<std::string, Problem> Agent::Thumb(const std::string& path) {
  const int64_t id = 1;
  json::Value req = {{"ID", id}, {"Path", path}};
  std::string text;
  json::AppendValue(text, req);
  std::unique_ptr<Wire> w;
  if (lan_) {
    auto [frame, ferr] = peer::EncodeShortRequest(peer::LanKey(t_.account, t_.localToken), text);
    if (ferr) return {"", MakeProblem(Fail::Usage, "the path is too long for a preview request")};
    auto [lw, p] = lanLogin(std::string(peer::KindLanThumb), frame);
    if (p) return {"", p};
    w = std::move(lw);
  } else {
    std::string cid = NewCID();
    auto [reply, p] = Ask("thb", json::Value{{"CID", cid}});
    if (p) return {"", p};
    if (statusOf(reply) != 200) {
      return {"", MakeProblem(Fail::Refused, StatusText(statusOf(reply)), statusOf(reply))};
    }
    auto [rw, rp] = relayLogin("dt", cid);
    if (rp) return {"", rp};
    w = std::move(rw);
    auto [frame, ferr] = peer::EncodeShortRequest(w->key, text);
    if (ferr) return {"", MakeProblem(Fail::Usage, "the path is too long for a preview request")};
    if (base::Error werr = w->sock->WriteAll(frame)) {
      return {"", connectionProblem("cannot ask for the preview", werr)};
    }
  }
  // The agent answers only what it can serve: silence means no such image.
  w->sock->SetLimit(std::min(t_.limit, std::chrono::milliseconds(15s)));
  peer::Frame f = peer::ReadShortReply(*w->in, w->key);
  if (f.err) {
    return {"", MakeProblem(Fail::Refused,
                            "no preview: not an image, no such file, or outside the shared folder",
                            404)};
  }
  // The reply's tag carries only the low 16 bits of the request ID, so with ID 1 the tag must
  // equal 1.
  if (f.tag != (id & 0xffff)) {
    return {"", MakeProblem(Fail::Connection, "the agent answered another preview request")};
  }
  return {std::move(f.message), Problem{}};
}

}  // namespace device
