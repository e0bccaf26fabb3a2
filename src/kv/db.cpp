// Opening and closing the database, transactions, and the commit: the order of writes and flushes
// that keeps the file's last committed state intact whatever moment a crash strikes.
#include <algorithm>
#include <thread>

#include "base/log.h"
#include "kv/internal.h"

namespace kv {

using detail::BucketState;
using detail::DBState;
using detail::Meta;
using detail::PageView;
using detail::TxState;

namespace detail {

namespace {

base::Error wrap(const char* prefix, const base::Error& err) {
  return base::Error::New(std::string(prefix) + err.Text());
}

}  // namespace

// ---- Growth -------------------------------------------------------------------------------------

base::Error DBState::Grow(uint64_t wanted) {
  auto [actual, serr] = file->Size();
  if (serr) return wrap("mmap stat error: ", serr);
  // Rounds from whichever is larger, the current file or the request, so a longer file is never
  // cut; truncate is only called to lengthen it.
  auto [step, err] = SizeStep(std::max(actual, wanted), page_size);
  if (err) return err;
  if (step > actual) {
    if (base::Error terr = file->Truncate(step)) return wrap("truncate: ", terr);
  }
  auto [m, merr] = file->Map(step);
  if (merr) return merr;
  std::lock_guard<std::mutex> g(mu);
  // Transactions keep the mapping they began with; new ones get this one.
  map = std::move(m);
  file_size = step;
  return {};
}

// ---- Transaction state --------------------------------------------------------------------------

void TxState::BadPage(uint64_t pgid, uint32_t overflow) const {
  base::Fatal("kv: page ", pgid,
              overflow ? " with its " + std::to_string(overflow) + " overflow pages" : "",
              " is beyond the high-water mark ", begin_pgid, " or the file (",
              map->Size() / page_size, " pages)");
}

Node* TxState::NewNode(BucketState* b) {
  Node& n = nodes.emplace_back();
  n.bucket = b;
  return &n;
}

// Takes count contiguous ids from the free-page list first. A result of 0 there means none fit,
// since page 0 is always a meta page, so the ids come from the high-water mark instead. The image
// is kept in the arena and recorded in pages for Commit to write.
base::Result<uint64_t> TxState::Allocate(uint64_t count, uint8_t** image) {
  uint64_t id = db->freelist.Allocate(count);
  if (id == 0) {
    id = meta.pgid;
    // Keeps room for one page past the new mark: with meta.pgid 10, count 3 and P 4096, needed is
    // 14 * 4096 = 57344, so a file of that size or less is grown first.
    uint64_t needed = (id + count + 1) * page_size;
    if (needed >= db->file_size) {
      if (base::Error err = db->Grow(needed)) return {0, wrap("mmap allocate error: ", err)};
    }
    meta.pgid += count;
  }
  uint8_t* data = arena.Alloc(count * page_size);
  pages[id] = PageImage{count, data};
  *image = data;
  return {id, {}};
}

// Steps run in a fixed order: spill the tree pages, rewrite the free-page list, sync a grown
// length, write and sync every page image, and only then write and sync the meta page. A crash
// before the meta page lands leaves the previous commit current. Each failure rolls back, which
// also releases the writer.
base::Error TxState::Commit() {
  DBState* d = db;
  uint64_t P = page_size;

  root->Rebalance();
  if (base::Error err = root->Spill()) {
    Rollback();
    return err;
  }
  meta.root = root->root;

  // The free-page list is written anew by every commit; its old pages join this commit's pending
  // ids.
  {
    PageView old = Page(meta.freelist);
    // These pages are freed under this transaction's id, so they stay pending like any other page
    // it frees.
    d->freelist.Free(meta.txid, meta.freelist, old.Overflow());
  }
  // The size allows 8 bytes per listed id plus the header: 1000 ids on 4096-byte pages give
  // (header + 8000) / 4096 + 1 = 2, one page and one overflow page.
  uint64_t count = (kPageHeaderSize + 8 * d->freelist.Count()) / P + 1;
  uint8_t* image = nullptr;
  auto [flid, aerr] = Allocate(count, &image);
  if (aerr) {
    Rollback();
    return aerr;
  }
  {
    std::vector<uint64_t> ids = d->freelist.All();
    // This header layout matches the other pages: id at 0, kind at 8, entry count at 10, overflow
    // count at 12.
    base::StoreLE<uint64_t>(image, flid);
    base::StoreLE<uint16_t>(image + 8, kFreelistPage);
    base::StoreLE<uint32_t>(image + 12, static_cast<uint32_t>(count - 1));
    uint8_t* at = image + kPageHeaderSize;
    // The short form keeps the count in the header. From 65535 ids on, the header holds 0xFFFF and
    // the real count fills the first 8-byte slot.
    if (ids.size() < 0xFFFF) {
      base::StoreLE<uint16_t>(image + 10, static_cast<uint16_t>(ids.size()));
    } else {
      base::StoreLE<uint16_t>(image + 10, 0xFFFF);
      base::StoreLE<uint64_t>(at, ids.size());
      at += 8;
    }
    for (uint64_t id : ids) {
      base::StoreLE<uint64_t>(at, id);
      at += 8;
    }
    meta.freelist = flid;
  }

  // Make a grown length durable before anything relies on it.
  if (meta.pgid > begin_pgid && (meta.pgid + 1) * P > d->recorded_size) {
    if (base::Error err = d->file->Sync()) {
      Rollback();
      return wrap("file sync error: ", err);
    }
    d->recorded_size =
        d->file_size < detail::kAllocStep ? d->file_size : (meta.pgid + 1) * P + detail::kAllocStep;
  }

  // Page images in ascending page order, neighbours gathered into one write call.
  {
    std::vector<platform::WritePart> parts;
    uint64_t run_off = 0, run_bytes = 0;
    auto flush = [&]() -> base::Error {
      if (parts.empty()) return {};
      base::Error err = d->file->WriteAt(parts, run_off);
      parts.clear();
      run_bytes = 0;
      return err;
    };
    // Runs are built in ascending id order. An image joins the current run when it starts where
    // the run ends, the run stays within kMaxWriteCall bytes, and fewer than 1024 parts are
    // queued. With P 4096, page 5 (one page) then page 6 (two pages) become one 12288-byte write
    // at offset 20480.
    for (auto& [id, img] : pages) {
      uint64_t off = id * P;
      uint64_t left = img.count * P;
      const uint8_t* data = img.data;
      while (left > 0) {
        // An image longer than kMaxWriteCall is cut into pieces; a full piece leaves no room in
        // its run, so the next piece starts a new write.
        uint64_t piece = std::min<uint64_t>(left, kMaxWriteCall);
        bool joins = !parts.empty() && run_off + run_bytes == off &&
                     run_bytes + piece <= kMaxWriteCall && parts.size() < 1024;
        if (!joins) {
          if (base::Error err = flush()) {
            Rollback();
            return err;
          }
          run_off = off;
        }
        parts.push_back({data, static_cast<size_t>(piece)});
        run_bytes += piece;
        data += piece;
        off += piece;
        left -= piece;
      }
    }
    if (base::Error err = flush()) {
      Rollback();
      return err;
    }
    // Page images must be on disk before the meta page that names them is written.
    if (base::Error err = d->file->Sync()) {
      Rollback();
      return err;
    }
  }

  // The meta page makes the commit the current state.
  {
    if (meta.root >= meta.pgid || meta.freelist >= meta.pgid) {
      base::Fatal("kv: root page ", meta.root, " or free-page list page ", meta.freelist,
                  " at or above the high-water mark ", meta.pgid);
    }
    std::vector<uint8_t> buf(P, 0);
    // Meta pages alternate by transaction id: txid 7 writes slot 1 at offset P, leaving slot 0
    // with the previous commit intact while this write is under way.
    uint64_t slot = meta.txid % 2;
    base::StoreLE<uint64_t>(buf.data(), slot);
    base::StoreLE<uint16_t>(buf.data() + 8, kMetaPage);
    meta.checksum = meta.Sum();
    meta.Encode(buf.data() + kMetaOffset);
    platform::WritePart part{buf.data(), buf.size()};
    base::Error err = d->file->WriteAt({&part, 1}, slot * P);
    if (!err) err = d->file->Sync();
    if (err) {
      // The meta page may be on the disk all the same, and a restart would then take it: the pages
      // it names must not be overwritten until a later commit has replaced it in its slot (the next
      // write transaction carries the same id, so its meta page goes to the same slot).
      std::vector<uint64_t> written;
      // Every id written, overflow pages included, is kept from reuse. hwm_floor keeps the next
      // writer's high-water mark at least this one's.
      for (auto& [id, img] : pages) {
        for (uint64_t k = 0; k < img.count; ++k) written.push_back(id + k);
      }
      d->hwm_floor = std::max(d->hwm_floor, meta.pgid);
      Rollback(&written);
      return err;
    }
  }

  // The commit is durable, so quarantine and floor from an earlier failed meta write no longer
  // apply.
  d->freelist.EndQuarantine();
  d->hwm_floor = 0;
  {
    std::lock_guard<std::mutex> g(d->mu);
    d->meta = meta;
  }
  End();
  return {};
}

// For a writer, the in-memory free-page list is rebuilt from the last committed list page, read
// through the current mapping and meta. This undoes the transaction's own allocations and frees,
// and quarantined ids are then held back.
void TxState::Rollback(const std::vector<uint64_t>* quarantine) {
  if (done) return;
  if (writable) {
    DBState* d = db;
    // The list as the last commit left it, less what other transactions still hold pending.
    std::shared_ptr<const platform::Mapping> current;
    Meta cur;
    {
      std::lock_guard<std::mutex> g(d->mu);
      current = d->map;
      cur = d->meta;
    }
    // A bare TxState is used only to read pages of the current mapping, bounded by that commit's
    // high-water mark.
    TxState probe;
    probe.page_size = page_size;
    probe.SetSnapshot(current, cur.pgid);
    std::vector<uint64_t> ids;
    std::string why;
    PageView fl = probe.Page(cur.freelist);
    if (!detail::ReadFreelistPage(fl, &ids, &why))
      base::Fatal("kv: page ", cur.freelist, ": ", why);
    d->freelist.Rollback(meta.txid, std::move(ids));
    if (quarantine) d->freelist.Quarantine(*quarantine);
  }
  End();
}

// Runs once. It clears the writer flag or erases this reader's txid entry, then wakes Close and
// waiting writers. Resetting map drops this transaction's share of a mapping that Grow may since
// have replaced.
void TxState::End() {
  if (done) return;
  done = true;
  DBState* d = db;
  // Buckets, nodes and copied bytes stay until the Tx object goes: every entry point checks `done`.
  pages.clear();
  {
    std::lock_guard<std::mutex> g(d->mu);
    if (writable) {
      d->writer_active = false;
    } else {
      d->readers.erase(d->readers.find(meta.txid));
    }
  }
  d->cv.notify_all();
  map.reset();
}

}  // namespace detail

// ---- Open and close -----------------------------------------------------------------------------

namespace {

// A new file has four pages: meta pages 0 and 1 with txids 0 and 1, an empty free-page list at 2,
// an empty root leaf at 3, and high-water mark 4. Meta 1 has the higher txid and is current, so
// the first commit (txid 2) writes slot 0.
base::Error writeInitialFile(platform::File& file, uint32_t P) {
  std::vector<uint8_t> buf(4 * size_t{P}, 0);
  for (uint64_t i = 0; i < 2; ++i) {
    uint8_t* p = buf.data() + i * P;
    base::StoreLE<uint64_t>(p, i);
    base::StoreLE<uint16_t>(p + 8, detail::kMetaPage);
    Meta m;
    m.magic = detail::kMagic;
    m.version = detail::kVersion;
    m.page_size = P;
    m.freelist = 2;
    m.root = 3;
    m.pgid = 4;
    m.txid = i;
    m.checksum = m.Sum();
    m.Encode(p + detail::kMetaOffset);
  }
  uint8_t* fl = buf.data() + 2 * size_t{P};
  base::StoreLE<uint64_t>(fl, 2);
  base::StoreLE<uint16_t>(fl + 8, detail::kFreelistPage);
  uint8_t* leaf = buf.data() + 3 * size_t{P};
  base::StoreLE<uint64_t>(leaf, 3);
  base::StoreLE<uint16_t>(leaf + 8, detail::kLeafPage);
  platform::WritePart part{buf.data(), buf.size()};
  if (base::Error err = file.WriteAt({&part, 1}, 0)) return err;
  return file.Sync();
}

// Accepts a power of two from 1024 to 65536: 4096 & 4095 is 0, while 3072 & 3071 is 2048, so 3072
// fails.
bool validPageSize(uint32_t p) { return p >= 1024 && p <= 65536 && (p & (p - 1)) == 0; }

}  // namespace

DB::DB(std::unique_ptr<detail::DBState> state) : state_(std::move(state)) {}

DB::~DB() { base::Ignore(Close(), "a destructor has nobody to tell"); }

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path, uint32_t mode,
                                           const Options& options) {
  auto st = std::make_unique<DBState>();
  st->path = path;
  st->options = options;
  bool ro = options.read_only;

  // When the open_file hook is set, it replaces platform::OpenFile and takes the same arguments.
  auto [file, oerr] = options.open_file ? options.open_file(path, ro, !ro, mode)
                                        : platform::OpenFile(path, ro, !ro, mode);
  if (oerr) return {nullptr, oerr};
  st->file = std::move(file);

  // Anything that fails from here on closes what was opened.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<DB>> {
    st->map.reset();
    if (st->lock) base::Ignore(st->lock->Release(), "the open's own failure is the one to report");
    base::Ignore(st->file->Close(), "the open's own failure is the one to report");
    return {nullptr, err};
  };

  // The lock file: wait while another holder has it.
  {
    auto start = std::chrono::steady_clock::now();
    while (true) {
      // TryLock does not wait. kFailed ends the open, and any other outcome short of kLocked is
      // retried every 50 ms. A zero timeout waits without limit.
      auto a = platform::FileLock::TryLock(path + ".lock", mode, !ro);
      if (a.outcome == platform::FileLock::Outcome::kLocked) {
        st->lock = std::move(a.lock);
        break;
      }
      if (a.outcome == platform::FileLock::Outcome::kFailed) return fail(a.err);
      if (options.timeout.count() > 0 &&
          std::chrono::steady_clock::now() - start > options.timeout) {
        return fail(ErrTimeout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  auto [size, serr] = st->file->Size();
  if (serr) return fail(serr);
  uint32_t P = kDefaultPageSize;
  if (size == 0) {
    if (ro) return fail(ErrFileSizeTooSmall);
    if (options.page_size != 0) {
      if (!validPageSize(options.page_size)) return fail(ErrInvalid);
      P = options.page_size;
    }
    if (base::Error err = writeInitialFile(*st->file, P)) return fail(err);
  } else {
    // The page size comes from meta page 0 within the first 4096 bytes. When those are short or
    // meta 0 fails validation, the default page size is assumed.
    uint8_t buf[4096];
    auto [n, rerr] = st->file->ReadAt(buf, sizeof buf, 0);
    if (rerr) return fail(rerr);
    if (n == sizeof buf) {
      Meta m = Meta::Decode(buf + detail::kMetaOffset);
      if (!m.Validate()) {
        if (!validPageSize(m.page_size)) {
          base::Log("kv:", path, "records a page size of", m.page_size);
          return fail(ErrInvalid);
        }
        P = m.page_size;
      }
    }
  }
  st->page_size = P;

  // Size the file to its step, then map it.
  {
    auto [actual, err] = st->file->Size();
    if (err) return fail(base::Error::New("mmap stat error: " + err.Text()));
    if (actual < 2 * uint64_t{P}) return fail(ErrFileSizeTooSmall);
    uint64_t length = actual;
    // Only a writable open rounds the length up to its size step; a read-only open maps the file
    // as it is.
    if (!ro) {
      auto [step, zerr] = detail::SizeStep(actual, P);
      if (zerr) return fail(zerr);
      if (step > actual) {
        if (base::Error terr = st->file->Truncate(step)) {
          return fail(base::Error::New("truncate: " + terr.Text()));
        }
      }
      length = step;
    }
    auto [m, merr] = st->file->Map(length);
    if (merr) return fail(merr);
    st->map = std::move(m);
    st->file_size = length;
  }

  // Choose the meta page: the newer one that validates, else the other.
  {
    // The higher txid is preferred when it validates. With m0 txid 4 valid and m1 txid 5 failing
    // its checksum, m0 is chosen. When both fail, page 0's error is returned.
    Meta m0 = Meta::Decode(st->map->Data() + detail::kMetaOffset);
    Meta m1 = Meta::Decode(st->map->Data() + P + detail::kMetaOffset);
    base::Error e0 = m0.Validate(), e1 = m1.Validate();
    if (e0 && e1) return fail(e0);
    const Meta* a = &m0;
    const Meta* b = &m1;
    base::Error ea = e0, eb = e1;
    if (m1.txid > m0.txid) {
      std::swap(a, b);
      std::swap(ea, eb);
    }
    st->meta = !ea ? *a : *b;
  }

  // A meta page that validates but points outside the file is damage, not a state to work on.
  const Meta& cur = st->meta;
  // Pages 0 and 1 are meta pages, so root and list must lie in [2, pgid), and pgid must be at
  // least 4 and within the mapped pages.
  uint64_t pages = st->map->Size() / P;
  if (cur.pgid < 4 || cur.pgid > pages || cur.root < 2 || cur.root >= cur.pgid ||
      cur.freelist < 2 || cur.freelist >= cur.pgid) {
    base::Log("kv:", path, "meta page of transaction", cur.txid, "names root page", cur.root,
              "free-page list page", cur.freelist, "high-water mark", cur.pgid, "in a file of",
              pages, "pages");
    return fail(ErrInvalid);
  }

  // Every listed page is free: no reader survives a restart.
  {
    TxState probe;
    probe.page_size = P;
    probe.SetSnapshot(st->map, cur.pgid);
    // The list page's overflow count is read straight from the mapping and checked against the
    // mark before the list itself is read.
    uint64_t last =
        cur.freelist + PageView{st->map->Data() + cur.freelist * P, P, cur.freelist}.Overflow();
    if (last >= cur.pgid) {
      base::Log("kv:", path, "free-page list page", cur.freelist, "runs beyond the high-water mark",
                cur.pgid);
      return fail(ErrInvalid);
    }
    std::vector<uint64_t> ids;
    std::string why;
    if (!detail::ReadFreelistPage(probe.Page(cur.freelist), &ids, &why)) {
      base::Log("kv:", path, "page", cur.freelist, why);
      return fail(ErrInvalid);
    }
    if (!ids.empty() && ids.back() >= cur.pgid) {
      base::Log("kv:", path, "free-page list lists page", ids.back(),
                "at or above the high-water mark", cur.pgid);
      return fail(ErrInvalid);
    }
    st->freelist.Init(std::move(ids));
  }

  st->open = true;
  return {std::unique_ptr<DB>(new DB(std::move(st))), {}};
}

// Setting closing makes Begin refuse new transactions, and Close then waits until the writer and
// every reader have ended. Another Close may finish during the wait, hence the second open check.
// Lock and file are released outside mu, and then closing is cleared with a notify.
base::Error DB::Close() {
  DBState* d = state_.get();
  if (!d) return {};
  std::unique_lock<std::mutex> g(d->mu);
  if (!d->open) return {};
  d->closing = true;
  d->cv.wait(g, [&] { return !d->writer_active && d->readers.empty(); });
  if (!d->open) return {};  // closed by another caller meanwhile
  d->open = false;
  d->map.reset();
  d->freelist.Init({});
  g.unlock();
  if (d->lock) {
    if (base::Error err = d->lock->Release()) base::Log("kv: unlock", d->path, "failed:", err);
    d->lock.reset();
  }
  base::Error err = d->file->Close();
  g.lock();
  d->closing = false;
  d->cv.notify_all();
  if (err) return base::Error::New("db file close: " + err.Text());
  return {};
}

// Writers take turns through writer_active and give up if the database starts closing. Meta, page
// size and mapping are copied under mu as one snapshot. A writer takes the next txid; a reader
// registers its txid so Release keeps pages it may still read pending.
base::Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  DBState* d = state_.get();
  auto ts = std::make_unique<TxState>();
  ts->db = d;
  ts->writable = writable;
  {
    std::unique_lock<std::mutex> g(d->mu);
    if (!d->open || d->closing) return {nullptr, ErrDatabaseNotOpen};
    if (writable) {
      if (d->options.read_only) return {nullptr, ErrDatabaseReadOnly};
      d->cv.wait(g, [&] { return !d->writer_active || !d->open || d->closing; });
      if (!d->open || d->closing) return {nullptr, ErrDatabaseNotOpen};
      d->writer_active = true;
    }
    ts->meta = d->meta;
    ts->page_size = d->page_size;
    ts->SetSnapshot(d->map, d->meta.pgid);
    if (writable) {
      ts->meta.txid += 1;
      // After a failed meta write, the floor stops this writer from handing out ids below the mark
      // that commit reached.
      ts->meta.pgid = std::max(ts->meta.pgid, d->hwm_floor);
      // Pages freed by commits older than every open reader's snapshot can be reused now.
      uint64_t below = d->readers.empty() ? UINT64_MAX : *d->readers.begin();
      d->freelist.Release(below);
    } else {
      d->readers.insert(ts->meta.txid);
    }
  }
  ts->root = std::make_unique<BucketState>(ts.get());
  ts->root->root = ts->meta.root;
  std::unique_ptr<Tx> tx(new Tx(std::move(ts)));
  tx->state_->handle = tx.get();
  return {std::move(tx), {}};
}

// While managed is set, Commit or Rollback called from inside fn is fatal. An error from fn rolls
// back and is returned; otherwise Commit's result is returned.
base::Error DB::Update(const std::function<base::Error(Tx&)>& fn) {
  auto [tx, err] = Begin(true);
  if (err) return err;
  tx->state_->managed = true;
  // If fn throws, ~Tx rolls the transaction back while the exception passes on.
  base::Error ferr = fn(*tx);
  tx->state_->managed = false;
  if (ferr) {
    base::Ignore(tx->Rollback(), "fn's error is the one to report");
    return ferr;
  }
  return tx->Commit();
}

// A read transaction always ends in rollback, and fn's error takes precedence over the rollback's.
base::Error DB::View(const std::function<base::Error(Tx&)>& fn) {
  auto [tx, err] = Begin(false);
  if (err) return err;
  tx->state_->managed = true;
  base::Error ferr = fn(*tx);
  tx->state_->managed = false;
  base::Error rerr = tx->Rollback();
  return ferr ? ferr : rerr;
}

const std::string& DB::Path() const { return state_->path; }
bool DB::ReadOnly() const { return state_->options.read_only; }
// This is read under mu because Close clears open; a closed database reports 0.
uint32_t DB::PageSize() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->open ? state_->page_size : 0;
}

// ---- Tx -----------------------------------------------------------------------------------------

Tx::Tx(std::unique_ptr<detail::TxState> state) : state_(std::move(state)) {}

Tx::~Tx() {
  if (state_) state_->Rollback();
}

uint64_t Tx::Id() const { return state_->meta.txid; }
bool Tx::Writable() const { return state_->writable; }

Bucket* Tx::GetBucket(std::string_view name) {
  if (state_->done) return nullptr;
  return state_->root->handle.GetBucket(name);
}

base::Result<Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  if (state_->done) return {nullptr, ErrTxClosed};
  return state_->root->handle.CreateBucketIfNotExists(name);
}

base::Result<Bucket*> Tx::CreateBucket(std::string_view name) {
  if (state_->done) return {nullptr, ErrTxClosed};
  return state_->root->handle.CreateBucket(name);
}

Cursor Tx::NewCursor() { return state_->root->handle.NewCursor(); }

base::Error Tx::Commit() {
  if (state_->managed)
    base::Fatal("kv: a transaction run by Update or View cannot be committed by its function");
  if (state_->done) return ErrTxClosed;
  if (!state_->writable) return ErrTxNotWritable;
  return state_->Commit();
}

base::Error Tx::Rollback() {
  if (state_->managed)
    base::Fatal("kv: a transaction run by Update or View cannot be rolled back by its function");
  if (state_->done) return ErrTxClosed;
  state_->Rollback();
  return {};
}

}  // namespace kv
