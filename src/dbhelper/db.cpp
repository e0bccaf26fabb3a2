/*
 * Implements the settings store over one kv database file. A State shared by every copy of a DB
 * holds the open database and the names of the current account's two buckets, guarded by one
 * mutex. The private operations set, plus, add, del, get and getAll each run one transaction on a
 * bucket named by the caller. The named operations pass either kGlobal or a name from buckets();
 * the writes to account buckets call initUser first, so that after a restart the stored last
 * account is latched before its bucket name is read.
 */
#include "dbhelper/db.h"

#include <chrono>
#include <mutex>

#include "base/endian.h"
#include "kv/kv.h"
#include "platform/host.h"

namespace dbHelper {
namespace {

const std::string kGlobal = "global";

}  // namespace

// Held through a shared_ptr, so every copy of a DB sees the same database and the same latched
// account.
struct DB::State {
  std::unique_ptr<kv::DB> db;
  // The current account: the account bucket's name (empty = none) and the log bucket's name. Both
  // change together under mu, and readers take both in one look, so no operation mixes two
  // accounts.
  mutable std::mutex mu;
  std::string bucketUser;
  std::string bucketLog;
};

// Reads only the first 8 bytes. A missing key comes back from get as "", so it counts as 0 here.
int64_t btoi(std::string_view b) {
  if (b.size() < 8) return 0;
  return static_cast<int64_t>(base::LoadBE64(b.data()));
}

// Example: 1 becomes seven zero bytes followed by 0x01, and -1 becomes eight 0xFF bytes.
std::string itob(int64_t v) {
  std::string out(8, '\0');
  base::StoreBE64(out.data(), static_cast<uint64_t>(v));
  return out;
}

int64_t now() {
  using namespace std::chrono;
  // Nanoseconds divided by 1,000,000 give Unix milliseconds.
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 1000000;
}

base::Result<DB> DB::Create(const std::string& path) {
  auto [db, err] = kv::DB::Open(path, 0600);
  if (err) return {DB(), err};
  auto state = std::make_shared<State>();
  state->db = std::move(db);
  DB handle(std::move(state));
  // Create reports success even when the global bucket could not be made, because initDb drops
  // that error.
  handle.initDb();
  return {handle, {}};
}

void DB::Close() {
  if (state_ && state_->db)
    base::Ignore(state_->db->Close(), "closing is best effort; callers do not ask");
}

void DB::initDb() {
  base::Error created =
      state_->db->Update([](kv::Tx& tx) { return tx.CreateBucketIfNotExists(kGlobal).err; });
  base::Ignore(created, "a store without its global bucket reads as empty");
}

void DB::initUser() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // Once an account is latched, nothing is read again. A stored account of "" leaves the latch
  // unset, so the next call tries again.
  if (!state_->bucketUser.empty()) return;
  // get takes no lock of its own, so calling it while holding mu cannot deadlock.
  auto [account, err] = get(kGlobal, "Account");
  if (account.empty()) return;
  state_->bucketUser = account;
  // Example: account "alice" gives the buckets "alice" and "logalice".
  state_->bucketLog = "log" + account;
  base::Error created = state_->db->Update([&](kv::Tx& tx) -> base::Error {
    if (auto r = tx.CreateBucketIfNotExists(state_->bucketUser); r.err) return r.err;
    return tx.CreateBucketIfNotExists(state_->bucketLog).err;
  });
  base::Ignore(created, "missing account buckets read as empty; writes to them are dropped");
}

std::pair<std::string, std::string> DB::buckets() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  // Both names are copied under one lock, so a caller never pairs the user bucket of one account
  // with the log bucket of another.
  return {state_->bucketUser, state_->bucketLog};
}

// ---- the private operations: one transaction each
// ------------------------------------------------

base::Error DB::set(const std::string& bucket, std::string_view k, std::string_view v) {
  if (!state_) return kv::ErrDatabaseNotOpen;
  return state_->db->Update([&](kv::Tx& tx) -> base::Error {
    kv::Bucket* b = tx.GetBucket(bucket);
    // No such bucket (no account set yet): say so, so that nobody answers "done" for a write that
    // went nowhere.
    if (!b) return kv::ErrBucketNotFound;
    return b->Put(k, v);
  });
}

base::Error DB::plus(const std::string& bucket, std::string_view k, int64_t v) {
  if (!state_) return kv::ErrDatabaseNotOpen;
  return state_->db->Update([&](kv::Tx& tx) -> base::Error {
    kv::Bucket* b = tx.GetBucket(bucket);
    if (!b) return kv::ErrBucketNotFound;
    // Example: a stored INT64_MAX plus 1 wraps to INT64_MIN.
    uint64_t sum = static_cast<uint64_t>(v);  // two's-complement wrap-around, never overflow UB
    // A missing or empty value starts the sum from v alone. A value shorter than 8 bytes adds 0
    // through btoi.
    if (auto stored = b->Get(k); stored && !stored->empty()) {
      sum += static_cast<uint64_t>(btoi(*stored));
    }
    return b->Put(k, itob(static_cast<int64_t>(sum)));
  });
}

base::Error DB::add(const std::string& bucket, std::string_view v) {
  if (!state_) return kv::ErrDatabaseNotOpen;
  return state_->db->Update([&](kv::Tx& tx) -> base::Error {
    kv::Bucket* b = tx.GetBucket(bucket);
    if (!b) return kv::ErrBucketNotFound;
    // The id comes from the bucket's own sequence, so each add gets a fresh key inside this
    // transaction.
    auto [n, err] = b->NextSequence();
    if (err) return err;
    return b->Put(itob(static_cast<int64_t>(n)), v);
  });
}

base::Error DB::del(const std::string& bucket, std::string_view k) {
  if (!state_) return kv::ErrDatabaseNotOpen;
  return state_->db->Update([&](kv::Tx& tx) -> base::Error {
    kv::Bucket* b = tx.GetBucket(bucket);
    // Deleting from a missing bucket counts as success, so DelToken on a fresh store reports
    // nothing.
    if (!b) return {};  // nothing there to delete
    return b->Delete(k);
  });
}

base::Result<std::string> DB::get(const std::string& bucket, std::string_view k) {
  if (!state_) return {"", kv::ErrDatabaseNotOpen};
  std::string value;
  base::Error err = state_->db->View([&](kv::Tx& tx) -> base::Error {
    kv::Bucket* b = tx.GetBucket(bucket);
    if (!b || k.empty()) return {};  // an empty key is simply absent
    if (auto v = b->Get(k)) value.assign(*v);
    return {};
  });
  return {std::move(value), err};
}

base::Result<Records> DB::getAll(const std::string& bucket, std::string_view /*k*/) {
  if (!state_) return {{}, kv::ErrDatabaseNotOpen};
  Records all;
  base::Error err = state_->db->View([&](kv::Tx& tx) -> base::Error {
    kv::Bucket* b = tx.GetBucket(bucket);
    if (!b) return {};
    // A later entry replaces an earlier one with the same id; the visit's error is dropped.
    base::Error visited = b->ForEach([&](std::string_view key, std::string_view value) {
      // Keys shorter than 8 bytes all map to id 0 and replace one another.
      all[btoi(key)] = std::string(value);
      return base::Error{};
    });
    base::Ignore(visited, "what was read before a failure is the answer");
    return {};
  });
  return {std::move(all), err};
}

// ---- the named operations
// -------------------------------------------------------------------------

base::Error DB::SetToken(std::string_view token) { return set(kGlobal, "Token", token); }

base::Result<std::string> DB::GetToken() {
  // Reading the token also latches the stored account, so the reads of the account bucket that
  // follow find it.
  initUser();
  return get(kGlobal, "Token");
}

base::Error DB::SetLocation(std::string_view location) {
  return set(kGlobal, "Location", location);
}

base::Error DB::SetLastAccount(std::string_view account) {
  return set(kGlobal, "Account", account);
}

base::Result<std::string> DB::GetLastAccount() { return get(kGlobal, "Account"); }

base::Error DB::SetAccount(std::string_view account) {
  // The global Account is written first, so that initUser, when nothing is latched yet, latches
  // this account and creates its buckets before the write below.
  base::Ignore(SetLastAccount(account), "the account's own write below reports a failing store");
  initUser();
  return set(buckets().first, "Account", account);
}

base::Result<std::string> DB::GetAccount() { return get(buckets().first, "Account"); }

base::Error DB::SetMachineName(std::string_view name) { return set(kGlobal, "MachineName", name); }

base::Result<std::string> DB::GetMachineName() {
  auto [name, err] = get(kGlobal, "MachineName");
  // Both a missing name and a failed read leave name empty, and either one falls back to the host
  // name.
  if (name.empty()) {
    // A failed lookup leaves the name empty, so it is looked up again next time.
    name = platform::HostName().value;
    base::Ignore(SetMachineName(name), "not stored is looked up again next time");
  }
  return {std::move(name), err};
}

// The account's writes latch the stored last account first, as the reads of the root do: after a
// restart they must land in that account's bucket, not report success for a write that went
// nowhere.
base::Error DB::SetRoot(std::string_view dir) {
  initUser();
  return set(buckets().first, "RootFolder", dir);
}

base::Result<std::string> DB::GetRoot() {
  initUser();
  return get(buckets().first, "RootFolder");
}

base::Result<int64_t> DB::GetUpload() {
  // No latch here: with no account latched, the counter reads as 0.
  auto [v, err] = get(buckets().first, "Upload");
  return {btoi(v), err};
}

base::Result<int64_t> DB::GetDownload() {
  auto [v, err] = get(buckets().first, "Download");
  return {btoi(v), err};
}

base::Result<int64_t> DB::GetTotal() {
  auto [v, err] = get(buckets().first, "Total");
  return {btoi(v), err};
}

base::Result<int64_t> DB::GetUsage() {
  // Both read errors are dropped, and the sum wraps in the same way as plus does.
  uint64_t sum =
      static_cast<uint64_t>(GetUpload().value) + static_cast<uint64_t>(GetDownload().value);
  return {static_cast<int64_t>(sum), {}};
}

base::Error DB::SetTotal(int64_t value) {
  initUser();
  return plus(buckets().first, "Total", value);
}

void DB::DelToken() {
  if (state_) {
    std::lock_guard lock(state_->mu);
    // Only the account bucket's name is cleared. bucketLog keeps the previous account, and
    // initUser does not latch again until a new Account is stored, because it is deleted below.
    state_->bucketUser.clear();
  }
  base::Ignore(del(kGlobal, "Account"), "DelToken reports nothing; a left-over is overwritten");
  base::Ignore(del(kGlobal, "Token"), "DelToken reports nothing; a left-over is overwritten");
}

base::Error DB::SetGlobal(std::string_view k, std::string_view v) { return set(kGlobal, k, v); }

base::Result<std::string> DB::GetGlobal(std::string_view k) { return get(kGlobal, k); }

base::Result<std::string> DB::GetUserType() { return get(kGlobal, "UserType"); }

base::Error DB::AddLog(std::string_view fileName, std::string_view device, std::string_view op) {
  Log entry;
  entry.Name = fileName;
  entry.Device = device;
  entry.Time = now();
  entry.Operation = op;
  initUser();
  // Log entries go to the log bucket. The key is the sequence id, so the JSON carries no ID.
  return add(buckets().second, base::json::Marshal(entry));
}

base::Error DB::AddShare(std::string_view path) {
  Share entry;
  entry.Path = path;
  entry.Time = now();
  initUser();
  // Shares go into the account bucket itself, next to its settings.
  return add(buckets().first, base::json::Marshal(entry));
}

base::Result<Records> DB::GetLog() { return getAll(buckets().second, "Log"); }

// The listing walks the whole account bucket, so the settings and counters stored there come back
// too, with ids taken from the first 8 bytes of their keys.
base::Result<Records> DB::GetShare() { return getAll(buckets().first, "Share"); }

base::Result<Stat> DB::GetStat() {
  Stat s;
  // Each read's error is dropped. GetMachineName may store the host name as a side effect.
  s.Name = GetMachineName().value;
  s.Root = GetRoot().value;
  s.Type = GetUserType().value;
  s.Account = GetLastAccount().value;
  return {std::move(s), {}};
}

}  // namespace dbHelper
