#include "platform/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

TEST(WatchEvent, TextQuotesPathAndJoinsKinds) {
  platform::WatchEvent ev{"/s/a \"b\".txt", platform::kWatchCreate | platform::kWatchModify};
  EXPECT_EQ(ev.Text(), R"("/s/a \"b\".txt": CREATE|MODIFY)");
  EXPECT_EQ(platform::Quote("a\\b\n"), R"("a\\b\n")");
  EXPECT_EQ(platform::Quote("caf\xc3\xa9 b\xe9"), "\"caf\xc3\xa9 b\\xe9\"");
}

// Reads events until one names path (true) or the stream ends (false).
bool waitFor(platform::Watcher& w, const std::string& path, uint32_t kind) {
  for (;;) {
    auto ev = w.Next();
    if (ev.err) return false;
    if (ev.value.path == path && (ev.value.kinds & kind)) return true;
  }
}

TEST(Watcher, ReportsEventsInSubfoldersIncludingNewOnes) {
  fs::path root = fs::temp_directory_path() / ("hearth-watch-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "old");
  auto created = platform::Watcher::Create();
  ASSERT_FALSE(created.err);
  std::unique_ptr<platform::Watcher> w = std::move(created.value);
  ASSERT_FALSE(w->Watch(root.string()));
  // A watchdog ends the stream, so a missing event fails the test instead of hanging it.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 100 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w->Close();
  });

  std::ofstream(root / "old" / "f.txt") << "x";
  EXPECT_TRUE(waitFor(*w, (root / "old" / "f.txt").string(), platform::kWatchCreate));
  fs::create_directory(root / "new");
  EXPECT_TRUE(waitFor(*w, (root / "new").string(), platform::kWatchCreate));
  std::ofstream(root / "new" / "g.txt") << "y";
  EXPECT_TRUE(waitFor(*w, (root / "new" / "g.txt").string(), platform::kWatchModify));

  // A folder moved out of the tree is no longer reported under its old path.
  fs::path outside = root.string() + "-outside";
  fs::remove_all(outside);
  fs::rename(root / "new", outside);
  std::ofstream(outside / "moved.txt") << "m";
  std::ofstream(root / "old" / "marker") << "k";
  for (;;) {
    auto ev = w->Next();
    ASSERT_FALSE(ev.err);
    EXPECT_EQ(ev.value.path.find("moved.txt"), std::string::npos) << ev.value.path;
    if (ev.value.path == (root / "old" / "marker").string()) break;
  }
  fs::remove_all(outside);
  EXPECT_TRUE(w->Watches(root.string()));
  EXPECT_TRUE(w->Watches(root.string() + "/"));
  EXPECT_FALSE(w->Watches((root / "old").string()));

  // Moved away, the old tree is silent: only Close ends the wait.
  ASSERT_FALSE(w->Watch(""));
  std::ofstream(root / "old" / "h.txt") << "z";
  done = true;
  EXPECT_FALSE(waitFor(*w, (root / "old" / "h.txt").string(), platform::kWatchCreate));
  watchdog.join();
  fs::remove_all(root);
}

// At the watch limit the folders left out (each with everything below it) are counted and logged
// once, with the setting that raises the limit; a folder created later at the limit adds to the
// count without a second line.
TEST(Watcher, WatchLimitIsLoggedOnceWithFoldersLeftOut) {
  fs::path root = fs::temp_directory_path() / ("hearth-watch-cap-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "a" / "a1");
  fs::create_directories(root / "b" / "b1" / "b2");
  auto created = platform::Watcher::Create(/*watchCap=*/3);
  ASSERT_FALSE(created.err);
  std::unique_ptr<platform::Watcher> w = std::move(created.value);
  testing::internal::CaptureStderr();
  ASSERT_FALSE(w->Watch(root.string()));
  size_t firstCount = w->LeftOut();
  // Six folders, three watched; which three depends on the listing order.
  EXPECT_EQ(firstCount, 3u);
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 100 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w->Close();
  });
  fs::create_directory(root / "c");
  std::ofstream(root / "marker") << "m";
  EXPECT_TRUE(waitFor(*w, (root / "marker").string(), platform::kWatchCreate));
  done = true;
  watchdog.join();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w->LeftOut(), firstCount + 1);
  size_t at = log.find("watch limit reached: 3 folders of");
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("fs.inotify.max_user_watches"), std::string::npos) << log;
  EXPECT_EQ(log.find("watch limit reached", at + 1), std::string::npos) << log;
  fs::remove_all(root);
}

}  // namespace
