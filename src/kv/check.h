// The database inspector: a reader of the database file layout written from the layout alone,
// apart from the engine. People use it (through hearth-dbdump) to look into their "data.dat";
// tests use it to hold the engine to the layout, since a bug the engine makes consistently in its
// writer and its reader would otherwise go unseen.
//
// Every function here reads the file into memory once and never writes it, takes no lock, and
// checks every offset and length against the bytes it has: a damaged file gives an error naming
// the page, never a crash or a read outside the file. A file that changes while it is read may
// give a spurious error; the engine's lock is deliberately not taken, so that a file can be looked
// into while the agent runs. Any thread may call these; they share no state.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kv {

// What a check learnt about a file. Complete when the check passed; after a failure it holds
// what was learnt before the failed rule.
struct CheckSummary {
  uint64_t fileSize = 0;
  uint32_t pageSize = 0;
  int metaPage = -1;           // the current meta page (0 or 1), chosen by the engine's open rule
  uint64_t txid = 0;           // its transaction id
  uint64_t highWater = 0;      // pages below it are all accounted for
  uint64_t treePages = 0;      // pages of every bucket's tree, overflow pages included
  uint64_t freelistPages = 0;  // the free-page list page and its overflow pages
  uint64_t freeIds = 0;        // ids listed in the free-page list (free and pending)
  uint64_t buckets = 0;        // buckets at every depth, the root bucket not counted
  uint64_t inlineBuckets = 0;  // of those, the ones stored inline
  uint64_t keys = 0;  // plain key/value entries in every bucket (bucket entries not counted)
  // States that hold every rule but are worth telling, e.g. the other meta page failing its
  // checksum, which is what an interrupted commit leaves behind.
  std::vector<std::string> notes;
};

// Verifies every rule of the layout that a file at rest must hold: the current meta page chosen
// as the engine's open does (and the open's errors: "file size too small", "invalid database",
// "version mismatch", "checksum error" lead the text, page 0's when both meta pages fail); the
// fields of both meta pages; the file length (pages below the high-water mark present, room for
// one more page, a size step); every page id below the high-water mark used exactly once, as a
// meta page, a page of a bucket's tree (overflow pages included), a page of the free-page list,
// or an id listed in that list; page headers, kinds and overflow counts as the writer makes them;
// keys strictly ascending within each leaf and across each tree; branch keys equal to the first
// key of their child; bucket headers; the inline-bucket rule (a bucket is inline exactly when its
// content is one leaf without nested buckets of at most P/4 bytes); the free-page list's form
// (short below 65535 ids, long from there) and order.
// Returns success when every rule holds, else an error naming the page and the first rule that
// failed. `summary`, when given, is filled as described above.
base::Error CheckFile(const std::string& path, CheckSummary* summary = nullptr);

// CheckFile on a file image already in memory (the whole file, byte 0 first).
base::Error CheckImage(std::string_view image, CheckSummary* summary = nullptr);

struct DumpOptions {
  bool pages = false;  // also print a line for each tree page met (id, kind, entries, page count)
  // Values not to print (only their length): pairs of the name of the bucket holding the key and
  // the key. Dumps get pasted into bug reports; a credential should not travel with them.
  std::vector<std::pair<std::string, std::string>> hide;
};

// Prints, for a person: both meta pages (every field, whether the checksum is valid, which one is
// current), the free-page list, then every bucket with its keys and values, nested buckets
// indented. Keys and values are quoted text when they are printable UTF-8, hex otherwise, and
// long ones are shortened with their length shown. Damage met on the way is printed in place
// (a line starting with "!") and the dump goes on with what can still be read; the result is
// the first such damage, or the error that kept the file from being read at all. The dump does
// not verify the rules CheckFile verifies: a dump without error is no proof of a sound file.
base::Error DumpFile(const std::string& path, std::ostream& out, const DumpOptions& options = {});

// DumpFile on a file image already in memory.
base::Error DumpImage(std::string_view image, std::ostream& out, const DumpOptions& options = {});

}  // namespace kv
