/*
 * Builds raw database file images for tests, checks a whole file image against the page layout,
 * and wraps files so that writes and flushes fail or are lost on demand. The page builders write
 * the byte layout directly through the little-endian helpers, and Place copies each image to
 * offset id*P in a file image. CheckStructure validates the meta pages, then gives one Checker the
 * free-page list and the root tree; the Checker records an owner for each page id below the
 * high-water mark and keeps only the first error message. Every file that Opener opens shares one
 * FaultControl, whose step counter covers both writes and flushes and whose saved old bytes let
 * DropUnflushed roll back writes that were never flushed.
 */
#include "kv_testing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvtest {

// mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer. An
// unset or empty TMPDIR falls back to /tmp, and a failure aborts the test run rather than leaving
// path_ empty.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvtest.XXXXXX";
  char* p = mkdtemp(tmpl.data());
  if (!p) abort();
  path_ = p;
}

// Uses the error_code overload so that a removal failure does not throw from the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Returns an empty vector when the file cannot be opened, so a missing file and an empty file look
// the same to the caller.
Bytes ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  struct stat st;
  ::fstat(fd, &st);
  // The buffer is sized from fstat, then trimmed to the bytes pread actually returned, in case the
  // file got shorter or a read failed partway.
  Bytes b(st.st_size);
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::pread(fd, b.data() + done, b.size() - done, done);
    if (n <= 0) break;
    done += n;
  }
  b.resize(done);
  ::close(fd);
  return b;
}

// Truncates any existing content, so the file afterwards holds exactly these bytes.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Returns 0 when stat fails, the same value as for an empty file.
uint64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

// Little-endian: the byte at p holds the low bits. Wider reads and writes are built from two
// halves, with the low half first.
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) { return uint32_t(Le16(p)) | uint32_t(Le16(p + 2)) << 16; }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, uint16_t(v));
  PutLe16(p + 2, uint16_t(v >> 16));
}
void PutLe64(uint8_t* p, uint64_t v) {
  PutLe32(p, uint32_t(v));
  PutLe32(p + 4, uint32_t(v >> 32));
}

// ---- Page images --------------------------------------------------------------------------------

uint64_t Fnv1a(const uint8_t* p, size_t n) {
  // FNV-1a: each byte is XORed into the hash and then multiplied by the prime. ReadMeta recomputes
  // this over the same 56 bytes.
  uint64_t h = 14695981039346656037ULL;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ULL;
  }
  return h;
}

// Fields: id at 0, kind 0x04 at 8, the constant and the value 2 at 16 and 20 (both required by
// ReadMeta), page size at 24, root at 32, free-page list at 48, high-water mark at 56, and txid at
// 64. The checksum at 72 covers bytes 16..71. Everything else stays zero, which CheckStructure
// requires.
Bytes MetaPage(uint32_t P, uint64_t id, uint64_t txid, uint64_t root, uint64_t freelist,
               uint64_t hwm) {
  Bytes b(P, 0);
  PutLe64(&b[0], id);
  PutLe16(&b[8], 0x04);
  PutLe32(&b[16], 0xED0CDAED);
  PutLe32(&b[20], 2);
  PutLe32(&b[24], P);
  PutLe64(&b[32], root);
  PutLe64(&b[48], freelist);
  PutLe64(&b[56], hwm);
  PutLe64(&b[64], txid);
  PutLe64(&b[72], Fnv1a(&b[16], 56));
  return b;
}

namespace {

// Always adds one page. For size 4096 and P 4096 it gives 2 pages, matching walk's rule that the
// overflow count equals size / P (here 1).
size_t pagesFor(size_t size, uint32_t P) { return size / P + 1; }

}  // namespace

// Id 0 makes an inline image of exactly `size` bytes with overflow 0, so P is not used. Any other
// id pads to whole pages. Each 16-byte entry header holds the flags, the distance from that header
// to its key, the key size and the value size. Data is packed in entry order after all headers.
// For example, with two entries the first key starts at 48, so entry 0 (header at 16) stores 32.
Bytes LeafPage(uint32_t P, uint64_t id, const std::vector<LeafEntry>& entries) {
  size_t size = 16;
  for (auto& e : entries) size += 16 + e.key.size() + e.value.size();
  size_t pages = id == 0 ? 0 : pagesFor(size, P);
  Bytes b(id == 0 ? size : pages * P, 0);
  PutLe64(&b[0], id);
  PutLe16(&b[8], 0x02);
  PutLe16(&b[10], uint16_t(entries.size()));
  PutLe32(&b[12], id == 0 ? 0 : uint32_t(pages - 1));
  size_t off = 16 + 16 * entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = &b[16 + 16 * i];
    PutLe32(e, entries[i].flags);
    PutLe32(e + 4, uint32_t(off - (16 + 16 * i)));
    PutLe32(e + 8, uint32_t(entries[i].key.size()));
    PutLe32(e + 12, uint32_t(entries[i].value.size()));
    std::memcpy(&b[off], entries[i].key.data(), entries[i].key.size());
    off += entries[i].key.size();
    if (!entries[i].value.empty())
      std::memcpy(&b[off], entries[i].value.data(), entries[i].value.size());
    off += entries[i].value.size();
  }
  return b;
}

// Branch entry headers hold the distance to the key, the key size and the 64-bit child id. There
// are no values, so the keys are packed back to back after the headers.
Bytes BranchPage(uint32_t P, uint64_t id, const std::vector<BranchEntry>& entries) {
  size_t size = 16;
  for (auto& e : entries) size += 16 + e.key.size();
  size_t pages = pagesFor(size, P);
  Bytes b(pages * P, 0);
  PutLe64(&b[0], id);
  PutLe16(&b[8], 0x01);
  PutLe16(&b[10], uint16_t(entries.size()));
  PutLe32(&b[12], uint32_t(pages - 1));
  size_t off = 16 + 16 * entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = &b[16 + 16 * i];
    PutLe32(e, uint32_t(off - (16 + 16 * i)));
    PutLe32(e + 4, uint32_t(entries[i].key.size()));
    PutLe64(e + 8, entries[i].child);
    std::memcpy(&b[off], entries[i].key.data(), entries[i].key.size());
    off += entries[i].key.size();
  }
  return b;
}

// From 0xFFFF ids upward, the 16-bit count field holds 0xFFFF and the real count follows as 64
// bits at offset 16. When `pages` is 0 it is the rounded-up size; for example, 10 ids need 96
// bytes, which is one page.
Bytes FreelistPage(uint32_t P, uint64_t id, const std::vector<uint64_t>& ids, uint64_t pages) {
  bool long_form = ids.size() >= 0xFFFF;
  size_t size = 16 + (long_form ? 8 : 0) + 8 * ids.size();
  if (pages == 0) pages = (size + P - 1) / P;
  Bytes b(pages * P, 0);
  PutLe64(&b[0], id);
  PutLe16(&b[8], 0x10);
  PutLe16(&b[10], long_form ? 0xFFFF : uint16_t(ids.size()));
  PutLe32(&b[12], uint32_t(pages - 1));
  size_t off = 16;
  if (long_form) {
    PutLe64(&b[off], ids.size());
    off += 8;
  }
  for (uint64_t v : ids) {
    PutLe64(&b[off], v);
    off += 8;
  }
  return b;
}

// 16 bytes: the root page id, then the sequence. A root of 0 marks an inline bucket, whose leaf
// image follows these bytes.
std::string BucketValue(uint64_t root, uint64_t sequence) {
  std::string v(16, '\0');
  PutLe64(reinterpret_cast<uint8_t*>(v.data()), root);
  PutLe64(reinterpret_cast<uint8_t*>(v.data()) + 8, sequence);
  return v;
}

// The leaf is built with id 0, so its image is exactly as long as its data and the 4096 passed in
// has no effect.
std::string InlineBucket(uint64_t sequence, const std::vector<LeafEntry>& entries) {
  Bytes leaf = LeafPage(4096, 0, entries);
  return BucketValue(0, sequence) + std::string(leaf.begin(), leaf.end());
}

// Grows the image with zero bytes when needed. Pages placed later may overwrite earlier ones.
void Place(Bytes& file, uint32_t P, uint64_t id, const Bytes& page) {
  uint64_t off = id * P;
  if (file.size() < off + page.size()) file.resize(off + page.size(), 0);
  std::copy(page.begin(), page.end(), file.begin() + off);
}

// ---- Structural check ---------------------------------------------------------------------------

MetaInfo ReadMeta(const Bytes& file, uint32_t P, int slot) {
  // If the slot does not hold the 80 bytes of fields, the default MetaInfo is returned, which has
  // valid false.
  MetaInfo m;
  uint64_t at = uint64_t(slot) * P;
  if (file.size() < at + 80) return m;
  const uint8_t* p = &file[at];
  m.page_size = Le32(p + 24);
  m.root = Le64(p + 32);
  m.freelist = Le64(p + 48);
  m.hwm = Le64(p + 56);
  m.txid = Le64(p + 64);
  uint64_t sum = Le64(p + 72);
  // A stored checksum of 0 is accepted without being recomputed.
  m.valid =
      Le32(p + 16) == 0xED0CDAED && Le32(p + 20) == 2 && (sum == 0 || sum == Fnv1a(p + 16, 56));
  return m;
}

namespace {

// Compares as unsigned bytes, with a shorter prefix sorting first, so "a" < "ab" and "\xFF" > "b".
// The last line turns a bool into 1 for the greater case.
int compareKeys(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size();
}

// Accepts the powers of two from 2^15 through 2^30, and above that every multiple of 2^30. For
// example, 3 GiB passes and 48 KiB fails.
bool isStep(uint64_t size) {
  for (int i = 15; i <= 30; ++i) {
    if (size == (uint64_t(1) << i)) return true;
  }
  return size > (uint64_t(1) << 30) && size % (uint64_t(1) << 30) == 0;
}

// `owner[id]` names what claimed page id; empty means unclaimed. `err` keeps only the first
// failure, so later checks may go on running without hiding the original cause.
struct Checker {
  const Bytes& file;
  uint32_t P;
  uint64_t hwm;
  std::vector<std::string> owner;
  Structure& out;
  std::ostringstream err;

  bool fail(const std::string& msg) {
    if (err.tellp() == 0) err << msg;
    return false;
  }

  // Fails on a page at or above hwm before indexing owner, which has exactly hwm slots.
  bool mark(uint64_t id, const std::string& what) {
    if (id >= hwm) return fail("page " + std::to_string(id) + " (" + what + ") at or above hwm");
    if (!owner[id].empty()) {
      return fail("page " + std::to_string(id) + " used twice: " + owner[id] + " and " + what);
    }
    owner[id] = what;
    return true;
  }

  bool allZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (p[i]) return false;
    }
    return true;
  }

  struct Parsed {
    bool leaf = false;
    std::vector<LeafEntry> leaves;
    std::vector<BranchEntry> branches;
    size_t size = 0;
  };

  // Parses a page image at p covering `extent` bytes, checking the writer's exact layout.
  bool parse(const uint8_t* p, size_t extent, const std::string& where, Parsed* out) {
    uint16_t flags = Le16(p + 8);
    uint16_t count = Le16(p + 10);
    if (flags != 0x01 && flags != 0x02) return fail(where + ": kind " + std::to_string(flags));
    out->leaf = flags == 0x02;
    size_t off = 16 + 16 * size_t(count);
    if (off > extent) return fail(where + ": entries overrun");
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* e = p + 16 + 16 * i;
      uint32_t pos = out->leaf ? Le32(e + 4) : Le32(e);
      uint32_t ks = out->leaf ? Le32(e + 8) : Le32(e + 4);
      uint32_t vs = out->leaf ? Le32(e + 12) : 0;
      // Each stored offset is relative to its own header, so adding the header position back must
      // land exactly where the previous entry's data ended.
      if (16 + 16 * i + pos != off)
        return fail(where + ": entry " + std::to_string(i) + " not packed");
      if (off + ks + vs > extent) return fail(where + ": entry " + std::to_string(i) + " overruns");
      std::string key(reinterpret_cast<const char*>(p + off), ks);
      if (key.empty()) return fail(where + ": empty key");
      if (out->leaf) {
        uint32_t f = Le32(e);
        if (f & ~1u) return fail(where + ": entry flags " + std::to_string(f));
        out->leaves.push_back(
            {f, key, std::string(reinterpret_cast<const char*>(p + off + ks), vs)});
      } else {
        out->branches.push_back({key, Le64(e + 8)});
      }
      off += ks + vs;
    }
    out->size = off;
    if (!allZero(p + off, extent - off)) return fail(where + ": bytes after the data are not zero");
    // Strictly ascending keys.
    for (size_t i = 1; i < count; ++i) {
      const std::string& a = out->leaf ? out->leaves[i - 1].key : out->branches[i - 1].key;
      const std::string& b = out->leaf ? out->leaves[i].key : out->branches[i].key;
      if (compareKeys(a, b) >= 0)
        return fail(where + ": keys out of order at " + std::to_string(i));
    }
    return true;
  }

  // Walks a tree; returns its first key in *first. Keys must lie in [lo, hi) (hi empty: none).
  // *single_leaf tells whether the tree is one leaf without nested buckets, with its size.
  bool walk(uint64_t id, const std::string& bucket, const std::string* lo, const std::string* hi,
            std::string* first, int depth, size_t* leaf_size, bool* single_leaf) {
    if (depth > 64) return fail("tree too deep in " + bucket);
    if (id < 2 || id >= hwm || (id + 1) * P > file.size()) {
      return fail("bucket " + bucket + ": page " + std::to_string(id) + " out of range");
    }
    const uint8_t* p = &file[id * P];
    uint64_t overflow = Le32(p + 12);
    std::string where = "page " + std::to_string(id) + " of " + bucket;
    if (Le64(p) != id) return fail(where + ": header id " + std::to_string(Le64(p)));
    if ((id + overflow + 1) * P > file.size()) return fail(where + ": overflow beyond file");
    for (uint64_t k = 0; k <= overflow; ++k) {
      if (!mark(id + k, where)) return false;
    }
    Parsed pg;
    if (!parse(p, (overflow + 1) * P, where, &pg)) return false;
    // For example, a 5000-byte page with P 4096 must have overflow 1, and a 4095-byte page must
    // have overflow 0.
    if (overflow != pg.size / P)
      return fail(where + ": overflow " + std::to_string(overflow) + " for size " +
                  std::to_string(pg.size));
    size_t n = pg.leaf ? pg.leaves.size() : pg.branches.size();
    // Pages with at most 4 entries may overflow (large entries). Pages with more entries must fit
    // within one page.
    if (n > 4 && pg.size >= P) return fail(where + ": should have been split");
    // Only a root leaf may be empty, so an empty bucket is a single empty leaf.
    if (n == 0 && (!pg.leaf || depth > 0)) return fail(where + ": empty non-root page");
    if (n > 0) {
      const std::string& k0 = pg.leaf ? pg.leaves[0].key : pg.branches[0].key;
      const std::string& kl = pg.leaf ? pg.leaves[n - 1].key : pg.branches[n - 1].key;
      if (lo && compareKeys(k0, *lo) < 0) return fail(where + ": key below its branch key");
      if (hi && compareKeys(kl, *hi) >= 0)
        return fail(where + ": key at or above the next branch key");
      *first = k0;
    }
    *single_leaf = pg.leaf && depth == 0;
    *leaf_size = pg.size;
    if (pg.leaf) {
      for (auto& e : pg.leaves) {
        if (e.flags & 1) {
          *single_leaf = false;
          if (!nested(bucket.empty() ? e.key : bucket + "/" + e.key, e.value, where)) return false;
        } else if (bucket.empty()) {
          return fail(where + ": plain value in the root bucket");
        }
      }
      return true;
    }
    for (size_t i = 0; i < n; ++i) {
      // Child i must hold keys in [key i, key i+1); the last child inherits this page's upper
      // bound.
      const std::string* nhi = i + 1 < n ? &pg.branches[i + 1].key : hi;
      std::string child_first;
      size_t ls;
      bool sl;
      if (!walk(pg.branches[i].child, bucket, &pg.branches[i].key, nhi, &child_first, depth + 1,
                &ls, &sl)) {
        return false;
      }
      if (child_first != pg.branches[i].key)
        return fail(where + ": branch key " + std::to_string(i) + " is not its child's first key");
    }
    return true;
  }

  // A non-zero root means a separate tree, and the value must then be exactly the 16-byte header.
  // Root 0 means the leaf image follows inline.
  bool nested(const std::string& path, const std::string& value, const std::string& where) {
    if (value.size() < 16)
      return fail(where + ": bucket value of " + std::to_string(value.size()) + " bytes");
    const uint8_t* v = reinterpret_cast<const uint8_t*>(value.data());
    uint64_t root = Le64(v);
    if (root != 0) {
      if (value.size() != 16) return fail(where + ": bucket " + path + " value is not 16 bytes");
      std::string first;
      size_t ls = 0;
      bool single = false;
      if (!walk(root, path, nullptr, nullptr, &first, 0, &ls, &single)) return false;
      // A one-leaf tree holding at most a quarter of a page fails here, because it should have
      // been stored inline.
      if (single && ls <= P / 4) return fail("bucket " + path + " should be inline");
      return true;
    }
    // Recorded before the image is checked, so a failing inline bucket still appears in the map.
    out.inline_buckets[path] = value;
    const uint8_t* img = v + 16;
    size_t extent = value.size() - 16;
    if (extent < 16) return fail("bucket " + path + ": inline value too short");
    if (Le64(img) != 0 || Le16(img + 8) != 0x02 || Le32(img + 12) != 0) {
      return fail("bucket " + path + ": inline page header");
    }
    Parsed pg;
    if (!parse(img, extent, "inline bucket " + path, &pg)) return false;
    if (pg.size != extent) return fail("bucket " + path + ": inline value longer than its image");
    // Inline images are limited to a quarter of a page and may not contain buckets.
    if (pg.size > P / 4)
      return fail("bucket " + path + ": inline image of " + std::to_string(pg.size) + " bytes");
    for (auto& e : pg.leaves) {
      if (e.flags & 1) return fail("bucket " + path + ": inline bucket holds a bucket");
    }
    return true;
  }
};

}  // namespace

Structure CheckStructure(const Bytes& file) {
  Structure s;
  // Meta 0 is first read assuming 4096-byte pages, just to learn the real page size. Both metas
  // are then reread at that size.
  uint32_t P = 4096;
  if (file.size() >= 4096) {
    MetaInfo m0 = ReadMeta(file, 4096, 0);
    if (m0.valid) P = m0.page_size;
  }
  s.P = P;
  MetaInfo m0 = ReadMeta(file, P, 0), m1 = ReadMeta(file, P, 1);
  if (!m0.valid && !m1.valid) {
    s.error = "no valid meta page";
    return s;
  }
  MetaInfo a = m0, b = m1;
  // The higher txid wins; on a tie meta 0 is kept. If the winner is invalid, the other one is
  // used.
  if (m1.txid > m0.txid) std::swap(a, b);
  s.meta = a.valid ? a : b;
  const MetaInfo& m = s.meta;
  if (!isStep(file.size())) {
    s.error = "file length " + std::to_string(file.size()) + " is not a size step";
    return s;
  }
  if ((m.hwm + 1) * P > file.size()) {
    s.error = "high-water mark " + std::to_string(m.hwm) + " does not fit the file";
    return s;
  }
  for (int slot = 0; slot < 2; ++slot) {
    const uint8_t* p = &file[slot * P];
    MetaInfo mi = slot == 0 ? m0 : m1;
    if (!mi.valid) continue;
    if (Le64(p) != uint64_t(slot) || Le16(p + 8) != 0x04 || Le16(p + 10) != 0 ||
        Le32(p + 12) != 0 || Le32(p + 28) != 0 || Le64(p + 40) != 0) {
      s.error = "meta page " + std::to_string(slot) + " header or reserved fields";
      return s;
    }
    for (size_t i = 80; i < P; ++i) {
      if (p[i]) {
        s.error = "meta page " + std::to_string(slot) + " not zero after its fields";
        return s;
      }
    }
    // Transactions alternate between the slots: even txids belong in meta 0 and odd ones in meta
    // 1.
    if (mi.txid % 2 != uint64_t(slot)) {
      s.error =
          "meta page " + std::to_string(slot) + " holds transaction " + std::to_string(mi.txid);
      return s;
    }
  }

  // The vector gives one empty owner per page below the high-water mark.
  Checker c{file, P, m.hwm, std::vector<std::string>(m.hwm), s, {}};
  c.mark(0, "meta");
  c.mark(1, "meta");
  // Free-page list.
  if (m.freelist < 2 || m.freelist >= m.hwm) {
    s.error = "free-page list page out of range";
    return s;
  }
  const uint8_t* fl = &file[m.freelist * P];
  uint64_t fo = Le32(fl + 12);
  if (Le64(fl) != m.freelist || Le16(fl + 8) != 0x10) {
    s.error = "free-page list page header";
    return s;
  }
  if ((m.freelist + fo + 1) * P > file.size()) {
    s.error = "free-page list beyond the file";
    return s;
  }
  for (uint64_t k = 0; k <= fo; ++k) c.mark(m.freelist + k, "free-page list");
  s.freelist_pages = fo + 1;
  uint64_t count = Le16(fl + 10);
  size_t at = 16;
  if (count == 0xFFFF) {
    count = Le64(fl + 16);
    at = 24;
    // The long form is rejected for fewer than 0xFFFF ids, but reading continues so the ids are
    // still collected.
    if (count < 0xFFFF) c.fail("long form for " + std::to_string(count) + " ids");
  }
  if (at + 8 * count > (fo + 1) * P) {
    s.error = "free-page list overruns its pages";
    return s;
  }
  for (uint64_t i = 0; i < count; ++i) s.free_ids.push_back(Le64(fl + at + 8 * i));
  if (!c.allZero(fl + at + 8 * count, (fo + 1) * P - at - 8 * count))
    c.fail("free-page list padding");
  for (size_t i = 0; i < s.free_ids.size(); ++i) {
    // Free ids must be strictly ascending and at least 2. mark also rejects ids at or above hwm,
    // and pages already claimed by another owner.
    if (i > 0 && s.free_ids[i] <= s.free_ids[i - 1]) c.fail("free ids not ascending");
    if (s.free_ids[i] < 2) c.fail("free id below 2");
    c.mark(s.free_ids[i], "free");
  }
  // Trees.
  std::string first;
  size_t ls;
  bool sl;
  // The root tree is walked under the empty name, which enables the root-bucket rule in walk.
  c.walk(m.root, "", nullptr, nullptr, &first, 0, &ls, &sl);
  // Stops at the first error, so an earlier failure is not followed by a run of unused-page
  // messages.
  for (uint64_t id = 0; id < m.hwm && c.err.tellp() == 0; ++id) {
    if (c.owner[id].empty()) c.fail("page " + std::to_string(id) + " is used by nothing");
  }
  for (uint64_t id = 0; id < m.hwm; ++id) {
    // Every page claimed by walk has an owner starting with "page ", so this collects overflow
    // pages as well as first pages.
    if (c.owner[id].rfind("page ", 0) == 0) s.tree_pages.push_back(id);
  }
  s.error = c.err.str();
  return s;
}

// ---- Contents -----------------------------------------------------------------------------------

namespace {

// Recurses into nested buckets, joining names with "/". The nested bucket also stays listed in its
// parent with the value "<bucket>".
void readBucket(kv::Bucket* b, const std::string& path, Contents& out) {
  auto& entries = out[path];
  kv::Cursor c = b->NewCursor();
  for (auto it = c.First(); it; it = c.Next()) {
    std::string key(it->key);
    if (it->is_bucket) {
      entries[key] = "<bucket>";
      readBucket(b->GetBucket(key), path + "/" + key, out);
    } else {
      entries[key] = std::string(it->value);
    }
  }
}

}  // namespace

// Each top-level cursor entry is opened as a bucket and read into its own path.
Contents ReadContents(kv::Tx& tx) {
  Contents out;
  kv::Cursor c = tx.NewCursor();
  for (auto it = c.First(); it; it = c.Next()) {
    std::string name(it->key);
    readBucket(tx.GetBucket(name), name, out);
  }
  return out;
}

// Reads inside a read-only View. An error from View is stored under the key "<error>", so
// comparisons against the expected contents fail.
Contents ReadContents(kv::DB& db) {
  Contents out;
  base::Error err = db.View([&](kv::Tx& tx) -> base::Error {
    out = ReadContents(tx);
    return {};
  });
  if (err) out["<error>"][""] = err.Text();
  return out;
}

// ---- Fault-injecting file layer -----------------------------------------------------------------

void FaultControl::DropUnflushed(size_t keep) {
  // Reopens the last file opened through Opener. Writes are undone from the newest back to index
  // `keep`, so overlapping writes get their oldest bytes back. For example, with 5 unflushed
  // writes and keep 2, writes 4, 3 and 2 are undone and 0 and 1 stay. The whole list is cleared
  // afterwards.
  std::lock_guard<std::mutex> g(mu);
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) abort();
  for (size_t i = unflushed.size(); i > keep; --i) {
    const Undo& u = unflushed[i - 1];
    if (::pwrite(fd, u.before.data(), u.before.size(), u.off) != ssize_t(u.before.size())) abort();
  }
  ::fsync(fd);
  ::close(fd);
  unflushed.clear();
}

namespace {

class FaultFile : public platform::File {
 public:
  FaultFile(std::unique_ptr<platform::File> inner, std::shared_ptr<FaultControl> c)
      : inner_(std::move(inner)), c_(std::move(c)) {}

  const std::string& Path() const override { return inner_->Path(); }
  base::Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) override {
    return inner_->ReadAt(buf, n, off);
  }

  // Writes and flushes share the step counter. On the step equal to fail_at, nothing is written,
  // or half the bytes when `tear` is set, and an error is returned. In crash mode every later step
  // then fails too.
  base::Error WriteAt(std::span<const platform::WritePart> parts, uint64_t off) override {
    std::lock_guard<std::mutex> g(c_->mu);
    ++c_->steps;
    ++c_->writes;
    if (c_->dead) return base::Error::New("write: injected crash");
    Bytes data;
    for (auto& p : parts) {
      const uint8_t* d = static_cast<const uint8_t*>(p.data);
      data.insert(data.end(), d, d + p.size);
    }
    bool failing = c_->steps == c_->fail_at;
    size_t n = failing ? (c_->tear ? data.size() / 2 : 0) : data.size();
    if (n > 0) {
      // The old bytes are saved before writing. Bytes past the current end of the file are not
      // saved, so undoing restores the old content but does not shrink the file back.
      FaultControl::Undo u{off, Bytes(n)};
      auto [got, rerr] = inner_->ReadAt(u.before.data(), n, off);
      u.before.resize(got);
      c_->unflushed.push_back(std::move(u));
      platform::WritePart part{data.data(), n};
      if (base::Error err = inner_->WriteAt({&part, 1}, off)) return err;
    }
    if (failing) {
      if (c_->crash_mode) c_->dead = true;
      return base::Error::New("write: injected failure");
    }
    return {};
  }

  // A failing step returns before reaching the inner file. With skip_sync the flush is only
  // pretended, but the undo list is still cleared, so DropUnflushed can no longer roll those
  // writes back.
  base::Error Sync() override {
    std::lock_guard<std::mutex> g(c_->mu);
    ++c_->steps;
    ++c_->syncs;
    if (c_->dead) return base::Error::New("sync: injected crash");
    if (c_->steps == c_->fail_at) {
      if (c_->crash_mode) c_->dead = true;
      return base::Error::New("sync: injected failure");
    }
    if (!c_->skip_sync) {
      if (base::Error err = inner_->Sync()) return err;
    }
    c_->unflushed.clear();
    return {};
  }

  base::Result<uint64_t> Size() override { return inner_->Size(); }
  base::Error Truncate(uint64_t size) override { return inner_->Truncate(size); }
  base::Result<std::shared_ptr<const platform::Mapping>> Map(uint64_t size) override {
    return inner_->Map(size);
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<platform::File> inner_;
  std::shared_ptr<FaultControl> c_;
};

}  // namespace

// Records each opened path in the control, which DropUnflushed reopens. Every file opened this way
// shares the same counters and undo list.
kv::FileOpener Opener(std::shared_ptr<FaultControl> control) {
  return [control](const std::string& path, bool ro, bool create,
                   uint32_t mode) -> base::Result<std::unique_ptr<platform::File>> {
    auto [f, err] = platform::OpenFile(path, ro, create, mode);
    if (err) return {nullptr, err};
    {
      std::lock_guard<std::mutex> g(control->mu);
      control->path = path;
    }
    return {std::make_unique<FaultFile>(std::move(f), control), {}};
  };
}

}  // namespace kvtest
