// Thumbnail connections.
#include "peer/thumb.h"

#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "peer/client.h"
#include "peer/frame.h"
#include "peer/login.h"
#include "peer/wire.h"
#include "platform/path.h"
#include "util/thumb.h"
#include "worker/worker.h"

namespace peer {
namespace {

// One preview request, in a task of its own. Requests that cannot be served get no reply; the
// device gives up on them by itself.
void thumbRequest(const ClientPtr& client, const std::string& message) {
  ThumbPacket req;
  if (base::json::Unmarshal(message, req) || req.ID <= 0 || req.Path.empty()) {
    base::Log("thumbHandler err");
    return;
  }
  const std::string share = worker::shareFolder.Load();
  const std::string full = thumbPath(share, req.Path);
  if (full.empty()) {
    base::Log("thumbHandler err");
    return;
  }
  // Read beneath the shared folder: a link in it that leads out is refused, not followed.
  auto [jpeg, err] = util::GetNetThumb(share, full);
  if (err) {
    base::Log("GetNetThumb error: ", err);
    return;
  }
  // A short frame's length cannot describe more; sending it would end the connection.
  if (jpeg.size() + 16 > MaxShortFrame) {
    base::Log("GetNetThumb error: ",
              "preview of " + std::to_string(jpeg.size()) + " bytes does not fit a short frame");
    return;
  }
  std::string payload;
  payload.reserve(4 + jpeg.size());
  payload.push_back(static_cast<char>((req.ID >> 8) & 0xff));
  payload.push_back(static_cast<char>(req.ID & 0xff));
  payload.append(2, '\0');  // the writer task puts the length here
  payload += jpeg;
  (void)client->send(payload);  // a failed send is logged by the connection
}

}  // namespace

std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string thumbPath(const std::string& share, std::string_view path) {
  std::string full =
      share.empty() ? cleanSlashPath(path) : cleanSlashPath(share + "/" + std::string(path));
  if (!platform::IsWithin(share, full)) return "";
  return full;
}

void thumbHandler(std::string token, std::string cid) {
  ClientPtr client = createClient(std::string(KindThumb), cid, "");
  auto [data, err] = client->connect(token, "", "", std::string(CmdSignin));
  if (err) {
    base::Log("getHandler connect err: ", err);
  } else if (client->isPiped()) {
    client->ServeThumb();
  }
  client->Close();
}

void Client::ServeThumb() {
  for (;;) {
    auto [message, err] = read();
    if (err) return;  // an empty message ends a thumbnail connection too
    Go([self = shared_from_this(), message = std::move(message)] { thumbRequest(self, message); });
  }
}

}  // namespace peer
