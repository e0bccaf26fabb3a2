// Thousands of random operations against an in-memory model: after every transaction (committed or
// rolled back) and after every reopen the database must hold exactly what the model holds, and the
// file must satisfy every structural rule of the layout.
#include <gtest/gtest.h>

#include <random>

#include "kv/check.h"
#include "kv_testing.h"

namespace {

using namespace kvtest;

struct Model {
  Contents data;
  std::map<std::string, uint64_t> seq;
};

class Runner {
 public:
  explicit Runner(uint64_t seed) : rng_(seed) {}

  std::string key() {
    uint64_t r = rng_() % 100;
    std::string k = "k" + std::to_string(rng_() % 400);
    if (r < 3) k += std::string(200 + rng_() % 3000, 'L');  // long keys make big entries
    if (r == 3) k = std::string(1, char(rng_() % 256));     // single bytes, 0x00 and 0xFF included
    return k;
  }

  std::string value() {
    uint64_t r = rng_() % 100;
    size_t n = r < 55   ? rng_() % 50
               : r < 85 ? rng_() % 1000
               : r < 96 ? 1000 + rng_() % 4000
                        : 5000 + rng_() % 12000;
    std::string v(n, '\0');
    for (auto& c : v) c = char('a' + rng_() % 26);
    return v;
  }

  // One transaction of random operations; checks every result against `m`, which it changes.
  base::Error ops(kv::Tx& tx, Model& m, int n) {
    static const char* kBuckets[] = {"a", "b", "c", "a/n"};
    for (int i = 0; i < n; ++i) {
      std::string path = kBuckets[rng_() % 4];
      kv::Bucket* b = nullptr;
      std::string top = path.substr(0, 1);
      if (!m.data.count(top)) {
        auto [nb, err] = tx.CreateBucketIfNotExists(top);
        EXPECT_FALSE(err) << err;
        m.data[top];
      }
      b = tx.GetBucket(top);
      if (path == "a/n") {
        if (!m.data.count(path)) {
          auto [nb, err] = b->CreateBucketIfNotExists("n");
          if (err) {
            // "n" holds a plain value in "a" at the moment.
            EXPECT_EQ(err, kv::ErrIncompatibleValue);
            EXPECT_NE(m.data["a"].count("n"), 0u);
            continue;
          }
          m.data["a"]["n"] = "<bucket>";
          m.data[path];
        }
        b = b->GetBucket("n");
      }
      EXPECT_NE(b, nullptr) << path;
      if (!b) return base::Error::New("no bucket");
      auto& entries = m.data[path];
      uint64_t op = rng_() % 100;
      if (op < 45) {
        std::string k = key(), v = value();
        base::Error err = b->Put(k, v);
        if (entries.count(k) && entries[k] == "<bucket>") {
          EXPECT_EQ(err, kv::ErrIncompatibleValue);
        } else {
          EXPECT_FALSE(err) << err;
          entries[k] = v;
        }
      } else if (op < 65) {
        std::string k = key();
        base::Error err = b->Delete(k);
        if (entries.count(k) && entries[k] == "<bucket>") {
          EXPECT_EQ(err, kv::ErrIncompatibleValue);
        } else {
          EXPECT_FALSE(err) << err;
          entries.erase(k);
        }
      } else if (op < 68) {
        // Delete a whole run of keys: leaves empty and under-filled nodes to merge.
        kv::Cursor c = b->NewCursor();
        std::vector<std::string> doomed;
        for (auto it = c.Seek(key()); it && doomed.size() < 60; it = c.Next()) {
          if (!it->is_bucket) doomed.emplace_back(it->key);
        }
        for (auto& k : doomed) {
          EXPECT_FALSE(b->Delete(k));
          entries.erase(k);
        }
      } else if (op < 85) {
        std::string k = key();
        auto got = b->Get(k);
        auto it = entries.find(k);
        if (it == entries.end() || it->second == "<bucket>") {
          EXPECT_FALSE(got.has_value()) << path << " " << k;
        } else {
          EXPECT_EQ(got.value_or("<none>"), it->second) << path << " " << k;
        }
      } else if (op < 90) {
        auto [s, err] = b->NextSequence();
        EXPECT_FALSE(err);
        EXPECT_EQ(s, ++m.seq[path]);
      } else if (op < 95) {
        // A cursor walk from a random key matches the model.
        std::string from = key();
        kv::Cursor c = b->NewCursor();
        auto want = entries.lower_bound(from);
        for (auto it = c.Seek(from); it; it = c.Next(), ++want) {
          if (want == entries.end())
            return base::Error::New("cursor beyond the model at " + std::string(it->key));
          EXPECT_EQ(it->key, want->first);
          EXPECT_EQ(it->is_bucket, want->second == "<bucket>");
          if (!it->is_bucket) {
            EXPECT_EQ(it->value, want->second);
          }
        }
        EXPECT_EQ(want, entries.end());
      } else {
        // Iterate while changing: Next continues after the last key returned.
        kv::Cursor c = b->NewCursor();
        auto it = c.First();
        std::string prev;
        int steps = 0;
        while (it && steps++ < 20) {
          prev = std::string(it->key);
          std::string k = key();
          if (!entries.count(k) || entries[k] != "<bucket>") {
            EXPECT_FALSE(b->Put(k, "x"));
            entries[k] = "x";
          }
          it = c.Next();
          if (it) {
            auto want = entries.upper_bound(prev);
            if (want == entries.end())
              return base::Error::New("cursor beyond the model after " + prev);
            EXPECT_EQ(it->key, want->first);
          }
        }
      }
      EXPECT_EQ(b->Sequence(), m.seq[path]);
    }
    return {};
  }

  std::mt19937_64 rng_;
};

// Contents only: flushes need not reach the disk.
kv::Options fast() {
  auto control = std::make_shared<FaultControl>();
  control->skip_sync = true;
  kv::Options o;
  o.open_file = Opener(control);
  return o;
}

// Two independent readings of the layout: the test's own structure check and the inspector's.
void checkFile(const std::string& path) {
  Structure s = CheckStructure(ReadFile(path));
  ASSERT_EQ(s.error, "");
  base::Error err = kv::CheckFile(path);
  ASSERT_FALSE(err) << err;
}

TEST(KvModel, RandomTransactionsMatchAModel) {
  for (uint64_t seed : {1, 2}) {
    SCOPED_TRACE(seed);
    TempDir dir;
    std::string path = dir.File("data.dat");
    auto [db, err] = kv::DB::Open(path, 0600, fast());
    ASSERT_FALSE(err);
    Runner r(seed);
    Model committed;
    // A reader held open across several commits: it keeps its snapshot, and the pages it may see
    // are not reused meanwhile (the structure check after each commit sees them listed as free).
    std::unique_ptr<kv::Tx> reader;
    Contents reader_saw;
    int reader_until = 0;
    for (int t = 0; t < 150; ++t) {
      if (!reader && r.rng_() % 8 == 0) {
        reader = std::move(db->Begin(false).value);
        reader_saw = committed.data;
        reader_until = t + 1 + r.rng_() % 12;
      }
      if (reader && (t >= reader_until || t % 30 == 29)) {
        ASSERT_EQ(ReadContents(*reader), reader_saw) << "reader's snapshot at " << t;
        reader.reset();
      }
      Model working = committed;
      bool commit = r.rng_() % 5 != 0;
      int n = r.rng_() % 10 == 0 ? 400 : 1 + r.rng_() % 30;
      base::Error uerr = db->Update([&](kv::Tx& tx) -> base::Error {
        if (base::Error e = r.ops(tx, working, n)) return e;
        return commit ? base::Error() : base::Error::New("roll back");
      });
      if (commit) {
        ASSERT_FALSE(uerr) << uerr;
        committed = working;
      } else {
        ASSERT_EQ(uerr.Text(), "roll back");
      }
      ASSERT_EQ(ReadContents(*db), committed.data) << "transaction " << t;
      ASSERT_NO_FATAL_FAILURE(checkFile(path)) << "transaction " << t;
      if (t % 30 == 29) {
        db.reset();
        auto [again, oerr] = kv::DB::Open(path, 0600, fast());
        ASSERT_FALSE(oerr);
        db = std::move(again);
        ASSERT_EQ(ReadContents(*db), committed.data) << "after reopening";
        EXPECT_FALSE(db->View([&](kv::Tx& tx) -> base::Error {
          for (auto& [p, s] : committed.seq) {
            kv::Bucket* b = tx.GetBucket(p.substr(0, 1));
            if (p == "a/n") b = b->GetBucket("n");
            EXPECT_EQ(b->Sequence(), s) << p;
          }
          return {};
        }));
      }
    }
    // Empty everything: the trees shrink back to (inline) buckets and every page is accounted for.
    ASSERT_FALSE(db->Update([&](kv::Tx& tx) -> base::Error {
      for (auto& [p, entries] : committed.data) {
        kv::Bucket* b = tx.GetBucket(p.substr(0, 1));
        if (p == "a/n") b = b->GetBucket("n");
        for (auto& [k, v] : entries) {
          if (v != "<bucket>") {
            EXPECT_FALSE(b->Delete(k));
          }
        }
      }
      return {};
    }));
    ASSERT_NO_FATAL_FAILURE(checkFile(path));
  }
}

TEST(KvModel, BulkLoadAndDrainInOneTransaction) {
  TempDir dir;
  std::string path = dir.File("data.dat");
  auto [db, err] = kv::DB::Open(path, 0600, fast());
  ASSERT_FALSE(err);
  std::mt19937_64 rng(7);
  std::map<std::string, std::string> model;
  ASSERT_FALSE(db->Update([&](kv::Tx& tx) -> base::Error {
    auto [b, e] = tx.CreateBucketIfNotExists("bulk");
    for (int i = 0; i < 20000; ++i) {
      std::string k = std::to_string(rng() % 1000000), v(rng() % 120, 'v');
      model[k] = v;
      if (base::Error pe = b->Put(k, v)) return pe;
    }
    return e;
  }));
  ASSERT_NO_FATAL_FAILURE(checkFile(path));
  // Delete all but every 97th key: leaves merge and the branch levels collapse.
  ASSERT_FALSE(db->Update([&](kv::Tx& tx) -> base::Error {
    kv::Bucket* b = tx.GetBucket("bulk");
    int i = 0;
    for (auto it = model.begin(); it != model.end();) {
      if (i++ % 97 != 0) {
        EXPECT_FALSE(b->Delete(it->first));
        it = model.erase(it);
      } else {
        ++it;
      }
    }
    return {};
  }));
  ASSERT_NO_FATAL_FAILURE(checkFile(path));
  ASSERT_EQ(ReadContents(*db)["bulk"], model);
  ASSERT_FALSE(db->Update([&](kv::Tx& tx) -> base::Error {
    for (auto& [k, v] : model) EXPECT_FALSE(tx.GetBucket("bulk")->Delete(k));
    return {};
  }));
  Structure s = CheckStructure(ReadFile(path));
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(s.inline_buckets.count("bulk"), 1u) << "an emptied bucket goes back inline";
}

}  // namespace
