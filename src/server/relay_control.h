// The admin commands that drive the relay peer ("start", "stop", "restart", "signout",
// "appStatus", declared with the command table in admin_commands.h) keep their state here: the peer
// the admin channel made last (myPeer) and the kill queue handed to every peer. The relay flags
// themselves (UserStop, CurPeer) belong to the peer package, which reads them; these commands are
// their only writers, each change made under one lock.
//
// No command holds that lock while it waits for the router or the relay: "start" logs in and waits
// for the traffic answer with the lock released, so other admin connections, their relay commands
// included, are served meanwhile.
#pragma once

#include "peer/daemon.h"

namespace server {

// The relay peer made by the last "start" or "restart", or none. Any thread.
peer::PeerPtr MyPeer();

}  // namespace server
