/*
 * Implements the shared records behind a server: its status as JSON, its bounded log and the table
 * that pairs request ids with promises. A request enters the table, and its promise is then
 * fulfilled by an answer or by the failure of the whole connection, or dropped by remove. Log and
 * table each guard themselves with a mutex of their own, so readers and callers can use them at
 * the same time.
 */
#include "mcp/records.h"

#include "util/text.h"

namespace quillark {

Json default_input_schema() {
  Json schema = Json::object();
  schema["properties"] = Json::object();
  schema["type"] = "object";
  return sorted_json(schema);
}

Json status_json(const McpServerStatus& status) {
  Json tools = Json::array();
  for (const McpTool& tool : status.tools) {
    Json t = Json::object();
    t["name"] = tool.name;
    t["description"] = tool.description;
    t["input_schema"] = tool.input_schema;
    tools.push_back(std::move(t));
  }
  Json out = Json::object();
  out["name"] = status.name;
  out["kind"] = status.kind;
  out["state"] = status.state;
  out["error"] = status.error;
  out["tools"] = std::move(tools);
  out["auto_approve"] = status.auto_approve;
  out["server_info"] = status.server_info;
  out["log"] = status.log;
  out["auto_approve_tools"] = status.auto_approve_tools;
  return out;
}

std::vector<std::string> McpLog::tail(std::size_t n) const {
  std::lock_guard lock(mu_);
  // With 200 lines and n = 80 the copy starts at index 120; with 50 lines it starts at 0 and
  // returns them all.
  const std::size_t from = lines_.size() > n ? lines_.size() - n : 0;
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

void McpLog::push(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

void append_log_line(McpLog& log, std::string line) {
  if (line.size() > McpLog::kMaxLineBytes) {
    // If a three-byte character starts at byte 1999, byte 2000 is a continuation byte, so `end`
    // steps back to 1999 and the whole character is left out.
    std::size_t end = McpLog::kMaxLineBytes;
    // Back up to the start of the character that would cross the limit.
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    line.resize(end);
  }
  log.push(std::move(line));
}

void append_log_str(McpLog& log, std::string_view text) { log.push(std::string(text)); }

void PendingMap::add(std::uint64_t id, McpReply reply) {
  std::lock_guard lock(mu_);
  if (closed_) {
    // The caller's future is ready at once, so a request that comes after the stream's end does
    // not wait for its time-out.
    reply.set_value(Err(*closed_));
    return;
  }
  entries_.insert_or_assign(id, std::move(reply));
}

bool PendingMap::deliver(std::uint64_t id, Result<Json> result) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  it->second.set_value(std::move(result));
  entries_.erase(it);
  return true;
}

bool PendingMap::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // Erasing destroys the promise unfulfilled, and a future still waiting on it would get a
  // broken_promise error; call this only once nobody waits for the answer.
  return entries_.erase(id) > 0;
}

void PendingMap::fail_all(const std::string& text) {
  std::lock_guard lock(mu_);
  for (auto& [id, reply] : entries_) reply.set_value(Err(text));
  entries_.clear();
}

void PendingMap::close(const std::string& text) {
  std::lock_guard lock(mu_);
  for (auto& [id, reply] : entries_) reply.set_value(Err(text));
  entries_.clear();
  // Set under the same lock as the drain, so no add can slip in between and be left waiting.
  closed_ = text;
}

// `name` copies from the member `config`, not from the parameter, which has been moved from by
// then. This relies on `config` being declared before it.
McpServer::McpServer(McpServerConfig configured, std::shared_ptr<McpEnv> environment)
    : config(std::move(configured)),
      name(config.name),
      env(std::move(environment)),
      auto_approve(config.auto_approve),
      auto_approve_tools(config.auto_approve_tools) {
  status.with([&](McpServerStatus& s) {
    s.name = name;
    s.kind = transport_kind(config);
    s.state = std::string(config.disabled ? kStateDisabled : kStateStarting);
  });
}

bool McpServer::holds_connection_of(const PendingMap* pending) {
  std::lock_guard lock(slot_mu);
  return slot && slot->pending.get() == pending;
}

McpServerStatus server_status(McpServer& server) {
  // Each part is read under its own lock in turn, so the copy is not one single moment: a log line
  // may be newer than the state beside it.
  McpServerStatus s = server.status.get();
  s.auto_approve = server.auto_approve.load();
  s.auto_approve_tools = server.auto_approve_tools.get();
  s.log = server.log->tail(80);
  return s;
}

}  // namespace quillark
