/*
 * Builds identifiers by drawing bytes from OpenSSL's random generator and mapping each onto a
 * named alphabet, and hashes text with MD5 through OpenSSL's EVP interface. UUID is randStr with
 * fixed arguments.
 */
#include "util/ids.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "base/log.h"

namespace util {
namespace {

std::string_view alphabetOf(std::string_view kind) {
  if (kind == "alphanum") return "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (kind == "alpha") return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (kind == "number") return "0123456789";
  base::Fatal("randStr: unknown alphabet ", kind);
}

}  // namespace

std::string randStr(int64_t strSize, std::string_view randType) {
  // The alphabet is looked up before the size check, so an unknown kind stops the process even
  // when strSize is zero or negative.
  std::string_view alphabet = alphabetOf(randType);
  if (strSize <= 0) return "";
  std::vector<unsigned char> bytes(static_cast<size_t>(strSize));
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    base::Fatal("random source failed: cannot make an unpredictable identifier");
  }
  std::string out(bytes.size(), '\0');
  // Each byte picks the alphabet entry at byte mod length; for "alphanum" (62 entries), byte 200
  // gives 200 % 62 = 14, which is 'E'.
  for (size_t i = 0; i < bytes.size(); ++i) out[i] = alphabet[bytes[i] % alphabet.size()];
  return out;
}

std::string UUID() { return randStr(16, "alphanum"); }

base::Result<std::string> GetMd5(std::string_view msg) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(msg.data(), msg.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    base::Fatal("md5 digest unavailable");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Each digest byte becomes two hex digits, high nibble first: 0xA7 gives "a7".
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return {std::move(out), {}};
}

}  // namespace util
