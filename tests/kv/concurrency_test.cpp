// One writer beside many readers, each reader on its own snapshot; freed pages stay untouched while
// a reader might still see them; the lock file keeps a second holder, in this or another process,
// waiting until the first closes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "kv_testing.h"

namespace {

using namespace kvtest;
using namespace std::chrono_literals;

// Page size used to turn a page id into a byte offset in the raw file (id * P), both in treePages
// and when checking pages in place.
constexpr uint32_t P = 4096;

// Records a failed open as a non-fatal expectation and still returns, so a failing open leaves the
// caller with an empty pointer.
std::unique_ptr<kv::DB> open(const std::string& path, kv::Options o = {}) {
  auto [db, err] = kv::DB::Open(path, 0600, o);
  EXPECT_FALSE(err) << err;
  return std::move(db);
}

std::string num(uint64_t v) { return std::to_string(v); }

TEST(KvConcurrency, ReaderKeepsItsSnapshotWhileTheFileGrows) {
  TempDir dir;
  std::string path = dir.File("data.dat");
  auto db = open(path);
  ASSERT_FALSE(db->Update([](kv::Tx& tx) -> base::Error {
    auto [b, e] = tx.CreateBucketIfNotExists("b");
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(b->Put("k" + num(i), "old" + num(i)));
    return e;
  }));
  Contents before = ReadContents(*db);
  // A read transaction begun here pins the state after the first commit; every later Update must
  // leave that state readable until Rollback.
  auto [reader, err] = db->Begin(false);
  ASSERT_FALSE(err);
  // A string_view into the store's own bytes, not a copy; reading it after twenty commits checks
  // that those bytes were neither moved nor overwritten.
  std::string_view held = reader->GetBucket("b")->Get("k7").value();

  // Commits that rewrite every key and grow the file well past its size when the reader began.
  for (int t = 0; t < 20; ++t) {
    ASSERT_FALSE(db->Update([&](kv::Tx& tx) -> base::Error {
      kv::Bucket* b = tx.GetBucket("b");
      for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(b->Put("k" + num(i), "new" + num(t) + std::string(1000, 'n')));
      return b->Put("big" + num(t), std::string(20000, 'g'));
    }));
  }
  // 262144 bytes is 64 pages of P, far beyond the file after the first commit, so the file has
  // grown while the reader was open.
  EXPECT_GT(FileSize(path), 262144u);

  EXPECT_EQ(held, "old7") << "bytes handed out stay valid for the reader's life";
  Contents seen;
  kv::Cursor c = reader->GetBucket("b")->NewCursor();
  for (auto it = c.First(); it; it = c.Next()) seen["b"][std::string(it->key)] = it->value;
  // seen is built in the same bucket-to-key layout that ReadContents gives, so the reader must see
  // exactly the first commit's 50 "old" values.
  EXPECT_EQ(seen, before);
  ASSERT_FALSE(reader->Rollback());

  EXPECT_FALSE(db->View([](kv::Tx& tx) -> base::Error {
    // The last loop pass has t = 19, so the newest value starts with "new19".
    EXPECT_EQ(tx.GetBucket("b")->Get("k7")->substr(0, 5), "new19");
    return {};
  }));
}

// Each transfer moves an amount between two accounts, so the sum stays kTotal = 40 * 100 = 4000
// after every commit, and a reader that sums all accounts sees any torn state.
TEST(KvConcurrency, ReadersSeeConsistentStatesWhileAWriterCommits) {
  TempDir dir;
  std::string path = dir.File("data.dat");
  auto control = std::make_shared<FaultControl>();
  control->skip_sync = true;
  kv::Options o;
  o.open_file = Opener(control);
  auto db = open(path, o);
  constexpr int kAccounts = 40;
  constexpr int kTotal = kAccounts * 100;
  ASSERT_FALSE(db->Update([](kv::Tx& tx) -> base::Error {
    auto [b, e] = tx.CreateBucketIfNotExists("acct");
    for (int i = 0; i < kAccounts; ++i)
      EXPECT_FALSE(b->Put("a" + num(i), num(100) + std::string(200, ' ')));
    return e;
  }));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  auto reader = [&] {
    while (!stop) {
      EXPECT_FALSE(db->View([&](kv::Tx& tx) -> base::Error {
        long sum = 0;
        EXPECT_FALSE(
            tx.GetBucket("acct")->ForEach([&](std::string_view, std::string_view v) -> base::Error {
              // Only the digits before the first space are the balance.
              sum += std::stol(std::string(v.substr(0, v.find(' '))));
              return {};
            }));
        EXPECT_EQ(sum, kTotal) << "a reader saw half a transfer";
        return {};
      }));
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  std::mt19937 rng(5);
  for (int t = 0; t < 300; ++t) {
    ASSERT_FALSE(db->Update([&](kv::Tx& tx) -> base::Error {
      kv::Bucket* b = tx.GetBucket("acct");
      // from and to may be the same account: then g is read back as f - amount and g + amount
      // writes f again, so the sum still holds.
      std::string from = "a" + num(rng() % kAccounts), to = "a" + num(rng() % kAccounts);
      // amount is 0 to 9; balances may go negative, which std::stol parses.
      long f = std::stol(std::string(*b->Get(from))), amount = rng() % 10;
      EXPECT_FALSE(b->Put(from, num(f - amount) + std::string(rng() % 400 + 1, ' ')));
      long g = std::stol(std::string(*b->Get(to)));
      return b->Put(to, num(g + amount) + std::string(rng() % 400 + 1, ' '));
    }));
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_GT(reads.load(), 0);
  // After all threads stop, the file's structure is checked offline; an empty error string means
  // no fault was found.
  EXPECT_EQ(CheckStructure(ReadFile(path)).error, "");
}

// Two threads each do 100 read-modify-write increments; with writers taking turns no increment is
// lost and the count ends at 200.
TEST(KvConcurrency, WritersTakeTurns) {
  TempDir dir;
  auto control = std::make_shared<FaultControl>();
  control->skip_sync = true;
  kv::Options o;
  o.open_file = Opener(control);
  auto db = open(dir.File("data.dat"), o);
  auto work = [&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_FALSE(db->Update([](kv::Tx& tx) -> base::Error {
        auto [b, e] = tx.CreateBucketIfNotExists("c");
        if (e) return e;
        auto v = b->Get("n");
        // A missing key counts as zero, so the first increment stores "1".
        return b->Put("n", num(v ? std::stoul(std::string(*v)) + 1 : 1));
      }));
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_FALSE(db->View([](kv::Tx& tx) -> base::Error {
    EXPECT_EQ(tx.GetBucket("c")->Get("n").value_or(""), "200");
    return {};
  }));
}

// The bytes of every page of the current trees.
std::map<uint64_t, Bytes> treePages(const std::string& path) {
  Bytes f = ReadFile(path);
  Structure s = CheckStructure(f);
  EXPECT_EQ(s.error, "");
  std::map<uint64_t, Bytes> out;
  for (uint64_t id : s.tree_pages) {
    uint64_t pages = Le32(&f[id * P + 12]) + 1;
    out[id] = Bytes(f.begin() + id * P, f.begin() + (id + pages) * P);
  }
  return out;
}

TEST(KvConcurrency, PagesFreedWhileAReaderIsOpenAreNotReused) {
  TempDir dir;
  std::string path = dir.File("data.dat");
  auto db = open(path);
  auto rewrite = [&](int t) {
    ASSERT_FALSE(db->Update([&](kv::Tx& tx) -> base::Error {
      auto [b, e] = tx.CreateBucketIfNotExists("b");
      for (int i = 0; i < 30; ++i)
        EXPECT_FALSE(b->Put("k" + num(i), num(t) + std::string(300, 'x')));
      return e;
    }));
  };
  rewrite(0);
  rewrite(1);
  // Taken after commit 1 and before the reader begins, so these are the pages the reader's
  // snapshot uses.
  auto snapshot = treePages(path);
  auto [reader, err] = db->Begin(false);
  ASSERT_FALSE(err);
  // Each rewrite frees the pages it replaces; none of the snapshot's bytes may change while the
  // reader is open.
  for (int t = 2; t < 8; ++t) {
    rewrite(t);
    Bytes f = ReadFile(path);
    for (auto& [id, bytes] : snapshot) {
      ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), f.begin() + id * P))
          << "page " << id << " reused at " << t;
    }
  }
  // The reader still sees commit 1, whose values start with num(1).
  EXPECT_EQ(reader->GetBucket("b")->Get("k3")->substr(0, 1), "1");
  ASSERT_FALSE(reader->Rollback());
  // With the reader gone the next write transaction releases them, and the one after reuses them.
  rewrite(8);
  rewrite(9);
  Bytes f = ReadFile(path);
  int reused = 0;
  for (auto& [id, bytes] : snapshot)
    reused += !std::equal(bytes.begin(), bytes.end(), f.begin() + id * P);
  // At least one page from the snapshot must have been overwritten once the reader ended.
  EXPECT_GT(reused, 0);
}

// A second DB::Open on the same path in this process waits on the lock file; with a 200ms timeout
// it gives up with ErrTimeout after at least that long.
TEST(KvConcurrency, SecondOpenInThisProcessWaits) {
  TempDir dir;
  std::string path = dir.File("data.dat");
  auto db = open(path);
  kv::Options o;
  o.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto [second, err] = kv::DB::Open(path, 0600, o);
  EXPECT_EQ(err, kv::ErrTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(access((path + ".lock").c_str(), F_OK), 0) << "the first holder's lock file stays";

  std::thread closer([&] {
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(db->Close());
  });
  // Having no timeout, this open blocks until the closer thread closes db about 150ms later.
  auto [third, err3] = kv::DB::Open(path, 0600);  // waits without limit
  closer.join();
  EXPECT_FALSE(err3) << err3;
  // Destroying the last handle closes it, and the lock file must then be gone.
  third.reset();
  EXPECT_NE(access((path + ".lock").c_str(), F_OK), 0);
}

TEST(KvConcurrency, SecondProcessWaitsUntilTheFirstCloses) {
  TempDir dir;
  std::string path = dir.File("data.dat");
  auto db = open(path);
  ASSERT_FALSE(db->Update([](kv::Tx& tx) -> base::Error {
    auto [b, e] = tx.CreateBucketIfNotExists("b");
    if (e) return e;
    return b->Put("from", "parent");
  }));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child blocks in Open until the parent closes, then must see the value the parent wrote
  // just before closing; exit codes 2, 3 and 4 tell open, content and view-or-close failures
  // apart, and _exit skips the test framework's exit handlers in the forked copy.
  if (pid == 0) {
    auto [child_db, err] = kv::DB::Open(path, 0600);
    int code = err ? 2 : 0;
    if (!err) {
      base::Error viewed = child_db->View([&](kv::Tx& tx) -> base::Error {
        if (tx.GetBucket("b")->Get("from").value_or("") != "parent, closed") code = 3;
        return {};
      });
      if (viewed || child_db->Close()) code = 4;
    }
    _exit(code);
  }
  std::this_thread::sleep_for(300ms);
  int status = 0;
  // WNOHANG returns 0 while the child has not exited, showing it is still blocked on the lock.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the child is still waiting for the lock";
  ASSERT_FALSE(
      db->Update([](kv::Tx& tx) { return tx.GetBucket("b")->Put("from", "parent, closed"); }));
  ASSERT_FALSE(db->Close());
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(access((path + ".lock").c_str(), F_OK), 0) << "the lock file is gone after the close";
}

// Close must block until the open read transaction ends; the thread sets ended before its
// Rollback, so a Close that returned early would see ended still false.
TEST(KvConcurrency, CloseWaitsForOpenTransactions) {
  TempDir dir;
  auto db = open(dir.File("data.dat"));
  auto begun = db->Begin(false);
  ASSERT_FALSE(begun.err);
  std::unique_ptr<kv::Tx> reader = std::move(begun.value);
  std::atomic<bool> ended{false};
  std::thread t([&] {
    std::this_thread::sleep_for(150ms);
    ended = true;
    EXPECT_FALSE(reader->Rollback());
  });
  ASSERT_FALSE(db->Close());
  EXPECT_TRUE(ended.load());
  t.join();
  // After Close, no new transaction can begin.
  EXPECT_EQ(db->Begin(false).err, kv::ErrDatabaseNotOpen);
}

}  // namespace
