// The records that travel on relay and LAN connections, and the texts that name connection kinds
// and actions. Header-only over the JSON codec of base, so a tool that speaks the wire (a relay, a
// device) includes this without linking the agent's connection logic.
//
// Every record writes its members in the order declared here; reading matches member names without
// regard to case, ignores unknown members, and reports a value of the wrong JSON type as an error
// (callers then treat the whole message as undecodable).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"

namespace peer {

// Connection kinds. The agent opens the first five to the relay; a device opens the last three on
// the agent's data port. Only "tp" changes the framing (short frames); a LAN "tm" is served as
// "tp".
inline constexpr std::string_view KindDaemon = "dmp";      // the daemon connection, lines only
inline constexpr std::string_view KindCommand = "cp";      // a remote device's file commands
inline constexpr std::string_view KindUpload = "dpp";      // one upload through the relay
inline constexpr std::string_view KindDownload = "dpg";    // one download through the relay
inline constexpr std::string_view KindThumb = "tp";        // previews, short frames
inline constexpr std::string_view KindLanCommand = "cm";   // a LAN device's file commands
inline constexpr std::string_view KindLanTransfer = "dm";  // one LAN transfer
inline constexpr std::string_view KindLanThumb = "tm";     // LAN previews, served as "tp"

// Action names (ActionPacket::Cmd), compared exactly.
inline constexpr std::string_view CmdSignin = "Signin";  // the login command of every login
inline constexpr std::string_view CmdAuth = "Auth";      // the relay accepts a login
inline constexpr std::string_view CmdPipe = "Pipe";      // the relay hands over the connection key
inline constexpr std::string_view CmdBeat = "Beat";
inline constexpr std::string_view CmdConnect = "Connect";
inline constexpr std::string_view CmdSignout = "Signout";
inline constexpr std::string_view CmdStop = "Stop";
inline constexpr std::string_view CmdGetTraffic = "GetTraffic";
inline constexpr std::string_view CmdPop = "Pop";

// The status that marks success in replies and actions.
inline constexpr int64_t StatusOK = 200;

// The body of the router request: which relay serves this account. Kind is always "pc".
struct RouterPacket {
  std::string Account;
  std::string Kind;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("Account", &RouterPacket::Account),
                      json::F("Kind", &RouterPacket::Kind)};
  }
};

// The router's reply: the relay's address as host:port.
struct ServerAddress {
  std::string Address;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("Address", &ServerAddress::Address, json::OmitEmpty)};
  }
};

// The login line that opens every relay connection (agent to relay).
struct AuthPacket {
  std::string Account;   // daemon login only
  std::string Name;      // this computer's name
  std::string Pwd;       // always empty in this system
  std::string Token;     // the relay token
  std::string Kind;      // the connection kind
  std::string CID;       // the connection's own identifier
  std::string RemoteID;  // the pairing or transfer identifier the relay matches it with
  std::string Cmd;       // "Signin"
  std::string Key;       // daemon login only: the local token LAN devices must present
  std::string IP;        // daemon login only: this computer's LAN address
  static auto JsonFields() {
    namespace json = base::json;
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

// Every line the relay sends before a connection is keyed (acceptance, key message), and every
// daemon message in both directions.
struct ActionPacket {
  int64_t Status = 0;
  std::string Cmd;
  std::string Data;
  std::string Name;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("Status", &ActionPacket::Status, json::OmitEmpty),
                      json::F("Cmd", &ActionPacket::Cmd),
                      json::F("Data", &ActionPacket::Data, json::OmitEmpty),
                      json::F("Name", &ActionPacket::Name)};
  }
};

// A preview request on a thumbnail connection (device to agent). ID must be 1 or more; its low 16
// bits come back in front of the reply.
struct ThumbPacket {
  int64_t ID = 0;
  std::string Path;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("ID", &ThumbPacket::ID), json::F("Path", &ThumbPacket::Path)};
  }
};

// The login line of a device on the agent's data port. Token must be this run's local token and
// Kind one of "cm", "dm", "tm".
struct authPac {
  std::string Name;  // the device's name, logged and listed among the online devices
  std::string Token;
  std::string Kind;
  static auto JsonFields() {
    namespace json = base::json;
    return std::tuple{json::F("Name", &authPac::Name), json::F("Token", &authPac::Token),
                      json::F("Kind", &authPac::Kind)};
  }
};

}  // namespace peer
