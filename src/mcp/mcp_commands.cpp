/*
 * Connects the command dispatcher and the process's start and exit steps to one shared
 * McpRegistry. The handlers keep no state: they read their arguments from the command context,
 * call the registry and return its outcome, so a failure travels back as an error text. Start and
 * exit use the same accessor, so whichever call comes first builds the registry.
 */
#include "mcp/mcp_commands.h"

#include <cstdio>

#include <fmt/format.h>

#include "commands/dispatch.h"
#include "mcp/registry.h"
#include "settings/settings_dirs.h"

namespace quillark {

McpRegistry& mcp_registry() {
  // Never destroyed: tasks may still use it while the process ends (util/runtime.h).
  static McpRegistry* registry = [] {
    // The initialiser of a function-local static runs once even when threads race for the first
    // call, so all callers share one registry.
    McpOptions options;
    options.config_file = data_dir() / "mcp.json";
    return new McpRegistry(std::move(options));
  }();
  return *registry;
}

void attach_mcp_commands(CommandRegistry& registry) {
  registry.attach("mcp_config", [](CommandContext&) -> Result<Json> { return mcp_registry().config_reply(); });
  registry.attach("mcp_status", [](CommandContext&) -> Result<Json> { return mcp_registry().status_reply(); });
  registry.attach("mcp_save_config", [](CommandContext& c) -> Result<Json> {
    return mcp_registry().save_config(c.args.get<std::string>("text"));
  });
  registry.attach("mcp_restart", [](CommandContext& c) -> Result<Json> {
    return mcp_registry().restart(c.args.get<std::string>("name"));
  });
  registry.attach("mcp_call", [](CommandContext& c) -> Result<Json> {
    Result<McpCallResult> result = mcp_registry().call_tool(c.args.get<std::string>("server"),
                                                            c.args.get<std::string>("tool"), c.args.get<Json>("args"));
    // Result<McpCallResult> is another type than the handler's Result<Json>, so the error has to
    // be wrapped anew.
    if (!result) return Err(result.error());
    return call_result_json(*result);
  });
}

void start_mcp_servers() {
  if (Result<void> applied = mcp_registry().start_mcp_servers(); !applied) {
    const std::string line = fmt::format("MCP 配置有误：{}\n", applied.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

void stop_all_mcp_servers() { mcp_registry().stop_all_mcp_servers(); }

}  // namespace quillark
