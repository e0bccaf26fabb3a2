// The connection cipher and compression. BM_EvpCfbCeiling is raw OpenSSL over the same buffer as
// BM_EncriptWrite/BM_DecriptRead: the stream cipher should run at 0.9 of it or better. Compare
// within one run:
//   build/bench/hearth-bench --benchmark_filter="BM_(EncriptWrite|DecriptRead|EvpCfbCeiling)"
//       --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "encoder/encoder.h"

namespace {

const std::string kKey = "Hearth0123456789";  // 16 bytes: AES-128, as the agent's derived keys

std::string noise(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Memory source and sink, reused across iterations: the sink keeps its capacity, so what is
// measured is the cipher and the copy loop, not the allocator.
void streamBench(benchmark::State& state, bool encrypt) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string input = noise(n);
  std::string out;
  out.reserve(n);
  for (auto _ : state) {
    out.clear();
    encoder::StringReader src(input);
    encoder::StringWriter sink(out);
    auto [count, err] =
        encrypt ? encoder::EncriptWrite(kKey, sink, src) : encoder::DecriptRead(kKey, sink, src);
    if (err || count != static_cast<int64_t>(n)) state.SkipWithError("copy failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_EncriptWrite(benchmark::State& state) { streamBench(state, true); }
BENCHMARK(BM_EncriptWrite)->Arg(1 << 20);

void BM_DecriptRead(benchmark::State& state) { streamBench(state, false); }
BENCHMARK(BM_DecriptRead)->Arg(1 << 20);

// The physical ceiling: one EVP AES-128-CFB pass over the whole buffer into a second buffer,
// initialised once per pass as the stream cipher is once per call. CFB deciphers a little slower
// than it enciphers (it must keep each ciphertext block for the next), so DecriptRead is also
// shown against a deciphering pass, BM_EvpCfbDecryptCeiling.
void cfbCeiling(benchmark::State& state, bool encrypt) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::string input = noise(n);
  std::string out(n, '\0');
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  auto key = reinterpret_cast<const unsigned char*>(kKey.data());
  for (auto _ : state) {
    int len = 0;
    if (EVP_CipherInit_ex2(ctx, cipher, key, key, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                         reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(n)) != 1) {
      state.SkipWithError("EVP failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_EvpCfbCeiling(benchmark::State& state) { cfbCeiling(state, true); }
BENCHMARK(BM_EvpCfbCeiling)->Arg(1 << 20);

void BM_EvpCfbDecryptCeiling(benchmark::State& state) { cfbCeiling(state, false); }
BENCHMARK(BM_EvpCfbDecryptCeiling)->Arg(1 << 20);

// One long frame both ways: what a peer does to a reply and what the agent does to receive it.
void BM_FrameRoundTrip(benchmark::State& state) {
  const std::string msg =
      R"({"Cmd":"list","Path":"\\Photos\\2023\\Summer","ID":"k3J9xQ2mB7pL4sVn",)"
      R"("Token":"a8F3kLm2Qw9zX7cV","Data":"","Offset":0,"Size":0,"Items":[{"Name":"beach.jpg",)"
      R"("Size":2483920,"IsDir":false},{"Name":"sunset \u003cfinal\u003e.png","Size":1048576,)"
      R"("IsDir":false}],"Time":1700000000000,"Name":"Living-room PC","Ver":"1"})";
  for (auto _ : state) {
    auto zipped = encoder::Zip(msg);
    auto sealed = encoder::Encript(kKey, zipped.value);
    auto opened = encoder::Decript(kKey, sealed.value);
    auto plain = encoder::Unzip(opened.value);
    if (plain.err || plain.value.size() != msg.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(plain.value.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(msg.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["msg_bytes"] = static_cast<double>(msg.size());
}
BENCHMARK(BM_FrameRoundTrip);

}  // namespace
