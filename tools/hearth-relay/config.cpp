/*
 * Reads, checks and parses the relay's settings file and appends accounts to it. readFile accepts
 * only a regular file closed to group and others, and it stops reading past 16 MiB. ParseConfig
 * splits each line into words, dispatches on the first word and names a failing line through
 * lineError, then checks the settings as a whole; LoadConfig chains readFile and ParseConfig.
 * AddAccount locks the file, rereads it through readFile to refuse a name already taken, then
 * appends a line with a token from NewToken and syncs it before returning the token.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "keys.h"

namespace relay {

namespace {

constexpr size_t kMaxConfigSize = 16 << 20;

base::Error lineError(int line, const std::string& text) {
  return base::Error::New("line " + std::to_string(line) + ": " + text);
}

// Lengths are in bytes. Control bytes, space, DEL and '#' are refused because lines are split on
// blanks and cut at '#'; bytes above 0x7f pass, so UTF-8 names are allowed.
bool plainWord(const std::string& s, size_t minLen, size_t maxLen) {
  if (s.size() < minLen || s.size() > maxLen) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
  }
  return true;
}

// "-5" parses, but "12x", "+3", "" and values beyond int64_t fail: from_chars takes no '+', and
// the end check refuses trailing text. Callers check ranges themselves.
bool parseInt(const std::string& s, int64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Everything from the first '#' is dropped before splitting on whitespace, so "quota bob 10 #
// note" gives three words, and a blank or comment-only line gives none.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line.substr(0, line.find('#')));
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, base::Error::New(path + ": " + std::strerror(errno))};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return {{}, base::Error::New(path + ": not a regular file")};
  }
  if ((st.st_mode & 077) != 0) {
    close(fd);
    return {{},
            base::Error::New(
                path + ": holds account tokens but others may read it; run chmod 600 " + path)};
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return {{}, base::Error::New(path + ": " + std::strerror(errno))};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxConfigSize) {
      close(fd);
      return {{}, base::Error::New(path + ": larger than 16 MiB")};
    }
  }
  close(fd);
  return {std::move(text), {}};
}

}  // namespace

std::string Endpoint::Text() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Result<Endpoint> ParseEndpoint(const std::string& text) {
  auto bad = [&] {
    return base::Result<Endpoint>{{}, base::Error::New("not host:port: \"" + text + "\"")};
  };
  // The last colon separates the port, so "[::1]:7000" splits into "[::1]" and "7000". Colon 0
  // means an empty host, as in ":7000", and is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return bad();
  Endpoint e;
  e.host = text.substr(0, colon);
  if (e.host.front() == '[') {
    // front() is safe since colon > 0. "[]" fails the size check, and an unbracketed host holding
    // a colon, as in "::1:7000", is refused below.
    if (e.host.size() < 3 || e.host.back() != ']') return bad();
    e.host = e.host.substr(1, e.host.size() - 2);
  } else if (e.host.find(':') != std::string::npos) {
    return bad();
  }
  int64_t port = -1;
  if (!parseInt(text.substr(colon + 1), port) || port < 0 || port > 65535) return bad();
  e.port = static_cast<int>(port);
  return {std::move(e), {}};
}

bool ValidAccountName(const std::string& name) { return plainWord(name, 1, 128); }

base::Result<Config> ParseConfig(const std::string& text) {
  Config c;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    number++;
    auto w = words(line);
    if (w.empty()) continue;
    const std::string& key = w[0];
    auto want = [&](size_t n) { return w.size() == n + 1; };
    if (key == "relay-listen" || key == "router-listen" || key == "relay") {
      if (!want(1)) return {{}, lineError(number, key + " takes one host:port")};
      auto [e, err] = ParseEndpoint(w[1]);
      if (err) return {{}, lineError(number, err.Text())};
      if (key == "relay") {
        // ParseEndpoint allows port 0 for listeners, but a relay address is handed out to others,
        // so it must name a real port.
        if (e.port == 0) return {{}, lineError(number, "a relay needs a port")};
        c.relays.push_back(e.Text());
      } else {
        (key == "relay-listen" ? c.relayListen : c.routerListen).push_back(e);
      }
    } else if (key == "account") {
      if (!want(2)) return {{}, lineError(number, "account takes a name and a token")};
      if (!ValidAccountName(w[1])) return {{}, lineError(number, "bad account name")};
      if (!plainWord(w[2], 16, 256)) {
        return {{}, lineError(number, "a token is 16 to 256 characters without blanks")};
      }
      if (c.accounts.count(w[1])) return {{}, lineError(number, "account " + w[1] + " twice")};
      c.accounts[w[1]].name = w[1];
      c.accounts[w[1]].token = w[2];
    } else if (key == "quota") {
      int64_t bytes = -1;
      // 2^60 is also the default quota, so a quota line can lower the allowance but never raise it
      // above the default.
      if (!want(2) || !parseInt(w[2], bytes) || bytes < 0 || bytes > (int64_t{1} << 60)) {
        return {{}, lineError(number, "quota takes an account and a byte count up to 2^60")};
      }
      // Accounts fill in line order, so a quota line before its account line is refused. When one
      // account has two quota lines, the last one wins.
      auto it = c.accounts.find(w[1]);
      if (it == c.accounts.end()) {
        return {{},
                lineError(number, "quota for unknown account " + w[1] +
                                      " (put it after the account line)")};
      }
      it->second.quota = bytes;
    } else if (key == "traffic-file") {
      if (!want(1)) return {{}, lineError(number, "traffic-file takes a path without blanks")};
      c.trafficFile = w[1];
    } else if (key == "free-failures") {
      int64_t n = -1;
      if (!want(1) || !parseInt(w[1], n) || n < 0 || n > 1'000'000) {
        return {{}, lineError(number, "free-failures takes a count from 0 to 1000000")};
      }
      c.freeFailures = static_cast<int>(n);
    } else if (key == "login-timeout" || key == "pair-timeout" || key == "idle-timeout") {
      // Seconds, with a fraction allowed so that tests can use short limits.
      double seconds = -1;
      // stod throws on text that is not a number or is out of range. used < size refuses trailing
      // text such as "10s", and a failing want(1) leaves seconds at -1.
      try {
        size_t used = 0;
        if (want(1)) seconds = std::stod(w[1], &used);
        if (used != w[1].size()) seconds = -1;
      } catch (...) {
        seconds = -1;
      }
      // Written as a negation so that "nan", which stod accepts and which compares false with
      // everything, is refused; "inf" fails the upper bound.
      if (!(seconds > 0 && seconds <= 86400)) {
        return {{}, lineError(number, key + " takes seconds, more than 0 and at most 86400")};
      }
      // Rounds to the nearest millisecond: 1.5 gives 1500 and 0.0004 gives 0, which the next line
      // raises to 1, so a positive timeout never becomes zero.
      std::chrono::milliseconds ms{static_cast<int64_t>(seconds * 1000 + 0.5)};
      if (ms.count() == 0) ms = std::chrono::milliseconds(1);
      (key == "login-timeout"  ? c.loginTimeout
       : key == "pair-timeout" ? c.pairTimeout
                               : c.idleTimeout) = ms;
    } else {
      return {{}, lineError(number, "unknown setting \"" + key + "\"")};
    }
  }
  if (c.relayListen.empty() && c.routerListen.empty()) {
    return {{}, base::Error::New("nothing to do: no relay-listen and no router-listen line")};
  }
  if (c.relayListen.size() > 1) return {{}, base::Error::New("more than one relay-listen line")};
  if (!c.routerListen.empty() && c.relays.empty()) {
    return {{}, base::Error::New("a router needs at least one relay line")};
  }
  return {std::move(c), {}};
}

base::Result<Config> LoadConfig(const std::string& path) {
  auto [text, err] = readFile(path);
  if (err) return {{}, err};
  auto [config, perr] = ParseConfig(text);
  if (perr) return {{}, base::Error::New(path + ": " + perr.Text())};
  if (config.trafficFile.empty()) config.trafficFile = path + ".traffic";
  return {std::move(config), {}};
}

base::Result<std::string> AddAccount(const std::string& path, const std::string& name) {
  if (!ValidAccountName(name)) {
    return {{}, base::Error::New("an account name is 1 to 128 characters without blanks or #")};
  }
  // O_APPEND with a new file made 0600; an existing file must already be private.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {{}, base::Error::New(path + ": " + std::strerror(errno))};
  // Closing the descriptor also drops the lock taken below, so every failure after the open goes
  // through fail.
  auto fail = [&](const std::string& text) {
    close(fd);
    return base::Result<std::string>{{}, base::Error::New(text)};
  };
  struct stat st {};
  // A file just created has mode 0600 or less, since the umask can only remove bits. An existing
  // file must already pass the same check as in readFile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(path + ": not a regular file");
  if ((st.st_mode & 077) != 0) {
    return fail(path + ": others may read it; run chmod 600 " + path + " first");
  }
  // One writer at a time, so two --add-account runs cannot both take the same name.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) return fail(path + ": cannot lock it");
  // Reread through a second descriptor: the open file description lock belongs to fd, so opening
  // and closing another descriptor does not release it.
  auto [text, rerr] = readFile(path);
  if (rerr) return fail(rerr.Text());
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto w = words(line);
    if (w.size() >= 2 && w[0] == "account" && w[1] == name) {
      return fail("account " + name + " already exists in " + path);
    }
  }
  std::string token = NewToken();
  std::string add;
  if (!text.empty() && text.back() != '\n') add += "\n";
  add += "account " + name + " " + token + "\n";
  size_t done = 0;
  while (done < add.size()) {
    ssize_t n = write(fd, add.data() + done, add.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(path + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail(path + ": " + std::strerror(errno));
  close(fd);
  return {std::move(token), {}};
}

}  // namespace relay
