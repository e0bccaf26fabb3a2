// Thumbnail connections: previews of the shared folder's images, one short frame per request, the
// request number in front of each reply. A relay "thb" opens a "tp" connection (thumbHandler); a
// LAN device logs in as "tm" and is served as "tp" (Client::ServeThumb).
#pragma once

#include <string>
#include <string_view>

namespace peer {

// Logs in a "tp" connection whose RemoteID is cid, waits for its key and serves previews on it
// until it ends; closes it. Runs as a task of its own.
void thumbHandler(std::string token, std::string cid);

// path cleaned lexically with "/" as the only separator: runs of "/" become one, "." elements go,
// an element followed by ".." goes with it, ".." right after a leading "/" goes, a trailing "/"
// goes; "" becomes ".". Backslashes are ordinary characters here.
std::string cleanSlashPath(std::string_view path);

// The full path of a requested image: shareFolder, "/" and path, cleaned as above (path alone,
// cleaned, when share is empty). "" when the result is not the shared folder or beneath it.
std::string thumbPath(const std::string& share, std::string_view path);

}  // namespace peer
