// The database engine against LMDB doing the same work on the same disk: durable one-key commits
// into a database of 10,000 keys, random point reads over 100,000 keys (1,000 per read
// transaction), and a bulk load of 100,000 keys in one transaction. Keys are 16 bytes, values 100
// bytes, inserted in a scattered order.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kv/kv.h"

#ifdef HEARTH_HAVE_LMDB
#include <lmdb.h>
#endif

namespace {

// A scattered 16-byte key for index i.
std::string benchKey(uint64_t i) {
  // Each step can be undone (an xor with a right shift, or a multiply by an odd constant modulo
  // 2^64), so distinct indexes give distinct keys, while neighbouring indexes land far apart in
  // key order.
  uint64_t z = i + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  char buf[17];
  // %016llx zero-pads to 16 hex digits; buf keeps a 17th byte for the terminator, which the
  // returned string leaves out.
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(z));
  return std::string(buf, 16);
}

const std::string& benchValue() {
  // Built once; every put stores these same 100 bytes.
  static const std::string v(100, 'v');
  return v;
}

// A folder for one benchmark's files, removed afterwards. Both engines use the same parent (TMPDIR,
// else /tmp), so they run on the same disk.
class BenchDir {
 public:
  BenchDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvbench.XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~BenchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::unique_ptr<kv::DB> openKv(const std::string& path) {
  // Files are made with mode 0600; any open failure aborts the program, as no benchmark can run
  // without its database.
  auto [db, err] = kv::DB::Open(path, 0600);
  if (err) {
    fprintf(stderr, "open %s: %s\n", path.c_str(), err.Text().c_str());
    abort();
  }
  return std::move(db);
}

void loadKv(kv::DB& db, uint64_t from, uint64_t n) {
  // One Update is one transaction: the bucket is created on the first load, and all n keys, from
  // through from+n-1, are committed together; the first failed put ends the callback with its
  // error, and loadKv aborts.
  base::Error err = db.Update([&](kv::Tx& tx) -> base::Error {
    auto [b, e] = tx.CreateBucketIfNotExists("bench");
    if (e) return e;
    for (uint64_t i = from; i < from + n; ++i) {
      if (base::Error pe = b->Put(benchKey(i), benchValue())) return pe;
    }
    return {};
  });
  if (err) abort();
}

void BM_KvPutCommit(benchmark::State& state) {
  BenchDir dir;
  auto db = openKv(dir.File("data.dat"));
  // Keys 0..9999 exist beforehand and next starts at 10000, so each timed commit inserts a new key
  // into a database of 10,000 keys.
  loadKv(*db, 0, 10000);
  uint64_t next = 10000;
  for (auto _ : state) {
    std::string key = benchKey(next++);
    base::Error err =
        db->Update([&](kv::Tx& tx) { return tx.GetBucket("bench")->Put(key, benchValue()); });
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KvPutCommit)->UseRealTime();

void BM_KvGet(benchmark::State& state) {
  BenchDir dir;
  auto db = openKv(dir.File("data.dat"));
  constexpr uint64_t kKeys = 100000;
  loadKv(*db, 0, kKeys);
  std::mt19937_64 rng(1);
  std::vector<std::string> probes;
  // 64,000 probes from a fixed seed, so every run reads the same sequence; rng() % kKeys picks
  // only loaded indexes, so every Get should find its key.
  for (int i = 0; i < 64 * 1000; ++i) probes.push_back(benchKey(rng() % kKeys));
  size_t at = 0;
  for (auto _ : state) {
    base::Error err = db->View([&](kv::Tx& tx) -> base::Error {
      kv::Bucket* b = tx.GetBucket("bench");
      for (int i = 0; i < 1000; ++i) {
        // at keeps counting across iterations and wraps through the probes; 1,000 reads share one
        // read transaction, hence items = iterations × 1,000.
        auto v = b->Get(probes[at++ % probes.size()]);
        benchmark::DoNotOptimize(v);
      }
      return {};
    });
    if (err) state.SkipWithError("a read transaction failed");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_KvGet);

void BM_KvBulkLoad(benchmark::State& state) {
  uint64_t n = state.range(0);
  BenchDir dir;
  int round = 0;
  for (auto _ : state) {
    // Opening, closing and deleting the file are untimed; a new name each round (data0.dat,
    // data1.dat, ...) means each load goes into an empty database.
    state.PauseTiming();
    std::string path = dir.File("data" + std::to_string(round++) + ".dat");
    auto db = openKv(path);
    state.ResumeTiming();
    loadKv(*db, 0, n);
    state.PauseTiming();
    // The database is closed before its file is removed.
    db.reset();
    std::remove(path.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KvBulkLoad)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef HEARTH_HAVE_LMDB

void check(int rc, const char* what) {
  if (rc != 0) {
    fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
    abort();
  }
}

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;

  explicit Lmdb(const std::string& dir) {
    std::filesystem::create_directories(dir);
    check(mdb_env_create(&env), "mdb_env_create");
    // A 1 GiB map holds the 100,000 keys of 16 + 100 bytes; a named database such as "bench" needs
    // maxdbs above zero.
    check(mdb_env_set_mapsize(env, size_t{1} << 30), "mdb_env_set_mapsize");
    check(mdb_env_set_maxdbs(env, 4), "mdb_env_set_maxdbs");
    // Flags 0 keep LMDB's default synced commits, the durable behaviour being compared.
    check(mdb_env_open(env, dir.c_str(), 0, 0600), "mdb_env_open");
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    check(mdb_dbi_open(txn, "bench", MDB_CREATE, &dbi), "mdb_dbi_open");
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  ~Lmdb() { mdb_env_close(env); }

  void load(uint64_t from, uint64_t n) {
    MDB_txn* txn;
    check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
    for (uint64_t i = from; i < from + n; ++i) put(txn, benchKey(i));
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }

  void put(MDB_txn* txn, const std::string& key) {
    // const_cast only because MDB_val holds a non-const pointer; mdb_put only reads the key and
    // value.
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{benchValue().size(), const_cast<char*>(benchValue().data())};
    check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
  }
};

void BM_LmdbPutCommit(benchmark::State& state) {
  BenchDir dir;
  Lmdb db(dir.File("lmdb"));
  db.load(0, 10000);
  uint64_t next = 10000;
  for (auto _ : state) {
    MDB_txn* txn;
    // One write transaction per put gives one durable commit per iteration, as in BM_KvPutCommit.
    check(mdb_txn_begin(db.env, nullptr, 0, &txn), "mdb_txn_begin");
    db.put(txn, benchKey(next++));
    check(mdb_txn_commit(txn), "mdb_txn_commit");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LmdbPutCommit)->UseRealTime();

void BM_LmdbGet(benchmark::State& state) {
  BenchDir dir;
  Lmdb db(dir.File("lmdb"));
  constexpr uint64_t kKeys = 100000;
  db.load(0, kKeys);
  std::mt19937_64 rng(1);
  std::vector<std::string> probes;
  for (int i = 0; i < 64 * 1000; ++i) probes.push_back(benchKey(rng() % kKeys));
  size_t at = 0;
  for (auto _ : state) {
    MDB_txn* txn;
    // A read-only transaction ends with mdb_txn_abort, as there is nothing to commit.
    check(mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    for (int i = 0; i < 1000; ++i) {
      const std::string& key = probes[at++ % probes.size()];
      MDB_val k{key.size(), const_cast<char*>(key.data())}, v;
      int rc = mdb_get(txn, db.dbi, &k, &v);
      // rc is kept but not checked: a missed key would still count as a read.
      benchmark::DoNotOptimize(rc);
      benchmark::DoNotOptimize(v);
    }
    mdb_txn_abort(txn);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LmdbGet);

void BM_LmdbBulkLoad(benchmark::State& state) {
  uint64_t n = state.range(0);
  BenchDir dir;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = dir.File("lmdb" + std::to_string(round++));
    {
      auto db = std::make_unique<Lmdb>(path);
      state.ResumeTiming();
      db->load(0, n);
      state.PauseTiming();
    }
    std::filesystem::remove_all(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LmdbBulkLoad)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif  // HEARTH_HAVE_LMDB

}  // namespace
