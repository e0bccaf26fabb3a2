// hearth-device: the shared folder of a Hearth agent from another computer, for people in a
// terminal and for scripts. Straight to the agent on the LAN, or through the relay of the account
// (LAN first when the relay says where the agent is).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "encoder/encoder.h"
#include "link.h"
#include "local.h"
#include "platform/fd_io.h"

namespace json = base::json;
namespace fs = std::filesystem;
using namespace device;

namespace {

// Printed on standard output for --help, and on standard error, with exit status 2, when no
// command is given.
const char kUsage[] = R"(usage: hearth-device [OPTIONS] COMMAND [ARGS]

Uses the shared folder of a Hearth agent from this computer: on the LAN, or through the relay.

connection (or the same keys in the settings file, see --config):
  --lan HOST[:PORT]         the agent's data port (default port 18001); with --token = its local
                            token (on the agent's computer, `hearthctl lan` prints this line)
  --relay HOST[:PORT]       the relay of the account (default port 7000); with --account and
                            --token = the account's token. The agent's LAN address is tried first.
  --account NAME            the account (with --lan: only when the agent has one)
  --token TOKEN             the token (prefer --token-file or the settings file: a command line
                            can be seen by other users of this computer)
  --token-file PATH         read the token from PATH (must be private, e.g. mode 600)
  --name NAME               this device's name, shown on the agent (default hearth-device)
  --relay-only              do not try the LAN before the relay
  --lan-timeout MS          how long the LAN try may take before the relay (default 1500)
  --timeout MS              how long any other answer may take (default 30000)
  --config PATH             settings file (default ~/.config/hearth-device/config)

commands (PATH is a path in the shared folder, like /Photos/a.jpg):
  ls [PATH]                 list a folder
  stat PATH                 one entry's size, kind and time
  search PATH NAME          files below PATH whose name contains NAME
  get [-r] REMOTE [LOCAL]   download a file (-r: a folder)
  put [-r] LOCAL REMOTE     upload a file (-r: a folder)
  cp SRC DSTFOLDER          copy on the agent
  mv SRC DST                rename or move on the agent
  rm PATH...                remove (a folder with everything in it)
  mkdir PATH...             make folders
  thumb PATH [OUT.jpg]      save the preview of an image
  traffic                   what this device moved, by month, LAN and relay
  shell                     an interactive prompt (cd, ls, get, put, history, ...)

options:
  --json                    machine-readable output on standard output
  -j, --jobs N              files moved at once by get -r and put -r (default 4)
  -h, --help                this text; COMMAND --help explains one command

exit status: 0 success, 1 a local file failed, 2 usage or settings, 3 the agent refused
(404, 410 no disk space, 411 no traffic left, ...), 4 no connection, 5 token refused.
)";

// Looked up by the first argument for "COMMAND --help"; the "shell" text is also what the shell's
// help prints.
const std::map<std::string, std::string> kCommandHelp = {
    {"ls",
     "usage: hearth-device ls [PATH]\n\nLists the folder PATH of the shared folder (default "
     "the top). --json prints the agent's entries: Name, Size, Time (ms), IsDir.\n"},
    {"stat",
     "usage: hearth-device stat PATH\n\nShows one entry: its kind, size and last change.\n"},
    {"search",
     "usage: hearth-device search PATH NAME\n\nLists the files below PATH whose name contains "
     "NAME (letter case counts; an empty NAME lists every file).\n"},
    {"get",
     "usage: hearth-device get [-r] [-j N] REMOTE [LOCAL]\n\nDownloads REMOTE to LOCAL (default: "
     "its name here; into LOCAL when that is a folder). The file appears only when complete. -r "
     "downloads a folder, N files at a time.\n"},
    {"put",
     "usage: hearth-device put [-r] [-j N] LOCAL REMOTE\n\nUploads LOCAL to REMOTE (into REMOTE "
     "when that is a folder). -r uploads a folder, N files at a time.\n"},
    {"cp",
     "usage: hearth-device cp SRC DSTFOLDER\n\nCopies a file into the folder DSTFOLDER, or a "
     "folder's contents into DSTFOLDER, on the agent.\n"},
    {"mv", "usage: hearth-device mv SRC DST\n\nRenames or moves SRC to DST on the agent.\n"},
    {"rm",
     "usage: hearth-device rm PATH...\n\nRemoves files, or folders with everything in "
     "them.\n"},
    {"mkdir", "usage: hearth-device mkdir PATH...\n\nMakes folders (their parent must exist).\n"},
    {"thumb",
     "usage: hearth-device thumb PATH [OUT.jpg]\n\nSaves the small preview of the image "
     "PATH (default OUT: NAME-thumb.jpg here).\n"},
    {"traffic",
     "usage: hearth-device traffic\n\nWhat this device moved, by month and by route: LAN "
     "transfers cost the account nothing, relay transfers count against its traffic.\n"},
    {"shell",
     "usage: hearth-device shell\n\nAn interactive prompt on one connection: cd, pwd, ls, stat, "
     "search, get, put, cp, mv, rm, mkdir, thumb, history (!N repeats line N), help, exit.\n"},
};

// Filled by parseArgs from the command line and the settings file; recursive may be switched on
// for a single shell line and is then put back.
struct Options {
  bool json = false;
  bool recursive = false;
  bool help = false;
  int jobs = 4;
  std::vector<std::string> args;
  Target target;
  std::string config, tokenFile;
};

// ---- output --------------------------------------------------------------------------------

void printJson(const json::Value& v) {
  // One value per line, flushed at once, so a script can read the replies line by line while the
  // program runs.
  std::string out;
  json::AppendValue(out, v);
  std::cout << out << "\n" << std::flush;
}

// A missing or non-integer field reads as 0, so a reply without Status counts as status 0, never
// as 200.
int64_t num(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
std::string str(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}
bool flag(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// A name from the agent shown in a terminal: control bytes would move the cursor or worse.
std::string printable(std::string text) {
  // Only C0 control bytes and DEL become '?'; bytes from 0x80 up are kept so UTF-8 names still
  // show.
  for (auto& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// ---- paths ---------------------------------------------------------------------------------

// A path of the shared folder as elements, from the shell's folder and what the person typed
// ('/' or '\' separate). ".." may not climb above the top.
std::pair<std::vector<std::string>, Problem> elements(const std::string& cwd,
                                                      const std::string& typed) {
  std::vector<std::string> out;
  // A typed path starting with a separator is taken from the top; anything else is put behind cwd.
  // With cwd "/Photos", "../a.jpg" gives ["a.jpg"], while "/.." is refused.
  std::string whole =
      !typed.empty() && (typed[0] == '/' || typed[0] == '\\') ? typed : cwd + "/" + typed;
  std::string el;
  // The loop runs one past the end so the last element is handled like the others.
  for (size_t i = 0; i <= whole.size(); i++) {
    if (i == whole.size() || whole[i] == '/' || whole[i] == '\\') {
      if (el == "..") {
        if (out.empty()) {
          return {{}, MakeProblem(Fail::Usage, "\"" + typed + "\" leaves the shared folder")};
        }
        out.pop_back();
      } else if (!el.empty() && el != ".") {
        out.push_back(el);
      }
      el.clear();
    } else {
      el.push_back(whole[i]);
    }
  }
  return {out, Problem{}};
}

std::string join(const std::vector<std::string>& els, char sep) {
  // No elements give only the separator, "/" or "\", which stands for the top.
  std::string out(1, sep);
  for (size_t i = 0; i < els.size(); i++) {
    if (i) out.push_back(sep);
    out += els[i];
  }
  return out;
}

// What the agent takes: "\Photos\a.jpg", "\" for the top.
std::string agentPath(const std::vector<std::string>& els) { return join(els, '\\'); }
std::string showPath(const std::vector<std::string>& els) { return join(els, '/'); }

// ---- the program's state -------------------------------------------------------------------

struct Session {
  // One per run; the shell keeps the same one, and so the same connection and cwd, across its
  // lines.
  Options opt;
  std::unique_ptr<Agent> agent;
  std::string cwd = "/";
  // Atomic because the parallel workers of get -r and put -r add to them at once.
  std::atomic<int64_t> down{0}, up{0}, files{0};

  // Connects only on first use and then hands out the same agent; a failed connect leaves agent
  // empty, so the next call tries again.
  std::pair<Agent*, Problem> connect() {
    if (agent) return {agent.get(), Problem{}};
    auto [a, p] = Agent::Connect(opt.target);
    if (p) return {nullptr, p};
    agent = std::move(a);
    return {agent.get(), Problem{}};
  }

  void record() {
    if (!agent) return;
    // exchange(0) empties the counters as they are recorded, so each shell command records only
    // its own bytes; with no agent nothing was moved and nothing is recorded.
    RecordTraffic(agent->ViaLan() ? "lan" : "relay", down.exchange(0), up.exchange(0),
                  files.exchange(0));
  }

  std::pair<std::vector<std::string>, Problem> path(const std::string& typed) {
    return elements(cwd, typed);
  }
};

Problem refused(const std::string& what, const json::Value& reply) {
  // A reply without Status gives status 0, whose text StatusText decides.
  int64_t status = num(reply, "Status");
  return MakeProblem(Fail::Refused, what + ": " + StatusText(status), status);
}

// One command with its status checked; the reply on 200.
std::pair<json::Value, Problem> ask(Session& s, const std::string& cmd, const json::Value& data,
                                    const std::string& what) {
  auto [agent, p] = s.connect();
  if (p) return {{}, p};
  auto [reply, ap] = agent->Ask(cmd, data);
  if (ap) return {{}, ap};
  // Any status other than 200 becomes a Refused problem carrying that status, for report's JSON.
  if (num(reply, "Status") != 200) return {{}, refused(what, reply)};
  return {reply, Problem{}};
}

std::pair<json::Value, Problem> attr(Session& s, const std::vector<std::string>& els) {
  auto [reply, p] = ask(s, "attr", json::Value{{"Path", agentPath(els)}}, showPath(els));
  if (p) {
    // The agent answers a missing entry with its file-system failure.
    if (p.status == 500) p.text = showPath(els) + ": no such file or folder (or unreadable)";
    return {{}, p};
  }
  auto it = reply.find("Data");
  // A 200 reply whose Data is not an object counts as a connection problem, since the agent then
  // said something other than what was asked.
  if (it == reply.end() || !it->is_object()) {
    return {{}, MakeProblem(Fail::Connection, "the agent's answer has no entry")};
  }
  return {*it, Problem{}};
}

// ---- byte pumps ----------------------------------------------------------------------------

class CountingWriter final : public base::Writer {
 public:
  CountingWriter(int fd, Progress* progress) : out_(fd), progress_(progress) {}
  base::Error Write(const char* buf, size_t n) override {
    // Progress counts bytes only after they were written to the file.
    if (base::Error err = out_.Write(buf, n)) return err;
    if (progress_) progress_->Add(static_cast<int64_t>(n));
    return {};
  }

 private:
  platform::FdWriter out_;
  Progress* progress_;
};

class CountingReader final : public base::Reader {
 public:
  CountingReader(int fd, Progress* progress) : in_(fd), progress_(progress) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = in_.Read(buf, n);
    // failed tells uploadFile whether the error came from the local file, since EncriptWrite
    // returns one error for both sides.
    if (r.err) failed = true;
    if (progress_ && !r.err) progress_->Add(static_cast<int64_t>(r.value));
    return r;
  }
  bool failed = false;

 private:
  platform::FdReader in_;
  Progress* progress_;
};

class SockSink final : public base::Writer {
 public:
  explicit SockSink(SockPtr s) : s_(std::move(s)) {}
  base::Error Write(const char* buf, size_t n) override {
    // Writes straight to the socket; only the reader side of a wire buffers.
    return s_->WriteAll(std::string_view(buf, n));
  }

 private:
  SockPtr s_;
};

// Downloads one file; size is what the agent said it holds (a shorter stream is a failure).
Problem downloadFile(Session& s, const std::string& remote, const std::string& local, int64_t size,
                     Progress* progress) {
  // The part file is made before connecting, so an unwritable local target fails without any
  // traffic; on every early return its destructor removes the file.
  PartFile part(local);
  if (Problem p = part.Open()) return p;
  auto [agent, cp] = s.connect();
  if (cp) return cp;
  auto [wire, p] = agent->OpenDownload(remote);
  if (p) return p;
  CountingWriter out(part.fd(), progress);
  bool writeFailed = false;
  auto [n, err] = ReceiveStream(wire->key, *wire->in, out, writeFailed);
  // Bytes are counted even when the stream failed, so the traffic record holds what really crossed
  // the link.
  s.down += n;
  if (err) {
    if (writeFailed) return MakeProblem(Fail::Local, "cannot write " + local + ": " + err.Text());
    return MakeProblem(Fail::Connection, "the download broke off: " + err.Text());
  }
  // A negative size skips the length check; the file is committed only when the stream held
  // exactly the announced size.
  if (size >= 0 && n != size) {
    return MakeProblem(Fail::Connection, "the download ended after " + std::to_string(n) + " of " +
                                             std::to_string(size) +
                                             " bytes (the file changed or the agent stopped)");
  }
  if (Problem cp2 = part.Commit()) return cp2;
  // The file counts as moved only after Commit put it in place.
  s.files++;
  if (progress) progress->FileDone();
  return {};
}

// Uploads one file and checks that the agent holds all of it afterwards.
Problem uploadFile(Session& s, const std::string& local, const std::vector<std::string>& remote,
                   Progress* progress) {
  int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MakeProblem(Fail::Local, "cannot read " + local + ": " + std::strerror(errno));
  struct stat st {};
  // The size taken here, at open, is what the upload announces to the agent.
  fstat(fd, &st);
  const int64_t size = st.st_size;
  auto [agent, cp] = s.connect();
  if (cp) {
    close(fd);
    return cp;
  }
  auto [wire, p] = agent->OpenUpload(agentPath(remote), size);
  if (p) {
    close(fd);
    p.text = showPath(remote) + ": " + p.text;
    return p;
  }
  CountingReader in(fd, progress);
  SockSink sink(wire->sock);
  // The key comes from the wire; the count returned is added to s.up even when the upload fails.
  auto [n, err] = encoder::EncriptWrite(wire->key, sink, in);
  close(fd);
  s.up += n;
  if (err) {
    if (in.failed) return MakeProblem(Fail::Local, "cannot read " + local + ": " + err.Text());
    return MakeProblem(Fail::Connection, "the upload broke off: " + err.Text());
  }
  // FinishUpload waits for the agent to store the file, so the attr that follows sees the stored
  // size and not a partial one.
  if (Problem fp = agent->FinishUpload(*wire)) return fp;
  auto [entry, ap] = attr(s, remote);
  if (ap) return ap;
  // Example: 1000 bytes sent but Size 600 stored is a connection problem, and the file is not
  // counted.
  if (num(entry, "Size") != n) {
    return MakeProblem(Fail::Connection, "the agent holds " + std::to_string(num(entry, "Size")) +
                                             " of the " + std::to_string(n) + " bytes sent");
  }
  s.files++;
  if (progress) progress->FileDone();
  return {};
}

// Runs tasks on up to jobs threads; the first problem of each kind is kept, the worst returned.
Problem parallel(size_t count, int jobs, const std::function<Problem(size_t)>& task,
                 std::vector<std::string>& failures) {
  // Each worker claims the next unclaimed index, so tasks start in list order and each runs
  // exactly once.
  std::atomic<size_t> next{0};
  std::mutex mu;
  Problem worst;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      Problem p = task(i);
      if (!p) continue;
      std::lock_guard lock(mu);
      failures.push_back(p.text);
      // A connection failure outranks a refusal, which outranks a local failure.
      if (!worst || static_cast<int>(p.fail) > static_cast<int>(worst.fail)) worst = p;
    }
  };
  std::vector<std::thread> threads;
  // Threads = min(jobs, count), at least 1, and the calling thread is one of them: jobs 4 with 2
  // tasks starts one extra thread; 0 tasks start none, and work returns at once.
  int n = std::max(1, std::min<int>(jobs, static_cast<int>(count)));
  for (int i = 1; i < n; i++) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return worst;
}

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool isDir(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- commands ------------------------------------------------------------------------------

Problem usage(const std::string& cmd) {
  return MakeProblem(Fail::Usage, "wrong arguments (see hearth-device " + cmd + " --help)");
}

// The entry list of a "list" or "search" reply; a reply without one lists nothing.
json::Value entriesOf(const json::Value& reply) {
  // A reply without an array under Data lists nothing rather than failing.
  return reply.contains("Data") && reply["Data"].is_array() ? reply["Data"] : json::Value::array();
}

Problem cmdLs(Session& s, const std::vector<std::string>& a) {
  // ls takes zero or one path; none means cwd.
  if (a.size() > 1) return usage("ls");
  auto [els, pp] = s.path(a.empty() ? "" : a[0]);
  if (pp) return pp;
  auto [reply, p] = ask(s, "list", json::Value{{"Path", agentPath(els)}}, showPath(els));
  if (p) return p;
  json::Value entries = entriesOf(reply);
  if (s.opt.json) {
    printJson(entries);
    return {};
  }
  if (entries.empty()) std::cout << "(empty)\n";
  for (const auto& e : entries) {
    bool dir = flag(e, "IsDir");
    // Time, size (or <dir>) and name in fixed columns; folders get a trailing "/".
    std::printf("%-16s  %10s  %s%s\n", HumanTime(num(e, "Time")).c_str(),
                dir ? "<dir>" : base::HumanSize(static_cast<double>(num(e, "Size"))).c_str(),
                printable(str(e, "Name")).c_str(), dir ? "/" : "");
  }
  std::fflush(stdout);
  return {};
}

Problem cmdStat(Session& s, const std::vector<std::string>& a) {
  if (a.size() != 1) return usage("stat");
  auto [els, pp] = s.path(a[0]);
  if (pp) return pp;
  auto [e, p] = attr(s, els);
  if (p) return p;
  if (s.opt.json) {
    printJson(e);
    return {};
  }
  int64_t size = num(e, "Size");
  std::printf("path:     %s\nkind:     %s\nsize:     %lld bytes (%s)\nmodified: %s\n",
              printable(showPath(els)).c_str(), flag(e, "IsDir") ? "folder" : "file",
              static_cast<long long>(size), base::HumanSize(static_cast<double>(size)).c_str(),
              HumanTime(num(e, "Time")).c_str());
  std::fflush(stdout);
  return {};
}

Problem cmdSearch(Session& s, const std::vector<std::string>& a) {
  // search needs exactly PATH and NAME; NAME goes to the agent unchanged as Key.
  if (a.size() != 2) return usage("search");
  auto [els, pp] = s.path(a[0]);
  if (pp) return pp;
  auto [reply, p] =
      ask(s, "search", json::Value{{"Path", agentPath(els)}, {"Key", a[1]}}, showPath(els));
  if (p) return p;
  json::Value entries = entriesOf(reply);
  if (s.opt.json) {
    printJson(entries);
    return {};
  }
  if (entries.empty()) std::cout << "(nothing found)\n";
  for (const auto& e : entries) {
    std::printf("%-16s  %10s  %s\n", HumanTime(num(e, "Time")).c_str(),
                base::HumanSize(static_cast<double>(num(e, "Size"))).c_str(),
                printable(str(e, "Path")).c_str());
  }
  std::fflush(stdout);
  return {};
}

// One file to move: its shared-folder elements, its local path and the size used for progress and
// for the length check.
struct FileTask {
  std::vector<std::string> remote;
  std::string local;
  int64_t size = 0;
};

// Walks a remote folder: its files into tasks, its folders made locally.
Problem gatherRemote(Session& s, const std::vector<std::string>& remote, const std::string& local,
                     std::vector<FileTask>& tasks) {
  // Deeper than any real folder tree; an agent that reports folders without end is refused.
  if (remote.size() > 256) {
    return MakeProblem(Fail::Refused, showPath(remote) + ": folders nested too deep");
  }
  // The local folder is made before listing, so an empty remote folder still appears; EEXIST lets
  // an existing folder be reused.
  if (mkdir(local.c_str(), 0777) != 0 && errno != EEXIST) {
    return MakeProblem(Fail::Local, "cannot make " + local + ": " + std::strerror(errno));
  }
  auto [reply, p] = ask(s, "list", json::Value{{"Path", agentPath(remote)}}, showPath(remote));
  if (p) return p;
  // A list reply without an array under Data adds nothing, like an empty folder.
  if (!reply.contains("Data") || !reply["Data"].is_array()) return {};
  for (const auto& e : reply["Data"]) {
    std::string name = str(e, "Name");
    // A name is one element: anything else would write outside the target folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      continue;
    }
    auto child = remote;
    child.push_back(name);
    if (flag(e, "IsDir")) {
      // The first problem anywhere below stops the whole walk, and no file is downloaded.
      if (Problem cp = gatherRemote(s, child, local + "/" + name, tasks)) return cp;
    } else {
      // The size comes from the listing and is what downloadFile checks the stream against.
      tasks.push_back({child, local + "/" + name, num(e, "Size")});
    }
  }
  return {};
}

Problem finishTransfer(Session& s, const char* verb, const std::vector<FileTask>& tasks,
                       Problem worst, const std::vector<std::string>& failures, double secs) {
  int64_t bytes = 0;
  // Bytes are summed over all tasks, failed ones included.
  for (const auto& t : tasks) bytes += t.size;
  if (s.opt.json) {
    // Files counts the tasks that did not fail: 10 tasks with 3 failures give 7.
    json::Value out = {{"Files", tasks.size() - failures.size()},
                       {"Bytes", bytes},
                       {"Seconds", secs},
                       {"Via", s.agent && s.agent->ViaLan() ? "lan" : "relay"}};
    if (!failures.empty()) out["Failed"] = failures;
    // When something failed no JSON summary is printed; report then prints the error object
    // instead.
    if (!worst) printJson(out);
  } else if (!worst) {
    std::printf("%s %zu file%s, %s in %s\n", verb, tasks.size(), tasks.size() == 1 ? "" : "s",
                base::HumanSize(static_cast<double>(bytes)).c_str(), HumanDuration(secs).c_str());
    std::fflush(stdout);
  }
  // A single failure keeps its own text; with several, each goes to standard error and the text
  // becomes e.g. "3 of 10 files failed (...)".
  if (worst && failures.size() > 1) {
    for (const auto& f : failures) std::cerr << "hearth-device: " << f << "\n";
    worst.text = std::to_string(failures.size()) + " of " + std::to_string(tasks.size()) +
                 " files failed (" + worst.text + ")";
  }
  return worst;
}

Problem cmdGet(Session& s, const std::vector<std::string>& a) {
  if (a.empty() || a.size() > 2) return usage("get");
  auto [els, pp] = s.path(a[0]);
  if (pp) return pp;
  // attr both learns kind and size and connects, so the parallel workers later find the agent
  // already made and connect only returns it.
  auto [entry, p] = attr(s, els);
  if (p) return p;
  const bool dir = flag(entry, "IsDir");
  if (dir && !s.opt.recursive) {
    return MakeProblem(Fail::Usage, showPath(els) + " is a folder (use get -r)");
  }
  // The top of the shared folder has no name of its own, so "share" stands for it.
  std::string name = els.empty() ? "share" : els.back();
  std::string local = a.size() > 1 ? a[1] : name;
  // Into an existing local folder: "get /Photos/a.jpg ~/Downloads" writes ~/Downloads/a.jpg.
  if (isDir(local)) local += "/" + name;
  auto start = std::chrono::steady_clock::now();
  std::vector<FileTask> tasks;
  if (dir) {
    if (Problem gp = gatherRemote(s, els, local, tasks)) return gp;
  } else {
    tasks.push_back({els, local, num(entry, "Size")});
  }
  int64_t total = 0;
  for (const auto& t : tasks) total += t.size;
  Progress progress(printable(name), total);
  progress.SetFiles(static_cast<int64_t>(tasks.size()));
  std::vector<std::string> failures;
  Problem worst = parallel(
      tasks.size(), s.opt.jobs,
      [&](size_t i) {
        Problem fp =
            downloadFile(s, agentPath(tasks[i].remote), tasks[i].local, tasks[i].size, &progress);
        // Only refusals get the remote path in front; local and connection problems already name
        // what failed.
        if (fp && fp.fail == Fail::Refused) fp.text = showPath(tasks[i].remote) + ": " + fp.text;
        return fp;
      },
      failures);
  // The progress line is finished before any summary, so the two never share a line.
  progress.Finish();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.record();
  // A single file in JSON mode gets its own object; folders and failures go through
  // finishTransfer.
  if (!dir && !worst && s.opt.json) {
    printJson(json::Value{{"Remote", showPath(els)},
                          {"Local", local},
                          {"Bytes", total},
                          {"Seconds", secs},
                          {"Via", s.agent->ViaLan() ? "lan" : "relay"}});
    return {};
  }
  return finishTransfer(s, "downloaded", tasks, worst, failures, secs);
}

Problem cmdPut(Session& s, const std::vector<std::string>& a) {
  if (a.size() != 2) return usage("put");
  const std::string local = a[0];
  struct stat st {};
  // stat follows links, so a link to a file uploads the file it points at.
  if (stat(local.c_str(), &st) != 0) {
    return MakeProblem(Fail::Local, "cannot read " + local + ": " + std::strerror(errno));
  }
  const bool dir = S_ISDIR(st.st_mode);
  if (dir && !s.opt.recursive) return MakeProblem(Fail::Usage, local + " is a folder (use put -r)");
  // Anything that is neither folder nor regular file (a device, a pipe) is refused.
  if (!dir && !S_ISREG(st.st_mode)) return MakeProblem(Fail::Local, local + " is not a file");
  auto [els, pp] = s.path(a[1]);
  if (pp) return pp;
  // Into the remote folder when it is one.
  auto [entry, ap] = attr(s, els);
  // When REMOTE is an existing folder the file goes inside it: "put a.jpg /Photos" uploads
  // /Photos/a.jpg. A refusal means REMOTE does not exist and becomes the new name.
  if (!ap && flag(entry, "IsDir")) els.push_back(baseName(local));
  // Only a connection problem stops here; a refusal only means the target is new.
  if (ap && ap.fail == Fail::Connection) return ap;
  // Only a single file's parent is checked; a folder upload creates its folders itself.
  if (!dir && !els.empty()) {
    // The agent drops a LAN upload whose folder is missing without a word; say it plainly.
    std::vector<std::string> parent(els.begin(), els.end() - 1);
    auto [pe, pp2] = attr(s, parent);
    if (pp2 && pp2.fail == Fail::Connection) return pp2;
    if (pp2 || !flag(pe, "IsDir")) {
      // The missing parent is reported with status 404, the same way a refusal from the agent
      // would be.
      return MakeProblem(Fail::Refused, showPath(parent) + ": no such folder on the agent", 404);
    }
  }

  auto start = std::chrono::steady_clock::now();
  std::vector<FileTask> tasks;
  if (dir) {
    // Asks the agent to create the folder; if that fails but the path is already a folder, it goes
    // on, otherwise the create's problem is returned.
    auto makeRemote = [&](const std::vector<std::string>& r) -> Problem {
      auto [reply, mp] =
          ask(s, "create", json::Value{{"Path", agentPath(r)}, {"IsFile", false}}, showPath(r));
      if (!mp) return {};
      auto [e, ep] = attr(s, r);  // an existing folder is fine
      if (!ep && flag(e, "IsDir")) return {};
      return mp;
    };
    if (Problem mp = makeRemote(els)) return mp;
    std::error_code ec;
    fs::recursive_directory_iterator it(local, ec), end;
    if (ec) return MakeProblem(Fail::Local, "cannot read " + local + ": " + ec.message());
    // increment with an error code reports a failure instead of throwing.
    for (; it != end; it.increment(ec)) {
      if (ec) return MakeProblem(Fail::Local, "cannot read " + local + ": " + ec.message());
      // Relative to the folder given: with local "pics" and entry "pics/2020/a.jpg", rel is
      // "2020/a.jpg" and adds elements "2020" and "a.jpg".
      auto rel = fs::relative(it->path(), local, ec);
      std::vector<std::string> r = els;
      for (const auto& part : rel) r.push_back(part.string());
      if (it->is_symlink()) continue;  // links are not followed out of the folder given
      if (it->is_directory()) {
        // Folders come before their files in the walk, so each remote folder exists before any
        // upload into it.
        if (Problem mp = makeRemote(r)) return mp;
      } else if (it->is_regular_file()) {
        // The size from the walk feeds progress; uploadFile takes the size again when it opens the
        // file.
        tasks.push_back({r, it->path().string(), static_cast<int64_t>(it->file_size(ec))});
      }
    }
  } else {
    tasks.push_back({els, local, static_cast<int64_t>(st.st_size)});
  }
  int64_t total = 0;
  for (const auto& t : tasks) total += t.size;
  Progress progress(baseName(local), total);
  progress.SetFiles(static_cast<int64_t>(tasks.size()));
  std::vector<std::string> failures;
  Problem worst = parallel(
      tasks.size(), s.opt.jobs,
      [&](size_t i) { return uploadFile(s, tasks[i].local, tasks[i].remote, &progress); },
      failures);
  progress.Finish();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.record();
  if (!dir && !worst && s.opt.json) {
    printJson(json::Value{{"Local", local},
                          {"Remote", showPath(els)},
                          {"Bytes", total},
                          {"Seconds", secs},
                          {"Via", s.agent->ViaLan() ? "lan" : "relay"}});
    return {};
  }
  return finishTransfer(s, "uploaded", tasks, worst, failures, secs);
}

Problem simple(Session& s, const std::string& cmd, const json::Value& data, const std::string& what,
               const std::string& done) {
  // For commands whose 200 reply carries nothing to show: JSON mode prints only the status,
  // otherwise the done sentence.
  auto [reply, p] = ask(s, cmd, data, what);
  if (p) return p;
  if (s.opt.json) {
    printJson(json::Value{{"Status", 200}});
  } else {
    std::cout << done << "\n" << std::flush;
  }
  return {};
}

Problem cmdTwo(Session& s, const std::string& cmd, const std::vector<std::string>& a) {
  if (a.size() != 2) return usage(cmd);
  auto [src, p1] = s.path(a[0]);
  if (p1) return p1;
  auto [dst, p2] = s.path(a[1]);
  if (p2) return p2;
  // cp becomes "copy" and mv "rename"; both send Src and Dst as agent paths.
  return simple(s, cmd == "cp" ? "copy" : "rename",
                json::Value{{"Src", agentPath(src)}, {"Dst", agentPath(dst)}}, showPath(src),
                (cmd == "cp" ? "copied " : "moved ") + showPath(src) + " -> " + showPath(dst));
}

Problem cmdEach(Session& s, const std::string& cmd, const std::vector<std::string>& a) {
  if (a.empty()) return usage(cmd);
  for (const auto& typed : a) {
    auto [els, pp] = s.path(typed);
    if (pp) return pp;
    // Removing the top would be "delete" of "\", so it is refused before any request.
    if (cmd == "rm" && els.empty()) {
      return MakeProblem(Fail::Usage, "rm: refusing to remove the whole shared folder");
    }
    json::Value data = {{"Path", agentPath(els)}};
    // IsFile false makes "create" make a folder.
    if (cmd == "mkdir") data["IsFile"] = false;
    // Paths are handled in order and the first problem stops the rest; earlier ones stay done.
    if (Problem p = simple(s, cmd == "rm" ? "delete" : "create", data, showPath(els),
                           (cmd == "rm" ? "removed " : "made ") + showPath(els))) {
      return p;
    }
  }
  return {};
}

Problem cmdThumb(Session& s, const std::vector<std::string>& a) {
  if (a.empty() || a.size() > 2) return usage("thumb");
  auto [els, pp] = s.path(a[0]);
  if (pp) return pp;
  // The top folder has no image, so a path that resolves to it is a usage error.
  if (els.empty()) return usage("thumb");
  std::string name = els.back();
  // The default name drops the last extension: "a.jpg" gives "a-thumb.jpg"; "README", having no
  // '.', gives "README-thumb.jpg".
  std::string out = a.size() > 1 ? a[1] : name.substr(0, name.rfind('.')) + "-thumb.jpg";
  if (isDir(out)) out += "/" + name.substr(0, name.rfind('.')) + "-thumb.jpg";
  auto [agent, cp] = s.connect();
  if (cp) return cp;
  // Thumb takes the "/" form of the path, not agentPath's "\" form.
  auto [jpeg, p] = agent->Thumb(showPath(els));
  if (p) {
    p.text = showPath(els) + ": " + p.text;
    return p;
  }
  // Through a part file, so an interrupted write leaves no partial preview under the final name.
  PartFile part(out);
  if (Problem op = part.Open()) return op;
  platform::FdWriter w(part.fd());
  if (base::Error err = w.Write(jpeg.data(), jpeg.size())) {
    return MakeProblem(Fail::Local, "cannot write " + out + ": " + err.Text());
  }
  if (Problem cp2 = part.Commit()) return cp2;
  if (s.opt.json) {
    printJson(json::Value{{"Remote", showPath(els)}, {"Local", out}, {"Bytes", jpeg.size()}});
  } else {
    std::cout << "preview of " << showPath(els) << " saved as " << out << " (" << jpeg.size()
              << " bytes)\n"
              << std::flush;
  }
  return {};
}

Problem cmdTraffic(Session& s, const std::vector<std::string>& a) {
  if (!a.empty()) return usage("traffic");
  // Reads only the local record; no agent is contacted.
  auto rows = ReadTraffic();
  if (s.opt.json) {
    json::Value out = json::Value::array();
    for (const auto& r : rows) {
      out.push_back(json::Value{{"Month", r.month},
                                {"Via", r.via},
                                {"Download", r.down},
                                {"Upload", r.up},
                                {"Files", r.files}});
    }
    printJson(out);
    return {};
  }
  if (rows.empty()) {
    std::cout << "(nothing moved yet)\n";
    return {};
  }
  std::printf("%-8s  %-5s  %12s  %12s  %8s\n", "month", "via", "downloaded", "uploaded", "files");
  for (const auto& r : rows) {
    std::printf("%-8s  %-5s  %12s  %12s  %8lld\n", r.month.c_str(), r.via.c_str(),
                base::HumanSize(static_cast<double>(r.down)).c_str(),
                base::HumanSize(static_cast<double>(r.up)).c_str(),
                static_cast<long long>(r.files));
  }
  std::fflush(stdout);
  return {};
}

Problem runCommand(Session& s, const std::string& cmd, const std::vector<std::string>& a);

// ---- the shell -----------------------------------------------------------------------------

// Splits a line into words: blanks separate, quotes ("..." or '...') keep blanks, a backslash
// before a quote or blank keeps it.
std::vector<std::string> words(const std::string& line) {
  // any marks a word begun even when still empty, so "" yields an empty word; `get "my file.jpg"
  // out` gives get, my file.jpg and out.
  std::vector<std::string> out;
  std::string cur;
  bool any = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur.push_back(c);
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      any = true;
    } else if (c == ' ' || c == '\t') {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur.push_back(c);
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

Problem cmdShell(Session& s, const std::vector<std::string>& a) {
  if (!a.empty()) return usage("shell");
  // The prompt appears only on a terminal, so lines piped in produce clean output.
  const bool tty = isatty(STDIN_FILENO) == 1;
  std::vector<std::string> history;
  std::string line;
  for (;;) {
    if (tty) std::cout << "hearth:" << s.cwd << "> " << std::flush;
    if (!std::getline(std::cin, line)) break;
    if (!line.empty() && line[0] == '!') {
      // "!3" repeats history[2]; "!0", "!x" (read as 0) or a number past the end print an error
      // instead.
      size_t n = static_cast<size_t>(std::atoll(line.c_str() + 1));
      if (n < 1 || n > history.size()) {
        std::cerr << "no such history line\n";
        continue;
      }
      line = history[n - 1];
      std::cout << line << "\n";
    }
    auto w = words(line);
    if (w.empty()) continue;
    // The expanded line is stored, not "!N"; blank lines are not stored.
    history.push_back(line);
    const std::string cmd = w[0];
    std::vector<std::string> args(w.begin() + 1, w.end());
    if (cmd == "exit" || cmd == "quit") break;
    if (cmd == "history") {
      for (size_t i = 0; i < history.size(); i++)
        std::printf("%5zu  %s\n", i + 1, history[i].c_str());
      std::fflush(stdout);
      continue;
    }
    if (cmd == "help") {
      std::cout << kCommandHelp.at("shell");
      continue;
    }
    if (cmd == "pwd") {
      std::cout << s.cwd << "\n";
      continue;
    }
    Problem p;
    if (cmd == "cd") {
      // cd with no argument goes to the top.
      auto [els, pp] = s.path(args.empty() ? "/" : args[0]);
      p = pp;
      if (!p) {
        auto [e, ap] = attr(s, els);
        if (ap) {
          p = ap;
        } else if (!flag(e, "IsDir") && !els.empty()) {
          p = MakeProblem(Fail::Usage, showPath(els) + " is not a folder");
        } else {
          // cwd is kept in "/" form, e.g. "/Photos", which elements then splits again.
          s.cwd = showPath(els);
        }
      }
    } else {
      // -r in a shell line belongs to that line only.
      bool keep = s.opt.recursive;
      std::vector<std::string> rest;
      for (const auto& x : args) {
        if (x == "-r" || x == "--recursive") {
          s.opt.recursive = true;
        } else {
          rest.push_back(x);
        }
      }
      // A nested shell and traffic are refused inside the shell.
      p = cmd == "shell" || cmd == "traffic" ? usage(cmd) : runCommand(s, cmd, rest);
      s.opt.recursive = keep;
    }
    if (p) {
      std::cerr << cmd << ": " << p.text << "\n";
      // A broken connection is not mended by the next line.
      if (p.fail == Fail::Connection && !s.agent) return p;
    }
  }
  return {};
}

// Dispatches a command word to its handler; anything else is a usage problem.
Problem runCommand(Session& s, const std::string& cmd, const std::vector<std::string>& a) {
  if (cmd == "ls") return cmdLs(s, a);
  if (cmd == "stat") return cmdStat(s, a);
  if (cmd == "search") return cmdSearch(s, a);
  if (cmd == "get") return cmdGet(s, a);
  if (cmd == "put") return cmdPut(s, a);
  if (cmd == "cp" || cmd == "mv") return cmdTwo(s, cmd, a);
  if (cmd == "rm" || cmd == "mkdir") return cmdEach(s, cmd, a);
  if (cmd == "thumb") return cmdThumb(s, a);
  if (cmd == "traffic") return cmdTraffic(s, a);
  if (cmd == "shell") return cmdShell(s, a);
  return MakeProblem(Fail::Usage, "unknown command \"" + cmd + "\" (see hearth-device --help)");
}

// ---- the command line ----------------------------------------------------------------------

bool splitHostPort(const std::string& text, std::string& host, int& port) {
  std::string h = text;
  // "host:8000" gives host and 8000; "[::1]:9" gives "::1" and 9; "[::1]" keeps the given port.
  size_t colon = text.rfind(':');
  if (!text.empty() && text[0] == '[') {  // [v6]:port
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    h = text.substr(1, close - 1);
    colon = text.find(':', close);
  } else if (colon != std::string::npos && text.find(':') != colon) {
    colon = std::string::npos;  // a bare IPv6 address
  } else if (colon != std::string::npos) {
    h = text.substr(0, colon);
  }
  if (colon != std::string::npos) {
    char* end = nullptr;
    long p = std::strtol(text.c_str() + colon + 1, &end, 10);
    // The port must be all digits from 1 to 65535: "host:" (read as 0) and "host:80x" are refused.
    if (*end != '\0' || p < 1 || p > 65535) return false;
    port = static_cast<int>(p);
  }
  host = h;
  // An empty host, as in ":80", is refused.
  return !host.empty();
}

Problem parseArgs(int argc, char** argv, Options& o) {
  // Command-line values are keyed by their settings-file names so they can override the file
  // below.
  std::map<std::string, std::string> given;
  bool configGiven = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument as the value and moves i past it; a missing value is a usage
    // problem.
    auto value = [&](std::string& out) -> Problem {
      if (i + 1 >= argc) return MakeProblem(Fail::Usage, a + " needs a value");
      out = argv[++i];
      return {};
    };
    // Everything after "--" is an argument, even when it starts with '-'.
    if (a == "--") {
      for (i++; i < argc; i++) o.args.push_back(argv[i]);
      break;
    }
    if (a == "--json") {
      o.json = true;
    } else if (a == "-r" || a == "--recursive") {
      o.recursive = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--relay-only") {
      given["relay-only"] = "yes";
    } else if (a == "--config") {
      if (Problem p = value(o.config)) return p;
      configGiven = true;
    } else if (a == "--token-file") {
      if (Problem p = value(o.tokenFile)) return p;
    } else if (a == "-j" || a == "--jobs") {
      std::string v;
      if (Problem p = value(v)) return p;
      given["jobs"] = v;
    } else if (a == "--lan" || a == "--relay" || a == "--account" || a == "--token" ||
               a == "--name" || a == "--lan-timeout" || a == "--timeout") {
      std::string v;
      if (Problem p = value(v)) return p;
      given[a.substr(2)] = v;
    } else if (a.size() > 1 && a[0] == '-' && o.args.empty()) {
      return MakeProblem(Fail::Usage, "unknown option " + a + " (see hearth-device --help)");
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      return MakeProblem(Fail::Usage, "unknown option " + a + " (see hearth-device --help)");
    } else {
      o.args.push_back(a);
    }
  }
  if (o.help) return {};
  // The settings file fills in what the command line left out.
  std::map<std::string, std::string> settings;
  // Both XDG-based defaults come from DefaultConfigPath.
  if (o.config.empty()) o.config = DefaultConfigPath();
  // traffic reads no settings unless --config was given; the file is required only when named
  // explicitly.
  const bool needsAgent = !o.args.empty() && o.args[0] != "traffic";
  if (needsAgent || configGiven) {
    if (Problem p = ReadSettings(o.config, configGiven, settings)) return p;
  }
  // Command-line values replace those from the file.
  for (auto& [k, v] : given) settings[k] = v;
  // The token file comes from --token-file, else from the setting; its token replaces one from the
  // settings file but not one given with --token.
  if (!o.tokenFile.empty() || settings.count("token-file")) {
    auto [token, p] = ReadTokenFile(o.tokenFile.empty() ? settings["token-file"] : o.tokenFile);
    if (p) return p;
    if (!given.count("token")) settings["token"] = token;
  }
  static const std::vector<std::string> known = {"lan",        "relay",       "account", "token",
                                                 "name",       "lan-timeout", "timeout", "jobs",
                                                 "relay-only", "token-file"};
  // Checked on the merged map, so the message names the settings file, whose keys are the only
  // ones not already limited to known names.
  for (const auto& [k, v] : settings) {
    if (std::find(known.begin(), known.end(), k) == known.end()) {
      return MakeProblem(Fail::Usage, o.config + ": unknown setting \"" + k + "\"");
    }
  }
  Target& t = o.target;
  if (settings.count("jobs")) {
    // A value that is not a number reads as 0 and is refused like any value outside 1 to 64.
    o.jobs = std::atoi(settings["jobs"].c_str());
    if (o.jobs < 1 || o.jobs > 64) return MakeProblem(Fail::Usage, "--jobs takes 1 to 64");
  }
  for (const char* key : {"lan-timeout", "timeout"}) {
    if (!settings.count(key)) continue;
    // A value that is not a number reads as 0 and is refused.
    long ms = std::atol(settings[key].c_str());
    if (ms < 1) return MakeProblem(Fail::Usage, std::string("--") + key + " takes milliseconds");
    (std::string(key) == "timeout" ? t.limit : t.lanLimit) = std::chrono::milliseconds(ms);
  }
  t.account = settings["account"];
  if (settings.count("name")) t.name = settings["name"];
  t.relayOnly = settings.count("relay-only") > 0;
  // traffic needs no agent address, so nothing more is checked for it.
  if (!needsAgent) return {};
  const std::string token = settings["token"];
  // The relay is used unless --lan was given on the command line: relay in the file and --lan on
  // the command line choose the LAN.
  if (!settings["relay"].empty() && !given.count("lan")) {
    if (!splitHostPort(settings["relay"], t.relayHost, t.relayPort)) {
      return MakeProblem(Fail::Usage, "--relay takes HOST[:PORT]");
    }
    if (t.account.empty() || token.empty()) {
      return MakeProblem(Fail::Usage, "--relay needs --account and --token");
    }
    // The same token serves as the account's token here and as the agent's local token below.
    t.token = token;
  } else if (!settings["lan"].empty()) {
    if (!splitHostPort(settings["lan"], t.lanHost, t.lanPort)) {
      return MakeProblem(Fail::Usage, "--lan takes HOST[:PORT]");
    }
    if (token.empty())
      return MakeProblem(Fail::Usage, "--lan needs --token (the agent's local token)");
    t.localToken = token;
  } else {
    return MakeProblem(Fail::Usage,
                       "no agent given: use --lan HOST --token TOKEN, or --relay HOST --account "
                       "NAME --token TOKEN (or put them in " +
                           o.config + ")");
  }
  return {};
}

// The message always goes to standard error; in JSON mode an error object also goes to standard
// output, and the exit status is the fail value.
int report(const Options& o, const std::string& cmd, const Problem& p) {
  std::cerr << "hearth-device: " << (cmd.empty() ? "" : cmd + ": ") << p.text << "\n";
  if (o.json) {
    json::Value out = {{"Error", p.text}, {"Exit", static_cast<int>(p.fail)}};
    if (p.status) out["Status"] = p.status;
    printJson(out);
  }
  return static_cast<int>(p.fail);
}

}  // namespace

int main(int argc, char** argv) {
  // Installed first, so part files of every command are covered.
  InstallPartFileCleanup();
  Options o;
  Problem p = parseArgs(argc, argv, o);
  const std::string cmd = o.args.empty() ? "" : o.args[0];
  // Help is printed even when parsing failed; parseArgs returns before reading settings once help
  // is set.
  if (o.help) {
    auto it = kCommandHelp.find(cmd);
    std::cout << (it != kCommandHelp.end() ? it->second : kUsage);
    return 0;
  }
  if (p) return report(o, cmd, p);
  // No command: the usage text goes to standard error with exit status 2.
  if (cmd.empty()) {
    std::cerr << kUsage;
    return static_cast<int>(Fail::Usage);
  }
  Session s;
  s.opt = o;
  std::vector<std::string> args(o.args.begin() + 1, o.args.end());
  // Exit status 0 only when the command returned no problem.
  if (Problem rp = runCommand(s, cmd, args)) return report(o, cmd, rp);
  return 0;
}
