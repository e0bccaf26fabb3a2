/*
 * Checks the random-string, UUID and MD5 helpers. randStr must give the requested length in its
 * kind's alphabet, zero length included, and UUID must give 16 alphanumerics with no repeat in
 * 1000 draws. GetMd5 must match known digests and hash the exact text.
 */
#include "util/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(RandStr, LengthAndAlphabetPerKind) {
  struct Case {
    const char* kind;
    const char* cls;
  } cases[] = {{"alphanum", "[0-9A-Za-z]*"}, {"alpha", "[A-Za-z]*"}, {"number", "[0-9]*"}};
  for (const auto& c : cases) {
    EXPECT_EQ(util::randStr(0, c.kind), "") << c.kind;
    std::string s = util::randStr(500, c.kind);
    EXPECT_EQ(s.size(), 500u);
    EXPECT_TRUE(std::regex_match(s, std::regex(c.cls))) << c.kind;
  }
}

TEST(UUID, SixteenAlphanumericAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = util::UUID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-Za-z]{16}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(GetMd5, KnownDigestsAndExactText) {
  EXPECT_EQ(util::GetMd5("").value, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(util::GetMd5("abc").value, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(util::GetMd5("abc").err);
  // Letter case and slash direction both change the digest, so no normalising of the path text
  // happens before hashing.
  EXPECT_NE(util::GetMd5("\\A\\b.jpg").value, util::GetMd5("\\a\\b.jpg").value);
  EXPECT_NE(util::GetMd5("\\a\\b.jpg").value, util::GetMd5("/a/b.jpg").value);
}

}  // namespace
