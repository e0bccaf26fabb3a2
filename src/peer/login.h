// Finding the relay and logging in to it: the router lookup, making clients, the login line and the
// key exchange, and the LAN address handed to the relay.
//
// A relay connection goes: createClient, connect (dial, writer task, login line, acceptance), then
// for every kind but "dmp" isPiped (the key message). A LAN connection skips all of it: the data
// channel checks the device's own login and calls CreateLocalClient, which keys the client at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "peer/client.h"

namespace peer {

// The process-wide values of the login, read by every login and written by the peer's start and
// the router lookup. Each login takes one consistent copy.
struct LoginValues {
  std::string address;      // the relay as host:port, from the router
  std::string Account;      // the account last started; input of both key derivations
  std::string MachineName;  // this computer's name, sent in every login
  std::string LocalToken;   // the per-run token LAN devices present, sent in the daemon login
  std::string routerHost;   // HEARTH_ROUTER_HOST, else 127.0.0.1
  int routerPort = 8090;
};

// Under one lock: Get returns a copy, With changes the values in one step.
extern base::Guarded<LoginValues> loginValues;

// Asks the router which relay serves account: an HTTP POST of {"Account":...,"Kind":"pc"} to
// http://routerHost:routerPort, given up after the router interval. On success address is set to
// the reply's Address (also when that is empty). The transport's error, or the reply's decoding
// error (address then keeps its value). The HTTP status is not examined; a reply body above 1 MiB
// is an error. Nothing is logged. Any thread.
base::Error GetServerFormRouter(const std::string& account);

// A new relay client: a fresh UUID as its id, no key and no connection yet.
ClientPtr createClient(const std::string& kind, const std::string& remoteID,
                       const std::string& name);

// A LAN client around an accepted connection whose login the data channel checked: the kind "tm"
// becomes "tp"; a named device is entered in OnLineDevice; the key is the LAN key of Account and
// keyText. reader may already hold the bytes that followed the login line. The writer task is not
// started here.
ClientPtr CreateLocalClient(platform::SocketPtr conn, std::shared_ptr<BufReader> reader,
                            std::unique_ptr<BufWriter> writer, const std::string& keyText,
                            const std::string& kind, const std::string& name);

// This computer's LAN address in dotted-decimal form: the first IPv4 global unicast address in
// the system's interface order, or "" when there is none. A failure to list the interfaces ends
// the process ("get address error: ").
std::string getLocalIP();

// The rule of getLocalIP over a list of IPv4 addresses (host byte order): the first that is not
// unspecified, loopback, multicast, link-local or the limited broadcast address.
std::string firstGlobalUnicast(const std::vector<uint32_t>& addresses);

}  // namespace peer
