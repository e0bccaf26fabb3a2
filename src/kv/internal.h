// The engine's inner structures: page layout constants and views, the free-page list, in-memory
// nodes, and the state behind DB, Tx, Bucket and Cursor. Private to src/kv.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/endian.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "kv/kv.h"
#include "platform/file.h"
#include "platform/file_lock.h"

namespace kv::detail {

// ---- Layout -------------------------------------------------------------------------------------

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;  // leaf and branch entries alike
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr size_t kMetaOffset = 16;   // meta fields start after the page header
inline constexpr size_t kMetaSumSize = 56;  // magic .. transaction id

inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;
inline constexpr uint32_t kBucketFlag = 0x01;  // leaf entry holds a nested bucket

inline constexpr size_t kMinKeysPerPage = 2;
inline constexpr double kFillPercent = 0.5;
inline constexpr uint64_t kMaxFileSize = 0xFFFFFFFFFFFF;
inline constexpr uint64_t kGigabyte = uint64_t{1} << 30;
inline constexpr uint64_t kAllocStep = uint64_t{16}
                                       << 20;  // growth beyond this goes in 16 MiB steps
inline constexpr size_t kMaxWriteCall = 2147483646;
inline constexpr size_t kMaxTreeDepth = 64;  // deeper means a damaged (cyclic) tree

uint64_t Fnv1a64(const uint8_t* data, size_t n);

struct Meta {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t page_size = 0;
  uint32_t flags = 0;
  uint64_t root = 0;
  uint64_t sequence = 0;
  uint64_t freelist = 0;
  uint64_t pgid = 0;  // high-water mark
  uint64_t txid = 0;
  uint64_t checksum = 0;

  // Reads the fields stored at `fields` (the page's byte 16).
  static Meta Decode(const uint8_t* fields);
  // Writes the fields (checksum included, as stored in this->checksum) at `fields`.
  void Encode(uint8_t* fields) const;
  uint64_t Sum() const;
  // ErrInvalid, ErrVersionMismatch, ErrChecksum, or success.
  base::Error Validate() const;
};

// The length the file gets for a wanted size; ErrMmapTooLarge past the largest file.
base::Result<uint64_t> SizeStep(uint64_t wanted, uint32_t page_size);

// A page as stored: on the file (through the mapping) or inline in a bucket value. Every access is
// checked against `extent`, the bytes the page may cover, so a damaged page never makes a reader
// step outside the file; a violation stops the process naming the page.
struct PageView {
  const uint8_t* data = nullptr;
  uint64_t extent = 0;
  uint64_t id = 0;  // for messages
  bool inline_page = false;

  uint16_t Flags() const { return base::LoadLE<uint16_t>(data + 8); }
  uint16_t Count() const { return base::LoadLE<uint16_t>(data + 10); }
  uint32_t Overflow() const { return base::LoadLE<uint32_t>(data + 12); }
  // Page kinds are exact values; a page holding any other flag bits is neither.
  bool IsLeaf() const { return Flags() == kLeafPage; }
  bool IsBranch() const { return Flags() == kBranchPage; }

  struct LeafEntry {
    uint32_t flags;
    std::string_view key;
    std::string_view value;
  };
  LeafEntry Leaf(size_t i) const {
    const uint8_t* e = data + kPageHeaderSize + i * kElementSize;
    uint32_t ks = base::LoadLE<uint32_t>(e + 8);
    uint32_t vs = base::LoadLE<uint32_t>(e + 12);
    uint64_t start = kPageHeaderSize + i * kElementSize + uint64_t{base::LoadLE<uint32_t>(e + 4)};
    if (start + ks + vs > extent) [[unlikely]]
      Damaged("leaf entry beyond its end");
    const char* k = reinterpret_cast<const char*>(data + start);
    return {base::LoadLE<uint32_t>(e), std::string_view(k, ks), std::string_view(k + ks, vs)};
  }
  // The key alone (searching touches no value).
  std::string_view LeafKey(size_t i) const {
    const uint8_t* e = data + kPageHeaderSize + i * kElementSize;
    uint32_t ks = base::LoadLE<uint32_t>(e + 8);
    uint64_t start = kPageHeaderSize + i * kElementSize + uint64_t{base::LoadLE<uint32_t>(e + 4)};
    if (start + ks > extent) [[unlikely]]
      Damaged("leaf entry beyond its end");
    return std::string_view(reinterpret_cast<const char*>(data + start), ks);
  }
  std::string_view BranchKey(size_t i) const {
    const uint8_t* e = data + kPageHeaderSize + i * kElementSize;
    uint32_t ks = base::LoadLE<uint32_t>(e + 4);
    uint64_t start = kPageHeaderSize + i * kElementSize + uint64_t{base::LoadLE<uint32_t>(e)};
    if (start + ks > extent) [[unlikely]]
      Damaged("branch entry beyond its end");
    return std::string_view(reinterpret_cast<const char*>(data + start), ks);
  }
  uint64_t BranchChild(size_t i) const {
    return base::LoadLE<uint64_t>(data + kPageHeaderSize + i * kElementSize + 8);
  }

  // Stops the process when the entry array does not fit or the kind is neither branch nor leaf.
  void CheckTreePage() const {
    if (extent < kPageHeaderSize || !(IsLeaf() || IsBranch()) ||
        kPageHeaderSize + uint64_t{Count()} * kElementSize > extent || (inline_page && !IsLeaf()))
        [[unlikely]] {
      BadTreePage();
    }
  }
  // The first entry whose key is at or above key; *exact tells whether it equals key.
  size_t Search(std::string_view key, bool* exact) const;
  [[noreturn]] void BadTreePage() const;
  [[noreturn]] void Damaged(const char* what) const;
};

int CompareKeys(std::string_view a, std::string_view b);

inline size_t PageView::Search(std::string_view key, bool* exact) const {
  size_t lo = 0, hi = Count();
  bool leaf = IsLeaf();
  *exact = false;
  // Each probe reads an entry, then its key elsewhere in the page: ask for the whole entry array at
  // once, and for the keys of both possible next probes while comparing, so that the misses
  // overlap.
  const uint8_t* entries = data + kPageHeaderSize;
  const uint8_t* end = entries + hi * kElementSize;
  for (const uint8_t* p = entries; p < end; p += 64) __builtin_prefetch(p);
  auto keyAt = [&](size_t i) { return leaf ? LeafKey(i) : BranchKey(i); };
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    std::string_view k = keyAt(mid);
    if (hi - lo > 2) {
      __builtin_prefetch(keyAt((lo + mid) / 2).data());
      __builtin_prefetch(keyAt((mid + 1 + hi) / 2).data());
    }
    int c = CompareKeys(k, key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      if (c == 0) *exact = true;
      hi = mid;
    }
  }
  return lo;
}

// ---- Free-page list -----------------------------------------------------------------------------

class Freelist {
 public:
  void Init(std::vector<uint64_t> ids);
  // The first id of the lowest run of n consecutive free ids, removed from the list; 0 when none.
  uint64_t Allocate(uint64_t n);
  // Frees id..id+overflow as pending under txid.
  void Free(uint64_t txid, uint64_t id, uint64_t overflow);
  // Moves every pending set of a transaction id below `below` to the free ids.
  void Release(uint64_t below);
  // Forgets what txid freed, then takes the list as stored on the file (`stored`) less every id
  // still pending for another transaction.
  void Rollback(uint64_t txid, std::vector<uint64_t> stored);
  // Keeps ids out of reuse (and out of the free ids) until EndQuarantine; see TxState::Commit.
  void Quarantine(const std::vector<uint64_t>& ids);
  // Makes quarantined ids free again.
  void EndQuarantine();
  // Free, pending and quarantined ids: everything the next list page lists.
  size_t Count() const { return ids_.size() + pending_count_ + quarantine_.size(); }
  // Free, pending and quarantined ids merged in ascending order.
  std::vector<uint64_t> All() const;
  const std::vector<uint64_t>& FreeIds() const { return ids_; }
  bool Contains(uint64_t id) const { return cache_.count(id) != 0; }
  const std::map<uint64_t, std::vector<uint64_t>>& Pending() const { return pending_; }

 private:
  void rebuildCache();

  std::vector<uint64_t> ids_;                          // free, ascending
  std::map<uint64_t, std::vector<uint64_t>> pending_;  // txid -> ids it freed
  size_t pending_count_ = 0;
  std::unordered_set<uint64_t> cache_;  // ids_ and all pending, for double frees
  std::vector<uint64_t> quarantine_;
};

// Reads a free-page list page; on damage returns false with a description in *why.
bool ReadFreelistPage(const PageView& page, std::vector<uint64_t>* ids, std::string* why);

// ---- Memory that lives as long as a transaction -------------------------------------------------

class Arena {
 public:
  std::string_view Copy(std::string_view s);
  uint8_t* Alloc(size_t n);  // zeroed

 private:
  uint8_t* Raw(size_t n);

  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  uint8_t* cur_ = nullptr;
  size_t left_ = 0;
  size_t next_block_ = 4096;
};

// ---- Nodes --------------------------------------------------------------------------------------

struct Inode {
  uint32_t flags = 0;
  uint64_t pgid = 0;  // branch: child page
  std::string_view key;
  std::string_view value;
};

// A node's entries in key order. Kept in chunks so that inserting at any place stays cheap when one
// transaction puts many thousands of keys into one node (it is split only when written out).
class InodeList {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Inode& operator[](size_t i) const {
    auto [c, o] = locate(i);
    return chunks_[c][o];
  }
  Inode& operator[](size_t i) {
    auto [c, o] = locate(i);
    return chunks_[c][o];
  }
  const Inode& front() const { return chunks_.front().front(); }
  // First index whose key is at or above key (size() when none).
  size_t LowerBound(std::string_view key) const;
  void Insert(size_t i, const Inode& in);
  void Erase(size_t i);
  void PushBack(const Inode& in);
  // Removes the entries from index i on and returns them.
  InodeList SplitOff(size_t i);
  void Append(const InodeList& other);
  void Clear();
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& chunk : chunks_) {
      for (const Inode& in : chunk) f(in);
    }
  }

 private:
  static constexpr size_t kMaxChunk = 512;
  std::pair<size_t, size_t> locate(size_t i) const;
  void renumber(size_t from);

  std::vector<std::vector<Inode>> chunks_;  // none empty
  std::vector<size_t> starts_;              // index of each chunk's first entry
  size_t size_ = 0;
};

inline int CompareKeys(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

struct BucketState;

// A page of a bucket's tree brought into memory because this write transaction changes it.
struct Node {
  BucketState* bucket = nullptr;
  bool is_leaf = false;
  bool unbalanced = false;  // entries were deleted: check for merging at commit
  bool spilled = false;
  bool dead = false;     // merged away
  std::string_view key;  // first key when read (the parent's entry key), then when written
  uint64_t pgid = 0;     // page it was read from (0: new, or an inline bucket's leaf)
  Node* parent = nullptr;
  std::vector<Node*> children;  // materialised children
  InodeList inodes;

  size_t Size() const;
  bool SizeLessThan(size_t v) const;
  size_t MinKeys() const { return is_leaf ? 1 : 2; }
  Node* Root();
  size_t ChildIndex(const Node* child) const;
  Node* ChildAt(size_t index);
  Node* NextSibling();
  Node* PrevSibling();
  void RemoveChild(const Node* child);
  void Put(std::string_view old_key, std::string_view new_key, std::string_view value,
           uint64_t pgid, uint32_t flags);
  void Del(std::string_view key);
  void Read(const PageView& page, uint64_t pgid);
  // Writes the page image into buf (zeroed, at least Size() bytes); header id/overflow as given.
  void Write(uint8_t* buf, uint64_t id, uint32_t overflow) const;

  // Commit steps.
  void Rebalance();
  base::Error Spill();
  std::vector<Node*> Split(size_t page_size);
  void Free();
};

// ---- Transaction state --------------------------------------------------------------------------

struct DBState;
struct TxState;

struct BucketState {
  BucketState(TxState* t) : tx(t), handle(this) {}

  TxState* tx;
  Bucket handle;
  uint64_t root = 0;
  uint64_t sequence = 0;
  PageView inline_page;  // root == 0
  Node* root_node = nullptr;
  std::map<std::string, std::unique_ptr<BucketState>, std::less<>> buckets;  // opened children
  std::unordered_map<uint64_t, Node*> nodes;
  std::vector<Node*> node_order;  // materialisation order
  uint64_t generation = 0;        // bumped on every change, for cursors

  // The node for a page, materialised on first use.
  Node* NodeFor(uint64_t pgid, Node* parent);
  void ForgetNode(Node* n);
  // The page or node holding pgid (one of the two is set).
  void PageNode(uint64_t pgid, PageView* page, Node** node);

  BucketState* Child(std::string_view name);
  base::Result<BucketState*> CreateChild(std::string_view name, bool if_missing);
  base::Error PutValue(std::string_view key, std::string_view value);

  bool Inlineable() const;
  void FreeTree();
  std::string_view WriteInline();
  void Rebalance();
  base::Error Spill();
};

struct PageImage {
  uint64_t count = 0;
  uint8_t* data = nullptr;  // count pages, owned by the transaction's arena
};

struct CursorRef {
  PageView page;  // when node == nullptr
  Node* node = nullptr;
  size_t index = 0;
  bool IsLeaf() const { return node ? node->is_leaf : page.IsLeaf(); }
  size_t Count() const { return node ? node->inodes.size() : page.Count(); }
};

struct TxState {
  DBState* db = nullptr;
  Tx* handle = nullptr;
  bool writable = false;
  bool managed = false;
  bool done = false;
  Meta meta;
  uint64_t begin_pgid = 0;  // high-water mark of the snapshot: every readable page lies below it
  uint32_t page_size = 0;
  std::shared_ptr<const platform::Mapping> map;
  std::unique_ptr<BucketState> root;
  std::deque<Node> nodes;
  Arena arena;
  std::map<uint64_t, PageImage> pages;  // new page images of a commit

  uint64_t readable = 0;  // pages below min(begin_pgid, mapped pages): the readable ones
  // The committed page pgid, checked to lie below the snapshot's high-water mark and inside the
  // file.
  PageView Page(uint64_t pgid) const {
    PageView v;
    if (pgid >= readable) [[unlikely]]
      BadPage(pgid, 0);
    v.data = map->Data() + pgid * page_size;
    v.id = pgid;
    uint32_t ov = v.Overflow();
    if (pgid + ov >= readable) [[unlikely]]
      BadPage(pgid, ov);
    v.extent = (uint64_t{ov} + 1) * page_size;
    return v;
  }
  [[noreturn]] void BadPage(uint64_t pgid, uint32_t overflow) const;
  void SetSnapshot(std::shared_ptr<const platform::Mapping> m, uint64_t hwm) {
    map = std::move(m);
    begin_pgid = hwm;
    readable = std::min<uint64_t>(hwm, map->Size() / page_size);
  }
  Node* NewNode(BucketState* b);
  base::Result<uint64_t> Allocate(uint64_t count, uint8_t** image);

  base::Error Commit();
  // Rolls back; `quarantine` are pages to keep out of reuse (those of a commit whose meta page may
  // have reached the disk although its write or flush failed).
  void Rollback(const std::vector<uint64_t>* quarantine = nullptr);
  void End();
};

// ---- Database state -----------------------------------------------------------------------------

struct DBState {
  std::string path;
  Options options;
  uint32_t page_size = 0;
  std::unique_ptr<platform::File> file;
  std::unique_ptr<platform::FileLock> lock;

  base::Mutex mu;
  base::CondVar cv;
  bool open GUARDED_BY(mu) = false;
  bool closing GUARDED_BY(mu) = false;
  bool writer_active GUARDED_BY(mu) = false;
  std::multiset<uint64_t> readers GUARDED_BY(mu);  // snapshot ids of open read transactions
  Meta meta GUARDED_BY(mu);                        // current meta page
  std::shared_ptr<const platform::Mapping> map GUARDED_BY(mu);
  // The length the file was last given. Changed under mu but only by the writer (in Grow), which
  // also reads it without mu; nobody else reads it. No lock annotation expresses that.
  uint64_t file_size = 0;

  // Used by the one write transaction only.
  Freelist freelist;
  uint64_t recorded_size = 0;
  // After a failed meta write, the high-water mark that commit reached: ids below it are not handed
  // out at the high-water mark again until a commit has replaced that meta page.
  uint64_t hwm_floor = 0;

  // Lengthens the file for `wanted` bytes and maps it anew. The writer's, outside mu.
  base::Error Grow(uint64_t wanted) EXCLUDES(mu);
};

// Cursor internals.
struct CursorState {
  BucketState* bucket = nullptr;
  std::vector<CursorRef> stack;
  uint64_t generation = 0;
  bool positioned = false;  // an entry was returned and the cursor is not past the end
  std::string last_key;

  void Search(std::string_view key, uint64_t pgid);
  void GoFirst();
  bool Step();  // moves to the next entry; false at the end
  std::optional<Item> Current();
  std::optional<Item> Remember(std::optional<Item> item);
  // The leaf node under the cursor, materialising the path to it (write transactions).
  Node* LeafNode();
};

// Positions the stack on key (at the first entry at or above it on the leaf it belongs to).
void SeekStack(BucketState* b, std::string_view key, std::vector<CursorRef>* stack);

}  // namespace kv::detail
