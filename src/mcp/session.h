// Sending: one message over a connection's transport (`send_message`) and one request with its wait
// for the answer (`send_request`).
//
// Both block their calling thread (a task or a reader thread) and take no lock of the caller's. A send
// never outwaits its deadline: a stdio write, an HTTP POST with the reading of its reply. Safe from any
// thread; many sends may run on one connection at once (a stdio message is written whole under the
// child's input lock).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "mcp/records.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

using McpClock = std::chrono::steady_clock;

struct SendFailure {
  std::string text;
  bool timed_out = false;  // the deadline ended the send
};
using SendResult = tl::expected<void, SendFailure>;

// Sends `message` (compact JSON) over the connection. On Streamable HTTP it also reads the reply and
// hands every message in it to `handle_incoming`, sending back what that answers. `server` is used for
// its log and for answering.
SendResult send_message(McpConnection& connection, const Json& message, McpServer& server,
                        McpClock::time_point deadline);

// Sends one request and waits up to `timeout` after the send for its answer. On the time-out the
// server is told with "notifications/cancelled". The error texts are the client's own (see the .cpp).
Result<Json> send_request(const std::shared_ptr<McpConnection>& connection, std::string_view method, const Json& params,
                          std::chrono::milliseconds timeout, McpServer& server);

// Hands one message from the server to `handle_incoming` and sends back its answer over `connection`.
void dispatch_incoming(McpConnection& connection, const Json& message, McpServer& server);

// The entry's headers of a Streamable HTTP link, then, once the server gave a session id,
// "Mcp-Session-Id" and "MCP-Protocol-Version".
std::vector<std::pair<std::string, std::string>> http_link_headers(HttpLink& link);

// The deadline of an answer or a notification: now plus the send limit of the options.
McpClock::time_point notify_deadline(const McpServer& server);

}  // namespace quillark
