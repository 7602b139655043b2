// The MCP configuration file `mcp.json`: its parse rules, the record of one configured server and the
// two values derived from it (transport kind, request time-out).
//
// `parse_mcp_config` is a pure function of the text; `read_mcp_config` only reads the file. Neither
// throws (beyond std::bad_alloc) nor takes a lock; both are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace quillark {

// One server as parsed. `command` and `url` are never both empty.
struct McpServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // compared as a set of pairs
  std::string cwd;
  std::string url;
  std::map<std::string, std::string> headers;
  bool disabled = false;
  // `autoApprove` true: every tool of the server runs without asking. Only the JSON value true counts.
  bool auto_approve = false;
  // `autoApprove` as an array: the names of the tools that run without asking.
  std::vector<std::string> auto_approve_tools;
  std::optional<std::uint64_t> timeout;  // seconds, as written
};

// The fields whose change replaces a live server: everything but the approval and the time-out.
bool same_launch_fields(const McpServerConfig& a, const McpServerConfig& b);

// The default text `mcp_config` offers for a missing or blank file (25 bytes).
inline constexpr std::string_view kDefaultMcpConfig = "{\n  \"mcpServers\": {\n  }\n}";

// The servers of `text` in ascending name order, or the error text of the first fault. Blank text is
// no servers.
Result<std::vector<McpServerConfig>> parse_mcp_config(std::string_view text);

// "stdio", "sse" or "http" from the url (see the .cpp for the rule).
std::string transport_kind(const McpServerConfig& config);

// The configured time-out clamped to `floor`..`ceiling`, or `fallback` when none is configured.
struct RequestTimeoutRule {
  std::chrono::milliseconds floor{10'000};
  std::chrono::milliseconds ceiling{3'600'000};
  std::chrono::milliseconds fallback{600'000};
};
std::chrono::milliseconds request_timeout(const McpServerConfig& config, const RequestTimeoutRule& rule = {});

// The file's text; empty when it is missing, unreadable or not UTF-8.
std::string read_mcp_config(const std::filesystem::path& file);

// JSON as MCP messages and comparisons need it: every object's members in ascending byte order of
// their keys, at every level.
Json sorted_json(const Json& value);
// The compact JSON text of `value` with sorted keys.
std::string compact_sorted(const Json& value);

}  // namespace quillark
