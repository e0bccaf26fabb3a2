// The settings and statistics store: the agent's persistent state in one database file.
//
// Global settings live in the bucket "global"; each account has a bucket named by its text (root
// folder, traffic counters, shares) and a log bucket named "log" + its text (the activity log).
// Every operation is one or more transactions of its own; nothing is cached except the name of the
// current account. DB is a small value: copies share the same open database and the same current
// account, and every method may be called from any thread.
//
// The current account is latched from the stored last account (global "Account") by GetToken,
// GetRoot, SetAccount and by every write to the account or log bucket (SetRoot, SetTotal, AddShare,
// AddLog), so that a write after a restart lands in the account it belongs to. The latch holds the
// account lock across one read and one write transaction; nothing else holds it across I/O.
//
// With no current account (a fresh store before the first SetAccount, or after DelToken) the
// account bucket may be missing: reads then behave as on an empty bucket ("", 0 or an empty map),
// and writes fail with kv::ErrBucketNotFound ("bucket not found") rather than report success for a
// value that was not stored. The same holds when the bucket could not be made (an account text over
// the key size limit). After DelToken the log bucket of the previous account stays current for
// AddLog and GetLog.
//
// Writes with several transactions (SetAccount, DelToken, GetMachineName's default, GetStat) are
// not atomic as a whole. GetMachineName and GetStat may write (the host name as the default).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace kv {
class DB;
}

namespace dbHelper {

// An entry of the activity log. Stored without ID (the key is the id); the listings fill it in.
struct Log {
  int64_t ID = 0;
  std::string Name;
  std::string Device;
  int64_t Time = 0;
  std::string Operation;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("ID", &Log::ID, json::OmitEmpty), json::F("Name", &Log::Name),
                      json::F("Device", &Log::Device), json::F("Time", &Log::Time),
                      json::F("Operation", &Log::Operation)};
  }
};

// A shared path. Stored without ID, like Log.
struct Share {
  int64_t ID = 0;
  std::string Path;
  int64_t Time = 0;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("ID", &Share::ID, json::OmitEmpty), json::F("Path", &Share::Path),
                      json::F("Time", &Share::Time)};
  }
};

struct Stat {
  int64_t Usage = 0;
  int64_t Total = 0;
  int64_t Upload = 0;
  int64_t Download = 0;
  std::string Name;
  std::string Root;
  std::string Type;
  std::string Account;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("Usage", &Stat::Usage),   json::F("Total", &Stat::Total),
                      json::F("Upload", &Stat::Upload), json::F("Download", &Stat::Download),
                      json::F("Name", &Stat::Name),     json::F("Root", &Stat::Root),
                      json::F("Type", &Stat::Type),     json::F("Account", &Stat::Account)};
  }
};

// Stored records by id (the big-endian reading of their key).
using Records = std::map<int64_t, std::string>;

class DB {
 public:
  // An empty handle: every operation on it fails with "database not open" or reads as empty.
  DB() = default;

  // Opens (creating with mode 0600 when missing) the store file, "data.dat" in the working
  // directory unless a path is given, waiting without limit while another process holds it, and
  // makes sure the global bucket exists. Returns the database's open error unchanged on failure.
  static base::Result<DB> Create(const std::string& path = "data.dat");

  // Closes the database; errors are dropped. Every copy of the handle is closed with it.
  void Close();

  base::Error SetToken(std::string_view token);
  base::Result<std::string> GetToken();
  base::Error SetLocation(std::string_view location);
  base::Error SetLastAccount(std::string_view account);
  base::Result<std::string> GetLastAccount();
  base::Error SetAccount(std::string_view account);
  base::Result<std::string> GetAccount();
  base::Error SetMachineName(std::string_view name);
  base::Result<std::string> GetMachineName();
  base::Error SetRoot(std::string_view dir);
  base::Result<std::string> GetRoot();
  base::Result<int64_t> GetUpload();
  base::Result<int64_t> GetDownload();
  base::Result<int64_t> GetTotal();
  base::Result<int64_t> GetUsage();
  // Adds value to the account's traffic total.
  base::Error SetTotal(int64_t value);
  // Forgets the token and the current account (errors dropped).
  void DelToken();
  base::Error SetGlobal(std::string_view k, std::string_view v);
  base::Result<std::string> GetGlobal(std::string_view k);
  base::Result<std::string> GetUserType();
  base::Error AddLog(std::string_view fileName, std::string_view device, std::string_view op);
  base::Error AddShare(std::string_view path);
  base::Result<Records> GetLog();
  base::Result<Records> GetShare();
  base::Result<Stat> GetStat();

  bool IsOpen() const { return state_ != nullptr; }

 private:
  struct State;
  explicit DB(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void initDb();
  void initUser();
  // Both names of the current account, read together.
  std::pair<std::string, std::string> buckets() const;

  base::Error set(const std::string& bucket, std::string_view k, std::string_view v);
  base::Error plus(const std::string& bucket, std::string_view k, int64_t v);
  base::Error add(const std::string& bucket, std::string_view v);
  base::Error del(const std::string& bucket, std::string_view k);
  base::Result<std::string> get(const std::string& bucket, std::string_view k);
  base::Result<Records> getAll(const std::string& bucket, std::string_view k);

  std::shared_ptr<State> state_;
};

// A counter's value: the big-endian reading of the first 8 bytes, 0 for anything shorter.
int64_t btoi(std::string_view b);
// The counter encoding: 8 bytes big-endian, two's complement.
std::string itob(int64_t v);
// Unix milliseconds now.
int64_t now();

}  // namespace dbHelper
