// Page layout: meta fields and their checksum, size steps, checked views of stored pages, the
// free-page list and the transaction arena.
#include <algorithm>

#include "base/log.h"
#include "kv/internal.h"

namespace kv::detail {

// 64-bit FNV-1a: for each byte, xor it into the hash, then multiply by the prime.
uint64_t Fnv1a64(const uint8_t* data, size_t n) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The meta fields occupy 64 bytes, little-endian, with the checksum at offset 56. Decode checks
// nothing; Validate does.
Meta Meta::Decode(const uint8_t* f) {
  Meta m;
  m.magic = base::LoadLE<uint32_t>(f + 0);
  m.version = base::LoadLE<uint32_t>(f + 4);
  m.page_size = base::LoadLE<uint32_t>(f + 8);
  m.flags = base::LoadLE<uint32_t>(f + 12);
  m.root = base::LoadLE<uint64_t>(f + 16);
  m.sequence = base::LoadLE<uint64_t>(f + 24);
  m.freelist = base::LoadLE<uint64_t>(f + 32);
  m.pgid = base::LoadLE<uint64_t>(f + 40);
  m.txid = base::LoadLE<uint64_t>(f + 48);
  m.checksum = base::LoadLE<uint64_t>(f + 56);
  return m;
}

void Meta::Encode(uint8_t* f) const {
  base::StoreLE<uint32_t>(f + 0, magic);
  base::StoreLE<uint32_t>(f + 4, version);
  base::StoreLE<uint32_t>(f + 8, page_size);
  base::StoreLE<uint32_t>(f + 12, flags);
  base::StoreLE<uint64_t>(f + 16, root);
  base::StoreLE<uint64_t>(f + 24, sequence);
  base::StoreLE<uint64_t>(f + 32, freelist);
  base::StoreLE<uint64_t>(f + 40, pgid);
  base::StoreLE<uint64_t>(f + 48, txid);
  base::StoreLE<uint64_t>(f + 56, checksum);
}

uint64_t Meta::Sum() const {
  uint8_t buf[64];
  Encode(buf);
  // Hashes only the leading kMetaSumSize bytes of the encoding.
  return Fnv1a64(buf, kMetaSumSize);
}

base::Error Meta::Validate() const {
  // The checks run in order: magic, then version, then checksum, so a foreign file reports
  // ErrInvalid before anything else.
  if (magic != kMagic) return ErrInvalid;
  if (version != kVersion) return ErrVersionMismatch;
  // A zero checksum is taken as "not computed" and accepted as it is.
  if (checksum != 0 && checksum != Sum()) return ErrChecksum;
  return {};
}

base::Result<uint64_t> SizeStep(uint64_t wanted, uint32_t page_size) {
  // Requests up to 1 GiB round up to a power of two from 32 KiB; for example, 40000 gives 65536.
  // The size limit is therefore only checked for larger requests.
  for (int i = 15; i <= 30; ++i) {
    if (wanted <= (uint64_t{1} << i)) return {uint64_t{1} << i, {}};
  }
  if (wanted > kMaxFileSize) return {0, ErrMmapTooLarge};
  uint64_t sz = wanted;
  // Above 1 GiB the size rounds up to a whole multiple of kGigabyte, then to a multiple of
  // page_size. For example, kGigabyte + 1 becomes 2 * kGigabyte.
  if (uint64_t rem = sz % kGigabyte; rem > 0) sz += kGigabyte - rem;
  if (sz % page_size != 0) sz = (sz / page_size + 1) * page_size;
  return {sz, {}};
}

// ---- PageView -----------------------------------------------------------------------------------

void PageView::Damaged(const char* what) const {
  // Inline bucket pages are reported with their own wording; both paths are fatal.
  if (inline_page) base::Fatal("kv: damaged inline bucket page in page ", id, ": ", what);
  base::Fatal("kv: damaged page ", id, ": ", what);
}

void PageView::BadTreePage() const {
  // Reports the first failed check in order: too short for a header, a kind that is neither branch
  // nor leaf, an inline page that is not a leaf, and otherwise entries that run past the end.
  if (extent < kPageHeaderSize) Damaged("shorter than a page header");
  uint16_t f = Flags();
  if (!IsLeaf() && !IsBranch()) {
    if (inline_page)
      base::Fatal("kv: inline bucket page in page ", id, " has kind ", f, ", not leaf");
    base::Fatal("kv: page ", id, " has kind ", f, ", neither branch nor leaf");
  }
  if (inline_page && !IsLeaf()) Damaged("not a leaf");
  Damaged("entries beyond its end");
}

// ---- Free-page list -----------------------------------------------------------------------------

void Freelist::Init(std::vector<uint64_t> ids) {
  // Replaces the free ids and drops all pending frees; quarantined ids are kept.
  ids_ = std::move(ids);
  pending_.clear();
  pending_count_ = 0;
  rebuildCache();
}

// cache_ holds every id in ids_ and in pending_, and Free uses it to catch double frees.
// Quarantined ids are left out.
void Freelist::rebuildCache() {
  cache_.clear();
  cache_.reserve(ids_.size() + pending_count_);
  for (uint64_t id : ids_) cache_.insert(id);
  for (auto& [tx, ids] : pending_) {
    for (uint64_t id : ids) cache_.insert(id);
  }
}

// First fit over the sorted ids_: returns the first id of a run of n consecutive ids and removes
// the run, or returns 0 if none exists. For ids [3,4,7,8,9] with n=3, the run restarts at 7 and
// reaches length 3 at 9, so indices 2–4 are erased and 7 is returned.
uint64_t Freelist::Allocate(uint64_t n) {
  if (ids_.empty() || n == 0) return 0;
  uint64_t initial = 0, prev = 0;
  for (size_t i = 0; i < ids_.size(); ++i) {
    uint64_t id = ids_[i];
    if (id <= 1) base::Fatal("kv: free-page list holds page ", id, ", which is a meta page");
    // A gap in the ids, or the first id, starts a new run.
    if (prev == 0 || id - prev != 1) initial = id;
    if (id - initial + 1 == n) {
      ids_.erase(ids_.begin() + (i + 1 - n), ids_.begin() + i + 1);
      for (uint64_t k = 0; k < n; ++k) cache_.erase(initial + k);
      return initial;
    }
    prev = id;
  }
  return 0;
}

void Freelist::Free(uint64_t txid, uint64_t id, uint64_t overflow) {
  if (id <= 1) base::Fatal("kv: cannot free page ", id, ": it is a meta page");
  auto& mine = pending_[txid];
  // The page and its overflow pages are freed together; id 10 with overflow 2 frees pages 10, 11
  // and 12. An id already free or pending fails the cache insert.
  for (uint64_t p = id; p <= id + overflow; ++p) {
    if (!cache_.insert(p).second) base::Fatal("kv: page ", p, " freed twice (page ", id, ")");
    mine.push_back(p);
    ++pending_count_;
  }
}

void Freelist::Release(uint64_t below) {
  std::vector<uint64_t> released;
  // Walks pending_ from its start and stops at the first txid not below `below`. Each released
  // list is moved into ids_.
  for (auto it = pending_.begin(); it != pending_.end() && it->first < below;) {
    released.insert(released.end(), it->second.begin(), it->second.end());
    pending_count_ -= it->second.size();
    it = pending_.erase(it);
  }
  if (released.empty()) return;
  std::sort(released.begin(), released.end());
  std::vector<uint64_t> merged;
  merged.reserve(ids_.size() + released.size());
  // Merging sorted input keeps ids_ sorted. The cache needs no change, since pending ids were
  // already in it.
  std::merge(ids_.begin(), ids_.end(), released.begin(), released.end(),
             std::back_inserter(merged));
  ids_ = std::move(merged);
}

void Freelist::Rollback(uint64_t txid, std::vector<uint64_t> stored) {
  // Drops the rolled-back transaction's pending frees. ids_ is then rebuilt from the stored list,
  // minus any ids still pending under other transactions or quarantined.
  if (auto it = pending_.find(txid); it != pending_.end()) {
    pending_count_ -= it->second.size();
    pending_.erase(it);
  }
  std::unordered_set<uint64_t> still(quarantine_.begin(), quarantine_.end());
  for (auto& [tx, ids] : pending_) still.insert(ids.begin(), ids.end());
  ids_.clear();
  for (uint64_t id : stored) {
    if (!still.count(id)) ids_.push_back(id);
  }
  rebuildCache();
}

void Freelist::Quarantine(const std::vector<uint64_t>& ids) {
  // Quarantined ids are removed from ids_ and the cache so Allocate cannot hand them out. Each id
  // is kept once in quarantine_.
  std::unordered_set<uint64_t> set(ids.begin(), ids.end());
  std::erase_if(ids_, [&](uint64_t id) { return set.count(id) != 0; });
  for (uint64_t id : ids) {
    cache_.erase(id);
    if (std::find(quarantine_.begin(), quarantine_.end(), id) == quarantine_.end())
      quarantine_.push_back(id);
  }
}

// Returns the quarantined ids to ids_ and re-sorts them so Allocate's run search still works.
void Freelist::EndQuarantine() {
  if (quarantine_.empty()) return;
  for (uint64_t id : quarantine_) cache_.insert(id);
  ids_.insert(ids_.end(), quarantine_.begin(), quarantine_.end());
  std::sort(ids_.begin(), ids_.end());
  quarantine_.clear();
}

// The full set of free ids in sorted order: available, quarantined and pending.
std::vector<uint64_t> Freelist::All() const {
  std::vector<uint64_t> all(ids_);
  all.reserve(Count());
  all.insert(all.end(), quarantine_.begin(), quarantine_.end());
  for (auto& [tx, ids] : pending_) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  return all;
}

bool ReadFreelistPage(const PageView& page, std::vector<uint64_t>* ids, std::string* why) {
  ids->clear();
  if (page.extent < kPageHeaderSize || page.Flags() != kFreelistPage) {
    *why = "not a free-page list page";
    return false;
  }
  uint64_t count = page.Count();
  uint64_t at = kPageHeaderSize;
  // A count of 0xFFFF means the real count is stored in the 8 bytes after the header, and the ids
  // start after that.
  if (count == 0xFFFF) {
    if (at + 8 > page.extent) {
      *why = "free-page list count beyond its end";
      return false;
    }
    count = base::LoadLE<uint64_t>(page.data + at);
    at += 8;
  }
  // Dividing instead of multiplying avoids overflow on a huge count; with 40 bytes left, at most 5
  // ids fit.
  if (count > (page.extent - at) / 8) {
    *why = "free-page list of " + std::to_string(count) + " ids beyond its end";
    return false;
  }
  ids->reserve(count);
  for (uint64_t i = 0; i < count; ++i)
    ids->push_back(base::LoadLE<uint64_t>(page.data + at + 8 * i));
  // Written in ascending order; a list that is not is taken in order all the same.
  if (!std::is_sorted(ids->begin(), ids->end())) std::sort(ids->begin(), ids->end());
  // After sorting, duplicates sit side by side. Ids 0 and 1 are refused as meta pages.
  for (size_t i = 0; i < ids->size(); ++i) {
    if ((*ids)[i] <= 1 || (i > 0 && (*ids)[i] == (*ids)[i - 1])) {
      *why = "free-page list lists page " + std::to_string((*ids)[i]) +
             ((*ids)[i] <= 1 ? " (a meta page)" : " twice");
      return false;
    }
  }
  return true;
}

// ---- Arena --------------------------------------------------------------------------------------

uint8_t* Arena::Raw(size_t n) {
  // Blocks double from 4 KiB up to 1 MiB, so a one-key transaction stays small and a bulk load does
  // not allocate per entry; large pieces get a block of their own.
  if (n > left_) {
    // The block size comes from next_block_, clamped between 4096 and 1 MiB, and each new block
    // doubles next_block_.
    size_t block = std::min<size_t>(std::max<size_t>(next_block_, 4096), 1 << 20);
    next_block_ = block * 2;
    // A piece over a quarter of the block gets an exact-size block of its own; with an 8192-byte
    // block, 3000 bytes qualifies. cur_ and left_ stay unchanged, so the current block keeps
    // serving small pieces.
    if (n > block / 4) {
      blocks_.emplace_back(new uint8_t[n]);
      return blocks_.back().get();
    }
    blocks_.emplace_back(new uint8_t[block]);
    cur_ = blocks_.back().get();
    left_ = block;
  }
  // Bump allocation: pieces follow each other with no alignment padding.
  uint8_t* p = cur_;
  cur_ += n;
  left_ -= n;
  return p;
}

uint8_t* Arena::Alloc(size_t n) {
  uint8_t* p = Raw(n);
  std::memset(p, 0, n);
  return p;
}

std::string_view Arena::Copy(std::string_view s) {
  // Copying an empty string uses no arena space. Other copies stay valid as long as the arena's
  // blocks do.
  if (s.empty()) return {};
  uint8_t* p = Raw(s.size());
  std::memcpy(p, s.data(), s.size());
  return std::string_view(reinterpret_cast<const char*>(p), s.size());
}

}  // namespace kv::detail
