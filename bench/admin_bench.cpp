// The admin channel against a running agent: request round trips on one connection, and durable
// "setGlobal" writes (one commit each). The agent runs from a temporary working directory.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/net.h"

namespace {

// One agent for the whole program, stopped at exit.
class BenchAgent {
 public:
  // A function-local static: the first call forks the agent, and its destructor kills that agent
  // at program exit, so both benchmarks talk to the same agent.
  static BenchAgent& Get() {
    static BenchAgent agent;
    return agent;
  }
  platform::SocketPtr Connect() {
    // Tries up to 500 dials 10 ms apart, about five seconds in all, while the freshly forked agent
    // starts listening; null means no dial succeeded.
    for (int i = 0; i < 500; ++i) {
      auto [s, err] = platform::Dial("127.0.0.1", 20001);
      if (!err) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }
  ~BenchAgent() {
    if (pid_ > 0) {
      // Only a forked child is killed; waitpid reaps it so no zombie is left behind.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  BenchAgent() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/adminbench.XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    pid_ = fork();
    // In the child, the agent runs in the temporary directory with stderr sent to /dev/null; exit
    // codes 99, 98 and 97 tell which step failed, since execl returns only on failure.
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(99);
      if (!freopen("/dev/null", "w", stderr)) _exit(98);
      execl(HEARTH_AGENT, HEARTH_AGENT, nullptr);
      _exit(97);
    }
  }
  std::string dir_;
  pid_t pid_ = -1;
};

void runRequests(benchmark::State& state, const std::string& cmd, const std::string& data) {
  platform::SocketPtr sock = BenchAgent::Get().Connect();
  if (!sock) {
    state.SkipWithError("the agent did not start (is port 20001 taken?)");
    return;
  }
  platform::LineReader reader(sock);
  int64_t id = 0;
  for (auto _ : state) {
    // One JSON line per iteration with a rising ID, e.g. the first getAccount sends
    // {"ID":1,"Cmd":"getAccount","Data":""}; only that a reply line arrives is checked, not what
    // it says.
    std::string req = R"({"ID":)" + std::to_string(++id) + R"(,"Cmd":")" + cmd + R"(","Data":)" +
                      data + "}\n";
    if (sock->WriteAll(req) || reader.ReadLine().err) {
      state.SkipWithError("the agent closed the connection");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AdminRoundTrip(benchmark::State& state) { runRequests(state, "getAccount", R"("")"); }
BENCHMARK(BM_AdminRoundTrip)->UseRealTime();

void BM_AdminSetGlobal(benchmark::State& state) {
  runRequests(state, "setGlobal", R"("{\"Key\":\"bench\",\"Val\":\"a value of some length\"}")");
}
BENCHMARK(BM_AdminSetGlobal)->UseRealTime();

}  // namespace
