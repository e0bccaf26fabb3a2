/*
 * Guards a local page: NewSecret draws a random hex secret, SameSecret compares a given one in
 * constant time, HostAllowed and OriginAllowed accept only loopback names on the expected port,
 * CookieValue reads one cookie from a Cookie header, and SecretCookie builds the cookie that
 * carries the secret. Every function is stateless.
 */
#include "guard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <string>

namespace hearthui {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string NewSecret() {
  unsigned char bytes[32];
  // On failure the secret is "", which SameSecret never matches. Otherwise 32 bytes give 64 hex
  // digits, high half first.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool SameSecret(std::string_view secret, std::string_view given) {
  // The length is not secret (every secret has 64 digits); the bytes are.
  if (secret.empty() || secret.size() != given.size()) return false;
  return CRYPTO_memcmp(secret.data(), given.data(), secret.size()) == 0;
}

bool HostAllowed(std::string_view host, int port) {
  std::string suffix = ":" + std::to_string(port);
  // The host must end in ":port" with a name before it: for 8080, "localhost:8080" leaves
  // "localhost"; "localhost" alone or ":8080" fails.
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) {
    return false;
  }
  std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || equalFold(name, "localhost");
}

bool OriginAllowed(std::string_view origin, int port) {
  std::string_view scheme = "http://";
  // Only http, and the rest must be exactly host:port, so a trailing slash or path fails.
  if (origin.substr(0, scheme.size()) != scheme) return false;
  return HostAllowed(origin.substr(scheme.size()), port);
}

std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view pair = trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    size_t eq = pair.find('=');
    // Parts without '=' are skipped; the first part whose trimmed name matches exactly (case
    // counts) wins, and its value is returned unquoted as is.
    if (eq == std::string_view::npos) continue;
    if (trim(pair.substr(0, eq)) == name) return std::string(trim(pair.substr(eq + 1)));
  }
  return "";
}

std::string SecretCookie(std::string_view secret) {
  // HttpOnly keeps page scripts from reading the secret; SameSite=Strict keeps other sites'
  // requests from carrying it.
  return std::string(kCookieName) + "=" + std::string(secret) +
         "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace hearthui
