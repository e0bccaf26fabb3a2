// Many LAN connections against the real agent:
//   build/bench/hearth-load-lan [IDLE [BUSY [ROUNDS]]]      (default 2000 500 20)
//
// Starts build/hearth-agent in a scratch folder, sets an account and a shared folder of 100 files,
// learns this run's local token through the admin "lan" command, then:
//   1. opens IDLE logged-in command connections that stay silent;
//   2. while they idle, BUSY devices at once each log in and send ROUNDS "list" requests;
//   3. asks every idle connection once more, to see that none was dropped.
// Reports the agent's memory (VmRSS) and threads before, with the idle ones, at the busiest moment
// and a second after all closed; the round trips of the busy devices (median, p99); and failures
// (a refused login, a dropped connection, a reply that is not 200).
//
// The data and admin ports are fixed: run it where nothing else listens there, e.g.
//   unshare -n sh -c 'ip link set lo up; build/bench/hearth-load-lan'
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/testing.h"

namespace {

namespace ts = testing_support;
namespace json = base::json;
using Clock = std::chrono::steady_clock;

struct LanInfo {
  std::string Key;
  std::string Account;
  static auto JsonFields() {
    return std::tuple{json::F("Key", &LanInfo::Key), json::F("Account", &LanInfo::Account)};
  }
};

struct LanReply {
  int64_t Status = 0;
  LanInfo Data;
  static auto JsonFields() {
    return std::tuple{json::F("Status", &LanReply::Status), json::F("Data", &LanReply::Data)};
  }
};

struct Status {
  double rssMiB = 0;
  int threads = 0;
};

Status statusOf(pid_t pid) {
  Status s;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      f >> kb;
      s.rssMiB = kb / 1024;
    } else if (key == "Threads:") {
      f >> s.threads;
    }
  }
  return s;
}

void print(const char* what, Status s) {
  std::printf("%-34s %8.1f MiB %6d threads\n", what, s.rssMiB, s.threads);
}

bool listOk(ts::LanDevice& d, int64_t id) {
  const std::string req =
      R"({"ID":)" + std::to_string(id) + R"(,"Cmd":"list","Data":{"Path":"\\"}})";
  if (d.WriteFrame(req)) return false;
  return d.Frame().find(R"("Status":200)") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int idle = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int busy = argc > 2 ? std::atoi(argv[2]) : 500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  ts::TempDir dir("hearth-load-lan");
  for (int i = 0; i < 100; ++i) ts::WriteFile(dir.at("share/file-" + std::to_string(i)), "x");
  std::filesystem::create_directories(dir.at("work"));
  ts::AgentProcess agent(HEARTH_AGENT, dir.at("work"), {{"TMPDIR", dir.path()}});
  if (!agent.WaitListening()) {
    std::fprintf(stderr, "the agent is not listening (ports taken?)\n%s", agent.Log().c_str());
    return 1;
  }
  LanReply lan;
  {
    ts::AdminClient admin;
    (void)admin.Ask(R"({"ID":1,"Cmd":"setAccount","Data":"alice"})");
    (void)admin.Ask(R"({"ID":2,"Cmd":"setRoot","Data":)" + json::Marshal(dir.at("share")) + "}");
    if (json::Unmarshal(admin.Ask(R"({"ID":3,"Cmd":"lan"})"), lan) || lan.Status != 200) {
      std::fprintf(stderr, "no local token from the admin channel\n");
      return 1;
    }
  }
  const Status before = statusOf(agent.pid());

  std::atomic<int> failures{0};
  auto login = [&](const std::string& name) -> std::unique_ptr<ts::LanDevice> {
    auto d = ts::LanDevice::Dial(18001);
    if (!d) return nullptr;
    d->LimitReads(std::chrono::seconds(60));
    if (d->Login(lan.Data.Key, "cm", name, lan.Data.Account) != R"({"Status":200})") return nullptr;
    return d;
  };

  std::vector<std::unique_ptr<ts::LanDevice>> idlers;
  for (int i = 0; i < idle; ++i) {
    auto d = login("idle-" + std::to_string(i));
    if (!d) {
      ++failures;
      continue;
    }
    idlers.push_back(std::move(d));
  }
  const Status withIdle = statusOf(agent.pid());

  std::atomic<bool> sampling{true};
  Status peak = withIdle;
  std::thread sampler([&] {
    while (sampling) {
      Status s = statusOf(agent.pid());
      peak.rssMiB = std::max(peak.rssMiB, s.rssMiB);
      peak.threads = std::max(peak.threads, s.threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::vector<double>> times(busy);
  std::vector<std::thread> devices;
  const auto busyStart = Clock::now();
  for (int b = 0; b < busy; ++b) {
    devices.emplace_back([&, b] {
      auto d = login("busy-" + std::to_string(b));
      if (!d) {
        ++failures;
        return;
      }
      for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        if (!listOk(*d, r + 1)) {
          ++failures;
          return;
        }
        times[b].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : devices) t.join();
  const double busySeconds = std::chrono::duration<double>(Clock::now() - busyStart).count();
  sampling = false;
  sampler.join();

  int idleDropped = 0;
  for (auto& d : idlers) idleDropped += listOk(*d, 1) ? 0 : 1;
  failures += idleDropped;
  idlers.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Status after = statusOf(agent.pid());

  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) {
    return all.empty() ? 0.0 : all[static_cast<size_t>(q * (all.size() - 1))];
  };

  std::printf("%d idle and %d busy LAN command connections, %d lists each\n", idle, busy, rounds);
  print("agent idle, no connections", before);
  print("with the idle connections", withIdle);
  print("peak while the busy ones ran", peak);
  print("1 s after all closed", after);
  std::printf(
      "busy phase: %.2f s, %zu lists, %.0f lists/s; round trip median %.0f us, p99 %.0f us\n",
      busySeconds, all.size(), all.size() / busySeconds, at(0.5), at(0.99));
  std::printf("failures: %d (idle connections dropped: %d)\n", failures.load(), idleDropped);
  return failures == 0 ? 0 : 1;
}
