/*
 * Tests the dbHelper::DB store against a fresh file in a per-test temporary folder. It covers
 * global settings, account buckets that refuse writes until an account is set, totals that add up,
 * log entries under 8-byte sequence keys, and the btoi/itob encoding. StoreTest opens the store in
 * SetUp. reopen and rawKeys close it first, and rawKeys reads the file directly through kv::DB
 * before calling open again, so db_ is open whenever a test continues.
 */
#include "dbhelper/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "kv/kv.h"
#include "platform/host.h"

namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds the process id and the test name, so separate test processes and
    // successive tests do not share a file. remove_all clears anything an earlier run left behind.
    dir_ = fs::temp_directory_path() /
           ("hearth-store-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "data.dat").string();
    open();
  }
  void TearDown() override {
    db_.Close();
    fs::remove_all(dir_);
  }
  void open() {
    auto [db, err] = dbHelper::DB::Create(path_);
    // ASSERT_FALSE inside this void helper returns only from open, not from the test, which then
    // goes on with db_ unchanged.
    ASSERT_FALSE(err) << err;
    db_ = db;
  }
  void reopen() {
    db_.Close();
    open();
  }
  // The raw keys of a bucket, read straight from the database file.
  std::vector<std::string> rawKeys(const std::string& bucket) {
    // db_ is closed so that only one handle has the file open; open() at the end restores db_ for
    // the caller.
    db_.Close();
    std::vector<std::string> keys;
    auto [db, err] = kv::DB::Open(path_, 0600);
    EXPECT_FALSE(err);
    EXPECT_FALSE(db->View([&](kv::Tx& tx) -> base::Error {
      kv::Bucket* b = tx.GetBucket(bucket);
      // A bucket that was never created gives an empty list rather than an error.
      if (!b) return {};
      return b->ForEach([&](std::string_view k, std::string_view) -> base::Error {
        keys.emplace_back(k);
        return {};
      });
    }));
    EXPECT_FALSE(db->Close());
    open();
    return keys;
  }

  fs::path dir_;
  std::string path_;
  dbHelper::DB db_;
};

TEST_F(StoreTest, FreshFileReadsEmptyAndIsPrivate) {
  EXPECT_EQ(db_.GetToken().value, "");
  EXPECT_FALSE(db_.GetToken().err);
  EXPECT_EQ(db_.GetLastAccount().value, "");
  EXPECT_EQ(db_.GetRoot().value, "");
  EXPECT_EQ(db_.GetTotal().value, 0);
  EXPECT_TRUE(db_.GetLog().value.empty());
  // Without an account the account's writes report the missing bucket, never fatal; reads stay
  // empty.
  EXPECT_EQ(db_.SetRoot("/x"), kv::ErrBucketNotFound);
  EXPECT_EQ(db_.SetTotal(5), kv::ErrBucketNotFound);
  EXPECT_EQ(db_.AddShare("\\x"), kv::ErrBucketNotFound);
  EXPECT_EQ(db_.AddLog("f", "d", "op"), kv::ErrBucketNotFound);
  EXPECT_EQ(db_.GetRoot().value, "");
  EXPECT_TRUE(db_.GetShare().value.empty());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Both the data file and its .lock companion are created with mode 0600; the 0777 mask drops the
  // file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((path_ + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, MachineNameDefaultsToHostNameAndIsStored) {
  std::string host = platform::HostName().value;
  EXPECT_EQ(db_.GetMachineName().value, host);
  EXPECT_EQ(db_.GetGlobal("MachineName").value, host);
  ASSERT_FALSE(db_.SetMachineName("den"));
  EXPECT_EQ(db_.GetMachineName().value, "den");
}

TEST_F(StoreTest, TotalAddsAcrossReopen) {
  ASSERT_FALSE(db_.SetAccount("alice"));
  // SetTotal adds to the stored total rather than replacing it: 5 + 7 = 12, and then -2 leaves 10,
  // which survives the reopen.
  ASSERT_FALSE(db_.SetTotal(5));
  ASSERT_FALSE(db_.SetTotal(7));
  EXPECT_EQ(db_.GetTotal().value, 12);
  ASSERT_FALSE(db_.SetTotal(-2));
  reopen();
  EXPECT_EQ(db_.GetRoot().err, base::Error());  // latches the account again
  EXPECT_EQ(db_.GetTotal().value, 10);
  // Usage is 0 because no Upload or Download counter was ever written for this account.
  EXPECT_EQ(db_.GetUsage().value, 0);
}

// After a restart nothing has latched the account yet; each write to the account's buckets must
// still land in it, as first command of the run.
TEST_F(StoreTest, AccountWritesAfterRestartStoreWhatTheyReport) {
  ASSERT_FALSE(db_.SetAccount("frank"));
  ASSERT_FALSE(db_.SetTotal(4));
  // Each write runs straight after a reopen, so it is the first call of its run. All four must
  // succeed and then be readable together.
  struct Write {
    const char* name;
    std::function<base::Error(dbHelper::DB&)> run;
  } writes[] = {
      {"SetRoot", [](dbHelper::DB& db) { return db.SetRoot("/srv/frank"); }},
      {"SetTotal", [](dbHelper::DB& db) { return db.SetTotal(3); }},
      {"AddShare", [](dbHelper::DB& db) { return db.AddShare("\\pics"); }},
      {"AddLog", [](dbHelper::DB& db) { return db.AddLog("a.txt", "phone", "Download"); }},
  };
  for (const auto& w : writes) {
    reopen();
    EXPECT_FALSE(w.run(db_)) << w.name;
  }
  reopen();
  EXPECT_EQ(db_.GetRoot().value, "/srv/frank");
  // The 4 set before the loop plus the loop's 3 gives 7.
  EXPECT_EQ(db_.GetTotal().value, 7);
  EXPECT_EQ(db_.GetShare().value.count(1), 1u);
  EXPECT_EQ(db_.GetLog().value.size(), 1u);
  // After DelToken there is no account to write to until one is set again.
  db_.DelToken();
  // DelToken affects the open handle at once and the file after a reopen alike.
  EXPECT_EQ(db_.SetRoot("/elsewhere"), kv::ErrBucketNotFound);
  reopen();
  EXPECT_EQ(db_.SetTotal(1), kv::ErrBucketNotFound);
  ASSERT_FALSE(db_.SetAccount("frank"));
  EXPECT_EQ(db_.GetRoot().value, "/srv/frank");
}

TEST(Btoi, Lengths) {
  // btoi reads the first 8 bytes as a big-endian integer. Shorter input gives 0, and bytes past
  // the eighth are ignored: six zero bytes, then 01 00, read as 256, and the trailing ff is
  // dropped.
  EXPECT_EQ(dbHelper::btoi(""), 0);
  EXPECT_EQ(dbHelper::btoi(std::string("\x01\x02\x03", 3)), 0);
  EXPECT_EQ(dbHelper::btoi(std::string("\0\0\0\0\0\0\x01\x00\xff", 9)), 256);
  // Negative values survive the 8-byte round trip.
  EXPECT_EQ(dbHelper::btoi(dbHelper::itob(-2)), -2);
  EXPECT_EQ(dbHelper::itob(1), std::string("\0\0\0\0\0\0\0\x01", 8));
}

TEST_F(StoreTest, LogsUseSequenceKeysWithoutId) {
  ASSERT_FALSE(db_.SetAccount("bob"));
  ASSERT_FALSE(db_.AddLog("a.txt", "phone", "Download"));
  ASSERT_FALSE(db_.AddLog("b.txt", "phone", "Upload"));
  auto logs = db_.GetLog().value;
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs.count(1), 1u);
  // The stored JSON has no "ID" field; an entry's number lives only in its key.
  EXPECT_EQ(logs[2].find("\"ID\""), std::string::npos);
  dbHelper::Log entry;
  ASSERT_FALSE(base::json::Unmarshal(logs[2], entry));
  EXPECT_EQ(entry.Name, "b.txt");
  EXPECT_EQ(entry.Operation, "Upload");
  EXPECT_GT(entry.Time, 1700000000000);
  // The keys are itob(1) and itob(2), so the sequence starts at 1. The bucket's name is "log"
  // followed by the account name.
  EXPECT_EQ(rawKeys("logbob"), (std::vector<std::string>{std::string("\0\0\0\0\0\0\0\x01", 8),
                                                         std::string("\0\0\0\0\0\0\0\x02", 8)}));
}

TEST_F(StoreTest, SharesSeeTheSettingsKeysToo) {
  ASSERT_FALSE(db_.SetAccount("carol"));
  ASSERT_FALSE(db_.SetRoot("/home/carol/share"));
  ASSERT_FALSE(db_.SetTotal(3));
  ASSERT_FALSE(db_.AddShare("\\docs"));
  auto shares = db_.GetShare().value;
  // The share under id 1; "Account" and "Total" (shorter than 8 bytes) under id 0, "RootFolder"
  // under the reading of its first 8 bytes.
  EXPECT_EQ(shares.count(1), 1u);
  EXPECT_EQ(shares.count(0), 1u);
  EXPECT_EQ(shares.count(dbHelper::btoi("RootFolder")), 1u);
  // Two keys map to id 0, and the one read later in key order overwrites the earlier, so id 0
  // holds Total's value, itob(3).
  EXPECT_EQ(shares[0], dbHelper::itob(3));  // "Total" sorts after "Account"
}

TEST_F(StoreTest, AccountNamedGlobalSharesTheGlobalBucket) {
  ASSERT_FALSE(db_.SetAccount("global"));
  // An account named global keeps its settings in the bucket that GetGlobal reads, so SetRoot
  // shows up as the global RootFolder.
  EXPECT_EQ(db_.GetAccount().value, "global");
  ASSERT_FALSE(db_.SetRoot("/r"));
  EXPECT_EQ(db_.GetGlobal("RootFolder").value, "/r");
  ASSERT_FALSE(db_.AddLog("f", "d", "op"));
  EXPECT_EQ(rawKeys("logglobal").size(), 1u);
}

TEST_F(StoreTest, DelTokenForgetsAccountButKeepsItsLog) {
  ASSERT_FALSE(db_.SetAccount("dave"));
  ASSERT_FALSE(db_.SetToken("tok"));
  ASSERT_FALSE(db_.AddLog("f", "d", "op"));
  // DelToken clears the token, the last account and the current account. Unlike SetRoot after
  // DelToken, AddLog still writes to the log bucket.
  db_.DelToken();
  EXPECT_EQ(db_.GetToken().value, "");
  EXPECT_EQ(db_.GetLastAccount().value, "");
  EXPECT_EQ(db_.GetAccount().value, "");
  EXPECT_EQ(db_.GetLog().value.size(), 1u);
  ASSERT_FALSE(db_.AddLog("g", "d", "op"));
  EXPECT_EQ(db_.GetLog().value.size(), 2u);
  // The same account set again finds its bucket as it was.
  ASSERT_FALSE(db_.SetAccount("dave"));
  EXPECT_EQ(db_.GetAccount().value, "dave");
}

TEST_F(StoreTest, GlobalKeysAndTheirErrors) {
  EXPECT_EQ(db_.GetGlobal("").value, "");
  EXPECT_FALSE(db_.GetGlobal("").err);
  // The kv layer refuses an empty key, and a key of 32769 bytes is over its size limit; neither
  // error comes from dbHelper itself.
  EXPECT_EQ(db_.SetGlobal("", "v"), kv::ErrKeyRequired);
  EXPECT_EQ(db_.SetGlobal(std::string(32769, 'k'), "v"), kv::ErrKeyTooLarge);
  ASSERT_FALSE(db_.SetGlobal("UserType", "pro"));
  ASSERT_FALSE(db_.SetLocation("loc"));
  EXPECT_EQ(db_.GetUserType().value, "pro");
  EXPECT_EQ(db_.GetGlobal("Location").value, "loc");
  auto stat = db_.GetStat().value;
  EXPECT_EQ(stat.Type, "pro");
  EXPECT_EQ(stat.Name, platform::HostName().value);
  EXPECT_EQ(
      base::json::Marshal(dbHelper::Stat{}),
      R"({"Usage":0,"Total":0,"Upload":0,"Download":0,"Name":"","Root":"","Type":"","Account":""})");
}

TEST_F(StoreTest, UsageSumsCountersWrittenByOthers) {
  ASSERT_FALSE(db_.SetAccount("erin"));
  db_.Close();
  {
    auto [db, err] = kv::DB::Open(path_, 0600);
    ASSERT_FALSE(err);
    ASSERT_FALSE(db->Update([](kv::Tx& tx) -> base::Error {
      // Upload and Download counters are written straight into the account bucket from outside the
      // helper; GetUsage sums them: 40 + 2 = 42.
      kv::Bucket* b = tx.GetBucket("erin");
      if (auto e = b->Put("Upload", dbHelper::itob(40))) return e;
      return b->Put("Download", dbHelper::itob(2));
    }));
    EXPECT_FALSE(db->Close());
  }
  open();
  // As after the reopen in TotalAddsAcrossReopen, the account is latched by a getter before
  // GetUsage reads its counters.
  base::Ignore(db_.GetRoot(), "a getter that names the current account, as the agent's start does");
  EXPECT_EQ(db_.GetUsage().value, 42);
}

}  // namespace
