// The checks that keep hearth-ui to its owner, and the two places where it reads local files.
#include "guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "local_files.h"

namespace fs = std::filesystem;
using namespace hearthui;

namespace {

TEST(Guard, SecretsAreFreshHexAndCompareExactly) {
  // Two fresh secrets must be 64 characters of lower-case hex and must differ.
  std::string a = NewSecret(), b = NewSecret();
  ASSERT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(SameSecret(a, a));
  // This copy differs only in its last character, so a compare that stopped early would accept it.
  // The list also covers a prefix one shorter, one extra character and the empty string.
  std::string lastDiffers = a;
  lastDiffers.back() = lastDiffers.back() == '0' ? '1' : '0';
  for (const std::string& wrong : {b, lastDiffers, a.substr(0, 63), a + "0", std::string()}) {
    EXPECT_FALSE(SameSecret(a, wrong)) << wrong;
  }
  EXPECT_FALSE(SameSecret("", ""));  // no secret: nothing gets in
}

TEST(Guard, OnlyOurHostAndOriginPass) {
  struct Case {
    const char* host;
    bool ok;
  } hosts[] = {
      {"127.0.0.1:20080", true},
      {"localhost:20080", true},
      {"LocalHost:20080", true},
      {"127.0.0.1:20081", false},
      {"127.0.0.1", false},
      {"evil.example:20080", false},
      {"127.0.0.1.evil:20080", false},
      {"localhost.:20080", false},
      {"[::1]:20080", false},
      {"", false},
      {"x127.0.0.1:20080", false},
  };
  for (const auto& c : hosts) {
    EXPECT_EQ(HostAllowed(c.host, 20080), c.ok) << c.host;
    EXPECT_EQ(OriginAllowed(std::string("http://") + c.host, 20080), c.ok) << c.host;
  }
  for (const char* origin : {"null", "https://127.0.0.1:20080", "127.0.0.1:20080",
                             "http://127.0.0.1:20080/", "file://"}) {
    EXPECT_FALSE(OriginAllowed(origin, 20080)) << origin;
  }
}

TEST(Guard, CookieValueFindsTheNamedCookieOnly) {
  EXPECT_EQ(CookieValue("hearth_ui=abc", "hearth_ui"), "abc");
  EXPECT_EQ(CookieValue("a=1; hearth_ui=abc; b=2", "hearth_ui"), "abc");
  // Names match whole, so cookies whose names only contain hearth_ui do not count. A bare name
  // with no = gives the empty value.
  EXPECT_EQ(CookieValue("xhearth_ui=abc; hearth_uix=def", "hearth_ui"), "");
  EXPECT_EQ(CookieValue("", "hearth_ui"), "");
  EXPECT_EQ(CookieValue("hearth_ui", "hearth_ui"), "");
  // SecretCookie builds the Set-Cookie text, which must carry HttpOnly and SameSite=Strict.
  std::string set = SecretCookie("abc");
  EXPECT_NE(set.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
}

class LocalFiles : public ::testing::Test {
 protected:
  // Builds a preview folder like the agent's: dir_/hearth-thumbs with a local subfolder, both
  // 0700, holding one 4-byte file named 0123abcd.jpg.
  void SetUp() override {
    char tmpl[] = "/tmp/hearth-ui-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ / "hearth-thumbs";
    fs::create_directories(root_ / "local");
    chmod(root_.c_str(), 0700);
    chmod((root_ / "local").c_str(), 0700);
    write(root_ / "local" / "0123abcd.jpg", "JPEG");
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p) << bytes; }
  std::string thumb(const std::string& name) { return (root_ / "local" / name).string(); }

  fs::path dir_, root_;
};

TEST_F(LocalFiles, ReadThumbServesOnlyPlainFilesInTheAgentsPreviewFolder) {
  auto ok = ReadThumb(thumb("0123abcd.jpg"), root_.string());
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.value, "JPEG");

  write(dir_ / "secret.txt", "secret");
  fs::create_symlink(dir_ / "secret.txt", root_ / "local" / "link.jpg");
  fs::create_directories(root_ / "local" / "sub");
  write(root_ / "local" / "sub" / "x.jpg", "JPEG");
  write(root_ / "local" / "empty.jpg", "");
  // Every path here must fail with an empty value: a file outside the folder, a link to it, a file
  // in a subfolder, a climb out with .., a missing or empty file, an empty name, a net subfolder,
  // the folder itself and an empty path.
  for (const std::string& path :
       {(dir_ / "secret.txt").string(), thumb("link.jpg"), thumb("sub/x.jpg"),
        thumb("../../secret.txt"), thumb("missing.jpg"), thumb("empty.jpg"), thumb(""),
        root_.string() + "/net/0123abcd.jpg", root_.string() + "/local", std::string()}) {
    auto r = ReadThumb(path, root_.string());
    EXPECT_TRUE(r.err) << path;
    EXPECT_EQ(r.value, "") << path;
  }
  // The file holds 4 bytes, one more than the bound of 3 passed here.
  EXPECT_TRUE(ReadThumb(thumb("0123abcd.jpg"), root_.string(), 3).err);  // over the size bound
}

TEST_F(LocalFiles, ReadThumbRefusesAPreviewFolderOthersCouldWrite) {
  // A world-writable local folder is refused. Once the mode is private again, a local that is a
  // link to a private folder elsewhere is refused too.
  chmod((root_ / "local").c_str(), 0777);
  EXPECT_TRUE(ReadThumb(thumb("0123abcd.jpg"), root_.string()).err);
  chmod((root_ / "local").c_str(), 0700);
  fs::rename(root_ / "local", dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "local");
  EXPECT_TRUE(ReadThumb(thumb("0123abcd.jpg"), root_.string()).err);
}

TEST_F(LocalFiles, ListFoldersShowsFoldersOnly) {
  fs::create_directories(dir_ / "pick" / "b");
  fs::create_directories(dir_ / "pick" / "a");
  write(dir_ / "pick" / "file.txt", "x");
  fs::create_directory_symlink(dir_ / "pick" / "a", dir_ / "pick" / "c-link");
  // The trailing /./ is normalised away in listing.path. Entries come back sorted by name even
  // though b was made before a, a link to a folder counts as a folder, and the plain file is left
  // out.
  auto [listing, err] = ListFolders((dir_ / "pick").string() + "/./");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(listing.path, (dir_ / "pick").string());
  EXPECT_EQ(listing.parent, dir_.string());
  EXPECT_EQ(listing.folders, (std::vector<std::string>{"a", "b", "c-link"}));

  // The root has no parent, shown as the empty string. Relative paths, empty paths and paths to
  // files are errors.
  EXPECT_EQ(ListFolders("/").value.parent, "");
  EXPECT_TRUE(ListFolders("relative/path").err);
  EXPECT_TRUE(ListFolders("").err);
  EXPECT_TRUE(ListFolders((dir_ / "pick" / "file.txt").string()).err);
}

}  // namespace
