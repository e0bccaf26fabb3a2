/*
 * Checks the path helpers that take both '/' and '\\' as separators: CleanPath resolves dots while
 * keeping each separator as written, OsPath gives the '/' form, PlaceIn sorts a path against a
 * shared folder into Root, Beneath or Outside with IsWithin agreeing, and BaseName and DirName
 * split the last element off. Every test walks a table and streams the failing input.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace {

using platform::Place;

// Doubled separators and "." elements go and a trailing separator is dropped, so "/s//x\\\\.\\y/"
// becomes "/s/x\\y". A rooted path cannot climb above its root ("/s\\..\\..\\.." gives "/"), but a
// relative one keeps its leading ".." ("a\\..\\..\\b" gives "..\\b").
TEST(CleanPath, ResolvesDotsOverBothSeparatorsKeepingEachSeparator) {
  struct Case {
    const char* in;
    const char* clean;
    const char* os;
  } cases[] = {
      {"", "", ""},
      {"/home/me/Share\\Photos\\a.jpg", "/home/me/Share\\Photos\\a.jpg",
       "/home/me/Share/Photos/a.jpg"},
      {"/home/me/Share\\Photos\\", "/home/me/Share\\Photos", "/home/me/Share/Photos"},
      {"/home/me/Share\\a\\..\\b", "/home/me/Share\\b", "/home/me/Share/b"},
      {"/s//x\\\\.\\y/", "/s/x\\y", "/s/x/y"},
      {"/s\\..\\..\\..", "/", "/"},
      {"\\", "\\", "/"},
      {"a\\..", ".", "."},
      {"a\\..\\..\\b", "..\\b", "../b"},
      {"..\\/x", "..\\x", "../x"},
      {"D:\\Share\\.\\x", "D:\\Share\\x", "D:/Share/x"},
  };
  // OsPath gets the raw input, not CleanPath's result, so it must clean on its own as well.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(platform::OsPath(c.in), c.os) << c.in;
  }
}

TEST(PlaceIn, WholeElementsAfterDotsInBothSeparators) {
  const std::string share = "/tmp/Share";
  struct Case {
    std::string path;
    Place want;
  } cases[] = {
      {share, Place::Root},
      {share + "\\", Place::Root},
      {share + "\\a\\..", Place::Root},
      {share + "/.", Place::Root},
      {share + "\\Photos\\a.jpg", Place::Beneath},
      {share + "\\a\\..\\b", Place::Beneath},
      {share + "/a/../b", Place::Beneath},
      {share + "\\..\\x", Place::Outside},
      {share + "\\a\\..\\..\\x", Place::Outside},
      {share + "/../x", Place::Outside},
      {share + "/a/../../x", Place::Outside},
      {share + "\\a/..\\..", Place::Outside},
      {share + "\\..\\Share\\x", Place::Beneath},  // leaves and comes back: lexically inside
      {share + "2\\x", Place::Outside},            // a longer name is another element
      {"/tmp/share\\x", Place::Outside},           // letter case counts
      {"Share\\x", Place::Outside},                // relative is not beneath rooted
      {share + "\\a" + std::string(1, '\0') + "\\..\\..\\..\\x", Place::Outside},
      {share + "\\x" + std::string(1, '\0'), Place::Outside},  // the system would cut it short
  };
  // IsWithin must be true exactly when PlaceIn is not Outside.
  for (const auto& c : cases) {
    EXPECT_EQ(platform::PlaceIn(share, c.path), c.want) << c.path;
    EXPECT_EQ(platform::IsWithin(share, c.path), c.want != Place::Outside) << c.path;
  }
  // A relative shared folder: climbing past it by ".." is outside too.
  struct RelCase {
    // A relative root is compared in the same way, so any ".." past it counts as Outside.
    const char* root;
    const char* path;
    Place want;
  } relCases[] = {
      {".", ".\\..\\x", Place::Outside},      {"..", "..\\..\\x", Place::Outside},
      {"a/..", "a/..\\..\\x", Place::Outside}, {".", ".\\x", Place::Beneath},
      {"..", "..\\x", Place::Beneath},          {"s", "s\\a\\..", Place::Root},
  };
  for (const auto& c : relCases) {
    EXPECT_EQ(platform::PlaceIn(c.root, c.path), c.want) << c.root << " " << c.path;
  }
  // An empty root holds nothing, not even the empty path.
  EXPECT_EQ(platform::PlaceIn("", "/x"), Place::Outside);
  EXPECT_EQ(platform::PlaceIn("", ""), Place::Outside);
  // A trailing separator on the root is ignored, and drive-letter roots still match whole elements
  // only.
  EXPECT_EQ(platform::PlaceIn("/tmp/Share/", share + "\\x"), Place::Beneath);
  EXPECT_EQ(platform::PlaceIn("D:\\Share", "D:\\Share\\x"), Place::Beneath);
  EXPECT_EQ(platform::PlaceIn("D:\\Share", "D:\\Share2\\x"), Place::Outside);
}

// The last element is taken after a trailing separator is dropped; the empty path gives "." for
// both.
TEST(BaseAndDirName, BothSeparators) {
  struct Case {
    const char* in;
    const char* base;
    const char* dir;
  } cases[] = {
      {"\\Photos\\a.jpg", "a.jpg", "\\Photos"},
      {"/s\\Photos\\", "Photos", "/s\\Photos"},
      {"/a", "a", "/"},
      {"a", "a", "."},
      {"/", "/", "/"},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::BaseName(c.in), c.base) << c.in;
    EXPECT_EQ(platform::DirName(c.in), c.dir) << c.in;
  }
}

}  // namespace
