/*
 * Tests platform file helpers on real files, each test in a fresh temporary folder. They cover
 * CopyFile refusing its own source and anything that is not a regular file, WouldLieWithin
 * resolving links and dots, Rename refusing to replace folders, RemoveAll removing links rather
 * than their targets, ReadDir and WalkFiles order, Stat's millisecond times and FreeSpace. FsTest
 * creates the folder in SetUp and removes it in TearDown, and at, write and read take paths
 * relative to it, with write creating parent folders first.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hearth-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string at(const std::string& rel) const { return dir_ + "/" + rel; }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(FsTest, CopyFileRefusesItsOwnSourceByAnyNameAndLeavesItWhole) {
  write("a.txt", "keep me");
  fs::create_hard_link(at("a.txt"), at("hard.txt"));
  fs::create_symlink(at("a.txt"), at("link.txt"));
  // The same file reached by its name, a dotted name, a hard link and a symbolic link must each be
  // refused, and the source must be left unchanged, so nothing may truncate the destination before
  // this check.
  for (const char* dest : {"a.txt", "./a.txt", "hard.txt", "link.txt"}) {
    base::Error err = platform::CopyFile(at("a.txt"), at(dest));
    EXPECT_TRUE(err) << dest;
    EXPECT_NE(err.Text().find("same file"), std::string::npos) << err;
    EXPECT_EQ(read("a.txt"), "keep me") << dest;
  }
}

TEST_F(FsTest, CopyFileCopiesBytesAndModeAndOverwrites) {
  // 300KiB + 7 bytes with one marked byte at offset 12345, so a lost or misplaced chunk shows in
  // the comparison.
  std::string big(300 * 1024 + 7, 'x');  // more than one buffer
  big[12345] = 'y';
  write("src.bin", big);
  ::chmod(at("src.bin").c_str(), 0640);
  // The destination is larger (500KiB), so a copy that did not truncate it would leave trailing
  // 'z' bytes.
  write("dst.bin", std::string(500 * 1024, 'z'));
  ASSERT_FALSE(platform::CopyFile(at("src.bin"), at("dst.bin")));
  EXPECT_EQ(read("dst.bin"), big);
  EXPECT_EQ(fs::status(at("dst.bin")).permissions(), fs::perms(0640));
}

TEST_F(FsTest, CopyFileRefusesWhatIsNotAFileWithoutHanging) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  fs::create_directory(at("folder"));
  for (const char* src : {"pipe", "folder"}) {
    EXPECT_TRUE(platform::CopyFile(at(src), at("out"))) << src;
    EXPECT_FALSE(fs::exists(at("out"))) << src;
  }
  write("a.txt", "x");
  // A FIFO with no reader would block an ordinary open for writing, so the call must return an
  // error instead.
  EXPECT_TRUE(platform::CopyFile(at("a.txt"), at("pipe")));  // no reader: must not block
}

TEST_F(FsTest, WouldLieWithinResolvesLinksDotsAndMissingFolders) {
  fs::create_directories(at("A/sub"));
  fs::create_directories(at("B"));
  fs::create_directories(at("A2"));
  fs::create_directory_symlink(at("A/sub"), at("B/toSub"));
  // Each destination is tested against folder A. A link is followed (B/toSub lands in A/sub), ".."
  // steps are resolved even past a missing "new", A2 only shares a name prefix, and neither A's
  // parent nor its siblings count.
  struct Case {
    std::string dest;
    bool want;
  } cases[] = {
      {at("A"), true},
      {at("A/"), true},
      {at("A/sub"), true},
      {at("A/new/deeper"), true},
      {at("B/toSub/x"), true},
      {at("B/../A/x"), true},
      {at("A/sub/../../B/x"), false},
      {at("new/../A/x"), true},
      {at("A2/x"), false},
      {at("B"), false},
      {dir_, false},
      {at("B/x"), false},
  };
  for (const auto& c : cases) {
    auto [inside, err] = platform::WouldLieWithin(c.dest, at("A"));
    EXPECT_FALSE(err) << c.dest;
    EXPECT_EQ(inside, c.want) << c.dest;
  }
  // A source folder that does not exist is an error, not a plain false.
  EXPECT_TRUE(platform::WouldLieWithin(at("x"), at("missing")).err);
}

TEST_F(FsTest, RenameReplacesFilesButNeverFolders) {
  write("a.txt", "a");
  write("b.txt", "b");
  fs::create_directories(at("D"));
  fs::create_directories(at("E"));  // empty: the system alone would replace it
  fs::create_directories(at("F"));

  EXPECT_FALSE(platform::Rename(at("a.txt"), at("b.txt")));
  EXPECT_EQ(read("b.txt"), "a");
  // A file onto a folder, a folder onto an empty folder and a folder onto a file are all refused,
  // and F is kept.
  EXPECT_TRUE(platform::Rename(at("b.txt"), at("D")));
  EXPECT_TRUE(platform::Rename(at("F"), at("E")));
  EXPECT_TRUE(fs::is_directory(at("F")));
  EXPECT_TRUE(platform::Rename(at("F"), at("b.txt")));
  // Moving a folder into another folder under a new name is allowed.
  EXPECT_FALSE(platform::Rename(at("F"), at("D/F")));
  EXPECT_TRUE(fs::is_directory(at("D/F")));
  EXPECT_TRUE(platform::Rename(at("missing"), at("x")));
}

TEST_F(FsTest, RemoveAllRemovesLinksNotWhatTheyPointTo) {
  write("outside/keep.txt", "k");
  write("T/a/b/c.txt", "c");
  write("T/x.txt", "x");
  // A link inside the tree leads to a folder outside it; RemoveAll must delete the link and leave
  // keep.txt.
  fs::create_directory_symlink(at("outside"), at("T/a/link"));
  EXPECT_FALSE(platform::RemoveAll(at("T")));
  EXPECT_FALSE(fs::exists(at("T")));
  EXPECT_EQ(read("outside/keep.txt"), "k");
  // A second call finds nothing to remove and still reports no error.
  EXPECT_FALSE(platform::RemoveAll(at("T")));  // already gone counts as removed
  // A path ending in ".." is refused, and nothing is removed.
  EXPECT_TRUE(platform::RemoveAll(at("outside/..")));
  EXPECT_TRUE(fs::exists(at("outside/keep.txt")));
}

TEST_F(FsTest, ReadDirAndWalkFilesOrderAndLinks) {
  write("r/b.txt", "1");
  write("r/B/z.txt", "22");
  write("r/a/y.txt", "333");
  write("r/a.txt", "4444");
  fs::create_symlink(at("r/a.txt"), at("r/l.txt"));
  fs::create_directory_symlink(at("r/a"), at("r/la"));

  auto [entries, err] = platform::ReadDir(at("r"));
  ASSERT_FALSE(err);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Names are sorted bytewise, so "B" comes before "a", and "a" comes before "a.txt"; index 4,
  // "l.txt", is reported as a link.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a.txt", "b.txt", "l.txt", "la"}));
  EXPECT_EQ(entries[4].info.kind, platform::FileKind::Link);

  std::vector<std::string> found;
  // Only regular files are reported, as the relative path, the name and the size (2, 3, 4 and 1
  // bytes) in the same sorted order; both links are skipped and not entered.
  ASSERT_FALSE(platform::WalkFiles(
      at("r"), [](std::string_view) { return true; },
      [&](std::string_view rel, std::string_view name, const platform::FileInfo& info) {
        found.push_back(std::string(rel) + ":" + std::string(name) + ":" +
                        std::to_string(info.size));
      }));
  EXPECT_EQ(found, (std::vector<std::string>{"B/z.txt:z.txt:2", "a/y.txt:y.txt:3", "a.txt:a.txt:4",
                                             "b.txt:b.txt:1"}));

  found.clear();
  // A root that is itself a file is reported once, with an empty relative path and its own name.
  ASSERT_FALSE(platform::WalkFiles(
      at("r/a.txt"), [](std::string_view) { return true; },
      [&](std::string_view rel, std::string_view name, const platform::FileInfo&) {
        found.push_back(std::string(rel) + ":" + std::string(name));
      }));
  EXPECT_EQ(found, (std::vector<std::string>{":a.txt"}));
  // A missing root is an error.
  EXPECT_TRUE(platform::WalkFiles(
      at("missing"), [](std::string_view) { return true; },
      [](std::string_view, std::string_view, const platform::FileInfo&) {}));
}

TEST_F(FsTest, ModTimeInMillisecondsTruncatedTowardZero) {
  struct Case {
    time_t sec;
    long nsec;
    int64_t ms;
  } cases[] = {
      {1700000000, 123456789, 1700000000123},
      {0, 999999, 0},
      {-1, 999999, -999},
      {-1, 0, -1000},
      {-2, 500000000, -1500},
  };
  write("t", "");
  for (const auto& c : cases) {
    // Sets the access time and the modification time to the same value.
    struct timespec ts[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("t").c_str(), ts, 0), 0);
    EXPECT_EQ(platform::Stat(at("t")).value.modTimeMs, c.ms) << c.sec << "." << c.nsec;
  }
}

TEST_F(FsTest, FreeSpaceOfMissingFolderFails) {
  // A failed lookup returns 0 together with the error.
  auto [missing, err] = platform::FreeSpace(at("missing"));
  EXPECT_TRUE(err);
  EXPECT_EQ(missing, 0u);
  auto [free, okErr] = platform::FreeSpace(dir_);
  EXPECT_FALSE(okErr);
  EXPECT_GT(free, 0u);
}

}  // namespace
