// An independent reader of the database file layout. It shares no code with the engine on
// purpose: it is written from the layout alone, so that it can catch the engine's mistakes.
// Everything is read from one in-memory copy of the file, and every offset and length is checked
// against that copy before use.
#include "kv/check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/endian.h"
#include "base/escape.h"
#include "base/utf8.h"
#include "platform/os_error.h"

namespace kv {
namespace {

// A meta page validates only with this magic and this version. The default page size is used to
// read meta page 0 before its own page size is known.
constexpr uint32_t kMagic = 0xED0CDAED;
constexpr uint32_t kVersion = 2;
constexpr uint64_t kDefaultPageSize = 4096;

// Each page carries exactly one kind. Kinds are compared for equality, so any other bit pattern
// counts as unknown.
constexpr uint16_t kBranchPage = 0x01;
constexpr uint16_t kLeafPage = 0x02;
constexpr uint16_t kMetaPage = 0x04;
constexpr uint16_t kFreelistPage = 0x10;

constexpr uint64_t kHeaderSize = 16;  // page header: id, flags, count, overflow
constexpr uint64_t kEntrySize = 16;   // leaf and branch entries alike
// 16 bytes of page header, then magic, version, page size and meta flags at 4 bytes each, then
// root, sequence, free-list page, high-water mark, transaction id and checksum at 8 bytes each: 16
// + 16 + 48 = 80.
constexpr uint64_t kMetaSize = 80;    // header and meta fields; the rest of a meta page is zero
// The root page id, then the sequence, each 8 bytes. A root of 0 means the bucket's leaf image
// follows inline.
constexpr uint64_t kBucketHeaderSize = 16;
// The only leaf entry flag. It marks the value as a nested bucket.
constexpr uint32_t kBucketEntry = 0x01;

constexpr uint64_t kMaxKeySize = 32768;
constexpr uint64_t kMaxValueSize = 2147483646;
// Element counts are 16 bits wide. A tree page must stay below 0xFFFF, and a free-list page that
// holds 0xFFFF has its real count as a 64-bit number right after the page header.
constexpr uint64_t kLongForm = 0xFFFF;  // element count limit, and the long form's marker
// 2^48 - 1 bytes.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFFFFF;

// Far more levels than any real tree or bucket nesting has (a tree of 2^40 pages with two entries
// per branch is 40 deep); it only keeps a damaged file from exhausting the stack.
constexpr int kMaxDepth = 256;

// How much of a key or value a line shows.
constexpr size_t kShowBytes = 96;
// How many free ids the dump's free-list line shows before it gives the number of the rest.
constexpr size_t kShowIds = 32;

// The FNV-1a hash: each byte is xored in, then the running value is multiplied by the 64-bit FNV
// prime.
uint64_t fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint16_t le16(const uint8_t* p) { return base::LoadLE<uint16_t>(p); }
uint32_t le32(const uint8_t* p) { return base::LoadLE<uint32_t>(p); }
uint64_t le64(const uint8_t* p) { return base::LoadLE<uint64_t>(p); }

std::string num(uint64_t v) { return std::to_string(v); }

// A width above 0 pads with leading zeros, so flags print as 0x02 and checksums as 16 hex digits.
std::string hex(uint64_t v, int width = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

base::Error fail(std::string text) { return base::Error::New(std::move(text)); }

// Keys compare as unsigned bytes, a prefix first.
int compareKeys(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The length of the UTF-8 sequence at s[i] when it is a printable character, else 0. Control
// characters other than tab, newline and carriage return, DEL and the C1 controls are not
// printable; neither are overlong forms, surrogates or code points above U+10FFFF.
size_t printableAt(std::string_view s, size_t i) {
  // For example, "é" (bytes C3 A9) decodes to U+00E9 and counts as 2 bytes. C2 85 decodes to
  // U+0085, one of the C1 controls, and gives 0.
  const uint8_t c = static_cast<uint8_t>(s[i]);
  if (c < 0x80) return (c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  uint32_t cp = 0;
  const size_t len = base::Utf8SequenceLength(s, i, &cp);
  if (len == 0) return 0;
  if (cp >= 0x80 && cp <= 0x9F) return 0;
  return len;
}

bool isText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = printableAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A key or value for a person: "quoted text" when printable, 0x-hex otherwise; beyond `limit`
// bytes it is cut and its length given.
std::string show(std::string_view s, size_t limit = kShowBytes) {
  std::string out;
  if (isText(s)) {
    size_t cut = std::min(s.size(), limit);
    while (cut < s.size() && cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) --cut;
    out += '"';
    for (size_t i = 0; i < cut; ++i) {
      if (!base::AppendShortEscape(out, s[i])) out += s[i];
    }
    if (cut < s.size()) {
      out += "...\" (" + num(s.size()) + " bytes)";
    } else {
      out += '"';
    }
    return out;
  }
  static const char kDigits[] = "0123456789abcdef";
  size_t cut = std::min(s.size(), limit / 2);
  out = "0x";
  for (size_t i = 0; i < cut; ++i) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  if (cut < s.size()) out += "... (" + num(s.size()) + " bytes)";
  return out;
}

// The whole file, in memory.
struct File {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  // Comparing len with size - offset, and only after offset <= size is known, keeps the sum offset
  // + len from ever overflowing.
  bool has(uint64_t offset, uint64_t len) const { return offset <= size && len <= size - offset; }
};

// Reads in 1 MiB chunks until a read comes back short, then uses ferror to tell the end of the
// file from a failure. The size from the file system only sizes the reservation, and failing to
// get it is ignored.
base::Error readWholeFile(const std::string& path, std::string* out) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> fp(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!fp) return platform::OsError("open " + path);
  std::error_code ec;
  uintmax_t expected = std::filesystem::file_size(path, ec);
  if (!ec) out->reserve(static_cast<size_t>(expected));
  std::vector<char> buf(1 << 20);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), fp.get());
    out->append(buf.data(), n);
    if (n < buf.size()) break;
  }
  if (std::ferror(fp.get())) return platform::OsError("read " + path);
  return {};
}

// The size step at or above `want`: the file's length is always one of these.
uint64_t sizeStep(uint64_t want, uint64_t pageSize) {
  for (int shift = 15; shift <= 30; ++shift) {
    if (want <= (uint64_t{1} << shift)) return uint64_t{1} << shift;
  }
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  uint64_t size = want;
  if (size % kGiB != 0) size += kGiB - size % kGiB;
  if (size % pageSize != 0) size += pageSize - size % pageSize;
  return size;
}

// ---- meta pages ----

struct Meta {
  uint64_t index = 0;     // where it sits: page 0 or page 1
  uint64_t offset = 0;    // its page's offset in the file
  bool readable = false;  // the file holds its 80 bytes
  uint64_t pageId = 0;
  uint16_t flags = 0;
  uint16_t count = 0;
  uint32_t overflow = 0;
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t pageSize = 0;
  uint32_t metaFlags = 0;
  uint64_t root = 0;
  uint64_t sequence = 0;
  uint64_t freelist = 0;
  uint64_t highWater = 0;
  uint64_t txid = 0;
  uint64_t checksum = 0;
  // The hash of bytes 16 to 71, which is every meta field but the checksum itself. It is always
  // computed so that the dump can show it, even when a zero checksum skips the comparison.
  uint64_t computed = 0;
  std::string err;  // the open's verdict: empty when it validates
  bool valid() const { return readable && err.empty(); }
};

// Reads the meta page at `offset` and validates it as the open does: magic, version, checksum,
// in this order; a checksum of 0 is taken without computing the hash.
Meta readMeta(const File& f, uint64_t index, uint64_t offset) {
  Meta m;
  m.index = index;
  m.offset = offset;
  if (!f.has(offset, kMetaSize)) {
    m.err = "meta page " + num(index) + " lies beyond the end of the file";
    return m;
  }
  const uint8_t* p = f.data + offset;
  m.readable = true;
  m.pageId = le64(p);
  m.flags = le16(p + 8);
  m.count = le16(p + 10);
  m.overflow = le32(p + 12);
  m.magic = le32(p + 16);
  m.version = le32(p + 20);
  m.pageSize = le32(p + 24);
  m.metaFlags = le32(p + 28);
  m.root = le64(p + 32);
  m.sequence = le64(p + 40);
  m.freelist = le64(p + 48);
  m.highWater = le64(p + 56);
  m.txid = le64(p + 64);
  m.checksum = le64(p + 72);
  m.computed = fnv1a64(p + 16, 56);
  if (m.magic != kMagic) {
    m.err = "invalid database";
  } else if (m.version != kVersion) {
    m.err = "version mismatch";
  } else if (m.checksum != 0 && m.checksum != m.computed) {
    m.err = "checksum error";
  }
  return m;
}

// The open's view of a file: its page size, both meta pages and the current one.
struct Layout {
  uint64_t pageSize = kDefaultPageSize;
  bool pageSizeFromMeta = false;
  Meta metas[2];
  int current = -1;
  base::Error err;  // set when the open would fail
};

// Settles on a page size first: meta page 0 is read at the default size, and its own size is used
// only if it validates. Then two pages must fit in the file, both meta pages are read, and the
// current one is picked. A file whose meta page 0 fails its checksum is read at 4096 bytes,
// whatever size it was written with.
Layout locate(const File& f) {
  Layout l;
  // The page size comes from page 0's meta when the first 4096 bytes are there and validate.
  if (f.size >= kDefaultPageSize) {
    Meta first = readMeta(f, 0, 0);
    if (first.valid()) {
      l.pageSize = first.pageSize;
      l.pageSizeFromMeta = true;
    }
  }
  // A page size taken from the file can be anything, 0 included. It is rejected here before any
  // later step divides by it or uses it as an offset.
  if (l.pageSize < kMetaSize) {
    l.err = fail("meta page 0: page size " + num(l.pageSize) + " cannot hold a meta page (" +
                 num(kMetaSize) + " bytes)");
    return l;
  }
  if (f.size < 2 * l.pageSize) {
    l.err = fail("file size too small: " + num(f.size) + " bytes, below two pages of " +
                 num(l.pageSize) + " bytes");
    return l;
  }
  l.metas[0] = readMeta(f, 0, 0);
  l.metas[1] = readMeta(f, 1, l.pageSize);
  const Meta& m0 = l.metas[0];
  const Meta& m1 = l.metas[1];
  if (!m0.valid() && !m1.valid()) {
    l.err = fail(m0.err + ": both meta pages fail validation (page 0: " + m0.err +
                 "; page 1: " + m1.err + ")");
    return l;
  }
  // The higher transaction id wins if it validates, else the other; page 0 first on a tie.
  int higher = m1.txid > m0.txid ? 1 : 0;
  l.current = l.metas[higher].valid() ? higher : 1 - higher;
  return l;
}

// ---- tree pages ----

struct Entry {
  uint32_t flags = 0;   // leaf entries
  uint64_t keyPos = 0;  // offset of the key from the node's first byte
  std::string_view key;
  std::string_view value;  // leaf entries
  uint64_t child = 0;      // branch entries
};

struct Node {
  uint64_t pageId = 0;
  uint16_t flags = 0;
  uint32_t overflow = 0;
  std::vector<Entry> entries;
  // For example, a leaf with two entries, each a 3-byte key and a 5-byte value, comes to 16 + 2 ×
  // (16 + 3 + 5) = 64 bytes.
  uint64_t size = 0;  // the image's size by the writer's rule: 16 + sum of (16 + key + value)
  bool leaf() const { return flags == kLeafPage; }
};

std::string kindName(uint16_t flags) {
  switch (flags) {
    case kBranchPage:
      return "branch";
    case kLeafPage:
      return "leaf";
    case kMetaPage:
      return "meta";
    case kFreelistPage:
      return "free-list";
    default:
      return "unknown (flags " + hex(flags, 2) + ")";
  }
}

// Reads the node image of `n` bytes at `p` (a page run, or an inline bucket's leaf image),
// bounds-checking every entry, key and value. `where` names it in errors.
base::Error parseNode(const uint8_t* p, uint64_t n, const std::string& where, Node* node) {
  if (n < kHeaderSize) return fail(where + ": " + num(n) + " bytes cannot hold a page header");
  node->pageId = le64(p);
  node->flags = le16(p + 8);
  uint64_t count = le16(p + 10);
  node->overflow = le32(p + 12);
  if (node->flags != kBranchPage && node->flags != kLeafPage) {
    return fail(where + ": page flags " + hex(node->flags, 2) + " (a " + kindName(node->flags) +
                " page) where a branch (0x01) or leaf (0x02) " + "page belongs");
  }
  // Only a free-list page may use the long form, so a count of 0xFFFF or more is damage on a tree
  // page.
  if (count >= kLongForm) {
    return fail(where + ": element count " + num(count) + " is above the limit of 65534");
  }
  if (kHeaderSize + kEntrySize * count > n) {
    return fail(where + ": " + num(count) + " entries do not fit in its " + num(n) + " bytes");
  }
  bool leaf = node->leaf();
  node->entries.resize(count);
  node->size = kHeaderSize;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t at = kHeaderSize + kEntrySize * i;
    const uint8_t* e = p + at;
    Entry& entry = node->entries[i];
    uint64_t keyOffset, keyLen, valueLen = 0;
    if (leaf) {
      // A leaf entry holds flags, key offset, key length and value length at 4 bytes each. A
      // branch entry holds key offset and key length at 4 bytes each, then the child page id at 8
      // bytes. The value follows its key directly.
      entry.flags = le32(e);
      keyOffset = le32(e + 4);
      keyLen = le32(e + 8);
      valueLen = le32(e + 12);
    } else {
      keyOffset = le32(e);
      keyLen = le32(e + 4);
      entry.child = le64(e + 8);
    }
    auto what = [&] { return where + ", entry " + num(i); };
    if (keyLen == 0) return fail(what() + ": empty key");
    if (keyLen > kMaxKeySize) {
      return fail(what() + ": key of " + num(keyLen) + " bytes, above the limit of 32768");
    }
    if (valueLen > kMaxValueSize) {
      return fail(what() + ": value of " + num(valueLen) + " bytes, above the limit of 2147483646");
    }
    // The key offset counts from the entry's own position, not from the start of the page.
    entry.keyPos = at + keyOffset;
    // keyPos is tested against n first, so n - keyPos cannot wrap around. The size limits above
    // keep keyLen + valueLen from overflowing.
    if (entry.keyPos > n || keyLen + valueLen > n - entry.keyPos) {
      return fail(what() + ": its key and value (" + num(keyLen) + " + " + num(valueLen) +
                  " bytes at offset " + num(entry.keyPos) + ") run past the end of its " + num(n) +
                  " bytes");
    }
    const char* k = reinterpret_cast<const char*>(p + entry.keyPos);
    entry.key = std::string_view(k, keyLen);
    entry.value = std::string_view(k + keyLen, valueLen);
    node->size += kEntrySize + keyLen + valueLen;
  }
  return {};
}

// The writer's placement: keys and values right after the entry array, in entry order, with
// nothing between them and only zero bytes after them up to `n`.
base::Error checkPlacement(const uint8_t* p, uint64_t n, const Node& node,
                           const std::string& where) {
  // For two entries the data starts at 16 + 2 × 16 = 48. If the first key is 3 bytes and its value
  // 5, the second key must sit at 56.
  uint64_t pos = kHeaderSize + kEntrySize * node.entries.size();
  for (size_t i = 0; i < node.entries.size(); ++i) {
    const Entry& e = node.entries[i];
    if (e.keyPos != pos) {
      return fail(where + ", entry " + num(i) + ": key at offset " + num(e.keyPos) +
                  ", where the writer puts it at offset " + num(pos) +
                  " (keys and values packed in entry order after the entries)");
    }
    pos += e.key.size() + e.value.size();
  }
  for (uint64_t i = pos; i < n; ++i) {
    if (p[i] != 0) {
      return fail(where + ": byte " + num(i) + " (after the data, which ends at " + num(pos) +
                  ") is " + hex(p[i], 2) + ", not zero");
    }
  }
  return {};
}

// ---- the check ----

class Checker {
 public:
  explicit Checker(File f) : f_(f) {}

  // The order matters. checkLength has to pass before any page below the high-water mark is read,
  // because that check is what puts those pages inside the file. After that come the meta pages,
  // the free list and the tree walk, each marking its pages in owners_. A page left unmarked at
  // the end is reported.
  base::Error run(CheckSummary* s) {
    s->fileSize = f_.size;
    Layout l = locate(f_);
    if (l.err) return l.err;
    p_ = l.pageSize;
    pageSizeFromMeta_ = l.pageSizeFromMeta;
    s->pageSize = static_cast<uint32_t>(p_);
    const Meta& cur = l.metas[l.current];
    const Meta& other = l.metas[1 - l.current];
    s->metaPage = l.current;
    s->txid = cur.txid;
    h_ = cur.highWater;
    s->highWater = h_;

    if (auto err = checkMeta(cur)) return err;
    if (other.valid()) {
      if (auto err = checkMeta(other)) return err;
      // A valid other meta page must be exactly one commit behind: with 8 current, it must carry
      // 7.
      if (other.txid + 1 != cur.txid) {
        return fail("meta page " + num(other.index) + " carries transaction id " + num(other.txid) +
                    ", but the other meta page is one commit ahead of it (" + num(cur.txid) + ")");
      }
      if (other.highWater > cur.highWater) {
        return fail("meta page " + num(other.index) + " has high-water mark " +
                    num(other.highWater) + ", above the current meta page's " + num(cur.highWater) +
                    "; the mark never falls");
      }
    } else {
      s->notes.push_back("meta page " + num(other.index) + " fails validation (" + other.err +
                         "), as an interrupted commit leaves it; the file is read at meta page " +
                         num(cur.index));
    }

    if (auto err = checkLength()) return err;

    // One Owner per page below the high-water mark. mark and walkPage index it directly, so
    // callers keep every id below h_.
    owners_.assign(h_, Owner{});
    if (auto err = mark(0, 2, kMetaUse, 0)) return err;
    if (auto err = checkFreelist(cur)) return err;
    names_.assign(1, std::string());
    // The root bucket's tree has number 0, may hold only buckets, and counts depth from 0.
    Tree root(0, true, 0);
    PageFacts facts;
    if (auto err = walkPage(root, cur.root, "meta page " + num(cur.index) + " (the root bucket)", 0,
                            &facts)) {
      return err;
    }
    for (uint64_t id = 2; id < h_; ++id) {
      if (owners_[id].use == kUnused) {
        return fail("page " + num(id) + " is below the high-water mark " + num(h_) +
                    " but is not a meta page, a tree page, a free-list page or listed as free");
      }
    }
    s->treePages = treePages_;
    s->freelistPages = freelistPages_;
    s->freeIds = freeIds_;
    s->buckets = buckets_;
    s->inlineBuckets = inlineBuckets_;
    s->keys = keys_;
    return {};
  }

 private:
  enum : uint8_t { kUnused, kMetaUse, kBranchUse, kLeafUse, kFreelistUse, kFreeUse };
  struct Owner {
    uint8_t use = kUnused;
    uint32_t bucket = 0;
    uint64_t first = 0;  // the first page of its run
  };
  // One bucket's walk: the last key seen, for the order across its leaves.
  struct Tree {
    Tree(uint32_t b, bool root, int depth) : bucket(b), rootBucket(root), rootDepth(depth) {}
    uint32_t bucket;
    bool rootBucket;
    int rootDepth;  // the depth the walk counts at its root
    int leafDepth = -1;
    uint64_t leafDepthPage = 0;
    bool any = false;
    std::string_view lastKey;
    uint64_t lastPage = 0;
  };
  // What a parent needs to know of a page it walked.
  struct PageFacts {
    uint16_t flags = 0;
    uint64_t count = 0;
    bool nested = false;  // a leaf holding a nested bucket
    uint64_t size = 0;
    std::string_view firstKey;
  };

  std::string metaWhere(const Meta& m) const { return "meta page " + num(m.index); }

  // Checks what validation leaves open: the header fields, the page size the file is being read
  // with, the reserved fields, and that the ids fall in range. It also checks that the transaction
  // id's parity matches the meta page, so id 7 belongs on page 1. The rest of the page after the
  // first 80 bytes must be zero.
  base::Error checkMeta(const Meta& m) const {
    std::string where = metaWhere(m);
    if (m.pageId != m.index) return fail(where + ": page id field is " + num(m.pageId));
    if (m.flags != kMetaPage) {
      return fail(where + ": page flags " + hex(m.flags, 2) + ", a meta page has 0x04");
    }
    if (m.count != 0) return fail(where + ": element count " + num(m.count) + ", must be 0");
    if (m.overflow != 0) return fail(where + ": overflow count " + num(m.overflow) + ", must be 0");
    if (m.pageSize != p_) {
      return fail(where + " records page size " + num(m.pageSize) +
                  ", but the file is read with page size " + num(p_) +
                  (pageSizeFromMeta_ ? " (from meta page 0)"
                                     : " (the default, since meta page 0 does not validate)"));
    }
    if (m.metaFlags != 0) {
      return fail(where + ": meta flags " + hex(m.metaFlags) + "; they are reserved, never set");
    }
    if (m.sequence != 0) {
      return fail(where + ": root bucket sequence " + num(m.sequence) +
                  "; this program never raises it from 0");
    }
    if (m.txid % 2 != m.index) {
      return fail(where + " carries transaction id " + num(m.txid) +
                  ", but transaction t writes meta page t mod 2");
    }
    if (m.highWater < 4) {
      return fail(where + ": high-water mark " + num(m.highWater) +
                  " leaves no room for two meta pages, a free-list page and a root page");
    }
    if (m.root < 2 || m.root >= m.highWater) {
      return fail(where + ": root page id " + num(m.root) +
                  " is out of range (2 to below the high-water mark " + num(m.highWater) + ")");
    }
    if (m.freelist < 2 || m.freelist >= m.highWater) {
      return fail(where + ": free-list page id " + num(m.freelist) +
                  " is out of range (2 to below the high-water mark " + num(m.highWater) + ")");
    }
    // locate has already made sure the file holds both meta pages in full, so these p_ bytes can
    // be read.
    const uint8_t* p = f_.data + m.offset;
    for (uint64_t i = kMetaSize; i < p_; ++i) {
      if (p[i] != 0) {
        return fail(where + ": byte " + num(i) + " is " + hex(p[i], 2) +
                    "; a meta page is zero after its first 80 bytes");
      }
    }
    return {};
  }

  // The length rule: every page below the high-water mark is in the file, an allocation at the
  // mark always grows the file to leave room for one page more, and the length is a size step.
  base::Error checkLength() const {
    uint64_t size = f_.size;
    if (size > kMaxFileSize) {
      return fail("file length " + num(size) + " is above the limit of 0xFFFFFFFFFFFF bytes");
    }
    // Comparing against size / p_ cannot overflow, whereas h_ × p_ could for a damaged mark. Once
    // this passes, the product on the next test stays within size + p_.
    if (h_ > size / p_) {
      return fail("file is truncated: its " + num(size) + " bytes end inside page " +
                  num(size / p_) + ", below the high-water mark " + num(h_) + " (" + num(h_) +
                  " pages of " + num(p_) + " bytes need " + num(h_ * p_) + ")");
    }
    if ((h_ + 1) * p_ > size) {
      return fail("file length " + num(size) + " is below the room the high-water mark " + num(h_) +
                  " needs: (" + num(h_) + " + 1) x " + num(p_) + " = " + num((h_ + 1) * p_) +
                  " bytes");
    }
    uint64_t step = sizeStep(size, p_);
    if (step != size) {
      return fail("file length " + num(size) + " is not a size step (32768, 65536, ... bytes); " +
                  "the step at or above it is " + num(step));
    }
    return {};
  }

  std::string bucketLabel(uint32_t bucket) const {
    return bucket == 0 ? "the root bucket" : "bucket " + names_[bucket];
  }

  std::string useText(uint64_t id, uint8_t use, uint32_t bucket, uint64_t first) const {
    switch (use) {
      case kMetaUse:
        return "a meta page";
      case kBranchUse:
      case kLeafUse: {
        std::string kind = use == kBranchUse ? "branch" : "leaf";
        if (id == first) return "the " + kind + " page of " + bucketLabel(bucket);
        return "an overflow page of " + kind + " page " + num(first) + " of " + bucketLabel(bucket);
      }
      case kFreelistUse:
        if (id == first) return "the free-list page";
        return "an overflow page of free-list page " + num(first);
      case kFreeUse:
        return "an id listed in the free list";
      default:
        return "unused";
    }
  }

  // Records that pages first .. first+n-1 are used; each may be used once only.
  base::Error mark(uint64_t first, uint64_t n, uint8_t use, uint32_t bucket) {
    for (uint64_t id = first; id < first + n; ++id) {
      const Owner& o = owners_[id];
      if (o.use != kUnused) {
        return fail("page " + num(id) + " is used twice: as " +
                    useText(id, o.use, o.bucket, o.first) + " and as " +
                    useText(id, use, bucket, first));
      }
    }
    for (uint64_t id = first; id < first + n; ++id) owners_[id] = Owner{use, bucket, first};
    return {};
  }

  // The id is below h_, and checkLength put every such page in the file. The overflow test keeps
  // the run below the mark as well.
  base::Error checkFreelist(const Meta& m) {
    uint64_t id = m.freelist;  // in range: checkMeta saw to it
    const uint8_t* p = f_.data + id * p_;
    std::string where = "free-list page " + num(id);
    if (le64(p) != id) return fail(where + ": page id field is " + num(le64(p)));
    uint16_t flags = le16(p + 8);
    if (flags != kFreelistPage) {
      return fail(where + " (named by " + metaWhere(m) + "): page flags " + hex(flags, 2) + " (a " +
                  kindName(flags) + " page), a free-list page has 0x10");
    }
    uint64_t overflow = le32(p + 12);
    if (overflow >= h_ - id) {
      return fail(where + ": overflow count " + num(overflow) + " runs past the high-water mark " +
                  num(h_));
    }
    if (auto err = mark(id, overflow + 1, kFreelistUse, 0)) return err;
    freelistPages_ = overflow + 1;
    uint64_t n = (overflow + 1) * p_;
    uint64_t count = le16(p + 10);
    uint64_t start = kHeaderSize;
    // Lists of 65535 ids or more store 0xFFFF in the header and the real count in the next 8
    // bytes, which moves the ids 8 bytes along.
    if (count == kLongForm) {
      if (n < kHeaderSize + 8) return fail(where + ": no room for the long form's count");
      count = le64(p + kHeaderSize);
      start += 8;
      if (count < kLongForm) {
        return fail(where + ": long form (element count 0xFFFF) with a count of " + num(count) +
                    "; lists of fewer than 65535 ids use the short form");
      }
    }
    // Dividing the room by 8, rather than multiplying the count by 8, keeps a damaged 64-bit count
    // from overflowing.
    if (count > (n - start) / 8) {
      return fail(where + ": " + num(count) + " ids do not fit in its " + num(overflow + 1) +
                  " page(s)");
    }
    uint64_t end = start + 8 * count;
    uint64_t prev = 0;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t free = le64(p + start + 8 * i);
      if (free < 2) {
        return fail(where + ": lists page " + num(free) + "; the meta pages are never free");
      }
      if (free >= h_) {
        return fail(where + ": lists page " + num(free) + ", at or above the high-water mark " +
                    num(h_));
      }
      if (i > 0 && free <= prev) {
        return fail(where + ": id " + num(free) + " (position " + num(i) + ") follows " +
                    num(prev) + "; the ids must strictly ascend");
      }
      prev = free;
      if (auto err = mark(free, 1, kFreeUse, 0)) return err;
    }
    freeIds_ = count;
    for (uint64_t i = end; i < n; ++i) {
      if (p[i] != 0) {
        return fail(where + ": byte " + num(i) + " (after the ids, which end at " + num(end) +
                    ") is " + hex(p[i], 2) + ", not zero");
      }
    }
    // The commit sizes the list before taking its pages: floor(S/P)+1 pages with
    // S = 16 + 8 x (ids before the allocation), which are the ids now listed, plus the list's own
    // pages when they came out of the list rather than from the high-water mark.
    uint64_t fromMark = (kHeaderSize + 8 * count) / p_;
    uint64_t fromList = (kHeaderSize + 8 * (count + overflow + 1)) / p_;
    if (overflow != fromMark && overflow != fromList) {
      return fail(where + ": overflow count " + num(overflow) + " for " + num(count) +
                  " ids; the list takes floor(S/P) pages more, which is " + num(fromMark) +
                  (fromList != fromMark
                       ? " (or " + num(fromList) + " when its pages came out of the list)"
                       : std::string()));
    }
    return {};
  }

  // Walks the page `id` of tree `t` and everything below it. `from` names the referrer.
  base::Error walkPage(Tree& t, uint64_t id, const std::string& from, int depth, PageFacts* facts) {
    if (depth > kMaxDepth) {
      return fail(from + ": page " + num(id) + " lies more than " + num(kMaxDepth) +
                  " levels deep");
    }
    if (id < 2 || id >= h_) {
      return fail(from + ": page id " + num(id) +
                  " is out of range (tree pages lie from 2 to below the high-water mark " +
                  num(h_) + ")");
    }
    // A page met before is reported as such before its content is judged: the content may well
    // be another page's overflow data.
    if (owners_[id].use != kUnused) {
      const Owner& o = owners_[id];
      return fail("page " + num(id) + " is used twice: as " +
                  useText(id, o.use, o.bucket, o.first) + " and as a page of " +
                  bucketLabel(t.bucket) + " (reached from " + from + ")");
    }
    const uint8_t* p = f_.data + id * p_;
    uint16_t flags = le16(p + 8);
    std::string where =
        (flags == kBranchPage || flags == kLeafPage ? kindName(flags) + " page " : "page ") +
        num(id) + " of " + bucketLabel(t.bucket);
    if (flags != kBranchPage && flags != kLeafPage) {
      return fail(where + " (reached from " + from + "): page flags " + hex(flags, 2) + " (a " +
                  kindName(flags) + " page), where a branch (0x01) or leaf (0x02) page belongs");
    }
    if (le64(p) != id) return fail(where + ": page id field is " + num(le64(p)));
    uint64_t overflow = le32(p + 12);
    // id is below h_, so h_ - id is at least 1 and the run of overflow + 1 pages ends at or below
    // the mark.
    if (overflow >= h_ - id) {
      return fail(where + ": overflow count " + num(overflow) + " runs past the high-water mark " +
                  num(h_));
    }
    if (auto err = mark(id, overflow + 1, flags == kBranchPage ? kBranchUse : kLeafUse, t.bucket)) {
      return err;
    }
    treePages_ += overflow + 1;
    uint64_t n = (overflow + 1) * p_;
    Node node;
    if (auto err = parseNode(p, n, where, &node)) return err;
    // For example, a 5000-byte image on 4096-byte pages takes floor(5000 / 4096) = 1 page more.
    if (node.overflow != node.size / p_) {
      return fail(where + ": overflow count " + num(node.overflow) + ", but its image of " +
                  num(node.size) + " bytes takes floor(" + num(node.size) + "/" + num(p_) +
                  ") = " + num(node.size / p_) + " pages more");
    }
    if (auto err = checkPlacement(p, n, node, where)) return err;
    facts->flags = node.flags;
    facts->count = node.entries.size();
    facts->size = node.size;
    if (!node.entries.empty()) facts->firstKey = node.entries[0].key;
    if (node.leaf()) {
      // Splits and merges keep a tree balanced: every leaf lies as deep as every other.
      if (t.leafDepth < 0) {
        t.leafDepth = depth;
        t.leafDepthPage = id;
      } else if (depth != t.leafDepth) {
        return fail(where + " lies " + num(depth - t.rootDepth) +
                    " levels below the root, but leaf page " + num(t.leafDepthPage) + " lies " +
                    num(t.leafDepth - t.rootDepth) + "; every leaf of a tree is at the same depth");
      }
      return walkLeaf(t, id, node, where, depth, facts);
    }
    return walkBranch(t, node, where, depth);
  }

  // lastKey outlives a single leaf because walkBranch visits children left to right, so a tree's
  // leaves arrive in key order. The key views point into the file image, which outlives the walk.
  base::Error checkOrder(Tree& t, uint64_t page, size_t i, std::string_view key,
                         const std::string& where) {
    if (t.any && compareKeys(key, t.lastKey) <= 0) {
      if (i > 0) {
        return fail(where + ", entry " + num(i) + ": key " + show(key) +
                    " does not follow the key before it, " + show(t.lastKey) +
                    "; keys must strictly ascend");
      }
      return fail(where + ", entry 0: key " + show(key) + " does not follow " + show(t.lastKey) +
                  ", the last key of leaf page " + num(t.lastPage) +
                  "; keys must strictly ascend across the leaves of a tree");
    }
    t.any = true;
    t.lastKey = key;
    t.lastPage = page;
    return {};
  }

  // A nested bucket is walked as soon as its entry is met, with its own Tree, so the parent's last
  // key and leaf depth are not disturbed.
  base::Error walkLeaf(Tree& t, uint64_t page, const Node& node, const std::string& where,
                       int depth, PageFacts* facts) {
    for (size_t i = 0; i < node.entries.size(); ++i) {
      const Entry& e = node.entries[i];
      auto what = [&] { return where + ", entry " + num(i); };
      if ((e.flags & ~kBucketEntry) != 0) {
        return fail(what() + ": entry flags " + hex(e.flags) +
                    "; 0x01 (a nested bucket) is the only flag");
      }
      if (auto err = checkOrder(t, page, i, e.key, where)) return err;
      if (e.flags & kBucketEntry) {
        facts->nested = true;
        if (auto err = walkBucket(t.bucket, e.key, e.value, what(), depth)) return err;
      } else if (t.rootBucket) {
        return fail(what() + ": the root bucket holds a plain value under key " + show(e.key) +
                    "; its entries are all buckets");
      } else {
        ++keys_;
      }
    }
    return {};
  }

  // Keys must ascend, every child must have entries, and each key must equal its child's first
  // key. For example, an entry "m" whose child starts at "n" fails.
  base::Error walkBranch(Tree& t, const Node& node, const std::string& where, int depth) {
    if (node.entries.empty()) return fail(where + ": a branch page without entries");
    for (size_t i = 1; i < node.entries.size(); ++i) {
      if (compareKeys(node.entries[i].key, node.entries[i - 1].key) <= 0) {
        return fail(where + ", entry " + num(i) + ": key " + show(node.entries[i].key) +
                    " does not follow the key before it, " + show(node.entries[i - 1].key) +
                    "; keys must strictly ascend");
      }
    }
    for (size_t i = 0; i < node.entries.size(); ++i) {
      const Entry& e = node.entries[i];
      std::string what = where + ", entry " + num(i);
      PageFacts child;
      if (auto err = walkPage(t, e.child, what, depth + 1, &child)) return err;
      if (child.count == 0) {
        return fail(what + ": its child page " + num(e.child) +
                    " is empty; an empty node is dropped from its parent");
      }
      if (compareKeys(child.firstKey, e.key) != 0) {
        return fail(what + ": key " + show(e.key) +
                    " differs from the first key of its child page " + num(e.child) + ", " +
                    show(child.firstKey));
      }
    }
    return {};
  }

  // A nested bucket: the entry `name` of bucket `parent`, with its bucket value.
  base::Error walkBucket(uint32_t parent, std::string_view name, std::string_view value,
                         const std::string& from, int depth) {
    uint32_t bucket = static_cast<uint32_t>(names_.size());
    names_.push_back(parent == 0 ? show(name, 48) : names_[parent] + "/" + show(name, 48));
    ++buckets_;
    std::string label = bucketLabel(bucket);
    if (value.size() < kBucketHeaderSize) {
      return fail(from + ": " + label + " has a value of " + num(value.size()) +
                  " bytes, shorter than a bucket header (16)");
    }
    const uint8_t* v = reinterpret_cast<const uint8_t*>(value.data());
    uint64_t root = le64(v);
    if (root != 0) {
      if (value.size() != kBucketHeaderSize) {
        return fail(from + ": " + label + " has its own pages (root page " + num(root) +
                    "), so its value is the 16-byte bucket header alone, but it has " +
                    num(value.size()) + " bytes");
      }
      Tree t(bucket, false, depth + 1);
      PageFacts facts;
      if (auto err = walkPage(t, root, from + " (" + label + ")", depth + 1, &facts)) return err;
      // Applies the same rule as the writer's inline test. On 4096-byte pages, a bucket whose tree
      // is one 900-byte leaf with no nested buckets should have been stored inline.
      if (facts.flags == kLeafPage && !facts.nested && facts.size <= p_ / 4) {
        return fail(label + " (root page " + num(root) + ") should be inline: its tree is one " +
                    "leaf without nested buckets, of " + num(facts.size) +
                    " bytes, at most P/4 = " + num(p_ / 4));
      }
      return {};
    }

    // Inline: the bucket header, then the image of its single leaf page.
    ++inlineBuckets_;
    std::string where = "inline " + label;
    if (value.size() < kBucketHeaderSize + kHeaderSize) {
      return fail(from + ": " + where + " has a value of " + num(value.size()) +
                  " bytes, shorter than a bucket header and a page header (32)");
    }
    const uint8_t* img = v + kBucketHeaderSize;
    uint64_t n = value.size() - kBucketHeaderSize;
    Node node;
    if (auto err = parseNode(img, n, where, &node)) return err;
    if (!node.leaf()) {
      return fail(where + ": page flags " + hex(node.flags, 2) +
                  "; an inline bucket is a single leaf image (0x02)");
    }
    if (node.pageId != 0) {
      return fail(where + ": page id field is " + num(node.pageId) + "; an inline image has 0");
    }
    if (node.overflow != 0) {
      return fail(where + ": overflow count " + num(node.overflow) + "; an inline image has 0");
    }
    if (auto err = checkPlacement(img, n, node, where)) return err;
    // checkPlacement allows zero bytes after the data; an inline value must have none at all.
    if (node.size != n) {
      return fail(where + ": the value holds " + num(n) + " bytes after the bucket header, " +
                  "but its leaf image is " + num(node.size) + " bytes");
    }
    if (node.size > p_ / 4) {
      return fail(where + ": its leaf image of " + num(node.size) +
                  " bytes is over P/4 = " + num(p_ / 4) + "; such a bucket gets its own pages");
    }
    Tree t(bucket, false, depth + 1);
    for (size_t i = 0; i < node.entries.size(); ++i) {
      const Entry& e = node.entries[i];
      if (e.flags != 0) {
        return fail(where + ", entry " + num(i) + ": entry flags " + hex(e.flags) +
                    "; an inline bucket holds plain values only, no nested buckets");
      }
      if (auto err = checkOrder(t, 0, i, e.key, where)) return err;
      ++keys_;
    }
    return {};
  }

  // A view of the caller's image, which is not copied. It must stay alive while the checker runs.
  File f_;
  uint64_t p_ = 0;
  bool pageSizeFromMeta_ = false;
  uint64_t h_ = 0;
  std::vector<Owner> owners_;
  std::vector<std::string> names_;  // bucket paths for messages; 0 is the root bucket
  uint64_t treePages_ = 0;
  uint64_t freelistPages_ = 0;
  uint64_t freeIds_ = 0;
  uint64_t buckets_ = 0;
  uint64_t inlineBuckets_ = 0;
  uint64_t keys_ = 0;
};

// ---- the dump ----

class Dumper {
 public:
  // Prints everything it can read, marks each problem with "!" and carries on. run returns the
  // first problem met, or no error.
  Dumper(File f, std::ostream& out, const DumpOptions& options)
      : f_(f), out_(out), options_(options) {}

  base::Error run() {
    out_ << "file: " << f_.size << " bytes\n";
    Layout l = locate(f_);
    p_ = l.pageSize;
    if (l.pageSizeFromMeta) {
      out_ << "page size: " << p_ << " (from meta page 0)\n";
    } else {
      out_ << "page size: " << p_
           << " (the default: meta page 0 is missing or does not validate)\n";
    }
    for (uint64_t i = 0; i < 2; ++i) {
      // When locate stopped early, a meta page may be unread, so it is read here just for
      // printing. With a page size below 80 the meta pages are not printed.
      Meta m = l.metas[i].readable || p_ < kMetaSize ? l.metas[i] : readMeta(f_, i, i * p_);
      if (p_ >= kMetaSize) printMeta(m, l.current == static_cast<int>(i));
    }
    if (l.err) {
      problem("", l.err);
      return first_;
    }
    const Meta& cur = l.metas[l.current];
    h_ = cur.highWater;
    out_ << "current: meta page " << l.current << " (transaction " << cur.txid
         << ", high-water mark " << h_ << ")\n";
    // The walk marks pages so that a damaged tree that loops is followed once only.
    limit_ = std::min(h_, f_.size / p_);
    if (h_ > limit_) {
      problem("", fail("file is truncated: the high-water mark " + num(h_) + " needs " + num(h_) +
                       " pages, the file holds " + num(limit_)));
    }
    seen_.assign(limit_, false);
    printFreelist(cur.freelist);
    out_ << "root bucket (root page " << cur.root << ", sequence " << cur.sequence << ")\n";
    dumpTree(cur.root, "  ", 0, "");
    return first_;
  }

 private:
  // Matches the entry's key and the name of the bucket directly holding it. Entries of the root
  // bucket are matched with the bucket name "". A matching value is shown by its size only.
  bool hidden(std::string_view bucket, std::string_view key) const {
    for (const auto& [b, k] : options_.hide) {
      if (b == bucket && k == key) return true;
    }
    return false;
  }

  void problem(const std::string& indent, base::Error err) {
    out_ << indent << "! " << err.Text() << "\n";
    if (!first_) first_ = err;
  }

  void printMeta(const Meta& m, bool current) {
    out_ << "meta page " << m.index << " (offset " << m.offset << "): ";
    if (!m.readable) {
      out_ << "beyond the end of the file\n";
      return;
    }
    out_ << (m.valid() ? "valid" : "INVALID: " + m.err) << (current ? ", current" : "") << "\n";
    out_ << "  header: page id " << m.pageId << ", flags " << hex(m.flags, 2) << ", count "
         << m.count << ", overflow " << m.overflow << "\n";
    out_ << "  magic " << hex(m.magic, 8) << ", version " << m.version << ", page size "
         << m.pageSize << ", meta flags " << hex(m.metaFlags) << "\n";
    out_ << "  root bucket: root page " << m.root << ", sequence " << m.sequence << "\n";
    out_ << "  free-list page " << m.freelist << ", high-water mark " << m.highWater
         << ", transaction id " << m.txid << "\n";
    out_ << "  checksum " << hex(m.checksum, 16);
    if (m.checksum == 0) {
      out_ << " (zero: taken without computing; the hash is " << hex(m.computed, 16) << ")\n";
    } else if (m.checksum == m.computed) {
      out_ << " (matches)\n";
    } else {
      out_ << " (MISMATCH: the hash is " << hex(m.computed, 16) << ")\n";
    }
  }

  // The pages of the run starting at `id` (their byte count in `n`), or null with the reason
  // in `err`. A page id field that disagrees is reported in `err` too, but the pages are given.
  const uint8_t* run(uint64_t id, uint64_t* n, base::Error* err) {
    if (id < 2 || id >= h_) {
      *err = fail("page id " + num(id) + " is out of range (2 to below the high-water mark " +
                  num(h_) + ")");
      return nullptr;
    }
    if (id >= limit_) {
      *err = fail("page " + num(id) + " lies beyond the end of the file");
      return nullptr;
    }
    const uint8_t* p = f_.data + id * p_;
    uint64_t overflow = le32(p + 12);
    if (overflow >= limit_ - id) {
      *err = fail("page " + num(id) + ": overflow count " + num(overflow) +
                  " runs past the end of the file or the high-water mark");
      return nullptr;
    }
    for (uint64_t i = id; i <= id + overflow; ++i) {
      if (seen_[i]) {
        *err = fail("page " + num(i) + " was met before; not followed again");
        return nullptr;
      }
    }
    for (uint64_t i = id; i <= id + overflow; ++i) seen_[i] = true;
    if (le64(p) != id) *err = fail("page " + num(id) + ": page id field is " + num(le64(p)));
    *n = (overflow + 1) * p_;
    return p;
  }

  void printFreelist(uint64_t id) {
    uint64_t n;
    base::Error err;
    const uint8_t* p = run(id, &n, &err);
    std::string line = "free list: page " + num(id);
    base::Error damage;
    if (p) {
      uint64_t pages = n / p_;
      line += " (" + num(pages) + (pages == 1 ? " page" : " pages");
      uint16_t flags = le16(p + 8);
      uint64_t count = le16(p + 10);
      uint64_t start = kHeaderSize;
      if (flags != kFreelistPage) {
        line += ")";
        damage = fail("page " + num(id) + ": page flags " + hex(flags, 2) + " (a " +
                      kindName(flags) + " page), a free-list page has 0x10");
      } else {
        if (count == kLongForm) {
          count = le64(p + kHeaderSize);  // n >= P >= 80
          start += 8;
          line += ", long form";
        } else {
          line += ", short form";
        }
        line += "), " + num(count) + (count == 1 ? " id" : " ids");
        if (count > (n - start) / 8) {
          damage = fail("free-list page " + num(id) + ": " + num(count) +
                        " ids do not fit in its pages");
        } else {
          for (uint64_t i = 0; i < count && i < kShowIds; ++i) {
            line += (i == 0 ? ": " : " ") + num(le64(p + start + 8 * i));
          }
          if (count > kShowIds) line += " ... (" + num(count - kShowIds) + " more)";
        }
      }
    }
    out_ << line << "\n";
    if (err) problem("  ", err);
    if (damage) problem("  ", damage);
  }

  // Children of a branch are dumped at the same indent, one after another, so a tree's leaves
  // print as a single list of entries.
  void dumpTree(uint64_t id, const std::string& indent, int depth, std::string_view bucket) {
    if (depth > kMaxDepth) {
      problem(indent, fail("page " + num(id) + " lies more than " + num(kMaxDepth) +
                           " levels deep; not followed"));
      return;
    }
    uint64_t n;
    base::Error err;
    const uint8_t* p = run(id, &n, &err);
    if (err) problem(indent, err);
    if (!p) return;
    Node node;
    if (auto bad = parseNode(p, n, "page " + num(id), &node)) {
      problem(indent, bad);
      return;
    }
    if (options_.pages) {
      out_ << indent << "[" << kindName(node.flags) << " page " << id << ": " << node.entries.size()
           << " entries, " << n / p_ << " page" << (n / p_ == 1 ? "" : "s") << "]\n";
    }
    if (!node.leaf()) {
      for (const Entry& e : node.entries) dumpTree(e.child, indent, depth + 1, bucket);
      return;
    }
    dumpEntries(node, indent, depth, bucket);
  }

  // Nesting is checked against the same limit as depth: each nested bucket adds a level, whether
  // it has its own pages or is inline.
  void dumpEntries(const Node& node, const std::string& indent, int depth,
                   std::string_view bucket) {
    if (depth > kMaxDepth) {
      problem(indent,
              fail("buckets nested more than " + num(kMaxDepth) + " levels deep; not followed"));
      return;
    }
    for (const Entry& e : node.entries) {
      if ((e.flags & kBucketEntry) == 0) {
        out_ << indent << show(e.key) << " = "
             << (hidden(bucket, e.key) ? "(hidden, " + num(e.value.size()) + " bytes)"
                                       : show(e.value))
             << "\n";
        continue;
      }
      out_ << indent << "bucket " << show(e.key);
      if (e.value.size() < kBucketHeaderSize) {
        out_ << "\n";
        problem(indent + "  ", fail("bucket value of " + num(e.value.size()) +
                                    " bytes, shorter than a bucket header"));
        continue;
      }
      const uint8_t* v = reinterpret_cast<const uint8_t*>(e.value.data());
      uint64_t root = le64(v);
      uint64_t sequence = le64(v + 8);
      std::string inner = indent + "  ";
      if (root != 0) {
        out_ << " (root page " << root << ", sequence " << sequence << ")\n";
        dumpTree(root, inner, depth + 1, e.key);
        continue;
      }
      out_ << " (inline, sequence " << sequence << ")\n";
      Node image;
      if (auto err = parseNode(v + kBucketHeaderSize, e.value.size() - kBucketHeaderSize,
                               "inline bucket " + show(e.key, 48), &image)) {
        problem(inner, err);
        continue;
      }
      if (!image.leaf()) {
        problem(inner, fail("inline bucket " + show(e.key, 48) + ": a branch image, not a leaf"));
        continue;
      }
      if (options_.pages) {
        out_ << inner << "[inline leaf: " << image.entries.size() << " entries, " << image.size
             << " bytes]\n";
      }
      dumpEntries(image, inner, depth + 1, e.key);
    }
  }

  File f_;
  std::ostream& out_;
  DumpOptions options_;
  uint64_t p_ = 0;
  uint64_t h_ = 0;
  uint64_t limit_ = 0;  // pages that can be read: below the high-water mark and in the file
  std::vector<bool> seen_;
  base::Error first_;
};

// Wraps the image without copying it. The image must outlive the Checker or Dumper built on it.
File fileOf(std::string_view image) {
  return File{reinterpret_cast<const uint8_t*>(image.data()), image.size()};
}

}  // namespace

// The summary is reset before the run, so on an error any field the check did not reach stays
// zero. A null summary is allowed.
base::Error CheckImage(std::string_view image, CheckSummary* summary) {
  CheckSummary local;
  CheckSummary* s = summary ? summary : &local;
  *s = CheckSummary{};
  return Checker(fileOf(image)).run(s);
}

base::Error CheckFile(const std::string& path, CheckSummary* summary) {
  std::string image;
  if (auto err = readWholeFile(path, &image)) return err;
  return CheckImage(image, summary);
}

base::Error DumpImage(std::string_view image, std::ostream& out, const DumpOptions& options) {
  return Dumper(fileOf(image), out, options).run();
}

// The database line is printed only after the file has been read in full, so a read failure prints
// nothing.
base::Error DumpFile(const std::string& path, std::ostream& out, const DumpOptions& options) {
  std::string image;
  if (auto err = readWholeFile(path, &image)) return err;
  out << "database: " << path << "\n";
  return DumpImage(image, out, options);
}

}  // namespace kv
