// hearth-dbdump: looks into a database file ("data.dat") without the engine and without its lock.
//   hearth-dbdump [--pages] [--show-secrets] FILE
//                                  prints the meta pages, the free list, every bucket and its keys
//   hearth-dbdump --check FILE     verifies every rule of the file layout
// Exit status: 0 when all is well, 1 when the file cannot be read or breaks a rule, 2 on a usage
// error.
#include <cstring>
#include <iostream>
#include <string>

#include "kv/check.h"

namespace {

constexpr const char* kUsage =
    "usage: hearth-dbdump [--pages] [--show-secrets] FILE\n"
    "       hearth-dbdump --check FILE\n"
    "\n"
    "Looks into a Hearth database file (such as data.dat) read-only; it does not take the\n"
    "database's lock, so it works beside a running agent (a file changing while it is read may\n"
    "give a spurious error).\n"
    "\n"
    "  FILE            print both meta pages, the free-page list and every bucket with its\n"
    "                  keys and values (quoted text when printable, hex otherwise; long ones\n"
    "                  shortened)\n"
    "  --pages         with the dump: also a line for each tree page met\n"
    "  --show-secrets  with the dump: print the login token (bucket \"global\", key \"Token\")\n"
    "                  too; by default only its length is shown\n"
    "  --check FILE    verify every rule of the file layout; prints a one-line summary and\n"
    "                  exits 0, or names the page and the rule that failed and exits 1\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 all well, 1 the file cannot be read or breaks a rule, 2 usage error.\n";

int usageError(const std::string& text) {
  std::cerr << "hearth-dbdump: " << text << "\n" << kUsage;
  return 2;
}

std::string plural(uint64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

int check(const std::string& path) {
  kv::CheckSummary s;
  if (auto err = kv::CheckFile(path, &s)) {
    std::cerr << "hearth-dbdump: " << path << ": " << err.Text() << "\n";
    return 1;
  }
  uint64_t free = s.freeIds;
  std::cout << "ok: " << path << ": " << plural(s.highWater, "page") << " of " << s.pageSize
            << " bytes (2 meta, " << s.treePages << " tree, " << s.freelistPages << " free list, "
            << free << " free), " << plural(s.buckets, "bucket") << " (" << s.inlineBuckets
            << " inline), " << plural(s.keys, "key") << "; transaction " << s.txid
            << " on meta page " << s.metaPage << ", file " << s.fileSize << " bytes\n";
  for (const auto& note : s.notes) std::cout << "note: " << note << "\n";
  return 0;
}

int dump(const std::string& path, const kv::DumpOptions& options) {
  auto err = kv::DumpFile(path, std::cout, options);
  std::cout.flush();
  if (err) {
    std::cerr << "hearth-dbdump: " << path << ": " << err.Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool checkMode = false;
  kv::DumpOptions options;
  bool showSecrets = false;
  std::string path;
  bool havePath = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!optionsEnded && arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (!optionsEnded && arg == "--check") {
      checkMode = true;
    } else if (!optionsEnded && arg == "--pages") {
      options.pages = true;
    } else if (!optionsEnded && arg == "--show-secrets") {
      showSecrets = true;
    } else if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option " + arg);
    } else if (havePath) {
      return usageError("one FILE only");
    } else {
      path = arg;
      havePath = true;
    }
  }
  if (!havePath) return usageError("FILE is missing");
  if (checkMode && (options.pages || showSecrets)) {
    return usageError("--pages and --show-secrets go with the dump, not --check");
  }
  if (!showSecrets) options.hide.emplace_back("global", "Token");
  return checkMode ? check(path) : dump(path, options);
}
