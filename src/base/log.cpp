#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/thread_annotations.h"

namespace base {
namespace {

// Keeps lines from different tasks whole: a line is written entirely under it.
// Constant-initialised, so logging from static constructors finds it ready.
constinit Mutex writeMu;

// One write call per line where the kernel allows; loops only on short writes.
void writeAll(int fd, const std::string& line) REQUIRES(writeMu) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string prefixed(std::string_view body) {
  std::string line = LogPrefix();
  line.append(body);
  line.push_back('\n');
  return line;
}

}  // namespace

std::string LogPrefix() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

namespace detail {

void WriteLogLine(std::string_view body) {
  std::string line = prefixed(body);
  MutexLock lock(writeMu);
  writeAll(STDERR_FILENO, line);
}

void WriteFatalLine(std::string_view body) {
  std::string line = prefixed(body);
  {
    MutexLock lock(writeMu);
    writeAll(STDERR_FILENO, line);
  }
  _exit(1);
}

void WriteStdoutLine(std::string_view body) {
  std::string line(body);
  line.push_back('\n');
  MutexLock lock(writeMu);
  writeAll(STDOUT_FILENO, line);
}

}  // namespace detail
}  // namespace base
