// The live records of the MCP client: a server (`McpServer`) with its status, log and connection slot,
// an open connection (`McpConnection`) with its transport, its table of waiting requests
// (`PendingMap`) and its id counter, a tool (`McpTool`), and the options every part of the client
// reads (`McpOptions`, shared through `McpEnv`).
//
// Locks, in the order they may nest: the registry's list lock, then a record's status lock or its
// log lock (never both). The connection slot (`McpServer::slot_mu`) is taken by tasks only; nobody
// takes the list lock while holding a slot, a status or a log lock, and nobody waits for a slot while
// holding the list lock. No lock is held across a network call or a process wait, except the slot
// while a reader sends its reply (bounded by the send limit). Records are shared (std::shared_ptr);
// every member is safe from any thread as documented at it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_config.h"
#include "platform/process.h"
#include "util/cancel.h"
#include "util/guarded.h"
#include "util/http.h"
#include "util/json.h"
#include "util/result.h"
#include "util/runtime.h"

namespace quillark {

// ---- Options ----

// Where a bare command name is looked up (see stdio_server.h).
struct ProgramSearch {
  std::optional<std::string> path_env;  // the PATH to extend; nullopt: this process's PATH
  std::filesystem::path home;           // the user's home; empty: $HOME
};

// Every duration, limit and place the MCP client uses; tests shorten them.
struct McpOptions {
  std::filesystem::path config_file;  // mcp.json
  RequestTimeoutRule request_timeouts;
  std::chrono::milliseconds handshake_timeout{120'000};
  std::chrono::milliseconds list_page_timeout{30'000};
  std::chrono::milliseconds endpoint_wait{20'000};      // legacy SSE: the "endpoint" event after the head
  std::chrono::milliseconds sse_head_timeout{120'000};  // legacy SSE: the head of the event stream
  // Streamable HTTP: how long the handshake waits for the head of the server's message stream.
  std::chrono::milliseconds listen_head_wait{5'000};
  std::chrono::milliseconds notify_send_limit{30'000};  // the send of an answer or a notification
  std::chrono::milliseconds http_connect_timeout{15'000};
  std::size_t max_message_bytes = 64u << 20;  // a longer message is logged and dropped
  ProgramSearch search;
  TaskRuntime* runtime = nullptr;  // null: the process-wide runtime
};

// The options with what is built from them once: the extended search path.
class McpEnv {
 public:
  explicit McpEnv(McpOptions options) : options_(std::move(options)) {}
  const McpOptions& options() const { return options_; }
  TaskRuntime& runtime() const { return options_.runtime != nullptr ? *options_.runtime : task_runtime(); }
  // The extended search path, built on first use (stdio_server.cpp).
  const std::string& extended_path();

 private:
  McpOptions options_;
  std::once_flag path_once_;
  std::string path_;
};

// ---- Tools, status, log ----

struct McpTool {
  std::string name;
  std::string description;
  Json input_schema;
};

// {"type": "object", "properties": {}}: the schema of a tool that gives none.
Json default_input_schema();

inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateDisabled = "disabled";

struct McpServerStatus {
  std::string name;
  std::string kind;
  std::string state;
  std::string error;
  std::vector<McpTool> tools;
  bool auto_approve = false;
  std::string server_info;
  std::vector<std::string> log;
  std::vector<std::string> auto_approve_tools;
};

// The status as the page receives it (keys in their fixed order).
Json status_json(const McpServerStatus& status);

// A server's recent log: at most 200 lines, each at most 2,000 bytes. Safe from any thread.
class McpLog {
 public:
  static constexpr std::size_t kMaxLines = 200;
  static constexpr std::size_t kMaxLineBytes = 2000;
  // The last `n` lines, oldest first.
  std::vector<std::string> tail(std::size_t n) const;
  void push(std::string line);

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// Appends a line, cut to 2,000 bytes at a character boundary.
void append_log_line(McpLog& log, std::string line);
// Appends a fixed text of the client's own (never cut).
void append_log_str(McpLog& log, std::string_view text);

// ---- Waiting requests ----

using McpReply = std::promise<Result<Json>>;

// The requests of one connection that wait for their answers, by id. Each entry is completed at most
// once, by whoever removes it. Safe from any thread; the lock is held only to enter, remove or drain.
class PendingMap {
 public:
  // Enters `id`. When the map was closed nothing is entered and the reply carries the close text.
  void add(std::uint64_t id, McpReply reply);
  // Removes `id` and delivers `result` to it; false when there was no such entry.
  bool deliver(std::uint64_t id, Result<Json> result);
  // Removes `id` without delivering; false when there was no such entry.
  bool remove(std::uint64_t id);
  // Delivers the error `text` to every entry and empties the map.
  void fail_all(const std::string& text);
  // As fail_all, and every later `add` fails at once with `text`: the stream that would carry the
  // answers has ended.
  void close(const std::string& text);

 private:
  std::mutex mu_;
  std::map<std::uint64_t, McpReply> entries_;
  std::optional<std::string> closed_;
};

// ---- Connections ----

enum class TransportKind { Stdio, Http, Sse };

struct StdioLink {
  std::mutex mu;                 // guards `child`; held only to copy or take it
  std::shared_ptr<Child> child;  // empty once stopped
};

struct HttpLink {
  HttpLink(HttpClient c, std::string u, std::vector<std::pair<std::string, std::string>> h)
      : client(std::move(c)), url(std::move(u)), headers(std::move(h)) {}
  // A connection released without a stop (a later connect replaced it) still ends its message stream.
  ~HttpLink() { listen_cancel->cancel(); }
  HttpLink(const HttpLink&) = delete;
  HttpLink& operator=(const HttpLink&) = delete;
  HttpClient client;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Guarded<std::optional<std::string>> session_id;
  // Set: the reader of the server's own message stream (the GET, see readers.h) ends silently.
  const CancelFlag listen_cancel = make_cancel_flag();
};

struct SseLink {
  SseLink(HttpClient c, std::string e, std::vector<std::pair<std::string, std::string>> h, CancelFlag cancel)
      : client(std::move(c)), endpoint(std::move(e)), headers(std::move(h)), reader_cancel(std::move(cancel)) {}
  // A connection released without a stop (a later connect replaced it) still ends its event stream.
  ~SseLink() {
    if (reader_cancel) reader_cancel->cancel();
  }
  SseLink(const SseLink&) = delete;
  SseLink& operator=(const SseLink&) = delete;
  HttpClient client;
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> headers;
  CancelFlag reader_cancel;  // set: the event-stream reader ends silently
};

struct McpConnection {
  TransportKind kind = TransportKind::Stdio;
  std::unique_ptr<StdioLink> stdio;
  std::unique_ptr<HttpLink> http;
  std::unique_ptr<SseLink> sse;
  std::chrono::milliseconds timeout{600'000};
  std::shared_ptr<PendingMap> pending;
  std::atomic<std::uint64_t> next_id{1};
};

// ---- Servers ----

struct McpServer : std::enable_shared_from_this<McpServer> {
  McpServer(McpServerConfig configured, std::shared_ptr<McpEnv> environment);

  const McpServerConfig config;  // as parsed when the record was made; never changed
  const std::string name;
  std::shared_ptr<McpEnv> env;
  std::atomic<bool> auto_approve;
  Guarded<std::vector<std::string>> auto_approve_tools;
  // Live members: name, kind, state, error, tools, server_info.
  Guarded<McpServerStatus> status;
  std::shared_ptr<McpLog> log = std::make_shared<McpLog>();

  // The connection slot: taken by tasks, never by the main thread (except the exit drain, which only
  // tries it).
  std::mutex slot_mu;
  std::shared_ptr<McpConnection> slot;  // guarded by slot_mu

  // Whether the slot holds the connection whose waiting requests are `pending`. Takes the slot.
  bool holds_connection_of(const PendingMap* pending);
};

// A status copy: live members, the approval values and the last 80 log lines.
McpServerStatus server_status(McpServer& server);

}  // namespace quillark
