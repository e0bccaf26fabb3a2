#include "worker/traffic.h"

#include <chrono>
#include <limits>

namespace worker {

TrafficRecord CurUser;

namespace {

// The relay's figures are taken as they come, so the sums here are made wide and kept in range
// rather than left to overflow.
using wide = __int128;

int64_t clamp64(wide v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The test and the booking share these, so a transfer that was allowed is booked in the same
// order: time-limited allowance first while its period lasts, then the bought one.
struct quotaState {
  bool active;  // the time-limited period has not ended
  wide left;    // what the time-limited allowance has left; may be negative
};

quotaState stateOf(const UserTraffic& u) {
  // Whole seconds, in milliseconds: a period ending within the current second counts as ended.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  int64_t now = static_cast<int64_t>(secs) * 1000;
  return {now < u.EndTime, wide(u.SubTraffic) - u.SubUsed};
}

}  // namespace

base::Error UserInit(std::string_view userdata) {
  return CurUser.With([&](UserTraffic& u) { return base::json::Unmarshal(userdata, u); });
}

bool HasTraffic(int64_t traffic) {
  return CurUser.With([&](UserTraffic& u) {
    quotaState q = stateOf(u);
    if (q.active && q.left >= traffic) return true;
    wide need = traffic;
    if (q.active) need -= q.left;
    if (need > 0) return wide(u.BuyTraffic) - u.BuyUsed - need >= 0;
    return need >= 0;
  });
}

int64_t SaveTraffic(std::string_view traffictype, int64_t traffic) {
  CurUser.With([&](UserTraffic& u) {
    quotaState q = stateOf(u);
    if (q.active && q.left >= traffic) {
      u.SubUsed = clamp64(wide(u.SubUsed) + traffic);
    } else if (q.active) {
      u.BuyUsed = clamp64(wide(u.BuyUsed) + traffic - q.left);
      u.SubUsed = u.SubTraffic;
    } else {
      u.BuyUsed = clamp64(wide(u.BuyUsed) + traffic);
    }
    if (traffictype == "upload") {
      u.Upload = clamp64(wide(u.Upload) + traffic);
    } else {
      u.Download = clamp64(wide(u.Download) + traffic);
    }
  });
  return 200;
}

}  // namespace worker
