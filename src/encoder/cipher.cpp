// AES-CBC frames and AES-CFB streams on OpenSSL 3 EVP.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "encoder/encoder.h"

namespace encoder {
namespace {

constexpr size_t kBlock = 16;

enum Mode { kCbc = 0, kCfb = 1 };

// OpenSSL 3 looks a cipher up in its provider tables on every implicit fetch (EVP_aes_128_cbc()
// handed to an init call), a cost paid again for every frame. Fetch the six we use once; they
// stay for the life of the process.
struct Ciphers {
  EVP_CIPHER* byMode[2][3];  // [mode][key size index]
};

const Ciphers& ciphers() {
  static const Ciphers c = [] {
    static constexpr const char* names[2][3] = {{"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
                                                {"AES-128-CFB", "AES-192-CFB", "AES-256-CFB"}};
    Ciphers out{};
    for (int m = 0; m < 2; ++m) {
      for (int k = 0; k < 3; ++k) {
        out.byMode[m][k] = EVP_CIPHER_fetch(nullptr, names[m][k], nullptr);
      }
    }
    ERR_clear_error();  // a missing cipher is reported when it is asked for
    return out;
  }();
  return c;
}

// The error for a failed OpenSSL call, with the first reason on this thread's error queue; the
// queue is emptied so that the reason does not turn up in some later, unrelated report.
base::Error sslError(const char* what) {
  std::string text = std::string("encoder: ") + what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return base::Error::New(std::move(text));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A context set up for mode under key, with the vector taken from the key and no padding of
// OpenSSL's own (the frame cipher pads by hand).
base::Result<CtxPtr> newContext(std::string_view key, Mode mode, bool encrypt) {
  int index = key.size() == 16 ? 0 : key.size() == 24 ? 1 : key.size() == 32 ? 2 : -1;
  if (index < 0) {
    return {nullptr, base::Error::New("encoder: invalid key size " + std::to_string(key.size()) +
                                      " (want 16, 24 or 32 bytes)")};
  }
  const EVP_CIPHER* cipher = ciphers().byMode[mode][index];
  if (cipher == nullptr) return {nullptr, sslError("AES cipher unavailable")};
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return {nullptr, sslError("cipher context")};
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex2(ctx.get(), cipher, k, k, encrypt ? 1 : 0, nullptr) != 1) {
    return {nullptr, sslError("cipher init")};
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return {std::move(ctx), {}};
}

// Runs n bytes through ctx from in to out (which may be the same place). EVP counts in int, so a
// huge input goes in pieces; the pieces are whole blocks, which keeps CBC happy.
bool update(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t n) {
  constexpr size_t kPiece = size_t{1} << 30;
  while (n > 0) {
    size_t piece = std::min(n, kPiece);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(piece)) != 1) return false;
    if (static_cast<size_t>(written) != piece) return false;
    in += piece;
    out += piece;
    n -= piece;
  }
  return true;
}

base::Result<int64_t> copyThrough(std::string_view key, Writer& dst, Reader& src, bool encrypt) {
  auto [ctx, err] = newContext(key, kCfb, encrypt);
  if (err) return {0, err};
  // One buffer for the whole copy, enciphered in place: a chunk is read into it, turned over and
  // written from it, so each byte is touched once by the cipher and copied only by src and dst.
  std::unique_ptr<char[]> buf(new char[CopyChunk]);
  auto bytes = reinterpret_cast<unsigned char*>(buf.get());
  int64_t taken = 0;
  for (;;) {
    auto [n, readErr] = src.Read(buf.get(), CopyChunk);
    if (readErr) return {taken, readErr};
    if (n == 0) return {taken, {}};
    if (n > CopyChunk) {
      return {taken, base::Error::New("encoder: source returned " + std::to_string(n) +
                                      " bytes for a read of " + std::to_string(CopyChunk))};
    }
    taken += static_cast<int64_t>(n);
    if (!update(ctx.get(), bytes, bytes, n)) return {taken, sslError("stream cipher")};
    if (base::Error writeErr = dst.Write(buf.get(), n)) return {taken, writeErr};
  }
}

}  // namespace

std::string PKCS5Padding(std::string_view data, int blockSize) {
  std::string out(data);
  if (blockSize < 1 || blockSize > 255) return out;
  size_t pad = static_cast<size_t>(blockSize) - data.size() % static_cast<size_t>(blockSize);
  out.append(pad, static_cast<char>(pad));
  return out;
}

base::Result<std::string> Encript(std::string_view key, std::string_view data) {
  auto [ctx, err] = newContext(key, kCbc, true);
  if (err) return {"", err};
  // Pads without making a padded copy of data: the whole blocks are enciphered straight from
  // data, and only the last block, the tail with its pad bytes, is built on the side.
  size_t whole = data.size() - data.size() % kBlock;
  std::string out(whole + kBlock, '\0');
  auto outBytes = reinterpret_cast<unsigned char*>(out.data());
  if (!update(ctx.get(), outBytes, reinterpret_cast<const unsigned char*>(data.data()), whole)) {
    return {"", sslError("cbc encrypt")};
  }
  std::string last = PKCS5Padding(data.substr(whole), kBlock);
  if (!update(ctx.get(), outBytes + whole, reinterpret_cast<const unsigned char*>(last.data()),
              kBlock)) {
    return {"", sslError("cbc encrypt")};
  }
  return {std::move(out), {}};
}

base::Result<std::string> Decript(std::string_view key, std::string_view ciphertext) {
  auto [ctx, err] = newContext(key, kCbc, false);
  if (err) return {"", err};
  if (ciphertext.empty()) return {"", base::Error::New("encoder: empty ciphertext")};
  if (ciphertext.size() % kBlock != 0) {
    return {"", base::Error::New("encoder: ciphertext of " + std::to_string(ciphertext.size()) +
                                 " bytes is not a multiple of the block size")};
  }
  std::string out(ciphertext.size(), '\0');
  if (!update(ctx.get(), reinterpret_cast<unsigned char*>(out.data()),
              reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size())) {
    return {"", sslError("cbc decrypt")};
  }
  size_t pad = static_cast<unsigned char>(out.back());
  if (pad > out.size()) {
    return {"", base::Error::New("encoder: pad length " + std::to_string(pad) +
                                 " exceeds the deciphered text of " + std::to_string(out.size()) +
                                 " bytes")};
  }
  out.resize(out.size() - pad);
  return {std::move(out), {}};
}

base::Result<int64_t> EncriptWrite(std::string_view key, Writer& dst, Reader& src) {
  return copyThrough(key, dst, src, true);
}

base::Result<int64_t> DecriptRead(std::string_view key, Writer& dst, Reader& src) {
  return copyThrough(key, dst, src, false);
}

}  // namespace encoder
