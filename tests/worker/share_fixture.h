// A real shared folder in a fresh temporary folder, and requests run against it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/json.h"
#include "worker/traffic.h"
#include "worker/worker.h"

namespace sharetest {

namespace fs = std::filesystem;

struct Outcome {
  std::string reply;
  base::Error err;
  int64_t status = 0;
};

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hearth-worker-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top_ = tmpl;
    // Reachable by the unprivileged user some tests switch to.
    fs::permissions(top_, fs::perms(0755));
    share_ = top_ + "/Share";
    fs::create_directory(share_);
    fs::permissions(share_, fs::perms(0777));
    worker::shareFolder.Store(share_);
    worker::CurUser.Set({});
  }
  void TearDown() override {
    worker::shareFolder.Store("");
    // Undo any permission a test took away, so the folder can go.
    for (auto it = fs::recursive_directory_iterator(top_); it != fs::end(it); ++it) {
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms(0777));
    }
    fs::remove_all(top_);
  }

  // The share's own path of a device path such as "\a\b.txt".
  std::string at(const std::string& rel) const {
    std::string p = rel;
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    return share_ + p;
  }
  void write(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void mkdirs(const std::string& rel) const { fs::create_directories(at(rel)); }
  bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(at(rel))); }

  // Decodes request (JSON), marks it with type and runs it.
  static Outcome run(const std::string& request, const std::string& type = "") {
    worker::Message msg;
    base::Error decodeErr = base::json::Unmarshal(request, msg);
    EXPECT_FALSE(decodeErr) << request << ": " << decodeErr;
    msg.Type = type;
    auto [reply, err] = msg.Process();
    Outcome out{reply, err, 0};
    auto j = base::json::Parse(reply);
    EXPECT_TRUE(j && j->contains("Status")) << reply;
    if (j && j->contains("Status")) out.status = (*j)["Status"].get<int64_t>();
    return out;
  }

  // A JSON string literal of text.
  static std::string q(const std::string& text) {
    std::string out;
    base::json::AppendString(out, text);
    return out;
  }

  std::string top_, share_;
};

// Runs f as an unprivileged user, in a child process, when the tests run as root (root reads and
// removes whatever permission bits say); returns what f returned.
inline std::string asUnprivileged(const std::function<std::string()>& f) {
  if (::geteuid() != 0) return f();
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    std::string s = f();
    const char* d = s.data();
    size_t left = s.size();
    while (left > 0) {
      ssize_t n = ::write(p[1], d, left);
      if (n <= 0) break;
      d += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace sharetest
