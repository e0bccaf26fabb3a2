// How hearth-device reaches the agent: straight to its data port on the LAN, or through the relay
// of the account. Either way the device ends up with the same three things: a command session
// (long frames of file commands), transfer streams (one file each, AES-CFB) and preview requests
// (short frames). Everything a peer sends is checked: lengths are bounded by the frame codec, every
// wait has a time limit, and a reply that is not what was asked for is an error, never trusted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "peer/bufio.h"

namespace device {

// Why an operation failed, which is also the program's exit status.
enum class Fail : int {
  None = 0,
  Local = 1,       // a local file could not be read or written
  Usage = 2,       // the command line or the configuration is wrong
  Refused = 3,     // the agent (or the relay) answered a status other than 200
  Connection = 4,  // nothing answered, the connection broke, or the peer spoke nonsense
  Login = 5,       // the token (or account) was refused
};

// An error with its kind and, for refusals, the status the other end answered.
struct Problem {
  Fail fail = Fail::None;
  int64_t status = 0;
  std::string text;
  explicit operator bool() const { return fail != Fail::None; }
};
Problem MakeProblem(Fail fail, std::string text, int64_t status = 0);

// A plain blocking TCP connection with time limits on every read and write.
class Sock {
 public:
  explicit Sock(int fd) : fd_(fd) {}
  ~Sock();
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  // Connects to host:port (an address or a name) within limit.
  static base::Result<std::shared_ptr<Sock>> Dial(const std::string& host, int port,
                                                  std::chrono::milliseconds limit);
  base::Result<size_t> Read(char* buf, size_t n);
  base::Error WriteAll(std::string_view data);
  // Ends the sending half: the peer reads the end of the stream, and can still answer.
  void ShutdownWrite();
  void SetLimit(std::chrono::milliseconds limit);

 private:
  int fd_;
};
using SockPtr = std::shared_ptr<Sock>;

// One connection after its login: the socket, a reader that keeps what arrived behind the last
// line or frame, and the connection key.
struct Wire {
  SockPtr sock;
  std::shared_ptr<peer::BufReader> in;
  std::string key;

  explicit Wire(SockPtr s);
  base::Result<std::string> Line();
  Problem WriteFrame(std::string_view message);
  // The next long frame's message; beats of the agent are the caller's to skip.
  base::Result<std::string> Frame();
};

// Where the agent is and what proves the device may use it.
struct Target {
  // LAN: the agent's data port and this run's local token; the account the agent keys LAN
  // connections with (empty while its relay connection has never been started).
  std::string lanHost;
  int lanPort = 18001;
  std::string localToken;
  // Relay: the relay's address, the account and its token.
  std::string relayHost;
  int relayPort = 7000;
  std::string token;

  std::string account;
  std::string name = "hearth-device";        // shown among the agent's online devices
  std::chrono::milliseconds lanLimit{1500};  // the LAN try before the relay
  std::chrono::milliseconds limit{30000};    // every other wait
  bool relayOnly = false;
};

// A connected agent: LAN or relay, chosen once by Connect.
class Agent {
 public:
  // LAN when only a LAN address is given. With a relay: asks it for the agent's LAN address and
  // local token, tries that first within lanLimit, and falls back to the relay.
  static std::pair<std::unique_ptr<Agent>, Problem> Connect(const Target& target);

  bool ViaLan() const { return lan_; }
  const Target& target() const { return t_; }

  // One file command; the reply's JSON. Requests are serialised on the one session. Replies whose
  // Status is not 200 are returned as they are; the caller judges them.
  std::pair<base::json::Value, Problem> Ask(const std::string& cmd, const base::json::Value& data);

  // A download of the file at remote (the agent's path form): on success the wire whose remaining
  // bytes are the file's AES-CFB stream under wire->key.
  std::pair<std::unique_ptr<Wire>, Problem> OpenDownload(const std::string& remote);
  // An upload of size bytes to remote: on success the wire to write the stream to, then
  // FinishUpload.
  std::pair<std::unique_ptr<Wire>, Problem> OpenUpload(const std::string& remote, int64_t size);
  // Ends the stream and waits for the agent to have stored it (it closes the connection then).
  Problem FinishUpload(Wire& wire);
  // The preview (JPEG bytes) of the image at path ("/"-separated below the shared folder).
  std::pair<std::string, Problem> Thumb(const std::string& path);

 private:
  Agent(Target t, bool lan) : t_(std::move(t)), lan_(lan) {}
  Problem openSession();
  std::pair<std::unique_ptr<Wire>, Problem> lanLogin(const std::string& kind,
                                                     std::string_view behind);
  std::pair<std::unique_ptr<Wire>, Problem> relayLogin(const std::string& kind,
                                                       const std::string& remoteID);
  std::pair<std::unique_ptr<Wire>, Problem> lanTransfer(const base::json::Value& request);
  std::pair<std::unique_ptr<Wire>, Problem> relayTransfer(const std::string& cmd,
                                                          const base::json::Value& data,
                                                          const std::string& kind);

  Target t_;
  bool lan_;
  std::mutex mu_;  // the session: one request and its reply at a time
  std::unique_ptr<Wire> session_;
  int64_t lastID_ = 0;
};

// Deciphers a transfer stream (AES-CFB, 128-bit feedback, the key's first 16 bytes as vector) from
// in to out until in ends, in large chunks deciphered in place: the download's whole cost beside
// the socket and the file. The bytes taken from in, and the first error; writeFailed tells
// whether out failed rather than in.
base::Result<int64_t> ReceiveStream(std::string_view key, base::Reader& in, base::Writer& out,
                                    bool& writeFailed);

// The message of a status the agent answered, for people.
std::string StatusText(int64_t status);

// A fresh transfer identifier (16 letters and digits).
std::string NewCID();

// The key a device opens its relay key messages with: SHA-256 of "hearth-relay device key\n" and
// the account's token.
std::string DeviceKeyEncryptionKey(std::string_view token);

}  // namespace device
