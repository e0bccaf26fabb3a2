// ui-seed-log DATA_FILE ACCOUNT COUNT: makes ACCOUNT the current account of the store DATA_FILE
// and appends COUNT activity log entries, named "file-0" (oldest) to "file-<COUNT-1>" (newest), in
// one transaction. The browser test and the page-load benchmark start the agent on such a store.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "dbhelper/db.h"
#include "kv/kv.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ui-seed-log DATA_FILE ACCOUNT COUNT\n");
    return 2;
  }
  const std::string path = argv[1], account = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  {
    auto [db, err] = dbHelper::DB::Create(path);
    if (err) {
      std::fprintf(stderr, "ui-seed-log: %s\n", err.Text().c_str());
      return 1;
    }
    if (auto e = db.SetAccount(account)) {
      std::fprintf(stderr, "ui-seed-log: %s\n", e.Text().c_str());
      return 1;
    }
    db.Close();
  }
  // One commit for all of them: AddLog commits (and flushes) once per entry.
  auto [db, err] = kv::DB::Open(path, 0600);
  if (err) {
    std::fprintf(stderr, "ui-seed-log: %s\n", err.Text().c_str());
    return 1;
  }
  const int64_t start = dbHelper::now() - count * 1000;
  base::Error e = db->Update([&](kv::Tx& tx) -> base::Error {
    auto [b, err] = tx.CreateBucketIfNotExists("log" + account);
    if (err) return err;
    for (long i = 0; i < count; ++i) {
      dbHelper::Log entry;
      entry.Name = "file-" + std::to_string(i);
      entry.Device = i % 2 ? "phone" : "laptop";
      entry.Time = start + i * 1000;
      entry.Operation = i % 3 ? "download" : "upload";
      auto [n, seqErr] = b->NextSequence();
      if (seqErr) return seqErr;
      if (auto putErr = b->Put(dbHelper::itob(static_cast<int64_t>(n)), base::json::Marshal(entry)))
        return putErr;
    }
    return {};
  });
  base::Error closed = db->Close();
  if (!e) e = closed;
  if (e) {
    std::fprintf(stderr, "ui-seed-log: %s\n", e.Text().c_str());
    return 1;
  }
  return 0;
}
