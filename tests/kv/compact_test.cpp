#include "kv/compact.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "kv/check.h"
#include "kv/kv.h"
#include "kv_testing.h"
#include "platform/fs.h"

namespace {

// Everything a database holds, by bucket path ("a/b" for nested), for comparing two files.
struct Content {
  std::map<std::string, uint64_t> sequences;
  std::map<std::string, std::map<std::string, std::string>> values;
  bool operator==(const Content&) const = default;
};

void collect(kv::Bucket& b, const std::string& path, Content& c) {
  c.sequences[path] = b.Sequence();
  auto& values = c.values[path];
  kv::Cursor cur = b.NewCursor();
  for (auto item = cur.First(); item; item = cur.Next()) {
    if (item->is_bucket) {
      collect(*b.GetBucket(item->key), path + "/" + std::string(item->key), c);
    } else {
      values[std::string(item->key)] = std::string(item->value);
    }
  }
}

Content contentOf(const std::string& path) {
  Content c;
  auto [db, err] = kv::DB::Open(path, 0600);
  EXPECT_FALSE(err) << err;
  if (err) return c;
  (void)db->View([&](kv::Tx& tx) -> base::Error {
    kv::Cursor cur = tx.NewCursor();
    for (auto item = cur.First(); item; item = cur.Next()) {
      collect(*tx.GetBucket(item->key), std::string(item->key), c);
    }
    return {};
  });
  (void)db->Close();
  return c;
}

// A store as the agent leaves it after a large value came and went: settings, an account bucket
// with shares, a log with sequence keys, a nested bucket, an empty bucket, and the free pages of
// a 16 MiB value since replaced.
void fillStore(const std::string& path) {
  auto [db, err] = kv::DB::Open(path, 0600);
  ASSERT_FALSE(err) << err;
  ASSERT_FALSE(db->Update([](kv::Tx& tx) -> base::Error {
    auto [global, e1] = tx.CreateBucketIfNotExists("global");
    if (e1) return e1;
    (void)global->Put("Token", "tok");
    (void)global->Put("Big", std::string(16 << 20, 'x'));
    auto [ann, e2] = tx.CreateBucketIfNotExists("ann");
    if (e2) return e2;
    (void)ann->Put("RootFolder", "/srv/ann");
    for (int i = 0; i < 300; ++i) {
      auto [n, e] = ann->NextSequence();
      if (e) return e;
      (void)ann->Put(std::string(7, '\0') + static_cast<char>(n), std::string(100 + i, 'v'));
    }
    auto [log, e3] = tx.CreateBucketIfNotExists("logann");
    if (e3) return e3;
    for (int i = 0; i < 5; ++i) (void)log->NextSequence();
    auto [inner, e4] = ann->CreateBucketIfNotExists("nested");
    if (e4) return e4;
    (void)inner->NextSequence();
    (void)inner->Put("k", "");
    return tx.CreateBucketIfNotExists("empty").err;
  }));
  ASSERT_FALSE(db->Update(
      [](kv::Tx& tx) -> base::Error { return tx.GetBucket("global")->Put("Big", "small now"); }));
  (void)db->Close();
}

TEST(Compact, CopyHoldsTheSameContentInAValidSmallerFile) {
  kvtest::TempDir dir;
  const std::string in = dir.File("data.dat"), out = dir.File("compact.dat");
  fillStore(in);
  kv::CompactSummary s;
  ASSERT_FALSE(kv::CompactFile(in, out, &s));
  EXPECT_FALSE(kv::CheckFile(out)) << kv::CheckFile(out);
  EXPECT_EQ(contentOf(out), contentOf(in));
  EXPECT_EQ(contentOf(out).sequences.at("ann"), 300u);  // appends go on after the last record
  EXPECT_EQ(s.buckets, 5u);
  EXPECT_LT(s.outBytes * 4, s.inBytes) << s.outBytes << " of " << s.inBytes;
  EXPECT_EQ(s.outBytes, kvtest::FileSize(out));
  EXPECT_TRUE(platform::Lstat(out + ".lock").err);  // nothing left beside the copy
  // The copy is an ordinary database: it takes writes.
  auto [db, err] = kv::DB::Open(out, 0600);
  ASSERT_FALSE(err);
  EXPECT_FALSE(db->Update([](kv::Tx& tx) { return tx.GetBucket("ann")->NextSequence().err; }));
  (void)db->Close();
}

TEST(Compact, RefusesADatabaseInUseAndAnExistingTarget) {
  kvtest::TempDir dir;
  const std::string in = dir.File("data.dat"), out = dir.File("compact.dat");
  fillStore(in);
  {
    auto [held, err] = kv::DB::Open(in, 0600);  // as a running agent holds it
    ASSERT_FALSE(err);
    base::Error busy = kv::CompactFile(in, out);
    ASSERT_TRUE(busy);
    EXPECT_NE(busy.Text().find("is in use"), std::string::npos) << busy;
    EXPECT_TRUE(platform::Lstat(out).err);  // nothing written
    (void)held->Close();
  }
  std::ofstream(out) << "keep me";
  base::Error exists = kv::CompactFile(in, out);
  ASSERT_TRUE(exists);
  EXPECT_EQ(kvtest::FileSize(out), 7u);
  EXPECT_TRUE(kv::CompactFile(dir.File("missing.dat"), dir.File("other.dat")));
  EXPECT_TRUE(platform::Lstat(dir.File("missing.dat")).err);  // not created by the attempt
}

TEST(Compact, ToolWritesACopyThatPassesCheck) {
  kvtest::TempDir dir;
  const std::string in = dir.File("data.dat"), out = dir.File("compact.dat");
  fillStore(in);
  auto run = [&](const std::string& args) {
    std::string cmd = std::string(HEARTH_BUILD_DIR) + "/hearth-dbdump " + args + " >" +
                      dir.File("out.txt") + " 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run("--compact " + in), 2);
  ASSERT_EQ(run("--compact " + in + " " + out), 0);
  EXPECT_EQ(run("--check " + out), 0);
  EXPECT_EQ(contentOf(out), contentOf(in));
  EXPECT_EQ(run("--compact " + in + " " + out), 1);  // OUT exists now
}

}  // namespace
