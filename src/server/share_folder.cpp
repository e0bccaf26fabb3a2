#include "server/share_folder.h"

#include <atomic>

#include "base/thread_annotations.h"
#include "server/admin_commands.h"
#include "worker/worker.h"

namespace server {
namespace {

// Held while the stored root is read or written and worker::shareFolder changed to match.
base::Mutex shareMu;

// Arming requests: one task arms at a time; the others leave a note and go on.
base::Mutex armMu;
std::atomic<bool> armWanted{false};

}  // namespace

std::string loadShareFolder(rootRule rule) {
  std::string root;
  {
    base::MutexLock lock(shareMu);
    if (rule == rootRule::whenUnset) {
      std::string current = worker::shareFolder.Load();
      if (!current.empty()) return current;
    }
    root = admin().db.GetRoot().value;
    if (!root.empty() || rule == rootRule::always) worker::shareFolder.Store(root);
  }
  armWatcher();
  return root;
}

base::Error storeShareFolder(std::string_view root) {
  {
    base::MutexLock lock(shareMu);
    if (base::Error err = admin().db.SetRoot(root)) return err;
    worker::shareFolder.Store(std::string(root));
  }
  armWatcher();
  return {};
}

void armWatcher() {
  platform::Watcher* watcher = admin().watcher;
  if (!watcher) return;
  armWanted.store(true);
  while (armMu.TryLock()) {  // else the task arming now looks again when it is done
    bool wanted = armWanted.exchange(false);
    if (wanted) {
      std::string root = worker::shareFolder.Load();
      // A folder that cannot be watched now (missing, say) is tried again at the next load.
      if (!watcher->Watches(root)) (void)watcher->Watch(root);
    }
    armMu.Unlock();
    if (!wanted) return;
  }
}

}  // namespace server
