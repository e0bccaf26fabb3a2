// kv: the embedded key/value database that keeps the agent's "data.dat".
//
// One file of fixed-size pages holding a copy-on-write B+tree of buckets, with two alternating meta
// pages at its head. A bucket maps keys (1 to 32768 bytes) to values (0 to 2147483646 bytes) in
// bytewise key order, and may hold nested buckets. Its file layout and commit rules are a fixed
// format that other readers of the same layout rely on; this engine writes exactly that layout,
// byte for byte.
//
// Use:
//
//   auto [db, err] = kv::DB::Open("data.dat", 0600);
//   if (err) return err;
//   err = db->Update([](kv::Tx& tx) -> base::Error {
//     auto [b, err] = tx.CreateBucketIfNotExists("global");
//     if (err) return err;
//     return b->Put("Token", "abc");
//   });
//   err = db->View([](kv::Tx& tx) -> base::Error {
//     kv::Bucket* b = tx.GetBucket("global");
//     std::optional<std::string_view> v = b ? b->Get("Token") : std::nullopt;
//     ...copy *v if it is kept: it dies with the transaction...
//     return {};
//   });
//   db->Close();
//
// Errors are base::Error values; the fixed ones below are made once and compared by identity
// (err == kv::ErrKeyRequired). Nothing is thrown out of this library. A damaged file met while
// reading or writing (a tree page that is neither a branch nor a leaf, a page id beyond the file, a
// page freed twice, ...) is an internal consistency failure: the process stops at once through
// base::Fatal with a line naming the page ids involved. The checks at open are the only validation
// that returns an error.
//
// Threads. DB's methods may be called from any thread. A transaction, and the Bucket and Cursor
// objects obtained from it, belong to it: they are used by one thread at a time (normally the one
// running the function given to Update or View) and die when the transaction ends. One write
// transaction exists at a time (a second Update waits for the first to end); any number of read
// transactions run beside each other and beside the writer, each on the snapshot of the last commit
// before it began. A reader never blocks a writer and a writer never blocks a reader: when a commit
// has to grow the file while readers are open, the readers keep the mapping of the file they
// started with and the writer maps the grown file anew, so holding a read transaction while running
// an Update in the same thread does not deadlock (the settings store never does it anyway).
//
// Caveats.
// - Byte strings handed out (Get, Cursor items) point into the file's mapping or into the
//   transaction's own memory. They stay valid until the transaction ends, also across later writes
//   in the same transaction, and never after it; copy what you keep.
// - Every commit is durable when Update returns: page images are written and flushed, then the meta
//   page is written and flushed. Two flushes per commit (three when the file passes its recorded
//   size).
// - Pages freed by a commit are reused only once no reader that began before that commit is open,
//   so a long-lived read transaction makes the file grow instead of reusing space.
// - The file never shrinks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace kv {

// ---- Fixed errors -------------------------------------------------------------------------------

// Open.
inline const base::Error ErrInvalid = base::Error::New("invalid database");
inline const base::Error ErrVersionMismatch = base::Error::New("version mismatch");
inline const base::Error ErrChecksum = base::Error::New("checksum error");
inline const base::Error ErrFileSizeTooSmall = base::Error::New("file size too small");
inline const base::Error ErrMmapTooLarge = base::Error::New("mmap too large");
inline const base::Error ErrTimeout = base::Error::New("timeout");
// Beginning a transaction.
inline const base::Error ErrDatabaseNotOpen = base::Error::New("database not open");
inline const base::Error ErrDatabaseReadOnly = base::Error::New("database is in read-only mode");
// Inside a transaction.
inline const base::Error ErrTxClosed = base::Error::New("tx closed");
inline const base::Error ErrTxNotWritable = base::Error::New("tx not writable");
inline const base::Error ErrBucketNotFound = base::Error::New("bucket not found");
inline const base::Error ErrBucketExists = base::Error::New("bucket already exists");
inline const base::Error ErrBucketNameRequired = base::Error::New("bucket name required");
inline const base::Error ErrKeyRequired = base::Error::New("key required");
inline const base::Error ErrKeyTooLarge = base::Error::New("key too large");
inline const base::Error ErrValueTooLarge = base::Error::New("value too large");
inline const base::Error ErrIncompatibleValue = base::Error::New("incompatible value");

// Errors that carry the system's text are made per occurrence with these prefixes:
//   "mmap stat error: ", "truncate: ", "mmap allocate error: ", "file sync error: ",
//   "db file close: ", and the system's own texts ("open <path>: ...", "write <path>: ...",
//   "sync <path>: ...").

// ---- Limits -------------------------------------------------------------------------------------

inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = 2147483646;
inline constexpr uint32_t kDefaultPageSize = 4096;

class DB;
class Tx;
class Bucket;
class Cursor;

namespace detail {
struct DBState;
struct TxState;
struct BucketState;
struct CursorState;
}  // namespace detail

// ---- Options ------------------------------------------------------------------------------------

// Opens the data file. The default is platform::OpenFile; a test passes a layer of its own that
// wraps it (failing a chosen write or flush, or dropping unflushed writes). Called once per Open,
// on the opening thread.
using FileOpener = std::function<base::Result<std::unique_ptr<platform::File>>(
    const std::string& path, bool read_only, bool create, uint32_t mode)>;

struct Options {
  // How long Open waits for the lock file while another holder has it, trying again every 50 ms.
  // Zero (the default, and what the settings store uses) waits without limit; a positive limit
  // makes Open fail with ErrTimeout once it has passed since the first try.
  std::chrono::milliseconds timeout{0};

  // Open the file for reading only: the lock is shared, Update and Begin(true) fail with
  // ErrDatabaseReadOnly, the file is not created, initialised or lengthened.
  bool read_only = false;

  // Page size for a new file (0 means 4096). An existing file keeps the page size recorded in it.
  uint32_t page_size = 0;

  // The data file's opener (see FileOpener); empty means the platform's.
  FileOpener open_file;
};

// ---- Database -----------------------------------------------------------------------------------

class DB {
 public:
  // Opens the database at path: opens the file for reading and writing (creating it with permission
  // bits `mode`, e.g. 0600, when missing), takes the lock of "<path>.lock" (waiting as Options
  // say), writes the initial four-page file when the file is empty, lengthens the file to its size
  // step, and chooses the current meta page. Returns the open database, or nullptr and the error:
  // the system's error when the file or lock file cannot be opened, created, measured or read;
  // "file size too small"; "mmap stat error: ..."; "mmap too large"; "truncate: ..."; the error of
  // page 0's meta page ("invalid database", "version mismatch", "checksum error") when both meta
  // pages fail; ErrTimeout. On failure nothing stays open or locked. Any thread.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path, uint32_t mode,
                                                const Options& options = {});

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the database like Close() (its error is dropped). Destroying a DB while one of its
  // transactions is still open from another thread waits for it, like Close().
  ~DB();

  // Waits for the write transaction in progress and for every read transaction to end, then
  // releases the lock file (unlocks it, closes it and deletes it; a failure there is only logged)
  // and closes the data file. Returns "db file close: ..." when closing the data file fails,
  // otherwise success. Closing a closed database does nothing and returns success. Afterwards every
  // Begin, Update and View fails with ErrDatabaseNotOpen. Any thread, but never one that holds a
  // transaction of this database open (it would wait for itself).
  base::Error Close();

  // Runs fn in a write transaction. If fn returns an error, the transaction is rolled back and that
  // error is returned; otherwise the transaction is committed and the commit's error (if any; the
  // transaction is then rolled back) is returned. Fails without running fn with ErrDatabaseNotOpen
  // after Close and with ErrDatabaseReadOnly on a read-only database. Waits while another write
  // transaction is open. If fn throws, the transaction is rolled back and the exception propagates
  // to the caller of Update unchanged (it is the caller's own exception, not one of ours). fn must
  // not call tx.Commit() or tx.Rollback(): the transaction is Update's, and doing so stops the
  // process. Rollback leaves the file byte for byte as it was (it may only have grown longer).
  base::Error Update(const std::function<base::Error(Tx&)>& fn);

  // Runs fn in a read transaction on the snapshot of the last commit, then always rolls it back.
  // Returns fn's error (or ErrDatabaseNotOpen after Close without running fn). Exceptions from fn
  // propagate as in Update, after the rollback. fn must not call tx.Commit() or tx.Rollback().
  base::Error View(const std::function<base::Error(Tx&)>& fn);

  // Begins a transaction that the caller ends with Commit() or Rollback() (or by destroying it,
  // which rolls back). A write transaction waits while another one is open. Fails with
  // ErrDatabaseNotOpen after Close and, for writable, with ErrDatabaseReadOnly on a read-only
  // database. The Tx must be ended before the DB is closed or destroyed (Close waits for it).
  base::Result<std::unique_ptr<Tx>> Begin(bool writable);

  const std::string& Path() const;
  bool ReadOnly() const;
  // The page size of the open file (0 after Close).
  uint32_t PageSize() const;

 private:
  explicit DB(std::unique_ptr<detail::DBState> state);
  friend class Tx;
  std::unique_ptr<detail::DBState> state_;
};

// ---- Transaction --------------------------------------------------------------------------------

class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Rolls back a transaction that was not ended.
  ~Tx();

  // The transaction's id: for a reader the id of the commit it sees, for a writer that id plus one
  // (the id its commit will carry).
  uint64_t Id() const;
  bool Writable() const;

  // The top-level bucket of that name, or nullptr when there is none (also when the name holds a
  // plain value rather than a bucket, and after the transaction ended). The Bucket belongs to the
  // transaction; the same pointer is returned for the same name until it ends.
  Bucket* GetBucket(std::string_view name);

  // The top-level bucket of that name, created (empty, inline) when missing. An existing bucket is
  // no error. Errors: ErrTxClosed, ErrTxNotWritable, ErrBucketNameRequired (empty name),
  // ErrKeyTooLarge (over 32768 bytes), ErrIncompatibleValue (the name holds a plain value).
  base::Result<Bucket*> CreateBucketIfNotExists(std::string_view name);

  // Like CreateBucketIfNotExists, but an existing bucket gives ErrBucketExists.
  base::Result<Bucket*> CreateBucket(std::string_view name);

  // A cursor over the top-level entries (the bucket names; their values read as empty).
  Cursor NewCursor();

  // Commits a write transaction begun with DB::Begin: merges under-filled nodes, writes the changed
  // trees and the free-page list to newly allocated pages in ascending page order, flushes, writes
  // the meta page, flushes. Returns the system's error of a failed write or flush, "mmap allocate
  // error:
  // ...", "file sync error: ..." (the transaction is then rolled back and the file's state is that
  // of the last commit); ErrTxClosed when already ended; ErrTxNotWritable for a read transaction
  // (which stays open). On a transaction run by Update or View it stops the process.
  base::Error Commit();

  // Ends the transaction without changing the file. ErrTxClosed when already ended. On a
  // transaction run by Update or View it stops the process.
  base::Error Rollback();

 private:
  explicit Tx(std::unique_ptr<detail::TxState> state);
  friend class DB;
  friend class Bucket;
  friend class Cursor;
  std::unique_ptr<detail::TxState> state_;
};

// ---- Bucket -------------------------------------------------------------------------------------

// A bucket inside a transaction. Owned by the transaction and destroyed when it ends: never use a
// Bucket (or a pointer to one) after its transaction ended. Writing through a Bucket of a read
// transaction fails with ErrTxNotWritable.
class Bucket {
 public:
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;
  ~Bucket();

  // The value stored under key, or nullopt when the key is absent or holds a nested bucket. The
  // bytes stay valid until the transaction ends.
  std::optional<std::string_view> Get(std::string_view key);

  // Inserts or replaces key := value (the bytes are copied). Errors: ErrTxClosed, ErrTxNotWritable,
  // ErrKeyRequired (empty key), ErrKeyTooLarge (over 32768 bytes), ErrValueTooLarge (over
  // 2147483646 bytes), ErrIncompatibleValue (the key holds a nested bucket).
  base::Error Put(std::string_view key, std::string_view value);

  // Removes key. An absent key is no error. Errors: ErrTxClosed, ErrTxNotWritable,
  // ErrIncompatibleValue (the key holds a nested bucket).
  base::Error Delete(std::string_view key);

  // Raises the bucket's sequence by one and returns the new value (the first call on a new bucket
  // gives 1). Errors: ErrTxClosed, ErrTxNotWritable (value 0 then).
  base::Result<uint64_t> NextSequence();

  // The bucket's current sequence (0 when NextSequence was never called).
  uint64_t Sequence() const;
  // Sets the sequence (a copy of a bucket must go on numbering where the original stood). Errors:
  // ErrTxClosed, ErrTxNotWritable.
  base::Error SetSequence(uint64_t value);

  // Nested buckets, with the rules and errors of the Tx methods of the same names.
  Bucket* GetBucket(std::string_view name);
  base::Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  base::Result<Bucket*> CreateBucket(std::string_view name);

  // A cursor over this bucket's entries.
  Cursor NewCursor();

  // Calls fn for every entry in ascending key order (a nested bucket with an empty value) and stops
  // at the first error fn returns, which ForEach then returns. fn must not change this bucket.
  base::Error ForEach(
      const std::function<base::Error(std::string_view key, std::string_view value)>& fn);

  bool Writable() const;

 private:
  explicit Bucket(detail::BucketState* state) : state_(state) {}
  friend struct detail::TxState;
  friend struct detail::BucketState;
  friend class Cursor;
  detail::BucketState* state_;  // owned by the transaction
};

// ---- Cursor -------------------------------------------------------------------------------------

// An entry seen by a cursor. For a nested bucket, is_bucket is true and value is empty.
struct Item {
  std::string_view key;
  std::string_view value;
  bool is_bucket = false;
};

// Walks a bucket's entries in ascending key order. A small value object; it must not outlive its
// transaction. It may be used across changes of its bucket in the same transaction: after a Put,
// Delete or bucket creation in that bucket, Next continues after the key the cursor last returned,
// in the bucket as it now is. Keys and values stay valid until the transaction ends.
class Cursor {
 public:
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor();

  // The first entry, or nullopt when the bucket is empty.
  std::optional<Item> First();
  // The entry after the one last returned, or nullopt at the end (and when no entry was returned
  // yet or the cursor already ran off the end).
  std::optional<Item> Next();
  // The first entry whose key is at or above key, or nullopt when there is none.
  std::optional<Item> Seek(std::string_view key);

 private:
  explicit Cursor(std::unique_ptr<detail::CursorState> state);
  friend class Tx;
  friend class Bucket;
  std::unique_ptr<detail::CursorState> state_;
};

}  // namespace kv
