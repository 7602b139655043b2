// The MCP commands (`mcp_config`, `mcp_status`, `mcp_save_config`, `mcp_restart`, `mcp_call`) and the
// start-up and exit steps, over the process-wide registry of `mcp.json` in the data folder.
#pragma once

namespace quillark {

class CommandRegistry;
class McpRegistry;

// The process-wide registry, built on first use over <data folder>/mcp.json.
McpRegistry& mcp_registry();

void attach_mcp_commands(CommandRegistry& registry);

// The start-up task body: applies mcp.json; an invalid file writes "MCP 配置有误：{}" and a line feed
// to standard error and starts nothing.
void start_mcp_servers();

// The exit drain (main thread): see McpRegistry::stop_all_mcp_servers.
void stop_all_mcp_servers();

}  // namespace quillark
