// A fresh, minimal copy of a database. One large value grows a file for good: the pages it took
// come back as free pages, the file never shrinks, and every later commit writes the long free-page
// list again. A copy written into a new file holds only what is stored now.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kv {

struct CompactSummary {
  uint64_t inBytes = 0;   // size of the source file
  uint64_t outBytes = 0;  // size of the copy
  uint64_t buckets = 0;   // buckets copied, nested ones included
  uint64_t keys = 0;      // values copied
};

// Copies every bucket (with its sequence, so numbering goes on where it stood), nested bucket, key
// and value of the database at in into a new database at out, written by this engine in one
// transaction with the source's page size, so the copy has the same file layout. The source must
// not be in use: when another process holds its lock the copy fails ("... is in use") rather than
// wait. out must not exist yet; on any failure nothing is left at out. The copy's lock file is
// removed afterwards, so out can take the source's place as it is.
base::Error CompactFile(const std::string& in, const std::string& out,
                        CompactSummary* summary = nullptr);

}  // namespace kv
