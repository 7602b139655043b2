/*
 * Reads what MCP servers send on their own streams and passes each parsed message to the table of
 * waiting requests, sending back an answer where one results. Standard output arrives line by
 * line, while the two HTTP streams run as tasks that cut the body into events. In the SSE stream
 * the starting thread and the task share the fields under `mu_`: the task records head, endpoint
 * and end, and start waits for them before it hands the stream over to reading. When standard
 * output or a handed-over SSE stream ends by itself, the waiting requests are failed first and the
 * server is marked afterwards.
 */
#include "mcp/readers.h"

#include <fmt/format.h>

#include "mcp/connection.h"
#include "mcp/jsonrpc.h"
#include "mcp/session.h"
#include "util/json_reader.h"

namespace quillark {
namespace {

// Under the status lock: "starting" or "ready" become "error" with `text`.
void mark_ended(McpServer& server, const std::string& text) {
  // Other states stay as they are, so an error recorded earlier keeps its own text and a disabled
  // server stays disabled.
  server.status.with([&](McpServerStatus& s) {
    if (s.state == kStateStarting || s.state == kStateReady) {
      s.state = std::string(kStateError);
      s.error = text;
    }
  });
}

// The messages of the events a stream piece completed: each goes on to `handle_stream_message`
// (or, with the server record gone, only completes requests); what is no JSON goes to the log.
void deliver_events(const std::vector<SseEvent>& events, const std::weak_ptr<McpServer>& record,
                    const std::shared_ptr<PendingMap>& pending, McpLog& log, bool refresh) {
  // Locked once for the batch: the record cannot vanish between two events of the same piece.
  std::shared_ptr<McpServer> server = record.lock();
  for (const SseEvent& e : events) {
    Result<Json> message = parse_json(e.data);
    if (!message) {
      append_log_line(log, "[SSE] " + e.data);
      continue;
    }
    if (server) {
      handle_stream_message(*message, *server, pending, refresh);
    } else {
      (void)handle_incoming(*message, *pending);
    }
  }
}

// The request of an event stream: the URL with the session's headers, accepting events, with the
// head time-out and the reader's cancel flag.
HttpRequest event_stream_request(const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const McpOptions& options, const CancelFlag& cancel) {
  HttpRequest request;
  request.url = url;
  request.headers.emplace_back("Accept", "text/event-stream");
  for (const auto& h : headers) request.headers.push_back(h);
  request.head_timeout = options.sse_head_timeout;
  request.cancel = cancel;
  return request;
}

}  // namespace

void handle_stream_message(const Json& message, McpServer& server, const std::shared_ptr<PendingMap>& pending,
                           bool refresh) {
  if (refresh && message.is_object()) {
    auto method = message.find("method");
    // Returns before handle_incoming, so a list change only starts the refresh. With `refresh`
    // false the same notification takes the ordinary path below.
    if (method != message.end() && *method == "notifications/tools/list_changed") {
      spawn_tool_refresh(server);
      return;
    }
  }
  std::optional<Json> answer = handle_incoming(message, *pending);
  if (!answer) return;
  // The slot stays locked through the send, so the connection cannot be replaced in between. The
  // table's address identifies the connection: if the slot now holds another one, the answer is
  // dropped, because its request came over a connection that is no longer current.
  std::lock_guard slot(server.slot_mu);
  std::shared_ptr<McpConnection> connection = server.slot;
  if (!connection || connection->pending != pending) return;
  (void)send_message(*connection, *answer, server, notify_deadline(server));
  connection.reset();  // before the slot is released: the slot's reference is never the last one here
}

StdoutReader::StdoutReader(const std::shared_ptr<McpServer>& server, std::shared_ptr<PendingMap> pending)
    : server_(server),
      pending_(std::move(pending)),
      log_(server->log),
      env_(server->env),
      limit_(server->env->options().max_message_bytes) {}

void StdoutReader::on_line(std::string_view bytes) {
  // line_limit() is one above `limit_`, which lets this test tell a full message from an overlong
  // one: with a limit of 100, a line of 100 bytes is parsed and one of 101 is dropped.
  if (bytes.size() > limit_) {
    drop_oversized_message(bytes, limit_, *log_, *pending_);
    return;
  }
  // A program may print bytes that are not UTF-8; converting first lets such a line still be
  // logged as text.
  const std::string text = lossy_utf8(bytes);
  const std::string_view line = trim(text);
  if (line.empty()) return;
  Result<Json> message = parse_json(line);
  if (!message) {
    append_log_line(*log_, std::string(line));
    return;
  }
  if (std::shared_ptr<McpServer> server = server_.lock()) {
    handle_stream_message(*message, *server, pending_, true);
  } else {
    (void)handle_incoming(*message, *pending_);  // completes requests; nobody to answer through
  }
}

void StdoutReader::on_end() {
  append_log_str(*log_, "[Quillark] 程序已退出");
  // Needs no slot check, as the table belongs to this connection alone. Closing it also fails
  // requests entered later, which would otherwise wait for answers that cannot come.
  pending_->close("MCP 服务程序退出了，看看服务日志里的报错");
  std::shared_ptr<McpServer> server = server_.lock();
  if (server && server->holds_connection_of(pending_.get())) mark_ended(*server, "程序已退出");
}

SseStream::SseStream(const std::shared_ptr<McpServer>& server, std::shared_ptr<PendingMap> pending)
    : server_(server),
      pending_(std::move(pending)),
      log_(server->log),
      env_(server->env),
      events_(server->env->options().max_message_bytes) {}

Result<std::string> SseStream::start(const HttpClient& client, const std::string& url,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
  const McpOptions& options = env_->options();
  url_ = url;
  HttpRequest request = event_stream_request(url, headers, options, cancel_);
  auto self = shared_from_this();
  // The task holds `self` and its own copies of client and request, so the stream lives until run
  // returns even if the caller lets go of it.
  if (!env_->runtime().spawn([self, client, request] { self->run(client, request); })) {
    return Err(std::string("cannot start the event-stream reader"));
  }
  std::unique_lock lock(mu_);
  // There is no time limit here: the request carries the head time-out, and finish sets `ended_`
  // and wakes this wait when no head arrives.
  changed_.wait(lock, [&] { return status_.has_value() || ended_; });
  // Runs with `mu_` held. Since on_body tests the cancel flag under the same lock, an endpoint
  // arriving after the set-up gave up can no longer hand the stream over.
  auto stop = [&](std::string text) -> Result<std::string> {
    cancel_->cancel();
    return Err(std::move(text));
  };
  if (!status_) return stop(end_error_);
  if (*status_ < 200 || *status_ > 299) return stop(fmt::format("服务返回 {}", http_status_text(*status_)));
  // Counted from the arrival of the head, not from when this thread woke: a head at second 3 with
  // a wait of 20 seconds gives a deadline at second 23.
  const auto deadline = head_at_ + options.endpoint_wait;
  changed_.wait_until(lock, deadline, [&] { return endpoint_.has_value() || ended_; });
  // Tested before `ended_`, so an endpoint followed at once by the stream's end still counts. By
  // then finish closes the table, and later requests fail there.
  if (endpoint_) return *endpoint_;  // the task reads on as the event-stream reader
  if (ended_) return stop(end_error_);
  return stop("等不到服务的 endpoint 消息（不是 SSE 版 MCP 服务？）");
}

void SseStream::run(HttpClient client, HttpRequest request) {
  HttpBodySink sink;
  sink.on_head = [this](const HttpResponse& head) {
    std::lock_guard lock(mu_);
    // Stored for a refused status too, because start builds its error text from it.
    status_ = head.status;
    head_at_ = std::chrono::steady_clock::now();
    changed_.notify_all();
    return head.status >= 200 && head.status <= 299;
  };
  sink.on_body = [this](std::string_view piece) { return on_body(piece); };
  HttpResult<HttpResponse> result = client.stream(request, sink);
  finish(result);
}

bool SseStream::on_body(std::string_view piece) {
  events_.append(decoder_.feed(piece));
  std::vector<SseEvent> events = events_.parse_sse_events();
  for (const std::string& head : events_.take_dropped()) {
    drop_oversized_message(head, env_->options().max_message_bytes, *log_, *pending_);
  }
  bool reading;
  {
    // The lock covers only the hand-over state. Delivery happens after it is released, since it
    // may wait for the server's slot and send over the network.
    std::lock_guard lock(mu_);
    reading = handed_over_;
    if (!reading) {
      if (cancel_->cancelled()) return false;
      // Setting up: only "endpoint" events count, the last one of the piece wins; from the next piece
      // on this task is the reader.
      for (const SseEvent& e : events) {
        if (e.event == "endpoint") endpoint_ = e.data;
      }
      if (endpoint_) {
        handed_over_ = true;
        changed_.notify_all();
      }
      return true;
    }
  }
  // `refresh` is false on this stream, so a tool-list change goes to handle_incoming instead of
  // starting a refresh.
  deliver_events(events, server_, pending_, *log_, false);
  return true;
}

void SseStream::finish(const HttpResult<HttpResponse>& result) {
  bool reading;
  {
    std::lock_guard lock(mu_);
    // Read in the same locked step that sets `ended_`. If the endpoint was never handed over,
    // start wakes, finds the end and returns the error itself, so nothing is marked here.
    reading = handed_over_;
    ended_ = true;
    // No status means that no head ever came, so the text names the URL with its password
    // redacted. WriteAborted is left out of the second case and shares the plain disconnect text.
    if (!status_)
      end_error_ =
          fmt::format("连不上 {}：{}", redact_url_password(url_), result ? std::string() : result.error().text);
    else if (!result && result.error().kind != HttpErrorKind::WriteAborted)
      end_error_ = result.error().text;
    else
      end_error_ = "服务断开了连接";
    changed_.notify_all();
  }
  // Stopped on purpose (by the stop of the connection, or by a set-up that gave up): nothing to report.
  if (cancel_->cancelled() || !reading) return;
  append_log_str(*log_, "[Quillark] SSE 连接断开了");
  pending_->close("SSE 连接断开了");
  std::shared_ptr<McpServer> server = server_.lock();
  if (server && server->holds_connection_of(pending_.get())) mark_ended(*server, "SSE 连接断开了");
}

HttpListenStream::HttpListenStream(const std::shared_ptr<McpServer>& server, std::shared_ptr<PendingMap> pending,
                                   CancelFlag cancel)
    : server_(server),
      pending_(std::move(pending)),
      log_(server->log),
      env_(server->env),
      cancel_(std::move(cancel)),
      events_(server->env->options().max_message_bytes) {}

void HttpListenStream::start(const HttpClient& client, const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  const McpOptions& options = env_->options();
  HttpRequest request = event_stream_request(url, headers, options, cancel_);
  auto self = shared_from_this();
  // A failed spawn returns without an error, as the connection works without this stream.
  if (!env_->runtime().spawn([self, client, request] { self->run(client, request); })) return;
  std::unique_lock lock(mu_);
  // The outcome of the wait is not examined: when the time runs out, the handshake goes on and the
  // GET continues on its task.
  changed_.wait_for(lock, options.listen_head_wait, [&] { return head_or_end_; });
}

void HttpListenStream::run(HttpClient client, HttpRequest request) {
  HttpBodySink sink;
  sink.on_head = [this](const HttpResponse& head) {
    // Both the status and the type must fit. Lowering the case and searching inside the value
    // accepts "Text/Event-Stream; charset=utf-8", and a missing header counts as no stream.
    const bool stream =
        head.status >= 200 && head.status <= 299 &&
        ascii_lower(head.header("content-type").value_or("")).find("text/event-stream") != std::string::npos;
    std::lock_guard lock(mu_);
    head_or_end_ = true;
    changed_.notify_all();
    return stream;
  };
  sink.on_body = [this](std::string_view piece) {
    if (cancel_->cancelled()) return false;
    events_.append(decoder_.feed(piece));
    std::vector<SseEvent> events = events_.parse_sse_events();
    for (const std::string& head : events_.take_dropped()) {
      drop_oversized_message(head, env_->options().max_message_bytes, *log_, *pending_);
    }
    deliver_events(events, server_, pending_, *log_, true);
    return true;
  };
  (void)client.stream(request, sink);
  // Set at the end as well, so a connection that fails before any head releases start at once
  // instead of after the full wait.
  std::lock_guard lock(mu_);
  head_or_end_ = true;
  changed_.notify_all();
}

}  // namespace quillark
