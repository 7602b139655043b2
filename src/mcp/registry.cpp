/*
 * Keeps the list of server records in step with the config text and runs tool calls against them.
 * A save checks the text, writes it and applies it; applying swaps in a new list under list_mu_
 * and leaves connects and stops to runtime tasks. Lookups hand out shared pointers, so a restart
 * or a call keeps its record even after an apply has dropped it from the list. The lock order is
 * save_mu_, then list_mu_, then a record's slot_mu, and code added here has to keep it.
 */
#include "mcp/registry.h"

#include <fmt/format.h>

#include "mcp/connection.h"
#include "mcp/session.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace quillark {

McpRegistry::McpRegistry(McpOptions options) : env_(std::make_shared<McpEnv>(std::move(options))) {}

Json McpRegistry::config_reply() const {
  const std::filesystem::path& file = env_->options().config_file;
  std::string text = read_mcp_config(file);
  if (is_blank(text)) text = std::string(kDefaultMcpConfig);
  Json out = Json::array();
  out.push_back(std::move(text));
  out.push_back(lossy_utf8(file.string()));
  return out;
}

Result<void> McpRegistry::apply_mcp_config(std::string_view text) {
  Result<std::vector<McpServerConfig>> parsed = parse_mcp_config(text);
  // Nothing has been touched yet, so a text that does not parse leaves the running servers as they
  // were.
  if (!parsed) return Err(parsed.error());
  std::vector<std::shared_ptr<McpServer>> to_connect;
  {
    std::lock_guard lock(list_mu_);
    std::vector<std::shared_ptr<McpServer>> next;
    for (McpServerConfig& config : *parsed) {
      auto kept = std::find_if(list_.begin(), list_.end(), [&](const std::shared_ptr<McpServer>& s) {
        return same_launch_fields(s->config, config);
      });
      // An old record can be claimed once. With one old record and two identical entries, the
      // first keeps it and the second gets a record of its own, so the list never holds one record
      // twice.
      if (kept != list_.end() && std::find(next.begin(), next.end(), *kept) == next.end()) {
        (*kept)->auto_approve.store(config.auto_approve);
        (*kept)->auto_approve_tools.set(config.auto_approve_tools);
        next.push_back(*kept);
        continue;
      }
      auto record = std::make_shared<McpServer>(std::move(config), env_);
      // The entry was moved into the record, so the flag is read from there. A disabled entry is
      // listed but not connected.
      if (!record->config.disabled) to_connect.push_back(record);
      next.push_back(std::move(record));
    }
    // Records no entry claimed are stopped. The task holds its own reference, as replacing list_
    // may drop the last other one.
    for (const auto& old : list_) {
      if (std::find(next.begin(), next.end(), old) != next.end()) continue;
      env_->runtime().spawn([old] { stop_server_connection(*old); });
    }
    list_ = std::move(next);
  }
  for (const auto& record : to_connect) env_->runtime().spawn([record] { connect_server(record); });
  return {};
}

Result<Json> McpRegistry::save_config(const std::string& text) {
  if (Result<std::vector<McpServerConfig>> parsed = parse_mcp_config(text); !parsed) return Err(parsed.error());
  // Held over both the write and the apply, so two saves cannot leave the file with one text and
  // the list with the other.
  std::lock_guard save(save_mu_);
  const std::filesystem::path& file = env_->options().config_file;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (Result<void> wrote = write_file_atomic(file, text, 0600); !wrote) {
    return Err(fmt::format("保存失败：{}", wrote.error()));
  }
  if (Result<void> applied = apply_mcp_config(text); !applied) return Err(applied.error());
  return status_reply();
}

Result<void> McpRegistry::start_mcp_servers() { return apply_mcp_config(read_mcp_config(env_->options().config_file)); }

void McpRegistry::stop_all_mcp_servers() {
  std::vector<std::shared_ptr<McpConnection>> stopping;
  {
    std::lock_guard lock(list_mu_);
    std::vector<std::shared_ptr<McpServer>> records = std::move(list_);
    list_.clear();
    for (const auto& record : records) {
      // Waiting here would stall the exit behind a connect that holds the slot.
      std::unique_lock slot(record->slot_mu, std::try_to_lock);
      if (!slot.owns_lock()) continue;  // busy: the kill of every child catches it
      if (record->slot) stopping.push_back(std::move(record->slot));
    }
  }
  for (const auto& connection : stopping) stop_connection(*connection);
}

Result<Json> McpRegistry::restart(const std::string& name) {
  std::shared_ptr<McpServer> record = find(name);
  if (!record) return Err(std::string("没有这个 MCP 服务"));
  // The stop comes before the disabled check, so a disabled server is stopped too, though the
  // reply is an error.
  stop_server_connection(*record);
  if (record->config.disabled) return Err(std::string("这个服务已停用，先在配置里去掉 \"disabled\": true"));
  append_log_str(*record->log, "[Quillark] 重新连接…");
  connect_server(record);
  return status_reply();
}

Result<McpCallResult> McpRegistry::call_tool(const std::string& server, const std::string& tool, const Json& args) {
  std::shared_ptr<McpServer> record = find(server);
  if (!record) return Err(fmt::format("没有 MCP 服务「{}」", server));
  auto state = [&] { return record->status.with([](const McpServerStatus& s) { return s.state; }); };
  if (state() != kStateReady) {
    if (state() == kStateError && !record->config.disabled) connect_server(record);
    // One copy is taken so that the state tested and the error text reported belong together.
    McpServerStatus now = record->status.get();
    if (now.state != kStateReady) return Err(fmt::format("MCP 服务「{}」没有连上：{}", server, now.error));
  }
  std::shared_ptr<McpConnection> connection;
  {
    // The slot lock is released before the request; the copied pointer keeps the connection alive
    // if a restart empties the slot meanwhile.
    std::lock_guard slot(record->slot_mu);
    connection = record->slot;
  }
  if (!connection) return Err(std::string("MCP 服务没有连上"));
  Json params = Json::object();
  params["arguments"] = args.is_object() ? args : Json::object();
  params["name"] = tool;
  Result<Json> result = send_request(connection, "tools/call", params, connection->timeout, *record);
  if (!result) return Err(result.error());
  return build_call_result(*result);
}

std::vector<McpServerStatus> McpRegistry::list_server_status() const {
  std::lock_guard lock(list_mu_);
  std::vector<McpServerStatus> out;
  out.reserve(list_.size());
  for (const auto& record : list_) out.push_back(server_status(*record));
  return out;
}

Json McpRegistry::status_reply() const {
  Json out = Json::array();
  for (const McpServerStatus& s : list_server_status()) out.push_back(status_json(s));
  return out;
}

std::shared_ptr<McpServer> McpRegistry::find(std::string_view name) const {
  std::lock_guard lock(list_mu_);
  for (const auto& record : list_) {
    if (record->name == name) return record;
  }
  return nullptr;
}

}  // namespace quillark
