/*
 * Tests FileLock::TryLock on a lock file in a fresh temporary folder: exclusive and shared
 * holders, what a further TryLock then sees, the removal of the file when its last holder releases
 * it, and the system error text for other failures. Each test makes its own folder through Dir,
 * which removes it with everything in it when the test ends.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace {

using platform::FileLock;

struct Dir {
  std::string path;
  Dir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/locktest.XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

TEST(FileLock, ExclusiveHolderKeepsOthersOutAndRemovesTheFile) {
  Dir d;
  std::string path = d.path + "/data.dat.lock";
  auto a = FileLock::TryLock(path, 0600, true);
  ASSERT_EQ(a.outcome, FileLock::Outcome::kLocked) << a.err;
  // A further TryLock, even from this same process, sees kHeldElsewhere whether it asks for
  // exclusive or shared.
  EXPECT_EQ(FileLock::TryLock(path, 0600, true).outcome, FileLock::Outcome::kHeldElsewhere);
  EXPECT_EQ(FileLock::TryLock(path, 0600, false).outcome, FileLock::Outcome::kHeldElsewhere);
  EXPECT_FALSE(a.lock->Release());
  EXPECT_FALSE(exists(path));
  // A second Release returns no error.
  EXPECT_FALSE(a.lock->Release()) << "releasing twice does nothing";
  EXPECT_EQ(FileLock::TryLock(path, 0600, true).outcome, FileLock::Outcome::kLocked);
}

TEST(FileLock, SharedHoldersRemoveTheFileOnlyWhenLast) {
  Dir d;
  std::string path = d.path + "/data.dat.lock";
  auto a = FileLock::TryLock(path, 0600, false);
  auto b = FileLock::TryLock(path, 0600, false);
  ASSERT_EQ(a.outcome, FileLock::Outcome::kLocked);
  ASSERT_EQ(b.outcome, FileLock::Outcome::kLocked);
  // Shared holders together keep out an exclusive request.
  EXPECT_EQ(FileLock::TryLock(path, 0600, true).outcome, FileLock::Outcome::kHeldElsewhere);
  EXPECT_FALSE(a.lock->Release());
  // The lock file stays until the last shared holder releases it.
  EXPECT_TRUE(exists(path)) << "b still holds it";
  EXPECT_EQ(FileLock::TryLock(path, 0600, true).outcome, FileLock::Outcome::kHeldElsewhere);
  EXPECT_FALSE(b.lock->Release());
  EXPECT_FALSE(exists(path));
}

TEST(FileLock, OtherFailuresCarryTheSystemError) {
  // A missing parent folder gives kFailed, not kHeldElsewhere, and the error carries the system's
  // text for the missing entry.
  auto a = FileLock::TryLock("/nonexistent-dir/x.lock", 0600, true);
  EXPECT_EQ(a.outcome, FileLock::Outcome::kFailed);
  EXPECT_NE(a.err.Text().find("No such file or directory"), std::string::npos) << a.err;
}

}  // namespace
