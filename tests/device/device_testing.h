// Running hearth-device (and hearthctl) as a person or a script would: a child process with its
// own environment, its output captured, its exit status returned, and a time limit so that no test
// can hang on it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace device_testing {

struct Outcome {
  int code = -1;  // the exit status; 128 + signal when killed
  std::string out, err;
};

inline void drain(int fd, std::string& into) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<size_t>(n));
}

inline void execChild(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& dir) {
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

inline int waitChild(pid_t pid, bool killed) {
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) return 255;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs argv (argv[0] a path) with pipes for its output; stdin, when given, is written to it.
inline Outcome RunProgram(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& dir = "", const std::string& stdinText = "",
                          std::chrono::seconds limit = std::chrono::seconds(120)) {
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execChild(argv, env, dir);
  }
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (!stdinText.empty() && write(in[1], stdinText.data(), stdinText.size()) < 0) {
    // The child went away before reading; its outcome says why.
  }
  close(in[1]);
  Outcome o;
  auto until = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      size_t before = (i == 0 ? o.out : o.err).size();
      drain(fds[i].fd, i == 0 ? o.out : o.err);
      if ((i == 0 ? o.out : o.err).size() == before) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  o.code = waitChild(pid, killed);
  return o;
}

// Runs argv with a pseudo-terminal as its standard output and error; all it wrote there.
inline Outcome RunInTerminal(const std::vector<std::string>& argv,
                             const std::map<std::string, std::string>& env = {},
                             std::chrono::seconds limit = std::chrono::seconds(120)) {
  int master = -1;
  winsize ws{};
  ws.ws_col = 120;
  ws.ws_row = 40;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) execChild(argv, env, "");
  Outcome o;
  auto until = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  for (;;) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    o.out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  o.code = waitChild(pid, killed);
  return o;
}

}  // namespace device_testing
