/*
 * Answers the router's one HTTP request: ParseHttpRequest is fed everything received so far until
 * it reports Done or Bad, RouterAnswer turns the body into a status and ServerAddress JSON, and
 * HttpResponse wraps that in a response that closes the connection. PickRelay scores every relay
 * with RendezvousScore for the account and keeps the highest, so routers holding the same list
 * agree without talking. Nothing here keeps state, so the parser must be called again from the
 * first byte each time more arrives.
 */
#include "router.h"

#include <algorithm>
#include <charconv>

#include "base/json.h"
#include "records.h"

namespace relay {

uint64_t RendezvousScore(std::string_view relay, std::string_view account) {
  // FNV-1a over "relay \xff account", then the splitmix64 finaliser so that near-equal inputs
  // spread over the whole range.
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ULL;
  };
  for (unsigned char c : relay) mix(c);
  // The separator byte sits between the two names, so moving characters from the end of the relay
  // to the start of the account changes the hashed input.
  mix(0xff);
  for (unsigned char c : account) mix(c);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

std::string PickRelay(const std::vector<std::string>& relays, std::string_view account) {
  const std::string* best = nullptr;
  uint64_t bestScore = 0;
  for (const auto& r : relays) {
    uint64_t s = RendezvousScore(r, account);
    // Ties (practically never) go to the smaller address, so the answer never depends on order.
    if (!best || s > bestScore || (s == bestScore && r < *best)) {
      best = &r;
      bestScore = s;
    }
  }
  // An empty list leaves best null and gives "".
  return best ? *best : std::string();
}

namespace {

// Folds only ASCII A to Z (adding 32 turns 'A' into 'a'); every other byte must match exactly.
bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
           return low(x) == low(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HttpRequest bad(int status) {
  HttpRequest r;
  r.state = HttpRequest::State::Bad;
  r.status = status;
  return r;
}

}  // namespace

HttpRequest ParseHttpRequest(std::string_view received) {
  size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // No blank line yet: keep waiting, unless more than 8192 bytes have come without one, which
    // gives 431 so the buffer cannot grow without bound.
    return received.size() > kMaxHttpHead ? bad(431) : HttpRequest{};
  }
  // The head with its terminator must fit: a blank line found at 8189 makes 8193 bytes, so 431.
  if (end + 4 > kMaxHttpHead) return bad(431);
  HttpRequest r;
  r.headSize = end + 4;
  std::string_view head = received.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' ');
  // First and last space; if they coincide there is only one space, so no target. The target
  // itself is never checked: "POST / HTTP/1.1" gives method "POST", version "HTTP/1.1".
  size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return bad(400);
  r.method = std::string(requestLine.substr(0, sp1));
  std::string_view version = requestLine.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad(400);

  bool haveLength = false;
  size_t length = 0;
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t colon = line.find(':');
    // A header line without a colon, or with an empty name, is malformed.
    if (colon == std::string_view::npos || colon == 0) return bad(400);
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsFold(name, "Content-Length")) {
      size_t n = 0;
      // from_chars takes no sign; "12x" fails the end check, and a number too big for size_t fails
      // with an error code.
      auto res = std::from_chars(value.data(), value.data() + value.size(), n);
      // Two lengths, even equal ones, are how requests get smuggled past proxies: refuse.
      if (haveLength || value.empty() || res.ec != std::errc() ||
          res.ptr != value.data() + value.size()) {
        return bad(400);
      }
      haveLength = true;
      length = n;
    } else if (equalsFold(name, "Transfer-Encoding")) {
      // Only Content-Length bodies are read, so any Transfer-Encoding is refused.
      return bad(411);
    } else if (equalsFold(name, "Expect")) {
      // The flag lets the caller send an interim 100 before waiting for the body.
      if (!equalsFold(value, "100-continue")) return bad(417);
      r.expectContinue = true;
    }
  }
  // The method is checked only after every header, so a malformed header answers 400 even for a
  // GET.
  if (r.method != "POST") return bad(405);
  if (!haveLength) return bad(411);
  if (length > kMaxHttpBody) return bad(413);
  // Still NeedMore, but headSize and expectContinue are set: head 60, length 20, 70 received
  // leaves 10 < 20. Bytes beyond the body are ignored.
  if (received.size() - r.headSize < length) return r;  // NeedMore, head known
  r.body = std::string(received.substr(r.headSize, length));
  r.state = HttpRequest::State::Done;
  return r;
}

std::string HttpResponse(int status, std::string_view jsonBody) {
  // Statuses not listed below get the reason "Error".
  const char* reason = "Error";
  switch (status) {
    case 200:
      reason = "OK";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 417:
      reason = "Expectation Failed";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
  }
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(jsonBody.size()) +
      "\r\nConnection: close\r\n\r\n";
  out += jsonBody;
  return out;
}

std::pair<int, std::string> RouterAnswer(const std::vector<std::string>& relays,
                                         std::string_view body) {
  RouterPacket req;
  // An unparsable body or an empty account both give 400 with "{}".
  if (base::json::Unmarshal(body, req) || req.Account.empty()) return {400, "{}"};
  // An empty relay list still answers 200, with an empty address.
  ServerAddress answer{PickRelay(relays, req.Account)};
  return {200, base::json::Marshal(answer)};
}

}  // namespace relay
