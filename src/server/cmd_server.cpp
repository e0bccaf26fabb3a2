#include "server/cmd_server.h"

#include <openssl/crypto.h>

#include <memory>

#include "base/log.h"
#include "peer/client.h"
#include "peer/frame.h"
#include "peer/intervals.h"
#include "peer/login.h"
#include "server/server.h"

namespace server {
namespace {

// Compares a presented token with the local token without letting the time taken tell how many
// leading characters were right. The length is no secret.
bool sameToken(const std::string& presented, const std::string& localToken) {
  return !localToken.empty() && presented.size() == localToken.size() &&
         CRYPTO_memcmp(presented.data(), localToken.data(), localToken.size()) == 0;
}

bool allowedKind(const std::string& kind) {
  return kind == peer::KindLanCommand || kind == peer::KindLanTransfer ||
         kind == peer::KindLanThumb;
}

}  // namespace

void auth(peer::BufReader& reader, base::Chan<peer::authPac>& handover,
          const std::string& localToken) {
  auto [line, err] = peer::ReadLine(reader);
  if (err) {
    base::Log("local err: ", err);
    handover.Close();
    return;
  }
  peer::authPac login;
  if (base::json::Unmarshal(line, login) || !sameToken(login.Token, localToken) ||
      !allowedKind(login.Kind)) {
    handover.Close();
    return;
  }
  (void)handover.Send(std::move(login));  // false: the handler gave up; the login is dropped
}

void cmdConnHandler(const DataChannel& channel, platform::SocketPtr conn) {
  // One reader for the login line and the frames after it, so bytes sent right behind the line
  // stay in its buffer.
  auto reader = std::make_shared<peer::BufReader>(std::make_unique<peer::SocketReader>(conn));
  auto handover = std::make_shared<base::Chan<peer::authPac>>();
  platform::LineWriter lines(conn);
  if (!peer::Go(
          [reader, handover, token = channel.localToken] { auth(*reader, *handover, token); })) {
    conn->Shutdown();
    return;
  }
  std::optional<peer::authPac> login = handover->RecvFor(peer::GetIntervals().lanLogin);
  if (!login) {
    const bool timedOut = !handover->Closed();
    // From here a login that still arrives is dropped; the reader's read is cut by the close.
    handover->Close();
    (void)end(lines, timedOut ? authTimeout : auth401);  // the device may be gone already
    return;
  }
  if (send(lines, auth200)) {
    conn->Shutdown();
    return;
  }
  peer::ClientPtr client = peer::CreateLocalClient(
      conn, reader, std::make_unique<peer::BufWriter>(std::make_unique<peer::SocketWriter>(conn)),
      channel.localToken, login->Kind, login->Name);
  if (!peer::Go([client] { client->SendHandler(); })) {
    client->Close();
    return;
  }
  if (login->Kind == peer::KindLanCommand) {
    (void)dbHelper::DB(channel.db).AddLog("LAN", login->Name, "Signin");  // a lost entry only
    client->DoChat("");
  } else if (login->Kind == peer::KindLanTransfer) {
    client->ServeLanDm(channel.db);
  } else {
    client->ServeThumb();
  }
  client->Close();
}

}  // namespace server
