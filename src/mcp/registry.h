// The MCP server registry: the list of live server records of the applied `mcp.json`, and what the
// commands do with it (save and reconcile, restart, tool calls, status lists, the exit drain).
//
// One registry per process (mcp_commands.h builds it over the data folder); tests build their own with
// shortened options. Every member is safe from any thread. `list_server_status` and
// `stop_all_mcp_servers` never wait for a connection slot, so the main thread may call them; the
// others block their task (they wait for slots, connects and answers). The list lock is held only to
// read or replace the list, never across a wait, and never while a slot, status or log lock is held.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/call_result.h"
#include "mcp/records.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

class McpRegistry {
 public:
  explicit McpRegistry(McpOptions options);

  // `mcp_config`: [the file's text, or the default text when it is missing or blank; the file's path].
  Json config_reply() const;

  // Parses `text` and reconciles the list: records whose launch fields are unchanged stay (with their
  // connection, state and log; their approval values are updated), changed or new ones are created and
  // connected on tasks of their own, removed ones are stopped on tasks of their own.
  Result<void> apply_mcp_config(std::string_view text);

  // `mcp_save_config`: validates, writes the file whole (atomically, mode 0600, the bytes as given),
  // reconciles, answers the status list. One save at a time.
  Result<Json> save_config(const std::string& text);

  // The start-up task: reads the file and applies it. The error is the text for "MCP 配置有误：{}".
  Result<void> start_mcp_servers();

  // The exit drain: empties the list and stops every connection whose slot is free at that instant.
  void stop_all_mcp_servers();

  // `mcp_restart`: stops and reconnects one server; answers the status list.
  Result<Json> restart(const std::string& name);

  // `mcp_call`: runs one tool of one server (one reconnect of a server in "error").
  Result<McpCallResult> call_tool(const std::string& server, const std::string& tool, const Json& args);

  std::vector<McpServerStatus> list_server_status() const;
  Json status_reply() const;

  // The record named `name`, or null.
  std::shared_ptr<McpServer> find(std::string_view name) const;

 private:
  std::shared_ptr<McpEnv> env_;
  mutable std::mutex list_mu_;
  std::vector<std::shared_ptr<McpServer>> list_;
  std::mutex save_mu_;  // one save (write and reconcile) at a time
};

}  // namespace quillark
