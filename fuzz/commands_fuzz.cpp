// The file command processor against a real, temporary shared folder. The input is one or more
// lines, each a command as a device sends it. Beside the shared folder lie files it must never
// reach: a sibling folder with a secret, a folder whose name begins with the share's ("share2"),
// and links inside the share that point out of it. Property: whatever the commands, nothing
// outside the shared folder changes (names, kinds, sizes, contents, link targets), and a "get" or
// "put" reply that lets a transfer start names a path the transfer side opens within the share.
// The share is laid out afresh for every input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "worker/worker.h"

namespace fs = std::filesystem;

namespace {

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what.c_str());
    std::abort();
  }
}

// Never destroyed, so the clean-up at exit still finds it.
const fs::path& root() {
  static const fs::path* r = [] {
    std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    tmpl += "/hearth-cmdfuzz-XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    return new fs::path(tmpl);
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*r, ec);
    });
    return true;
  }();
  (void)cleanup;
  return *r;
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

void layOut() {
  const fs::path& r = root();
  static bool outsideMade = false;
  if (!outsideMade) {
    fs::create_directories(r / "outside" / "deep");
    put(r / "outside" / "secret.txt", "secret");
    put(r / "outside" / "deep" / "x.jpg", "not really a jpeg");
    fs::create_directories(r / "share2");
    put(r / "share2" / "neighbour.txt", "neighbour");
    put(r / "beside.txt", "beside");
    outsideMade = true;
  }
  std::error_code ec;
  fs::remove_all(r / "share", ec);
  fs::create_directories(r / "share" / "sub" / "deeper");
  put(r / "share" / "a.txt", "alpha");
  put(r / "share" / "sub" / "b.txt", std::string(3000, 'b'));
  put(r / "share" / "sub" / "deeper" / "c.gif", "GIF89a");
  fs::create_directory_symlink("../outside", r / "share" / "out-dir");
  fs::create_symlink("../outside/secret.txt", r / "share" / "out-file");
  fs::create_symlink("a.txt", r / "share" / "in-file");
}

// Everything under root except the share's own contents.
std::map<std::string, std::string> outsideState() {
  std::map<std::string, std::string> state;
  const fs::path& r = root();
  for (auto it = fs::recursive_directory_iterator(r); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(r).string();
    if (rel == "share") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    check(lstat(p.c_str(), &st) == 0, "lstat " + rel);
    std::ostringstream v;
    v << st.st_mode << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
    if (S_ISLNK(st.st_mode)) {
      v << " -> " << fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream f(p, std::ios::binary);
      v << ' ' << std::string(std::istreambuf_iterator<char>(f), {});
    }
    state[rel] = v.str();
  }
  return state;
}

// A descriptor the transfer side opened must be of a file within the share, as the system
// resolved it (links included).
void checkWithin(int fd, std::string_view cmd) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  check(!ec, "readlink of a transfer's descriptor");
  const std::string share = (root() / "share").string() + "/";
  check(real.string().rfind(share, 0) == 0,
        std::string(cmd) + " opened " + real.string() + ", outside the share");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  layOut();
  worker::shareFolder.Store((root() / "share").string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::map<std::string, std::string> before = [] {
    layOut();
    return outsideState();
  }();
  layOut();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int commands = 0;
  while (!in.empty() && commands < 8) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    worker::Message m;
    if (base::json::Unmarshal(line, m)) continue;
    if (m.Type == "Internet") m.Type = "Lan";  // the quota needs a relay account; not this test's
    ++commands;
    auto [reply, err] = m.Process();
    check(!reply.empty(), "a command without a reply");
    worker::DataPacket p;
    if (!err && (m.Cmd == "get" || m.Cmd == "put") && !base::json::Unmarshal(reply, p) &&
        p.Status == worker::StatusOK) {
      if (m.Cmd == "get") {
        auto [fd, oerr] = worker::OpenDownload(p.Path);
        if (!oerr) checkWithin(fd.Get(), "get");
      } else {
        auto [pending, cerr] = worker::CreateUpload(p.Path);
        if (!cerr) {
          checkWithin(pending.Fd(), "put");
          const char bytes[] = "uploaded";
          check(write(pending.Fd(), bytes, sizeof bytes - 1) == sizeof bytes - 1, "upload write");
          base::Ignore(pending.Commit(), "a failed commit changes nothing outside either");
        }
      }
    }
    std::map<std::string, std::string> now = outsideState();
    if (now != before) {
      std::string diff;
      for (auto& [k, v] : now)
        if (!before.count(k) || before.at(k) != v) diff += " changed/new:" + k;
      for (auto& [k, v] : before)
        if (!now.count(k)) diff += " gone:" + k;
      check(false, "outside the share changed after " + std::string(line) + ":" + diff);
    }
  }
  return 0;
}
