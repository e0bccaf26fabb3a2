// The device's own side: its settings file, the record of what it moved, downloads that appear
// only when whole, and the progress line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/human.h"
#include "link.h"

namespace device {

// ---- settings ------------------------------------------------------------------------------

// Reads "key value" lines ('#' starts a comment) into settings. A file that holds a token must be
// private: one that group or others may read, or that belongs to another user, is refused with a
// Usage problem and nothing is read. A missing file is no problem when it was not asked for
// (required false).
Problem ReadSettings(const std::string& path, bool required,
                     std::map<std::string, std::string>& settings);

// The token kept in a file of its own (first line, blanks trimmed), under the same privacy rule.
std::pair<std::string, Problem> ReadTokenFile(const std::string& path);

// $XDG_CONFIG_HOME/hearth-device/config, else ~/.config/hearth-device/config.
std::string DefaultConfigPath();

// ---- the traffic record --------------------------------------------------------------------

// One line per command that moved file bytes: time, route ("lan" or "relay"), bytes down, bytes
// up, files. Kept in $XDG_STATE_HOME/hearth-device/traffic (else ~/.local/state/...), private.
void RecordTraffic(const std::string& via, int64_t down, int64_t up, int64_t files);
struct TrafficRow {
  std::string month;  // YYYY-MM, local time
  std::string via;
  int64_t down = 0, up = 0, files = 0;
};
std::vector<TrafficRow> ReadTraffic();

// ---- files that appear whole ---------------------------------------------------------------

// A temporary file beside the final path, renamed onto it by Commit. Until then the file's name
// starts with "." and ends ".hearth-part-XXXXXX"; an interrupted run removes it (a signal handler
// unlinks every open one), so a download never leaves a file that looks complete.
class PartFile {
 public:
  explicit PartFile(std::string finalPath);
  ~PartFile();  // removes the temporary file unless committed
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  Problem Open();
  int fd() const { return fd_; }
  Problem Commit();

 private:
  std::string final_, temp_;
  int fd_ = -1;
  int slot_ = -1;
  bool committed_ = false;
};

// Makes SIGINT, SIGTERM and SIGHUP remove the open part files before the program ends.
void InstallPartFileCleanup();

// ---- progress ------------------------------------------------------------------------------

// One line on standard error, redrawn in place: bytes so far, rate, time left. Drawn only when
// standard error is a terminal and the transfer has lasted more than a moment (shorter ones show
// nothing); ended with a newline so the terminal keeps one finished line. Add is safe from any
// thread.
class Progress {
 public:
  Progress(std::string label, int64_t total);
  ~Progress();
  void Add(int64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }
  void AddTotal(int64_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
  void FileDone() { files_.fetch_add(1, std::memory_order_relaxed); }
  void SetFiles(int64_t n) { fileCount_ = n; }
  // Stops redrawing; a drawn line is finished with its final figures and a newline.
  void Finish();

  // The delay before the line first appears (HEARTH_DEVICE_PROGRESS_AFTER_MS, default 400 ms).
  static std::chrono::milliseconds Delay();

 private:
  void draw(bool final);

  std::string label_;
  std::atomic<int64_t> total_, done_{0}, files_{0};
  int64_t fileCount_ = 0;
  std::chrono::steady_clock::time_point start_;
  bool tty_;
  bool drawn_ = false;
  std::mutex mu_;
  bool stop_ = false;
  std::condition_variable_any cv_;
  std::thread thread_;
};

// Times for people (sizes: base::HumanSize).
std::string HumanTime(int64_t ms);
std::string HumanDuration(double seconds);

}  // namespace device
