// The account's traffic quota. The relay supplies the figures (UserInit at each refresh); the
// agent tests relay transfers against them (HasTraffic) and books what the transfers moved
// (SaveTraffic) until the next refresh replaces its bookings with the relay's own count. Nothing
// here is written to disk.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"

namespace worker {

// The account's figures. Sizes in bytes, times in ms since 1970-01-01 UTC.
struct UserTraffic {
  int64_t BuyTraffic = 0;  // bought allowance, without time limit
  int64_t BuyUsed = 0;
  int64_t SubTraffic = 0;  // time-limited allowance, valid while now < EndTime
  int64_t SubUsed = 0;
  int64_t Upload = 0;     // bytes received by uploads
  int64_t Download = 0;   // bytes sent by downloads
  int64_t UserType = 0;   // shown, never interpreted
  int64_t StartTime = 0;  // shown, never interpreted
  int64_t EndTime = 0;

  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("BuyTraffic", &UserTraffic::BuyTraffic),
                      json::F("BuyUsed", &UserTraffic::BuyUsed),
                      json::F("SubTraffic", &UserTraffic::SubTraffic),
                      json::F("SubUsed", &UserTraffic::SubUsed),
                      json::F("Upload", &UserTraffic::Upload),
                      json::F("Download", &UserTraffic::Download),
                      json::F("UserType", &UserTraffic::UserType),
                      json::F("StartTime", &UserTraffic::StartTime),
                      json::F("EndTime", &UserTraffic::EndTime)};
  }
  bool operator==(const UserTraffic&) const = default;
};

// The one traffic record of the process, under one lock. Starts all zero, so no relay transfer of
// one byte or more is allowed until the relay's figures arrive.
// Get gives a consistent copy, for showing; With runs a function on the record under the lock,
// so a test and a booking are each one step.
using TrafficRecord = base::Guarded<UserTraffic>;

extern TrafficRecord CurUser;

// Decodes the relay's JSON object userdata into CurUser under its lock. Keys match field names
// without regard to case; absent keys leave their fields as they are; a value of the wrong type
// is returned as the error while the other fields are still taken; text that is not JSON changes
// nothing and returns the error.
base::Error UserInit(std::string_view userdata);

// True when a relay transfer of traffic bytes is covered: by the time-limited allowance while its
// period is active, else (or for the part it does not cover) by the bought one. A transfer of 0
// bytes is always covered; a negative count only within an active period's remainder.
bool HasTraffic(int64_t traffic);

// Books traffic bytes moved by a transfer of kind traffictype: against the time-limited allowance
// first while its period is active, the rest against the bought one; then to Upload when the kind
// is exactly "upload", else to Download. Returns 200.
int64_t SaveTraffic(std::string_view traffictype, int64_t traffic);

}  // namespace worker
