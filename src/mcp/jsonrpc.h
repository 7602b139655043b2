// The JSON-RPC 2.0 layer of the MCP client: the messages it writes, the ids it accepts, and
// `handle_incoming`, which completes waiting requests and answers the server's own requests.
//
// Pure functions, except `handle_incoming`, which delivers into a `PendingMap` (its lock only, never a
// wait). Every object built here has its members in ascending key order. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/records.h"
#include "util/json.h"

namespace quillark {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// {"id", "jsonrpc": "2.0", "method", "params"}; `params` is sorted at every level.
Json request_message(std::uint64_t id, std::string_view method, const Json& params);
// {"jsonrpc": "2.0", "method", "params"}: no id.
Json notification_message(std::string_view method, const Json& params);
// The notice that request `id` was given up: "notifications/cancelled" with reason "timeout".
Json cancelled_message(std::uint64_t id);

// The request id an answer's `id` names: a non-negative integer without fraction or exponent, or a
// text of decimal digits with an optional leading "+", up to 2^64 - 1. Anything else names none.
std::optional<std::uint64_t> answer_id(const Json& id);

// JSON equality of the same kind: 1 and 1.0 differ, as do 1 and "1".
bool same_json(const Json& a, const Json& b);

// The error text of an answer's `error` member: its `message` when that is a text, else the compact
// JSON text of the whole member.
std::string answer_error_text(const Json& error);

// What the beginning of a message says about it, read without the rest (a message too large to take
// whole is cut): its top-level `id` and whether it has a top-level `method`. A message whose head shows
// neither cannot be told apart.
struct MessageHead {
  std::optional<std::uint64_t> id;  // as `answer_id` reads it
  bool method = false;              // a request or notification of the server, no answer
};
MessageHead read_message_head(std::string_view head);

// A message over `limit` bytes is dropped: the log says so ("[Quillark] 收到一条超过 {} MiB 的消息，已丢弃")
// and the request it may answer fails at once with "MCP 服务的回复太大（超过 {} MiB），已丢弃": the one its
// head (the message's beginning, of which the first MiB is read) names, or every waiting request of the
// connection when the head names none and shows no request or notification of the server.
void drop_oversized_message(std::string_view head, std::size_t limit, McpLog& log, PendingMap& pending);

// Interprets one received message (or batch) against the waiting requests and answers what the server
// asked: "roots/list" with no roots, "ping" with {}, anything else with error -32601. Returns the reply
// to send back, if any. Never waits.
std::optional<Json> handle_incoming(const Json& message, PendingMap& pending);

}  // namespace quillark
