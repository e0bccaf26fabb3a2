// The relay's configuration file: a plain text file, one setting per line, "#" starts a comment.
//
//   relay-listen 0.0.0.0:7000     where agents and devices connect (leave out for a router only)
//   router-listen 0.0.0.0:8090    the router endpoint agents ask (leave out for a relay only)
//   relay 203.0.113.5:7000        a relay the router may hand out; one line per relay machine
//   account alice 3f9c...         an account and its token (written by --add-account)
//   quota alice 10737418240       optional: the account's traffic allowance in bytes
//   login-timeout 10              seconds a connection may take to log in
//   pair-timeout 30               seconds a logged-in connection may wait for its other end
//   idle-timeout 300              seconds an agent's daemon connection may stay silent
//   free-failures 5               failed logins an address may make before it is slowed down
//   traffic-file relay.traffic    where the accounts' traffic figures outlive a restart
//
// The file holds every account's token, so --add-account creates it private (0600) and the relay
// refuses a file that others may read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace relay {

struct Endpoint {
  std::string host;  // as written; "[::1]" style brackets removed
  int port = 0;
  std::string Text() const;  // host:port, brackets back for IPv6
};

// Parses "host:port" and "[v6]:port". Port 0 is allowed (the system picks one; the tests use it).
base::Result<Endpoint> ParseEndpoint(const std::string& text);

struct Account {
  std::string name;
  std::string token;
  // The bought allowance that "GetTraffic" reports. Without a quota line it is 1 EiB: in effect
  // no limit, and far enough below the largest count that the agent's sums cannot overflow.
  int64_t quota = int64_t{1} << 60;
};

struct Config {
  std::vector<Endpoint> relayListen;  // at most one today; a list keeps the format open
  std::vector<Endpoint> routerListen;
  std::vector<std::string> relays;  // host:port texts the router hands out
  std::map<std::string, Account> accounts;
  std::chrono::milliseconds loginTimeout{10'000};
  std::chrono::milliseconds pairTimeout{30'000};
  std::chrono::milliseconds idleTimeout{300'000};
  int freeFailures = 5;
  // Where the traffic figures are kept across restarts; empty keeps them in memory only.
  // LoadConfig makes it the configuration file's path followed by ".traffic" when the file does
  // not say.
  std::string trafficFile;
};

// Account names: 1 to 128 bytes, no blank, control character or "#", since the file is split on
// blanks; tokens: 16 to 256 bytes of the same kind.
bool ValidAccountName(const std::string& name);

// Parses the file's text. Errors name the line: "line 3: unknown setting \"foo\"".
base::Result<Config> ParseConfig(const std::string& text);

// Reads and parses the file at path, refusing a file that group or others may read.
base::Result<Config> LoadConfig(const std::string& path);

// Adds an account with a fresh token to the file at path (creating it, mode 0600, when missing)
// and returns the token. Fails when the name is invalid or already taken; the file is then left
// as it was.
base::Result<std::string> AddAccount(const std::string& path, const std::string& name);

}  // namespace relay
