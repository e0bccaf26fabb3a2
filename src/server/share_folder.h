// The shared folder's one owner on the admin side. Every command that loads the shared folder from
// the store, or sets it, goes through here: the store read (or write) and the change of
// worker::shareFolder happen together under one lock, so two commands never interleave them. The
// watcher is then pointed at the new folder outside that lock: arming it walks the whole tree,
// which takes long for a large one, and no other admin command waits for that.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace server {

enum class rootRule {
  whenUnset,   // only while no shared folder is set ("list")
  whenStored,  // when the store holds a root ("getRoot", "appStatus")
  always,      // also when the stored root is empty ("start")
};

// Reads the stored root (GetRoot, which latches the account) and, as the rule says, makes it the
// shared folder; then arms the watcher. Returns the stored root (under whenUnset, the shared
// folder as it is when one was set already).
std::string loadShareFolder(rootRule rule);

// Stores root as the account's root (SetRoot); only when that succeeds it becomes the shared
// folder and the watcher is armed. Returns the store's error.
base::Error storeShareFolder(std::string_view root);

// Points the watcher at the shared folder as it is now, unless it watches it already (a folder
// that went away and is back is armed again). The caller's own command waits for the arming;
// while one task arms, a request from another is left to that task, which looks again when done.
void armWatcher();

}  // namespace server
