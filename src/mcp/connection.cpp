/*
 * Takes a server record to a ready connection and back. `connect_server` drives `open_connection`,
 * which builds a transport, puts it in the slot, shakes hands, sends the initialized notice and
 * reads the tools. A failure at a step that is checked travels back as error text, and the
 * connection is taken down before the state becomes "error". The slot is locked only to copy or
 * swap its pointer; whoever uses a connection holds a shared reference instead.
 */
#include "mcp/connection.h"

#include <fmt/format.h>

#include "mcp/jsonrpc.h"
#include "mcp/readers.h"
#include "mcp/session.h"
#include "mcp/stdio_server.h"
#include "util/version.h"

namespace quillark {
namespace {

// Bounds the loop in `list_tools`, so a server that keeps sending cursors cannot hold it forever.
// Of 25 pages, the first 20 are kept.
constexpr int kMaxToolPages = 20;

std::vector<std::pair<std::string, std::string>> header_list(const std::map<std::string, std::string>& headers) {
  return {headers.begin(), headers.end()};
}

// Announcing `roots` invites the server to send "roots/list", which `handle_incoming` answers with
// an empty list.
Json initialize_params() {
  Json roots = Json::object();
  roots["listChanged"] = true;
  Json capabilities = Json::object();
  capabilities["roots"] = std::move(roots);
  Json client = Json::object();
  client["name"] = "Quillark";
  client["version"] = std::string(kAppVersion);
  Json params = Json::object();
  params["capabilities"] = std::move(capabilities);
  params["clientInfo"] = std::move(client);
  params["protocolVersion"] = std::string(kProtocolVersion);
  return params;
}

std::string server_info_text(const Json& result) {
  std::string name;
  std::string version;
  if (result.is_object()) {
    auto info = result.find("serverInfo");
    if (info != result.end() && info->is_object()) {
      if (auto n = info->find("name"); n != info->end() && n->is_string()) name = n->get<std::string>();
      if (auto v = info->find("version"); v != info->end() && v->is_string()) version = v->get<std::string>();
    }
  }
  // Trimming removes the joining space when a half is missing: a name without a version gives just
  // the name, and neither gives an empty text.
  return std::string(trim(name + " " + version));
}

// An item that is no object yields a nameless tool, which `list_tools` discards later. A schema
// that is present is copied whatever its JSON type.
McpTool read_tool(const Json& item) {
  McpTool tool;
  if (!item.is_object()) return tool;
  if (auto n = item.find("name"); n != item.end() && n->is_string()) tool.name = n->get<std::string>();
  if (auto d = item.find("description"); d != item.end() && d->is_string()) tool.description = d->get<std::string>();
  auto schema = item.find("inputSchema");
  tool.input_schema = schema != item.end() ? *schema : default_input_schema();
  return tool;
}

// The transport of the server's entry, set up; for legacy SSE the event stream already runs.
Result<std::shared_ptr<McpConnection>> make_connection(const std::shared_ptr<McpServer>& server) {
  const McpServerConfig& config = server->config;
  const McpOptions& options = server->env->options();
  auto connection = std::make_shared<McpConnection>();
  // Created before the transport because the stdio reader and the SSE stream are handed this same
  // map to complete requests in.
  connection->pending = std::make_shared<PendingMap>();
  connection->timeout = request_timeout(config, options.request_timeouts);
  const std::string kind = transport_kind(config);
  if (kind == "stdio") {
    Result<std::shared_ptr<Child>> child = start_stdio_server(server, connection->pending);
    if (!child) return Err(child.error());
    connection->kind = TransportKind::Stdio;
    connection->stdio = std::make_unique<StdioLink>();
    connection->stdio->child = std::move(*child);
  } else if (kind == "http") {
    connection->kind = TransportKind::Http;
    connection->http = std::make_unique<HttpLink>(build_http_client(options), config.url, header_list(config.headers));
  } else {
    auto stream = std::make_shared<SseStream>(server, connection->pending);
    Result<std::string> endpoint = stream->start(build_http_client(options), config.url, header_list(config.headers));
    if (!endpoint) return Err(endpoint.error());
    Result<std::string> resolved = resolve_url(config.url, *endpoint);
    // The configured headers, which may hold credentials, are given to the link for this address,
    // so an endpoint on another origin is refused. The stream already runs and `connection->sse`
    // is still unset, so it has to be cancelled here; `stop_connection` could not reach it.
    if (!resolved || !same_origin(config.url, *resolved)) {
      stream->cancel_flag()->cancel();
      if (!resolved) return Err(resolved.error());
      // The text ends up in the server's status and log, hence the redaction of the address.
      return Err(fmt::format("服务给的 endpoint 不在同一个站点：{}", redact_url_password(*resolved)));
    }
    // The link shares the stream's cancel flag, which is how `stop_connection` later ends the
    // reader.
    connection->kind = TransportKind::Sse;
    connection->sse = std::make_unique<SseLink>(build_http_client(options), *resolved, header_list(config.headers),
                                                stream->cancel_flag());
  }
  return connection;
}

}  // namespace

HttpClient build_http_client(const McpOptions& options) {
  HttpClientOptions http;
  http.connect_timeout = options.http_connect_timeout;
  http.user_agent = fmt::format("Quillark/{}", kAppVersion);
  http.keep_alive = true;
  http.same_origin_redirects = true;
  return HttpClient(http);
}

Result<void> open_connection(const std::shared_ptr<McpServer>& server) {
  Result<std::shared_ptr<McpConnection>> made = make_connection(server);
  if (!made) return Err(made.error());
  std::shared_ptr<McpConnection> connection = std::move(*made);
  std::shared_ptr<McpConnection> replaced;
  {
    std::lock_guard slot(server->slot_mu);
    // Installed before the handshake so that `stop_server_connection` can find it and fail the
    // waiting request. The old connection is only moved out here, because its destruction may wait
    // and must not happen under the slot's lock.
    replaced = std::exchange(server->slot, connection);
  }
  replaced.reset();  // an overlapping connect's connection ends with its last reference

  Result<Json> init =
      send_request(connection, "initialize", initialize_params(), server->env->options().handshake_timeout, *server);
  if (!init) return Err(fmt::format("握手失败：{}", init.error()));
  const std::string info = server_info_text(*init);
  server->status.with([&](McpServerStatus& s) { s.server_info = info; });
  if (connection->http) {
    // Opened before "notifications/initialized": a server may ask for roots right after it.
    HttpLink& link = *connection->http;
    std::make_shared<HttpListenStream>(server, connection->pending, link.listen_cancel)
        ->start(link.client, link.url, http_link_headers(link));
  }
  (void)send_message(*connection, notification_message("notifications/initialized", Json::object()), *server,
                     notify_deadline(*server));
  // `list_tools` takes its own reference from the slot. If a stop emptied the slot in the
  // meantime, the listing fails and so does this connect.
  connection.reset();
  if (Result<void> listed = list_tools(*server); !listed)
    return Err(fmt::format("读取工具列表失败：{}", listed.error()));
  return {};
}

// Ends the sources of answers first, then fails the waiting requests, so callers get the stop
// message instead of waiting for their time-out. The child is moved out under the link's lock and
// killed after it is released; a second call finds no child and does not kill twice.
void stop_connection(McpConnection& connection) {
  std::shared_ptr<Child> child;
  if (connection.stdio) {
    std::lock_guard lock(connection.stdio->mu);
    child = std::move(connection.stdio->child);
  }
  if (child) (void)child->kill();  // the whole group: a launcher's children too
  if (connection.sse && connection.sse->reader_cancel) connection.sse->reader_cancel->cancel();
  if (connection.http) connection.http->listen_cancel->cancel();
  connection.pending->fail_all("MCP 服务已停止");
  child.reset();  // reaps it once nobody else writes to it
}

void stop_server_connection(McpServer& server) {
  std::shared_ptr<McpConnection> connection;
  {
    std::lock_guard slot(server.slot_mu);
    connection = std::move(server.slot);
  }
  if (connection) stop_connection(*connection);
}

void connect_server(const std::shared_ptr<McpServer>& server) {
  server->status.with([](McpServerStatus& s) {
    s.state = std::string(kStateStarting);
    s.error.clear();
  });
  Result<void> opened = open_connection(server);
  if (opened) {
    std::size_t count = 0;
    server->status.with([&](McpServerStatus& s) {
      s.state = std::string(kStateReady);
      // Counted in the same access that sets the state, since a tool refresh on another task may
      // replace the list.
      count = s.tools.size();
    });
    append_log_line(*server->log, fmt::format("[Quillark] 已连接，{} 个工具", count));
    return;
  }
  append_log_line(*server->log, fmt::format("[Quillark] {}", opened.error()));
  stop_server_connection(*server);
  // Only state and error change here; tools listed by an earlier connection stay in the status.
  server->status.with([&](McpServerStatus& s) {
    s.state = std::string(kStateError);
    s.error = opened.error();
  });
}

// Pages are gathered in a local list and stored once at the end, so a failed page leaves the
// previous list in place. A result that is no object ends the reading without an error, and what
// came before it is stored.
Result<void> list_tools(McpServer& server) {
  std::shared_ptr<McpConnection> connection;
  {
    std::lock_guard slot(server.slot_mu);
    // Copied, not moved: the slot keeps its connection, and this reference keeps it alive if a
    // stop or a new connect empties or replaces the slot during a request.
    connection = server.slot;
  }
  if (!connection) return Err(std::string("还没连上"));
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxToolPages; ++page) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    Result<Json> result =
        send_request(connection, "tools/list", params, server.env->options().list_page_timeout, server);
    if (!result) return Err(result.error());
    if (!result->is_object()) break;
    if (auto list = result->find("tools"); list != result->end() && list->is_array()) {
      for (const Json& item : *list) tools.push_back(read_tool(item));
    }
    auto next = result->find("nextCursor");
    if (next == result->end() || !next->is_string()) break;
    cursor = next->get<std::string>();
  }
  // A tool without a name could not be called.
  std::erase_if(tools, [](const McpTool& t) { return t.name.empty(); });
  server.status.with([&](McpServerStatus& s) { s.tools = std::move(tools); });
  return {};
}

void spawn_tool_refresh(McpServer& server) {
  // The task owns a reference to the record, so the caller may let go of its own at once. The
  // record must already be owned by a shared pointer for `shared_from_this` to work.
  server.env->runtime().spawn([record = server.shared_from_this()] { (void)list_tools(*record); });
}

}  // namespace quillark
