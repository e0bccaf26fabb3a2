// How long the admin "start" takes against a relay and router on loopback, and its steps on their
// own: the router lookup, the daemon login (Start), and the whole command (lookup, login and the
// traffic query's answer). The relay is the real one, running in this process on ports the system
// picks. Each figure is one "start" per repetition: run with the default 20 repetitions and read
// the medians.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "config.h"
#include "peer/daemon.h"
#include "peer/login.h"
#include "relay.h"
#include "server/admin.h"
#include "server/relay_control.h"
#include "util/ids.h"

namespace {

const std::string kToken = "daemonbenchdaemonbenchdaemonben0";

// A relay and a router on loopback, and a store that holds the account's credentials.
struct Setup {
  std::unique_ptr<relay::Server> relayServer, routerServer;
  std::thread relayLoop, routerLoop;
  std::filesystem::path dir;

  Setup() {
    relay::Config rc;
    rc.relayListen.push_back({"127.0.0.1", 0});
    rc.accounts["alice"] = {"alice", kToken, int64_t{1} << 40};
    rc.freeFailures = 1000000;
    relayServer = std::make_unique<relay::Server>(rc);
    if (auto err = relayServer->Listen()) throw std::runtime_error(err.Text());
    relay::Config oc;
    oc.routerListen.push_back({"127.0.0.1", 0});
    oc.relays = {"127.0.0.1:" + std::to_string(relayServer->RelayPort())};
    routerServer = std::make_unique<relay::Server>(oc);
    if (auto err = routerServer->Listen()) throw std::runtime_error(err.Text());
    relayLoop = std::thread([this] { base::Ignore(relayServer->Run(), "the logins then fail"); });
    routerLoop =
        std::thread([this] { base::Ignore(routerServer->Run(), "the lookups then fail"); });
    peer::loginValues.With([&](peer::LoginValues& v) {
      v.routerHost = "127.0.0.1";
      v.routerPort = routerServer->RouterPort();
    });

    dir = std::filesystem::temp_directory_path() / ("hearth-daemon-bench-" + util::UUID());
    std::filesystem::create_directories(dir / "share");
    auto [db, err] = dbHelper::DB::Create((dir / "data.dat").string());
    if (err) throw std::runtime_error(err.Text());
    base::Ignore(db.SetAccount("alice"), "a failed write shows as a failed start");
    base::Ignore(db.SetToken(kToken), "a failed write shows as a failed start");
    base::Ignore(db.SetRoot((dir / "share").string()), "a failed write shows as a failed start");
    server::initAdmin(db, nullptr);
  }
};

Setup& setup() {
  static Setup* s = new Setup();  // left running until the process ends
  return *s;
}

std::string ask(const std::string& cmd) { return server::message{1, cmd, ""}.process().value; }

void BM_RouterLookup(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    if (base::Error err = peer::GetServerFormRouter("alice")) state.SkipWithError(err.Text().c_str());
  }
}
BENCHMARK(BM_RouterLookup)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_DaemonStart(benchmark::State& state) {
  setup();
  peer::UserStop.store(false);
  for (auto _ : state) {
    peer::StartResult r =
        peer::Start(kToken, "bench", "alice", "", "Signin", "LocalTokenBench0", nullptr);
    state.PauseTiming();
    if (!r.peer) {
      state.SkipWithError(r.err.Text().c_str());
      break;
    }
    r.peer->Stop();  // no relogin when the relay closes it
    r.peer->daemon->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DaemonStart)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_AdminStart(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    std::string reply = ask("start");
    state.PauseTiming();
    if (reply != R"({"ID":1,"Status":200})") {
      state.SkipWithError(reply.c_str());
      break;
    }
    base::Ignore(ask("stop"), "its reply is always 200");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AdminStart)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
