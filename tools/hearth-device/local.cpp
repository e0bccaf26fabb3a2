/*
 * Keeps the device's local state. Settings and token files are read through one routine that
 * refuses a secret others could read. Each command that moved bytes appends one line to a state
 * file, and those lines are summed by month and route. Downloads go into hidden part files that
 * are renamed into place only by Commit. A fixed table of part-file names, filled by
 * PartFile::Open and cleared by the destructor, lets a signal handler unlink them before the
 * program dies, once InstallPartFileCleanup has run. Progress starts a drawing thread that waits
 * out Delay, redraws every 100 ms until Finish wakes and joins it, and then draws one final line
 * only if a line was already drawn.
 */
#include "local.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace device {

namespace {

// An all-blank string gives "", because find_first_not_of returns npos.
std::string trim(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// An unset HOME yields "", so the default paths then start at the file-system root, e.g.
// /.config/hearth-device/config.
std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// A file holding a secret: ours, and not readable by anybody else.
Problem checkPrivate(int fd, const std::string& path) {
  // fstat works on the descriptor already opened, so the file checked is the very file read, not
  // whatever the path names later.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return MakeProblem(Fail::Usage, "cannot examine " + path + ": " + std::strerror(errno));
  }
  if (st.st_uid != geteuid()) {
    return MakeProblem(Fail::Usage, path + " holds a token but belongs to another user; refused");
  }
  // 077 covers every group and other bit: modes 0600 and 0400 pass, while 0640 or 0604 are
  // refused.
  if ((st.st_mode & 077) != 0) {
    return MakeProblem(Fail::Usage, path +
                                        " holds a token but others may read it; refused (make it "
                                        "private: chmod 600 " +
                                        path + ")");
  }
  return {};
}

std::pair<std::string, Problem> readSecretFile(const std::string& path, bool required,
                                               bool secret) {
  // With O_NOFOLLOW, a symbolic link as the last path element fails to open and is reported as
  // unreadable, not followed.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only a missing file that was not required is quiet; every other open failure is a Usage
    // problem.
    if (errno == ENOENT && !required) return {"", Problem{}};
    return {"", MakeProblem(Fail::Usage, "cannot read " + path + ": " + std::strerror(errno))};
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried; zero (end) or another error ends the loop with
    // what was read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Reading stops once more than 1 MiB is held, so the text can exceed 1 MiB by at most one
    // 4096-byte buffer; the rest is ignored.
    if (text.size() > (1 << 20)) break;  // a settings file is a few lines
  }
  Problem p;
  // For a settings file (secret false) privacy is checked only when the text contains "token"
  // anywhere, even in a comment; it runs before close, on the same descriptor.
  if (secret || text.find("token") != std::string::npos) p = checkPrivate(fd, path);
  close(fd);
  if (p) return {"", p};
  return {text, Problem{}};
}

std::string stateDir() {
  const char* x = std::getenv("XDG_STATE_HOME");
  // An empty XDG_STATE_HOME counts as unset.
  std::string base = x && *x ? x : homeDir() + "/.local/state";
  return base + "/hearth-device";
}

}  // namespace

Problem ReadSettings(const std::string& path, bool required,
                     std::map<std::string, std::string>& settings) {
  auto [text, p] = readSecretFile(path, required, false);
  if (p) return p;
  std::istringstream lines(text);
  std::string line;
  int no = 0;
  while (std::getline(lines, line)) {
    ++no;
    // Everything from the first '#' is cut, so a value cannot hold '#': "relay host:7000 # home"
    // gives key "relay", value "host:7000".
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    size_t sp = line.find_first_of(" \t");
    if (sp == std::string::npos) {
      return MakeProblem(Fail::Usage, path + ":" + std::to_string(no) + ": expected \"key value\"");
    }
    // The value keeps inner blanks; a key given twice keeps its last value.
    settings[line.substr(0, sp)] = trim(line.substr(sp));
  }
  return {};
}

std::pair<std::string, Problem> ReadTokenFile(const std::string& path) {
  auto [text, p] = readSecretFile(path, true, true);
  if (p) return {"", p};
  // Only the first line counts: "abc \nxyz" yields "abc"; an empty first line is refused even when
  // later lines hold text.
  std::string first = trim(text.substr(0, text.find('\n')));
  if (first.empty()) return {"", MakeProblem(Fail::Usage, path + " holds no token")};
  return {first, Problem{}};
}

std::string DefaultConfigPath() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  std::string base = x && *x ? x : homeDir() + "/.config";
  return base + "/hearth-device/config";
}

// ---- traffic -------------------------------------------------------------------------------

void RecordTraffic(const std::string& via, int64_t down, int64_t up, int64_t files) {
  // A command that moved nothing leaves no line.
  if (down == 0 && up == 0 && files == 0) return;
  std::string dir = stateDir();
  // Best effort: the record is for the person's information; a transfer never fails for it.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // O_APPEND makes every write land at the end; mode 0600 applies only when the file is created.
  int fd = open((dir + "/traffic").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[128];
  int n = std::snprintf(line, sizeof line, "%lld %s %lld %lld %lld\n",
                        static_cast<long long>(std::time(nullptr)), via.c_str(),
                        static_cast<long long>(down), static_cast<long long>(up),
                        static_cast<long long>(files));
  // One short append: lines of processes running at once do not interleave.
  if (n > 0 && write(fd, line, static_cast<size_t>(n)) != n) {
    // Lost: the record is for information only.
  }
  close(fd);
}

std::vector<TrafficRow> ReadTraffic() {
  std::ifstream in(stateDir() + "/traffic");
  std::map<std::pair<std::string, std::string>, TrafficRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    long long t = 0, down = 0, up = 0, files = 0;
    std::string via;
    // A line that does not parse as five fields is skipped, so a damaged record loses only that
    // line.
    if (!(f >> t >> via >> down >> up >> files)) continue;
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    char month[16];
    std::strftime(month, sizeof month, "%Y-%m", &tm);
    // The map is keyed by (month, route), so the rows come out sorted by month and then route,
    // each line added into its row.
    TrafficRow& r = rows[{month, via}];
    r.month = month;
    r.via = via;
    r.down += down;
    r.up += up;
    r.files += files;
  }
  std::vector<TrafficRow> out;
  for (auto& [k, r] : rows) out.push_back(r);
  return out;
}

// ---- part files ----------------------------------------------------------------------------

namespace {

// The temporary names a signal handler removes: fixed slots, written before a file exists and
// cleared after it is gone, read by the handler with async-signal-safe calls only.
constexpr int kSlots = 256;
constexpr size_t kSlotPath = 4096;
char slotPaths[kSlots][kSlotPath];
std::atomic<bool> slotUsed[kSlots];

// A path of 4096 bytes or more, or a full table of 256, yields -1: the file is then not
// registered, so only the destructor removes it, not the handler.
int takeSlot(const std::string& path) {
  if (path.size() >= kSlotPath) return -1;
  for (int i = 0; i < kSlots; i++) {
    bool expected = false;
    if (slotUsed[i].compare_exchange_strong(expected, true)) {
      std::memcpy(slotPaths[i], path.c_str(), path.size() + 1);
      return i;
    }
  }
  return -1;
}

void releaseSlot(int i) {
  // -1 (never registered) is ignored.
  if (i >= 0) slotUsed[i].store(false);
}

// After unlinking, the default action is restored and the signal raised again, so the program ends
// with that signal's usual status.
extern "C" void removePartFiles(int sig) {
  for (int i = 0; i < kSlots; i++) {
    if (slotUsed[i].load()) unlink(slotPaths[i]);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void InstallPartFileCleanup() {
  struct sigaction sa {};
  sa.sa_handler = removePartFiles;
  sigemptyset(&sa.sa_mask);
  // The same handler serves all three signals; sa_flags stays zero.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

PartFile::PartFile(std::string finalPath) : final_(std::move(finalPath)) {}

PartFile::~PartFile() {
  if (fd_ >= 0) close(fd_);
  // temp_ is empty when Open failed, so nothing is unlinked then.
  if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
  releaseSlot(slot_);
}

Problem PartFile::Open() {
  size_t slash = final_.rfind('/');
  // "a.jpg" with no slash gives dir "." and the pattern "./.a.jpg.hearth-part-XXXXXX".
  std::string dir = slash == std::string::npos ? "." : final_.substr(0, slash);
  std::string name = slash == std::string::npos ? final_ : final_.substr(slash + 1);
  std::string pattern = dir + "/." + name + ".hearth-part-XXXXXX";
  // mkostemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // The name is known only once mkostemp made the file, so it is registered right after: a signal
  // in between leaves at most one empty part file, whose name says what it is.
  fd_ = mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) {
    return MakeProblem(Fail::Local, "cannot create a file in " + dir + ": " + std::strerror(errno));
  }
  temp_ = buf.data();
  slot_ = takeSlot(temp_);
  return {};
}

Problem PartFile::Commit() {
  // A downloaded file gets the usual mode of a new file (mkstemp makes it 0600).
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  // A close error is reported because write errors may only show at close; fd_ becomes -1 either
  // way so the destructor does not close again, and, not being committed, the temporary file is
  // unlinked there.
  if (close(fd_) != 0) {
    fd_ = -1;
    return MakeProblem(Fail::Local, "cannot write " + final_ + ": " + std::strerror(errno));
  }
  fd_ = -1;
  // rename replaces any existing file at final_ in one step.
  if (rename(temp_.c_str(), final_.c_str()) != 0) {
    return MakeProblem(Fail::Local, "cannot put " + final_ + " in place: " + std::strerror(errno));
  }
  committed_ = true;
  return {};
}

// ---- progress ------------------------------------------------------------------------------

std::string HumanTime(int64_t ms) {
  // Zero or negative times print as "-".
  if (ms <= 0) return "-";
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::string HumanDuration(double seconds) {
  // The value is rounded to whole seconds: 65.4 gives "1:05", 3725.4 gives "1:02:05"; a negative
  // value or more than 99 hours gives "--:--".
  if (seconds < 0 || seconds > 99 * 3600) return "--:--";
  long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

std::chrono::milliseconds Progress::Delay() {
  const char* e = std::getenv("HEARTH_DEVICE_PROGRESS_AFTER_MS");
  // A value that is not a number reads as 0, so the line appears at once.
  if (e && *e) return std::chrono::milliseconds(std::atoll(e));
  return std::chrono::milliseconds(400);
}

Progress::Progress(std::string label, int64_t total)
    : label_(std::move(label)),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      tty_(isatty(STDERR_FILENO) == 1) {
  // Without a terminal no thread starts; Finish then has nothing to join and, drawn_ staying
  // false, draws nothing.
  if (!tty_) return;
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    // wait_for with a predicate returns true once stop_ is set, so a transfer finished within the
    // delay draws nothing.
    if (cv_.wait_for(lock, Delay(), [this] { return stop_; })) return;
    for (;;) {
      // draw runs with mu_ held, the same lock Finish takes for the final draw.
      draw(false);
      if (cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) return;
    }
  });
}

Progress::~Progress() { Finish(); }

void Progress::Finish() {
  {
    std::lock_guard lock(mu_);
    // A second call, e.g. the destructor after an explicit Finish, returns here.
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  // The final draw happens only after the thread was joined, so the two never interleave.
  if (drawn_) draw(true);
}

void Progress::draw(bool final) {
  const int64_t done = done_.load(), total = total_.load();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
  std::string line = label_;
  if (total > 0) {
    // The percentage is capped at 100 because done may exceed total when a file grew after it was
    // sized.
    int pct = static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total));
    line += "  " + std::to_string(std::min(pct, 100)) + "%";
  }
  line += "  " + base::HumanSize(static_cast<double>(done));
  if (total > 0) line += " / " + base::HumanSize(static_cast<double>(total));
  if (fileCount_ > 1) {
    line += "  " + std::to_string(files_.load()) + "/" + std::to_string(fileCount_) + " files";
  }
  line += "  " + base::HumanSize(rate) + "/s";
  if (final) {
    line += "  in " + HumanDuration(secs);
  } else if (total > 0 && rate > 0) {
    // Time left is the remaining bytes over the average rate so far: 50 MB left at 10 MB/s shows
    // "0:05 left".
    line += "  " + HumanDuration(static_cast<double>(total - done) / rate) + " left";
  }
  // Never wider than the terminal: a wrapped line could not be redrawn in place.
  winsize ws{};
  size_t width = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  // With a width of 80 the text is cut to 79 characters, leaving the cursor's column free.
  if (line.size() >= width) line.resize(width - 1);
  // "\r" returns to column 0 and ESC[K erases whatever a longer earlier line left behind.
  line = "\r" + line + "\x1b[K";
  if (final) line += "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // A lost progress line is redrawn at the next tick.
  }
  drawn_ = true;
}

}  // namespace device
