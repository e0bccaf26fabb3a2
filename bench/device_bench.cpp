// The ceiling of a LAN download: a transfer stream through one loopback TCP connection, AES-128-CFB
// enciphered by one thread and deciphered by another, memory to memory. No file, no process start,
// no login: what no device can beat. bench/device_bench.sh sets `hearth-device get` beside it.
//   build/bench/hearth-bench --benchmark_filter=BM_CfbSocketCeiling
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

// The same 16 bytes serve as both key and IV on both sides.
const std::string kKey = "0123456789abcdef";  // 16 bytes: the LAN key is AES-128
// 64 << 10 = 65,536 bytes per send, and the size of the receive buffer.
constexpr size_t kChunk = 64 << 10;           // the stream cipher's chunk

// A connected loopback pair: {dialled, accepted}.
std::pair<int, int> loopbackPair() {
  // The listener binds loopback port 0, and getsockname reads the port the system chose back into
  // a, which connect then reuses.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(l);
    return {-1, -1};
  }
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(l);
    close(c);
    return {-1, -1};
  }
  // connect completes against the listen backlog of 1 before accept runs; the listener is closed
  // once the pair exists.
  int s = accept(l, nullptr, nullptr);
  close(l);
  return {c, s};
}

void BM_CfbSocketCeiling(benchmark::State& state) {
  // The sender always sends whole chunks, so the stream is total rounded up to a multiple of
  // kChunk: 256 << 20 gives exactly 4,096 chunks, and got then matches total.
  const size_t total = static_cast<size_t>(state.range(0));
  std::string plain(kChunk, '\0');
  for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<char>(i * 131 + 7);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
  auto key = reinterpret_cast<const unsigned char*>(kKey.data());
  for (auto _ : state) {
    auto [out, in] = loopbackPair();
    if (out < 0) {
      state.SkipWithError("no loopback connection");
      break;
    }
    std::thread sender([&, out = out] {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      // Enciphers (1); the receiver's context (0) starts from the same key and IV, and each side's
      // CFB state carries across chunks.
      EVP_CipherInit_ex2(ctx, cipher, key, key, 1, nullptr);
      std::string sealed(kChunk, '\0');
      for (size_t sent = 0; sent < total; sent += kChunk) {
        int len = 0;
        EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                         reinterpret_cast<const unsigned char*>(plain.data()),
                         static_cast<int>(kChunk));
        for (size_t off = 0; off < sealed.size();) {
          // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send
          // resumes at off.
          ssize_t n = send(out, sealed.data() + off, sealed.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      EVP_CIPHER_CTX_free(ctx);
      // Closing the socket makes recv return 0, which ends the receiving loop.
      close(out);
    });
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher, key, key, 0, nullptr);
    std::string buf(kChunk, '\0'), opened(kChunk, '\0');
    size_t got = 0;
    for (;;) {
      ssize_t n = recv(in, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      int len = 0;
      // recv sizes vary; CFB deciphers any length, so each piece is fed in as it arrives.
      EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(opened.data()), &len,
                       reinterpret_cast<const unsigned char*>(buf.data()), static_cast<int>(n));
      got += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(opened.data());
    EVP_CIPHER_CTX_free(ctx);
    close(in);
    // Joined before the next iteration, so the sender never outlives plain, cipher or key, which
    // it uses by reference.
    sender.join();
    if (got != total) state.SkipWithError("short stream");
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(total));
}
BENCHMARK(BM_CfbSocketCeiling)->Arg(256 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
