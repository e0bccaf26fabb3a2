// Helpers for the database tests: a temporary folder, raw file access, page images built by hand
// from the layout (independently of the engine), a structural check of a whole file, and a file
// layer that fails or loses writes on demand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kv/kv.h"
#include "platform/file.h"

namespace kvtest {

using Bytes = std::vector<uint8_t>;

// A folder removed with its content at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
uint64_t FileSize(const std::string& path);

uint16_t Le16(const uint8_t* p);
uint32_t Le32(const uint8_t* p);
uint64_t Le64(const uint8_t* p);
void PutLe16(uint8_t* p, uint16_t v);
void PutLe32(uint8_t* p, uint32_t v);
void PutLe64(uint8_t* p, uint64_t v);

// ---- Page images built from the layout ----------------------------------------------------------

struct LeafEntry {
  uint32_t flags = 0;
  std::string key;
  std::string value;
};
struct BranchEntry {
  std::string key;
  uint64_t child = 0;
};

uint64_t Fnv1a(const uint8_t* p, size_t n);
// A meta page with the checksum computed.
Bytes MetaPage(uint32_t P, uint64_t id, uint64_t txid, uint64_t root, uint64_t freelist,
               uint64_t hwm);
Bytes LeafPage(uint32_t P, uint64_t id, const std::vector<LeafEntry>& entries);
Bytes BranchPage(uint32_t P, uint64_t id, const std::vector<BranchEntry>& entries);
Bytes FreelistPage(uint32_t P, uint64_t id, const std::vector<uint64_t>& ids, uint64_t pages = 0);
// A bucket value: the 16-byte header, and for an inline bucket (root 0) its leaf image.
std::string BucketValue(uint64_t root, uint64_t sequence);
std::string InlineBucket(uint64_t sequence, const std::vector<LeafEntry>& entries);
// Places page images into a file image at their page offsets, growing it as needed.
void Place(Bytes& file, uint32_t P, uint64_t id, const Bytes& page);

// ---- Structural check ---------------------------------------------------------------------------

struct MetaInfo {
  bool valid = false;
  uint32_t page_size = 0;
  uint64_t root = 0, freelist = 0, hwm = 0, txid = 0;
};
MetaInfo ReadMeta(const Bytes& file, uint32_t P, int slot);

struct Structure {
  std::string error;  // empty when every rule holds
  uint32_t P = 0;
  MetaInfo meta;
  std::vector<uint64_t> free_ids;                     // as listed
  std::vector<uint64_t> tree_pages;                   // every page of every tree (first pages only)
  std::map<std::string, std::string> inline_buckets;  // bucket path -> value, for inline ones
  uint64_t freelist_pages = 0;
};

// Reads the whole file and checks every rule of the layout that a finished commit leaves: metas,
// every page below the high-water mark used exactly once (meta, tree, free-page list, or listed
// free), page ids and kinds, key order within and across pages, branch keys equal to their child's
// first key, entry layout and zero padding, overflow counts, the split and inline-bucket rules,
// free-page list form and order, and the file-length rule.
Structure CheckStructure(const Bytes& file);

// ---- Contents through the public interface ------------------------------------------------------

// Every bucket (by path, nested names joined by '/') with its entries; nested buckets also appear
// as an entry with the value "<bucket>".
using Contents = std::map<std::string, std::map<std::string, std::string>>;
Contents ReadContents(kv::DB& db);
Contents ReadContents(kv::Tx& tx);

// ---- Fault-injecting file layer -----------------------------------------------------------------

// Shared control of the FaultFile layers opened through Opener().
struct FaultControl {
  std::mutex mu;
  int steps = 0;           // writes and flushes seen so far
  int fail_at = -1;        // the step (counted from 1) that fails; -1 never
  bool tear = false;       // the failing write lands half of its bytes first
  bool dead = false;       // after the failing step every write and flush fails (a crash)
  bool crash_mode = true;  // whether the failing step kills the file (crash) or is a one-off error
  bool skip_sync =
      false;  // flushes succeed without reaching the disk (for tests about contents only)
  int writes = 0, syncs = 0;
  // Writes since the last flush: offset and the bytes they replaced, to undo them.
  struct Undo {
    uint64_t off;
    Bytes before;
  };
  std::vector<Undo> unflushed;
  std::string path;

  // Undoes the writes made since the last successful flush (what a power cut may lose), all but the
  // first `keep` of them (a crash may keep some and lose others).
  void DropUnflushed(size_t keep = 0);
};

kv::FileOpener Opener(std::shared_ptr<FaultControl> control);

}  // namespace kvtest
