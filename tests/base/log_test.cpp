/*
 * Each logging call runs in a forked child with stderr and stdout on pipes. The tests match the
 * captured text against a date-and-time prefix pattern and check the exit status. The Error test
 * shows that equality follows identity, not message text.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "base/error.h"

namespace {

// Runs fn in a child with stderr and stdout captured; returns (status, stderr, stdout).
struct Captured {
  int status;
  std::string err, out;
};
template <class Fn>
Captured capture(Fn fn) {
  int errPipe[2], outPipe[2];
  EXPECT_EQ(pipe(errPipe), 0);
  EXPECT_EQ(pipe(outPipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(errPipe[1], 2);
    dup2(outPipe[1], 1);
    fn();
    _exit(0);
  }
  // The parent must close its own write ends, or read would never see end of file after the child
  // exits.
  close(errPipe[1]);
  close(outPipe[1]);
  auto drain = [](int fd) {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
    close(fd);
    return s;
  };
  Captured c;
  c.err = drain(errPipe[0]);
  c.out = drain(outPipe[0]);
  waitpid(pid, &c.status, 0);
  return c;
}

const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST(Log, PrefixAndSpacing) {
  auto c = capture([] {
    base::Log("event:", "a ", 5);
    base::Print("plain", "line");
  });
  // Log puts one space between arguments, so "a " followed by 5 gives two spaces. Print writes to
  // stdout with no prefix.
  EXPECT_TRUE(std::regex_match(c.err, std::regex(kPrefix + "event: a  5\n"))) << c.err;
  EXPECT_EQ(c.out, "plain line\n");
}

TEST(Log, FatalJoinsWithoutSpacesAndExitsOne) {
  auto c = capture([] {
    base::Fatal("listen failed: ", "port ", 20001);
    base::Log("never");
  });
  ASSERT_TRUE(WIFEXITED(c.status));
  EXPECT_EQ(WEXITSTATUS(c.status), 1);
  EXPECT_TRUE(std::regex_match(c.err, std::regex(kPrefix + "listen failed: port 20001\n")))
      << c.err;
}

TEST(Error, IdentityNotText) {
  base::Error a = base::Error::New("x"), b = base::Error::New("x");
  base::Error a2 = a;
  EXPECT_TRUE(a);
  EXPECT_FALSE(base::Error());
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
  EXPECT_EQ(base::Error(), base::Error());
}

}  // namespace
