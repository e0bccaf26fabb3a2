// The local data channel: LAN devices (and programs on this computer) on the data port. A device
// logs in with one JSON line carrying this run's local token and the kind it wants ("cm" file
// commands, "dm" one transfer, "tm" previews); once answered {"Status":200} the connection carries
// frames under the LAN key and is served by the relay peer's routines.
#pragma once

#include <string>

#include "base/chan.h"
#include "dbhelper/db.h"
#include "peer/bufio.h"
#include "peer/wire.h"
#include "platform/net.h"

namespace server {

// What every data connection is served with; set once before the listener starts.
struct DataChannel {
  std::string localToken;
  dbHelper::DB db;
};

// Serves one accepted data connection until it ends: waits at most the LAN login interval for an
// acceptable login (408 past it, 401 for a refused one, then closed), answers 200 and serves the
// connection by its kind. Runs as a task of its own for every accepted connection.
void cmdConnHandler(const DataChannel& channel, platform::SocketPtr conn);

// The login reader, a task of its own: reads one line and hands an acceptable login over, or
// closes the hand-over to refuse. Never blocks once the handler has given up (the handler closes
// the hand-over). The token is compared in constant time.
void auth(peer::BufReader& reader, base::Chan<peer::authPac>& handover,
          const std::string& localToken);

}  // namespace server
