// LAN transfers and commands, served by the agent's own routines in this process over loopback
// sockets, beside the ceiling of the same bytes through the stream cipher and a socket alone.
//
//   BM_LanDownload      ServeDownload of a file; the other end deciphers it
//   BM_CfbSocketCeiling EVP AES-CFB in one thread, a loopback socket, EVP deciphering in another:
//                       no file, no agent code
//   BM_LanUpload        a device enciphers onto the socket; ServeUpload stores it in the share
//   BM_LanCommandRoundTrip  "list" of a 100-entry folder on a logged-in "cm" connection
//   BM_Lan*PeakMemory   a 1 GiB transfer in a child process: its peak resident size over its size
//                       before the transfer (getrusage), as counters
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "encoder/encoder.h"
#include "peer/client.h"
#include "peer/login.h"
#include "server/cmd_server.h"
#include "testing/testing.h"
#include "worker/worker.h"

namespace {

namespace ts = testing_support;
const std::string kToken = "BenchToken012345";

// One shared folder for the whole program.
struct Share {
  static Share& Get() {
    static Share s;
    return s;
  }
  std::string file(const std::string& name) const { return root + "/" + name; }
  ts::TempDir dir{"hearth-peer-bench"};
  std::string root = dir.at("Share");

 private:
  Share() {
    std::filesystem::create_directories(root);
    worker::shareFolder.Store(root);
  }
};

// Makes (once) a file of size bytes in the share and returns its path.
std::string fileOf(size_t size) {
  const std::string path = Share::Get().file("dl-" + std::to_string(size) + ".bin");
  if (!std::filesystem::exists(path)) ts::WriteFile(path, ts::Noise(size, 42));
  return path;
}

// A sink that only counts.
class Discard final : public base::Writer {
 public:
  base::Error Write(const char*, size_t n) override {
    count += n;
    return {};
  }
  size_t count = 0;
};

// A source of n pattern bytes, made a chunk at a time.
class Pattern final : public base::Reader {
 public:
  explicit Pattern(size_t n) : left_(n), chunk_(ts::Noise(encoder::CopyChunk, 9)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, left_, chunk_.size()});
    std::memcpy(buf, chunk_.data(), k);
    left_ -= k;
    return {k, {}};
  }

 private:
  size_t left_;
  std::string chunk_;
};

// The agent's end of a fresh loopback connection as a LAN transfer client, keyed, writer running;
// the device's end beside it.
struct Transfer {
  Transfer() {
    ts::Pair pair = ts::TcpPair();
    device = pair.first;
    auto reader =
        std::make_shared<peer::BufReader>(std::make_unique<peer::SocketReader>(pair.second));
    auto writer =
        std::make_unique<peer::BufWriter>(std::make_unique<peer::SocketWriter>(pair.second));
    client = peer::CreateLocalClient(pair.second, reader, std::move(writer), kToken, "dm", "");
    peer::Go([c = client] { c->SendHandler(); });
  }
  platform::SocketPtr device;
  peer::ClientPtr client;
};

// One download: the agent streams path, the device deciphers everything; bytes received.
size_t download(const std::string& path) {
  Transfer t;
  std::thread agent([&] {
    (void)t.client->ServeDownload(path);
    t.client->Close();
  });
  Discard sink;
  peer::SocketReader source(t.device);
  (void)encoder::DecriptRead(t.client->key(), sink, source);
  agent.join();
  return sink.count;
}

// One upload of n bytes into path; false when the file did not come out whole.
bool upload(const std::string& path, base::Reader& source, size_t n) {
  Transfer t;
  base::Error stored;
  std::thread agent([&] {
    stored = t.client->ServeUpload(path);
    t.client->Close();
  });
  peer::SocketWriter sink(t.device);
  (void)encoder::EncriptWrite(t.client->key(), sink, source);
  t.device->Shutdown();
  agent.join();
  return !stored && std::filesystem::file_size(path) == n;
}

void BM_LanDownload(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string path = fileOf(size);
  for (auto _ : state) {
    if (download(path) != size) {
      state.SkipWithError("short download");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_LanDownload)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CfbSocketCeiling(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string plain = ts::Noise(size, 42);
  const unsigned char* key = reinterpret_cast<const unsigned char*>("0123456789abcdef");
  const size_t chunk = encoder::CopyChunk;
  for (auto _ : state) {
    ts::Pair pair = ts::TcpPair();
    std::thread sender([&] {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, key);
      std::string out(chunk, '\0');
      for (size_t at = 0; at < size; at += chunk) {
        int n = 0;
        const int len = static_cast<int>(std::min(chunk, size - at));
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(plain.data() + at), len);
        if (pair.first->WriteAll(std::string_view(out.data(), static_cast<size_t>(n)))) break;
      }
      EVP_CIPHER_CTX_free(ctx);
      pair.first->Shutdown();
    });
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, key);
    std::string in(chunk, '\0'), out(chunk, '\0');
    size_t got = 0;
    for (;;) {
      auto [n, err] = pair.second->Read(in.data(), in.size());
      if (err || n == 0) break;
      int m = 0;
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &m,
                        reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(n));
      got += static_cast<size_t>(m);
    }
    EVP_CIPHER_CTX_free(ctx);
    sender.join();
    if (got != size) {
      state.SkipWithError("short stream");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CfbSocketCeiling)->Arg(64 << 20)->Arg(256 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LanUpload(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string data = ts::Noise(size, 43);
  // A new file each time, as most uploads make; the last one is removed outside the timing.
  int n = 0;
  for (auto _ : state) {
    const std::string path = Share::Get().file("up-" + std::to_string(++n) + ".bin");
    base::StringReader source(data);
    if (!upload(path, source, size)) {
      state.SkipWithError("upload not stored whole");
      return;
    }
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_LanUpload)->Arg(64 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LanCommandRoundTrip(benchmark::State& state) {
  const std::string folder = Share::Get().file("hundred");
  if (!std::filesystem::exists(folder)) {
    for (int i = 0; i < 100; ++i) ts::WriteFile(folder + "/entry-" + std::to_string(i), "x");
  }
  ts::Pair pair = ts::TcpPair();
  std::thread([conn = pair.second] {
    server::cmdConnHandler(server::DataChannel{kToken, {}}, conn);
  }).detach();
  ts::LanDevice device(pair.first);
  if (device.Login(kToken, "cm", "bench", peer::loginValues.Get().Account) != R"({"Status":200})") {
    state.SkipWithError("login refused");
    return;
  }
  int64_t id = 0;
  for (auto _ : state) {
    const std::string req =
        R"({"ID":)" + std::to_string(++id) + R"(,"Cmd":"list","Data":{"Path":"\\hundred"}})";
    if (device.WriteFrame(req) || device.Frame().front() == '<') {
      state.SkipWithError("the connection failed");
      return;
    }
  }
  device.Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LanCommandRoundTrip)->UseRealTime();

// Runs transfer in a child process and reports its resident size before the transfer and its peak
// during it, in MiB. A child starts its own peak count, so earlier benchmarks do not hide ours.
void peakMemory(benchmark::State& state, const std::function<bool()>& transfer) {
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      const bool ok = transfer();
      getrusage(RUSAGE_SELF, &after);
      long out[3] = {ok ? 1L : 0L, before.ru_maxrss, after.ru_maxrss};
      (void)!write(fds[1], out, sizeof out);
      _exit(0);
    }
    close(fds[1]);
    long got[3] = {0, 0, 0};
    const bool read = ::read(fds[0], got, sizeof got) == static_cast<ssize_t>(sizeof got);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (!read || got[0] != 1) {
      state.SkipWithError("the transfer failed");
      return;
    }
    state.counters["idle_MiB"] = static_cast<double>(got[1]) / 1024;
    state.counters["peak_MiB"] = static_cast<double>(got[2]) / 1024;
    state.counters["peak_over_idle_MiB"] = static_cast<double>(got[2] - got[1]) / 1024;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}

void BM_LanDownloadPeakMemory(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  // A sparse file: the bytes come from the page cache, the disk holds nothing.
  const std::string path = Share::Get().file("sparse.bin");
  if (!ts::WriteFile(path, "")) {
    state.SkipWithError("cannot make the file");
    return;
  }
  std::filesystem::resize_file(path, size);
  peakMemory(state, [&] { return download(path) == size; });
  std::filesystem::remove(path);
}
BENCHMARK(BM_LanDownloadPeakMemory)
    ->Arg(1 << 30)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_LanUploadPeakMemory(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string path = Share::Get().file("big-up.bin");
  peakMemory(state, [&] {
    Pattern source(size);
    return upload(path, source, size);
  });
  std::filesystem::remove(path);
}
BENCHMARK(BM_LanUploadPeakMemory)
    ->Arg(1 << 30)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
