/*
 * Makes the relay's random tokens, identifiers and connection keys, and seals a connection key for
 * each end of a pair. NewToken, NewID and NewConnectionKey all draw from RandomBytes. A failing
 * random source, digest or seal ends the process through base::Fatal instead of returning. A
 * device's key is the SHA-256 of a fixed label followed by its token, and OpenKeyMessageData
 * undoes the device message.
 */
#include "keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "encoder/encoder.h"
#include "peer/keys.h"

namespace relay {

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    base::Fatal("hearth-relay: digest failed");
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

// Two lower-case digits per byte, high nibble first: byte 0xa7 gives "a7".
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // n == 0 skips RAND_bytes and returns an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    base::Fatal("hearth-relay: the random source failed");
  }
  return out;
}

std::string NewToken() { return hex(RandomBytes(16)); }

std::string NewID() {
  static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // 62 letters: drawing from bytes below 248 (= 4 * 62) keeps every letter equally likely.
  std::string out;
  // 248 is 4 * 62, so for c below it, c % 62 hits each letter exactly four times. Larger bytes are
  // dropped, and another 32 are drawn while fewer than 16 letters are kept.
  while (out.size() < 16) {
    for (unsigned char c : RandomBytes(32)) {
      if (c < 248 && out.size() < 16) out.push_back(alphabet[c % 62]);
    }
  }
  return out;
}

std::string NewConnectionKey() { return RandomBytes(32); }

bool SecretEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Spend the same work as a real compare so that the length check alone tells little.
    (void)CRYPTO_memcmp(b.data(), b.data(), b.size());
    return false;
  }
  // Two empty strings are equal without any call.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string DeviceKeyEncryptionKey(std::string_view token) {
  return digest(EVP_sha256(), std::string("hearth-relay device key\n") + std::string(token));
}

std::string TokenDigest(std::string_view token) {
  // The first 16 raw bytes of the 32-byte digest, not hex.
  return digest(EVP_sha256(), token).substr(0, 16);
}

std::string AgentKeyMessageData(std::string_view account, std::string_view connectionKey) {
  auto [data, err] = peer::WrapKey(account, connectionKey);
  if (err) base::Fatal("hearth-relay: cannot encipher a connection key: ", err.Text());
  return data;
}

std::string DeviceKeyMessageData(std::string_view token, std::string_view connectionKey) {
  auto [sealed, err] = encoder::Encript(DeviceKeyEncryptionKey(token), connectionKey);
  if (err) base::Fatal("hearth-relay: cannot encipher a connection key: ", err.Text());
  return peer::Base64Encode(sealed);
}

base::Result<std::string> OpenKeyMessageData(std::string_view keyEncryptionKey,
                                             std::string_view data) {
  return encoder::Decript(keyEncryptionKey, peer::Base64DecodePrefix(data));
}

}  // namespace relay
