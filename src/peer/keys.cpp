#include "peer/keys.h"

#include <openssl/evp.h>

#include "encoder/encoder.h"

namespace peer {
namespace {

// The first 8 bytes of the MD5 digest of text, as 16 lower-case hex digits.
std::string md5Head(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string KeyEncryptionKey(std::string_view account) { return md5Head(account); }

std::string LanKey(std::string_view account, std::string_view token) {
  std::string text(account);
  text.append(token);
  return md5Head(text);
}

base::Result<std::string> WrapKey(std::string_view account, std::string_view connKey) {
  auto [cipher, err] = encoder::Encript(KeyEncryptionKey(account), connKey);
  if (err) return {"", err};
  return {Base64Encode(cipher), {}};
}

base::Result<std::string> UnwrapKey(std::string_view account, std::string_view text) {
  return encoder::Decript(KeyEncryptionKey(account), Base64DecodePrefix(text));
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Base64DecodePrefix(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    int s[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && k >= 2) {
        s[k] = 0;
        ++pads;
        continue;
      }
      if (pads > 0) return out;  // a character after padding
      s[k] = sextet(c);
      if (s[k] < 0) return out;
    }
    const uint32_t v =
        (uint32_t(s[0]) << 18) | (uint32_t(s[1]) << 12) | (uint32_t(s[2]) << 6) | uint32_t(s[3]);
    out.push_back(static_cast<char>(v >> 16));
    if (pads < 2) out.push_back(static_cast<char>((v >> 8) & 255));
    if (pads < 1) out.push_back(static_cast<char>(v & 255));
    if (pads > 0) return out;  // padding ends the text
  }
  return out;
}

}  // namespace peer
