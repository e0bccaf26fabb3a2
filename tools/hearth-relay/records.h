// The records the relay reads and writes: the wire's own, and the two that are the relay's.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"
#include "peer/wire.h"

namespace relay {

namespace json = base::json;

// The records of the wire, shared with the agent's side.
using peer::ActionPacket;
using peer::AuthPacket;
using peer::RouterPacket;
using peer::ServerAddress;

}  // namespace relay

namespace relay {

// The traffic figures that "GetTraffic" answers with, as the agent reads them.
struct UserTraffic {
  int64_t BuyTraffic = 0, BuyUsed = 0, SubTraffic = 0, SubUsed = 0, Upload = 0, Download = 0,
          UserType = 0, StartTime = 0, EndTime = 0;
  static auto JsonFields() {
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
};

// What a device learns from a "dl" login: where its agent's data port is and the token it takes.
struct LanInfo {
  std::string IP, Key, Name;
  static auto JsonFields() {
    return std::tuple{json::F("IP", &LanInfo::IP), json::F("Key", &LanInfo::Key),
                      json::F("Name", &LanInfo::Name)};
  }
};

}  // namespace relay
