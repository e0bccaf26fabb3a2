/*
 * Makes a compacted copy of one database in a new file. CompactFile opens the source read-only
 * with a one-second lock wait and creates the destination with the source's page size. It then
 * runs one write transaction on the copy inside one read transaction on the source, so the copy is
 * a single commit of one snapshot. Every top-level entry must be a bucket; copyBucket copies each
 * bucket's sequence, values and nested buckets recursively, counting them into the summary.
 * Afterwards both databases are closed, the copy's lock file is removed, and a failed copy is
 * deleted.
 */
#include "kv/compact.h"

#include <chrono>
#include <functional>

#include "kv/kv.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace kv {
namespace {

// Copies every entry of from into to, nested buckets by recursion (nesting is a few levels).
base::Error copyBucket(Bucket& from, Bucket& to, CompactSummary& s) {
  if (base::Error err = to.SetSequence(from.Sequence())) return err;
  Cursor c = from.NewCursor();
  for (auto item = c.First(); item; item = c.Next()) {
    if (item->is_bucket) {
      Bucket* child = from.GetBucket(item->key);
      auto [copy, err] = to.CreateBucket(item->key);
      if (err) return err;
      ++s.buckets;
      if (base::Error e = copyBucket(*child, *copy, s)) return e;
    } else {
      if (base::Error err = to.Put(item->key, item->value)) return err;
      ++s.keys;
    }
  }
  return {};
}

}  // namespace

base::Error CompactFile(const std::string& in, const std::string& out, CompactSummary* summary) {
  CompactSummary s;
  // Refusing any existing path means the cleanup below only ever removes a file this call created.
  if (!platform::Lstat(out).err) return base::Error::New(out + ": exists already");
  Options readOnly;
  readOnly.read_only = true;
  readOnly.timeout = std::chrono::seconds(1);
  auto [src, openErr] = DB::Open(in, 0600, readOnly);
  if (openErr == ErrTimeout) {
    return base::Error::New(in + " is in use (another process holds its lock); stop it first");
  }
  if (openErr) return base::Error::New(in + ": " + openErr.Text());

  Options fresh;
  fresh.page_size = src->PageSize();
  auto created = DB::Open(out, 0600, fresh);
  if (created.err) {
    (void)src->Close();
    return base::Error::New(out + ": " + created.err.Text());
  }
  std::unique_ptr<DB> dst = std::move(created.value);
  base::Error err = src->View([&](Tx& from) -> base::Error {
    return dst->Update([&](Tx& to) -> base::Error {
      Cursor c = from.NewCursor();
      for (auto item = c.First(); item; item = c.Next()) {
        Bucket* bucket = from.GetBucket(item->key);
        if (!bucket) return base::Error::New("a value outside every bucket");
        auto [copy, err] = to.CreateBucket(item->key);
        if (err) return err;
        ++s.buckets;
        if (base::Error e = copyBucket(*bucket, *copy, s)) return e;
      }
      return {};
    });
  });
  (void)src->Close();
  base::Error closeErr = dst->Close();
  // A close error is reported only when the copy itself succeeded; otherwise the copy's error is
  // the one returned.
  if (!err) err = closeErr;
  (void)platform::RemoveFile(out + ".lock");
  if (err) {
    (void)platform::RemoveFile(out);
    return base::Error::New("copy to " + out + ": " + err.Text());
  }
  s.inBytes = static_cast<uint64_t>(platform::Stat(in).value.size);
  s.outBytes = static_cast<uint64_t>(platform::Stat(out).value.size);
  if (summary) *summary = s;
  return {};
}

}  // namespace kv
