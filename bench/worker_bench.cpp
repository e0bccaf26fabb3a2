// The file command processor's two big replies against bare system walks of the same folders:
// "search" over a tree of 100,000 files in 1,000 folders against an fts walk with the same match,
// and "list" of a folder of 10,000 entries against a readdir + stat loop. Each fixture is made
// once, on first use, in a temporary folder that is removed when the program ends.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/fs.h"
#include "worker/worker.h"

namespace {

// Substring the search benchmarks look for; only the marked file names hold it.
constexpr char kSearchKey[] = "k7q";

// Creates or truncates an empty file; any failure prints the error and ends the program.
void touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// mkdir fails on an existing folder, so each fixture folder can be made only once.
void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// The shared folder of the benchmarks, with its trees made on first use.
class benchShare {
 public:
  // A function-local static: built on the first call and destroyed at exit, when its destructor
  // removes the root.
  static benchShare& Get() {
    static benchShare share;
    return share;
  }
  ~benchShare() {
    base::Ignore(platform::RemoveAll(root_), "a left-over temp folder harms nothing");
  }

  const std::string& Root() const { return root_; }

  // 10 folders of 99 subfolders (1,000 folders); 100 files in each; 1 name in 100 holds the key.
  const std::string& SearchTree() {
    // An empty path means the tree is not built yet; later calls return the cached path.
    if (searchTree_.empty()) {
      std::string tree = root_ + "/tree";
      makeDir(tree);
      // n runs across all folders, so n % 100 == 37 marks one file in each folder. n = 37 gives
      // img_k7q_000037.jpg and n = 38 gives img_000038.jpg, for 1,000 matches among 100,000 files.
      int n = 0;
      auto fill = [&](const std::string& dir) {
        char name[64];
        for (int i = 0; i < 100; ++i, ++n) {
          if (n % 100 == 37) {
            std::snprintf(name, sizeof name, "/img_%s_%06d.jpg", kSearchKey, n);
          } else {
            std::snprintf(name, sizeof name, "/img_%06d.jpg", n);
          }
          touch(dir + name);
        }
      };
      // Each top folder and each of its 99 subfolders gets 100 files: 10 × 100 folders.
      for (int t = 0; t < 10; ++t) {
        std::string top = tree + "/t" + std::to_string(t);
        makeDir(top);
        fill(top);
        for (int s = 0; s < 99; ++s) {
          std::string sub = top + "/s" + std::to_string(s);
          makeDir(sub);
          fill(sub);
        }
      }
      searchTree_ = tree;
    }
    return searchTree_;
  }

  // One folder of count files.
  const std::string& ListFolder(int count) {
    // operator[] inserts an empty path for a new count, which marks that folder as not yet made;
    // the reference then writes the path into the map.
    std::string& dir = lists_[count];
    if (dir.empty()) {
      dir = root_ + "/list" + std::to_string(count);
      makeDir(dir);
      char name[64];
      for (int i = 0; i < count; ++i) {
        // Names are (i × 7919) mod count. For 10,000, i = 1 and 2 give 07919 and 05838, and since
        // 7919 is prime and does not divide 10,000, each name from 0 to 9,999 appears once. A
        // count that 7919 divides would repeat names and make fewer files.
        std::snprintf(name, sizeof name, "/photo_%05d.jpg", (i * 7919) % count);
        touch(dir + name);
      }
    }
    return dir;
  }

 private:
  // Makes a unique folder under $TMPDIR or /tmp and stores it as the processor's share folder; the
  // commands' backslash paths below are relative to it.
  benchShare() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/hearth-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    root_ = tmpl;
    worker::shareFolder.Store(root_);
  }

  std::string root_;
  std::string searchTree_;
  std::map<int, std::string> lists_;
};

// The processor prints one line per successful search; kept off the benchmark report.
class quietStdout {
 public:
  // Both streams are flushed before fd 1 is swapped so earlier output reaches the real stdout; dup
  // keeps the original for the destructor to restore.
  quietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~quietStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Returns the number of elements under the reply's Data, or 0 when the reply is not JSON.
size_t countEntries(const std::string& reply) {
  auto j = base::json::Parse(reply);
  return j ? (*j)["Data"].size() : 0;
}

void BM_SearchTree(benchmark::State& state) {
  benchShare::Get().SearchTree();
  worker::Message msg;
  msg.ID = 1;
  msg.Cmd = "search";
  msg.Data["Path"] = "\\tree";
  msg.Data["Key"] = kSearchKey;
  msg.Type = "Internet";
  std::string reply;
  {
    // Stdout is silenced only around the loop and is restored before the counters are set.
    quietStdout quiet;
    for (auto _ : state) {
      reply = msg.Process().value;
      benchmark::DoNotOptimize(reply.data());
    }
  }
  state.counters["matches"] = static_cast<double>(countEntries(reply));
}
BENCHMARK(BM_SearchTree)->Unit(benchmark::kMillisecond);

// Makes fts visit each folder's entries in name order.
int byName(const FTSENT** a, const FTSENT** b) {
  return std::strcmp((*a)->fts_name, (*b)->fts_name);
}

struct refMatch {
  std::string path;
  int64_t size;
  int64_t time;
};

void BM_SearchTreeFindRef(benchmark::State& state) {
  std::string tree = benchShare::Get().SearchTree();
  size_t matches = 0;
  for (auto _ : state) {
    std::vector<refMatch> found;
    found.reserve(50);
    char* roots[] = {tree.data(), nullptr};
    // FTS_PHYSICAL reports links without following them; FTS_NOCHDIR keeps the working folder.
    FTS* fts = ::fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR, byName);
    while (FTSENT* e = ::fts_read(fts)) {
      if (e->fts_info == FTS_F && std::strstr(e->fts_name, kSearchKey)) {
        found.push_back(
            {e->fts_path, e->fts_statp->st_size,
             e->fts_statp->st_mtim.tv_sec * 1000 + e->fts_statp->st_mtim.tv_nsec / 1000000});
      }
    }
    ::fts_close(fts);
    matches = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_SearchTreeFindRef)->Unit(benchmark::kMillisecond);

void BM_ListFolder(benchmark::State& state) {
  benchShare::Get().ListFolder(static_cast<int>(state.range(0)));
  worker::Message msg;
  msg.ID = 1;
  msg.Cmd = "list";
  // The folder ListFolder made, in the processor's backslash form: \list10000 for the registered
  // argument.
  msg.Data["Path"] = "\\list" + std::to_string(state.range(0));
  std::string reply;
  for (auto _ : state) {
    reply = msg.Process().value;
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["entries"] = static_cast<double>(countEntries(reply));
}
BENCHMARK(BM_ListFolder)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ListFolderRef(benchmark::State& state) {
  std::string dir = benchShare::Get().ListFolder(static_cast<int>(state.range(0)));
  size_t entries = 0;
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    // Entries are stat'd relative to the open folder, without following links.
    int dfd = ::dirfd(d);
    int64_t total = 0;
    entries = 0;
    while (struct dirent* de = ::readdir(d)) {
      if (de->d_name[0] == '.' &&
          (de->d_name[1] == '\0' || (de->d_name[1] == '.' && de->d_name[2] == '\0'))) {
        continue;
      }
      struct stat st;
      // An entry that cannot be stat'd is left out of the count; summing the sizes keeps the stat
      // results in use.
      if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        total += st.st_size;
        ++entries;
      }
    }
    ::closedir(d);
    benchmark::DoNotOptimize(total);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ListFolderRef)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
