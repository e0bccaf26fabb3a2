// Transfer connections: one file moved in one direction as one enciphered stream. A relay "get"
// or "put" opens a "dpg" or "dpp" connection to the relay (getHandler, putHandler); a LAN device
// opens a "dm" connection on the data port (Client::ServeLanDm). The streaming itself is
// Client::ServeDownload and Client::ServeUpload.
#pragma once

#include <string>
#include <string_view>

#include "dbhelper/db.h"
#include "worker/worker.h"

namespace peer {

// The store that the transfer routines log through; empty (no entries written) until the relay
// peer is started. Any thread.
void SetDBLog(dbHelper::DB db);
dbHelper::DB GetDBLog();

// A relay download: logs in a "dpg" connection whose RemoteID is the packet's CID, waits for its
// key and streams the file at the packet's Path; closes the connection, which ends the stream.
// Runs as a task of its own.
void getHandler(std::string token, worker::DataPacket packet);
// A relay upload: the same with "dpp", storing the stream the relay delivers.
void putHandler(std::string token, worker::DataPacket packet);

// Whether a "get" that the processor accepted may be served: the path must name a regular file.
// A pipe, a device or a socket would block the transfer for ever or stream without end.
bool servableFile(const std::string& path);

// For a "get" or "put" reply of the processor: the reply to send instead when a "get" was
// accepted for something that is not a regular file (404, as for a folder); else reply itself.
std::string refuseUnservable(const worker::Message& request, const std::string& reply);

// The last element of a path with "/" as the only separator (a trailing "/" dropped first; a path
// without "/" whole): the file name of a LAN transfer's log entry.
std::string lastElement(std::string_view path);

}  // namespace peer
