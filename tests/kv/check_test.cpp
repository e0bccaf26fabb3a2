// The inspector against database files built here byte by byte from the file layout: the files
// the layout allows must pass, and each kind of damage must be named.
#include "kv/check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- building files from the layout ----

uint64_t Fnv1a64(std::string_view s) {
  // FNV-1a over 64 bits: start from the offset basis, then xor in each byte and multiply by the
  // prime. Meta() stores this hash as the meta checksum.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Writes the low `bytes` bytes of `v` little-endian at `at`. Higher bits are dropped, and `s` must
// already reach at + bytes because bytes are assigned by index.
void Put(std::string& s, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Reads little-endian from the last byte down, so the byte at `at` ends up lowest: bytes 0x34 0x12
// read as 0x1234.
uint64_t Get(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct Kv {
  std::string key;
  std::string value;
  // Written as entry flags 1; 0 marks a plain value.
  bool bucket = false;  // the nested-bucket flag
};

// A leaf page image as the writer makes it: header, entries, then keys and values in entry order.
std::string Leaf(uint64_t id, const std::vector<Kv>& kvs, uint32_t pageSize = 4096) {
  // Layout: a 16-byte header (page id at 0, flags 0x02 at 8, entry count at 10, overflow count at
  // 12), one 16-byte entry per key (flags, offset, key size, value size), then the keys and
  // values.
  size_t n = kvs.size();
  std::string image(16 + 16 * n, '\0');
  Put(image, 0, id, 8);
  Put(image, 8, 0x02, 2);
  Put(image, 10, n, 2);
  std::string data;
  for (size_t i = 0; i < n; ++i) {
    size_t entry = 16 + 16 * i;
    Put(image, entry, kvs[i].bucket ? 1 : 0, 4);
    // The offset counts from the entry's own start. For one entry the data begins at 32 and the
    // entry at 16, so it stores 16.
    Put(image, entry + 4, 16 + 16 * n + data.size() - entry, 4);
    Put(image, entry + 8, kvs[i].key.size(), 4);
    Put(image, entry + 12, kvs[i].value.size(), 4);
    data += kvs[i].key + kvs[i].value;
  }
  image += data;
  // Overflow count = whole pages after the first = floor(size / P). The Overflow fixture's leaf is
  // 48 + 10009 = 10057 bytes, so 2 more pages (5 and 6). An image of exactly P bytes also gets 1.
  Put(image, 12, image.size() / pageSize, 4);
  return image;
}

// Same header as Leaf with flags 0x01. Each 16-byte entry holds the key offset (from the entry's
// start), the key size and the child's page id (8 bytes).
std::string Branch(uint64_t id, const std::vector<std::pair<std::string, uint64_t>>& children,
                   uint32_t pageSize = 4096) {
  size_t n = children.size();
  std::string image(16 + 16 * n, '\0');
  Put(image, 0, id, 8);
  Put(image, 8, 0x01, 2);
  Put(image, 10, n, 2);
  std::string keys;
  for (size_t i = 0; i < n; ++i) {
    size_t entry = 16 + 16 * i;
    Put(image, entry, 16 + 16 * n + keys.size() - entry, 4);
    Put(image, entry + 4, children[i].first.size(), 4);
    Put(image, entry + 8, children[i].second, 8);
    keys += children[i].first;
  }
  image += keys;
  Put(image, 12, image.size() / pageSize, 4);
  return image;
}

// A free-page list page: short form below 65535 ids, long form from there; it spans
// floor((16 + 8N) / P) + 1 pages, as a commit sizes it when its pages come from the mark.
std::string Freelist(uint64_t id, const std::vector<uint64_t>& ids, uint32_t pageSize = 4096) {
  // From 65535 ids on, the 2-byte count field holds 0xFFFF and the real count follows as 8 bytes
  // at 16, so the ids start 8 bytes later.
  bool longForm = ids.size() >= 0xFFFF;
  std::string image(16 + (longForm ? 8 : 0), '\0');
  Put(image, 0, id, 8);
  Put(image, 8, 0x10, 2);
  Put(image, 10, longForm ? 0xFFFF : ids.size(), 2);
  // The size S = 16 + 8N leaves out the long form's extra 8 bytes. At P = 128, N = 65535 gives S =
  // 524296 and N = 65534 gives 524288; both take 4096 more pages, 4097 in all.
  Put(image, 12, (16 + 8 * ids.size()) / pageSize, 4);
  if (longForm) Put(image, 16, ids.size(), 8);
  size_t at = image.size();
  image.resize(at + 8 * ids.size());
  for (uint64_t v : ids) {
    Put(image, at, v, 8);
    at += 8;
  }
  return image;
}

// Filled in order txid, root, free list, high-water mark, page size: {2, 4, 5, 6} is transaction
// 2, root page 4, list page 5, mark 6.
struct MetaFields {
  uint64_t txid;
  uint64_t root;
  uint64_t freelist;
  uint64_t highWater;
  uint32_t pageSize = 4096;
  uint64_t sequence = 0;
};

// The 80 meaningful bytes of a meta page; the checksum covers offsets 16 to 71.
std::string Meta(uint64_t index, const MetaFields& m) {
  // Offsets 0 to 15 are the page header and are not hashed. The hash covers 16 up to the txid's
  // end at 71 and is stored at 72.
  std::string image(80, '\0');
  Put(image, 0, index, 8);
  Put(image, 8, 0x04, 2);
  // The checker tests the value at 16 and the version at 20 before the checksum: the damage cases
  // that change them are reported as "invalid database" and "version mismatch", not as checksum
  // errors.
  Put(image, 16, 0xED0CDAED, 4);
  Put(image, 20, 2, 4);
  Put(image, 24, m.pageSize, 4);
  Put(image, 32, m.root, 8);
  Put(image, 40, m.sequence, 8);
  Put(image, 48, m.freelist, 8);
  Put(image, 56, m.highWater, 8);
  Put(image, 64, m.txid, 8);
  Put(image, 72, Fnv1a64(std::string_view(image).substr(16, 56)), 8);
  return image;
}

// A bucket's value starts with its root page id and sequence. A nonzero root puts the tree on its
// own pages.
std::string BucketValue(uint64_t root, uint64_t sequence) {
  std::string v(16, '\0');
  Put(v, 0, root, 8);
  Put(v, 8, sequence, 8);
  return v;
}

// Root 0 marks an inline bucket: its whole leaf image, with page id 0, follows the header inside
// the value.
std::string InlineValue(const std::vector<Kv>& kvs, uint64_t sequence = 0) {
  return BucketValue(0, sequence) + Leaf(0, kvs);
}

// Smallest of 32768, 65536, ... at or above `want`: 20480 gives 32768 and 40960 gives 65536, the
// figures in the damage messages.
uint64_t SizeStep(uint64_t want) {
  uint64_t size = 32768;
  while (size < want) size *= 2;
  return size;
}

// A file image under construction.
struct Db {
  uint32_t pageSize;
  std::string bytes;
  // Zero-filled; fixtures pass a size step so the file passes the length rules.
  explicit Db(uint64_t size, uint32_t p = 4096) : pageSize(p), bytes(size, '\0') {}
  // Places an image at page `id`, zeroing the rest of the pages it covers.
  void Write(uint64_t id, const std::string& image) {
    // The page plus its overflow pages, the same floor rule as Leaf. Zeroing them first clears
    // what a longer earlier image left behind. If they reach past the end, replace() grows the
    // string.
    uint64_t pages = image.size() / pageSize + 1;
    bytes.replace(id * pageSize, pages * pageSize, std::string(pages * pageSize, '\0'));
    bytes.replace(id * pageSize, image.size(), image);
  }
  void SetMeta(uint64_t index, const MetaFields& m) { Write(index, Meta(index, m)); }
  // Gives one byte by reference so the damage cases can set or flip it in place.
  char& At(uint64_t page, uint64_t offset) { return bytes[page * pageSize + offset]; }
  void PutAt(uint64_t page, uint64_t offset, uint64_t v, int n) {
    Put(bytes, page * pageSize + offset, v, n);
  }
};

// ---- fixtures ----

// The file of a new database: four pages, extended to 32768 bytes.
Db Initial() {
  // Pages 0 to 3 hold meta 0 (transaction 0), meta 1 (transaction 1), the empty free list and the
  // empty root leaf. The mark is 4, and 32768 is the smallest size step.
  Db db(32768);
  db.SetMeta(0, {0, 3, 2, 4});
  db.SetMeta(1, {1, 3, 2, 4});
  db.Write(2, Freelist(2, {}));
  db.Write(3, Leaf(3, {}));
  return db;
}

std::vector<Kv> GlobalKeys() {
  // The third value is not printable text, so the dump shows it in hex (0x0001ff).
  return {{"a", "1"}, {"b", "two"}, {"c", std::string("\x00\x01\xff", 3)}};
}

// The first commit on a new file (transaction 2, meta page 0): bucket "global" with three keys,
// inline in a new root leaf (page 4); the old root and list pages (3, 2) are pending in the new
// list (page 5).
Db InlineBucket() {
  Db db = Initial();
  db.Write(4, Leaf(4, {{"global", InlineValue(GlobalKeys()), true}}));
  db.Write(5, Freelist(5, {2, 3}));
  // Transaction 2 writes meta page 0 because 2 mod 2 = 0. Mark 6 covers pages 0 to 5.
  db.SetMeta(0, {2, 4, 5, 6});
  return db;
}

// Keys "k00", "k01", ... with 300-byte values. A leaf of six takes 16 + 96 + 6 × 303 = 1930 bytes,
// the data end named in "bytes after the data".
std::vector<Kv> BigKeys(int from, int to) {
  std::vector<Kv> kvs;
  for (int i = from; i < to; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%02d", i);
    kvs.push_back({key, std::string(300, static_cast<char>('a' + i))});
  }
  return kvs;
}

// Bucket "big" with its own pages: a branch root (page 6) over two leaves (4 and 5).
Db BranchBucket() {
  Db db = Initial();
  // The bucket's sequence 9 lives in its header; its root is branch page 6.
  db.Write(3, Leaf(3, {{"big", BucketValue(6, 9), true}}));
  db.Write(4, Leaf(4, BigKeys(0, 6)));
  db.Write(5, Leaf(5, BigKeys(6, 12)));
  // Each branch key equals the first key of its child, as the checker requires.
  db.Write(6, Branch(6, {{"k00", 4}, {"k06", 5}}));
  // Mark 7 covers pages 0 to 6. The free list stays empty, and the root leaf at page 3 is
  // rewritten in place.
  db.SetMeta(0, {2, 3, 2, 7});
  return db;
}

std::string BigValue() {
  // i × 7 is cut to a byte, so the value starts 00 07 0e 15 1c, the hex the dump test looks for.
  std::string v(10000, '\0');
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i * 7);
  return v;
}

// Bucket "blob" whose only leaf (page 4) holds a 10000-byte value, so the leaf runs on over
// pages 5 and 6; beside it, an empty inline bucket "a".
Db Overflow() {
  Db db = Initial();
  // "a" sorts before "blob". The empty inline bucket shows an inline and an out-of-line bucket
  // side by side.
  db.Write(3, Leaf(3, {{"a", InlineValue({}), true}, {"blob", BucketValue(4, 0), true}}));
  db.Write(4, Leaf(4, {{"big", BigValue()}, {"small", "x"}}));
  // Mark 7: the leaf at page 4 runs over pages 5 and 6.
  db.SetMeta(0, {2, 3, 2, 7});
  return db;
}

// A file with page size 128 whose free list lists `n` ids: the list (page 3 on) is followed by
// the free pages; the root bucket is an empty leaf (page 2).
Db FreelistOf(uint64_t n) {
  // Trace for n = 65535: overflow = 524296 / 128 = 4096, the first free page is 4100, and the mark
  // is 69635. For 65534 the mark is 69634; both match the table.
  const uint32_t p = 128;
  uint64_t overflow = (16 + 8 * n) / p;
  uint64_t firstFree = 4 + overflow;
  uint64_t highWater = firstFree + n;
  // Room for the mark plus one page, rounded up to a size step.
  Db db(SizeStep((highWater + 1) * p), p);
  // Meta 0 (transaction 2) is current. Both metas share the root (page 2), the list (page 3) and
  // the mark.
  db.SetMeta(0, {2, 2, 3, highWater, p});
  db.SetMeta(1, {1, 2, 3, highWater, p});
  db.Write(2, Leaf(2, {}, p));
  std::vector<uint64_t> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = firstFree + i;
  db.Write(3, Freelist(3, ids, p));
  return db;
}

// Empty text when the image passes. A summary is filled only when `s` is given.
std::string Check(const Db& db, kv::CheckSummary* s = nullptr) {
  return kv::CheckImage(db.bytes, s).Text();
}

// ---- files that hold every rule ----

// The summary's figures in one line, so a table can compare them.
std::string Figures(const kv::CheckSummary& s) {
  // Joins the summary figures into one comparable line. Notes count only, since their text varies.
  std::ostringstream out;
  out << "P " << s.pageSize << ", meta " << s.metaPage << ", tx " << s.txid << ", mark "
      << s.highWater << ", tree " << s.treePages << ", list " << s.freelistPages << ", free "
      << s.freeIds << ", buckets " << s.buckets << " (" << s.inlineBuckets << " inline), keys "
      << s.keys << ", notes " << s.notes.size();
  return out.str();
}

TEST(CheckFile, AcceptsWhatTheLayoutAllows) {
  const struct {
    const char* name;
    std::function<Db()> fixture;
    const char* want;
  } cases[] = {
      {"the initial four-page file (transaction 1 is the higher)", Initial,
       "P 4096, meta 1, tx 1, mark 4, tree 1, list 1, free 0, buckets 0 (0 inline), keys 0, "
       "notes 0"},
      {"an inline bucket with keys", InlineBucket,
       "P 4096, meta 0, tx 2, mark 6, tree 1, list 1, free 2, buckets 1 (1 inline), keys 3, "
       "notes 0"},
      {"a bucket with a branch root", BranchBucket,
       "P 4096, meta 0, tx 2, mark 7, tree 4, list 1, free 0, buckets 1 (0 inline), keys 12, "
       "notes 0"},
      {"a value over three pages", Overflow,
       "P 4096, meta 0, tx 2, mark 7, tree 4, list 1, free 0, buckets 2 (1 inline), keys 2, "
       "notes 0"},
      {"65535 free ids: the long form", [] { return FreelistOf(65535); },
       "P 128, meta 0, tx 2, mark 69635, tree 1, list 4097, free 65535, buckets 0 (0 inline), "
       "keys 0, notes 0"},
      {"65534 free ids: the short form", [] { return FreelistOf(65534); },
       "P 128, meta 0, tx 2, mark 69634, tree 1, list 4097, free 65534, buckets 0 (0 inline), "
       "keys 0, notes 0"},
  };
  // Each allowed file must give no error and exactly the listed figures.
  for (const auto& c : cases) {
    kv::CheckSummary s;
    EXPECT_EQ(kv::CheckImage(c.fixture().bytes, &s).Text(), "") << c.name;
    EXPECT_EQ(Figures(s), c.want) << c.name;
  }
  // The two list forms as written (the fixture builds them from the count alone).
  const std::string longForm = FreelistOf(65535).bytes;
  // Page 3 starts at 3 × 128. The long form has 0xFFFF in the count field at 10 and the real count
  // at 16.
  EXPECT_EQ(Get(longForm, 3 * 128 + 10, 2), 0xFFFFu);
  EXPECT_EQ(Get(longForm, 3 * 128 + 16, 8), 65535u);
  EXPECT_EQ(Get(FreelistOf(65534).bytes, 3 * 128 + 10, 2), 65534u);
}

TEST(CheckFile, FreelistPagesTakenFromTheList) {
  // A commit sized its list for 511 ids, two pages (S = 16 + 8 x 511 = 4104), then took those
  // two pages out of the list: 509 ids are written, which alone would need one page.
  const uint64_t n = 509;
  // Mark 5 + 509 = 514: metas at 0 and 1, root at 2, list at 3 and 4, free pages 5 to 513. (514 +
  // 1) × 4096 rounds up to the 4194304 step.
  Db db(SizeStep((5 + n + 1) * 4096));
  db.SetMeta(0, {2, 2, 3, 5 + n});
  db.SetMeta(1, {1, 2, 3, 5 + n});
  db.Write(2, Leaf(2, {}));
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < n; ++i) ids.push_back(5 + i);
  std::string list = Freelist(3, ids);
  // 16 + 8 × 509 = 4088 bytes fit in one page, so Freelist writes an overflow count of 0.
  ASSERT_EQ(Get(list, 12, 4), 0u);
  // Page 3 is still zero, so its id field reads 0, not 3.
  EXPECT_EQ(Check(db), "free-list page 3: page id field is 0");  // not written yet
  db.Write(3, list);
  // With overflow 0 the list claims page 3 only, and page 4 is used by nothing.
  EXPECT_NE(Check(db).find("page 4 is below the high-water mark"), std::string::npos);
  // Claiming page 4 as overflow is accepted even though 4088 bytes would fit in one page.
  Put(list, 12, 1, 4);
  db.Write(3, list);
  EXPECT_EQ(Check(db), "");
}

TEST(CheckFile, InlineUpToAQuarterPage) {
  // A leaf image of exactly 1024 bytes stays inline...
  Db db = Initial();
  // 1024 minus the 16-byte header, one 16-byte entry and the 1-byte key leaves 991 value bytes, an
  // image of exactly P/4.
  std::vector<Kv> kvs = {{"k", std::string(1024 - 16 - 16 - 1, 'v')}};
  ASSERT_EQ(Leaf(0, kvs).size(), 1024u);
  db.Write(3, Leaf(3, {{"b", InlineValue(kvs), true}}));
  // The mark stays 4: an inline bucket takes no page.
  db.SetMeta(0, {2, 3, 2, 4});
  EXPECT_EQ(Check(db), "");
  // ...and one of 1025 bytes has its own page.
  kvs[0].value += "v";
  db.Write(3, Leaf(3, {{"b", BucketValue(4, 0), true}}));
  db.Write(4, Leaf(4, kvs));
  db.SetMeta(0, {2, 3, 2, 5});
  EXPECT_EQ(Check(db), "");
}

TEST(CheckFile, NestedBucketKeepsItsParentOutOfLine) {
  // A small bucket holding a nested bucket is not inline: only leaves without nested buckets are.
  Db db = Initial();
  db.Write(3, Leaf(3, {{"outer", BucketValue(4, 0), true}}));
  // "inner" is inline inside outer's leaf. Outer's leaf holds a bucket, so outer keeps page 4 even
  // though it is small.
  db.Write(4, Leaf(4, {{"inner", InlineValue({{"x", "y"}}), true}, {"plain", "1"}}));
  db.SetMeta(0, {2, 3, 2, 5});
  kv::CheckSummary s;
  ASSERT_EQ(Check(db, &s), "");
  // `buckets` counts outer and inner; `keys` counts plain values only ("x" and "plain").
  EXPECT_EQ(s.buckets, 2u);
  EXPECT_EQ(s.keys, 2u);
}

TEST(CheckFile, LargestKey) {
  Db db = Initial();
  db.Write(3, Leaf(3, {{"b", BucketValue(4, 0), true}}));
  // 16 + 16 + 32768 + 1 = 32801 bytes is 8 overflow pages, so the leaf covers pages 4 to 12 and
  // the mark is 13.
  db.Write(4, Leaf(4, {{std::string(32768, 'k'), "v"}}));  // 9 pages: 4 to 12
  db.SetMeta(0, {2, 3, 2, 13});
  // Write grew the image to 13 pages (53248 bytes), which is not a size step. 65536 is the next
  // step and covers (13 + 1) × 4096.
  db.bytes.resize(65536, '\0');
  EXPECT_EQ(Check(db), "");

  // Same layout with one byte over the key limit.
  db.Write(4, Leaf(4, {{std::string(32769, 'k'), "v"}}));
  EXPECT_NE(Check(db).find("key of 32769 bytes, above the limit of 32768"), std::string::npos)
      << Check(db);
}

// A zero at the checksum field (offset 72) is accepted without hashing, so meta 0 with transaction
// 2 stays current.
TEST(CheckFile, ZeroChecksumIsTakenUnchecked) {
  Db db = InlineBucket();
  db.PutAt(0, 72, 0, 8);
  kv::CheckSummary s;
  ASSERT_EQ(Check(db, &s), "");
  EXPECT_EQ(s.metaPage, 0);
}

TEST(CheckFile, InterruptedMetaWriteFallsBackToThePreviousCommit) {
  // Meta page 0 of transaction 2 torn: the file is read at transaction 1, whose pages are intact.
  Db db = InlineBucket();
  // Offset 60 lies in the high-water mark (56 to 63), inside the hashed range. Meta 0 fails, meta
  // 1 takes over, and the failure becomes a note, not an error.
  db.At(0, 60) ^= 1;
  kv::CheckSummary s;
  ASSERT_EQ(Check(db, &s), "");
  EXPECT_EQ(s.metaPage, 1);
  EXPECT_EQ(s.txid, 1u);
  EXPECT_EQ(s.highWater, 4u);
  ASSERT_EQ(s.notes.size(), 1u);
  EXPECT_NE(s.notes[0].find("meta page 0 fails validation (checksum error)"), std::string::npos);
}

TEST(CheckFile, PageSizeFromTheFirstMeta) {
  const uint32_t p = 8192;
  // The page size comes from meta 0 even though meta 1 (transaction 1) is current.
  Db db(65536, p);  // (4 + 1) x 8192 needs the 65536 step
  db.SetMeta(0, {0, 3, 2, 4, p});
  db.SetMeta(1, {1, 3, 2, 4, p});
  db.Write(2, Freelist(2, {}, p));
  db.Write(3, Leaf(3, {}, p));
  kv::CheckSummary s;
  ASSERT_EQ(Check(db, &s), "");
  EXPECT_EQ(s.pageSize, p);
  EXPECT_EQ(s.metaPage, 1);
}

TEST(CheckFile, EqualTransactionIdsTakePageZero) {
  // Both valid with the same id is a broken file, but the open would take page 0: the error is
  // about page 1.
  Db db = Initial();
  // Both metas carry transaction 0, so page 0 is read and page 1 is the one named.
  db.SetMeta(1, {0, 3, 2, 4});
  std::string err = Check(db);
  EXPECT_NE(err.find("meta page 1 carries transaction id 0"), std::string::npos) << err;
}

// ---- damaged files ----

struct Damage {
  // One damaged file: a fresh fixture, the change applied to it, and a part of the expected error
  // text.
  const char* name;
  std::function<Db()> fixture;
  std::function<void(Db&)> damage;
  const char* want;  // a part of the error text
};

TEST(CheckFile, NamesEachKindOfDamage) {
  const Damage cases[] = {
      {"free list lists a tree page", InlineBucket,
       [](Db& db) {
         // Page 4 is the root leaf, so listing it as free makes it used twice.
         db.Write(5, Freelist(5, {2, 3, 4}));
       },
       "page 4 is used twice: as an id listed in the free list and as a page of the root bucket "
       "(reached from meta page 0 (the root bucket))"},
      {"two buckets share a root page", Overflow,
       [](Db& db) {
         // "copy" names the same root page as "blob".
         db.Write(3, Leaf(3, {{"a", InlineValue({}), true},
                              {"blob", BucketValue(4, 0), true},
                              {"copy", BucketValue(4, 0), true}}));
       },
       "page 4 is used twice: as the leaf page of bucket \"blob\" and as a page of bucket "
       "\"copy\""},
      {"overflow page used again", Overflow,
       [](Db& db) {
         // Page 5 is already the first overflow page of leaf 4.
         db.Write(3, Leaf(3, {{"blob", BucketValue(4, 0), true}, {"c", BucketValue(5, 0), true}}));
       },
       "page 5 is used twice: as an overflow page of leaf page 4 of bucket \"blob\" and as a page "
       "of bucket \"c\""},
      {"branch refers to itself", BranchBucket,
       [](Db& db) {
         // Page 6 names itself as a child; the second visit is reported.
         db.Write(6, Branch(6, {{"k00", 4}, {"k06", 6}}));
       },
       "page 6 is used twice: as the branch page of bucket \"big\""},
      {"page never referenced", InlineBucket,
       [](Db& db) {
         // The mark rises to 7, but nothing uses page 6.
         db.SetMeta(0, {2, 4, 5, 7});
       },
       "page 6 is below the high-water mark 7 but is not a meta page, a tree page, a free-list "
       "page or listed as free"},
      {"keys out of order in an inline bucket", InlineBucket,
       [](Db& db) {
         db.Write(4, Leaf(4, {{"global", InlineValue({{"b", "1"}, {"a", "2"}}), true}}));
       },
       "inline bucket \"global\", entry 1: key \"a\" does not follow the key before it, \"b\""},
      {"keys out of order in a leaf page", BranchBucket,
       [](Db& db) {
         auto kvs = BigKeys(0, 6);
         // After the swap, entry 3 holds "k02", which comes before "k03" in entry 2.
         std::swap(kvs[2], kvs[3]);
         db.Write(4, Leaf(4, kvs));
       },
       "leaf page 4 of bucket \"big\", entry 3: key \"k02\" does not follow the key before it"},
      {"duplicate key", InlineBucket,
       [](Db& db) {
         db.Write(4, Leaf(4, {{"global", InlineValue({{"a", "1"}, {"a", "2"}}), true}}));
       },
       "key \"a\" does not follow the key before it, \"a\""},
      {"keys out of order across leaves", BranchBucket,
       [](Db& db) {
         // Leaf 5 now starts with "k05", which is also the last key of leaf 4 ("k00" to "k05").
         db.Write(5, Leaf(5, BigKeys(5, 11)));
         db.Write(6, Branch(6, {{"k00", 4}, {"k05", 5}}));
       },
       "leaf page 5 of bucket \"big\", entry 0: key \"k05\" does not follow \"k05\", the last key "
       "of leaf page 4"},
      {"wrong branch key", BranchBucket,
       [](Db& db) {
         // The branch key says "k05", but child 5 starts with "k06".
         db.Write(6, Branch(6, {{"k00", 4}, {"k05", 5}}));
       },
       "branch page 6 of bucket \"big\", entry 1: key \"k05\" differs from the first key of its "
       "child page 5, \"k06\""},
      {"branch keys out of order", BranchBucket,
       [](Db& db) {
         db.Write(6, Branch(6, {{"k06", 5}, {"k00", 4}}));
       },
       "branch page 6 of bucket \"big\", entry 1: key \"k00\" does not follow"},
      {"unbalanced tree", BranchBucket,
       [](Db& db) {
         // Page 7 is a branch over leaf 5 alone, so leaf 5 is two levels below the root and leaf 4
         // one. Mark 8 needs (8 + 1) × 4096 = 36864, hence 65536.
         db.Write(7, Branch(7, {{"k06", 5}}));
         db.Write(6, Branch(6, {{"k00", 4}, {"k06", 7}}));
         db.SetMeta(0, {2, 3, 2, 8});
         db.bytes.resize(65536);
       },
       "leaf page 5 of bucket \"big\" lies 2 levels below the root, but leaf page 4 lies 1; "
       "every leaf of a tree is at the same depth"},
      {"empty child", BranchBucket, [](Db& db) { db.Write(5, Leaf(5, {})); },
       "its child page 5 is empty"},
      {"empty branch", BranchBucket, [](Db& db) { db.Write(6, Branch(6, {})); },
       "branch page 6 of bucket \"big\": a branch page without entries"},
      {"bad checksum in both metas", Initial,
       [](Db& db) {
         // Byte 64 is in meta 0's txid and byte 40 in meta 1's sequence, both inside the hashed
         // range.
         db.At(0, 64) ^= 1;
         db.At(1, 40) ^= 1;
       },
       "checksum error: both meta pages fail validation (page 0: checksum error; page 1: "
       "checksum error)"},
      {"both metas of a wrong version", Initial,
       [](Db& db) {
         // The version is checked before the checksum: the hash no longer matches either, yet
         // "version mismatch" is reported.
         db.PutAt(0, 20, 3, 4);
         db.PutAt(1, 20, 3, 4);
       },
       "version mismatch: both"},
      {"page 0's error first", Initial,
       [](Db& db) {
         // Breaks the value at offset 16 on page 0 and the checksum on page 1. The message lists
         // page 0's error first and leads with it.
         db.PutAt(0, 16, 0x12345678, 4);
         db.At(1, 64) ^= 1;
       },
       "invalid database: both meta pages fail validation (page 0: invalid database; page 1: "
       "checksum error)"},
      {"file of 5000 bytes", Initial, [](Db& db) { db.bytes.resize(5000); }, "file size too small"},
      {"file of 100 bytes", Initial, [](Db& db) { db.bytes.resize(100); },
       "file size too small: 100 bytes, below two pages of 4096 bytes"},
      {"file shorter than the length rule", Initial, [](Db& db) { db.bytes.resize(16384); },
       "file length 16384 is below the room the high-water mark 4 needs: (4 + 1) x 4096 = "
       "20480 bytes"},
      {"file length not a size step", Initial, [](Db& db) { db.bytes.resize(40960); },
       "file length 40960 is not a size step (32768, 65536, ... bytes); the step at or above it "
       "is 65536"},
      {"high-water mark needs a larger file", BranchBucket,
       [](Db& db) {
         // Meta 0 now names list page 7 and mark 8, but the file stays 32768 bytes, below the
         // 36864 that mark 8 needs.
         db.Write(7, Freelist(7, {}));
         db.SetMeta(0, {2, 3, 7, 8});
         db.SetMeta(1, {1, 3, 2, 4});
       },
       "is below the room the high-water mark 8 needs"},
      {"truncated file", BranchBucket, [](Db& db) { db.bytes.resize(6 * 4096 + 100); },
       "file is truncated: its 24676 bytes end inside page 6, below the high-water mark 7"},
      {"bucket that should be inline", Initial,
       [](Db& db) {
         // A leaf of 16 + 16 + 1 + 1 = 34 bytes with no nested bucket is within P/4, so it may not
         // take page 4.
         db.Write(3, Leaf(3, {{"blob", BucketValue(4, 0), true}}));
         db.Write(4, Leaf(4, {{"a", "1"}}));
         db.SetMeta(0, {2, 3, 2, 5});
       },
       "bucket \"blob\" (root page 4) should be inline: its tree is one leaf without nested "
       "buckets, of 34 bytes, at most P/4 = 1024"},
      {"empty bucket with its own page", Initial,
       [](Db& db) {
         db.Write(3, Leaf(3, {{"blob", BucketValue(4, 0), true}}));
         db.Write(4, Leaf(4, {}));
         db.SetMeta(0, {2, 3, 2, 5});
       },
       "should be inline"},
      {"inline bucket too large", InlineBucket,
       [](Db& db) {
         // 16 + 16 + 1 + 992 = 1025 bytes, one over P/4.
         db.Write(4, Leaf(4, {{"global", InlineValue({{"k", std::string(992, 'v')}}), true}}));
       },
       "inline bucket \"global\": its leaf image of 1025 bytes is over P/4 = 1024"},
      {"inline bucket holding a bucket", InlineBucket,
       [](Db& db) {
         db.Write(4, Leaf(4, {{"global", InlineValue({{"n", InlineValue({}), true}}), true}}));
       },
       "an inline bucket holds plain values only, no nested buckets"},
      {"inline image not a leaf", InlineBucket,
       [](Db& db) {
         std::string v = InlineValue(GlobalKeys());
         // Skips the 16-byte bucket header, then 8 bytes of page id, to reach the inline image's
         // flags. 0x01 marks a branch.
         Put(v, 16 + 8, 0x01, 2);
         db.Write(4, Leaf(4, {{"global", v, true}}));
       },
       "inline bucket \"global\": page flags"},
      {"inline image longer than its data", InlineBucket,
       [](Db& db) {
         // The GlobalKeys image is 16 + 48 + 10 = 74 bytes; one extra byte makes the value hold 75
         // after the header.
         db.Write(4, Leaf(4, {{"global", InlineValue(GlobalKeys()) + '\0', true}}));
       },
       "the value holds 75 bytes after the bucket header, but its leaf image is 74 bytes"},
      {"bucket value too short", InlineBucket,
       [](Db& db) {
         // 5 bytes, shorter than the 16-byte bucket header.
         db.Write(4, Leaf(4, {{"global", "short", true}}));
       },
       "has a value of 5 bytes, shorter than a bucket header (16)"},
      {"bucket header with trailing bytes", Overflow,
       [](Db& db) {
         // A bucket with a root page must have exactly the 16-byte header as its value.
         db.Write(
             3, Leaf(3, {{"a", InlineValue({}), true}, {"blob", BucketValue(4, 0) + "xx", true}}));
       },
       "so its value is the 16-byte bucket header alone, but it has 18 bytes"},
      {"bucket root out of range", BranchBucket,
       [](Db& db) {
         // Tree pages lie from 2 to below the mark, so root 7 with mark 7 is out of range.
         db.Write(3, Leaf(3, {{"big", BucketValue(7, 0), true}}));
       },
       "page id 7 is out of range (tree pages lie from 2 to below the high-water mark 7)"},
      {"branch child out of range", BranchBucket,
       [](Db& db) {
         db.Write(6, Branch(6, {{"k00", 4}, {"k06", 99}}));
       },
       "branch page 6 of bucket \"big\", entry 1: page id 99 is out of range"},
      {"branch child is a meta page", BranchBucket,
       [](Db& db) {
         // Page 1 is a meta page, below the tree range that starts at 2.
         db.Write(6, Branch(6, {{"k00", 4}, {"k06", 1}}));
       },
       "page id 1 is out of range"},
      {"meta root out of range", Initial,
       [](Db& db) {
         // Root 4 with mark 4 is out of range.
         db.SetMeta(1, {1, 4, 2, 4});
       },
       "meta page 1: root page id 4 is out of range (2 to below the high-water mark 4)"},
      {"meta free list out of range", Initial,
       [](Db& db) {
         db.SetMeta(1, {1, 3, 1, 4});
       },
       "meta page 1: free-list page id 1 is out of range"},
      {"root page of the wrong kind", InlineBucket, [](Db& db) { db.PutAt(4, 8, 0x10, 2); },
       "page 4 of the root bucket (reached from meta page 0 (the root bucket)): page flags 0x10 "
       "(a free-list page), where a branch (0x01) or leaf (0x02) page belongs"},
      {"free list of the wrong kind", InlineBucket,
       [](Db& db) {
         // The free list now names page 4, the root leaf, so its flags are 0x02.
         db.SetMeta(0, {2, 4, 4, 6});
       },
       "free-list page 4 (named by meta page 0): page flags 0x02 (a leaf page), a free-list page "
       "has 0x10"},
      {"tree page id field", BranchBucket, [](Db& db) { db.PutAt(5, 0, 9, 8); },
       "leaf page 5 of bucket \"big\": page id field is 9"},
      {"meta page id field", InlineBucket, [](Db& db) { db.PutAt(0, 0, 1, 8); },
       "meta page 0: page id field is 1"},
      {"meta bytes after the fields", InlineBucket, [](Db& db) { db.At(0, 100) = 1; },
       "meta page 0: byte 100 is 0x01; a meta page is zero after its first 80 bytes"},
      {"root sequence raised", InlineBucket,
       [](Db& db) {
         // The root bucket's sequence in the meta must stay 0.
         MetaFields m{2, 4, 5, 6};
         m.sequence = 5;
         db.SetMeta(0, m);
       },
       "root bucket sequence 5"},
      {"transaction on the wrong meta page", Initial,
       [](Db& db) {
         // Transaction 2 belongs on meta page 0, since 2 mod 2 = 0.
         db.SetMeta(1, {2, 3, 2, 4});
       },
       "meta page 1 carries transaction id 2, but transaction t writes meta page t mod 2"},
      {"other meta more than one commit behind", InlineBucket,
       [](Db& db) {
         // Current transaction 4 against meta 1's transaction 1: a valid other meta must be
         // exactly one commit behind.
         db.SetMeta(0, {4, 4, 5, 6});
       },
       "meta page 1 carries transaction id 1, but the other meta page is one commit ahead of it "
       "(4)"},
      {"other meta with a higher mark", InlineBucket,
       [](Db& db) {
         // Meta 1's mark 7 is above the current meta's 6.
         db.SetMeta(1, {1, 3, 2, 7});
       },
       "meta page 1 has high-water mark 7, above the current meta page's 6"},
      {"page sizes disagree", Initial,
       [](Db& db) {
         // Meta 0 fails its checksum, yet the page size is still read from it (4096), so meta 1's
         // 8192 disagrees.
         db.At(0, 64) ^= 1;
         db.SetMeta(1, {1, 3, 2, 4, 8192});
       },
       "meta page 1 records page size 8192, but the file is read with page size 4096"},
      {"key not where the writer puts it", BranchBucket,
       [](Db& db) { db.PutAt(4, 16 + 16 + 4, Get(db.bytes, 4 * 4096 + 36, 4) + 1, 4); },
       "leaf page 4 of bucket \"big\", entry 1: key at offset"},
      {"bytes after the data", BranchBucket, [](Db& db) { db.At(4, 4000) = 7; },
       "leaf page 4 of bucket \"big\": byte 4000 (after the data, which ends at 1930) is 0x07, "
       "not zero"},
      {"overflow count too high", Initial,
       [](Db& db) {
         // Claims page 4 as overflow of the 16-byte root leaf. Mark 5 keeps page 4 within range.
         db.PutAt(3, 12, 1, 4);
         db.SetMeta(0, {2, 3, 2, 5});
       },
       "leaf page 3 of the root bucket: overflow count 1, but its image of 16 bytes takes "
       "floor(16/4096) = 0 pages more"},
      {"overflow past the high-water mark", Overflow, [](Db& db) { db.PutAt(4, 12, 3, 4); },
       "overflow count 3 runs past the high-water mark 7"},
      {"value past the end of its pages", Overflow,
       [](Db& db) {
         // Overflow 1 instead of 2, so the 10057-byte data overruns the leaf's 8192 bytes. Mark 6
         // keeps the other rules met.
         db.PutAt(4, 12, 1, 4);
         db.SetMeta(0, {2, 3, 2, 6});
       },
       "run past the end of its 8192 bytes"},
      {"entry flags", InlineBucket, [](Db& db) { db.PutAt(4, 16, 3, 4); },
       "leaf page 4 of the root bucket, entry 0: entry flags 0x3"},
      {"plain value in the root bucket", Initial,
       [](Db& db) {
         // The root bucket may hold buckets only.
         db.Write(3, Leaf(3, {{"k", "v"}}));
         db.SetMeta(0, {2, 3, 2, 4});
       },
       "the root bucket holds a plain value under key \"k\""},
      {"entries beyond the page", Initial, [](Db& db) { db.PutAt(3, 10, 300, 2); },
       "leaf page 3 of the root bucket: 300 entries do not fit in its 4096 bytes"},
      {"element count at the limit", Initial, [](Db& db) { db.PutAt(3, 10, 0xFFFF, 2); },
       "element count 65535 is above the limit of 65534"},
      {"key running past the page", InlineBucket, [](Db& db) { db.PutAt(4, 16 + 8, 5000, 4); },
       "leaf page 4 of the root bucket, entry 0: its key and value (5000 + 90 bytes at offset 32) "
       "run past the end of its 4096 bytes"},
      {"empty key", InlineBucket, [](Db& db) { db.PutAt(4, 16 + 8, 0, 4); },
       "leaf page 4 of the root bucket, entry 0: empty key"},
      {"free list out of order", InlineBucket,
       [](Db& db) {
         db.Write(5, Freelist(5, {3, 2}));
       },
       "free-list page 5: id 2 (position 1) follows 3; the ids must strictly ascend"},
      {"free list lists a meta page", InlineBucket,
       [](Db& db) {
         db.Write(5, Freelist(5, {1, 2, 3}));
       },
       "free-list page 5: lists page 1; the meta pages are never free"},
      {"free list lists a page above the mark", InlineBucket,
       [](Db& db) {
         // With mark 6, page 6 is at the mark, not below it.
         db.Write(5, Freelist(5, {2, 3, 6}));
       },
       "free-list page 5: lists page 6, at or above the high-water mark 6"},
      {"free list in the long form with few ids", InlineBucket,
       [](Db& db) {
         // A long-form list built by hand: 0xFFFF at 10, real count 2 at 16, ids 2 and 3 at 24 and
         // 32.
         std::string image(16 + 8 + 16, '\0');
         Put(image, 0, 5, 8);
         Put(image, 8, 0x10, 2);
         Put(image, 10, 0xFFFF, 2);
         Put(image, 16, 2, 8);
         Put(image, 24, 2, 8);
         Put(image, 32, 3, 8);
         db.Write(5, image);
       },
       "free-list page 5: long form (element count 0xFFFF) with a count of 2; lists of fewer "
       "than 65535 ids use the short form"},
      {"free list count beyond its pages", InlineBucket, [](Db& db) { db.PutAt(5, 10, 600, 2); },
       "free-list page 5: 600 ids do not fit in its 1 page(s)"},
      {"free list with bytes after the ids", InlineBucket, [](Db& db) { db.At(5, 40) = 1; },
       "free-list page 5: byte 40 (after the ids, which end at 32) is 0x01, not zero"},
      {"free list with too many pages", Initial,
       [](Db& db) {
         // Overflow 1 on an empty list, where S = 16 gives 0. Write(3, "") zeroes page 3, so the
         // root moves to page 4 and the mark to 5.
         db.PutAt(2, 12, 1, 4);
         db.Write(3, "");
         db.Write(4, Leaf(4, {}));
         db.SetMeta(0, {2, 4, 2, 5});
       },
       "free-list page 2: overflow count 1 for 0 ids; the list takes floor(S/P) pages more, "
       "which is 0"},
  };
  // Each case starts from a freshly built fixture, so earlier damage cannot carry over.
  for (const auto& c : cases) {
    Db db = c.fixture();
    c.damage(db);
    std::string err = Check(db);
    // Only a part of the error text must match; the rest of a long message may differ.
    EXPECT_NE(err.find(c.want), std::string::npos)
        << c.name << "\n  got:  " << err << "\n  want: " << c.want;
  }
}

TEST(CheckFile, DamageNeverReadsOutsideTheFile) {
  // Random damage, mostly to headers and entries, and random truncation: every outcome must be
  // an answer, never a crash (the sanitizer build turns any stray read into a failure).
  std::mt19937_64 rng(7);
  // Every fixture is at least 8 pages, so the edits below stay inside the untruncated file.
  const std::function<Db()> fixtures[] = {Initial, InlineBucket, BranchBucket, Overflow};
  int failures = 0;
  kv::DumpOptions pages;
  pages.pages = true;
  for (const auto& fixture : fixtures) {
    const Db base = fixture();
    for (int round = 0; round < 1500; ++round) {
      Db db = base;
      // One to four byte edits per round.
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        uint64_t page = rng() % 8;
        // Two of three edits hit the first 160 bytes of a page, where headers, entries and meta
        // fields lie; the rest land anywhere in the page.
        uint64_t offset = rng() % 3 == 0 ? rng() % 4096 : rng() % 160;
        // One edit in four writes 0xFF, which turns counts, sizes and ids into large values.
        uint64_t byte = rng() % 4 == 0 ? 0xFF : rng() % 256;
        db.At(page, offset) = static_cast<char>(byte);
      }
      // One round in ten cuts the file to a random shorter length, possibly 0.
      if (rng() % 10 == 0) db.bytes.resize(rng() % db.bytes.size());
      // A non-empty error converts to true and counts as seen damage.
      if (kv::CheckImage(db.bytes)) ++failures;
      std::ostringstream out;
      (void)kv::DumpImage(db.bytes, out, pages);
    }
  }
  // 4 fixtures × 1500 rounds = 6000 rounds; more than 1000 of them must be rejected.
  EXPECT_GT(failures, 1000);  // most damage to headers and entries is seen
}

TEST(CheckFile, MissingFile) {
  std::string err = kv::CheckFile("/nonexistent/data.dat").Text();
  // The text is the opened path followed by the system's message.
  EXPECT_EQ(err, "open /nonexistent/data.dat: No such file or directory");
}

// ---- the dump ----

std::string Dump(const Db& db, base::Error* err = nullptr, kv::DumpOptions options = {}) {
  std::ostringstream out;
  // The dump is written even when an error is returned, so the test can check both.
  base::Error e = kv::DumpImage(db.bytes, out, options);
  if (err) *err = e;
  return out.str();
}

TEST(DumpFile, MetaPagesBucketsKeysAndValues) {
  base::Error err;
  std::string out = Dump(InlineBucket(), &err);
  EXPECT_FALSE(err) << err;
  for (const char* want : {
           "file: 32768 bytes\n",
           "page size: 4096 (from meta page 0)\n",
           "meta page 0 (offset 0): valid, current\n",
           "  header: page id 0, flags 0x04, count 0, overflow 0\n",
           "  magic 0xed0cdaed, version 2, page size 4096, meta flags 0x0\n",
           "  root bucket: root page 4, sequence 0\n",
           "  free-list page 5, high-water mark 6, transaction id 2\n",
           "meta page 1 (offset 4096): valid\n",
           "current: meta page 0 (transaction 2, high-water mark 6)\n",
           "free list: page 5 (1 page, short form), 2 ids: 2 3\n",
           "root bucket (root page 4, sequence 0)\n",
           "  bucket \"global\" (inline, sequence 0)\n",
           "    \"a\" = \"1\"\n",
           "    \"b\" = \"two\"\n",
           "    \"c\" = 0x0001ff\n",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << "missing: " << want << "in:\n" << out;
  }
  // The meta's stored checksum is shown against the computed hash; a valid meta prints
  // "(matches)".
  EXPECT_NE(out.find("(matches)"), std::string::npos) << out;
}

TEST(DumpFile, LongValuesShortenedWithTheirLength) {
  Db db = Overflow();
  std::string out = Dump(db);
  EXPECT_NE(out.find("  bucket \"blob\" (root page 4, sequence 0)\n"), std::string::npos) << out;
  // A value that is not text is shown as leading hex bytes followed by its length.
  EXPECT_NE(out.find("    \"big\" = 0x00070e151c"), std::string::npos) << out;
  EXPECT_NE(out.find("... (10000 bytes)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    \"small\" = \"x\"\n"), std::string::npos) << out;

  // A text value of 5000 bytes is shown as its first 96 characters, "...", and its length. The
  // leaf is 5057 bytes and covers pages 4 and 5, so the mark is 6.
  db.Write(4, Leaf(4, {{"big", std::string(5000, 'z')}, {"small", "x"}}));
  db.SetMeta(0, {2, 3, 2, 6});
  out = Dump(db);
  EXPECT_NE(out.find("    \"big\" = \"" + std::string(96, 'z') + "...\" (5000 bytes)\n"),
            std::string::npos)
      << out;
}

TEST(DumpFile, TextIsPrintableUtf8) {
  Db db = Initial();
  // Valid UTF-8 is quoted as is, with newline and quote escaped. The overlong sequence c0 af is
  // not valid UTF-8 and NUL is not printable, so both are shown in hex.
  db.Write(3, Leaf(3, {{"g",
                        InlineValue({{"name", "Fotos \xc3\xa4\xe6\x96\x87"},
                                     {"nl", "a\nb\"c"},
                                     {"overlong", "\xc0\xaf"},
                                     {"zero", std::string(1, '\0')}}),
                        true}}));
  // Mark 4: the inline bucket takes no page.
  db.SetMeta(0, {2, 3, 2, 4});
  ASSERT_EQ(Check(db), "");
  std::string out = Dump(db);
  EXPECT_NE(out.find("\"name\" = \"Fotos \xc3\xa4\xe6\x96\x87\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"nl\" = \"a\\nb\\\"c\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"overlong\" = 0xc0af\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"zero\" = 0x00\n"), std::string::npos) << out;
}

TEST(DumpFile, HiddenValuesShowOnlyTheirLength) {
  Db db = Initial();
  db.Write(3, Leaf(3, {{"global", InlineValue({{"Account", "ann"}, {"Token", "s3cret"}}), true},
                       {"other", InlineValue({{"Token", "shown"}}), true}}));
  db.SetMeta(0, {2, 3, 2, 4});
  kv::DumpOptions options;
  // Each pair is (bucket, key): only "Token" in "global" is hidden, and "Token" in "other" is
  // shown.
  options.hide = {{"global", "Token"}};
  std::string out = Dump(db, nullptr, options);
  EXPECT_NE(out.find("    \"Token\" = (hidden, 6 bytes)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_NE(out.find("    \"Account\" = \"ann\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    \"Token\" = \"shown\"\n"), std::string::npos) << out;
}

TEST(DumpFile, PagesOption) {
  kv::DumpOptions options;
  options.pages = true;
  std::string out = Dump(BranchBucket(), nullptr, options);
  // Indentation follows depth: the root bucket's page at two spaces, bucket "big"'s pages at four.
  EXPECT_NE(out.find("  [leaf page 3: 1 entries, 1 page]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    [branch page 6: 2 entries, 1 page]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    [leaf page 5: 6 entries, 1 page]\n"), std::string::npos) << out;
}

TEST(DumpFile, DamageShownInPlaceAndTheRestStillDumped) {
  Db db = BranchBucket();
  // Child 99 is out of range. The dump marks it with "!" where it occurs and still prints leaf 4's
  // keys.
  db.Write(6, Branch(6, {{"k00", 4}, {"k06", 99}}));
  base::Error err;
  std::string out = Dump(db, &err);
  // The returned error is the text of the note.
  EXPECT_EQ(err.Text(), "page id 99 is out of range (2 to below the high-water mark 7)");
  EXPECT_NE(out.find("    ! page id 99 is out of range"), std::string::npos) << out;
  EXPECT_NE(out.find("\"k05\" = "), std::string::npos) << out;
}

TEST(DumpFile, DeepNestingStopsWithoutExhaustingTheStack) {
  std::string value = InlineValue({});
  // 401 inline buckets, each wrapping the previous value, so the nesting goes far past 256 levels.
  for (int i = 0; i < 400; ++i) value = InlineValue({{"n", value, true}});
  Db db(SizeStep(8 * 4096 + value.size()));
  // The root leaf's image spans the value's pages, so the mark and file size grow with it.
  db.SetMeta(0, {2, 3, 2, 4 + value.size() / 4096 + 1});
  db.SetMeta(1, {1, 3, 2, 4});
  db.Write(2, Freelist(2, {}));
  db.Write(3, Leaf(3, {{"deep", value, true}}));
  base::Error err;
  Dump(db, &err);
  // The dump stops at 256 levels with an error instead of recursing further.
  EXPECT_NE(err.Text().find("nested more than 256 levels deep"), std::string::npos) << err;
  // Check's text starts with the outermost inline bucket, so it never has to walk the whole
  // nesting.
  EXPECT_EQ(Check(db).rfind("inline bucket \"deep\": ", 0), 0u) << Check(db);
}

TEST(DumpFile, DamagedFreeList) {
  Db db = InlineBucket();
  // Page 5's id field says 8, and its count of 600 is more than one page holds.
  db.PutAt(5, 0, 8, 8);
  db.PutAt(5, 10, 600, 2);
  base::Error err;
  std::string out = Dump(db, &err);
  // Both notes follow the free-list line, and the tree below is still dumped.
  EXPECT_NE(out.find("free list: page 5 (1 page, short form), 600 ids\n"
                     "  ! page 5: page id field is 8\n"
                     "  ! free-list page 5: 600 ids do not fit in its pages\n"),
            std::string::npos)
      << out;
  // The returned error is the first note.
  EXPECT_EQ(err.Text(), "page 5: page id field is 8");
  EXPECT_NE(out.find("    \"a\" = \"1\"\n"), std::string::npos) << out;

  // List page 9 is beyond mark 6: the dump prints the range note in place of the ids.
  db.SetMeta(0, {2, 4, 9, 6});
  out = Dump(db, &err);
  EXPECT_NE(out.find("free list: page 9\n"
                     "  ! page id 9 is out of range (2 to below the high-water mark 6)\n"),
            std::string::npos)
      << out;
}

TEST(DumpFile, BothMetasDamaged) {
  Db db = Initial();
  // Offset 64 is the txid, so both checksums fail. Each meta is still printed, marked INVALID and
  // with the computed hash.
  db.At(0, 64) ^= 1;
  db.At(1, 64) ^= 1;
  base::Error err;
  std::string out = Dump(db, &err);
  EXPECT_EQ(err.Text().rfind("checksum error", 0), 0u) << err;
  EXPECT_NE(out.find("meta page 0 (offset 0): INVALID: checksum error\n"), std::string::npos);
  EXPECT_NE(out.find("(MISMATCH: the hash is 0x"), std::string::npos) << out;
}

TEST(DumpFile, TooSmall) {
  Db db = Initial();
  db.bytes.resize(5000);
  base::Error err;
  std::string out = Dump(db, &err);
  EXPECT_EQ(err.Text().rfind("file size too small", 0), 0u) << err;
}

// ---- the tool ----

class DbdumpTool : public testing::Test {
 protected:
  void SetUp() override {
    // Named with the process id, so concurrent runs of this test use separate directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("hearth-dbdump-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Save(const std::string& name, const Db& db) {
    std::string path = (dir_ / name).string();
    // Writes the image bytes unchanged, in binary mode.
    std::ofstream(path, std::ios::binary) << db.bytes;
    return path;
  }

  // Runs the tool with `args`; returns its exit status and fills `out` with stdout and stderr.
  int Run(const std::string& args, std::string* out) {
    std::string capture = (dir_ / "out.txt").string();
    // Run through the shell, so one redirect can send stdout and stderr to the same capture file.
    std::string cmd =
        std::string(HEARTH_BUILD_DIR) + "/hearth-dbdump " + args + " >" + capture + " 2>&1";
    int status = std::system(cmd.c_str());
    std::ifstream in(capture);
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    // -1 when the tool did not exit normally, for example when a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path dir_;
};

TEST_F(DbdumpTool, CheckExitCodes) {
  std::string out;
  std::string good = Save("good.dat", InlineBucket());
  // Exit 0 and a summary line: mark 6 = 2 meta + 1 tree + 1 free-list + 2 free pages.
  EXPECT_EQ(Run("--check " + good, &out), 0) << out;
  EXPECT_EQ(out.rfind("ok: " + good +
                          ": 6 pages of 4096 bytes (2 meta, 1 tree, 1 free list, "
                          "2 free), 1 bucket (1 inline), 3 keys; transaction 2 on meta page 0",
                      0),
            0u)
      << out;

  Db damaged = InlineBucket();
  damaged.Write(5, Freelist(5, {2, 3, 4}));
  std::string bad = Save("bad.dat", damaged);
  // Exit 1 for a damaged file; the message is prefixed with the path.
  EXPECT_EQ(Run("--check " + bad, &out), 1) << out;
  EXPECT_NE(out.find(bad + ": page 4 is used twice"), std::string::npos) << out;

  // A missing file also exits with 1.
  EXPECT_EQ(Run("--check " + (dir_ / "missing.dat").string(), &out), 1) << out;
  EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
}

TEST_F(DbdumpTool, DumpAndUsage) {
  std::string out;
  std::string good = Save("good.dat", InlineBucket());
  EXPECT_EQ(Run(good, &out), 0) << out;
  EXPECT_NE(out.find("  bucket \"global\" (inline, sequence 0)\n"), std::string::npos) << out;
  EXPECT_EQ(Run("--pages " + good, &out), 0) << out;
  EXPECT_NE(out.find("[leaf page 4: 1 entries, 1 page]"), std::string::npos) << out;

  Db broken = Initial();
  broken.At(0, 64) ^= 1;
  broken.At(1, 64) ^= 1;
  EXPECT_EQ(Run(Save("broken.dat", broken), &out), 1) << out;

  EXPECT_EQ(Run("--help", &out), 0);
  EXPECT_NE(out.find("usage: hearth-dbdump"), std::string::npos) << out;
  // Usage errors exit with 2: no file, an unknown flag, two files, or --check together with
  // --pages.
  EXPECT_EQ(Run("", &out), 2);
  EXPECT_NE(out.find("FILE is missing"), std::string::npos) << out;
  EXPECT_EQ(Run("--bogus " + good, &out), 2);
  EXPECT_EQ(Run(good + " " + good, &out), 2);
  EXPECT_EQ(Run("--check --pages " + good, &out), 2);

  // The tool hides the login token unless asked.
  Db withToken = Initial();
  withToken.Write(3, Leaf(3, {{"global", InlineValue({{"Token", "s3cret"}}), true}}));
  withToken.SetMeta(0, {2, 3, 2, 4});
  std::string tokenFile = Save("token.dat", withToken);
  // By default a "Token" key shows only its length; --show-secrets prints its value.
  EXPECT_EQ(Run(tokenFile, &out), 0) << out;
  EXPECT_NE(out.find("\"Token\" = (hidden, 6 bytes)"), std::string::npos) << out;
  EXPECT_EQ(Run("--show-secrets " + tokenFile, &out), 0) << out;
  EXPECT_NE(out.find("\"Token\" = \"s3cret\""), std::string::npos) << out;
}

}  // namespace
