// A download carried by the relay against the same download over one direct loopback connection:
// the same writer (the agent's AES-CFB stream, or raw bytes) and the same reader on both roads.
// The relay runs in this process on its own thread, on a port the system picks.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/json.h"
#include "encoder/encoder.h"
#include "keys.h"
#include "platform/fd_io.h"
#include "records.h"
#include "relay.h"

namespace {

// 256 MiB (268,435,456 bytes) per iteration; each reader's count is checked against it and the
// byte rate is reported from it.
constexpr int64_t kFileSize = int64_t{256} << 20;
// The relay account, all three logins and the device's key-message key all use this one token.
const std::string kToken = "benchbenchbenchbenchbenchbench00";

// kFileSize bytes of a repeated pattern.
class PatternReader final : public base::Reader {
 public:
  // Fills at most n bytes and returns 0 once the file is spent, which ends the copy loops. Each
  // byte is the number of bytes left before it times 31, cut to a char: with 3 left and n = 8 it
  // writes 93, 62, 31 and returns 3.
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<int64_t>(int64_t(n), left_));
    for (size_t i = 0; i < k; i++) buf[i] = static_cast<char>((left_ - int64_t(i)) * 31);
    left_ -= int64_t(k);
    return {k, {}};
  }

 private:
  int64_t left_ = kFileSize;
};

// Drops the bytes and only adds up their length, so the reading side pays only for receiving and
// deciphering.
class CountingWriter final : public base::Writer {
 public:
  base::Error Write(const char*, size_t n) override {
    count += int64_t(n);
    return {};
  }
  int64_t count = 0;
};

int dialLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error(std::string("connect: ") + strerror(errno));
  }
  return fd;
}

// One line, read a byte at a time so that nothing behind it is taken from the socket.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Sends the packet as one JSON line and skips the reply line unchecked. When keyed, the next line
// is an action packet whose Data is opened with kek to give the connection key; otherwise it
// returns an empty key.
std::string login(int fd, const relay::AuthPacket& a, bool keyed, const std::string& kek) {
  std::string text = base::json::Marshal(a) + "\n";
  if (write(fd, text.data(), text.size()) != ssize_t(text.size()))
    throw std::runtime_error("write");
  readLine(fd);  // the acceptance
  if (!keyed) return "";
  relay::ActionPacket pipe;
  base::Ignore(base::json::Unmarshal(readLine(fd), pipe), "a bad line leaves no key, caught below");
  auto [key, err] = relay::OpenKeyMessageData(kek, pipe.Data);
  if (err) throw std::runtime_error("key message: " + err.Text());
  return key;
}

// Streams the file from writeFd to readFd; returns the bytes that arrived.
int64_t stream(int writeFd, int readFd, const std::string& key, bool cipher) {
  // The writer has its own thread so the reader drains the socket while 256 MiB are written; a
  // single thread writing first would block once the socket buffers fill.
  std::thread writer([&] {
    PatternReader src;
    platform::FdWriter dst(writeFd);
    if (cipher) {
      base::Ignore(encoder::EncriptWrite(key, dst, src), "the reader counts what arrived");
    } else {
      std::string buf(encoder::CopyChunk, '\0');
      for (;;) {
        auto [n, err] = src.Read(buf.data(), buf.size());
        if (err || n == 0 || dst.Write(buf.data(), n)) break;
      }
    }
    // Half-closes the sending side so end of stream can reach the reader; the caller closes the
    // descriptors.
    shutdown(writeFd, SHUT_WR);
  });
  platform::FdReader src(readFd);
  CountingWriter dst;
  if (cipher) {
    base::Ignore(encoder::DecriptRead(key, dst, src), "the count is checked by the caller");
  } else {
    std::string buf(encoder::CopyChunk, '\0');
    for (;;) {
      auto [n, err] = src.Read(buf.data(), buf.size());
      if (err || n == 0) break;
      base::Ignore(dst.Write(buf.data(), n), "counting never fails");
    }
  }
  // Joined before returning, since the thread uses writeFd and key by reference and the caller
  // closes both descriptors next.
  writer.join();
  return dst.count;
}

// Each iteration dials the relay three times: a daemon with the account, then an agent without one
// and a device with one, both naming a fresh RemoteID (B0, B1, ...). The file then flows from
// agent to device through the relay.
void BM_RelayDownload(benchmark::State& state) {
  bool cipher = state.range(0) != 0;
  relay::Config c;
  // Port 0 lets the system pick the port; RelayPort reads it back.
  c.relayListen.push_back({"127.0.0.1", 0});
  c.accounts["bench"] = {"bench", kToken, int64_t{1} << 60};
  relay::Server server(c);
  if (auto err = server.Listen()) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  std::thread loop([&] { base::Ignore(server.Run(), "a loop that cannot run fails the logins"); });
  int n = 0;
  for (auto _ : state) {
    std::string id = "B" + std::to_string(n++);
    int daemon = dialLoopback(server.RelayPort());
    relay::AuthPacket d;
    d.Account = "bench";
    d.Token = kToken;
    d.Kind = "dmp";
    login(daemon, d, false, "");
    int agent = dialLoopback(server.RelayPort());
    int device = dialLoopback(server.RelayPort());
    relay::AuthPacket a;
    a.Token = kToken;
    a.Kind = "dpg";
    a.RemoteID = id;
    relay::AuthPacket dev;
    dev.Account = "bench";
    dev.Token = kToken;
    dev.Kind = "dg";
    dev.RemoteID = id;
    std::string text = base::json::Marshal(a) + "\n";
    // The agent's login is sent without waiting for a reply; its two reply lines are read only
    // after the device has logged in.
    if (write(agent, text.data(), text.size()) != ssize_t(text.size())) break;
    std::string key = login(device, dev, true, relay::DeviceKeyEncryptionKey(kToken));
    readLine(agent);  // acceptance
    readLine(agent);  // key message (the device's copy is the same key)
    if (stream(agent, device, key, cipher) != kFileSize) state.SkipWithError("short stream");
    close(agent);
    close(device);
    close(daemon);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  server.Stop();
  loop.join();
}

// One loopback listener on a port the system picks serves every iteration, with no relay between
// writer and reader.
void BM_DirectDownload(benchmark::State& state) {
  bool cipher = state.range(0) != 0;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 4);
  // bind was given port 0 from the zeroed address, so the chosen port is read back into a.
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string key = relay::NewConnectionKey();
  for (auto _ : state) {
    // connect completes from the listen backlog before accept is called, so one thread can make
    // both ends.
    int writer = dialLoopback(ntohs(a.sin_port));
    int reader = accept(listener, nullptr, nullptr);
    if (stream(writer, reader, key, cipher) != kFileSize) state.SkipWithError("short stream");
    close(writer);
    close(reader);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  close(listener);
}

// Arg 0: raw bytes; 1: the agent's AES-CFB stream, deciphered by the reader.
BENCHMARK(BM_RelayDownload)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Real time is measured because the work runs on writer and relay threads, which the benchmark
// thread's CPU clock would miss.
BENCHMARK(BM_DirectDownload)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
