// hearth-dbdump: looks into a database file ("data.dat") without the engine and without its lock.
//   hearth-dbdump [--pages] [--show-secrets] FILE
//                                  prints the meta pages, the free list, every bucket and its keys
//   hearth-dbdump --check FILE     verifies every rule of the file layout
//   hearth-dbdump --compact IN OUT writes a fresh, minimal copy of a database not in use
// Exit status: 0 when all is well, 1 when the file cannot be read or breaks a rule, 2 on a usage
// error.
#include <cstring>
#include <iostream>
#include <string>

#include "kv/check.h"
#include "kv/compact.h"

namespace {

// Goes to stdout on --help, and to stderr after every usage error.
constexpr const char* kUsage =
    "usage: hearth-dbdump [--pages] [--show-secrets] FILE\n"
    "       hearth-dbdump --check FILE\n"
    "       hearth-dbdump --compact IN OUT\n"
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
    "  --compact IN OUT\n"
    "                  write a fresh copy of the database IN to the new file OUT, holding only\n"
    "                  what is stored now (the space of large values since deleted or\n"
    "                  replaced is left behind). IN must not be in use: stop the agent first.\n"
    "                  Then put OUT in the place of data.dat.\n"
    "  --help          this text\n"
    "\n"
    "Exit status: 0 all well, 1 the file cannot be read or breaks a rule, 2 usage error.\n";

// Each usage error prints its reason and then the full usage text, and gives exit status 2.
int usageError(const std::string& text) {
  std::cerr << "hearth-dbdump: " << text << "\n" << kUsage;
  return 2;
}

// Only exactly 1 takes the singular: plural(1, "page") is "1 page", while plural(0, "key") is "0
// keys".
std::string plural(uint64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Runs the layout check. On failure it writes the error to stderr and returns 1. On success it
// prints a one-line summary and any notes the check gathered, and returns 0.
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
  // Notes are remarks the check collected without failing, so they are printed after the ok line
  // and exit status stays 0.
  for (const auto& note : s.notes) std::cout << "note: " << note << "\n";
  return 0;
}

// Writes the compacted copy. On success it reports bucket and key counts and both file sizes, from
// which the space saved can be read off.
int compact(const std::string& in, const std::string& out) {
  kv::CompactSummary s;
  if (auto err = kv::CompactFile(in, out, &s)) {
    std::cerr << "hearth-dbdump: " << err.Text() << "\n";
    return 1;
  }
  std::cout << "ok: " << out << ": " << plural(s.buckets, "bucket") << ", " << plural(s.keys, "key")
            << "; " << s.outBytes << " bytes (" << in << ": " << s.inBytes << " bytes)\n";
  return 0;
}

// The dump streams to stdout while it reads, so a dump cut short by an error keeps what was
// already printed. Flushing first keeps that output ahead of the error text when both streams go
// to the same place.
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
  // --compact counts only as the first of exactly three arguments. It is checked before the loop,
  // which refuses --compact in any other position.
  if (argc == 4 && std::string(argv[1]) == "--compact") return compact(argv[2], argv[3]);
  bool checkMode = false;
  kv::DumpOptions options;
  bool showSecrets = false;
  std::string path;
  bool havePath = false;
  // After "--", every argument is taken as the path, so a FILE whose name begins with '-' can
  // still be named.
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // --help wins anywhere before "--", even after other options or a path, and exits 0 at once.
    if (!optionsEnded && arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (!optionsEnded && arg == "--check") {
      checkMode = true;
    } else if (!optionsEnded && arg == "--compact") {
      return usageError("--compact takes IN and OUT and nothing else");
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
  // These two options only shape the dump, so pairing them with --check is refused rather than
  // silently ignored.
  if (checkMode && (options.pages || showSecrets)) {
    return usageError("--pages and --show-secrets go with the dump, not --check");
  }
  // Unless asked otherwise, the dump hides the value of key Token in bucket global. The pair is
  // also added in check mode, where nothing reads it.
  if (!showSecrets) options.hide.emplace_back("global", "Token");
  return checkMode ? check(path) : dump(path, options);
}
