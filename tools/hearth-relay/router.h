// The router: which relay serves an account, and the one HTTP request it answers.
//
// Rendezvous hashing: every relay gets a score for the account, a hash of the relay's address and
// the account's name, and the highest score wins. Every router with the same relay list gives the
// same answer without talking to anyone, and adding a relay moves only the accounts that now score
// highest on it (about 1/n of them); the others stay where their agents and devices already are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// The score of one relay for one account. Stable across builds and machines (it is part of how a
// deployment of several routers agrees), so it is spelled out here rather than left to std::hash.
uint64_t RendezvousScore(std::string_view relay, std::string_view account);

// The relay of relays with the highest score for account; "" when the list is empty.
std::string PickRelay(const std::vector<std::string>& relays, std::string_view account);

// One HTTP/1.1 request as the router reads it, fed the bytes received so far.
struct HttpRequest {
  enum class State { NeedMore, Done, Bad };
  State state = State::NeedMore;
  int status = 0;               // for Bad: the status to answer with
  std::string method;           // for Done
  std::string body;             // for Done
  bool expectContinue = false;  // the head asked for "100 Continue" before the body
  size_t headSize = 0;          // bytes of the head, once it is complete
};

// Bounds: the head (request line and headers) at most 8 KiB, the body at most 4 KiB; the router's
// requests are a few dozen bytes. No chunked bodies: a body needs a Content-Length.
inline constexpr size_t kMaxHttpHead = 8192;
inline constexpr size_t kMaxHttpBody = 4096;

// Parses what arrived so far. Call again with more bytes while the state is NeedMore.
HttpRequest ParseHttpRequest(std::string_view received);

// A whole response with a JSON body; the connection closes after it.
std::string HttpResponse(int status, std::string_view jsonBody);

// The router's answer for a request body: the status and the ServerAddress JSON. Any account
// gets a relay (the router keeps no accounts); a body that is not a RouterPacket with an account
// is 400 with "{}".
std::pair<int, std::string> RouterAnswer(const std::vector<std::string>& relays,
                                         std::string_view body);

}  // namespace relay
