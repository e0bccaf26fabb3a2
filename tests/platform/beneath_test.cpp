#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/file_read.h"
#include "platform/path.h"

namespace fs = std::filesystem;

namespace {

using platform::ErrOutside;
using platform::ShareRoot;

// Everything beneath dir: each entry's kind, link target or contents, and modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
    const fs::path& p = it->path();
    struct stat st;
    ::lstat(p.c_str(), &st);
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " ";
    if (it->is_symlink()) {
      what += "-> " + fs::read_symlink(p).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      what += s.str();
    }
    out[p.string()] = what;
  }
  return out;
}

// A shared folder holding links that stay inside and links that lead out, beside a folder
// "outside" that no operation may touch. Each test runs with openat2 and with the walk.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    platform::UseOpenat2ForTesting(GetParam());
    std::string tmpl = (fs::temp_directory_path() / "hearth-beneath-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top_ = tmpl;
    share_ = top_ + "/Share";
    out_ = top_ + "/outside";
    write(out_ + "/secret.txt", "secret");
    fs::create_directories(out_ + "/dir");
    write(share_ + "/a.txt", "A");
    write(share_ + "/sub/b.txt", "B");
    write(share_ + "/sub/deep/c.txt", "C");
    link("a.txt", "in_file");
    link("sub", "in_dir");
    link("../a.txt", "sub/up");                     // climbs, but stays inside
    link(share_ + "/sub", "abs_in");                // absolute, inside
    link(share_ + "/sub/../a.txt", "abs_in_dots");  // absolute with "..": stays inside
    link("missing.txt", "dangling_in");
    link("../outside/secret.txt", "out_file");
    link("../outside", "out_dir");
    link(out_ + "/secret.txt", "abs_out");
    link(out_, "abs_out_dir");
    link("../outside/nothing", "dangling_out");
    link("../../outside/secret.txt", "sub/out_deep");
    link("../Share/a.txt", "back_in");  // leaves and comes back: refused by the kernel's rule too
    auto [root, err] = ShareRoot::Open(share_);
    ASSERT_FALSE(err) << err;
    root_ = std::move(root);
    before_ = snapshot(out_);
  }
  void TearDown() override {
    // Nothing outside the share was created, changed or removed.
    EXPECT_EQ(snapshot(out_), before_);
    platform::UseOpenat2ForTesting(true);
    fs::remove_all(top_);
  }

  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void link(const std::string& target, const std::string& rel) const {
    fs::create_symlink(target, share_ + "/" + rel);
  }
  std::string readVia(const std::string& rel) const {
    auto [file, err] = platform::OpenRead(root_, rel);
    if (err) return err == ErrOutside ? "<outside>" : "<error>";
    std::string out;
    char buf[64];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) out.append(buf, n);
    return out;
  }

  std::string top_, share_, out_;
  ShareRoot root_;
  std::map<std::string, std::string> before_;
};

TEST_P(BeneathTest, LinksThatStayInsideWorkAndLinksThatLeadOutAreOutside) {
  struct Case {
    const char* rel;
    const char* read;
  } cases[] = {
      {"a.txt", "A"},
      {"in_file", "A"},
      {"in_dir/b.txt", "B"},
      {"sub/up", "A"},
      {"in_dir/up", "A"},
      {"abs_in/deep/c.txt", "C"},
      {"abs_in_dots", "A"},
      {"dangling_in", "<error>"},
      {"out_file", "<outside>"},
      {"out_dir/secret.txt", "<outside>"},
      {"abs_out", "<outside>"},
      {"abs_out_dir/secret.txt", "<outside>"},
      {"dangling_out", "<outside>"},
      {"sub/out_deep", "<outside>"},
      {"in_dir/out_deep", "<outside>"},
      {"back_in", "<outside>"},
      {"a.txt/x", "<error>"},
  };
  for (const Case& c : cases) EXPECT_EQ(readVia(c.rel), c.read) << c.rel;

  EXPECT_EQ(root_.Stat("out_dir").err, ErrOutside);
  EXPECT_EQ(root_.Stat("in_dir").value.IsDir(), true);
  auto [link, lerr] = root_.Lstat("out_dir");  // the link itself lies inside
  EXPECT_FALSE(lerr);
  EXPECT_EQ(link.kind, platform::FileKind::Link);
  EXPECT_EQ(root_.ReadDir("out_dir").err, ErrOutside);
  EXPECT_EQ(root_.ReadDir("abs_out_dir").err, ErrOutside);
  auto [entries, rerr] = root_.ReadDir("abs_in");
  ASSERT_FALSE(rerr) << rerr;
  EXPECT_EQ(entries.size(), 4u);  // b.txt deep out_deep up
}

TEST_P(BeneathTest, NothingIsMadeChangedOrRemovedThroughALinkThatLeadsOut) {
  EXPECT_EQ(root_.MakeDir("out_dir/new", 0777), ErrOutside);
  EXPECT_EQ(root_.MakeDirAll("out_dir/new/deeper", 0777), ErrOutside);
  EXPECT_EQ(root_.CreateNewFile("out_dir/new.txt"), ErrOutside);
  EXPECT_EQ(root_.CreateNewFile("abs_out_dir/new.txt"), ErrOutside);
  // A link at the new name is an existing entry, never followed.
  EXPECT_TRUE(root_.CreateNewFile("dangling_out"));
  EXPECT_TRUE(root_.MakeDir("dangling_out", 0777));
  EXPECT_EQ(root_.RemoveAll("out_dir/secret.txt"), ErrOutside);
  EXPECT_EQ(root_.Rename("out_dir/secret.txt", "stolen.txt"), ErrOutside);
  EXPECT_EQ(root_.Rename("a.txt", "out_dir/a.txt"), ErrOutside);
  EXPECT_EQ(root_.CopyFile("out_file", "copy.txt"), ErrOutside);
  EXPECT_EQ(root_.CopyFile("a.txt", "out_file"), ErrOutside);
  EXPECT_EQ(root_.CopyFile("a.txt", "dangling_out"), ErrOutside);
  EXPECT_EQ(root_.CopyFile("a.txt", "out_dir/a.txt"), ErrOutside);
  EXPECT_EQ(root_.ChmodDir("out_dir", 0700), ErrOutside);
  EXPECT_EQ(root_.CreatePending("out_dir/up.txt").err, ErrOutside);
  EXPECT_EQ(root_.WouldLieWithin("out_dir/x", root_.Stat("sub").value).err, ErrOutside);
  int found = 0;
  EXPECT_FALSE(root_.WalkFiles(
      "", [](std::string_view) { return true; },
      [&](std::string_view, std::string_view, const platform::FileInfo&) { ++found; }));
  EXPECT_EQ(found, 3);  // a.txt b.txt c.txt: no link is matched or entered
  EXPECT_FALSE(fs::exists(share_ + "/copy.txt"));
  EXPECT_FALSE(fs::exists(share_ + "/stolen.txt"));

  // Links are removed and renamed as themselves.
  EXPECT_FALSE(root_.Rename("out_file", "renamed_out"));
  EXPECT_FALSE(root_.RemoveAll("renamed_out"));
  EXPECT_FALSE(root_.RemoveAll("out_dir"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(share_ + "/out_dir")));
}

TEST_P(BeneathTest, InsideLinksCanBeWrittenThrough) {
  EXPECT_FALSE(root_.CopyFile("in_dir/b.txt", "in_dir/b2.txt"));
  EXPECT_EQ(readVia("sub/b2.txt"), "B");
  EXPECT_FALSE(root_.MakeDirAll("abs_in/x/y", 0777));
  EXPECT_TRUE(fs::is_directory(share_ + "/sub/x/y"));
  EXPECT_FALSE(root_.CreateNewFile("in_dir/x/new.txt"));
  EXPECT_TRUE(fs::exists(share_ + "/sub/x/new.txt"));
  EXPECT_FALSE(root_.Rename("in_dir/x/new.txt", "moved.txt"));
  EXPECT_TRUE(fs::exists(share_ + "/moved.txt"));
  EXPECT_FALSE(root_.RemoveAll("in_dir/x"));
  EXPECT_FALSE(fs::exists(share_ + "/sub/x"));
  // The destination reached through a link is recognised inside its source.
  auto [inside, err] = root_.WouldLieWithin("abs_in/deep/new", root_.Stat("sub").value);
  EXPECT_FALSE(err);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(root_.WouldLieWithin("a/new", root_.Stat("sub").value).value);
}

TEST_P(BeneathTest, ARelativeLinkMovedOneLevelUpLeadsNowhere) {
  // "sub/up" -> "../a.txt" is inside; one level up it would name a sibling of the share.
  EXPECT_EQ(root_.Rename("sub/up", "up"), ErrOutside);
  EXPECT_EQ(root_.Rename("sub/up", "in_file"), ErrOutside);  // not over another entry either
  EXPECT_EQ(readVia("sub/up"), "A");
  EXPECT_EQ(readVia("in_file"), "A");
  EXPECT_FALSE(root_.Rename("sub/up", "in_dir/up2"));  // the same depth, through a link
  EXPECT_FALSE(root_.Rename("out_file", "sub/out2"));  // one that led out already may move
  // Moved by someone else, it leads nowhere.
  fs::rename(share_ + "/sub/up2", share_ + "/up");
  EXPECT_EQ(readVia("up"), "<outside>");
  EXPECT_EQ(root_.CopyFile("up", "sub"), ErrOutside);
  // A folder holding a link moved up carries the link along; it is refused there as well.
  fs::create_directories(share_ + "/p/q");
  link("../../a.txt", "p/q/l");
  EXPECT_EQ(readVia("p/q/l"), "A");
  EXPECT_FALSE(root_.Rename("p/q", "q"));
  EXPECT_EQ(readVia("q/l"), "<outside>");
}

TEST_P(BeneathTest, DeletingThroughAFileOrAMissingFolderIsAlreadyDone) {
  EXPECT_FALSE(root_.RemoveAll("a.txt/x"));
  EXPECT_FALSE(root_.RemoveAll("nothing/x"));
  EXPECT_FALSE(root_.RemoveAll("dangling_in/x"));
  EXPECT_TRUE(fs::exists(share_ + "/a.txt"));
  EXPECT_TRUE(root_.RemoveAll(""));  // never the folder itself
}

TEST_P(BeneathTest, APendingFileTakesItsNameOnlyAtCommitAndReplacesALinkItself) {
  {
    auto [file, err] = root_.CreatePending("out_file");
    ASSERT_FALSE(err) << err;
    ASSERT_EQ(::write(file.Fd(), "new", 3), 3);
    EXPECT_TRUE(fs::is_symlink(share_ + "/out_file"));  // not yet
    EXPECT_FALSE(file.Commit());
  }
  EXPECT_FALSE(fs::is_symlink(share_ + "/out_file"));
  EXPECT_EQ(readVia("out_file"), "new");
  {
    auto [file, err] = root_.CreatePending("in_dir/dropped.txt");
    ASSERT_FALSE(err) << err;
  }
  // Dropped without Commit: nothing is left, not even the temporary file.
  for (auto& e : fs::directory_iterator(share_ + "/sub")) {
    EXPECT_NE(e.path().filename().string().rfind(".hearth-upload-", 0), 0u) << e.path();
  }
  EXPECT_TRUE(root_.CreatePending("sub").err);        // a folder is never replaced
  EXPECT_TRUE(root_.CreatePending("nothing/x").err);  // its folder must exist
}

TEST_P(BeneathTest, ALinkSwappedInWhileAPathIsResolvedNeverLeadsOut) {
  // "sw" flips between a folder inside and a link to a folder outside, as fast as it can.
  write(top_ + "/outside2/f", "secret");
  write(share_ + "/sw/f", "in");
  link("../outside2", "alt");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    std::string a = share_ + "/sw", b = share_ + "/alt";
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  // Either state may be seen (or one only, as the threads are scheduled); the outside file never.
  int leaks = 0;
  for (int i = 0; i < 3000; ++i) leaks += readVia("sw/f") == "secret";
  stop = true;
  flipper.join();
  EXPECT_EQ(leaks, 0);
}

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

TEST(SharePath, TheSharesOwnPathKeepsItsBackslashes) {
  struct Case {
    const char* share;
    const char* device;
    platform::Place place;
    const char* rel;
  } cases[] = {
      {"/h/a\\b", "\\x\\y", platform::Place::Beneath, "x/y"},
      {"/h/a\\b", "", platform::Place::Root, ""},
      {"/h/a\\b", "\\..\\b\\x", platform::Place::Outside, ""},
      {"/h/a\\b", "/../a\\b/x", platform::Place::Outside, ""},  // the device's "a\b" is two names
      {"/h/Share", "\\..\\Share\\x", platform::Place::Beneath, "x"},
      {"/h/Share", "x", platform::Place::Outside, ""},
      {"/h/Share/", "x", platform::Place::Beneath, "x"},
      {"/h/Share", "\\a\\..\\..\\x", platform::Place::Outside, ""},
      {"/h/Share", "\\a\\.\\b\\", platform::Place::Beneath, "a/b"},
      {"", "\\a", platform::Place::Outside, ""},
  };
  for (const Case& c : cases) {
    platform::SharePath p = platform::ResolveSharePath(c.share, c.device);
    EXPECT_EQ(p.place, c.place) << c.share << " + " << c.device;
    EXPECT_EQ(p.rel, c.rel) << c.share << " + " << c.device;
  }
  EXPECT_EQ(platform::ResolveSharePath("/h/Share", std::string("\\a\0b", 4)).place,
            platform::Place::Outside);

  EXPECT_EQ(platform::RelBeneath("/h/a\\b", "/h/a\\b\\x\\y"), "x/y");
  EXPECT_EQ(platform::RelBeneath("/h/a\\b", "/h/a\\b/x\\y"), "x/y");
  EXPECT_EQ(platform::RelBeneath("/h/a\\b/", "/h/a\\b/x"), "x");  // cleaned after joining
  EXPECT_EQ(platform::RelBeneath("/h/a\\b", "/h/a/b/x"), std::nullopt);
  EXPECT_EQ(platform::RelBeneath("/h/Share", "/h/Share/a\\..\\..\\x"), std::nullopt);
  EXPECT_EQ(platform::RelBeneath("/h/Share", "/h/Sharex"), std::nullopt);
}

}  // namespace
