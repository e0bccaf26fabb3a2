/*
 * Runs the locking wrappers on real threads. Guarded is checked under contention and for copied
 * reads, CondVar for waits that time out or are woken, and MutexLock for releasing and retaking
 * its mutex, as seen by TryLock from another thread.
 */
#include "base/thread_annotations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Guarded, ChangesFromManyTasksAreNotLost) {
  base::Guarded<int> count(0);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) count.With([](int& n) { ++n; });
    });
  }
  for (auto& t : tasks) t.join();
  // Four threads of 10000 increments each make 40000; a lost update would leave less.
  EXPECT_EQ(count.Get(), 40000);
}

TEST(Guarded, ReadersTakeACopyOfAValueReplacedWhole) {
  base::Guarded<std::string> folder("/a");
  std::string seen = folder.Get();
  folder.Set("/b");
  EXPECT_EQ(seen, "/a");
  // With returns whatever its function returns, here the length 2 of "/b".
  EXPECT_EQ(folder.With([](const std::string& f) { return f.size(); }), 2u);
  EXPECT_EQ(folder.Get(), "/b");
}

struct Flag {
  base::Mutex mu;
  base::CondVar cv;
  bool set GUARDED_BY(mu) = false;
};

TEST(CondVar, WaitUntilGivesUpAtTheDeadlineWithTheLockHeld) {
  Flag f;
  base::MutexLock lock(f.mu);
  auto start = std::chrono::steady_clock::now();
  // On timeout, WaitUntil returns false only after the deadline and with mu locked again, so the
  // guarded write below is made under the lock.
  EXPECT_FALSE(f.cv.WaitUntil(f.mu, start + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  f.set = true;  // written under the lock the wait handed back
}

TEST(CondVar, NotifyWakesAWaiterThatLoopsOnItsCondition) {
  Flag f;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    base::MutexLock lock(f.mu);
    f.set = true;
    f.cv.NotifyAll();
  });
  {
    base::MutexLock lock(f.mu);
    while (!f.set) f.cv.Wait(f.mu);
    EXPECT_TRUE(f.set);
  }
  setter.join();
}

bool tryFromAnotherTask(base::Mutex& mu) {
  bool got = false;
  // The probe runs on a new thread that is joined at once, so it reports whether any other thread
  // holds mu.
  std::thread([&] {
    if (mu.TryLock()) {
      got = true;
      mu.Unlock();
    }
  }).join();
  return got;
}

TEST(MutexLock, StepsOutOfTheLockAndBackIn) {
  base::Mutex mu;
  base::MutexLock lock(mu);
  EXPECT_FALSE(tryFromAnotherTask(mu));
  lock.Unlock();
  EXPECT_TRUE(tryFromAnotherTask(mu)) << "released by Unlock";
  lock.Lock();
  EXPECT_FALSE(tryFromAnotherTask(mu)) << "held again by Lock";
}

}  // namespace
