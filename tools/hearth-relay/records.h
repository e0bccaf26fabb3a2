// The login and action records of the relay connections, as the agent writes and reads them.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"

namespace relay {

namespace json = base::json;

struct AuthPacket {
  std::string Account, Name, Pwd, Token, Kind, CID, RemoteID, Cmd, Key, IP;
  static auto JsonFields() {
    return std::tuple{json::F("Account", &AuthPacket::Account, json::OmitEmpty),
                      json::F("Name", &AuthPacket::Name, json::OmitEmpty),
                      json::F("Pwd", &AuthPacket::Pwd, json::OmitEmpty),
                      json::F("Token", &AuthPacket::Token),
                      json::F("Kind", &AuthPacket::Kind),
                      json::F("CID", &AuthPacket::CID),
                      json::F("RemoteID", &AuthPacket::RemoteID, json::OmitEmpty),
                      json::F("Cmd", &AuthPacket::Cmd, json::OmitEmpty),
                      json::F("Key", &AuthPacket::Key, json::OmitEmpty),
                      json::F("IP", &AuthPacket::IP, json::OmitEmpty)};
  }
};

struct ActionPacket {
  int64_t Status = 0;
  std::string Cmd, Data, Name;
  static auto JsonFields() {
    return std::tuple{json::F("Status", &ActionPacket::Status, json::OmitEmpty),
                      json::F("Cmd", &ActionPacket::Cmd),
                      json::F("Data", &ActionPacket::Data, json::OmitEmpty),
                      json::F("Name", &ActionPacket::Name)};
  }
};

struct RouterPacket {
  std::string Account, Kind;
  static auto JsonFields() {
    return std::tuple{json::F("Account", &RouterPacket::Account),
                      json::F("Kind", &RouterPacket::Kind)};
  }
};

struct ServerAddress {
  std::string Address;
  static auto JsonFields() {
    return std::tuple{json::F("Address", &ServerAddress::Address, json::OmitEmpty)};
  }
};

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
