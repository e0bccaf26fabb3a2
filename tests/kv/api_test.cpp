// The operations the settings store relies on: their results and error values.
#include <gtest/gtest.h>

#include "kv_testing.h"

namespace {

using namespace kvtest;

// Each test gets a fresh database file in its own temporary directory, opened with mode 0600. It
// holds bucket "global" with the plain value "plain" = "value" and a nested bucket "sub", so the
// cases below have a value, a bucket and their parent to work with.
struct Fixture {
  TempDir dir;
  // Members are built in declaration order, so `dir` exists before its File() is used here; moving
  // `path` above `dir` would read an unbuilt object.
  std::string path = dir.File("data.dat");
  std::unique_ptr<kv::DB> db;
  Fixture() {
    auto [d, err] = kv::DB::Open(path, 0600);
    EXPECT_FALSE(err);
    db = std::move(d);
    // Update runs the function in one write transaction. The first error the function returns is
    // handed back, and the constructor's check fails on it.
    EXPECT_FALSE(db->Update([](kv::Tx& tx) -> base::Error {
      auto [b, e] = tx.CreateBucketIfNotExists("global");
      if (e) return e;
      if (base::Error pe = b->Put("plain", "value")) return pe;
      // CreateBucket gives back a result with a bucket and an error; only the error matters here.
      return b->CreateBucket("sub").err;
    }));
  }
};

TEST(KvApi, BucketOperationErrors) {
  Fixture f;
  // One byte over kMaxKeySize, so a bucket name of this length is refused like an oversized key.
  std::string long_name(kv::kMaxKeySize + 1, 'n');
  struct Case {
    const char* what;
    std::function<base::Error(kv::Tx&)> op;
    // A null `want` means the operation must succeed; otherwise the returned error must compare
    // equal to *want.
    const base::Error* want;
  } cases[] = {
      {"existing bucket is no error",
       [](kv::Tx& tx) { return tx.CreateBucketIfNotExists("global").err; }, nullptr},
      {"create existing", [](kv::Tx& tx) { return tx.CreateBucket("global").err; },
       &kv::ErrBucketExists},
      {"empty name", [](kv::Tx& tx) { return tx.CreateBucketIfNotExists("").err; },
       &kv::ErrBucketNameRequired},
      {"name too long", [&](kv::Tx& tx) { return tx.CreateBucketIfNotExists(long_name).err; },
       &kv::ErrKeyTooLarge},
      {"bucket over a value",
       [](kv::Tx& tx) { return tx.GetBucket("global")->CreateBucketIfNotExists("plain").err; },
       &kv::ErrIncompatibleValue},
      {"put over a bucket", [](kv::Tx& tx) { return tx.GetBucket("global")->Put("sub", "x"); },
       &kv::ErrIncompatibleValue},
      {"delete a bucket", [](kv::Tx& tx) { return tx.GetBucket("global")->Delete("sub"); },
       &kv::ErrIncompatibleValue},
      {"delete absent key", [](kv::Tx& tx) { return tx.GetBucket("global")->Delete("nothing"); },
       nullptr},
      {"empty key", [](kv::Tx& tx) { return tx.GetBucket("global")->Put("", "x"); },
       &kv::ErrKeyRequired},
  };
  // Each case runs in its own Update, in array order. None of the succeeding cases changes
  // "global", "plain" or "sub", so every later case still sees the fixture's state.
  for (const Case& c : cases) {
    base::Error err = f.db->Update(c.op);
    if (c.want) {
      EXPECT_EQ(err, *c.want) << c.what << ": " << err;
    } else {
      EXPECT_FALSE(err) << c.what << ": " << err;
    }
  }
  // Lookups of the wrong kind are not errors: a value asked for as a bucket gives null, and a
  // bucket asked for as a value gives an empty optional.
  EXPECT_FALSE(f.db->View([](kv::Tx& tx) -> base::Error {
    kv::Bucket* g = tx.GetBucket("global");
    EXPECT_EQ(tx.GetBucket("absent"), nullptr);
    EXPECT_EQ(g->GetBucket("plain"), nullptr) << "a plain value is no bucket";
    EXPECT_FALSE(g->Get("sub").has_value()) << "a bucket has no plain value";
    EXPECT_FALSE(g->Get("absent").has_value());
    EXPECT_EQ(g->Get("plain").value_or(""), "value");
    // Within one transaction a name maps to a single Bucket object, so pointers from two lookups
    // compare equal.
    EXPECT_EQ(tx.GetBucket("global"), g) << "the same Bucket for the same name";
    return {};
  }));
}

TEST(KvApi, ReadTransactionsRefuseWrites) {
  Fixture f;
  EXPECT_FALSE(f.db->View([](kv::Tx& tx) -> base::Error {
    kv::Bucket* g = tx.GetBucket("global");
    // Every write path is refused in a read transaction, including NextSequence, because it
    // changes the bucket's stored counter.
    EXPECT_EQ(g->Put("k", "v"), kv::ErrTxNotWritable);
    EXPECT_EQ(g->Delete("plain"), kv::ErrTxNotWritable);
    EXPECT_EQ(g->NextSequence().err, kv::ErrTxNotWritable);
    EXPECT_EQ(tx.CreateBucketIfNotExists("x").err, kv::ErrTxNotWritable);
    return {};
  }));
  // Begin(false) opens a read transaction by hand. Commit fails on it but does not close it: the
  // first Rollback still succeeds, and only a second Rollback gives ErrTxClosed.
  auto [tx, err] = f.db->Begin(false);
  EXPECT_EQ(tx->Commit(), kv::ErrTxNotWritable);
  EXPECT_FALSE(tx->Rollback());
  EXPECT_EQ(tx->Rollback(), kv::ErrTxClosed);
}

TEST(KvApi, NextSequenceCountsFromOneAndRollsBack) {
  Fixture f;
  // `next` takes one number inside an Update. With `commit` false the function returns an error,
  // which makes Update roll the transaction back, so the number is not kept. `got` is captured by
  // reference because Update itself returns only an error.
  auto next = [&](bool commit) {
    uint64_t got = 0;
    base::Error err = f.db->Update([&](kv::Tx& tx) -> base::Error {
      got = tx.GetBucket("global")->NextSequence().value;
      return commit ? base::Error() : base::Error::New("no");
    });
    EXPECT_EQ(!err, commit);
    return got;
  };
  // Worked trace: 1 and 2 are committed, 3 is taken and rolled back, and the next commit hands out
  // 3 again. The stored sequence ends at 3.
  EXPECT_EQ(next(true), 1u);
  EXPECT_EQ(next(true), 2u);
  EXPECT_EQ(next(false), 3u);
  EXPECT_EQ(next(true), 3u) << "the rolled-back number is handed out again";
  // Destroying the DB closes the file, so the reopen reads the sequence from disk rather than from
  // memory.
  f.db.reset();
  auto [db, err] = kv::DB::Open(f.path, 0600);
  EXPECT_FALSE(db->View([](kv::Tx& tx) -> base::Error {
    EXPECT_EQ(tx.GetBucket("global")->Sequence(), 3u);
    return {};
  }));
}

TEST(KvApi, CursorWalksInByteOrder) {
  Fixture f;
  // Byte 0 and byte 0xff bracket the keys, so the order must be unsigned byte order: "\0" < "A"
  // (0x41) < "a" (0x61) < "ab" < "b" < "\xff".
  std::vector<std::string> keys = {std::string("\0", 1),  "A", "a", "ab", "b",
                                   std::string("\xff", 1)};
  ASSERT_FALSE(f.db->Update([&](kv::Tx& tx) -> base::Error {
    auto [b, e] = tx.CreateBucketIfNotExists("c");
    // Inserted in reverse, so the order the cursor walks cannot come from insertion order.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) EXPECT_FALSE(b->Put(*it, "v" + *it));
    EXPECT_FALSE(b->CreateBucket("nested").err);
    return e;
  }));
  EXPECT_FALSE(f.db->View([&](kv::Tx& tx) -> base::Error {
    kv::Cursor c = tx.GetBucket("c")->NewCursor();
    std::vector<std::string> seen;
    // First and Next return an empty optional once no entry is left, which ends the loop.
    for (auto it = c.First(); it; it = c.Next()) {
      seen.emplace_back(it->key);
      // A nested bucket appears among the plain keys, flagged is_bucket and with an empty value.
      // "nested" sorts after "b" and before "\xff".
      if (it->key == "nested") {
        EXPECT_TRUE(it->is_bucket);
        EXPECT_TRUE(it->value.empty());
      } else {
        EXPECT_EQ(it->value, "v" + seen.back());
      }
    }
    std::vector<std::string> want = {std::string("\0", 1),  "A", "a", "ab", "b", "nested",
                                     std::string("\xff", 1)};
    EXPECT_EQ(seen, want);
    EXPECT_FALSE(c.Next().has_value()) << "stays at the end";
    // Seek lands on the first key at or after its argument: "aa" is absent, so the cursor stops at
    // "ab", and Next carries on from there.
    EXPECT_EQ(c.Seek("aa")->key, "ab");
    EXPECT_EQ(c.Next()->key, "b");
    // "\xff" is a prefix of "\xff\xff" and so sorts before it; no key lies at or after the target.
    EXPECT_FALSE(c.Seek("\xff\xff").has_value());
    // A cursor on the transaction walks the top-level bucket names in the same byte order.
    kv::Cursor top = tx.NewCursor();
    std::vector<std::string> buckets;
    for (auto it = top.First(); it; it = top.Next()) buckets.emplace_back(it->key);
    EXPECT_EQ(buckets, (std::vector<std::string>{"c", "global"}));
    int visits = 0;
    base::Error stop = base::Error::New("stop");
    // ForEach stops at the first non-empty error from the callback and returns it. The second
    // visit returns `stop`, so exactly two entries are visited.
    EXPECT_EQ(tx.GetBucket("c")->ForEach([&](std::string_view, std::string_view) {
      return ++visits == 2 ? stop : base::Error();
    }),
              stop);
    EXPECT_EQ(visits, 2);
    return {};
  }));
}

TEST(KvApi, ValuesStayValidUntilTheTransactionEnds) {
  Fixture f;
  ASSERT_FALSE(f.db->Update([](kv::Tx& tx) -> base::Error {
    kv::Bucket* g = tx.GetBucket("global");
    // A view into the stored value, taken before the key is overwritten.
    std::string_view before = g->Get("plain").value();
    EXPECT_FALSE(g->Put("plain", "replaced"));
    std::string_view mine = g->Get("plain").value();
    // 3000 puts of 100 bytes each, about 300 KB, all made while the two views are still held.
    for (int i = 0; i < 3000; ++i)
      EXPECT_FALSE(g->Put("fill" + std::to_string(i), std::string(100, 'f')));
    EXPECT_FALSE(g->Put("plain", "again"));
    // Both views still read their old contents: data read in a transaction stays valid until that
    // transaction ends, even after its key is replaced.
    EXPECT_EQ(before, "value");
    EXPECT_EQ(mine, "replaced");
    return {};
  }));
}

TEST(KvApi, ClosedAndReadOnlyDatabases) {
  Fixture f;
  ASSERT_FALSE(f.db->Close());
  EXPECT_FALSE(f.db->Close()) << "closing twice does nothing";
  // On a closed database, Update and View return ErrDatabaseNotOpen without running the function.
  EXPECT_EQ(f.db->Update([](kv::Tx&) { return base::Error(); }), kv::ErrDatabaseNotOpen);
  EXPECT_EQ(f.db->View([](kv::Tx&) { return base::Error(); }), kv::ErrDatabaseNotOpen);

  kv::Options ro;
  ro.read_only = true;
  auto [a, err_a] = kv::DB::Open(f.path, 0600, ro);
  ASSERT_FALSE(err_a);
  // A second read-only open succeeds while the first is held: readers take a shared lock.
  auto [b, err_b] = kv::DB::Open(f.path, 0600, ro);
  ASSERT_FALSE(err_b) << "readers share the lock";
  EXPECT_EQ(a->Update([](kv::Tx&) { return base::Error(); }), kv::ErrDatabaseReadOnly);
  EXPECT_FALSE(a->View([](kv::Tx& tx) -> base::Error {
    EXPECT_EQ(tx.GetBucket("global")->Get("plain").value_or(""), "value");
    return {};
  }));
  kv::Options limited;
  // A writable open waits for the readers' lock and gives up with ErrTimeout after about 120 ms,
  // because `a` and `b` are still open.
  limited.timeout = std::chrono::milliseconds(120);
  EXPECT_EQ(kv::DB::Open(f.path, 0600, limited).err, kv::ErrTimeout)
      << "a writer waits for readers";

  // When the directory is missing, Open returns null and an error whose text carries the system's
  // message.
  auto [none, err] = kv::DB::Open(f.dir.File("missing/data.dat"), 0600);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(err.Text().find("No such file or directory"), std::string::npos) << err;
}

TEST(KvApiDeathTest, FunctionMayNotEndItsOwnTransaction) {
  // The "threadsafe" death-test style runs each death check in a fresh run of the test binary, not
  // a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Fixture f;
  // Committing or rolling back from inside the function passed to Update or View ends the process
  // with exit code 1 and the quoted message, so Update never returns here.
  EXPECT_EXIT(base::Ignore(f.db->Update([](kv::Tx& tx) { return tx.Commit(); }),
                           "the process stops inside"),
              testing::ExitedWithCode(1), "cannot be committed");
  EXPECT_EXIT(base::Ignore(f.db->View([](kv::Tx& tx) { return tx.Rollback(); }),
                           "the process stops inside"),
              testing::ExitedWithCode(1), "cannot be rolled back");
}

}  // namespace
