// Opening, listing and stopping: what turns a server record into a live connection and back.
//
// `connect_server` is the one connect step (state "starting", then "ready" or "error", with a log
// line); `open_connection` sets up the transport, installs the connection in the server's slot, makes
// the handshake and lists the tools; `stop_connection` ends a connection of any transport (kills a
// local server's whole process group) and fails its waiting requests. All block their calling task;
// none holds a lock across a wait. `stop_connection` never waits for the slot and must be called with
// the slot released (ending a local server waits for its reader thread, which may want the slot).
#pragma once

#include <memory>
#include <string>

#include "mcp/records.h"
#include "util/http.h"
#include "util/result.h"

namespace quillark {

// A new HTTP client for remote servers: "Quillark/<version>", the options' connect time-out, kept-alive
// connections, redirects only within the same site.
HttpClient build_http_client(const McpOptions& options);

Result<void> open_connection(const std::shared_ptr<McpServer>& server);
void stop_connection(McpConnection& connection);

// Takes the connection out of the server's slot (waiting for the slot) and stops it after releasing
// the slot. Nothing happens for an empty slot.
void stop_server_connection(McpServer& server);

// One connection attempt; the outcome shows in the server's status and log.
void connect_server(const std::shared_ptr<McpServer>& server);

// Reads the whole tool list over the server's current connection and stores it in its status.
Result<void> list_tools(McpServer& server);
// Runs `list_tools` on a task of its own, dropping the outcome.
void spawn_tool_refresh(McpServer& server);

}  // namespace quillark
