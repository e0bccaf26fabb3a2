// Client: one TCP connection to the relay or to a LAN device, shared by every task that uses it.
//
// Phases of a connection, and what moves it on:
//
//   state         entered by                                   left by
//   made          createClient (relay) / CreateLocalClient     connect; a local client is keyed
//   line phase    connect dials and starts SendHandler         isPiped sets the key; Close
//   frame phase   setWanKey / setLanKey                        a transfer stream starts; Close
//   stream phase  ServeDownload / ServeUpload                  the stream's end, then Close
//   closed        the first Close                              never: a new connection is a new
//   Client
//
// The daemon connection never gets a key and stays in the line phase. In the line phase each
// message is one line; in the frame phase one frame (peer/frame.h): short frames for the kind "tp",
// long frames for the others.
//
// Threads. One task owns a connection's input and is the only caller of read (and of connect,
// isPiped and the serving operations that read). Any number of tasks may call send at once: every
// write goes through the connection's one SendHandler task, which writes and flushes each frame
// whole before taking the next, so frames never interleave. Close may be called from any task, any
// number of times. The methods are defined in the file of the concern they serve: client.cpp
// (frames, writer, close, beats), login.cpp, command.cpp, transfer.cpp, thumb.cpp.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "dbhelper/db.h"
#include "peer/bufio.h"
#include "platform/net.h"

namespace peer {

// read's result for an empty message (an empty line, or a frame that decodes to nothing). The
// client stays open; callers compare by identity.
extern const base::Error ErrReadZero;
// The relay refused a login.
extern const base::Error Err401;
// send on a closed client.
extern const base::Error ErrClientClosed;

// The beat message: {"Cmd":"Beat","Name":""}.
extern const std::string beatPac;

// Starts task on a thread of its own, detached. False (and logged) when the system gives no
// thread; the caller then acts as if the task had failed at once.
bool Go(std::function<void()> task);

// The devices online: connection identifier to device name, under one lock.
class OnlineDevices {
 public:
  void Add(const std::string& id, const std::string& name) EXCLUDES(mu_);
  // True when there was an entry.
  bool Remove(const std::string& id) EXCLUDES(mu_);
  // The names, in no fixed order.
  std::vector<std::string> Names() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::string> devices_ GUARDED_BY(mu_);
};
extern OnlineDevices OnLineDevice;

// One queued write: the payload, and where its outcome goes.
struct Req {
  std::string data;
  std::shared_ptr<base::Chan<base::Error>> err;
};

class Client;
using ClientPtr = std::shared_ptr<Client>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::string id, std::string kind, std::string remoteID, std::string name);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string id;        // a UUID; sent at login as CID; key in OnLineDevice
  const std::string kind;      // "dmp", "cp", "dpp", "dpg", "tp", "cm", "dm"
  const std::string remoteID;  // the pairing or transfer identifier sent at login
  const std::string name;      // the remote device's name, where known

  // ---- frames, writer, close, beats (client.cpp) ----

  // The next message: a line while the client has no key, else a frame. An empty message gives
  // ErrReadZero and the client stays open. A failure to read a long frame's header or body is
  // returned as it is (logged "read error 0 :" / "read err :"); every other failure is logged with
  // the client's id and kind, closes the client and is returned. Only the input's owner calls it.
  base::Result<std::string> read();

  // Queues payload for the writer task and waits until it has been framed, written and flushed;
  // returns that outcome. An empty payload writes nothing and succeeds. On a closed client it fails
  // (ErrClientClosed, logged " send error: ") without writing. Safe to call from other threads.
  base::Error send(std::string_view payload);

  // The writer task: takes each queued write, frames it for the current phase and kind, writes and
  // flushes it, and hands back the outcome. Ends when the client is closed or a write fails (which
  // closes the client). Run as a task of its own before the first send.
  void SendHandler();

  // Closes the client: removes it from OnLineDevice, ends the writer task, makes every later send
  // fail and cuts the connection (a read blocked in another task returns). Only the first call
  // does anything. Safe to call from other threads.
  void Close() EXCLUDES(connMu_);
  bool closed() const { return closed_.load(); }

  // ---- login and keys (login.cpp) ----

  // Dials the relay at the address the router gave, starts the writer task, sends the login line
  // and waits (at most the login reply interval) for the relay's answer. Returns the acceptance's
  // Data; Err401 when the relay refused; the dial, write or read error otherwise. On failure the
  // connection is cut and the client is not used again. Called by the input's owner.
  base::Result<std::string> connect(const std::string& token, const std::string& account,
                                    const std::string& password, const std::string& loginCmd);

  // Waits (at most the key message interval) for the relay's key message and sets the key from
  // it. False when the read failed (logged "ispiped err: "), the message is not a key message, or
  // its key does not decipher; the caller then closes the client.
  bool isPiped();

  // Sets the key from a key message's Data: base64 of the key enciphered under the key of
  // Account. False, and no key, when it does not decipher.
  bool setWanKey(std::string_view text);
  // Sets the LAN key made from Account and text (the local token).
  void setLanKey(std::string_view text);

  // The connection key; empty in the line phase.
  std::string key() const EXCLUDES(keyMu_);

  // ---- command connections (command.cpp) ----

  // A relay command connection's task: waits for the key message, serves commands with DoChat, and
  // closes the client in every case.
  void chat(const std::string& token);
  // Serves file commands until a read fails: each request in a task of its own, replies in any
  // order. A non-empty relay token turns accepted "get", "put" and "thb" requests into relay
  // connections; the LAN passes an empty one. Starts the connection's heartbeat. The caller closes
  // the client afterwards.
  void DoChat(const std::string& token);

  // ---- transfers (transfer.cpp) ----

  // Streams the regular file at path (the processor's path text) onto the connection, enciphered.
  // Books the bytes sent and logs them through DBLog, also when the copy failed midway. Returns
  // the open error (nothing sent or booked) or the copy's.
  base::Error ServeDownload(const std::string& path);
  // Stores the connection's enciphered stream, up to its end, as the file at path: written beside
  // it under a temporary name and renamed over it only when the stream ended cleanly, so a broken
  // stream leaves the old file (or none). Books and logs the bytes received in every case.
  base::Error ServeUpload(const std::string& path);
  // A LAN transfer connection: one "get" or "put" request, its reply, then the stream. Closes the
  // client when it ends. db receives the "Download" / "Upload" entry of a whole transfer.
  void ServeLanDm(dbHelper::DB db);

  // ---- thumbnails (thumb.cpp) ----

  // Serves preview requests until a read fails or an empty message arrives; each in a task of its
  // own. The caller closes the client afterwards.
  void ServeThumb();

  // ---- wiring, for the login and the data channel ----

  // Attaches a connected socket with its reader and writer (4096-byte buffers). The reader may
  // already hold bytes that the peer sent behind its login line.
  void attach(platform::SocketPtr conn, std::shared_ptr<BufReader> reader,
              std::unique_ptr<BufWriter> writer) EXCLUDES(connMu_);
  platform::SocketPtr conn() const EXCLUDES(connMu_);

  // Sends beatPac every beat interval until a send fails, then closes the client. Holds the
  // client only while it beats, so a closed client's connection is released before the task
  // notices; id and kind are the client's, for the log. Run as a task of its own (startHeartbeat).
  static void heartbeat(std::weak_ptr<Client> client, std::string id, std::string kind);
  // Starts heartbeat for this client as a task of its own.
  void startHeartbeat();

 private:
  void setKey(std::string key) EXCLUDES(keyMu_);
  // A time limit for reads on the connection (zero: none).
  void limitReads(std::chrono::milliseconds limit) EXCLUDES(connMu_);

  std::atomic<bool> closed_{false};
  // Attached by the input's owner while Close may run on another task.
  mutable base::Mutex connMu_;
  platform::SocketPtr conn_ GUARDED_BY(connMu_);
  std::shared_ptr<BufReader> reader_;  // the input owner's only
  std::unique_ptr<BufWriter> writer_;  // the writer task's only
  mutable base::Mutex keyMu_;
  std::string iv_ GUARDED_BY(keyMu_);  // the connection key, set at most once
  base::Chan<Req> chSendReq_;
};

}  // namespace peer
