// The frame cipher and compression on hostile bytes: Decript and Unzip must return an error or a
// result, never crash or read out of bounds. Round trips beside: Decript undoes Encript on any
// bytes, and Unzip undoes Zip on whatever Unzip produced.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "encoder/encoder.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

// First byte: which key length (16, 24, 32 or a bad one); the rest is the ciphertext, and also
// the compressed stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string keys[] = {"0123456789abcdef", "0123456789abcdef01234567",
                                     "0123456789abcdef0123456789abcdef", "short"};
  const std::string& key = keys[data[0] % 4];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto [plain, derr] = encoder::Decript(key, rest);
  if (!derr) {
    check(key.size() != 5, "a bad key length was accepted");
    check(plain.size() <= rest.size(), "deciphered text longer than the ciphertext");
  } else {
    check(plain.empty(), "an error came with a result");
  }

  if (key.size() != 5) {
    auto [cipher, eerr] = encoder::Encript(key, rest);
    check(!eerr && cipher.size() == (rest.size() / 16 + 1) * 16, "Encript's length");
    auto [back, berr] = encoder::Decript(key, cipher);
    check(!berr && back == rest, "Decript did not undo Encript");
  }

  auto [unzipped, uerr] = encoder::Unzip(rest);
  if (!uerr) {
    check(unzipped.size() <= encoder::MaxUnzipSize, "Unzip beyond its bound");
    auto [zipped, zerr] = encoder::Zip(unzipped);
    check(!zerr, "Zip failed");
    auto [back, berr] = encoder::Unzip(zipped);
    check(!berr && back == unzipped, "Zip then Unzip changed the bytes");
  } else {
    check(unzipped.empty(), "an error came with a result");
  }
  return 0;
}
