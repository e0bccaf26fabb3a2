// The file the engine writes, byte for byte, and how it reads files written by anyone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "kv_testing.h"

namespace {

using namespace kvtest;

constexpr uint32_t P = 4096;

// Uses EXPECT rather than ASSERT, so a failed open still returns, with a null handle; the tests
// that go on to use it check the result with ASSERT_TRUE first.
std::unique_ptr<kv::DB> mustOpen(const std::string& path, kv::Options o = {}) {
  auto [db, err] = kv::DB::Open(path, 0600, o);
  EXPECT_FALSE(err) << err;
  return std::move(db);
}

// Each call is one commit of its own, and it creates the bucket on the first put into it.
base::Error put(kv::DB& db, const std::string& bucket, const std::string& k, const std::string& v) {
  return db.Update([&](kv::Tx& tx) -> base::Error {
    auto [b, err] = tx.CreateBucketIfNotExists(bucket);
    if (err) return err;
    return b->Put(k, v);
  });
}

// The root bucket's stored value for a top-level bucket, read from the file by hand.
std::string storedBucketValue(const Bytes& file, const std::string& name) {
  // Reads both meta pages and keeps the valid one with the higher transaction id; on equal ids or
  // when only page 0 is valid it keeps page 0, which is the same choice
  // EqualTransactionIdsPreferPageZero expects of the engine.
  MetaInfo m0 = ReadMeta(file, P, 0), m1 = ReadMeta(file, P, 1);
  MetaInfo m = (m1.valid && (!m0.valid || m1.txid > m0.txid)) ? m1 : m0;
  const uint8_t* p = &file[m.root * P];
  EXPECT_EQ(Le16(p + 8), 0x02) << "root bucket is expected to be one leaf here";
  // Reads the element count at offset 10 and walks 16-byte elements from offset 16; each element
  // gives its key's offset from itself at +4, the key length at +8 and the value length at +12,
  // and the value follows the key.
  for (int i = 0; i < Le16(p + 10); ++i) {
    const uint8_t* e = p + 16 + 16 * i;
    std::string key(reinterpret_cast<const char*>(e + Le32(e + 4)), Le32(e + 8));
    if (key == name)
      return std::string(reinterpret_cast<const char*>(e + Le32(e + 4) + key.size()), Le32(e + 12));
  }
  // An empty string means no such bucket in the root leaf.
  return {};
}

// Meta pages 0 and 1 carry transactions 0 and 1, both naming root leaf 3, free list 2 and
// high-water mark 4, the first page id past the four written.
Bytes initialFile(uint32_t p) {
  Bytes f;
  Place(f, p, 0, MetaPage(p, 0, 0, 3, 2, 4));
  Place(f, p, 1, MetaPage(p, 1, 1, 3, 2, 4));
  Place(f, p, 2, FreelistPage(p, 2, {}));
  Place(f, p, 3, LeafPage(p, 3, {}));
  return f;
}

TEST(KvFormat, NewFileAndFirstCommitsAreExact) {
  TempDir dir;
  std::string path = dir.File("data.dat");
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  // While the database is open its lock file exists and stays empty.
  EXPECT_EQ(FileSize(path + ".lock"), 0u);

  Bytes want = initialFile(P);
  want.resize(32768, 0);
  EXPECT_EQ(ReadFile(path), want) << "the initial four pages, then zeros to 32768 bytes";

  // Transaction 2 on meta page 0: the root leaf is rewritten to page 4, the list (2, 3) to page 5.
  ASSERT_FALSE(db->Update([](kv::Tx& tx) { return tx.CreateBucketIfNotExists("global").err; }));
  // Transaction 2 is even, so it lands on meta page 0; pages 4 and 5 come from the high-water
  // mark, which rises from 4 to 6, because the list it read was empty.
  Place(want, P, 0, MetaPage(P, 0, 2, 4, 5, 6));
  Place(want, P, 4, LeafPage(P, 4, {{1, "global", InlineBucket(0, {})}}));
  Place(want, P, 5, FreelistPage(P, 5, {2, 3}));
  EXPECT_EQ(ReadFile(path), want);

  // Transaction 3 on meta page 1 reuses the lowest free pages.
  ASSERT_FALSE(put(*db, "global", "a", "b"));
  // Transaction 3 is odd and goes to page 1; it takes the free pages 2 and 3 for the root and the
  // list, and frees 4 and 5, the pages transaction 2 wrote.
  Place(want, P, 1, MetaPage(P, 1, 3, 2, 3, 6));
  Place(want, P, 2, LeafPage(P, 2, {{1, "global", InlineBucket(0, {{0, "a", "b"}})}}));
  Place(want, P, 3, FreelistPage(P, 3, {4, 5}));
  EXPECT_EQ(ReadFile(path), want);

  // A sequence bump alone rewrites the bucket value.
  ASSERT_FALSE(db->Update([](kv::Tx& tx) -> base::Error {
    auto [n, err] = tx.GetBucket("global")->NextSequence();
    EXPECT_EQ(n, 1u);
    return err;
  }));
  // Transaction 4 returns to page 0 and takes 4 and 5 back, freeing 2 and 3; the high-water mark
  // stays 6 since no new page was needed.
  Place(want, P, 0, MetaPage(P, 0, 4, 4, 5, 6));
  Place(want, P, 4, LeafPage(P, 4, {{1, "global", InlineBucket(1, {{0, "a", "b"}})}}));
  Place(want, P, 5, FreelistPage(P, 5, {2, 3}));
  EXPECT_EQ(ReadFile(path), want);

  ASSERT_FALSE(db->Close());
  EXPECT_EQ(FileSize(path + ".lock"), 0u);
  EXPECT_NE(access((path + ".lock").c_str(), F_OK), 0) << "lock file removed at close";
}

TEST(KvFormat, FileGrowsByStepsAsTheHighWaterMarkRises) {
  TempDir dir;
  std::string path = dir.File("data.dat");
  auto db = mustOpen(path);
  std::string value(3000, 'v');
  // Grows until the file reaches 262144 bytes, with a cap of 500 commits so a file that never
  // grows fails instead of looping.
  for (int i = 0; FileSize(path) < 262144; ++i) {
    ASSERT_LT(i, 500);
    ASSERT_FALSE(put(*db, "b", "key" + std::to_string(i), value));
    Bytes f = ReadFile(path);
    // The i-th put is transaction i + 2, and transaction ids alternate between the two meta pages,
    // so put 0 writes page 0, put 1 page 1, and so on.
    MetaInfo m = ReadMeta(f, P, i % 2 == 0 ? 0 : 1);
    ASSERT_TRUE(m.valid);
    uint64_t want = 32768;
    while (want < (m.hwm + 1) * P) want *= 2;
    // The size is the smallest doubling of 32768 covering hwm + 1 pages; for example a high-water
    // mark of 10 needs 45056 bytes, which 32768 does not reach, so the file must be 65536.
    ASSERT_EQ(f.size(), want) << "high-water mark " << m.hwm;
    ASSERT_EQ(CheckStructure(f).error, "");
  }
}

TEST(KvFormat, BucketIsInlineUpToAQuarterPage) {
  TempDir dir;
  std::string path = dir.File("data.dat");
  auto db = mustOpen(path);
  // One entry with a 1-byte key: image = 16 + 16 + 1 + value length.
  struct Case {
    size_t value_len;
    bool inline_bucket;
  } cases[] = {{0, true}, {991, true}, {992, false}, {500, true}, {3000, false}, {991, true}};
  for (const Case& c : cases) {
    ASSERT_FALSE(put(*db, "b", "k", std::string(c.value_len, 'x')));
    Bytes f = ReadFile(path);
    std::string v = storedBucketValue(f, "b");
    ASSERT_GE(v.size(), 16u);
    // The first 8 bytes of the stored bucket value are its root page id, 0 meaning the tree is
    // held inline after the 16-byte header.
    uint64_t root = Le64(reinterpret_cast<const uint8_t*>(v.data()));
    EXPECT_EQ(root == 0, c.inline_bucket) << c.value_len;
    // An inline value is the 16-byte header plus the page image of 33 + value length bytes; a
    // bucket with its own root stores only the header.
    EXPECT_EQ(v.size(), c.inline_bucket ? 16 + 33 + c.value_len : 16) << c.value_len;
    EXPECT_EQ(CheckStructure(f).error, "") << c.value_len;
  }
}

// Leaf pages of bucket "b" from left to right, as entry counts and page spans.
std::vector<std::pair<int, int>> leavesOf(const Bytes& f, const std::string& bucket) {
  std::string v = storedBucketValue(f, bucket);
  std::vector<std::pair<int, int>> out;
  std::function<void(uint64_t)> walk = [&](uint64_t id) {
    const uint8_t* p = &f[id * P];
    int n = Le16(p + 10);
    // A leaf records its element count and its overflow count at offset 12, so the span is
    // overflow + 1 pages; a branch element holds its child page id at +8, and children are visited
    // in order, giving leaves left to right.
    if (Le16(p + 8) == 0x02) {
      out.push_back({n, int(Le32(p + 12)) + 1});
      return;
    }
    for (int i = 0; i < n; ++i) walk(Le64(p + 16 + 16 * i + 8));
  };
  uint64_t root = Le64(reinterpret_cast<const uint8_t*>(v.data()));
  // An inline bucket has no pages of its own and yields an empty list.
  if (root) walk(root);
  return out;
}

TEST(KvFormat, SplitsFollowTheFillThreshold) {
  // Keys "k00".."k99" (3 bytes), so an entry takes 19 + value length bytes.
  struct Case {
    const char* name;
    std::vector<size_t> values;
    std::vector<std::pair<int, int>> leaves;  // entries, pages
  } cases[] = {
      {"four entries over a page stay one node", {2000, 2000, 2000, 2000}, {{4, 2}}},
      {"five such entries split after the first two",
       {2000, 2000, 2000, 2000, 2000},
       {{2, 1}, {3, 2}}},
      {"split where the running size passes half a page",
       std::vector<size_t>(10, 500),
       {{3, 1}, {7, 1}}},
      {"two huge entries first", {3000, 3000, 10, 10, 10, 10, 10}, {{2, 2}, {5, 1}}},
      {"never passing the threshold splits at n - 3",
       {100, 100, 100, 100, 100, 100, 100, 100, 3000, 3000},
       {{7, 1}, {3, 2}}},
      {"the right part is split again",
       std::vector<size_t>(20, 500),
       {{3, 1}, {3, 1}, {3, 1}, {3, 1}, {3, 1}, {5, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("data.dat");
    auto db = mustOpen(path);
    ASSERT_FALSE(db->Update([&](kv::Tx& tx) -> base::Error {
      auto [b, err] = tx.CreateBucketIfNotExists("b");
      if (err) return err;
      for (size_t i = 0; i < c.values.size(); ++i) {
        // Two-digit suffixes keep the keys in insertion order for up to 100 values, so the leaf
        // order matches the value order.
        std::string key = "k" + std::string(1, char('0' + i / 10)) + char('0' + i % 10);
        if (base::Error e = b->Put(key, std::string(c.values[i], 'x'))) return e;
      }
      return {};
    }));
    Bytes f = ReadFile(path);
    EXPECT_EQ(leavesOf(f, "b"), c.leaves);
    EXPECT_EQ(CheckStructure(f).error, "");
  }
}

TEST(KvFormat, KeyAndValueLimits) {
  TempDir dir;
  auto db = mustOpen(dir.File("data.dat"));
  std::string big(32768, 'k');
  // A key of exactly 32768 bytes is accepted; the first case then overwrites its value, which the
  // Get below reads back as "v2".
  ASSERT_FALSE(put(*db, "b", big, "v"));
  std::string huge_value_marker = "x";
  struct Case {
    std::string key;
    std::string_view value;
    const base::Error* want;
  } cases[] = {
      {big, "v2", nullptr},
      {big + "k", "v", &kv::ErrKeyTooLarge},
      {"", "v", &kv::ErrKeyRequired},
      // Never read: the length is refused first.
      {"k", std::string_view(huge_value_marker.data(), kv::kMaxValueSize + 1),
       &kv::ErrValueTooLarge},
      {"sub", "v", &kv::ErrIncompatibleValue},
  };
  // Creates the nested bucket "sub" before the cases run, so that the last case puts a plain value
  // over a bucket key.
  ASSERT_FALSE(db->Update([](kv::Tx& tx) { return tx.GetBucket("b")->CreateBucket("sub").err; }));
  for (const Case& c : cases) {
    base::Error err =
        db->Update([&](kv::Tx& tx) { return tx.GetBucket("b")->Put(c.key, c.value); });
    if (c.want) {
      EXPECT_EQ(err, *c.want) << err;
    } else {
      EXPECT_FALSE(err) << err;
    }
  }
  std::string got;
  EXPECT_FALSE(db->View([&](kv::Tx& tx) -> base::Error {
    got = std::string(tx.GetBucket("b")->Get(big).value_or("?"));
    return {};
  }));
  EXPECT_EQ(got, "v2");
  EXPECT_EQ(CheckStructure(ReadFile(dir.File("data.dat"))).error, "");
}

// A file crafted by hand: metas, an empty root leaf at page 2, free ids 3.. and a list of `pages`
// pages right after them. Sparse beyond the pages written.
std::string craftFreeList(const TempDir& dir, uint64_t free_count, uint64_t list_pages) {
  std::string path = dir.File("big.dat");
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < free_count; ++i) ids.push_back(3 + i);
  // Free ids are 3 to 2 + free_count, so the list starts at 3 + free_count and the high-water mark
  // is the first page past the list; for 65535 ids and 129 pages the list sits at 65538 and the
  // mark is 65667.
  uint64_t fl = 3 + free_count;
  uint64_t hwm = fl + list_pages;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  auto write = [&](uint64_t id, const Bytes& b) {
    EXPECT_EQ(::pwrite(fd, b.data(), b.size(), id * P), ssize_t(b.size()));
  };
  write(0, MetaPage(P, 0, 0, 2, fl, hwm));
  write(1, MetaPage(P, 1, 1, 2, fl, hwm));
  write(2, LeafPage(P, 2, {}));
  write(fl, FreelistPage(P, fl, ids, list_pages));
  // Only the metas, the root and the list's first page are written; the truncate sets the size to
  // hwm + 1 pages, leaving the rest as holes.
  EXPECT_EQ(::ftruncate(fd, (hwm + 1) * P), 0);
  ::close(fd);
  return path;
}

Bytes readPages(const std::string& path, uint64_t id, uint64_t n) {
  Bytes b(n * P);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, b.data(), b.size(), id * P), ssize_t(b.size()));
  ::close(fd);
  return b;
}

TEST(KvFormat, FreeListLongFormFrom65535Ids) {
  TempDir dir;
  // 65535 free ids in a list of 129 pages. An empty commit frees those 129 pages and takes
  // floor((16 + 8 * (65535 + 129)) / 4096) + 1 = 129 pages from the lowest free ids (3..131); the
  // new list holds 65535 - 129 + 129 = 65535 ids: 132..65666.
  std::string path = craftFreeList(dir, 65535, 129);
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Update([](kv::Tx&) { return base::Error(); }));
  }
  std::vector<uint64_t> ids;
  for (uint64_t id = 132; id <= 65666; ++id) ids.push_back(id);
  // The new list sits at page 3, the lowest free id, and spans 129 pages up to 131; the old list
  // pages 65538..65666 join the remaining free ids.
  EXPECT_EQ(readPages(path, 3, 129), FreelistPage(P, 3, ids, 129));
  // Transaction 2 goes to meta page 0 with the same root 2 and high-water mark 65667, naming the
  // new list at page 3.
  EXPECT_EQ(readPages(path, 0, 1), MetaPage(P, 0, 2, 2, 3, 65667));

  // Read back after reopening: all 65535 are free; the next list takes 132..260 and lists the rest.
  {
    auto db = mustOpen(path);
    ASSERT_FALSE(db->Update([](kv::Tx&) { return base::Error(); }));
  }
  ids.clear();
  for (uint64_t id = 3; id <= 131; ++id) ids.push_back(id);
  for (uint64_t id = 261; id <= 65666; ++id) ids.push_back(id);
  // The reopened commit frees the list at 3..131 and takes 132..260 for the new list, so both runs
  // appear among the free ids.
  EXPECT_EQ(readPages(path, 132, 129), FreelistPage(P, 132, ids, 129));
}

TEST(KvFormat, FreeListShortFormAt65534Ids) {
  TempDir dir;
  // 65534 free ids in a list of 129 pages: the new list again holds 65534 ids, in the short form.
  std::string path = craftFreeList(dir, 65534, 129);
  {
    auto db = mustOpen(path);
    ASSERT_FALSE(db->Update([](kv::Tx&) { return base::Error(); }));
  }
  Bytes fl = readPages(path, 3, 129);
  // In the short form the count sits in the 16-bit field at offset 10 and the first id, 132,
  // follows the header straight away at offset 16.
  EXPECT_EQ(Le16(&fl[10]), 65534);
  EXPECT_EQ(Le64(&fl[16]), 132u);
  std::vector<uint64_t> ids;
  for (uint64_t id = 132; id <= 65665; ++id) ids.push_back(id);
  EXPECT_EQ(fl, FreelistPage(P, 3, ids, 129));
}

TEST(KvFormat, OpenRefusesFilesTooSmall) {
  // Every size is below two 4096-byte pages, 8192 bytes; the open must neither extend nor truncate
  // the file, and must remove its lock file on the way out.
  for (size_t size : {size_t{100}, size_t{5000}, size_t{8191}}) {
    TempDir dir;
    std::string path = dir.File("data.dat");
    Bytes f = initialFile(P);
    f.resize(size);
    WriteFile(path, f);
    auto [db, err] = kv::DB::Open(path, 0600);
    EXPECT_EQ(err, kv::ErrFileSizeTooSmall) << size << ": " << err;
    EXPECT_EQ(FileSize(path), size) << "left as it was";
    EXPECT_NE(access((path + ".lock").c_str(), F_OK), 0) << "lock released and removed";
  }
}

// Damages meta page `slot` of a file image in one of three ways.
enum class Damage { kNone, kMagic, kVersion, kChecksum, kZeroChecksum };
void damage(Bytes& f, int slot, Damage d) {
  // Each damage works on the meta page at slot * P: offset 16 is overwritten for kMagic, offset 20
  // for kVersion, byte 40 is flipped for the checksum cases, and kZeroChecksum also clears the 8
  // bytes at offset 72.
  uint8_t* p = &f[slot * P];
  switch (d) {
    case Damage::kNone:
      break;
    case Damage::kMagic:
      PutLe32(p + 16, 0xDEADBEEF);
      break;
    case Damage::kVersion:
      PutLe32(p + 20, 1);
      break;
    case Damage::kChecksum:
      p[40] ^= 1;
      break;  // the root sequence changes; the sum no longer fits
    case Damage::kZeroChecksum:
      p[40] ^= 1;
      PutLe64(p + 72, 0);
      break;
  }
}

TEST(KvFormat, MetaSelection) {
  // The file after two commits: page 0 holds transaction 2 (bucket "global" empty), page 1
  // transaction 3 ("global" holds a=b).
  TempDir dir;
  std::string base_path = dir.File("base.dat");
  {
    auto db = mustOpen(base_path);
    ASSERT_FALSE(db->Update([](kv::Tx& tx) { return tx.CreateBucketIfNotExists("global").err; }));
    ASSERT_FALSE(put(*db, "global", "a", "b"));
  }
  Bytes base = ReadFile(base_path);
  struct Case {
    Damage d0, d1;
    // When both metas fail, the expected error is the one page 0's damage gives in every case
    // below, not page 1's.
    const base::Error* err;  // when both fail
    const char* a;           // value of global/a when it opens
  } cases[] = {
      {Damage::kNone, Damage::kNone, nullptr, "b"},
      {Damage::kNone, Damage::kChecksum, nullptr, ""},  // newer fails: the previous commit
      {Damage::kChecksum, Damage::kNone, nullptr, "b"},
      {Damage::kNone, Damage::kMagic, nullptr, ""},
      {Damage::kNone, Damage::kZeroChecksum, nullptr, "b"},  // a zero sum is accepted as it is
      {Damage::kMagic, Damage::kVersion, &kv::ErrInvalid, nullptr},
      {Damage::kVersion, Damage::kChecksum, &kv::ErrVersionMismatch, nullptr},
      {Damage::kChecksum, Damage::kMagic, &kv::ErrChecksum, nullptr},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    // i is already incremented by the trace above, so the files are named case1.dat onward.
    std::string path = dir.File("case" + std::to_string(i) + ".dat");
    Bytes f = base;
    damage(f, 0, c.d0);
    damage(f, 1, c.d1);
    WriteFile(path, f);
    auto [db, err] = kv::DB::Open(path, 0600);
    if (c.err) {
      EXPECT_EQ(err, *c.err) << err;
      // A refused open must not extend or rewrite the file here.
      EXPECT_EQ(ReadFile(path), f) << "the file is left as it was";
      continue;
    }
    ASSERT_FALSE(err) << err;
    std::string a = "?";
    EXPECT_FALSE(db->View([&](kv::Tx& tx) -> base::Error {
      a = std::string(tx.GetBucket("global")->Get("a").value_or(""));
      return {};
    }));
    EXPECT_EQ(a, c.a);
  }
}

TEST(KvFormat, EqualTransactionIdsPreferPageZero) {
  TempDir dir;
  std::string path = dir.File("data.dat");
  // Two roots: page 4 holds bucket "zero", page 5 bucket "one"; both metas carry transaction 7.
  Bytes f;
  // Both metas name free list 2 and high-water mark 6 and differ only in their root, so the bucket
  // found shows which meta was taken.
  Place(f, P, 0, MetaPage(P, 0, 7, 4, 2, 6));
  Place(f, P, 1, MetaPage(P, 1, 7, 5, 2, 6));
  Place(f, P, 2, FreelistPage(P, 2, {3}));
  Place(f, P, 3, LeafPage(P, 3, {}));
  Place(f, P, 4, LeafPage(P, 4, {{1, "zero", InlineBucket(0, {})}}));
  Place(f, P, 5, LeafPage(P, 5, {{1, "one", InlineBucket(0, {})}}));
  f.resize(20000);  // not a size step: extended at open
  WriteFile(path, f);
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  // An open that succeeds extends a file whose size is not a step up to the next one, 32768.
  EXPECT_EQ(FileSize(path), 32768u);
  EXPECT_FALSE(db->View([](kv::Tx& tx) -> base::Error {
    EXPECT_NE(tx.GetBucket("zero"), nullptr);
    EXPECT_EQ(tx.GetBucket("one"), nullptr);
    return {};
  }));
}

TEST(KvFormat, BothMetasDamagedExtendsButKeepsBytes) {
  TempDir dir;
  std::string path = dir.File("data.dat");
  Bytes f = initialFile(P);
  damage(f, 0, Damage::kVersion);
  damage(f, 1, Damage::kMagic);
  f.resize(20000);
  WriteFile(path, f);
  // Page 0 is checked first, so its version damage decides the error, as in MetaSelection.
  auto [db, err] = kv::DB::Open(path, 0600);
  EXPECT_EQ(err, kv::ErrVersionMismatch);
  Bytes now = ReadFile(path);
  ASSERT_EQ(now.size(), 32768u);
  // The extension to 32768 happens before the metas are refused, and the first 20000 bytes remain
  // as written.
  EXPECT_TRUE(std::equal(f.begin(), f.end(), now.begin()));
}

TEST(KvFormat, LargerPageSizeIsTakenFromTheFile) {
  TempDir dir;
  std::string path = dir.File("data.dat");
  {
    kv::Options o;
    // The page size is set only on creation; the reopen below passes no options and still reports
    // 8192, read from the file.
    o.page_size = 8192;
    auto db = mustOpen(path, o);
    ASSERT_FALSE(put(*db, "b", "k", std::string(5000, 'x')));
  }
  Bytes f = ReadFile(path);
  // Offset 24 of a meta page holds the page size, and the second meta starts one page of that size
  // into the file.
  EXPECT_EQ(Le32(&f[8192 + 24]), 8192u) << "second meta at offset 8192";
  EXPECT_EQ(CheckStructure(f).error, "");
  auto db = mustOpen(path);
  EXPECT_EQ(db->PageSize(), 8192u);
  EXPECT_FALSE(db->View([](kv::Tx& tx) -> base::Error {
    EXPECT_EQ(tx.GetBucket("b")->Get("k").value_or("").size(), 5000u);
    return {};
  }));
}

TEST(KvFormatDeathTest, DamagedTreePageStopsTheProcessNamingIt) {
  // The threadsafe style re-runs the test binary in the child, so the open handle and file state
  // are rebuilt there rather than forked mid-use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  std::string path = dir.File("data.dat");
  Bytes f;
  // Meta page 0 with transaction 2 is the newer and names root 4; page 1 still names the empty
  // leaf 3.
  Place(f, P, 0, MetaPage(P, 0, 2, 4, 2, 6));
  Place(f, P, 1, MetaPage(P, 1, 1, 3, 2, 4));
  Place(f, P, 2, FreelistPage(P, 2, {3, 5}));
  Place(f, P, 3, LeafPage(P, 3, {}));
  // Bucket "b" is stored with its own root at page 5, so the Get must read page 5 as a tree page.
  Place(f, P, 4, LeafPage(P, 4, {{1, "b", BucketValue(5, 0)}}));
  Place(f, P, 5, FreelistPage(P, 5, {}));  // where bucket "b" has its tree: not a tree page
  f.resize(32768);
  WriteFile(path, f);
  auto db = mustOpen(path);
  EXPECT_EXIT(base::Ignore(db->View([](kv::Tx& tx) -> base::Error {
                tx.GetBucket("b")->Get("x");
                return {};
              }),
                           "the process stops inside"),
              testing::ExitedWithCode(1), "page 5 has kind 16, neither branch nor leaf");
  // Kinds are exact values: a leaf's bit beside another is no leaf.
  Bytes mixed = LeafPage(P, 5, {});
  // Overwrites the kind at offset 8 with 0x12, so the leaf value 0x02 is present as a bit but the
  // kind is not exactly a leaf.
  mixed[8] = 0x12;
  Place(f, P, 5, mixed);
  WriteFile(path, f);
  // Closes the earlier handle, releasing its lock file, before the changed file is opened again.
  db.reset();
  db = mustOpen(path);
  EXPECT_EXIT(base::Ignore(db->View([](kv::Tx& tx) -> base::Error {
                tx.GetBucket("b")->Get("x");
                return {};
              }),
                           "the process stops inside"),
              testing::ExitedWithCode(1), "page 5 has kind 18, neither branch nor leaf");
  // A child pointer beyond the high-water mark.
  Place(f, P, 4, LeafPage(P, 4, {{1, "b", BucketValue(900, 0)}}));
  WriteFile(path, f);
  db.reset();
  db = mustOpen(path);
  EXPECT_EXIT(base::Ignore(db->View([](kv::Tx& tx) -> base::Error {
                tx.GetBucket("b")->Get("x");
                return {};
              }),
                           "the process stops inside"),
              testing::ExitedWithCode(1), "page 900 is beyond the high-water mark 6");
  // A leaf entry whose key would lie beyond its page.
  Bytes leaf = LeafPage(P, 5, {{0, "k", "v"}});
  // Sets the first element's key offset, at offset 4 of the element starting at byte 16, far past
  // the page's end.
  PutLe32(&leaf[16 + 4], 1 << 30);
  // Points bucket "b" back at page 5 after the case above moved it to 900.
  Place(f, P, 4, LeafPage(P, 4, {{1, "b", BucketValue(5, 0)}}));
  Place(f, P, 5, leaf);
  WriteFile(path, f);
  db.reset();
  db = mustOpen(path);
  EXPECT_EXIT(base::Ignore(db->View([](kv::Tx& tx) -> base::Error {
                tx.GetBucket("b")->Get("x");
                return {};
              }),
                           "the process stops inside"),
              testing::ExitedWithCode(1), "damaged page 5: leaf entry beyond its end");
}

}  // namespace
