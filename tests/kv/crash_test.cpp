// Crash safety: a commit cut at any write or flush, with any part of its unflushed writes lost,
// torn or kept, reopens as the last completed commit with an intact free-page list; failed writes
// roll back and the database carries on; a rolled-back transaction leaves the file byte for byte as
// it was.
#include <gtest/gtest.h>

#include <random>

#include "kv_testing.h"

namespace {

using namespace kvtest;

kv::Options with(std::shared_ptr<FaultControl> c) {
  kv::Options o;
  o.open_file = Opener(std::move(c));
  return o;
}

std::shared_ptr<FaultControl> noSync() {
  auto c = std::make_shared<FaultControl>();
  c->skip_sync = true;
  return c;
}

// The starting state: three buckets, one nested, some values over several pages.
void buildBase(const std::string& path) {
  auto [db, err] = kv::DB::Open(path, 0600, with(noSync()));
  ASSERT_FALSE(err);
  std::mt19937_64 rng(3);
  for (int t = 0; t < 6; ++t) {
    ASSERT_FALSE(db->Update([&](kv::Tx& tx) -> base::Error {
      for (const char* name : {"a", "b", "c"}) {
        auto [b, e] = tx.CreateBucketIfNotExists(name);
        if (e) return e;
        for (int i = 0; i < 30; ++i) {
          if (base::Error pe =
                  b->Put("k" + std::to_string(rng() % 200), std::string(rng() % 600, 'x')))
            return pe;
        }
      }
      auto [n, e] = tx.GetBucket("a")->CreateBucketIfNotExists("nested");
      if (e) return e;
      return n->Put("big" + std::to_string(t), std::string(9000, 'b'));
    }));
  }
}

// The commit under test: changes many pages, frees some, grows the file past its first size.
base::Error change(kv::Tx& tx) {
  std::mt19937_64 rng(11);
  for (const char* name : {"a", "b", "c"}) {
    kv::Bucket* b = tx.GetBucket(name);
    for (int i = 0; i < 40; ++i) {
      std::string k = "k" + std::to_string(rng() % 200);
      if (rng() % 3 == 0) {
        if (base::Error e = b->Delete(k)) return e;
      } else if (base::Error e = b->Put(k, std::string(rng() % 900, 'y'))) {
        return e;
      }
    }
  }
  auto [d, err] = tx.CreateBucketIfNotExists("d");
  if (err) return err;
  for (int i = 0; i < 12; ++i) {
    if (base::Error e = d->Put("v" + std::to_string(i), std::string(6000, 'z'))) return e;
  }
  return tx.GetBucket("a")->GetBucket("nested")->Delete("big2");
}

base::Error afterwards(kv::Tx& tx) {
  auto [z, err] = tx.CreateBucketIfNotExists("z");
  if (err) return err;
  return z->Put("after", "crash");
}

struct States {
  Bytes before;
  Contents m0, m1;
  int steps = 0;
  uint64_t size0 = 0, size1 = 0;
};

States prepare(const TempDir& dir) {
  States s;
  std::string base = dir.File("base.dat");
  buildBase(base);
  s.before = ReadFile(base);
  {
    auto [db, err] = kv::DB::Open(base, 0600);
    s.m0 = ReadContents(*db);
  }
  std::string probe = dir.File("probe.dat");
  WriteFile(probe, s.before);
  auto c = std::make_shared<FaultControl>();
  auto [db, err] = kv::DB::Open(probe, 0600, with(c));
  EXPECT_FALSE(db->Update(change));
  s.steps = c->steps;
  s.m1 = ReadContents(*db);
  s.size0 = s.before.size();
  s.size1 = FileSize(probe);
  return s;
}

// Opens the file as it is after a crash, checks it holds m0 or m1 and a sound structure, and that
// one more commit on top works.
void checkRecovered(const std::string& path, const States& s, bool must_be_old) {
  Structure st = CheckStructure(ReadFile(path));
  ASSERT_EQ(st.error, "");
  auto [db, err] = kv::DB::Open(path, 0600, with(noSync()));
  ASSERT_FALSE(err) << err;
  Contents got = ReadContents(*db);
  if (must_be_old) {
    ASSERT_EQ(got, s.m0);
  } else {
    ASSERT_TRUE(got == s.m0 || got == s.m1) << "a mix of the two states";
  }
  ASSERT_FALSE(db->Update(afterwards));
  Contents want = got;
  want["z"]["after"] = "crash";
  ASSERT_EQ(ReadContents(*db), want);
  ASSERT_EQ(CheckStructure(ReadFile(path)).error, "");
}

TEST(KvCrash, CutAtEveryWriteAndFlush) {
  TempDir dir;
  States s = prepare(dir);
  ASSERT_GT(s.steps, 4);
  ASSERT_GT(s.size1, s.size0) << "the commit under test grows the file";
  std::string path = dir.File("data.dat");
  for (int k = 1; k <= s.steps; ++k) {
    for (int keep : {0, 1, 1000}) {
      for (bool tear : {false, true}) {
        SCOPED_TRACE("step " + std::to_string(k) + " keep " + std::to_string(keep) +
                     (tear ? " torn" : ""));
        WriteFile(path, s.before);
        auto c = std::make_shared<FaultControl>();
        c->fail_at = k;
        c->tear = tear;
        {
          auto [db, err] = kv::DB::Open(path, 0600, with(c));
          ASSERT_FALSE(err);
          ASSERT_TRUE(db->Update(change)) << "the cut commit reports its failure";
          c->DropUnflushed(keep);
        }
        ASSERT_NO_FATAL_FAILURE(checkRecovered(path, s, keep == 0));
      }
    }
  }
}

TEST(KvCrash, FailedWriteOrFlushRollsBackAndCarriesOn) {
  TempDir dir;
  States s = prepare(dir);
  std::string path = dir.File("data.dat");
  for (int k = 1; k <= s.steps; ++k) {
    SCOPED_TRACE("step " + std::to_string(k));
    WriteFile(path, s.before);
    auto c = std::make_shared<FaultControl>();
    c->fail_at = k;
    c->crash_mode = false;
    c->tear = true;
    auto [db, err] = kv::DB::Open(path, 0600, with(c));
    ASSERT_FALSE(err);
    ASSERT_TRUE(db->Update(change));
    ASSERT_EQ(ReadContents(*db), s.m0) << "rolled back";
    ASSERT_FALSE(db->Update(change)) << "the next try succeeds";
    ASSERT_EQ(ReadContents(*db), s.m1);
    db.reset();
    ASSERT_EQ(CheckStructure(ReadFile(path)).error, "");
    ASSERT_NO_FATAL_FAILURE(checkRecovered(path, s, false));
  }
}

TEST(KvCrash, MetaThatLandedDespiteAFailedFlushIsNotOverwritten) {
  // The meta page's flush fails, yet the page is on the disk. The next commit must not write over
  // the pages that meta page names: a crash in its middle would otherwise reopen on damaged pages.
  TempDir dir;
  States s = prepare(dir);
  std::string path = dir.File("data.dat");
  for (int next_cut = 1; next_cut <= 3; ++next_cut) {
    SCOPED_TRACE(next_cut);
    WriteFile(path, s.before);
    auto c = std::make_shared<FaultControl>();
    c->fail_at = s.steps;  // the last flush of the commit
    c->crash_mode = false;
    auto [db, err] = kv::DB::Open(path, 0600, with(c));
    ASSERT_FALSE(err);
    ASSERT_TRUE(db->Update(change));
    {
      std::lock_guard<std::mutex> g(c->mu);
      c->unflushed.clear();  // whatever was written stays
      c->fail_at = c->steps + next_cut;
      c->crash_mode = true;
    }
    ASSERT_TRUE(db->Update([](kv::Tx& tx) -> base::Error {
      auto [b, e] = tx.CreateBucketIfNotExists("e");
      if (e) return e;
      for (int i = 0; i < 20; ++i) {
        if (base::Error pe = b->Put("w" + std::to_string(i), std::string(3000, 'w'))) return pe;
      }
      return tx.GetBucket("b")->Put("k1", std::string(2000, 'q'));
    }));
    db.reset();  // crash: every write made stays on the disk
    Structure st = CheckStructure(ReadFile(path));
    ASSERT_EQ(st.error, "");
    auto [again, oerr] = kv::DB::Open(path, 0600, with(noSync()));
    ASSERT_FALSE(oerr);
    ASSERT_EQ(ReadContents(*again), s.m1) << "the commit whose meta page landed";
  }
}

TEST(KvCrash, RollbackLeavesTheFileByteForByte) {
  TempDir dir;
  std::string path = dir.File("data.dat");
  buildBase(path);
  Bytes before = ReadFile(path);
  auto [db, err] = kv::DB::Open(path, 0600);
  ASSERT_FALSE(err);
  base::Error want = base::Error::New("changed my mind");
  EXPECT_EQ(db->Update([&](kv::Tx& tx) -> base::Error {
    if (base::Error e = change(tx)) return e;
    return want;
  }),
            want);
  EXPECT_EQ(ReadFile(path), before);

  auto throwing = [&](kv::Tx& tx) -> base::Error {
    if (base::Error e = change(tx)) return e;
    throw std::runtime_error("thrown");
  };
  EXPECT_THROW(base::Ignore(db->Update(throwing), "it throws instead"), std::runtime_error);
  EXPECT_EQ(ReadFile(path), before);

  {
    auto [tx, berr] = db->Begin(true);
    ASSERT_FALSE(berr);
    ASSERT_FALSE(change(*tx));
    EXPECT_FALSE(tx->Rollback());
    EXPECT_EQ(tx->Rollback(), kv::ErrTxClosed);
  }
  EXPECT_EQ(ReadFile(path), before);
  // And the engine's free-page list is as it was: the same commit gives the same bytes as on a
  // fresh open of the file.
  ASSERT_FALSE(db->Update(change));
  Bytes after_rollbacks = ReadFile(path);
  db.reset();
  WriteFile(path, before);
  auto [fresh, ferr] = kv::DB::Open(path, 0600);
  ASSERT_FALSE(fresh->Update(change));
  EXPECT_EQ(ReadFile(path), after_rollbacks);
}

}  // namespace
