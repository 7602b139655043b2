// A registry of its own for MCP tests: a temporary mcp.json, a task runtime that waits for every task
// at the end, short durations, and the paths of the real peers (node, the pinned npm servers, the
// scripted server).
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/registry.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "util/json_reader.h"

namespace quillark::testing {

inline std::string source_path(const std::string& relative) {
  return std::string(QUILLARK_SOURCE_DIR) + "/" + relative;
}
inline std::string scripted_server() { return source_path("tests/mcp/scripted_server.mjs"); }
inline std::string npm_peer(const std::string& package) {
  return source_path("tests/js/node_modules/@modelcontextprotocol/" + package + "/dist/index.js");
}

// Polls `done` every 10 ms until it holds or `limit` passed; the answer of the last poll.
template <class Fn>
bool eventually(Fn done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline McpOptions short_options(const TempDir& dir, TaskRuntime& runtime) {
  McpOptions o;
  o.config_file = dir / "mcp.json";
  o.request_timeouts.floor = std::chrono::milliseconds(0);
  o.handshake_timeout = std::chrono::seconds(20);
  o.list_page_timeout = std::chrono::seconds(20);
  o.notify_send_limit = std::chrono::seconds(5);
  o.endpoint_wait = std::chrono::milliseconds(300);
  o.runtime = &runtime;
  return o;
}

struct McpFixture {
  // `tweak` changes the short options before the registry takes them.
  explicit McpFixture(const std::function<void(McpOptions&)>& tweak = {}) : registry(tweaked(tweak)) {}
  ~McpFixture() { registry.stop_all_mcp_servers(); }

  // Applies {"mcpServers": servers}.
  void apply(const std::string& servers) {
    auto applied = registry.apply_mcp_config("{\"mcpServers\": " + servers + "}");
    ASSERT_TRUE(applied) << applied.error();
  }
  McpServerStatus status(const std::string& name) {
    for (auto& s : registry.list_server_status()) {
      if (s.name == name) return s;
    }
    ADD_FAILURE() << "no server " << name;
    return {};
  }
  // Waits for `name` to leave "starting"; its status then.
  McpServerStatus settled(const std::string& name) {
    eventually([&] { return status(name).state != "starting"; });
    return status(name);
  }
  bool log_has(const std::string& name, const std::string& part) {
    auto record = registry.find(name);
    if (!record) return false;
    for (const auto& line : record->log->tail(200)) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir;
  TaskRuntime runtime;  // before the registry: its tasks end before the runtime goes
  McpRegistry registry;

 private:
  McpOptions tweaked(const std::function<void(McpOptions&)>& tweak) {
    McpOptions o = short_options(dir, runtime);
    if (tweak) tweak(o);
    return o;
  }
};

// `node scripted_server.mjs stdio` as a server entry, with more entry members after it.
inline std::string scripted_stdio(const std::string& more = "") {
  return fmt::format(R"({{"command": "node", "args": ["{}", "stdio"]{}}})", scripted_server(), more);
}

// The scripted server in http mode on a free port of 127.0.0.1, for one test.
class ScriptedHttp {
 public:
  ScriptedHttp() {
    SpawnOptions o;
    o.argv = {"node", scripted_server(), "http"};
    o.stdout_mode = OutputMode::lines;
    o.stderr_mode = OutputMode::discard;
    auto port = std::make_shared<std::promise<int>>();
    auto once = std::make_shared<std::once_flag>();
    o.on_stdout_line = [port, once](std::string_view line) {
      std::call_once(*once, [&] { port->set_value(std::atoi(std::string(line).c_str())); });
    };
    auto child = spawn(o);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    auto f = port->get_future();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("no port");
    port_ = f.get();
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int port() const { return port_; }
  // The requests the server saw, oldest first.
  Json seen() const {
    HttpClient client;
    auto reply = client.fetch(HttpRequest{.url = url("/seen")});
    return reply ? parse_json(reply->body).value_or(Json::array()) : Json::array();
  }

 private:
  int port_ = 0;
  std::optional<Child> child_;
};

}  // namespace quillark::testing

namespace quillark::testing {

// Whether process `pid` runs (a zombie counts as ended).
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The pid the scripted server wrote into the log of `server` ("pid N"), or -1.
inline pid_t logged_pid(McpRegistry& registry, const std::string& server) {
  auto record = registry.find(server);
  if (!record) return -1;
  for (const auto& line : record->log->tail(200)) {
    if (line.starts_with("pid ")) return static_cast<pid_t>(std::stol(line.substr(4)));
  }
  return -1;
}

// The pid of the child in the server's slot, or -1.
inline pid_t slot_pid(McpServer& server) {
  std::lock_guard lock(server.slot_mu);
  if (!server.slot || !server.slot->stdio) return -1;
  std::lock_guard child(server.slot->stdio->mu);
  return server.slot->stdio->child ? server.slot->stdio->child->pid() : -1;
}

}  // namespace quillark::testing
